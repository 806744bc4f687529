#!/usr/bin/env python3
"""Measures the kit against plain C, side by side, and prints one table.

Each program beside its plain C counterpart (bench/plain/), both linked as
usual and fully statically: whole-process instructions (callgrind), median
wall time (hyperfine), peak memory, write(2) calls to standard output and
read(2) calls on standard input (strace), and the executable's size. Then
each routine beside the direct C library call it stands for (Google
Benchmark). Then, for each Windows preset whose tools are installed, under
Wine: each routine beside its direct msvcrt call (bench/routines_timing.cpp)
and each program's stripped size beside plain C's. And the main job as a user
runs it, beside ltrace, uftrace and strace (bench/job_bench.py), whose
section of docs/performance.md it writes apart. --quick runs every
measurement with few repetitions, to check that the benchmark works, not to
judge its figures."""

import argparse
import datetime
import glob
import json
import os
import platform as host
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

import job_bench
import main_job_bench
import page_bench
import recorder_bench
from road import kit
from road.kit import platforms
from road.readers import processes

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


BUILDS = {"dynamic": "bench", "static": "static"}  # linking -> preset

TARGETS = {
    "instructions": 1.015,
    "routine": 1.05,
    "size": 1.1,
}


def run(command, **kwargs):
    return subprocess.run(command, check=True, **kwargs)


def build(preset: str, targets) -> str:
    run(["cmake", "--preset", preset], cwd=ROOT, stdout=subprocess.DEVNULL)
    run(
        ["cmake", "--build", "--preset", preset, "--target", *targets]
        if preset != "bench"
        else ["cmake", "--build", os.path.join(ROOT, "build", preset), "-j4", "--target", *targets],
        cwd=ROOT,
        stdout=subprocess.DEVNULL,
    )
    return os.path.join(ROOT, "build", preset)


def paths(build_dir: str, program: str):
    return (os.path.join(build_dir, program, program), os.path.join(build_dir, "bench", f"plain-{program}"))


def instructions(executable: str) -> int:
    result = subprocess.run(
        ["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", executable],
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.PIPE,
        text=True,
        check=True,
    )
    return int(re.search(r"Collected : (\d+)", result.stderr).group(1))


def wall_medians(kit: str, plain: str, runs: int):
    """Median wall times over runs of each, taken in rounds that alternate
    which program goes first, so that a drift of the machine hits both."""
    times = {kit: [], plain: []}
    rounds = 4
    for round_number in range(rounds):
        order = [kit, plain] if round_number % 2 == 0 else [plain, kit]
        with tempfile.NamedTemporaryFile(suffix=".json") as export:
            run(
                [
                    "hyperfine",
                    "-N",
                    "--warmup",
                    "10",
                    "--runs",
                    str(max(2, runs // rounds)),
                    "--export-json",
                    export.name,
                    *order,
                ],
                stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL,
            )
            for program, result in zip(order, load_json(export.name)["results"]):
                times[program] += result["times"]
    return statistics.median(times[kit]), statistics.median(times[plain])


def peak_memory_kib(launcher: str, executable: str, runs: int) -> int:
    peaks = [int(run([launcher, executable], capture_output=True, text=True).stdout) for _ in range(runs)]
    return int(statistics.median(peaks))


def system_calls(executable: str, to_pipe: bool):
    """write(2) calls on standard output and read(2) calls on standard input."""
    with tempfile.NamedTemporaryFile() as trace, tempfile.TemporaryFile() as output:
        command = ["strace", "-f", "-qq", "-e", "trace=read,write", "-o", trace.name, executable]
        if to_pipe:
            subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, check=True)
        else:
            subprocess.run(command, stdin=subprocess.DEVNULL, stdout=output, check=True)
        with open(trace.name, encoding="utf-8") as stream:
            lines = stream.read().splitlines()
    writes = sum(1 for line in lines if re.match(r"(\d+ +)?write\(1,", line))
    reads = sum(1 for line in lines if re.match(r"(\d+ +)?read\(0,", line))
    return writes, reads


def measure_programs(quick: bool):
    rows = []
    for linking, preset in BUILDS.items():
        build_dir = build(preset, [*kit.PROGRAMS, *[f"plain-{p}" for p in kit.PROGRAMS], "peak-memory"])
        launcher = os.path.join(build_dir, "bench", "peak-memory")
        for program in kit.PROGRAMS:
            ours, plain = paths(build_dir, program)
            row = {"program": program, "linking": linking}
            row["instructions"] = (instructions(ours), instructions(plain))
            row["wall"] = wall_medians(ours, plain, 8 if quick else 400)
            memory_runs = 3 if quick else 21
            row["memory"] = (
                peak_memory_kib(launcher, ours, memory_runs),
                peak_memory_kib(launcher, plain, memory_runs),
            )
            row["writes_file"], row["reads"] = system_calls(ours, to_pipe=False)
            row["writes_pipe"], _ = system_calls(ours, to_pipe=True)
            row["plain_writes"], row["plain_reads"] = system_calls(plain, to_pipe=False)
            row["size"] = (os.path.getsize(ours), os.path.getsize(plain))
            rows.append(row)
    return rows


def measure_routines(quick: bool):
    """Each routine's time and its direct C call's, in every layout of the
    benchmark binary; the ratio is the median of the layouts' ratios."""
    build_dir = build("bench", ["vemla-routine-benches"])
    layouts = sorted(
        glob.glob(os.path.join(build_dir, "bench", "vemla-routine-bench-*")),
        key=lambda path: int(path.rsplit("-", 1)[1]),
    )
    if quick:
        layouts = layouts[:1]
    per_layout = {}  # routine -> [(kit, c)] one pair per layout
    context = {}
    with tempfile.NamedTemporaryFile("w", suffix=".txt") as inputs:
        inputs.write("-1234567 some text of a line\n" * 200000)
        inputs.flush()
        for layout in layouts:
            report = run_routine_bench(layout, inputs.name, quick)
            context = report.get("context", context)
            add_layout(per_layout, report)
    return summarise(per_layout), context, len(layouts)


def add_layout(per_layout, report) -> None:
    """Adds one layout's medians, routine by routine, from a report in Google
    Benchmark's JSON."""
    times = {}
    for entry in report["benchmarks"]:
        if entry.get("run_type") != "aggregate":
            times.setdefault(entry["run_name"], []).append(entry["cpu_time"])
    for name in dict.fromkeys(n.split("/", 1)[1] for n in times):
        per_layout.setdefault(name, []).append(
            (statistics.median(times[f"vemla/{name}"]), statistics.median(times[f"c/{name}"]))
        )


def summarise(per_layout):
    """A routine's ratio is the median of its layouts' ratios."""
    rows = []
    for name, pairs in per_layout.items():
        rows.append(
            {
                "routine": name,
                "times": (statistics.median(k for k, _ in pairs), statistics.median(c for _, c in pairs)),
                "ratio": statistics.median(k / c for k, c in pairs),
                "spread": (min(k / c for k, c in pairs), max(k / c for k, c in pairs)),
            }
        )
    return rows


def run_routine_bench(executable: str, inputs: str, quick: bool):
    with tempfile.NamedTemporaryFile(suffix=".json") as results:
        # On one CPU, in many short repetitions in random order: the median
        # then holds for the code, not for a moment of the machine.
        pin = ["taskset", "-c", str(max(os.sched_getaffinity(0)))] if shutil.which("taskset") else []
        run(
            [
                *pin,
                executable,
                inputs,
                f"--benchmark_out={results.name}",
                "--benchmark_out_format=json",
                f"--benchmark_min_time={0.01 if quick else 0.05}",
                f"--benchmark_repetitions={1 if quick else 30}",
                "--benchmark_enable_random_interleaving=true",
            ],
            stderr=subprocess.DEVNULL,
        )
        return load_json(results.name)


def windows_presets() -> list:
    """The Windows presets, measured under Wine. The GCC build's slots are
    emulated, a call per access; it is shown beside the others, not judged."""
    return [platform for platform in platforms.PLATFORMS if platform.windows]


def missing_windows_packages(platform: platforms.Platform):
    """The preset's Debian packages when a tool it needs is missing, else None."""
    if platform.missing_tools(building=True) or not shutil.which(f"{platform.triple}-strip"):
        return list(platform.packages)
    return None


def load_json(path: str):
    with open(path, encoding="utf-8") as stream:
        return json.load(stream)


def measure_windows(platform: platforms.Platform, quick: bool):
    """Each routine beside its direct msvcrt call, in every layout, and each
    program's stripped size beside plain C's, for one Windows preset. Built
    in a folder of its own beside the preset's, whose cache stays the
    user's."""
    build_dir = platform.build_dir + "-bench"
    run(
        [
            "cmake",
            "--preset",
            platform.preset,
            "-B",
            build_dir,
            "-DVEMLA_BUILD_BENCH=ON",
            "-DVEMLA_BUILD_TESTS=OFF",
        ],
        cwd=ROOT,
        stdout=subprocess.DEVNULL,
    )
    targets = ["vemla-routine-benches", *kit.PROGRAMS, *[f"plain-{p}" for p in kit.PROGRAMS]]
    run(["cmake", "--build", build_dir, "-j4", "--target", *targets], cwd=ROOT, stdout=subprocess.DEVNULL)
    sizes = []
    with tempfile.TemporaryDirectory() as scratch:
        for program in kit.PROGRAMS:
            pair = []
            for executable in paths(build_dir, program):
                stripped = os.path.join(scratch, os.path.basename(executable) + ".exe")
                run([f"{platform.triple}-strip", "-o", stripped, executable + ".exe"])
                pair.append(os.path.getsize(stripped))
            sizes.append({"program": program, "size": tuple(pair)})
        environment = platform.environment_with()
        layouts = sorted(
            glob.glob(os.path.join(build_dir, "bench", "vemla-routine-timing-*.exe")),
            key=lambda path: int(path.rsplit("-", 1)[1].split(".")[0]),
        )
        if quick:
            layouts = layouts[:1]
        per_layout = {}
        with processes.wine_server(platform):
            for layout in layouts:
                results = os.path.join(scratch, "results.json")
                run(
                    [
                        "wine",
                        layout,
                        processes.windows_path(results),
                        processes.windows_path(os.path.join(scratch, "input.txt")),
                        processes.windows_path(os.path.join(scratch, "output.txt")),
                        "3" if quick else "30",
                    ],
                    env=environment,
                    stdin=subprocess.DEVNULL,
                    stdout=subprocess.DEVNULL,
                    stderr=subprocess.DEVNULL,
                )
                add_layout(per_layout, load_json(results))
    return {
        "preset": platform.preset,
        "judged": not platform.emulated_slots,
        "routines": summarise(per_layout),
        "sizes": sizes,
        "layouts": len(layouts),
    }


def windows_table(measured, skipped) -> str:
    lines = [
        "Windows, under Wine: each routine beside its direct call of msvcrt's own function, "
        "and each program's stripped size beside plain C's, built alike.",
        "",
        "| Preset | Routine | Kit ns | Direct msvcrt call ns | Ratio, median of layouts | Ratios from / to |",
        "|---|---|---|---|---|---|",
    ]
    for entry in measured:
        for row in entry["routines"]:
            kit_ns, plain_ns = row["times"]
            low, high = row["spread"]
            shown = (
                mark(row["ratio"], TARGETS["routine"])
                if entry["judged"]
                else f"{row['ratio']:.3f} (not judged)"
            )
            lines.append(
                f"| {entry['preset']} | {row['routine']} | {kit_ns:.1f} | {plain_ns:.1f} | {shown} "
                f"| {low:.3f} to {high:.3f} |"
            )
    lines += ["", "| Preset | Program | Stripped size bytes, kit / C | Ratio |", "|---|---|---|---|"]
    for entry in measured:
        for row in entry["sizes"]:
            value = ratio(row["size"])
            shown = mark(value, TARGETS["size"]) if entry["judged"] else f"{value:.3f} (not judged)"
            lines.append(
                f"| {entry['preset']} | {row['program']} "
                f"| {row['size'][0]:,} / {row['size'][1]:,} | {shown} |"
            )
    for preset, packages in skipped:
        lines.append(f"\n{preset}: not measured; install Debian's {' '.join(packages)}")
    return "\n".join(lines)


def summary(routine_rows, windows_rows) -> str:
    """The figures the prose of docs/performance.md speaks of, written with
    the tables so that the two cannot part."""
    lines = []
    over = [
        f"`{row['routine']}` {row['ratio']:.3f}" for row in routine_rows if row["ratio"] > TARGETS["routine"]
    ]
    if routine_rows:
        lines.append(
            f"This machine: {len(routine_rows) - len(over)} of {len(routine_rows)} routines within "
            f"{TARGETS['routine']} of their direct C call"
            + (f"; over it: {', '.join(over)}." if over else ".")
        )
    native = [entry for entry in windows_rows if entry["judged"]]
    if native:
        routines = [(entry["preset"], row) for entry in native for row in entry["routines"]]
        over = [
            f"{preset} `{row['routine']}` {row['ratio']:.3f}"
            for preset, row in routines
            if row["ratio"] > 1.05
        ]
        sizes = {
            entry["preset"]: max(ratio(row["size"]) for row in entry["sizes"])
            for entry in native
            if entry["sizes"]
        }
        lines.append(
            f"Windows with native slots: {len(routines) - len(over)} of {len(routines)} routines within "
            f"{TARGETS['routine']} of their direct msvcrt call"
            + (f" (over it: {', '.join(over)})" if over else "")
            + "; programs at most "
            + ", ".join(f"{value:.3f} ({preset})" for preset, value in sizes.items())
            + " times plain C's size."
        )
    for entry in windows_rows:
        if entry["judged"] or not entry["routines"]:
            continue
        costs = sorted(((row["ratio"] - 1) * 100, row["routine"]) for row in entry["routines"])
        printing = [ratio(row["size"]) for row in entry["sizes"] if row["program"] != kit.BLOCK_PROGRAM]
        low, high = costs[0][0], costs[-1][0]
        lines.append(
            f"{entry['preset']}, emulated slots: each routine {low:.0f} to {high:.0f} per cent "
            f"over its direct call, `{costs[-1][1]}` the most; its printing programs "
            f"{min(printing):.1f} to {max(printing):.1f} times plain C's size."
        )
    return "\n\n".join(lines)


def ratio(pair) -> float:
    return pair[0] / pair[1] if pair[1] else float("nan")


def mark(value: float, limit: float) -> str:
    return f"{value:.3f}" if value <= limit else f"{value:.3f} (over {limit})"


def table(program_rows, routine_rows, context, layout_count: int, quick: bool) -> str:
    cpu = context.get("num_cpus", os.cpu_count())
    mhz = context.get("mhz_per_cpu", "?")
    lines = [
        f"Measured {datetime.date.today().isoformat()} on {host.node() or 'this machine'}: "
        f"{host.machine()}, {cpu} CPUs at {mhz} MHz, {host.platform()}"
        + (" (quick run: few repetitions, figures not to be judged)" if quick else ""),
        "",
        "| Program | Linking | Instructions, kit / C | Ratio | Median wall time, kit / C | Ratio "
        "| Peak memory KiB, kit / C | write(2) to stdout, file / pipe (C) | read(2) of stdin "
        "| Size bytes, kit / C | Ratio |",
        "|---|---|---|---|---|---|---|---|---|---|---|",
    ]
    for row in program_rows:
        ins, wall, mem, size = row["instructions"], row["wall"], row["memory"], row["size"]
        lines.append(
            f"| {row['program']} | {row['linking']} | {ins[0]:,} / {ins[1]:,} | "
            f"{mark(ratio(ins), TARGETS['instructions'])} "
            f"| {wall[0] * 1e6:.0f} µs / {wall[1] * 1e6:.0f} µs | "
            f"{ratio(wall):.3f} | {mem[0]:,} / {mem[1]:,} | {row['writes_file']} / {row['writes_pipe']} "
            f"({row['plain_writes']}) | {row['reads']} | {size[0]:,} / {size[1]:,} "
            f"| {mark(ratio(size), TARGETS['size'])} |"
        )
    layouts = "one layout" if layout_count == 1 else f"{layout_count} layouts"
    lines += [
        "",
        f"| Routine | Kit ns | Direct C call ns | Ratio, median of {layouts} | Ratios from / to |",
        "|---|---|---|---|---|",
    ]
    for row in routine_rows:
        kit_ns, plain_ns = row["times"]
        low, high = row["spread"]
        lines.append(
            f"| {row['routine']} | {kit_ns:.1f} | {plain_ns:.1f} | {mark(row['ratio'], TARGETS['routine'])} "
            f"| {low:.3f} to {high:.3f} |"
        )
    return "\n".join(lines)


def misses(program_rows, routine_rows, windows_rows):
    found = []
    for row in program_rows:
        name = f"{row['program']} ({row['linking']})"
        if ratio(row["instructions"]) > TARGETS["instructions"]:
            found.append(f"{name}: instructions")
        if ratio(row["size"]) > TARGETS["size"]:
            found.append(f"{name}: size")
        expected_writes = 0 if row["program"] == kit.BLOCK_PROGRAM else 1
        if row["writes_file"] != expected_writes or row["writes_pipe"] != expected_writes:
            found.append(f"{name}: write(2) calls")
        if row["reads"]:
            found.append(f"{name}: read(2) of standard input")
    for row in routine_rows:
        if row["ratio"] > TARGETS["routine"]:
            found.append(f"{row['routine']}: time")
    for entry in windows_rows:
        if not entry["judged"]:
            continue
        for row in entry["routines"]:
            if row["ratio"] > TARGETS["routine"]:
                found.append(f"{entry['preset']} {row['routine']}: time")
        for row in entry["sizes"]:
            if ratio(row["size"]) > TARGETS["size"]:
                found.append(f"{entry['preset']} {row['program']}: size")
    return found


def update_docs(text: str) -> None:
    page = os.path.join(ROOT, "docs", "performance.md")
    with open(page, encoding="utf-8") as stream:
        content = stream.read()
    begin, end = "<!-- bench:begin -->", "<!-- bench:end -->"
    start, stop = content.index(begin) + len(begin), content.index(end)
    with open(page, "w", encoding="utf-8") as stream:
        stream.write(content[:start] + "\n" + text + "\n" + content[stop:])


def main() -> int:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--quick", action="store_true", help="few repetitions: check that it runs")
    parser.add_argument("--update-docs", action="store_true", help="put the tables into docs/performance.md")
    parser.add_argument("--only-windows", action="store_true", help="measure the Windows presets alone")
    options = parser.parse_args()

    program_rows, routine_rows, context, layout_count, job, page, recorded = [], [], {}, 0, None, [], {}
    commands = ""
    if not options.only_windows:
        program_rows = measure_programs(options.quick)
        routine_rows, context, layout_count = measure_routines(options.quick)
        job = main_job_bench.measure(options.quick)
        page = page_bench.measure(options.quick)
        recorded = recorder_bench.measure(options.quick)
        commands = job_bench.section(*job_bench.measure(options.quick))
    windows_rows, skipped = [], []
    for platform in windows_presets():
        missing = missing_windows_packages(platform)
        if missing:
            skipped.append((platform.preset, missing))
        else:
            windows_rows.append(measure_windows(platform, options.quick))
    text = windows_table(windows_rows, skipped)
    if not options.only_windows:
        text = table(program_rows, routine_rows, context, layout_count, options.quick) + "\n\n" + text
        text += "\n\n" + main_job_bench.table(job) + "\n\n" + page_bench.table(page)
        text += "\n\n" + recorder_bench.table(recorded)
    text += "\n\n" + summary(routine_rows, windows_rows)
    print(text)
    if commands:
        print("\n" + commands)
    missed = misses(program_rows, routine_rows, windows_rows) + (main_job_bench.misses(job) if job else [])
    missed += page_bench.misses(page) + recorder_bench.misses(recorded)
    print("\nTargets: " + ("all met" if not missed else "missed: " + "; ".join(missed)))
    if options.update_docs:
        update_docs(text)
        if commands:
            job_bench.update_docs(commands)
    return 0


if __name__ == "__main__":
    sys.exit(main())
