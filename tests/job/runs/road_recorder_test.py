#!/usr/bin/env python3
"""The recorder beside the gdb tracer: each road fixture and each of the
kit's programs run once under each, and the recorder's trace held to gdb's
call for call and byte for byte, its writes, totals, ending and bound with
them. Addresses are left out as road.compare leaves them out (gdb runs a
program with its addresses unmoved, the recorder as a user runs it), and so
are addresses a program printed. And where the recorder cannot serve a
program, it says why.

    road_recorder_test.py FIXTURE-DIR GDB [--platform PRESET]

FIXTURE-DIR holds the road fixtures: build/default/tests/learner-programs, or a Linux
preset's build/PRESET/tests/learner-programs; the kit's programs are read from the build
it lies in. Every fixture runs on every Linux preset: linux-i686 under gdb
natively, the others through qemu-user's gdb stub. Where gdb there cannot
see what the recorder does, road_recorder_allowances names the allowance,
for its family of platforms, and it is taken only for a run its fault shows
in: the recorder is held to what gdb does see, and its whole trace to the
fixture's known facts. Through qemu's stub gdb lets go of the run at the
first thread, sees no fork nor exec, and finds the program's descriptors
shifted past the stub's socket, and the recorder has the bytes of none but
standard output's and error's writes; on s390x gdb breaks at the program's
stubs alone, naming each call by its stub and missing the shared C++
library's calls; on i686 gdb reads no write(2) result, nor the totals of a
run that became a 64-bit program.
Skipped (77) where gdb or the preset's recorder is not built."""

import argparse
import dataclasses
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest

import road_recorder_allowances as allowed
from road_recorder_allowances import (
    DESCRIPTORS,
    EXEC_TOTALS,
    FIRST_THREAD,
    FORK,
    LIBRARY_CALLS,
    LOGGED_BYTES,
    STUB_SYMBOL,
)

from road.model import accounting, compare, input_accounting
from road.readers.gdb import runner
from road.binaries import executables
from road import kit
from road.kit import platforms
from road_report import folder_with
from road.readers.recorder import linux
from road.readers import processes, program_run

OPTIONS = argparse.ArgumentParser()
OPTIONS.add_argument("fixtures")
OPTIONS.add_argument("gdb", nargs="?", default="")
OPTIONS.add_argument("--platform", default="default")
ARGUMENTS = OPTIONS.parse_args()
SKIP = 77
# An address a program printed (%p): where gdb and a user's run put a
# program's stack and libraries differ.
PRINTED_ADDRESS = re.compile(rb"0x[0-9a-f]{6,}")

# (fixture, its input, --max-calls, its arguments, a file its folder holds,
# --timeout): how each is run, the same under both.
FIXTURES = [
    ("args", b"", 500, ("one", "two words"), None, 10.0),
    ("closed_stdout", b"", 500, (), None, 10.0),
    ("conversions", b"12 hello\n", 500, (), None, 10.0),
    (
        "every_conversion",
        b"1.5 2.25 -7 -300 70000 5000000000\nxyabc allocated letters 12\n",
        500,
        (),
        None,
        10.0,
    ),
    ("crash", b"", 500, (), None, 10.0),
    ("cwd", b"", 500, (), ("scores.txt", b"12\n34\n"), 10.0),
    ("direct", b"", 500, (), None, 10.0),
    ("endless", b"", 500, (), None, 1.0),
    ("env", b"", 500, (), None, 10.0),
    ("environment", b"", 500, (), None, 10.0),
    ("exec_echo", b"", 500, (), None, 10.0),
    ("exec_lost", b"", 500, (), None, 10.0),
    ("exec_shell", b"", 500, (), None, 10.0),
    ("fatal_printf", b"", 500, (), None, 10.0),
    ("fatal_scanf", b"7\n", 500, (), None, 10.0),
    ("files", b"", 500, (), None, 10.0),
    ("fork", b"", 500, (), None, 10.0),
    ("lines-10000", b"", 500, (), None, 30.0),
    ("lines-100000", b"", 7, (), None, 30.0),
    ("long_line", b"", 500, (), None, 10.0),
    ("long_read", b"a" * 90000 + b"\n", 500, (), None, 10.0),
    ("null_string", b"", 500, (), None, 10.0),
    ("reads", b"12 hello\nabc", 500, (), None, 10.0),
    ("reads", b"x", 500, (), None, 10.0),
    ("reads", b"1 \xc3\xa9\n", 3, (), None, 10.0),
    ("reopened", b"", 500, (), None, 10.0),
    ("streams", b"", 500, (), None, 10.0),
    ("streams-static", b"", 500, (), None, 10.0),
    ("stdout_swapped", b"", 500, (), None, 10.0),
    ("tail_call", b"", 500, (), None, 10.0),
    ("threads", b"", 500, (), None, 10.0),
    ("threads-4", b"", 500, (), None, 10.0),
    ("threads-8", b"", 500, (), None, 10.0),
    ("threads-fixed", b"", 500, (), None, 10.0),
    ("threads-pointer", b"", 500, (), None, 10.0),
    ("threads_held", b"", 500, (), None, 10.0),
    ("threads_fork", b"", 500, (), None, 10.0),
    ("timer_signal", b"", 500, ("PROF",), None, 10.0),
    ("unbuffered", b"", 500, (), None, 10.0),
    ("untraced", b"", 500, (), None, 10.0),
    ("untraced_input", b"12 rest\nabcdefg\ntail\n", 500, (), None, 10.0),
    ("untraced_between", b"", 500, (), None, 10.0),
]
# The fixtures whose output depends on what the readers trap and stand in
# front of: each reader's run prints what the program prints alone.
AS_ALONE = ("untouched", "exec_environment", "exec_path")
# The writes each of them is known to make, (descriptor, length, error),
# which the recorder reads, trapping the whole write family (under qemu, from
# its log, the bytes of standard output's and error's alone): gdb reads
# write alone.
KNOWN_WRITES = {"untouched": [(3, 6, ""), (1, len(b"gathered by writev\n"), ""), (-1, 1, "EBADF")]}
# The runs of bytes no traced call puts on a stream, by fixture: a static
# constructor's before main, a wrapper's vprintf, perror. Every other
# fixture's bytes are all its calls'.
UNTRACED_BYTES = {
    "untraced": [
        ("stdout", b"early\n"),
        ("stdout", b"two 2\n"),
        ("stderr", b"four: No such file or directory\n"),
    ],
    "untraced_between": [("stderr", b"two: No such file or directory\nfour\n")],
}
# The runs of standard input no traced read took, by fixture: (start, end,
# the bytes) of getline's, fread's, and ungetc's put back (end before start).
# Every other fixture's reads took their input whole.
UNTRACED_INPUT = {
    "untraced_input": [
        (2, 8, b" rest\n"),
        (9, 8, b""),
        (9, 8, b""),
        (9, 13, b"bcde"),
        (16, 21, b"tail\n"),
    ],
}
# The bytes each stream's buffer held when the program became another, by
# fixture; every other fixture's exec found its buffers empty.
LOST = {"exec_lost": [("stdout", b"lost 7")]}
PROGRAM_INPUT = {"data-block": b""}
# The fixtures whose standard output only their traced calls write, on one
# thread and to the end: each call's bytes lie in the output where the calls
# before it leave off, whichever reader read them.
WHOLE_OUTPUT = ("direct", "long_line", "long_read", "null_string", "unbuffered", *kit.PROGRAMS)


def masked(data):
    return None if data is None else PRINTED_ADDRESS.sub(b"0x?", data)


def call_key(call, bytes_too: bool = True) -> tuple:
    """All a call's record holds but addresses; with bytes_too, its bytes."""
    result = bool(call.result) if call.function == "fgets" else call.result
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
    ended = (result, call.reads, call.stored, call.returned, call.signal, call.input_from, call.input_to)
    return (
        made
        + (arguments,)
        + ended
        + ((masked(call.produced), call.more, call.told_apart) if bytes_too else ())
    )


def write_key(write) -> tuple:
    fields = (write.descriptor, masked(write.data), write.more, write.during_call, write.after_main)
    return (write.thread, *fields, write.result, write.error, write.calls_before)


def threaded(trace) -> bool:
    return len(trace.threads) > 1


def calls_of(trace, reference) -> list:
    """The calls' keys: each thread's in its order where threads ran, as
    they interleave differently from run to run. A call gdb could not tell
    apart from another thread's has no bytes of its own there, where the
    recorder, holding the stream, has them: its bytes are not compared."""
    keys = [
        call_key(call, theirs.told_apart) for call, theirs in zip(trace.calls, reference.calls, strict=False)
    ]
    keys += [call_key(call) for call in trace.calls[len(reference.calls) :]]
    return sorted(keys, key=lambda key: key[0]) if threaded(reference) else keys


def writes_of(trace, taken) -> list:
    """The writes' keys, as both readers know them under the allowances
    taken; where threads ran, each descriptor's bytes in sorted order, as
    the threads' order decides what each write holds."""
    writes = allowed.comparable_writes(trace.writes, taken)
    if not threaded(trace):
        return [write_key(write) for write in writes]
    found = {}
    for write in writes:
        found[write.descriptor] = found.get(write.descriptor, b"") + masked(write.data)
    return sorted((descriptor, bytes(sorted(data))) for descriptor, data in found.items())


def run_facts(run, sort_out: bool, left_out=()) -> dict:
    trace = run.trace
    out = bytes(sorted(masked(run.out))) if sort_out else masked(run.out)
    facts = {
        "complete": trace.complete,
        "bound": trace.bound,
        "totals": trace.totals,
        "status": trace.status,
        "signal": trace.signal,
        "forks": trace.forks,
        # Each as the reader found it: the path the program named, or the file it is.
        "executed": tuple(os.path.realpath(path) for path in trace.executed),
        "exec_calls": trace.exec_calls,
        "lost": accounting.lost_at_exec(trace),
        "redirections": trace.redirections,
        "out": out,
        "err": run.err,
        "ending": (run.ending.status, run.ending.signal, bool(run.ending.stopped_after)),
        "errors": run.debugger_error,
    }
    return {name: fact for name, fact in facts.items() if name not in left_out}


class Beside(unittest.TestCase):
    def assert_same_run(self, name, program, given: bytes, max_calls: int, arguments, held, timeout: float):
        with folder_with(held) as folder:
            options = {"max_calls": max_calls, "timeout": timeout, "cwd": folder, "arguments": arguments}
            traced = runner.trace_program(PLATFORM, program, given, **options)
            self.assertEqual(linux.why_not(PLATFORM, program), "")
            recorded = linux.record_program(PLATFORM, program, given, **options)
        taken = allowed.allowances_taken(IN_FORCE, name, traced, recorded)
        seen = self.as_gdb_sees(program, recorded.trace, traced.trace, taken)
        self.assertEqual(calls_of(seen, traced.trace), calls_of(traced.trace, traced.trace))
        gdb_writes = allowed.bytes_as_known(seen, traced.trace) if FORK in taken else traced.trace
        self.assertEqual(writes_of(seen, taken), writes_of(gdb_writes, taken))
        sort_out = threaded(recorded.trace) or threaded(traced.trace)
        left_out = [fact for allowance in taken for fact in allowed.FACTS_UNSEEN.get(allowance, ())]
        self.assertEqual(run_facts(recorded, sort_out, left_out), run_facts(traced, sort_out, left_out))
        self.assert_known_facts(name, recorded, taken)
        self.assert_every_byte_accounted(name, recorded, traced, taken)
        self.assert_all_input_accounted(name, given, recorded, traced, taken)
        if name in WHOLE_OUTPUT:
            for run in (recorded, traced):
                self.assert_calls_laid_end_to_end(run)

    def assert_every_byte_accounted(self, name: str, recorded, traced, taken) -> None:
        """Each byte the writes carried is a traced call's, or in a run the
        report names: the recorder's whole run, and gdb's where it saw the
        whole run."""
        runs = [("the recorder", recorded.trace)]
        if not taken & {FIRST_THREAD, FORK, LIBRARY_CALLS}:
            runs.append(("gdb", traced.trace))
        for reader, trace in runs:
            found = [(run.stream, masked(run.data)) for run in accounting.untraced_runs(trace)]
            self.assertEqual(found, UNTRACED_BYTES.get(name, []), f"{reader} on {name}")

    def assert_all_input_accounted(self, name: str, given: bytes, recorded, traced, taken) -> None:
        """Each byte of standard input the reads took is a traced read's or
        in a run the report names, and every read's place is known: the
        input is a file."""
        runs = [("the recorder", recorded.trace)]
        if not taken & {FIRST_THREAD, FORK, LIBRARY_CALLS}:
            runs.append(("gdb", traced.trace))
        for reader, trace in runs:
            found = input_accounting.input_account(trace, given)
            if found is None:
                continue
            self.assertEqual(found.unchecked_call, 0, f"{reader} on {name}: {found.why}")
            taken_runs = [(run.start, run.end, run.data) for run in found.untraced]
            self.assertEqual(taken_runs, UNTRACED_INPUT.get(name, []), f"{reader} on {name}")

    def assert_calls_laid_end_to_end(self, run) -> None:
        at = 0
        for call in run.trace.calls:
            if call.reads or allowed.stream_of(call) != "stdout":
                continue
            self.assertIsNotNone(call.produced, call)
            self.assertEqual(call.produced, run.out[at : at + len(call.produced)], call)
            at += len(call.produced) + call.more
        self.assertEqual(at, len(run.out))

    def as_gdb_sees(self, program: str, recorded, traced, taken):
        """The recorder's trace less what gdb could not see of the run under
        the allowances taken."""
        if STUB_SYMBOL in taken:
            named = tuple(allowed.stub_named(call, PLATFORM.sysroot) for call in recorded.calls)
            recorded = dataclasses.replace(recorded, calls=named)
        if LIBRARY_CALLS in taken:
            unseen = allowed.unseen_by_gdb(recorded.calls, traced.calls, call_key)
            shared = any(name.startswith("libstdc++") for name in allowed.shared_libraries(program))
            for index in unseen:
                call = recorded.calls[index]
                self.assertTrue(shared and call.through, f"gdb did not see {call}")
            recorded = allowed.without_calls(recorded, unseen)
        if FIRST_THREAD in taken:
            calls, writes = recorded.calls[: len(traced.calls)], recorded.writes[: len(traced.writes)]
            recorded = dataclasses.replace(recorded, calls=calls, writes=writes)
        return recorded

    def assert_known_facts(self, name: str, run, taken) -> None:
        """The recorder's whole run held to what the fixture is known to do,
        where gdb could not see it."""
        trace = run.trace
        if FIRST_THREAD in taken or LIBRARY_CALLS in taken:
            self.assertEqual(allowed.bytes_on(trace.calls, "stdout"), run.out)
            self.assertEqual(allowed.bytes_on(trace.calls, "stderr"), run.err)
        if FIRST_THREAD in taken:
            counted = {}
            for call in trace.calls:
                counted[call.thread] = counted.get(call.thread, 0) + 1
            self.assertEqual(counted, allowed.THREAD_CALLS[name])
        if name in allowed.EXECS:
            path, status = allowed.EXECS[name]
            self.assertEqual([os.path.realpath(found) for found in trace.executed], [os.path.realpath(path)])
            self.assertEqual((trace.status, run.ending.status), (status, status))
        if name in allowed.EXECS or name in LOST:
            lost = [(x.stream, x.data) for x in accounting.lost_at_exec(trace)]
            self.assertEqual(lost, LOST.get(name, []))
        if name in allowed.REOPENING:
            found = [(change.descriptor, change.now) for change in trace.redirections]
            self.assertEqual(found, allowed.REOPENED_TO[name])
        if FORK in taken:
            self.assertEqual(trace.forks, allowed.FORKS[name])
            # No kernel count of the child's writes: its bytes are the file's past the program's.
            others = [(o.stream, o.length) for o in accounting.others_bytes(run)]
            self.assertEqual(others, allowed.CHILD_BYTES.get(name, []))
        if LOGGED_BYTES in taken:
            self.assertTrue(linux.how_writes_are_known(PLATFORM))
            # No bytes rather than bytes of another write's.
            self.assertEqual(b"".join(w.data for w in trace.writes if not allowed.logs_bytes(w)), b"")
        if DESCRIPTORS in taken:
            found = sorted({write.descriptor for write in trace.writes if write.descriptor > 2})
            self.assertEqual(found, allowed.FILE_DESCRIPTORS[name])
        if EXEC_TOTALS in taken:
            self.assertEqual(trace.totals.bytes, len(run.out) + len(run.err))

    def test_what_the_readers_stand_in_front_of_is_left_as_it_was(self):
        """pwrite, writev, a write to no descriptor, a spawn through PATH, a
        SIGSYS handler of the program's, execle's arguments and environment,
        execlp's search of PATH: traced, the program prints what it prints
        alone, and the recorder reads each of those writes."""
        for name in AS_ALONE:
            program = os.path.abspath(os.path.join(ARGUMENTS.fixtures, f"road-{name}"))
            self.assertTrue(os.path.isfile(program), f"{program} is not built")
            with self.subTest(fixture=name), tempfile.TemporaryDirectory() as folder:
                alone = program_run.run_program(PLATFORM, program, b"", cwd=folder)
                recorded = linux.record_program(PLATFORM, program, b"", max_calls=500, cwd=folder)
                traced = runner.trace_program(PLATFORM, program, b"", cwd=folder)
                for reader, run in (("the recorder", recorded), ("gdb", traced)):
                    seen = (run.out, run.err, run.ending.status, run.ending.signal)
                    self.assertEqual(seen, (alone.out, alone.err, alone.status, ""), reader)
                made = [(w.descriptor, w.length, w.error) for w in recorded.trace.writes]
                for write in KNOWN_WRITES.get(name, []):
                    self.assertIn(write, made)

    def test_each_fixture_as_gdb_reads_it(self):
        for name, given, max_calls, arguments, held, timeout in FIXTURES:
            shown = given if len(given) <= 64 else f"{len(given)} bytes"
            with self.subTest(fixture=name, given=shown, max_calls=max_calls):
                program = os.path.join(ARGUMENTS.fixtures, f"road-{name}")
                self.assertTrue(os.path.isfile(program), f"{program} is not built")
                self.assert_same_run(name, program, given, max_calls, arguments, held, timeout)

    def test_each_program_of_the_kit_as_gdb_reads_it(self):
        for name in kit.PROGRAMS:
            with self.subTest(program=name):
                program = PLATFORM.program(name, BUILD)
                self.assert_same_run(name, program, PROGRAM_INPUT.get(name, b""), 500, (), None, 10.0)

    def test_a_stripped_program_as_gdb_reads_it(self):
        """Its calls reach the C library by names stripping leaves: each
        reader reads them, neither can name the kit's routine."""
        # The preset's own binutils' strip, beside its compiler.
        strip = PLATFORM.compilers[0].removesuffix("g++") + "strip"
        with tempfile.TemporaryDirectory() as folder:
            for name in ("hello", "two-numbers"):
                with self.subTest(program=name):
                    stripped = os.path.join(folder, name)
                    subprocess.run([strip, "-o", stripped, PLATFORM.program(name, BUILD)], check=True)
                    self.assertEqual(linux.why_not(PLATFORM, stripped), "")
                    self.assert_same_run(name, stripped, b"", 500, (), None, 10.0)

    def test_a_run_the_recorder_cannot_serve_says_why(self):
        windows = next(p for p in platforms.PLATFORMS if p.windows)
        with tempfile.TemporaryDirectory() as folder:
            alone = os.path.join(folder, "alone")
            shutil.copy(PLATFORM.program("hello", BUILD), alone)
            script = os.path.join(folder, "run.sh")
            with open(script, "w", encoding="ascii") as stream:
                stream.write("#!/bin/sh\necho hi\n")
            os.chmod(script, stat.S_IRWXU)
            unbuilt = dataclasses.replace(PLATFORM, preset="unbuilt", toolchain="")
            cases = [
                (
                    windows,
                    windows.program("hello"),
                    "a Windows program is read by its Windows build, which the launcher loads into it",
                ),
                (PLATFORM, script, "is a script (/bin/sh)"),
                (PLATFORM, "/sbin/ldconfig", "is linked statically"),
                (unbuilt, alone, "the recorder is not built for unbuilt: cmake --build --preset unbuilt"),
            ]
            for platform, program, words in cases:
                with self.subTest(program=program):
                    said = linux.why_not(platform, program)
                    self.assertIn(words, said)


def platform_of(preset: str, gdb: str):
    found = platforms.by_preset(preset)
    return dataclasses.replace(found, debugger=gdb) if gdb else found


if __name__ == "__main__":
    PLATFORM = platform_of(ARGUMENTS.platform, ARGUMENTS.gdb if ARGUMENTS.platform == "default" else "")
    BUILD = processes.build_tree_of(os.path.join(ARGUMENTS.fixtures, "x")) or PLATFORM.build_dir
    if not shutil.which(PLATFORM.debugger):
        print(f"skipped: {PLATFORM.debugger} not found; install Debian's {PLATFORM.debugger} package")
        sys.exit(SKIP)
    if not linux.library_of(PLATFORM, PLATFORM.program("hello", BUILD)):
        print(f"skipped: the recorder is not built for {PLATFORM.preset}")
        sys.exit(SKIP)
    IN_FORCE = allowed.in_force(PLATFORM, executables.examine(PLATFORM.program("hello", BUILD)).machine)
    unittest.main(argv=sys.argv[:1])
