#!/usr/bin/env python3
"""A learner's program that prompts before each read, run by the main job
at a terminal (--terminal) and on files, with each reader: at a terminal
its streams are terminals, each prompt's write comes inside the scanf that
follows it (the C library flushing standard output before it reads from a
terminal) and its bytes are exactly the program's, with no carriage return
added and no echo of the input; on files the whole output waits in the
buffer until main has returned; --file-and-terminal shows both runs, the
file's first.

    road_terminal_test.py FIXTURE-DIR GDB [--platform PRESET]

With --platform, the fixture of that Linux preset's build, under qemu-user."""

import argparse
import json
import os
import shutil
import sys
import unittest

import road_report

from road.cli import job as job_module
from road.kit import platforms
from road.readers import choice as reading
from road.render import taken_input, text

OPTIONS = argparse.ArgumentParser()
OPTIONS.add_argument("fixtures")
OPTIONS.add_argument("gdb", nargs="?", default="")
OPTIONS.add_argument("--platform", default="")
ARGUMENTS = OPTIONS.parse_args()
SKIP = 77

GIVEN = "3\\n4\\n"
OUT = b"First number? Second number? Sum: 7\r\n"
# (the calls that had returned, whether inside a call, the bytes) of each write on standard output.
AT_A_TERMINAL = [(1, True, b"First number? "), (3, True, b"Second number? "), (6, True, b"Sum: 7\r\n")]
ON_FILES = [(8, False, OUT)]
READERS = {"the recorder": (), "gdb": ("--reader", "gdb")}
# (the job's option, each run's terminal, its standard error, its writes on standard output)
RUNS = [
    ((), [(False, b"terminals 0 0 0\n", ON_FILES)]),
    (("--terminal",), [(True, b"terminals 1 1 1\n", AT_A_TERMINAL)]),
    (
        ("--file-and-terminal",),
        [(False, b"terminals 0 0 0\n", ON_FILES), (True, b"terminals 1 1 1\n", AT_A_TERMINAL)],
    ),
]


def where() -> tuple:
    if ARGUMENTS.platform:
        return ("--platform", ARGUMENTS.platform)
    return ("--no-platforms", "--gdb", ARGUMENTS.gdb)


def job(*arguments, fixture="prompt", given=GIVEN):
    program = "x=" + os.path.join(os.path.abspath(ARGUMENTS.fixtures), f"road-{fixture}")
    done, _ = road_report.run_job(*where(), program, "--input", given, *arguments)
    return done


def writes_on_stdout(program) -> list:
    writes = [w for w in program["trace"]["writes"] if w["descriptor"] == 1]
    return [(w["calls_before"], w["during_call"], bytes.fromhex(w["data"])) for w in writes]


class AtATerminal(unittest.TestCase):
    def test_each_run_as_asked(self):
        for (reader, choice), (option, runs) in [(r, o) for r in READERS.items() for o in RUNS]:
            with self.subTest(reader=reader, option=option):
                done = job(*choice, *option, "--format", "json")
                self.assertEqual(done.returncode, 0, done.stderr.decode())
                programs = json.loads(done.stdout)["sections"][0]["programs"]
                self.assertEqual(len(programs), len(runs))
                for program, (terminal, err, writes) in zip(programs, runs):
                    self.assertEqual(program["reader"], reader)
                    self.assertEqual(program["terminal"], terminal)
                    self.assertEqual(bytes.fromhex(program["out"]), OUT)
                    self.assertEqual(bytes.fromhex(program["err"]), err)
                    self.assertEqual(writes_on_stdout(program), writes)
                    calls = program["trace"]["calls"]
                    causes = [w["cause"]["kind"] for w in program["trace"]["writes"] if w["descriptor"] == 1]
                    if terminal:
                        # The prompts' writes came inside the reads that followed them.
                        self.assertEqual([calls[n]["function"] for n, _, _ in writes[:2]], ["scanf", "scanf"])
                        # Each said so: the read from a terminal flushed
                        # stdout, which the terminal made line-buffered.
                        self.assertEqual(causes, ["read-flush", "read-flush", "line-break"])
                    else:
                        self.assertEqual(causes, ["exit"])
                    # Each read placed in the input, at a terminal as on files.
                    self.assertIsNone(program["input_unchecked"])
                    self.assertEqual(program["trace"]["input_at_main_return"], 3)

    def test_each_line_written_inside_the_call_that_ends_it(self):
        """At a terminal standard output is line-buffered: each puts writes
        its line before it returns, an empty line its line break alone."""
        lines = [(0, True, b"\n"), (1, True, b"two\n"), (2, True, b"\n")]
        for reader, choice in READERS.items():
            with self.subTest(reader=reader):
                done = job(*choice, "--terminal", "--format", "json", fixture="empty_lines", given="")
                self.assertEqual(done.returncode, 0, done.stderr.decode())
                (program,) = json.loads(done.stdout)["sections"][0]["programs"]
                self.assertEqual(writes_on_stdout(program), lines)

    def test_a_program_the_job_stops(self):
        """Its line, flushed at its line feed, reached the terminal before
        the stop; on files it was still in the buffer."""
        for (reader, choice), (option, out) in [
            (r, o) for r in READERS.items() for o in [((), b""), (("--terminal",), b"1\r\n")]
        ]:
            with self.subTest(reader=reader, option=option):
                done = job(*choice, *option, "--timeout", "1", "--format", "json", fixture="endless")
                self.assertEqual(done.returncode, 0, done.stderr.decode())
                (program,) = json.loads(done.stdout)["sections"][0]["programs"]
                self.assertEqual(bytes.fromhex(program["out"]), out)
                self.assertGreater(program["ending"]["stopped_after"], 0)

    def test_standard_input_accounted_for_at_a_terminal_as_on_files(self):
        """Bytes taken by functions the job does not read and put back by
        ungetc, placed in the input as on files: the terminal's place is
        the bytes typed ahead less those it still holds."""
        given = "12 rest of line\\nabcdefgh\\nlast line\\nmore\\n"
        untraced = [(2, 16, 1, 2, False), (17, 16, 2, 3, True), (17, 16, 3, 4, True)]
        untraced += [(17, 21, 4, 5, False), (25, 35, 5, 0, False)]
        for reader, choice in READERS.items():
            with self.subTest(reader=reader):
                done = job(
                    *choice, "--file-and-terminal", "--format", "json", fixture="untraced_input", given=given
                )
                programs = json.loads(done.stdout)["sections"][0]["programs"]
                self.assertEqual([p["terminal"] for p in programs], [False, True])
                for program in programs:
                    found = [
                        (r["start"], r["end"], r["after_call"], r["before_call"], r["put_back"])
                        for r in program["untraced_input"]
                    ]
                    self.assertEqual(found, untraced)
                    self.assertIsNone(program["input_unchecked"])
                    self.assertEqual(program["trace"]["input_at_main_return"], 35)

    def test_an_input_more_than_a_terminal_holds_is_not_checked(self):
        """Not typed ahead whole, so no read's place is known: said, from
        the first read on."""
        given = GIVEN + ("x" * 99 + "\\n") * 50
        for reader, choice in READERS.items():
            with self.subTest(reader=reader):
                done = job(*choice, "--terminal", "--format", "json", given=given)
                (program,) = json.loads(done.stdout)["sections"][0]["programs"]
                self.assertEqual(bytes.fromhex(program["out"]), OUT)
                self.assertEqual(program["input_unchecked"], {"call": 2, "why": "no place"})
                report = road_report.assert_shows(self, job(*choice, "--terminal", given=given), [])
                self.assertIn(f"not checked against the reads: {taken_input.AT_TERMINAL_WHY}", report)

    def test_a_windows_program_runs_on_files_and_says_why(self):
        windows = platforms.by_preset("windows-x86_64")
        if not job_module.is_built(windows):
            self.skipTest("windows-x86_64 is not built")
        program = "two=" + windows.program("two-numbers")
        for reader, choice in READERS.items():
            with self.subTest(reader=reader):
                done, _ = road_report.run_job(
                    "--platform", windows.preset, program, *choice, "--terminal", "--format", "json"
                )
                self.assertEqual(done.returncode, 0, done.stderr.decode())
                (report,) = json.loads(done.stdout)["sections"][0]["programs"]
                self.assertEqual((report["terminal"], report["no_terminal"]), (False, reading.WINE_CONSOLE))
                self.assertEqual(bytes.fromhex(report["out"]), b"10\r\r\n20\r\r\n")  # text mode, on a file

    def test_both_runs_said_in_the_text(self):
        done = job("--file-and-terminal")
        report = road_report.assert_shows(self, done, [])
        lines = [line for line in report.splitlines() if line.startswith(("x  ", "  run  "))]
        fixture = text.shown_path(os.path.join(os.path.abspath(ARGUMENTS.fixtures), "road-prompt"))
        self.assertEqual(
            lines,
            [
                f"x  ({fixture})",
                "  run          standard output and error to files, standard input from a file",
                f"x  ({fixture})  at a terminal",
                "  run          at a terminal the job owns (pseudo-terminals): standard input, output and "
                "error are terminals",
            ],
        )


if __name__ == "__main__":
    debugger = platforms.by_preset(ARGUMENTS.platform).debugger if ARGUMENTS.platform else ARGUMENTS.gdb
    if not debugger or not shutil.which(debugger):
        print(f"skipped: {debugger or 'gdb'} not found; install Debian's gdb package")
        sys.exit(SKIP)
    if not os.path.exists(os.path.join(ARGUMENTS.fixtures, "road-prompt")):
        print(f"skipped: {ARGUMENTS.fixtures} holds no road-prompt: build the road fixtures")
        sys.exit(SKIP)
    unittest.main(argv=sys.argv[:1])
