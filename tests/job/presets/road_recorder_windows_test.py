#!/usr/bin/env python3
"""The recorder on Windows beside the gdb road, under Wine: each Windows road
fixture and each of the kit's programs run once under each, and the
recorder's trace held to gdb's call for call and byte for byte, its writes
through msvcrt's _write and what reached the system with them, addresses
aside. And where the recorder cannot serve a program, it says why.

    road_recorder_windows_test.py PRESET FIXTURE-DIR [BUILD-DIR]

The Wine prefix is the preset's, or the environment's WINEPREFIX where it
is set. Skipped (77) where gdb-multiarch, Wine or the recorder is missing."""

import dataclasses
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from road.model import compare, input_accounting
from road.render import words
from road.readers.gdb import runner
from road import kit
from road.kit import platforms
from road.readers.recorder import windows
from road.readers import processes

PRESET, FIXTURES = sys.argv[1], sys.argv[2]
BUILD = sys.argv[3] if len(sys.argv) > 3 else processes.build_tree_of(os.path.join(FIXTURES, "x"))
BUILD = BUILD or platforms.default_build_dir(PRESET)
platforms.use_build_dir(PRESET, BUILD)
SKIP = 77
PRINTED_ADDRESS = re.compile(rb"0x[0-9a-f]{6,}")
# (fixture, its input, --max-calls, its arguments): the same under both.
RUNS = [
    ("args", b"", 500, ("one", "two words", 'it"s\\', "")),
    ("direct", b"", 500, ()),
    ("long_line", b"", 500, ()),
    ("null_string", b"", 500, ()),
    ("reads", b"12 hello\nabc", 500, ()),
    ("reads", b"x", 500, ()),
    ("reads", b"1 \xc3\xa9\n", 3, ()),
    ("console_write", b"", 500, ()),
    ("streams", b"", 500, ()),
]
PROGRAM_INPUT = {"data-block": b""}
# The system writes each fixture makes that fail, with GetLastError's code:
# a console write on a file's handle, ERROR_INVALID_HANDLE.
FAILED_SYSTEM_WRITES = {"console_write": [("WriteConsoleA", 6)]}


def masked(data):
    return None if data is None else PRINTED_ADDRESS.sub(b"0x?", data)


def call_key(call) -> tuple:
    arguments = tuple(compare.argument_key(argument) for argument in call.arguments)
    made = (
        call.thread,
        call.function,
        call.symbol,
        call.routine,
        call.caller,
        call.through,
        call.source,
        call.line,
    )
    return (*made, arguments, call.result, call.reads, call.stored, call.returned, call.signal) + (
        masked(call.produced),
        call.more,
        call.told_apart,
    )


def write_key(write) -> tuple:
    fields = (write.thread, write.descriptor, masked(write.data), write.more, write.during_call)
    return (*fields, write.after_main, write.result, write.error, write.calls_before)


def system_write_key(write) -> tuple:
    fields = (write.thread, write.function, write.descriptor, masked(write.data), write.more)
    return (*fields, write.during_call, write.after_main, write.calls_before, write.failed)


def facts_of(run) -> dict:
    trace = run.trace
    return {
        "calls": [call_key(call) for call in trace.calls],
        "writes": [write_key(write) for write in trace.writes],
        "system writes": [system_write_key(write) for write in trace.system_writes],
        "complete": trace.complete,
        "bound": trace.bound,
        "status": trace.status,
        "out": masked(run.out),
        "err": run.err,
        "ending": (run.ending.status, run.ending.exception, bool(run.ending.stopped_after)),
        "errors": run.debugger_error,
    }


class Beside(unittest.TestCase):
    def assert_same_run(self, program: str, given: bytes, max_calls: int, arguments):
        with tempfile.TemporaryDirectory() as folder:
            options = {"max_calls": max_calls, "cwd": folder, "arguments": arguments}
            traced = runner.trace_program(PLATFORM, program, given, **options)
            self.assertEqual(windows.why_not(PLATFORM, program), "")
            recorded = windows.record_program(PLATFORM, program, given, **options)
        self.assertTrue(traced.trace.complete, traced.debugger_error)
        theirs, ours = facts_of(traced), facts_of(recorded)
        for name in theirs:
            self.assertEqual(ours[name], theirs[name], name)
        # The recorder finds each read's place in standard input, a file
        # here: every byte the reads took is a traced read's.
        account = input_accounting.input_account(recorded.trace, given)
        if account is not None:
            self.assertEqual((account.unchecked_call, account.untraced), (0, ()), account.why)
        return recorded

    def test_each_fixture_as_gdb_reads_it(self):
        for name, given, max_calls, arguments in RUNS:
            with self.subTest(fixture=name, given=given, max_calls=max_calls):
                program = os.path.join(FIXTURES, f"road-{name}.exe")
                recorded = self.assert_same_run(program, given, max_calls, arguments)
                failed = [(w.function, w.error) for w in recorded.trace.system_writes if w.failed]
                self.assertEqual(failed, FAILED_SYSTEM_WRITES.get(name, []))

    def test_the_cpp_library_s_calls_are_named_for_the_program_s_function(self):
        """std::cout's calls come from deep in the C++ library, linked into
        the program; on 32-bit Windows its frames are found on the stack,
        among older calls' return addresses left there."""
        with tempfile.TemporaryDirectory() as folder:
            program = os.path.join(FIXTURES, "road-streams.exe")
            recorded = windows.record_program(PLATFORM, program, b"", max_calls=500, cwd=folder)
        self.assertEqual(
            [words.made_by(call) for call in recorded.trace.calls],
            [
                "print_int",
                "print_newline",
                "main called std::__ostream_insert",
                "main called std::basic_ostream::_M_insert",
                "main called std::basic_ostream::put",
                "main called fwrite directly",
                "main called std::__ostream_insert",
                "print_int",
                "print_newline",
            ],
        )

    def test_each_program_of_the_kit_as_gdb_reads_it(self):
        for name in kit.PROGRAMS:
            with self.subTest(program=name):
                self.assert_same_run(PLATFORM.program(name, BUILD), PROGRAM_INPUT.get(name, b""), 500, ())

    def test_a_run_the_recorder_cannot_serve_says_why(self):
        with tempfile.TemporaryDirectory() as folder:
            stripped = os.path.join(folder, "stripped.exe")
            shutil.copy(PLATFORM.program("hello", BUILD), stripped)
            subprocess.run([f"{PLATFORM.triple}-strip", stripped], check=True)
            unbuilt = dataclasses.replace(PLATFORM, preset="unbuilt", build_folder="")
            alone = os.path.join(folder, "alone.exe")
            shutil.copy(PLATFORM.program("hello", BUILD), alone)
            cases = [
                (
                    PLATFORM,
                    os.path.join(FIXTURES, "road-doubles.exe"),
                    "MinGW's printf is linked into the program",
                ),
                (PLATFORM, stripped, "the program is stripped"),
                (unbuilt, alone, "the recorder is not built for unbuilt: cmake --build --preset unbuilt"),
                (platforms.NATIVE, PLATFORM.program("hello", BUILD), "is no Windows preset"),
            ]
            for platform, program, said_words in cases:
                with self.subTest(program=os.path.basename(program), platform=platform.preset):
                    said = windows.why_not(platform, program)
                    self.assertIn(said_words, said)


def platform_of(preset: str):
    found = platforms.by_preset(preset)
    prefix = os.environ.get("WINEPREFIX")
    if not prefix:
        return found
    environment = tuple(
        (name, prefix if name == "WINEPREFIX" else value) for name, value in found.environment
    )
    return dataclasses.replace(found, environment=environment)


if __name__ == "__main__":
    PLATFORM = platform_of(PRESET)
    missing = PLATFORM.missing_tools()
    if missing:
        print(f"skipped: {', '.join(missing)} not found")
        sys.exit(SKIP)
    if not windows.library_of(PLATFORM, PLATFORM.program("hello", BUILD)):
        print(f"skipped: the recorder is not built for {PLATFORM.preset}")
        sys.exit(SKIP)
    with processes.wine_server(PLATFORM):
        unittest.main(argv=sys.argv[:1])
