#!/usr/bin/env python3
"""The traced functions' one table (recorder/core/functions.def) and both
sides made from it: the rows as road.calls.function_rows reads them, and what
it refuses; each row's interposer in recorder/core/interposers.hpp, whose
arguments must be the shape the tracer reads, and whose body must read or
write as its kind says (the decoder sizes a return record by that); the
tracer's functions against their rows; and, given the built recorder and a
program, the recorder's exports and the ids its log gives each function.

    PYTHONPATH=tools python3 -B tests/traced_functions_test.py [RECORDER PROGRAM]"""

import os
import re
import struct
import subprocess
import sys
import unittest

from road.calls import function_rows
from road.calls import stdio_calls
from road.kit import ROOT
from road.readers.recorder import log as recorder_log

INTERPOSERS = os.path.join(ROOT, "recorder", "core", "interposers.hpp")
BUILT: list = []  # the recorder library and a program, where given

GOOD = 'TRACED(fputs, fputs, ST, write, passed, "fputs", "fputs", "fputs", "fputs")'


class TableRead(unittest.TestCase):
    R = function_rows.Row
    CASES = [
        (
            "both C libraries' names",
            GOOD,
            [R("fputs", "fputs", "ST", "write", "", "fputs", "fputs", "fputs", "fputs")],
        ),
        (
            "glibc's alone, its name not the program's",
            'TRACED_GLIBC(printf_chk, printf, XF, print, stdout, "__printf_chk", "__vprintf_chk")',
            [R("printf_chk", "printf", "XF", "print", "stdout", "__printf_chk", "__vprintf_chk")],
        ),
        (
            "void: no arguments",
            'TRACED(getchar, getchar, void, read, stdin, "getchar", "getchar", "getchar", "getchar")',
            [R("getchar", "getchar", "", "read", "stdin", "getchar", "getchar", "getchar", "getchar")],
        ),
        (
            "rows in order, the comments between them passed over",
            "/* TRACED(x, ...) */\n"
            + GOOD
            + '\n// one more\nTRACED_GLIBC(io_getc, getc, T, read, passed, "_IO_getc", "_IO_getc")',
            [
                R("fputs", "fputs", "ST", "write", "", "fputs", "fputs", "fputs", "fputs"),
                R("io_getc", "getc", "T", "read", "", "_IO_getc", "_IO_getc"),
            ],
        ),
    ]
    REFUSED = [
        ("nothing", "/* no rows */"),
        ("TRACED without msvcrt's names", 'TRACED(fputs, fputs, ST, write, passed, "fputs", "fputs")'),
        (
            "TRACED_GLIBC with msvcrt's names",
            'TRACED_GLIBC(fputs, fputs, ST, write, passed, "fputs", "fputs", "fputs", "fputs")',
        ),
        (
            "TRACED naming no msvcrt export",
            'TRACED(fputs, fputs, ST, write, passed, "fputs", "fputs", "", "")',
        ),
        ("a kind of none", GOOD.replace("write", "send")),
        ("a letter of no argument", GOOD.replace("ST", "SQ")),
        ("a stream of none", GOOD.replace("passed", "stderr")),
        ("a stream taken and implied", GOOD.replace("passed", "stdout")),
        ("neither", 'TRACED_GLIBC(puts, puts, S, write, passed, "puts", "puts")'),
        ("a row cut short", 'TRACED(fputs, fputs, ST, write, passed, "fputs"'),
        ("an id twice", GOOD + "\n" + GOOD),
    ]

    def test_rows(self):
        for name, text, expected in self.CASES:
            with self.subTest(name):
                self.assertEqual(list(function_rows.parse_table(text)), expected)

    def test_refused(self):
        for name, text in self.REFUSED:
            with self.subTest(name):
                with self.assertRaises(ValueError):
                    function_rows.parse_table(text)


# Each argument of an interposer, by its type and name, as a shape's letter.
LETTERS = {
    ("const char*", "format"): "F",
    ("int", "flag"): "X",
    ("const char*", "text"): "S",
    ("int", "letter"): "C",
    ("const void*", "data"): "B",
    ("char*", "buffer"): "B",
    ("int", "count"): "N",
    ("int", "mode"): "N",
    ("std::size_t", "size"): "Z",
    ("std::size_t", "count"): "Z",
    ("File*", "stream"): "T",
}
# What each kind's body does with its call: reads, or writes.
READING_BODY = re.compile(r"\b(scanned|line_read)\(|one_character\([^;]*?, true,")
# The fixed words a body records, a list before the lambda that makes the call.
RECORDED = re.compile(r",\s*\{([^{}]*)\},\s*\[")
WRITING_BODY = re.compile(r"\b(formatted|string_written|block_written)\(|one_character\([^;]*?, false,")


def interposers() -> dict:
    """kind_shape -> (the body it hands its arguments to, (type, name) of
    each argument, the arguments handed on in order, the body's text)."""
    with open(INTERPOSERS, encoding="utf-8") as stream:
        text = stream.read()
    joined = re.sub(r"\s+", " ", text.replace("\\\n", " "))
    found = {}
    shells = re.finditer(
        r"#define ROAD_INTERPOSE_(\w+)\(id, symbol, implied\)\s+ROAD_(?:FORMATTED|FIXED)"
        r"\(id, symbol, (\w+),(?: [\w:*]+,)? \(([^)]*)\), implied((?:, \w+)*)\)",
        joined,
    )
    for shell in shells:
        key, body, parameters, handed = shell.groups()
        arguments = []
        for parameter in (part.strip() for part in parameters.split(",")):
            if parameter and parameter != "...":
                kind, name = re.fullmatch(r"(.*?)\s*(\w+)", parameter).groups()
                arguments.append((re.sub(r"\s*\*", "*", kind), name))
        definition = re.search(
            rf"\n\S[^\n]* {body}\(void\* back, File\* traced[^{{]*\{{(.*?)\n\}}", text, re.S
        )
        found[key] = (
            body,
            arguments,
            [name.strip() for name in handed.split(",") if name.strip()],
            definition,
        )
    return found


class BothSides(unittest.TestCase):
    def test_each_row_has_an_interposer_of_its_shape(self):
        known = interposers()
        for row in function_rows.rows():
            key = f"{row.kind}_{row.shape or 'void'}"
            with self.subTest(row.id):
                self.assertIn(key, known, "no ROAD_INTERPOSE_ for its kind and shape")
                body, arguments, handed, definition = known[key]
                self.assertEqual(body, key)
                letters = "".join(LETTERS.get(argument, "?") for argument in arguments)
                self.assertEqual(letters, row.shape, f"{key}'s arguments, {arguments}")
                self.assertEqual(handed, [name for _, name in arguments], "its arguments handed on in turn")
                self.assertIsNotNone(definition, f"no body {body}")
                pattern = READING_BODY if row.reads else WRITING_BODY
                self.assertRegex(definition.group(1), pattern, "its body reads or writes as its kind says")
                words = RECORDED.search(definition.group(1))
                if words:  # the others' words are their helper's, in its own order
                    self.assertEqual(
                        re.findall(r"\((\w+)\)", words.group(1)),
                        [name for _, name in arguments],
                        "the words it records, in the shape's order",
                    )

    def test_each_symbol_is_its_functions_name_or_a_name_for_it(self):
        # __printf_chk, _IO_putc, __isoc99_fscanf: the C library's other
        # names for a function hold its own.
        for row in function_rows.rows():
            for symbol in row.symbols:
                with self.subTest(symbol):
                    self.assertIn(row.name, symbol)

    def test_the_tracer_reads_each_row_as_the_recorder_records_it(self):
        functions = stdio_calls.traced_functions(stdio_calls.SCANF_NAMES)
        for row in function_rows.rows():
            for symbol in row.symbols:
                with self.subTest(symbol):
                    function = functions[symbol]
                    self.assertEqual(
                        (function.name, function.shape, function.stream, function.reads),
                        (row.name, row.shape, row.stream, row.reads),
                    )

    def test_scanf_names_are_the_rows_of_scanf(self):
        names = {symbol for row in function_rows.rows() if row.name == "scanf" for symbol in row.symbols}
        self.assertEqual(names, set(stdio_calls.SCANF_NAMES))
        # The tracer always breaks on the others, and on these as the build found them.
        always = {symbol for row in function_rows.rows() for symbol in row.symbols} - names | {"scanf"}
        self.assertEqual(set(stdio_calls.FUNCTIONS), always)


def named_by(body, order: str) -> str:
    """A function record's name, after the real one's address."""
    read = recorder_log.Body(body, order)
    read.word()
    return read.text()


class Built(unittest.TestCase):
    def setUp(self):
        if not BUILT:
            self.skipTest("give the built recorder and a program")

    def test_the_recorder_stands_in_front_of_every_glibc_symbol(self):
        listing = subprocess.run(
            ["nm", "-D", "--defined-only", BUILT[0]], capture_output=True, text=True, check=True
        ).stdout
        exported = {line.split()[-1] for line in listing.splitlines() if line.strip()}
        for row in function_rows.rows():
            with self.subTest(row.id):
                self.assertIn(row.glibc, exported)

    def recorded(self, capacity=None) -> tuple:
        """The log of a run of the program with the recorder, and the bytes
        its file held before and after the run; capacity: the header's, where
        the recorder is to find less room than the file has."""
        descriptor = os.memfd_create("road-recorder-log", 0)
        try:
            recorder_log.make_log(descriptor, struct.calcsize("P"), sys.byteorder == "big", 0, [])
            if capacity is not None:
                offset = recorder_log.table().header.offset("capacity")
                os.pwrite(descriptor, struct.pack("=Q", capacity), offset)
            before = os.fstat(descriptor).st_blocks * 512
            environment = {
                **os.environ,
                "LD_PRELOAD": BUILT[0],
                "ROAD_RECORDER_LOG": str(descriptor),
                "ROAD_RECORDER_PROGRAM": os.path.realpath(BUILT[1]),
            }
            subprocess.run(
                [BUILT[1]],
                env=environment,
                pass_fds=[descriptor],
                capture_output=True,
                check=True,
                timeout=60,
            )
            after = os.fstat(descriptor).st_blocks * 512
            return recorder_log.read_log(descriptor, sys.byteorder == "big"), before, after
        finally:
            os.close(descriptor)

    def test_the_log_takes_room_as_the_recorder_fills_it(self):
        # Made sparse, the log costs a run only the pages its records fill:
        # its header and zones before the run, a stretch ahead of the records after.
        log, before, after = self.recorded()
        self.assertLessEqual(before, recorder_log.records_offset())
        self.assertLessEqual(after, recorder_log.records_offset() + len(log.data) + (2 << 20))
        self.assertGreaterEqual(after, len(log.data))

    def test_a_record_that_does_not_fit_leaves_the_rest_unrecorded(self):
        records = recorder_log.records_offset()
        cases = [
            ("room for every record", None, False),
            ("room for none", records, True),
            ("room for a few", records + 256, True),
        ]
        for name, capacity, full in cases:
            with self.subTest(name):
                log, _, _ = self.recorded(capacity)
                self.assertTrue(log.loaded)
                self.assertEqual(log.full, full)
                whole = sum(8 + len(body) + 8 for *_, body in log.records)  # head, body, thread and count
                if capacity is not None:
                    self.assertLessEqual(len(log.data), capacity - records)
                    self.assertLessEqual(whole, capacity - records)
                self.assertEqual(bool(log.records), capacity != records)

    def test_the_log_names_each_id_as_the_table_orders_them(self):
        log, _, _ = self.recorded()
        named = [
            (function, named_by(body, log.order))
            for kind, function, _, _, body in log.records
            if kind == "function"
        ]
        self.assertEqual(named, [(index, row.glibc) for index, row in enumerate(function_rows.rows())])


if __name__ == "__main__":
    BUILT.extend(sys.argv[1:3])
    unittest.main(argv=sys.argv[:1])
