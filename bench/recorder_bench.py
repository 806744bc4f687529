#!/usr/bin/env python3
"""The recorder's cost beside the gdb tracer's, ltrace's and uftrace's, and
beside the program's own run, in one run: road-lines-10000 (20,000 printf
calls) and road-lines-100000 (200,000), each traced whole; on this machine
and on each preset whose recorder is built, under its emulator or Wine. Each
row's cost a traced call is its wall time less the program's own, over the
calls; its ratio is its wall time over the program's own.

    recorder_bench.py [--quick] [--no-build] [--builds DIR]

--builds DIR reads each preset's build from DIR/PRESET (build/ by default),
whose road fixtures hold the road-lines programs; without --no-build, each
preset's recorder, launcher and road-lines programs are built first."""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from road.binaries import architectures, elf_symbols, executables
from road.kit import platforms
from road.readers.recorder import linux, windows as recorder_windows
from road.readers.gdb import runner
from road.readers.recorder.log import make_log

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LINES = (10000, 100000)
# Native targets: a traced call's cost, the whole of 100,000 lines traced, and
# the program's run under the recorder beside its own.
TARGETS = {"per_call_us": 2.0, "whole_seconds": 2.0, "ratio": 3.0}
# With --quick gdb traces only a run's first calls: through Wine's stub a
# call costs it 14 ms, and 20,000 of them five minutes a preset.
QUICK_GDB_CALLS = 2000


def median_seconds(run, repetitions: int) -> float:
    times = []
    for _ in range(repetitions):
        started = time.monotonic()
        run()
        times.append(time.monotonic() - started)
    return statistics.median(times)


def quiet(command, env=None, **options) -> None:
    """Runs command, its output let go; a peer's run that fails (check=True)
    is an error, never a figure."""
    with tempfile.TemporaryFile() as out:
        subprocess.run(
            command, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.DEVNULL, env=env, **options
        )


def lines_program(platform, build: str, count: int) -> str:
    """The preset's road-lines program, as its build made it; "" where it has none."""
    built = os.path.join(build, "tests", "learner-programs", platform.file_name(f"road-lines-{count}"))
    return built if os.path.exists(built) else ""


def recorded_run_seconds(platform, program: str) -> float:
    """The program's run under the recorder alone, its log not read, the log
    made as the job makes it: its zones tell the recorder where a call's
    frames are to be walked, a cost of the job's run."""
    descriptor = os.memfd_create("bench-log", 0)
    try:
        with tempfile.TemporaryDirectory() as scratch:
            found = executables.examine(program)
            elf = elf_symbols.ElfFile(found.path)
            zones = linux.zones_of(found.path, found.machine)
            make_log(descriptor, elf.word, elf.order == ">", 0, zones)
            library = linux.library_of(platform, program)
            logged = os.path.join(scratch, "system-calls")
            command, settings = linux.command_of(platform, program, library, descriptor, (), logged)
            env = platform.environment_with({**os.environ, **settings})
            started = time.monotonic()
            quiet(command, env=env, pass_fds=(descriptor,))
            return time.monotonic() - started
    finally:
        os.close(descriptor)


def windows_recorded_run_seconds(platform, program: str) -> float:
    """A Windows program's run under the recorder alone, through the launcher, its log not read."""
    with tempfile.TemporaryDirectory() as scratch:
        log_path = os.path.join(scratch, "log")
        descriptor = os.open(log_path, os.O_RDWR | os.O_CREAT, 0o600)
        try:
            found = executables.examine(program)
            word = architectures.by_name(found.machine).word
            recorder_windows.make_windows_log(descriptor, word, 0, found.path, found.machine)
            command = recorder_windows.command_of(platform, found.path, log_path)
            started = time.monotonic()
            quiet(command, env=platform.environment_with())
            return time.monotonic() - started
        finally:
            os.close(descriptor)


def reader_of(platform):
    return recorder_windows if platform.windows else linux


def whole_seconds(platform, program: str, calls: int) -> float:
    why = reader_of(platform).why_not(platform, program)
    if why:
        raise RuntimeError(f"the recorder cannot read {program}: {why}")
    started = time.monotonic()
    run = reader_of(platform).record_program(platform, program, max_calls=0, timeout=600)
    seconds = time.monotonic() - started
    if len(run.trace.calls) != calls or run.debugger_error:
        raise RuntimeError(f"the recorder did not read {program} whole: {run.debugger_error}")
    return seconds


def gdb_seconds(platform, program: str, calls: int = 0) -> float:
    """The tracer's run traced whole, or its first calls, less its run with
    one call traced."""
    started = time.monotonic()
    runner.trace_program(platform, program, max_calls=calls, timeout=1200)
    whole = time.monotonic() - started
    started = time.monotonic()
    runner.trace_program(platform, program, max_calls=1, timeout=1200)
    return whole - (time.monotonic() - started)


def rows_of(platform, build: str, repetitions: int, gdb_calls: int = 0) -> list:
    """(lines, what ran, seconds or a reason, calls, seconds of the program alone)."""
    rows = []
    native = not platform.launcher
    for count in LINES:
        program = lines_program(platform, build, count)
        if not program:
            rows.append((count, "all", f"no road-lines-{count} for {platform.preset}", 0, 0.0))
            continue
        calls = 2 * count
        env = platform.environment_with()
        alone = median_seconds(lambda: quiet(platform.command(program), env=env), repetitions)
        rows.append((count, "the program alone", alone, calls, alone))
        recorded_run = windows_recorded_run_seconds if platform.windows else recorded_run_seconds
        # The run's own time, which each call times itself: its log made before, apart.
        run = statistics.median(recorded_run(platform, program) for _ in range(repetitions))
        rows.append((count, "the recorder's run", run, calls, alone))
        rows.append(
            (count, "the recorder, traced whole", whole_seconds(platform, program, calls), calls, alone)
        )
        if count == LINES[0]:
            rows.append(
                (
                    count,
                    "gdb, the tracer's calls" + (f" (the first {gdb_calls:,})" if gdb_calls else ""),
                    gdb_seconds(platform, program, gdb_calls) + alone,
                    gdb_calls or calls,
                    alone,
                )
            )
        for tool, command in (
            ("ltrace -e printf", ["ltrace", "-e", "printf", "-o", os.devnull]),
            ("uftrace record", None),
        ):
            rows.append(
                (count, tool, tool_seconds(tool, command, program, native, repetitions), calls, alone)
            )
    return rows


def tool_seconds(tool: str, command, program: str, native: bool, repetitions: int):
    name = tool.split()[0]
    if not shutil.which(name):
        return f"{name} is not installed"
    if not native:
        return f"{name} traces this machine's programs only"
    if command is None:
        with tempfile.TemporaryDirectory() as scratch:
            data = os.path.join(scratch, "uftrace.data")
            # The program is built without -pg: --force records its library calls.
            record = ["uftrace", "record", "--force", "-d", data, program]
            return median_seconds(lambda: quiet(record, check=True), repetitions)
    return median_seconds(lambda: quiet([*command, program], check=True), repetitions)


def judged(preset: str, row: tuple) -> tuple:
    """(the cost a traced call in µs, the ratio to the program alone, the
    target's words, whether it was missed) of a measured row."""
    count, what, seconds, calls, alone = row
    per_call = max(seconds - alone, 0.0) / calls * 1e6 if what != "the program alone" else 0.0
    ratio = seconds / alone if alone else 0.0
    if preset != platforms.NATIVE.preset:
        return per_call, ratio, "", False
    if what == "the recorder's run":
        missed = per_call > TARGETS["per_call_us"] or ratio > TARGETS["ratio"]
        words = f"at most {TARGETS['per_call_us']:g} µs a call and {TARGETS['ratio']:g}× the program's run"
        return (
            per_call,
            ratio,
            words + (f" (missed: {per_call:.2f} µs, {ratio:.1f}×)" if missed else ""),
            missed,
        )
    if what == "the recorder, traced whole" and count == LINES[-1]:
        missed = seconds > TARGETS["whole_seconds"]
        words = f"at most {TARGETS['whole_seconds']:g} s" + (f" (missed: {seconds:.2f} s)" if missed else "")
        return per_call, ratio, words, missed
    return per_call, ratio, "", False


def table(results: dict) -> str:
    lines = [
        "The recorder beside gdb, ltrace and uftrace on the same programs: median wall times, each traced "
        "call's cost over the program's own run, and each run beside the program's own.",
        "",
        "| Preset | Lines | Run | Seconds | Per traced call µs | × the program alone | Target |",
        "|---|---|---|---|---|---|---|",
    ]
    for preset, rows in results.items():
        for row in rows:
            count, what, seconds, _, _ = row
            if isinstance(seconds, str):
                lines.append(f"| {preset} | {count:,} | {what} | skipped: {seconds} | | | |")
                continue
            per_call, ratio, target, _ = judged(preset, row)
            lines.append(
                f"| {preset} | {count:,} | {what} | {seconds:.3f} | {per_call:.2f} | {ratio:.1f} | {target} |"
            )
    return "\n".join(lines)


def misses(results: dict) -> list:
    return [
        f"recorder on {preset}, {row[0]:,} lines: {row[1]}"
        for preset, rows in results.items()
        for row in rows
        if not isinstance(row[2], str) and judged(preset, row)[3]
    ]


def build(presets) -> None:
    for preset in presets:
        subprocess.run(["cmake", "--preset", preset], cwd=ROOT, stdout=subprocess.DEVNULL, check=True)
        targets = [
            "road-recorder",
            "vemla",
            *(["road-launcher"] if preset.startswith("windows") else []),
            "road-lines-10000",
            "road-lines-100000",
        ]
        command = ["cmake", "--build", "--preset", preset, "--target", *targets]
        subprocess.run(command, cwd=ROOT, stdout=subprocess.DEVNULL, check=True)


def measure(quick: bool, builds: str = "", build_first: bool = True) -> dict:
    served = [p for p in platforms.PLATFORMS if not p.missing_tools(building=True)]
    if build_first:
        build([p.preset for p in served])
    results = {}
    for platform in served:
        tree = os.path.join(builds, platform.preset) if builds else platform.build_dir
        library = (
            os.path.join("recorder", recorder_windows.LIBRARY)
            if platform.windows
            else os.path.join("recorder", linux.LIBRARY)
        )
        if not os.path.exists(os.path.join(tree, library)):
            results[platform.preset] = [(0, "all", "its recorder is not built", 0, 0.0)]
            continue
        results[platform.preset] = rows_of(platform, tree, *((1, QUICK_GDB_CALLS) if quick else (3, 0)))
    return results


def main() -> int:
    options = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    options.add_argument("--quick", action="store_true", help="one repetition of each run")
    options.add_argument("--no-build", action="store_true", help="measure the builds as they are")
    options.add_argument("--builds", default="", help="the folder holding each preset's build")
    given = options.parse_args()
    results = measure(given.quick, given.builds, not given.no_build)
    print(table(results))
    missed = misses(results)
    if missed:
        print("\nmissed: " + "; ".join(missed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
