#!/usr/bin/env python3
"""The main job on a Windows preset, under Wine: the traced run is the real
one, with the job's standard input and output, and a table of cases says
what each report must show: what the reads stored, each call's bytes as
msvcrt's buffer holds them, and the bytes as they reach the system, where
text mode adds its carriage returns.

    road_windows_test.py PRESET FIXTURE-DIR [BUILD-DIR]

BUILD-DIR is the folder of the preset's build, where it is not build/PRESET;
the job is told of it, as a user would tell it."""

import os
import sys
import unittest

import road_report

from road.readers.gdb import runner
from road.kit import platforms
from road.readers import processes

PRESET, FIXTURES = sys.argv[1], sys.argv[2]
BUILD = sys.argv[3] if len(sys.argv) > 3 else processes.build_tree_of(os.path.join(FIXTURES, "x"))
BUILD = BUILD or platforms.default_build_dir(PRESET)
platforms.use_build_dir(PRESET, BUILD)
SKIP = 77
WRITE_FILE = r"WriteFile\(handle 0x[0-9a-f]+, descriptor 1, "


def fixture(name: str) -> str:
    return os.path.join(FIXTURES, f"road-{name}.exe")


class Reports(unittest.TestCase):
    CASES = [
        (
            "reads to the end of input",
            ["x=" + fixture("reads"), "--input", "12 hello\\nabc"],
            [
                r'wrote +" hello\\r\\n12\\r\\r\\n"',
                r"read_int +\S+:\d+ +scanf\(\"%d\", 0x[0-9a-f]+\) +stored 0c 00 00 00 +1$",
                r"read_str +\S+:\d+ +"
                r"fgets\(0x[0-9a-f]+, 16, stdin\) +stored 20 68 65 6c 6c 6f 0a 00 +the buffer$",
                r"read_char +\S+:\d+ +scanf\(\"%c\", 0x[0-9a-f]+\) +nothing stored +-1$",
                r"read_str +\S+:\d+ +fgets\(0x[0-9a-f]+, 16, stdin\) +nothing stored +null$",
                r"print_int +\S+:\d+ +printf\(\"%d\", 12\) +31 32 +2$",
                r"write\(1, 11 bytes, after main had returned\) +20 68 65 6c 6c 6f 0a 31 32 0d 0a$",
                WRITE_FILE + r"13 bytes, after main had returned\) +20 68 65 6c 6c 6f 0d 0a 31 32 0d 0d 0a$",
            ],
        ),
        (
            "a long line, flushed inside the call",
            ["x=" + fixture("long_line")],
            [
                r"print_str +\S+:\d+ +"
                r"printf\(\"%s\", text \"abcdefghij.*\) +61 62 63 .* \(4976 more bytes\) +5000$",
                r"write\(1, 4096 bytes, inside a call\)",
                WRITE_FILE + r"\d+ bytes, inside a call\)",
            ],
        ),
        (
            "the C library called directly",
            ["x=" + fixture("direct")],
            [
                r"main called printf directly +\S+:\d+ +printf\(\"x=%d\\n\", 5\) +78 3d 35 0a +4$",
                r"main called puts directly +\S+:\d+ +puts\(\"a line\"\)",
                r"print_int +\S+:\d+ +printf\(\"%d\", 7\) +37 +1$",
            ],
        ),
        (
            "arguments, split back as the C runtime splits a command line",
            ["x=" + fixture("args"), "--", "two words", 'it"s\\', ""],
            [r'^ +wrote +"4\\r\\n\[two words\]\\r\\n\[it\\"s\\\\\]\\r\\n\[\]\\r\\n"$'],
        ),
        (
            "a null string",
            ["x=" + fixture("null_string")],
            [
                r"print_str +\S+:\d+ +printf\(\"%s\", 0x0 \(unreadable\)\) +28 6e 75 6c 6c 29 +6$",
            ],
        ),
        (
            "a store through a null pointer: the buffered byte lost, Wine's report none of the program's",
            ["x=" + fixture("fault")],
            [
                r'^  wrote +""$',
                r"^  exit status +ended by exception c0000005, an access violation\n  calls",
                r"print_int +\S+:\d+ +printf\(\"%d\", 1\) +31 +1$",
            ],
        ),
        (
            "a std::string: the C++ library's unwinder linked with its threads",
            ["x=" + fixture("strings")],
            [
                r'main called puts directly +\S+:\d+ +puts\("counted: 1 2 3"\) +.* +\d+$',
                r'wrote +"counted: 1 2 3\\r\\n"',
            ],
        ),
        (
            "the kit's two-numbers",
            [],
            [
                r"print_int +\S+:\d+ +printf\(\"%d\", 10\) +31 30 +2$",
                r"print_newline +\S+:\d+ +printf\(\"%s\", cNewLine \"\\r\\n\"\) +0d 0a +2$",
                WRITE_FILE + r"10 bytes, after main had returned\) +31 30 0d 0d 0a 32 30 0d 0d 0a$",
                r"L7 +10 +1 .* 41 +\[c3\] +41 became c3",
            ],
        ),
        (
            "MinGW's printf linked into the program: the program's call, its doubles, no fputc of its own",
            ["x=" + fixture("doubles")],
            [
                r"result\n +main called printf directly +\S+:\d+ +"
                r'printf\("%f %\.3e %g %a\\n", 1\.5, -2\.25, 0\.1,',
                r'printf\("(%\.1f ){9}%d\\n", 1\.0, 2\.0, 3\.0, 4\.0, 5\.0, 6\.0, 7\.0, 8\.0, 9\.0, 10\)',
                r'printf\("%Lg %\.2f\\n", 2\.5L, 0\.25\) +32 2e 35 20 30 2e 32 35 0a +9\n'
                r"  reader       read by gdb, not the recorder: "
                r"MinGW's printf is linked into the program .*\n"
                r"  buffering +stdout fully buffered \(4096 bytes\)\n"
                r" +_write, read",
            ],
        ),
        (
            "MinGW's scanf linked into the program: the program's call, none of the getc beneath it",
            ["x=" + fixture("mingw_scanf"), "--input", "12 34\\n"],
            [
                r"result\n +main called scanf directly +\S+:\d+ +"
                r"scanf\(\"%d %d\", 0x[0-9a-f]+, 0x[0-9a-f]+\) +"
                r"stored 0c 00 00 00 22 00 00 00 +2\n +main called printf directly +\S+:\d+ +"
                r"printf\(\"%d\\n\", 46\)",
            ],
        ),
    ]

    def test_cases(self):
        for title, arguments, patterns in self.CASES:
            with self.subTest(title):
                done, _ = road_report.run_job("--platform", PRESET, "--platform-dir", BUILD, *arguments)
                road_report.assert_shows(self, done, patterns)


class OwnBuild(unittest.TestCase):
    def test_the_launcher_is_the_fixtures_own_builds(self):
        tree = processes.build_tree_of(fixture("reads"))
        self.assertTrue(os.path.isfile(os.path.join(tree, "CMakeCache.txt")), tree)
        found = processes.launcher_of(platforms.by_preset(PRESET), fixture("reads"))
        self.assertEqual(found, os.path.join(tree, "tools", "road-launcher.exe"))

    def test_each_mistake_under_platform_is_one_line(self):
        cases = [
            (fixture("none"), f"--platform {PRESET}: {fixture('none')}: no such file; "),
            (FIXTURES, f"--platform {PRESET}: {FIXTURES} is a folder, not a program"),
        ]
        for path, line in cases:
            with self.subTest(path=path):
                done, _ = road_report.run_job("--platform", PRESET, "--platform-dir", BUILD, f"x={path}")
                self.assertEqual((done.returncode, done.stdout), (2, b""))
                said = done.stderr.decode().splitlines()
                self.assertEqual(len(said), 1, said)
                self.assertTrue(said[0].startswith("show-programs.py: " + line), said[0])


class ByteRule(unittest.TestCase):
    def test_a_long_line_to_a_file_and_to_a_pipe(self):
        """5000 bytes of print_str, more than msvcrt's 4096-byte buffer: the
        call's bytes are its own, whether its output is a file or a pipe."""
        platform = platforms.by_preset(PRESET)
        text = bytes(ord("a") + i % 26 for i in range(5000))
        # Under CTest the Wine server is the run's own (wine.start).
        for piped in (False, True):
            with self.subTest(piped=piped):
                traced = runner.trace_program(platform, fixture("long_line"), timeout=120, stdout_pipe=piped)
                call = traced.trace.calls[0]
                self.assertEqual((call.routine, call.result), ("print_str", 5000))
                # The tracer keeps 4096 of a call's bytes and counts the rest.
                self.assertEqual((call.produced, call.more), (text[:4096], 904))
                self.assertEqual(traced.out, text + b"\r\r\n")
                self.assertEqual(b"".join(w.data for w in traced.trace.system_writes), text + b"\r\r\n")


if __name__ == "__main__":
    missing = platforms.by_preset(PRESET).missing_tools()
    if missing:
        print(f"skipped: {' '.join(missing)} not found")
        sys.exit(SKIP)
    unittest.main(argv=sys.argv[:1])
