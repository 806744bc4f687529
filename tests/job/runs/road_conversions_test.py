#!/usr/bin/env python3
"""The main job on conversions whose arguments travel apart from an int's
and a double's: a long double between doubles, a wide string, errno's
message, arguments named by position; print_char of an int past a byte;
and the single bytes fgetc and getchar return. Each argument is shown as
the C library received it, or said not to be decoded, never a wrong value;
the JSON report of the same run holds to its schema.

    road_conversions_test.py FIXTURE-DIR GDB"""

import json
import os
import shutil
import sys
import unittest

import jsonschema
import road_report

from road.render import json_report

FIXTURES, GDB = sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else ""
SKIP = 77
PROGRAM = "x=" + os.path.join(FIXTURES, "road-conversions")


def job(*arguments):
    return road_report.run_job("--gdb", GDB, "--no-platforms", *arguments)


class Conversions(unittest.TestCase):
    """(what is traced, the standard input, what the report must show)."""

    CASES = [
        (
            "a long double between two doubles, exactly; %Lg; a wide string",
            "ab",
            [
                r"^ +main called printf directly +printf\(\"%\.2f %Lf %\.1f\\n\", 2\.5, "
                r"0\.333333333333333333342L, 7\.25\) +32 2e 35 30 20 30 2e 33 .* +18$",
                r"^ +main called printf directly +printf\(\"%Lg\\n\", 0\.666666666666666666685L\) "
                r"+30 2e 36 36 36 36 36 37 0a +9$",
                r"^ +main called printf directly +printf\(\"%ls\\n\", L\"wide\"\) +77 69 64 65 0a +5$",
            ],
        ),
        (
            "arguments named by position; %m, which takes none",
            "ab",
            [
                r"^ +main called printf directly +printf\(\"%1\$d %1\$d %2\$s\\n\", 5, \"pos\"\) "
                r"+35 20 35 20 70 6f 73 0a +8$",
                r"^ +main called printf directly +printf\(\"%m\\n\", %m \(errno's message\)\) "
                r"+4e 6f 20 73 75 63 68 .* +26$",
            ],
        ),
        (
            "print_char of 321: the int printf received, and the byte it wrote",
            "ab",
            [r"^ +print_char +printf\(\"%c\", 321 \('A'\)\) +41 +1$"],
        ),
        (
            "the bytes fgetc and getchar returned, and the end of input",
            "ab",
            [
                r"^ +main called fgetc directly +fgetc\(stdin\) +returned 61 +97$",
                r"^ +main called getc directly +getc\(stdin\) +returned 62 +98$",
                r"^ +main called getc directly +getc\(stdin\) +returned EOF +-1$",
                r"^ +main called printf directly +printf\(\"%d %d %d\\n\", 97, 98, -1\)",
            ],
        ),
    ]

    def test_cases(self):
        for title, given, patterns in self.CASES:
            with self.subTest(title):
                done, seconds = job(PROGRAM, "--input", given)
                road_report.assert_shows(self, done, patterns)
                self.assertLess(seconds, 15)
                self.assertNotIn(b"Traceback", done.stderr)

    def test_the_json_report_holds_the_new_kinds(self):
        with open(json_report.SCHEMA, encoding="utf-8") as stream:
            schema = json.load(stream)
        done, _ = job(PROGRAM, "--input", "ab", "--format", "json")
        self.assertEqual(done.returncode, 0, done.stderr)
        document = json.loads(done.stdout)
        jsonschema.validate(document, schema)
        calls = document["sections"][0]["programs"][0]["trace"]["calls"]
        kinds = {}  # each kind's first argument
        for argument in (argument for call in calls for argument in call["arguments"]):
            kinds.setdefault(argument["kind"], argument)
        self.assertEqual(kinds["long-double"]["text"], "0.333333333333333333342")
        self.assertEqual(kinds["wide-string"]["text"], "wide")
        self.assertEqual(kinds["errno-message"]["conversion"], "%m")
        self.assertEqual(kinds["char"]["value"], 321)


if __name__ == "__main__":
    if not GDB or not shutil.which(GDB):
        print("skipped: gdb not found; install Debian's gdb package")
        sys.exit(SKIP)
    unittest.main(argv=sys.argv[:1])
