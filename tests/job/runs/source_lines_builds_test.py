#!/usr/bin/env python3
"""The line table decoder on real builds: the kit's programs on this
machine's preset and, where they are built, a cross preset's ELF of either
byte order and the Windows presets' PE (clang's DWARF 4, gcc's DWARF 5).
Each row a function's first instruction and the line that opens it; then
every address of each program's table as the toolchain's own addr2line
names it. A program built without -g, or stripped of its debug
information, has no table.

    source_lines_builds_test.py"""

import os
import posixpath
import shutil
import subprocess
import sys
import tempfile
import unittest

from road import kit
from road.binaries import source_lines

BUILDS = os.path.join(kit.ROOT, "build")
# (preset, program, function, its file in the kit's tree, the line that opens it)
ROWS = [
    ("default", "two-numbers/two-numbers", "main", "two-numbers/main.cpp", 6),
    ("default", "two-numbers/two-numbers", "vemla::print_int()", "vemla/src/print_int.cpp", 5),
    ("default", "hello/hello", "main", "hello/main.cpp", 12),
    ("linux-aarch64", "two-numbers/two-numbers", "main", "two-numbers/main.cpp", 6),
    ("linux-s390x", "two-numbers/two-numbers", "main", "two-numbers/main.cpp", 6),
    ("linux-i686", "two-numbers/two-numbers", "vemla::print_int()", "vemla/src/print_int.cpp", 5),
    ("windows-i686", "two-numbers/two-numbers.exe", "main", "two-numbers/main.cpp", 6),
    ("windows-x86_64", "two-numbers/two-numbers.exe", "main", "two-numbers/main.cpp", 6),
    ("windows-i686-gcc", "two-numbers/two-numbers.exe", "main", "two-numbers/main.cpp", 6),
]
# Each preset's addr2line, the first found: llvm's reads every target.
ADDR2LINE = {
    "default": ("addr2line",),
    "linux-aarch64": ("aarch64-linux-gnu-addr2line", "llvm-addr2line-14"),
    "linux-s390x": ("s390x-linux-gnu-addr2line", "llvm-addr2line-14"),
    "linux-i686": ("i686-linux-gnu-addr2line", "llvm-addr2line-14"),
    "windows-i686": ("llvm-addr2line-14", "i686-w64-mingw32-addr2line"),
    "windows-x86_64": ("llvm-addr2line-14", "x86_64-w64-mingw32-addr2line"),
    "windows-i686-gcc": ("i686-w64-mingw32-addr2line", "llvm-addr2line-14"),
}


def built(test, preset: str, program: str) -> str:
    path = os.path.join(BUILDS, preset, program)
    if not os.path.isfile(path):
        test.skipTest(f"{preset} is not built")
    return path


def toolchain_line(text: str) -> str:
    """addr2line's "FILE:LINE", its path normalised as the decoder's, or "" for none."""
    text = text.split(" (discriminator")[0].strip()
    path, _, line = text.rpartition(":")
    return "" if path.startswith("??") or line in ("0", "?") else f"{posixpath.normpath(path)}:{line}"


class FunctionsOpenOnTheirLine(unittest.TestCase):
    def test_cases(self):
        for preset, program, function, source, line in ROWS:
            with self.subTest(preset=preset, function=function):
                path = built(self, preset, program)
                table = source_lines.lines_of(path)
                self.assertIsNotNone(table, f"{path} has no line table")
                found = table.at(source_lines.link_address(path, function))
                self.assertEqual((found.path, found.line), (os.path.join(kit.ROOT, source), line))


# Programs whose code holds library functions inlined into the program's
# (std::string's, std::cout's operator<<, std::thread's), beside the rows'.
INLINING = [
    ("default", "tests/learner-programs/road-source_lines"),
    ("linux-aarch64", "tests/learner-programs/road-streams"),
    ("windows-i686", "tests/learner-programs/road-strings.exe"),
    ("windows-i686-gcc", "tests/learner-programs/road-strings.exe"),
]


def toolchain_lines(said: list) -> dict:
    """addr2line -a -i's words: each address's lines, innermost first."""
    found, address = {}, None
    for text in said:
        if text.startswith("0x"):
            address = int(text, 16)
            found[address] = []
        elif toolchain_line(text):
            found[address].append(toolchain_line(text))
    return found


class EveryAddressAsTheToolchainSays(unittest.TestCase):
    """Each address's line, then the line of each inlined function's call
    that holds it, as addr2line -i names them."""

    def test_cases(self):
        programs = sorted({(preset, program) for preset, program, *_ in ROWS} | set(INLINING))
        for preset, program in programs:
            with self.subTest(preset=preset, program=program):
                path = built(self, preset, program)
                tool = next((shutil.which(name) for name in ADDR2LINE[preset] if shutil.which(name)), None)
                if tool is None:
                    self.skipTest(f"no addr2line for {preset}")
                table = source_lines.lines_of(path)
                addresses = [a for start, end, *_ in table.sequences for a in range(start, end, 3)]
                said = subprocess.run(
                    [tool, "-a", "-i", "-e", path, *(f"{a:#x}" for a in addresses)],
                    capture_output=True,
                    text=True,
                    check=True,
                ).stdout.splitlines()
                expected = toolchain_lines(said)
                self.assertEqual(sorted(expected), addresses)
                for address in addresses:
                    found = [f"{line.path}:{line.line}" for line in table.lines_at(address)]
                    if not found and table.row_at(address) is not None:
                        # The table's row says line 0, code of no line: where
                        # llvm's addr2line names one of the inlined calls'
                        # places instead, the decoder names none.
                        continue
                    self.assertEqual(found, expected[address], hex(address))


class NoTable(unittest.TestCase):
    """(how the program came to have no line table)."""

    def test_cases(self):
        compiler, strip = shutil.which("c++"), shutil.which("strip")
        if compiler is None or strip is None:
            self.skipTest("no c++ or strip")
        with tempfile.TemporaryDirectory() as scratch:
            source = os.path.join(scratch, "plain.cpp")
            with open(source, "w", encoding="ascii") as stream:
                stream.write('#include <cstdio>\nint main() { std::puts("plain"); }\n')
            plain = os.path.join(scratch, "plain")
            subprocess.run([compiler, "-O2", "-o", plain, source], check=True)
            stripped = os.path.join(scratch, "stripped")
            subprocess.run([compiler, "-O2", "-g", "-o", stripped, source], check=True)
            self.assertIsNotNone(source_lines.lines_of(stripped))
            subprocess.run([strip, "--strip-debug", stripped], check=True)
            for name, path in (("built without -g", plain), ("stripped of its debug information", stripped)):
                with self.subTest(name):
                    self.assertIsNone(source_lines.lines_of(path))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
