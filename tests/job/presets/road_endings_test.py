#!/usr/bin/env python3
"""The main job on stripped programs and on programs that crash, on the
presets under qemu and Wine: a stripped Linux program has its calls read
by no name of its own, a stripped Windows program runs untraced at once,
each saying so, with the bytes its unstripped build writes; a crash under qemu is
a signal, as natively, with qemu's own message kept out of the program's
standard error; a crash under Wine is its exception, never an exit status.

    road_endings_test.py

Run with the presets built under build/ (their programs and the Windows
road fixtures); the crashing program is built here by each preset's
compiler."""

import json
import os
import re
import subprocess
import tempfile
import unittest

import road_report

from road.binaries import executables
from road.kit import platforms
from road.readers import choice

STRIPPED_LINE = f"  calls        not read: {choice.STRIPPED}"
NAMELESS_LINE = f"  reader       {choice.NAMELESS}"
CRASH = r"""#include <stdio.h>
int main(void) {
    printf("before\n");
    fflush(stdout);
    *(volatile int *)0 = 1;
    return 0;
}
"""
# (preset, the program of its build, the tool that strips it, what the report says of it)
STRIPPED = [
    ("windows-x86_64", "tests/learner-programs/road-direct.exe", "x86_64-w64-mingw32-strip", STRIPPED_LINE),
    ("windows-i686", "tests/learner-programs/road-direct.exe", "i686-w64-mingw32-strip", STRIPPED_LINE),
    ("windows-i686-gcc", "tests/learner-programs/road-direct.exe", "i686-w64-mingw32-strip", STRIPPED_LINE),
    ("linux-s390x", "hello/hello", "s390x-linux-gnu-strip", NAMELESS_LINE),
    ("linux-aarch64", "two-numbers/two-numbers", "aarch64-linux-gnu-strip", NAMELESS_LINE),
    ("linux-riscv64", "hello/hello", "riscv64-linux-gnu-strip", NAMELESS_LINE),
    ("linux-i686", "two-numbers/two-numbers", "i686-linux-gnu-strip", NAMELESS_LINE),
]
UNNAMED_CALL = "    an unnamed function called printf directly  printf("
SEGV = {"status": None, "signal": "SIGSEGV", "stopped_after": 0.0, "exception": 0, "start": 0.0}
ACCESS_VIOLATION = {"status": None, "signal": "", "stopped_after": 0.0, "exception": 0xC0000005, "start": 0.0}
# (preset, the compiler and its options, the tool that strips, or "", the ending's lines, the JSON's)
CRASHES = [
    (
        "linux-s390x",
        ("s390x-linux-gnu-gcc",),
        "",
        ["  stderr       (none)", "  exit status  killed by SIGSEGV (shell status 139)"],
        SEGV,
    ),
    (
        "linux-s390x",
        ("s390x-linux-gnu-gcc",),
        "s390x-linux-gnu-strip",
        ["  stderr       (none)", "  exit status  killed by SIGSEGV (shell status 139)", NAMELESS_LINE],
        SEGV,
    ),
    (
        "linux-aarch64",
        ("aarch64-linux-gnu-gcc",),
        "aarch64-linux-gnu-strip",
        ["  stderr       (none)", "  exit status  killed by SIGSEGV (shell status 139)", NAMELESS_LINE],
        SEGV,
    ),
    (
        "linux-riscv64",
        ("riscv64-linux-gnu-gcc",),
        "",
        ["  stderr       (none)", "  exit status  killed by SIGSEGV (shell status 139)"],
        SEGV,
    ),
    (
        "linux-i686",
        ("i686-linux-gnu-gcc",),
        "",
        ["  stderr       (none)", "  exit status  killed by SIGSEGV (shell status 139)"],
        SEGV,
    ),
    (
        "windows-i686",
        ("i686-w64-mingw32-gcc", "-static"),
        "",
        ["  exit status  ended by exception c0000005, an access violation"],
        ACCESS_VIOLATION,
    ),
    (
        "windows-x86_64",
        ("x86_64-w64-mingw32-gcc", "-static"),
        "",
        ["  exit status  ended by exception c0000005, an access violation"],
        ACCESS_VIOLATION,
    ),
    (
        "windows-i686-gcc",
        ("i686-w64-mingw32-gcc", "-static"),
        "i686-w64-mingw32-strip",
        ["  exit status  ended by exception c0000005, an access violation", STRIPPED_LINE],
        ACCESS_VIOLATION,
    ),
]


def shown(program: str, preset: str) -> str:
    done, _ = road_report.run_job(f"x={program}", "--platform", preset)
    return done.stdout.decode("utf-8", "replace") + done.stderr.decode("utf-8", "replace")


def stripped_copy(program: str, strip: str, scratch: str) -> str:
    copy = os.path.join(scratch, "stripped-" + os.path.basename(program))
    subprocess.run([strip, "-o", copy, program], check=True)
    return copy


def bytes_lines(report: str) -> list:
    return [line for line in report.splitlines() if re.match(r"  (wrote|bytes|stderr|exit status) ", line)]


class StrippedPrograms(unittest.TestCase):
    def test_said_to_be_with_its_own_bytes(self):
        for preset, name, strip, said in STRIPPED:
            with self.subTest(preset=preset), tempfile.TemporaryDirectory() as scratch:
                program = os.path.join(platforms.by_preset(preset).build_dir, name)
                # The kit's own builds keep the symbols the tracer finds its routines by.
                self.assertFalse(executables.examine(program).stripped)
                whole = shown(program, preset)
                self.assertIn("  calls, read by ", whole)
                copy = stripped_copy(program, strip, scratch)
                self.assertTrue(executables.examine(copy).stripped)
                report = shown(copy, preset)
                self.assertTrue(any(line.startswith(said) for line in report.splitlines()), report)
                # Its calls, where they are read, by the C library's names alone.
                self.assertEqual(UNNAMED_CALL in report, said == NAMELESS_LINE, report)
                self.assertEqual(bytes_lines(report), bytes_lines(whole))


class Crashes(unittest.TestCase):
    def test_the_ending_is_named(self):
        for preset, compiler, strip, lines, ending in CRASHES:
            with self.subTest(preset=preset, strip=strip), tempfile.TemporaryDirectory() as scratch:
                source = os.path.join(scratch, "crash.c")
                with open(source, "w", encoding="utf-8") as stream:
                    stream.write(CRASH)
                program = os.path.join(scratch, executables.file_name("crash", "windows" in preset))
                subprocess.run([*compiler, "-O1", "-o", program, source], check=True)
                if strip:
                    program = stripped_copy(program, strip, scratch)
                report = shown(program, preset)
                self.assertIn('  wrote        "before\\' + ("r\\n" if "windows" in preset else "n"), report)
                for line in lines:
                    # A reader's line may go on with what it knows less exactly.
                    self.assertTrue(any(shown.startswith(line) for shown in report.splitlines()), line)
                self.assertNotIn("qemu:", report)
                self.assertNotRegex(report, r"exit status  \d")
                drawn, _ = road_report.run_job(f"x={program}", "--platform", preset, "--format", "json")
                self.assertEqual(json.loads(drawn.stdout)["sections"][0]["programs"][0]["ending"], ending)


if __name__ == "__main__":
    unittest.main()
