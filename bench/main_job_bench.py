"""The main job's own cost, beside the program's run and beside ltrace on the
same program in the same run: a program of 100,000 printed lines shown with
the default bound, and a program of 10,000 (20,000 printf calls) traced with
no bound: the whole job's time (tracing, reading and formatting its 20,000
rows), the tracer's run alone, and the tracer's cost per traced call beside
ltrace -e printf's; then the whole job with every platform that is built,
the whole --platform all job, and each Windows preset's traced run of each
of the kit's programs beside an untraced one."""

import os
import shutil
import statistics
import subprocess
import sys
import time

from road import kit
from road.kit import platforms
from road.readers.gdb import runner
from road.readers import program_run
from road.readers import processes

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

JOB = os.path.join(ROOT, "tools", "show-programs.py")
FIXTURES = os.path.join(ROOT, "build", "default", "tests", "learner-programs")
TARGETS = {"bounded_seconds": 5.0, "per_call_ratio": 4.0, "windows_seconds": 1.5, "whole_job_seconds": 15.0}
TRACED_CALLS = 20000  # road-lines-10000: print_int and print_newline, 10,000 times


def seconds(command, repetitions: int) -> float:
    """The median wall time of a command, its output thrown away."""
    times = []
    for _ in range(repetitions):
        started = time.monotonic()
        subprocess.run(
            command,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            check=True,
        )
        times.append(time.monotonic() - started)
    return statistics.median(times)


def tracer_seconds(program: str, max_calls: int, repetitions: int) -> float:
    """The median time of the tracer's one run of program under gdb."""
    times = []
    for _ in range(repetitions):
        started = time.monotonic()
        trace = runner.trace_program(platforms.NATIVE, program, max_calls=max_calls, timeout=600)
        times.append(time.monotonic() - started)
        if not trace.trace.complete:
            raise RuntimeError(f"the tracer did not see {program} to its end: {trace.debugger_error}")
    return statistics.median(times)


def windows_seconds(repetitions: int) -> dict:
    """(preset, program) -> each built Windows preset's traced run of each
    of the kit's programs beside its untraced run, under Wine, one server
    for both."""
    found = {}
    for platform in platforms.FOREIGN:
        if not platform.windows or platform.missing_tools():
            continue
        with processes.wine_server(platform):
            for name in kit.PROGRAMS:
                program = platform.program(name)
                if not os.path.exists(program):
                    continue
                traced, untraced = [], []
                for _ in range(repetitions):
                    started = time.monotonic()
                    runner.trace_program(platform, program, timeout=120)
                    traced.append(time.monotonic() - started)
                    started = time.monotonic()
                    program_run.run_program(platform, program)
                    untraced.append(time.monotonic() - started)
                found[platform.preset, name] = (statistics.median(traced), statistics.median(untraced))
    return found


def build() -> None:
    subprocess.run(["cmake", "--preset", "default"], cwd=ROOT, stdout=subprocess.DEVNULL, check=True)
    subprocess.run(
        ["cmake", "--build", "--preset", "default", "--target", "road-fixtures"],
        cwd=ROOT,
        stdout=subprocess.DEVNULL,
        check=True,
    )


def measure(quick: bool) -> dict:
    build()
    repetitions = 1 if quick else 3
    many, some = os.path.join(FIXTURES, "road-lines-100000"), os.path.join(FIXTURES, "road-lines-10000")
    job = [sys.executable, "-B", JOB]
    found = {
        "bounded": seconds([*job, f"many={many}"], repetitions),
        "bounded_program": seconds([many], repetitions),
        "unbounded": seconds([*job, f"some={some}", "--max-calls", "0", "--timeout", "600"], repetitions),
        "unbounded_program": seconds([some], repetitions),
        "ltrace": seconds(["ltrace", "-e", "printf", some], repetitions) if shutil.which("ltrace") else None,
    }
    # The tracer's cost a traced call: its run of the 10,000 lines, traced
    # to the end, less its run of the same start and end with one call traced.
    found["traced"] = tracer_seconds(some, 0, repetitions)
    found["baseline"] = tracer_seconds(some, 1, repetitions)
    found["per_call"] = max(found["traced"] - found["baseline"], 0) / TRACED_CALLS
    found["windows"] = windows_seconds(repetitions)
    found["whole_job"] = seconds(job, repetitions)
    if any(p.windows or p.stub for p in platforms.FOREIGN if os.path.exists(p.program("hello"))):
        found["platform_all"] = seconds([*job, "--platform", "all"], repetitions)
    if found["ltrace"] is not None:
        found["ltrace_per_call"] = max(found["ltrace"] - found["unbounded_program"], 0) / TRACED_CALLS
    return found


def table(found: dict) -> str:
    lines = [
        "The main job itself: each program shown by `tools/show-programs.py`, beside its own run and beside "
        "`ltrace -e printf` on the same program, median wall times.",
        "",
        "| Run | Job s | Tracer's run s | Program alone s | ltrace -e printf s "
        "| Per traced call, tracer / ltrace µs | Ratio | Target |",
        "|---|---|---|---|---|---|---|---|",
        f"| 100,000 lines, default bound | {found['bounded']:.2f} | | {found['bounded_program']:.3f} | | | "
        f"| at most {TARGETS['bounded_seconds']:g} s{over(found['bounded'], TARGETS['bounded_seconds'])} |",
    ]
    if found.get("ltrace_per_call"):
        ratio = found["per_call"] / found["ltrace_per_call"]
        lines.append(
            f"| 10,000 lines, no bound, 20,000 calls | {found['unbounded']:.2f} | {found['traced']:.2f} "
            f"| {found['unbounded_program']:.3f} "
            f"| {found['ltrace']:.2f} | {found['per_call'] * 1e6:.0f} / {found['ltrace_per_call'] * 1e6:.0f} "
            f"| {ratio:.2f} | at most {TARGETS['per_call_ratio']:g}{over(ratio, TARGETS['per_call_ratio'])} |"
        )
    else:
        lines.append(
            "| 10,000 lines, no bound | {:.2f} | | ltrace not installed | | | |".format(found["unbounded"])
        )
    lines += [
        "",
        "| Run | Traced s | Untraced s | Target |",
        "|---|---|---|---|",
        f"| the whole job, every built platform | {found['whole_job']:.2f} | | at most "
        f"{TARGETS['whole_job_seconds']:g} s{over(found['whole_job'], TARGETS['whole_job_seconds'])} |",
    ]
    if "platform_all" in found:
        lines.append(
            f"| `--platform all`, each built preset's whole report | {found['platform_all']:.2f} | | at most "
            f"{TARGETS['whole_job_seconds']:g} s{over(found['platform_all'], TARGETS['whole_job_seconds'])} |"
        )
    for (preset, name), (traced, untraced) in found.get("windows", {}).items():
        lines.append(
            f"| {name} on {preset}, under Wine | {traced:.2f} | {untraced:.2f} | at most "
            f"{TARGETS['windows_seconds']:g} s{over(traced, TARGETS['windows_seconds'])} |"
        )
    return "\n".join(lines)


def over(value: float, limit: float) -> str:
    return "" if value <= limit else f" (missed: {value:.2f})"


def misses(found: dict) -> list:
    missed = []
    if found["bounded"] > TARGETS["bounded_seconds"]:
        missed.append("main job on 100,000 lines: time")
    ratio = found["per_call"] / found["ltrace_per_call"] if found.get("ltrace_per_call") else 0
    if ratio > TARGETS["per_call_ratio"]:
        missed.append("main job: cost a traced call")
    if found["whole_job"] > TARGETS["whole_job_seconds"]:
        missed.append("main job with every platform: time")
    if found.get("platform_all", 0) > TARGETS["whole_job_seconds"]:
        missed.append("main job with --platform all: time")
    missed += [
        f"main job on {preset}, {name}: time"
        for (preset, name), (traced, _) in found.get("windows", {}).items()
        if traced > TARGETS["windows_seconds"]
    ]
    return missed
