#!/usr/bin/env python3
"""The main job on conversions whose arguments travel apart from an int's
and a double's: a long double between doubles, a wide string, errno's
message, arguments named by position, with widths and precisions among
them; NaNs of either sign; letters with no NUL that a precision bounds;
print_char of an int past a byte; and the single bytes fgetc and getchar
return. Each argument is shown as the C library received it, or said not
to be decoded, never a wrong value, by either reader; the JSON report of
the same run holds to its schema.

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


def job(*arguments, reader="auto"):
    return road_report.run_job("--gdb", GDB, "--no-platforms", "--reader", reader, *arguments)


PRINTF = r"^ +main called printf directly +\S+:\d+ +printf"


class Conversions(unittest.TestCase):
    """(what is traced, what the report must show), of one run of each
    reader with the standard input "ab"."""

    CASES = [
        (
            "a long double between two doubles, exactly; %Lg; a wide string",
            [
                r"^ +main called printf directly +\S+:\d+ +printf\(\"%\.2f %Lf %\.1f\\n\", 2\.5, "
                r"0\.333333333333333333342L, 7\.25\) +32 2e 35 30 20 30 2e 33 .* +18$",
                r"^ +main called printf directly +\S+:\d+ +printf\(\"%Lg\\n\", 0\.666666666666666666685L\) "
                r"+30 2e 36 36 36 36 36 37 0a +9$",
                r"^ +main called printf directly +\S+:\d+ +"
                r"printf\(\"%ls\\n\", L\"wide\"\) +77 69 64 65 0a +5$",
            ],
        ),
        (
            "arguments named by position; %m, which takes none",
            [
                r"^ +main called printf directly +\S+:\d+ +printf\(\"%1\$d %1\$d %2\$s\\n\", 5, \"pos\"\) "
                r"+35 20 35 20 70 6f 73 0a +8$",
                r"^ +main called printf directly +\S+:\d+ +printf\(\"%m\\n\", %m \(errno's message\)\) "
                r"+4e 6f 20 73 75 63 68 .* +26$",
            ],
        ),
        (
            "a width or precision among positions is a number; a star's names its argument",
            [
                PRINTF + r'\("%2\$3d\|%1\$d\|%3\$\.2f\|%4\$5s\|%4\$-6s\|\\n", 7, 8, 2\.5, "ab"\) '
                r"+20 20 38 7c 37 7c 32 2e 35 30 7c 20 20 20 61 62 7c .* +25$",
                PRINTF
                + r'\("%1\$\*2\$d\|%3\$\.\*2\$s\|\\n", 42, 3, "pre" \(as far as %3\$\.\*2\$s reads\)\) '
                r"+20 34 32 7c 70 72 65 7c 0a +9$",
            ],
        ),
        (
            "a NaN with its sign, as printf wrote it",
            [PRINTF + r'\("%f %f %f\\n", -nan, -nan, nan\) +2d 6e 61 6e 20 2d 6e 61 6e 20 6e 61 6e 0a +14$'],
        ),
        (
            "four letters and no NUL, as far as %.4s and %.*s read them",
            [
                PRINTF + r'\("%\.4s\|%\.\*s\|\\n", block "abcd" \(as far as %\.4s reads\), 2, '
                r'block "ab" \(as far as %\.\*s reads\)\) +61 62 63 64 7c 61 62 7c 0a +9$'
            ],
        ),
        (
            "print_char of 321: the int printf received, and the byte it wrote",
            [r"^ +print_char +\S+:\d+ +printf\(\"%c\", 321 \('A'\)\) +41 +1$"],
        ),
        (
            "the bytes fgetc and getchar returned, and the end of input",
            [
                r"^ +main called fgetc directly +\S+:\d+ +fgetc\(stdin\) +returned 61 +97$",
                r"^ +main called getc directly +\S+:\d+ +getc\(stdin\) +returned 62 +98$",
                r"^ +main called getc directly +\S+:\d+ +getc\(stdin\) +returned EOF +-1$",
                r"^ +main called printf directly +\S+:\d+ +printf\(\"%d %d %d\\n\", 97, 98, -1\)",
            ],
        ),
    ]

    def test_cases(self):
        for reader in ("auto", "gdb"):
            done, seconds = job(PROGRAM, "--input", "ab", reader=reader)
            self.assertLess(seconds, 15)
            self.assertNotIn(b"Traceback", done.stderr)
            for title, patterns in self.CASES:
                with self.subTest(title, reader=reader):
                    road_report.assert_shows(self, done, patterns)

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
        self.assertEqual(len(calls), 15)
        nans = [
            a for call in calls for a in call["arguments"] if a["kind"] == "double" and a["value"] is None
        ]
        self.assertEqual([(a["text"], a["shown"]) for a in nans], [("-nan", "-nan")] * 2 + [("nan", "nan")])
        strings = {a["conversion"]: (a["text"], a["bounded"]) for call in calls for a in call["arguments"]}
        self.assertEqual(
            [strings[c] for c in ("%.4s", "%.*s", "%4$5s")], [("abcd", True), ("ab", True), ("ab", False)]
        )


if __name__ == "__main__":
    if not GDB or not shutil.which(GDB):
        print("skipped: gdb not found; install Debian's gdb package")
        sys.exit(SKIP)
    unittest.main(argv=sys.argv[:1])
