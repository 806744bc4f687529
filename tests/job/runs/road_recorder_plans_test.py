#!/usr/bin/env python3
"""The decoder's plans held to its reference path: each fixture and each of
the kit's programs run once with the recorder, and its log decoded as the
job decodes it and again by the reference path alone (Decoder.planned
False), which reads every entry and return by the tracer's own code. The
events must be the same, every field of every one, in order, and so must
what the decoder counted and the failure it found.

    road_recorder_plans_test.py FIXTURE-DIR [--platform PRESET]

FIXTURE-DIR holds the road fixtures: build/default/tests/learner-programs, or a
Linux preset's build/PRESET/tests/learner-programs, whose programs run under
qemu-user. Skipped (77) where the preset's recorder is not built."""

import argparse
import dataclasses
import os
import sys
import unittest
from unittest import mock

from road import kit
from road.kit import platforms
from road_report import folder_with
from road.model import protocol
from road.readers import processes
from road.readers.recorder import decoder, linux

OPTIONS = argparse.ArgumentParser()
OPTIONS.add_argument("fixtures")
OPTIONS.add_argument("--platform", default="default")
ARGUMENTS = OPTIONS.parse_args()
SKIP = 77

# (fixture, standard input, the bound, arguments, a file its folder holds)
FIXTURES = [
    # Every integer conversion, characters, pointers and strings, again and
    # again, on standard output and error and a file; flushes inside calls.
    ("repeated_calls", b"", 0, (), None),
    # print_int's entries all different, print_newline's all the same.
    ("lines-10000", b"", 0, (), None),
    ("lines-100000", b"", 7, (), None),
    ("lines-10000", b"", 501, (), None),
    # A line that fills the buffer: numbers flushed inside their calls.
    ("long_read", b"a" * 90000 + b"\n", 0, (), None),
    # Threads whose calls come between each other's entry and return.
    ("threads", b"", 0, (), None),
    ("threads-4", b"", 0, (), None),
    ("threads-8", b"", 0, (), None),
    ("threads-8", b"", 500, (), None),
    ("threads-fixed", b"", 0, (), None),
    ("threads-pointer", b"", 0, (), None),
    ("threads_held", b"", 0, (), None),
    ("threads_fork", b"", 0, (), None),
    # Calls in flight at a fatal signal, an exec and a stop.
    ("fatal_printf", b"", 0, (), None),
    ("fatal_scanf", b"7\n", 0, (), None),
    ("crash", b"", 0, (), None),
    ("exec_lost", b"", 0, (), None),
    ("exec_echo", b"", 0, (), None),
    ("endless", b"", 500, (), None),
    # Conversions of every kind, reads, streams and files of its own.
    ("conversions", b"12 hello\n", 0, (), None),
    ("every_conversion", b"1.5 2.25 -7 -300 70000 5000000000\nxyabc allocated letters 12\n", 0, (), None),
    ("reads", b"12 hello\nabc", 0, (), None),
    ("reads", b"1 \xc3\xa9\n", 3, (), None),
    ("untraced_input", b"12 rest\nabcdefg\ntail\n", 0, (), None),
    ("streams", b"", 0, (), None),
    ("streams-static", b"", 0, (), None),
    ("files", b"", 0, (), None),
    ("cwd", b"", 0, (), ("scores.txt", b"12\n34\n")),
    ("reopened", b"", 0, (), None),
    ("stdout_swapped", b"", 0, (), None),
    ("closed_stdout", b"", 0, (), None),
    ("unbuffered", b"", 0, (), None),
    ("direct", b"", 0, (), None),
    ("long_line", b"", 0, (), None),
    ("null_string", b"", 0, (), None),
    ("tail_call", b"", 0, (), None),
    ("tail_calls", b"", 0, (), None),
    ("source_lines", b"", 0, (), None),
    ("timer_signal", b"", 0, ("PROF",), None),
]
PROGRAM_INPUT = {"two-numbers": b"3 4\n", "constant-multiples": b"7\n"}


class Twinned(decoder.Decoder):
    """The job's decoder, with a reference decoder beside it that is given
    the same log and ended the same way: each pair is kept for the test."""

    pairs: list = []

    def __init__(self, *arguments):
        super().__init__(*arguments)
        self.reference = decoder.Decoder(*arguments)
        self.reference.planned = False
        Twinned.pairs.append((self, self.reference))

    def run(self, log, numbers=None, logged=None) -> list:
        self.reference.run(log, numbers, logged)
        return super().run(log, numbers, logged)

    def finish(self, returncode, totals=None) -> list:
        self.reference.finish(returncode, totals)
        return super().finish(returncode, totals)


def decoded(decoder_made) -> tuple:
    """Its events as event lines and as their reprs, which tell a field's
    type (bytes from bytearray, True from 1) and hold a NaN alike, and what
    it counted."""
    return (
        [protocol.to_line(event) for event in decoder_made.events],
        [repr(event) for event in decoder_made.events],
        decoder_made.calls,
        decoder_made.writes,
        decoder_made.failure,
    )


class PlansBesideTheReference(unittest.TestCase):
    def assert_decoded_alike(self, program: str, given: bytes, max_calls: int, arguments, held):
        Twinned.pairs = []
        with folder_with(held) as folder, mock.patch.object(linux, "Decoder", Twinned):
            options = {"max_calls": max_calls, "cwd": folder, "arguments": arguments, "timeout": 10.0}
            recorded = linux.record_program(PLATFORM, program, given, **options)
        self.assertEqual(recorded.debugger_error, "")
        self.assertTrue(Twinned.pairs, "the run was not decoded")
        for planned, reference in Twinned.pairs:
            lines, shown, *counted = decoded(planned)
            reference_lines, reference_shown, *reference_counted = decoded(reference)
            self.assertEqual(len(lines), len(reference_lines))
            for index, (line, reference_line) in enumerate(zip(lines, reference_lines)):
                self.assertEqual(line, reference_line, f"event {index}")
            self.assertEqual(shown, reference_shown)
            self.assertEqual(counted, reference_counted)

    def test_each_fixture_decoded_as_the_reference_decodes_it(self):
        for name, given, max_calls, arguments, held in FIXTURES:
            with self.subTest(fixture=name, given=given[:16], max_calls=max_calls):
                program = os.path.join(ARGUMENTS.fixtures, f"road-{name}")
                self.assertTrue(os.path.isfile(program), f"{program} is not built")
                self.assert_decoded_alike(program, given, max_calls, arguments, held)

    def test_each_program_of_the_kit_decoded_as_the_reference_decodes_it(self):
        for name in kit.PROGRAMS:
            with self.subTest(program=name):
                program = PLATFORM.program(name, BUILD)
                self.assert_decoded_alike(program, PROGRAM_INPUT.get(name, b""), 0, (), None)


if __name__ == "__main__":
    PLATFORM = dataclasses.replace(platforms.by_preset(ARGUMENTS.platform))
    BUILD = processes.build_tree_of(os.path.join(ARGUMENTS.fixtures, "x")) or PLATFORM.build_dir
    why = linux.why_not(PLATFORM, PLATFORM.program("hello", BUILD))
    if why:
        print(f"skipped: {why}")
        sys.exit(SKIP)
    unittest.main(argv=sys.argv[:1])
