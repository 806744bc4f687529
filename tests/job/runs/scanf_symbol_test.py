#!/usr/bin/env python3
"""The symbol a call of scanf reaches is found once, when the build is
configured, and every part that names it follows: a build configured with
the other name (glibc 2.38 and later redirect scanf to __isoc23_scanf) wraps
that name in the call tests, hands it to the machine-code test, which then
holds the runtime to it, and gives it to the main job's tracer.

    scanf_symbol_test.py SOURCE-DIR WORK-DIR OBJDUMP LIBRARY FOUND-SYMBOL"""

import os
import subprocess
import sys
import unittest

from road.kit import platforms
from road.calls import stdio_calls
from road.readers import program_run

HERE = os.path.dirname(os.path.abspath(__file__))

FORCED = "__isoc23_scanf"
SOURCE, WORK, OBJDUMP, LIBRARY, FOUND = sys.argv[1:6]


def read(path: str) -> str:
    with open(os.path.join(WORK, path), encoding="utf-8") as stream:
        return stream.read()


class EveryPartFollows(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        subprocess.run(
            [
                "cmake",
                "-S",
                SOURCE,
                "-B",
                WORK,
                f"-DVEMLA_SCANF_SYMBOL={FORCED}",
                "-DVEMLA_BUILD_PROGRAMS=OFF",
                "-DVEMLA_INSTALL=OFF",
            ],
            check=True,
            stdout=subprocess.DEVNULL,
        )

    def test_the_call_tests_wrap_it(self):
        self.assertIn(f"-Wl,--wrap={FORCED}", read("tests/CMakeFiles/vemla-call-tests.dir/link.txt"))
        self.assertNotIn(FOUND, read("tests/CMakeFiles/vemla-call-tests.dir/link.txt"))
        self.assertIn(
            f"-DVEMLA_SCANF_SYMBOL={FORCED}", read("tests/CMakeFiles/vemla-call-tests.dir/flags.make")
        )

    def test_the_machine_code_test_is_given_it_and_holds_the_runtime_to_it(self):
        self.assertIn(f'"--scanf" "{FORCED}"', read("tests/CTestTestfile.cmake"))
        checked = subprocess.run(
            [
                sys.executable,
                "-B",
                os.path.join(HERE, "machine_code_test.py"),
                f"Linux-{os.uname().machine}-GNU",
                OBJDUMP,
                LIBRARY,
                "--scanf",
                FORCED,
            ],
            capture_output=True,
            text=True,
        )
        self.assertEqual(checked.returncode, 1, checked.stdout)
        self.assertIn(f"read_int: calls ['{FOUND}']", checked.stdout)
        self.assertIn(f"expected ['{FORCED}']", checked.stdout)

    def test_the_tracer_breaks_on_it(self):
        names = program_run.scanf_symbols(platforms.NATIVE, build_dir=WORK)
        self.assertEqual(names, [FORCED])
        self.assertEqual(stdio_calls.traced_functions(names)[FORCED].name, "scanf")

    def test_the_name_found_is_the_one_the_runtime_calls(self):
        listed = subprocess.run([OBJDUMP, "-d", "-r", LIBRARY], capture_output=True, text=True, check=True)
        self.assertIn(FOUND, listed.stdout)
        self.assertTrue(FOUND.endswith("scanf"))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
