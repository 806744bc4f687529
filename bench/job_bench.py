#!/usr/bin/env python3
"""The main job as a user runs it, beside the tools a user would pick
instead, in one run: a program of the kit's that prints N numbers, each with
its line break (road-lines-N: 2N printf calls), run alone, shown by the job
as the README runs it on a user's program (every call traced: --max-calls 0)
as text, as JSON and with its page, and read by gdb (--reader gdb, up to
10,000 lines, 100,000 with --full), and traced by ltrace, uftrace and strace;
each the whole command a user types, its wall time and its peak memory.
Then, on each other preset that is built (linux-i686 through setarch, the
others under qemu-user or Wine), the job with --platform beside the
program run alone the same way.

    job_bench.py [--quick] [--full] [--sizes 1000,10000] [--rounds N] [--update-docs]

The commands are timed in rounds, each command once a round, the order
reversed every other round, so that a drift of the machine hits them all;
a command's time is the median of its rounds. Its cost a call is its time
less the program's own, over the 2N calls; each row's ratios are the job's
time (text, JSON, page) over the row's. Peak memory is the largest resident
set among the command's processes, taken once each by bench/peak-memory.c's
launcher (for uftrace, the larger of its record and its replay).

The job runs with Python's defaults, as on a user's machine: its bytecode
cached (in a scratch folder, so the tree gets none) and its output buffered.
It is timed through its command line alone: whatever the job does, this
times it.

Without --sizes, it takes 1,000, 10,000 and 100,000 lines; --full adds
1,000,000 (some twenty minutes more); --quick takes 1,000 and
10,000 with one round. --update-docs puts the section into
docs/performance.md, between its job-bench markers; bench/run.py runs this
too and does the same."""

import argparse
import dataclasses
import datetime
import json
import os
import platform as host
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from road.kit import platforms

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
JOB = os.path.join(ROOT, "tools", "show-programs.py")
PAGE = os.path.join(ROOT, "docs", "performance.md")
BEGIN, END = "<!-- job-bench:begin -->", "<!-- job-bench:end -->"

SIZES = (1000, 10000, 100000)
FULL_SIZES = (*SIZES, 1000000)
QUICK_SIZES = (1000, 10000)
PLATFORM_SIZES = (1000, 10000)
ROUNDS, QUICK_ROUNDS = 3, 1
# Long enough that the job never stops a program: every call is traced.
TIMEOUT = "3600"
NATIVE = "default"


def lines_name(lines: int) -> str:
    return f"road-lines-{lines}"


@dataclasses.dataclass(frozen=True)
class Command:
    """One command of the table, as a user types it: its steps, run one after
    the other and timed as one ({program}, {page}, {data} stand for the
    program, the page's file and uftrace's folder), and what it is."""

    key: str
    title: str
    steps: tuple
    tool: str = ""  # the tool it needs installed, "" for none
    job: str = ""  # "text", "json", "page" or "gdb" for the job's own rows
    short: str = ""  # its name in the summary's sentences
    # The most lines it is measured at, and with --full, where it is too
    # slow for every size (0: every size).
    most_lines: int = 0
    most_lines_full: int = 0

    def why_not_at(self, lines: int, full: bool) -> str:
        """Why it is not measured at that size, or "" where it is."""
        most = self.most_lines_full if full else self.most_lines
        if not most or lines <= most:
            return ""
        more = "" if full or self.most_lines_full <= most else f", {self.most_lines_full:,} with --full"
        return f"{self.short} is measured up to {most:,} lines{more}"

    def argv(self, program: str, scratch: str, python: str = sys.executable) -> list:
        words = {
            "program": program,
            "page": os.path.join(scratch, "page.html"),
            "data": os.path.join(scratch, "uftrace.data"),
            "python": python,
            "job": JOB,
        }
        return [[word.format(**words) for word in step] for step in self.steps]

    def shown(self) -> str:
        """The command as the docs show it, the program as PATH."""
        words = {
            "program": "PATH",
            "page": "FILE",
            "data": "DIR",
            "python": "python3",
            "job": "tools/show-programs.py",
        }
        return " && ".join(" ".join(word.format(**words) for word in step) for step in self.steps)


JOB_WORDS = ("{python}", "{job}", "x={program}", "--no-platforms", "--max-calls", "0", "--timeout", TIMEOUT)
NATIVE_COMMANDS = (
    Command("alone", "the program alone", (("{program}",),)),
    Command("text", "the job, text", (JOB_WORDS,), job="text", short="the job's text"),
    Command("json", "the job, JSON", ((*JOB_WORDS, "--format", "json"),), job="json", short="its JSON"),
    Command(
        "page",
        "the job, text and its page",
        ((*JOB_WORDS, "--html", "{page}"),),
        job="page",
        short="its page",
    ),
    # gdb's road costs a thousand times the recorder's a call: 100,000 lines
    # take minutes a round.
    Command(
        "gdb",
        "the job, read by gdb",
        ((*JOB_WORDS, "--reader", "gdb"),),
        job="gdb",
        short="the job read by gdb",
        most_lines=10000,
        most_lines_full=100000,
    ),
    # ltrace's cost a call is flat from 1,000 lines up, some 250 µs: at
    # 1,000,000 lines a run would take eight minutes, twice a round with its
    # memory's run.
    Command(
        "ltrace",
        "ltrace -e printf",
        (("ltrace", "-e", "printf", "{program}"),),
        tool="ltrace",
        short="ltrace",
        most_lines=100000,
        most_lines_full=100000,
    ),
    # Debian's program is built without -pg: --force records the calls of
    # the libraries (printf through its PLT entry) with their arguments (-a);
    # -P . patches every function of the program itself at its start, the
    # kit's routines too, for uftrace's nearest to the job's "made by".
    Command(
        "uftrace",
        "uftrace, the library calls",
        (
            ("uftrace", "record", "--force", "-a", "-d", "{data}", "{program}"),
            ("uftrace", "replay", "-a", "-d", "{data}"),
        ),
        tool="uftrace",
        short="uftrace",
    ),
    Command(
        "uftrace-patched",
        "uftrace, the program's functions patched too",
        (
            ("uftrace", "record", "-P", ".", "-a", "-d", "{data}", "{program}"),
            ("uftrace", "replay", "-a", "-d", "{data}"),
        ),
        tool="uftrace",
        short="uftrace with -P .",
    ),
    Command(
        "strace",
        "strace -e trace=write",
        (("strace", "-e", "trace=write", "{program}"),),
        tool="strace",
        short="strace",
    ),
)


def platform_commands(platform) -> tuple:
    """The program run alone as its preset runs it, and the job with --platform."""
    alone = tuple(platform.command("{program}"))
    job = ("{python}", "{job}", "--platform", platform.preset, "x={program}", "--max-calls", "0")
    return (
        Command("alone", f"{platform.launcher[0]} alone", (alone,)),
        Command("text", "the job, text", ((*job, "--timeout", TIMEOUT),), job="text", short="the job's text"),
    )


# The arithmetic and the table: pure, held to a table of cases by
# tests/bench/job_bench_test.py.


def calls_of(lines: int) -> int:
    """road-lines-N makes two printf calls a line: the number and the break."""
    return 2 * lines


def per_call_us(seconds: float, alone: float, lines: int) -> float:
    """A command's cost a call: its time less the program's own, over the calls."""
    return (seconds - alone) / calls_of(lines) * 1e6


def ratio(job: float, seconds: float):
    """How many times a row's time the job's takes; None where either is missing."""
    if job is None or not seconds:
        return None
    return job / seconds


@dataclasses.dataclass(frozen=True)
class Row:
    """One command measured at one size on one preset: its median time and
    peak memory, or why it was not measured."""

    preset: str
    lines: int
    key: str
    title: str
    seconds: float = None
    memory_kib: int = None
    skipped: str = ""
    job: str = ""
    short: str = ""


def figured(rows: list) -> list:
    """Each row with what follows from its group's (preset and size): (row,
    cost a call in µs or None, {"text"|"json"|"page": the job's time over the
    row's, or None})."""
    groups = {}
    for row in rows:
        groups.setdefault((row.preset, row.lines), []).append(row)
    found = []
    for row in rows:
        group = groups[row.preset, row.lines]
        alone = next((r.seconds for r in group if r.key == "alone" and r.seconds is not None), None)
        jobs = {r.job: r.seconds for r in group if r.job and r.seconds is not None}
        measured = row.seconds is not None
        cost = per_call_us(row.seconds, alone, row.lines) if measured and alone is not None else None
        if row.key == "alone":
            cost = None
        ratios = (
            {} if row.job or not measured else {kind: ratio(jobs.get(kind), row.seconds) for kind in JOBS}
        )
        found.append((row, cost, ratios))
    return found


JOBS = ("text", "json", "page", "gdb")


def number(value, digits: int) -> str:
    return "" if value is None else f"{value:,.{digits}f}"


def times_shown(value) -> str:
    """A ratio, to three figures or more."""
    if value is None:
        return ""
    return f"{value:.2f}" if value < 10 else f"{value:.1f}" if value < 100 else f"{value:,.0f}"


def seconds_shown(value: float) -> str:
    return f"{value:.3f}" if value < 10 else f"{value:.2f}" if value < 100 else f"{value:.1f}"


def table(rows: list) -> str:
    lines = [
        "| Preset | Lines | Command | Median s | Per call µs | Peak memory KiB "
        "| Job's text / this | Job's JSON / this | Job's page / this | Job read by gdb / this |",
        "|---|---|---|---|---|---|---|---|---|---|",
    ]
    for row, cost, ratios in figured(rows):
        if row.skipped:
            lines.append(
                f"| {row.preset} | {row.lines:,} | {row.title} | not measured: {row.skipped} | | | | | | |"
            )
            continue
        memory = "" if row.memory_kib is None else f"{row.memory_kib:,}"
        shown = " | ".join(times_shown(ratios.get(kind)) for kind in JOBS)
        lines.append(
            f"| {row.preset} | {row.lines:,} | {row.title} | {seconds_shown(row.seconds)} "
            f"| {number(cost, 2)} | {memory} | {shown} |"
        )
    return "\n".join(lines)


def summary(rows: list) -> str:
    """Each size's costs a call, the job's beside its peers', in words."""
    sentences = []
    for (preset, lines), group in groups_of(figured(rows)).items():
        costs = [(row.short or row.title, cost) for row, cost, _ in group if cost is not None]
        if not costs:
            continue
        words = ", ".join(f"{name} {cost:,.1f} µs" for name, cost in costs)
        where = "natively" if preset == NATIVE else f"on {preset}"
        by_key = {row.key: cost for row, cost, _ in group if cost is not None}
        gdb_words = (
            f" Read by gdb, a call costs {times_shown(by_key['gdb'] / by_key['ltrace'])} times ltrace's."
            if by_key.get("gdb") is not None and by_key.get("ltrace")
            else ""
        )
        sentences.append(
            f"{lines:,} lines ({calls_of(lines):,} calls) {where}, a call beyond the program's own run: "
            f"{words}.{gdb_words}"
        )
    return "\n".join(f"- {sentence}" for sentence in sentences)


def groups_of(found: list) -> dict:
    groups = {}
    for entry in found:
        groups.setdefault((entry[0].preset, entry[0].lines), []).append(entry)
    return groups


def heading(context: dict) -> str:
    """The run's circumstances: when, where, what ran it, what else did."""
    load_start, load_end = context["load_start"], context["load_end"]
    lines = [
        f"Measured {context['date']} on {context['node']}: {context['machine']}, nproc {context['nproc']}, "
        f"load {load_start[0]:.2f} {load_start[1]:.2f} {load_start[2]:.2f} at the start and "
        f"{load_end[0]:.2f} {load_end[1]:.2f} {load_end[2]:.2f} at the end; "
        f"the job run by {context['python']} (Python {context['python_version']}); "
        f"{context['tools']}.",
        "",
        f"{rounds_words(context['rounds'])}; sizes natively {sizes_words(context['sizes'])}, "
        f"on the other presets {sizes_words(context['platform_sizes']) or 'none'}"
        + (" (quick run: figures not to be judged)" if context["quick"] else "")
        + ".",
    ]
    busy = max(load_start[0], load_end[0])
    if busy >= 1.0:
        lines[-1] += (
            f" The machine was not idle (load up to {busy:.2f} of {context['nproc']} CPUs): "
            "the figures are noisy."
        )
    if context.get("note"):
        lines[-1] += " " + context["note"]
    return "\n".join(lines)


def rounds_words(rounds: int) -> str:
    return "One round" if rounds == 1 else f"Median of {rounds} rounds, the order reversed every other round"


def sizes_words(sizes) -> str:
    return ", ".join(f"{size:,}" for size in sizes)


METHOD = (
    "Each command as a user types it, its wall time whole, with its standard output and error to files; "
    "its cost a call is its time less the program's own, over the 2N printf calls of road-lines-N; "
    "each row's ratios are the job's time (text, JSON, page, read by gdb) over the row's. Peak memory is "
    "the largest resident set among the command's processes, taken once by bench/peak-memory.c's "
    "launcher, its output to /dev/null (for uftrace, the larger of its record and its replay). The job "
    "runs with Python's defaults: its bytecode cached, its output buffered."
)


def commands_words(commands) -> str:
    """The commands as the docs show them: (title, command) pairs."""
    lines = ["The commands, PATH the program:", ""]
    lines += [f"- {title}: `{shown}`" for title, shown in commands]
    return "\n".join(lines)


def section(rows: list, context: dict) -> str:
    """The whole section, as docs/performance.md holds it between the markers."""
    parts = [
        heading(context),
        table(rows),
        summary(rows),
        METHOD,
        commands_words(context.get("commands") or [(c.title, c.shown()) for c in NATIVE_COMMANDS]),
    ]
    if context.get("skipped"):
        parts.append("\n".join(f"- {preset}: {why}" for preset, why in context["skipped"]))
    return "\n\n".join(part for part in parts if part)


def replaced(content: str, text: str) -> str:
    """The page with the text between its job-bench markers, all else as it was."""
    start, stop = content.index(BEGIN) + len(BEGIN), content.index(END)
    return content[:start] + "\n" + text + "\n" + content[stop:]


def update_docs(text: str, page: str = PAGE) -> None:
    with open(page, encoding="utf-8") as stream:
        content = stream.read()
    with open(page, "w", encoding="utf-8") as stream:
        stream.write(replaced(content, text))


# The measurement.


def environment() -> dict:
    """This machine's environment with Python's defaults for the job: its
    bytecode written (to a scratch folder) and its output buffered."""
    env = dict(os.environ)
    env.pop("PYTHONDONTWRITEBYTECODE", None)
    env.pop("PYTHONUNBUFFERED", None)
    return env


class Runner:
    """Runs a command's steps in a scratch folder, each step's standard
    output and error to files there."""

    def __init__(self, scratch: str, env: dict, launcher: str):
        self.scratch, self.env, self.launcher = scratch, env, launcher

    def fresh(self) -> None:
        shutil.rmtree(os.path.join(self.scratch, "uftrace.data"), ignore_errors=True)

    def seconds(self, command: Command, program: str, env=None) -> float:
        self.fresh()
        steps = command.argv(program, self.scratch)
        streams = [
            (
                open(os.path.join(self.scratch, f"out-{index}"), "wb"),
                open(os.path.join(self.scratch, f"err-{index}"), "wb"),
            )
            for index in range(len(steps))
        ]
        try:
            started = time.monotonic()
            for step, (out, err) in zip(steps, streams):
                subprocess.run(
                    step, stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=env or self.env, check=True
                )
            return time.monotonic() - started
        finally:
            for out, err in streams:
                out.close()
                err.close()

    def memory_kib(self, command: Command, program: str, env=None) -> int:
        """The largest resident set among the command's processes, by the
        launcher: its standard input and output are /dev/null."""
        self.fresh()
        peaks = []
        with open(os.path.join(self.scratch, "err-memory"), "wb") as err:
            for step in command.argv(program, self.scratch):
                executable = shutil.which(step[0]) or step[0]
                done = subprocess.run(
                    [self.launcher, executable, *step[1:]],
                    stdout=subprocess.PIPE,
                    stderr=err,
                    env=env or self.env,
                    check=True,
                    text=True,
                )
                peaks.append(int(done.stdout.split()[-1]))
        return max(peaks)

    def output(self, index: int = 0) -> str:
        return os.path.join(self.scratch, f"out-{index}")


def traced_calls(path: str) -> int:
    """The calls a JSON report holds (docs/report.md's document)."""
    with open(path, encoding="utf-8") as stream:
        document = json.load(stream)
    return sum(
        len((program.get("trace") or {}).get("calls", ()))
        for section in document["sections"]
        for program in section["programs"]
    )


def measure_group(
    runner, preset, commands, programs, rounds, warm, env=None, check_json=False, full=False
) -> list:
    """Each command at each size (lines -> program) it is measured at (with
    --full, full), in rounds that reverse the order every other round;
    first each command warms up once, untimed (its bytecode, the page
    cache), on warm, (lines, program) of the smallest program built."""
    rows = []
    present = [c for c in commands if not c.tool or shutil.which(c.tool)]
    for command in commands:
        if command not in present:
            rows += [
                Row(preset, lines, command.key, command.title, skipped=f"{command.tool} is not installed")
                for lines in programs
            ]
    for command in present if programs else ():
        runner.seconds(command, warm[1], env)
        if check_json and command.job == "json":
            found = traced_calls(runner.output())
            if found != calls_of(warm[0]):
                raise RuntimeError(
                    f"the job's JSON of {warm[1]} holds {found} calls, not {calls_of(warm[0])}"
                )
    for lines, program in programs.items():
        measured = [c for c in present if not c.why_not_at(lines, full)]
        rows += [
            Row(preset, lines, c.key, c.title, skipped=c.why_not_at(lines, full))
            for c in present
            if c not in measured
        ]
        times = {command.key: [] for command in measured}
        for round_number in range(rounds):
            order = measured if round_number % 2 == 0 else measured[::-1]
            for command in order:
                times[command.key].append(runner.seconds(command, program, env))
        for command in measured:
            rows.append(
                Row(
                    preset,
                    lines,
                    command.key,
                    command.title,
                    seconds=statistics.median(times[command.key]),
                    memory_kib=runner.memory_kib(command, program, env),
                    job=command.job,
                    short=command.short,
                )
            )
    order = {c.key: i for i, c in enumerate(commands)}
    return sorted(rows, key=lambda row: (row.lines, order[row.key]))


def launched_presets() -> list:
    """The presets whose programs start through a launcher (setarch, qemu-user, Wine)."""
    return [p for p in platforms.FOREIGN if p.launcher]


def fixture(platform, lines: int) -> str:
    return os.path.join(
        platform.build_dir, "tests", "learner-programs", platform.file_name(lines_name(lines))
    )


def build(targets, preset: str) -> None:
    subprocess.run(["cmake", "--preset", preset], cwd=ROOT, stdout=subprocess.DEVNULL, check=True)
    subprocess.run(
        ["cmake", "--build", os.path.join(ROOT, "build", preset), "-j4", "--target", *targets],
        cwd=ROOT,
        stdout=subprocess.DEVNULL,
        check=True,
    )


def built(platform) -> bool:
    return os.path.exists(os.path.join(platform.build_dir, "CMakeCache.txt"))


def launcher_path() -> str:
    return os.path.join(ROOT, "build", "bench", "bench", "peak-memory")


def tool_versions() -> str:
    found = []
    for tool, flag in (("ltrace", "--version"), ("uftrace", "--version"), ("strace", "-V")):
        if shutil.which(tool):
            done = subprocess.run([tool, flag], capture_output=True, text=True, check=False)
            first = (done.stdout or done.stderr).splitlines()[:1]
            found.append(first[0].strip().rstrip(".") if first else tool)
        else:
            found.append(f"{tool} not installed")
    return "; ".join(found)


def warm_up(platform, sizes) -> tuple:
    """(lines, program) to warm the commands up on: the smallest built."""
    for lines in sorted({*FULL_SIZES, *sizes}):
        if os.path.exists(fixture(platform, lines)):
            return lines, fixture(platform, lines)
    return min(sizes), fixture(platform, min(sizes))


def measure(
    quick: bool = False,
    sizes=None,
    full: bool = False,
    platform_sizes=None,
    build_first: bool = True,
    note: str = "",
    rounds: int = 0,
):
    """(rows, context) of one run."""
    sizes = tuple(sizes or (QUICK_SIZES if quick else FULL_SIZES if full else SIZES))
    platform_sizes = tuple(PLATFORM_SIZES if platform_sizes is None else platform_sizes)
    rounds = rounds or (QUICK_ROUNDS if quick else ROUNDS)
    presets = [p for p in launched_presets() if built(p)] if platform_sizes else []
    if build_first:
        build(["peak-memory"], "bench")
        # The smallest too, which warms each command up.
        build(["road-recorder", *(lines_name(n) for n in sorted({FULL_SIZES[0], *sizes}))], NATIVE)
        for platform in presets:
            if not platform.missing_tools(building=True):
                wanted = sorted({FULL_SIZES[0], *platform_sizes})
                # On Windows the job starts the program through its launcher.
                launcher = ["road-launcher"] if platform.windows else []
                build(["road-recorder", *launcher, *(lines_name(n) for n in wanted)], platform.preset)
    context = {
        "date": datetime.date.today().isoformat(),
        "node": host.node() or "this machine",
        "machine": host.machine(),
        "nproc": len(os.sched_getaffinity(0)),
        "load_start": os.getloadavg(),
        "python": sys.executable,
        "python_version": host.python_version(),
        "tools": tool_versions(),
        "rounds": rounds,
        "sizes": sizes,
        "quick": quick,
        "note": note,
        "skipped": [],
        "commands": [(c.title, c.shown()) for c in NATIVE_COMMANDS],
    }
    rows = []
    env = environment()
    with tempfile.TemporaryDirectory(prefix="job-bench-") as scratch:
        env["PYTHONPYCACHEPREFIX"] = os.path.join(scratch, "bytecode")
        runner = Runner(scratch, env, launcher_path())
        programs = {n: fixture(platforms.NATIVE, n) for n in sizes}
        warm = warm_up(platforms.NATIVE, sizes)
        rows += measure_group(
            runner, NATIVE, NATIVE_COMMANDS, programs, rounds, warm, check_json=True, full=full
        )
        measured_sizes = set()
        for platform in launched_presets() if platform_sizes else ():
            missing = platform.missing_tools()
            why = (
                f"{' '.join(missing)} not found; Debian packages: {' '.join(platform.packages)}"
                if missing
                else ""
                if platform in presets
                else f"not built: cmake --preset {platform.preset} && "
                f"cmake --build --preset {platform.preset}"
            )
            programs = {n: fixture(platform, n) for n in platform_sizes}
            if not why and not all(os.path.exists(path) for path in programs.values()):
                why = "its road-lines programs are not built"
            if why:
                context["skipped"].append((platform.preset, why))
                continue
            commands = platform_commands(platform)
            context["commands"] += [(f"{platform.preset}, {c.title}", c.shown()) for c in commands]
            warm = warm_up(platform, platform_sizes)
            rows += measure_group(
                runner, platform.preset, commands, programs, rounds, warm, platform.environment_with(env)
            )
            measured_sizes.update(platform_sizes)
    context["platform_sizes"] = tuple(sorted(measured_sizes))
    context["load_end"] = os.getloadavg()
    return rows, context


def parse_sizes(text: str) -> tuple:
    return tuple(int(word.replace(",", "").replace("_", "")) for word in text.split(",") if word.strip())


def main() -> int:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument(
        "--quick", action="store_true", help="1,000 and 10,000 lines, one round: check that it runs"
    )
    parser.add_argument("--full", action="store_true", help="1,000,000 lines too")
    parser.add_argument("--sizes", type=parse_sizes, help="the line counts to run natively, e.g. 1000,10000")
    parser.add_argument(
        "--platform-sizes",
        type=parse_sizes,
        help="the line counts on the other presets "
        f"(default {','.join(map(str, PLATFORM_SIZES))}; '' for none)",
    )
    parser.add_argument("--rounds", type=int, default=0, help=f"rounds of each command (default {ROUNDS})")
    parser.add_argument("--no-build", action="store_true", help="measure the builds as they are")
    parser.add_argument("--note", default="", help="a sentence for the heading: what else ran on the machine")
    parser.add_argument("--update-docs", action="store_true", help="put the section into docs/performance.md")
    options = parser.parse_args()
    for size in options.sizes or ():
        if size not in FULL_SIZES:
            parser.error(
                f"--sizes: {size}: road-lines programs are built for {sizes_words(FULL_SIZES)} lines"
            )
    rows, context = measure(
        options.quick,
        options.sizes,
        options.full,
        options.platform_sizes,
        not options.no_build,
        options.note,
        options.rounds,
    )
    text = section(rows, context)
    print(text)
    if options.update_docs:
        update_docs(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
