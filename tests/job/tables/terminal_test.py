#!/usr/bin/env python3
"""The run at a terminal (--terminal), without gdb: the job's three
pseudo-terminals give a program every byte of its input exactly, ended by
an end-of-file, and give back its output and error apart and exactly (no
carriage return added, no echo), while it writes more than a terminal
holds; a line too long for a terminal is the learner's mistake in one
line; each program runs once or twice as the options ask, the platforms
side by side compare the runs on files; and the report says where each run
was, in the text and in the JSON its schema holds."""

import io
import json
import os
import subprocess
import sys
import termios
import unittest
import unittest.mock

import jsonschema

from road import model
from road.cli import command_line, job
from road.cli.job import Mistake
from road.kit import platforms
from road.readers import choice, program_run, terminal
from road.render import json_report, text, words

PLAIN = words.Painter(False)

# What the child says of its run: every byte its reads took, in order, the
# count of reads that took none, whether each standard stream is a
# terminal; then it writes what it is told to, on each stream.
CHILD = r"""
import os, sys
taken, ends = b"", 0
while ends < 1:
    data = os.read(0, 65536)
    ends += not data
    taken += data
flags = "".join(str(int(os.isatty(d))) for d in (0, 1, 2))
out_size, err_size = int(sys.argv[1]), int(sys.argv[2])
os.write(1, (taken.hex() + " " + flags + "\n").encode())
for descriptor, size, byte in ((1, out_size, b"o"), (2, err_size, b"e")):
    block = byte * size
    while block:
        block = block[os.write(descriptor, block):]
"""


def run_child(given: bytes, out_size: int = 0, err_size: int = 0):
    """(what the child's output terminal gave, its error's, its status)."""
    with program_run.standard_streams("", given, at_terminal=True) as streams:
        process = subprocess.Popen(
            [sys.executable, "-c", CHILD, str(out_size), str(err_size)],
            stdin=streams.stdin,
            stdout=streams.stdout,
            stderr=streams.stderr,
            start_new_session=True,
        )
        try:
            status = process.wait(timeout=20)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            status = "still reading: no end of file reached it"
    return streams.out, streams.err, status


def default_attributes():
    master, end = os.openpty()
    try:
        return termios.tcgetattr(end)
    finally:
        os.close(master)
        os.close(end)


class TheTerminals(unittest.TestCase):
    def test_the_program_reads_the_input_exactly_and_writes_its_bytes_apart(self):
        every_byte = bytes(range(256))
        cases = [
            # (the input, the bytes the program's output and error write)
            (b"3\n4\n", 0, 0),
            (b"", 0, 0),
            (b"no line feed at the end", 0, 0),
            (every_byte, 0, 0),  # ^C, ^D, ^U, ^V, DEL, \r and NUL each as they are
            (every_byte + b"\n" + every_byte[::-1] + b"\n", 0, 0),
            # Far more than a terminal holds, on both: the job drains them as they come.
            (b"5\n", 300_000, 200_000),
        ]
        for given, out_size, err_size in cases:
            with self.subTest(given=given[:40], out_size=out_size):
                out, err, status = run_child(given, out_size, err_size)
                self.assertEqual(status, 0)
                line, _, rest = out.partition(b"\n")
                self.assertEqual(line, given.hex().encode() + b" 111")
                self.assertEqual(rest, b"o" * out_size)  # no \r before the \n, no echo
                self.assertEqual(err, b"e" * err_size)

    def test_what_is_typed(self):
        attributes = default_attributes()
        literal, end = attributes[6][termios.VLNEXT], attributes[6][termios.VEOF]
        cases = [
            (b"", end),
            (b"2\n", b"2\n" + end),
            (b"2", b"2" + end + end),  # the first ends the line without a line feed
            (b"a\rb\n", b"a" + literal + b"\rb\n" + end),
            (
                b"\x03\x04\x15\x7f\x16\x00\n",
                b"".join(literal + bytes([b]) for b in b"\x03\x04\x15\x7f\x16\x00") + b"\n" + end,
            ),
            (b"\t\x1b\xff\n", b"\t\x1b\xff\n" + end),
        ]
        for given, typed in cases:
            with self.subTest(given=given):
                self.assertEqual(terminal.typed(given, attributes), typed)

    def test_a_line_longer_than_a_terminal_holds(self):
        limit = terminal.LINE_LIMIT
        cases = [
            (b"a" * limit + b"\n", ""),
            (b"a" * limit, ""),
            (b"1\n" + b"a" * (limit + 1) + b"\n", f"line 2 of the input is {limit + 1} bytes long"),
            (b"a" * (limit + 1), f"line 1 of the input is {limit + 1} bytes long"),
        ]
        for given, said in cases:
            with self.subTest(length=len(given)):
                found = terminal.line_too_long(given)
                self.assertEqual(found[: len(said)], said)
                self.assertEqual(bool(found), bool(said))

    def test_the_input_typed_ahead_where_the_terminal_holds_it(self):
        held = terminal.HELD_AHEAD
        line = b"y" * 99 + b"\n"
        cases = [
            (b"", 0),
            (b"3\n4\n", 4),
            (bytes(range(256)), 256),  # no end-of-file nor literal-next counted
            (b"z" * held, held),  # its last line ended by an end-of-file, and one more
            ((line * 41)[: held + 1], None),
            (line * 60, None),
        ]
        for given, ahead in cases:
            with self.subTest(length=len(given)):
                streams = terminal.Terminals(given)
                try:
                    self.assertEqual(streams.typed_ahead(), ahead)
                    if ahead is not None:
                        self.assertEqual(streams.queued(), len(given))
                finally:
                    streams.close()

    def test_the_longest_line_reaches_the_program_whole(self):
        given = b"x" * terminal.LINE_LIMIT + b"\n"
        out, _, _ = run_child(given)
        self.assertEqual(out, given.hex().encode() + b" 111\n")


def options_of(*arguments):
    options = command_line.parse_options(arguments)
    options.given = command_line.input_for_terminal(options, command_line.decode_input(options.input or ""))
    return options


class TheOptions(unittest.TestCase):
    def test_runs_of_each_program(self):
        cases = [
            # (the options, this machine's runs, a platform's beside)
            ((), (False,), (False,)),
            (("--terminal",), (True,), (True,)),
            (("--file-and-terminal",), (False, True), (False,)),
        ]
        for arguments, here, beside in cases:
            with self.subTest(arguments=arguments):
                options = options_of(*arguments)
                self.assertEqual(job.terminal_runs(options), here)
                self.assertEqual(job.terminal_runs(options, beside=True), beside)

    def test_mistakes(self):
        long_line = "a" * (terminal.LINE_LIMIT + 1)
        cases = [
            (("--terminal", "--file-and-terminal"), "not allowed with argument"),
            (("--terminal", "--input", long_line), "--terminal: line 1 of the input is 4096 bytes long"),
            (("--file-and-terminal", "--input", long_line), "--file-and-terminal: line 1 of the input"),
        ]
        for arguments, said in cases:
            with self.subTest(arguments=arguments[:2]), self.assertRaises(Mistake) as caught:
                options_of(*arguments)
            self.assertIn(said, str(caught.exception))
        self.assertEqual(options_of("--input", long_line).given, long_line.encode())

    def test_windows_runs_on_files_and_says_why(self):
        windows = next(p for p in platforms.FOREIGN if p.windows)
        cases = [
            (platforms.NATIVE, True, (True, "")),
            (platforms.NATIVE, False, (False, "")),
            (windows, True, (False, choice.WINE_CONSOLE)),
            (windows, False, (False, "")),
        ]
        for platform, asked, found in cases:
            with self.subTest(preset=platform.preset, asked=asked):
                self.assertEqual(choice.terminal_for(platform, asked), found)

    def test_each_section_holds_a_program_s_runs_in_order_and_the_column_its_first(self):
        def read(platform, name, path, given, **known):
            return model.ProgramReport(name, path, platform.preset, terminal=known["at_terminal"])

        programs = [("hello", "/p/hello"), ("two-numbers", "/p/two-numbers")]
        cases = [
            ((), [("hello", False), ("two-numbers", False)], [False, False]),
            (("--terminal",), [("hello", True), ("two-numbers", True)], [True, True]),
            (
                ("--file-and-terminal",),
                [("hello", False), ("hello", True), ("two-numbers", False), ("two-numbers", True)],
                [False, False],
            ),
        ]
        with unittest.mock.patch.object(choice, "read_program", side_effect=read):
            for arguments, section, column in cases:
                with self.subTest(arguments=arguments):
                    options = options_of(*arguments)
                    found = job.read_section(platforms.NATIVE, programs, options, job.Progress(), False)
                    self.assertEqual([(r.name, r.terminal) for r in found.programs], section)
                    self.assertEqual(
                        [r.name for r in model.first_runs(found.programs)], ["hello", "two-numbers"]
                    )
                    beside = job.read_column(platforms.NATIVE, dict(programs), options, False)
                    self.assertEqual([r.terminal for r in beside.programs], column)


class TheReport(unittest.TestCase):
    CASES = [
        # (the report's fields, its run line, the JSON's terminal and no_terminal)
        ({}, "  run          " + text.ON_FILES, False, ""),
        ({"terminal": True}, "  run          " + text.AT_TERMINAL, True, ""),
        (
            {"no_terminal": choice.WINE_CONSOLE},
            "  run          " + choice.WINE_CONSOLE,
            False,
            choice.WINE_CONSOLE,
        ),
    ]

    def test_the_run_said(self):
        with open(json_report.SCHEMA, encoding="utf-8") as stream:
            schema = json.load(stream)
        for fields, line, terminal_, why in self.CASES:
            with self.subTest(fields=fields):
                report = model.ProgramReport("two", "/p/two", "default", b"1\n", **fields)
                self.assertEqual(text.run_lines(report, PLAIN)[1], line)
                section = model.Section("default", "this machine", "gdb", "", (report,))
                written = io.StringIO()
                json_report.write(model.JobReport((section,)), written)
                document = json.loads(written.getvalue())
                jsonschema.validate(document, schema)
                program = document["sections"][0]["programs"][0]
                self.assertEqual((program["terminal"], program["no_terminal"]), (terminal_, why))


if __name__ == "__main__":
    unittest.main()
