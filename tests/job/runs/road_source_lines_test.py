#!/usr/bin/env python3
"""The source line of each call, as both readers name it: of a direct call,
of a kit routine's call (the program's call of the routine), of a call made
by std::cout's operator<< (inlined into main: main's line, not <ostream>'s)
and of a lambda's on a thread of its own; and none, said once, for the same
program stripped of its debug information or built without -g.

    road_source_lines_test.py FIXTURE-DIR GDB"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import road_report

FIXTURES, GDB = sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else ""
SOURCE = os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "learner-programs", "source_lines.cpp"
)
SHOWN = "tests/learner-programs/source_lines.cpp"
READERS = ("auto", "gdb")
NO_LINES = "  lines        no source lines: the program has no debug information"


def marked_line(word: str) -> int:
    """The line of the fixture whose comment says "line: word"."""
    with open(SOURCE, encoding="utf-8") as stream:
        lines = stream.read().splitlines()
    return next(number for number, text in enumerate(lines, 1) if text.endswith(f"// line: {word}"))


def traced(program: str, reader: str):
    """(the text report, the JSON report's one program) of a run."""
    common = ("--gdb", GDB, "--reader", reader, "--no-platforms", f"x={program}")
    shown, _ = road_report.run_job(*common)
    drawn, _ = road_report.run_job(*common, "--format", "json")
    return shown, json.loads(drawn.stdout)["sections"][0]["programs"][0]


class EachCallItsLine(unittest.TestCase):
    """(what made the call, its row's made-by, the word marking its line)."""

    CASES = [
        ("a direct call", "main called puts directly", "direct"),
        ("a kit routine's call: the program's call of the routine", "print_int", "routine"),
        ("a nested routine's, print_str's for print_newline", "print_newline", "nested routine"),
        ("through std::cout's operator<<, inlined into main", "main called std::__ostream_insert", "library"),
        ("a lambda's on a thread of its own", "main::{lambda()#1} called puts directly", "lambda"),
    ]

    def test_cases(self):
        program = os.path.join(FIXTURES, "road-source_lines")
        lines_by_reader = {}
        for reader in READERS:
            shown, drawn = traced(program, reader)
            report = road_report.assert_shows(
                self, shown, [r"^ +thread +made by +line +the C library received"]
            )
            calls = drawn["trace"]["calls"]
            lines_by_reader[reader] = [call["line"] for call in calls]
            self.assertNotIn(NO_LINES, report)
            for name, made_by, word in self.CASES:
                with self.subTest(name, reader=reader):
                    line = marked_line(word)
                    row = rf"^ +\d +{re.escape(made_by)} +{re.escape(SHOWN)}:{line} +"
                    self.assertRegex(report, re.compile(row, re.MULTILINE))
                    (call,) = [call for call in calls if call["made_by"] == made_by]
                    self.assertEqual(
                        call["line"],
                        {"path": os.path.realpath(SOURCE), "line": line, "shown": f"{SHOWN}:{line}"},
                    )
        self.assertEqual(lines_by_reader["auto"], lines_by_reader["gdb"])


class NoDebugInformation(unittest.TestCase):
    """(how the program lost its line table): no call has a line, the calls
    table has no line column, and the report says why once."""

    def made(self, scratch: str, how: str) -> str:
        path = os.path.join(scratch, "program")
        if how == "stripped of its debug information":
            shutil.copy(os.path.join(FIXTURES, "road-source_lines"), path)
            subprocess.run(["strip", "--strip-debug", path], check=True)
        elif how == "built without -g, with the kit's runtime built with it":
            include = os.path.join(os.path.dirname(SOURCE), "..", "..", "vemla", "include")
            runtime = os.path.join(FIXTURES, "..", "..", "vemla", "libvemla.a")
            command = ["c++", "-std=c++20", "-O2", "-pthread", "-I", include, SOURCE, runtime, "-o", path]
            subprocess.run(command, check=True)
        else:
            program = os.path.join(scratch, "plain.cpp")
            with open(program, "w", encoding="ascii") as stream:
                stream.write('#include <cstdio>\nint main() {\n    std::printf("no -g\\n");\n}\n')
            subprocess.run(["c++", "-O2", "-o", path, program], check=True)
        return path

    def test_cases(self):
        if shutil.which("c++") is None or shutil.which("strip") is None:
            self.skipTest("no c++ or strip")
        hows = ("stripped of its debug information", "built without -g")
        for how in (*hows, "built without -g, with the kit's runtime built with it"):
            for reader in READERS:
                with self.subTest(how, reader=reader), tempfile.TemporaryDirectory() as scratch:
                    shown, drawn = traced(self.made(scratch, how), reader)
                    report = road_report.assert_shows(
                        self, shown, [r"^ +(thread +)?made by +the C library received"]
                    )
                    self.assertEqual(report.count(NO_LINES), 1, report)
                    self.assertEqual(drawn["no_source_lines"], "the program has no debug information")
                    self.assertTrue(drawn["trace"]["calls"])
                    self.assertEqual(
                        [call["line"] for call in drawn["trace"]["calls"]],
                        [None] * len(drawn["trace"]["calls"]),
                    )


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
