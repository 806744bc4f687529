#!/usr/bin/env python3
"""printf's doubles and every length it takes, decoded on each platform
preset named as they are natively: a source built for every built preset
and shown side by side, where each preset's calls are held to this
machine's, arguments and bytes alike.

    road_decoding_test.py [PRESET...]

Every preset named must be built (build/PRESET), with its tools; with none,
this machine's decoding alone, as ctest runs it."""

import os
import re
import sys
import unittest

import road_report

PRESETS = sys.argv[1:]
SOURCE = os.path.join(
    os.path.dirname(os.path.abspath(__file__)), "..", "..", "learner-programs", "doubles.cpp"
)

# This machine's calls, each argument as the C library received it.
NATIVE = [
    r'main called printf directly +\S+:\d+ +printf\("%f %\.3e %g %a\\n", 1\.5, -2\.25, 0\.1, 3\.0\) .* 33$',
    r'printf\("%d %ld %lld %hd %hhd %zu %u %x %s %c\\n", -7, 123456789, -5, -3, 65, 42, 9, 255, "str", '
    r"'q'\) .* 36$",
    r"printf\(\"(%\.1f ){9}%d\\n\", 1\.0, 2\.0, 3\.0, 4\.0, 5\.0, 6\.0, 7\.0, 8\.0, 9\.0, 10\) .* 39$",
    r'printf\("%Lg %\.2f\\n", 2\.5L, 0\.25\) +32 2e 35 20 30 2e 32 35 0a +9$',
]


class Decoding(unittest.TestCase):
    def test_every_preset_reads_the_calls_as_natively(self):
        done, _ = road_report.run_job(f"doubles={SOURCE}", *(() if PRESETS else ("--no-platforms",)))
        report = road_report.assert_shows(self, done, NATIVE)
        for preset in PRESETS:
            with self.subTest(preset):
                self.assertRegex(report, rf"(?m)^ +{re.escape(preset)} +doubles: 4 calls, as natively, ")


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
