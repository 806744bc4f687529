"""The main job: the road of every byte, from the real programs. Each program
runs once, under gdb, and everything shown of it comes from that run: what
it wrote to standard output and error and how it ended; every C library
stdio call it made, with the routine of the kit that made it or the
function that called the C library directly, its conversion string,
arguments, bytes and result; the write(2) calls; and for data-block its
block by its labels. Then each program's bytes on every platform preset
that is built, side by side, with the bytes that differ marked.

With no program named, it shows the kit's programs of build/default. Name a
program of your own as NAME=PATH (a bare name is a file in the current
folder), and give it standard input with --input or --input-file."""

import argparse
import concurrent.futures
import contextlib
import dataclasses
import os
import re
import shutil
import signal
import subprocess
import sys
import time
from dataclasses import dataclass, field

import data_block
import debugger
import executables
import kit
import own_program
import platforms
import render
import road

ROOT = kit.ROOT
BLOCK_PROGRAM = kit.BLOCK_PROGRAM
# Generous for the platforms side by side: a Wine or qemu start is slow.
PLATFORM_TIMEOUT = 120.0


class Mistake(Exception):
    """A mistake of the user's: one line says what was wrong and what to do."""


def say(line: str = "") -> None:
    print(line, flush=True)


def shown_path(path: str) -> str:
    """A path within the kit's tree relative to it, any other as given."""
    return os.path.relpath(path, ROOT) if os.path.abspath(path).startswith(ROOT + os.sep) else path


ESCAPE = re.compile(r"\\(x[0-9A-Fa-f]{2}|[nt0\\rab]|.?)", re.DOTALL)
SIMPLE_ESCAPES = {"n": b"\n", "t": b"\t", "0": b"\0", "\\": b"\\", "r": b"\r", "a": b"\a", "b": b"\b"}


def decode_input(text: str) -> bytes:
    """--input's text as UTF-8 bytes, with \\n, \\t, \\r, \\\\, \\0 and \\xHH as
    escapes; any other backslash is a Mistake."""
    out, position = bytearray(), 0
    for match in ESCAPE.finditer(text):
        out += text[position : match.start()].encode("utf-8", "surrogateescape")
        escape = match.group(1)
        if escape.startswith("x") and len(escape) == 3:
            out.append(int(escape[1:], 16))
        elif escape in SIMPLE_ESCAPES:
            out += SIMPLE_ESCAPES[escape]
        else:
            shown = "\\" + escape if escape else "a backslash at the end"
            raise Mistake(
                f"--input: {shown} is no escape; write \\n, \\t, \\r, \\0, \\\\ or \\xHH "
                "(\\\\ for a backslash), or give the bytes with --input-file"
            )
        position = match.end()
    out += text[position:].encode("utf-8", "surrogateescape")
    return bytes(out)


def exit_words(trace: road.Trace) -> str:
    if trace.stopped_after:
        return f"stopped by the job after {trace.stopped_after:.1f} s: the program had not ended (--timeout)"
    if trace.signal and trace.status is None:
        number = getattr(signal, trace.signal, None)
        shell = f" (shell status {128 + int(number)})" if number is not None else ""
        return f"killed by {trace.signal}{shell}"
    return str(trace.status) if trace.status is not None else "not known"


def run_lines(name: str, path: str, trace: road.Trace, painter: render.Painter) -> list:
    out, err = trace.out, trace.err
    return [
        f"{name}  ({shown_path(path)})",
        f"  wrote        {render.cut_text(out.decode('latin-1'), limit=200)}",
        f"  bytes        {render.cut_bytes(out, 0, painter, limit=64) if out else '(none)'}  "
        f"({render.plural(len(out), 'byte')})",
        f"  stderr       {render.cut_bytes(err, 0, painter, limit=64) if err else '(none)'}",
        f"  exit status  {exit_words(trace)}",
    ]


def trace_lines(trace: road.Trace, painter: render.Painter) -> list:
    if trace.debugger_error:
        return [f"  calls        not read: gdb failed: {trace.debugger_error}"]
    if not trace.calls:
        lines = [
            "  calls        none: the program called none of the C library's stdio functions the job reads"
        ]
    else:
        lines = [
            "  calls, read by gdb from the running program at each C library stdio function:",
            *render.table(render.call_rows(trace, painter), render.call_header(trace)),
        ]
    if trace.bound:
        lines.append(
            f"  bound        the first {render.plural(trace.bound, 'call')} traced (--max-calls); "
            "the program then ran untraced to its end" + untraced_words(trace)
        )
    if trace.stopped_after:
        lines.append("  stopped      the calls above are those traced before the job stopped the program")
    return lines + render.write_lines(trace, painter, indent="  ")


def untraced_words(trace: road.Trace) -> str:
    totals = trace.totals
    if not totals:
        return ": what followed was not counted"
    writes = totals["writes"] - totals["writes_traced"]
    return (
        f": {render.plural(writes, 'more write(2) call')} followed, of all the run's "
        f"{render.plural(totals['bytes'], 'byte')} written; its later calls were not counted"
    )


def block_lines(block: data_block.Block, painter: render.Painter) -> list:
    header = ("label", "offset", "width", "holds", "before", "after", "")
    return [
        f"  block        at {block.address:#x}, {len(block.before)} bytes, read by gdb when main starts and "
        "once it has returned",
        *render.table(render.block_label_rows(block, painter), header),
        *(f"    {line}" for line in render.block_summary(block)),
    ]


@dataclass
class Reading:
    """What the side-by-side view shows of one platform; what could not be
    read is a note, never an error."""

    outputs: dict = field(default_factory=dict)  # program -> the bytes it wrote
    statuses: dict = field(default_factory=dict)  # program -> how it ended, where not 0
    traces: dict = field(default_factory=dict)  # program -> road.Trace
    block: data_block.Block | None = None
    notes: list = field(default_factory=list)


def platform_state(platform: platforms.Platform, build: bool) -> str:
    """ "" when the platform's programs can be shown or built, else why not."""
    built = all(os.path.exists(platform.program(name)) for name in kit.PROGRAMS)
    missing = platform.missing_tools(building=build and not built)
    if missing:
        return f"not shown: {' '.join(missing)} not found; Debian packages: {' '.join(platform.packages)}"
    if built or build:
        return ""
    return (
        f"not built: cmake --preset {platform.preset} && cmake --build --preset {platform.preset}"
        ", or run this with --build-platforms"
    )


def build_platform(platform: platforms.Platform, place: str) -> str:
    """Builds the platform's programs, saying so; "" when that worked."""
    started = time.monotonic()
    say(f"building {platform.preset} ({place}) ...")
    for command in (
        ["cmake", "--preset", platform.preset],
        ["cmake", "--build", "--preset", platform.preset, "--target", *kit.PROGRAMS],
    ):
        try:
            done = subprocess.run(
                command, cwd=ROOT, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=False
            )
        except OSError as error:
            return f"not shown: {command[0]} could not be started: {error.strerror}"
        if done.returncode:
            last = [line for line in done.stderr.splitlines() if line.strip()][-1:] or ["(no message)"]
            return f"not shown: {' '.join(command)} failed: {last[0]}"
    say(f"built {platform.preset} in {time.monotonic() - started:.0f} s")
    return ""


def read_platform(platform: platforms.Platform, programs: dict, given: bytes = b"") -> Reading:
    """Each program of programs (name -> its path for this platform) traced
    once on the platform."""
    found = Reading()
    try:
        for name, program in programs.items():
            block = data_block.block_setting() if name == BLOCK_PROGRAM else ""
            trace = platform_trace(platform, program, given, block)
            found.traces[name] = trace
            found.outputs[name], status = trace.out, exit_words(trace)
            if status != "0":
                found.statuses[name] = status
            if block:
                try:
                    found.block = data_block.block_of(trace)
                except data_block.BlockReadError as error:
                    found.notes.append(f"block not read: {str(error).splitlines()[0]}")
    except (OSError, subprocess.SubprocessError, debugger.DebuggerError) as error:
        found.notes.append(f"not read: {str(error).splitlines()[0]}")
    return found


def read_platforms(shown: list, programs: dict, given: bytes) -> dict:
    """Each platform's Reading, four at a time, Wine's servers up meanwhile.
    programs: preset -> {name: path}."""
    with contextlib.ExitStack() as stack:
        for platform in shown:
            stack.enter_context(road.wine_server(platform))
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            readings = pool.map(lambda p: read_platform(p, programs[p.preset], given), shown)
            return dict(zip([p.preset for p in shown], readings))


ADDRESS = re.compile(r"\b0x[0-9a-f]+\b")


def call_words(call: road.Call) -> str:
    """A call as the C library received it, with the addresses that are no
    symbol's (the stack's, the heap's) left out: they differ from platform
    to platform, and from run to run."""
    described = ADDRESS.sub("0x…", render.describe_call(call))
    return f"{render.made_by(call)}  {described} -> {render.describe_result(call)}"


def same_calls(trace: road.Trace, reference: road.Trace) -> bool:
    return [call_words(c) for c in trace.calls] == [call_words(c) for c in reference.calls]


def differing_rows(name: str, trace: road.Trace, reference: road.Trace, limit: int = 5) -> list:
    """The calls of a platform that are not this machine's, row by row."""

    ours, theirs = [call_words(c) for c in reference.calls], [call_words(c) for c in trace.calls]
    lines = []
    for index in range(max(len(ours), len(theirs))):
        mine = ours[index] if index < len(ours) else "(no call)"
        other = theirs[index] if index < len(theirs) else "(no call)"
        if mine != other:
            lines.append(f"{name} call {index + 1}: {other}; here: {mine}")
    return lines[:limit] + ([f"{name}: {len(lines) - limit} more calls differ"] if len(lines) > limit else [])


def byte_lines(native: dict, shown: list, found: dict, painter: render.Painter) -> list:
    lines = []
    for name in native:
        lines.append(f"  {name}")
        results = [(platforms.NATIVE.preset, platforms.NATIVE.title, native[name].out, "")]
        for platform in shown:
            reading = found[platform.preset]
            data = reading.outputs.get(name)
            if data is None:
                results.append((platform.preset, platform.title, None, "; ".join(reading.notes)))
                continue
            note = f"exit status {reading.statuses[name]}" if name in reading.statuses else ""
            if platform.windows and data != native[name].out:
                note = (note + "; " if note else "") + "text mode: each 0a reaches the file as 0d 0a"
            results.append((platform.preset, platform.title, data, note))
        lines += render.table(
            render.platform_rows(native[name].out, results, painter),
            ("preset", "platform", "bytes in the file"),
            indent="    ",
        )
    return lines


def call_summary_lines(native_traces: dict, shown: list, found: dict) -> list:
    lines = [
        "  calls and write(2), read by each platform's debugger: gdb natively, gdb-multiarch through "
        "qemu's gdb stub or Wine's debugger (winedbg --gdb)"
    ]
    traced = [name for name in native_traces if name != BLOCK_PROGRAM]
    for platform in shown:
        parts = []
        for name in traced:
            trace = found[platform.preset].traces.get(name)
            if trace is None or not trace.complete:
                parts.append(f"{name}: not read")
                continue
            alike = ", as natively" if same_calls(trace, native_traces[name]) else ", NOT as natively"
            if trace.no_writes:
                writes = "write(2) not read"
            else:
                total = sum(len(w.data) + w.more for w in trace.writes)
                writes = f"{render.plural(len(trace.writes), 'write')} of {render.plural(total, 'byte')}"
            parts.append(f"{name}: {render.plural(len(trace.calls), 'call')}{alike}, {writes}")
        lines.append(f"    {platform.preset:<17} " + "; ".join(parts))
        for name in traced:
            trace = found[platform.preset].traces.get(name)
            if trace is not None and trace.complete and not same_calls(trace, native_traces[name]):
                lines += [f"    {'':<17} {line}" for line in differing_rows(name, trace, native_traces[name])]
        first = found[platform.preset].traces.get(traced[0])
        if platform.windows and first is not None and first.system_writes:
            total = sum(len(w.data) + w.more for w in first.system_writes)
            lines.append(
                f"    {'':<17} {traced[0]}: {render.plural(len(first.system_writes), 'write')} of "
                f"{render.plural(total, 'byte')} reaching the system through kernelbase: "
                + render.cut_bytes(first.system_writes[0].data, 0, render.Painter(False), 16)
            )
        if platform.windows and first is not None and first.no_writes:
            lines.append(f"    {'':<17} write(2): {first.no_writes}")
            lines.append(
                f"    {'':<17} the traced run: Wine's debugger gives the program a console of its own, "
                "with no standard input; the bytes above come from a run of their own"
            )
    return lines


def block_change_lines(native_block, shown: list, found: dict) -> list:
    lines = [f"  {BLOCK_PROGRAM}'s block by its labels"]
    if native_block:
        lines.append(f"    {platforms.NATIVE.preset:<17} {render.block_changes(native_block)}")
    for platform in shown:
        reading = found[platform.preset]
        if reading.block:
            lines.append(f"    {platform.preset:<17} {render.block_changes(reading.block)}")
        lines += [f"    {platform.preset:<17} {note}" for note in reading.notes]
    return lines


def show_platforms(
    native_traces: dict, native_block, build: bool, painter: render.Painter, sources=None, given: bytes = b""
) -> None:
    """The platforms side by side: the kit's programs, or the user's own,
    built from sources (name -> source file) for each built platform."""
    say("The platforms side by side: the bytes that reach a file, the calls, and the block")
    say(
        f"  marked: bytes that differ from {platforms.NATIVE.title}'s"
        + ("" if painter.colour else ", in [ ]")
    )
    states = {p.preset: platform_state(p, build) for p in platforms.FOREIGN}
    to_build = [
        p
        for p in platforms.FOREIGN
        if not states[p.preset] and not all(os.path.exists(p.program(n)) for n in kit.PROGRAMS)
    ]
    for number, platform in enumerate(to_build, 1):
        states[platform.preset] = build_platform(platform, f"{number} of {len(to_build)}")
    programs = {}
    for platform in platforms.FOREIGN:
        if states[platform.preset]:
            continue
        if sources is None:
            programs[platform.preset] = {name: platform.program(name) for name in kit.PROGRAMS}
            continue
        try:
            programs[platform.preset] = {
                name: own_program.build(platform, name, source) for name, source in sources.items()
            }
        except own_program.BuildFailed as error:
            states[platform.preset] = f"not shown: the program did not build: {error}"
    shown = [p for p in platforms.FOREIGN if not states[p.preset]]
    left_out = [p for p in platforms.FOREIGN if states[p.preset]]
    if left_out:
        say("  not shown:")
        for platform in left_out:
            say(f"    {platform.preset:<17} {platform.title}: {states[platform.preset]}")
    found = read_platforms(shown, programs, given)
    for line in byte_lines(native_traces, shown, found, painter):
        say(line)
    if shown:
        lines = call_summary_lines(native_traces, shown, found)
        if BLOCK_PROGRAM in native_traces and sources is None:
            lines += block_change_lines(native_block, shown, found)
        for line in lines:
            say(line)


class Parser(argparse.ArgumentParser):
    def error(self, message: str):
        raise Mistake(f"{message} (see --help)")


def parse_options(arguments=None):
    parser = Parser(
        prog="show-programs.py", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument(
        "programs",
        nargs="*",
        metavar="NAME=PATH",
        help="programs to show; the kit's programs of build/default when none is named",
    )
    given = parser.add_mutually_exclusive_group()
    given.add_argument(
        "--input", help="standard input as text, UTF-8, with \\n, \\t, \\0, \\\\ and \\xHH escapes"
    )
    given.add_argument(
        "--input-file",
        metavar="FILE",
        help="standard input: a file's bytes exactly; - for this " "job's own standard input",
    )
    parser.add_argument(
        "--max-calls",
        type=int,
        default=road.DEFAULT_MAX_CALLS,
        metavar="N",
        help=f"trace the first N calls, then let the program run free (default "
        f"{road.DEFAULT_MAX_CALLS}; 0: no bound)",
    )
    parser.add_argument(
        "--timeout",
        type=float,
        default=road.DEFAULT_TIMEOUT,
        metavar="SECONDS",
        help=f"stop a program that has not ended by then (default {road.DEFAULT_TIMEOUT:g})",
    )
    parser.add_argument("--gdb", default=shutil.which("gdb") or "", help="the gdb that reads native programs")
    parser.add_argument(
        "--kit-dir",
        default=platforms.NATIVE.build_dir,
        help="the build of this machine whose programs are shown (build/default)",
    )
    parser.add_argument(
        "--build-platforms",
        action="store_true",
        help="build this machine and every platform preset whose tools are installed, then show them",
    )
    parser.add_argument("--no-platforms", action="store_true", help="show this machine only")
    parser.add_argument(
        "--platform",
        metavar="PRESET",
        help="show one platform preset's whole report as this "
        "machine's is shown, or every built one's with all",
    )
    parser.add_argument("--colour", "--color", choices=("auto", "always", "never"), default="auto")
    options = parser.parse_args(arguments)
    if options.max_calls < 0:
        raise Mistake("--max-calls: give 0 (no bound) or a number of calls")
    if options.timeout <= 0:
        raise Mistake("--timeout: give a number of seconds above 0")
    return options


def given_input(options) -> bytes:
    if options.input_file == "-":
        return sys.stdin.buffer.read()
    if options.input_file:
        try:
            with open(options.input_file, "rb") as stream:
                return stream.read()
        except OSError as error:
            raise Mistake(f"--input-file: {options.input_file}: {error.strerror}") from error
    return decode_input(options.input or "")


def named_programs(options) -> list:
    named = []
    for entry in options.programs:
        name, equals, path = entry.partition("=")
        if not equals or not name or not path:
            raise Mistake(f"{entry}: name a program as NAME=PATH, for instance days=./build/days")
        named.append((name, path))
    return named


def checked_gdb(options) -> str:
    if not options.gdb:
        return ""
    found = shutil.which(options.gdb)
    if not found:
        raise Mistake(f"--gdb: {options.gdb} is no program here; give gdb's path, or install Debian's gdb")
    return found


def native_program(path: str) -> str:
    """The resolved path of a program this machine runs, or a Mistake."""
    try:
        found = executables.examine(path)
    except executables.NotRunnable as error:
        raise Mistake(str(error)) from error
    if found.system != "linux" or found.machine != executables.this_machine():
        preset = executables.preset_for(found, platforms.FOREIGN)
        where = f"; the preset {preset} runs it (cmake --preset {preset})" if preset else ""
        raise Mistake(
            f"{found.path} is a program for {found.system} on {found.machine}, not for this "
            f"machine{where}"
        )
    return found.path


def own_built(name: str, source: str) -> str:
    """A source file of the user's, built against this machine's kit."""
    if not os.path.isfile(source):
        raise Mistake(f"{source}: no such source file")
    if not os.path.exists(os.path.join(platforms.NATIVE.build_dir, "vemla-targets.cmake")):
        raise Mistake("the kit is not built here: cmake --preset default && cmake --build --preset default")
    say(f"building {name} from {shown_path(os.path.abspath(source))} for this machine ...")
    try:
        return own_program.build(platforms.NATIVE, name, source)
    except own_program.BuildFailed as error:
        raise Mistake(f"{source} did not build: {error}") from error


def kit_programs(options) -> list:
    kit_dir = os.path.abspath(options.kit_dir)
    missing = [name for name in kit.PROGRAMS if not os.path.exists(platforms.NATIVE.program(name, kit_dir))]
    if missing and options.build_platforms and kit_dir == platforms.NATIVE.build_dir:
        failed = build_platform(platforms.NATIVE, "this machine first")
        if failed:
            raise Mistake(f"this machine's build failed: {failed}")
        missing = []
    if missing:
        raise Mistake(
            f"--kit-dir {shown_path(kit_dir)} holds no {missing[0]}: build it first "
            "(cmake --preset default && cmake --build --preset default), or give the build folder"
        )
    return [(name, platforms.NATIVE.program(name, kit_dir)) for name in kit.PROGRAMS]


def show_native(options, named, given: bytes, gdb: str, painter: render.Painter) -> tuple:
    native = dataclasses.replace(platforms.NATIVE, debugger=gdb)
    traces, block = {}, None
    for name, path in named:
        block_wanted = not options.programs and name == BLOCK_PROGRAM
        setting = data_block.block_setting() if block_wanted else ""
        stripped = executables.examine(path).stripped
        trace = (
            road.trace_program(
                native, path, given, max_calls=options.max_calls, timeout=options.timeout, block=setting
            )
            if not stripped
            else untraced(native, path, given, options)
        )
        traces[name] = trace
        if stripped:
            lines = run_lines(name, path, trace, painter) + [
                "  calls        not read: the program is stripped, and its routines cannot be found by "
                "name; build it without -s or strip"
            ]
        else:
            lines = report_lines(name, path, trace, painter, block_wanted)
        if block_wanted:
            with contextlib.suppress(data_block.BlockReadError):
                block = data_block.block_of(trace)
        for line in lines + [""]:
            say(line)
    return traces, block


def chosen_platforms(choice: str) -> list:
    """The platforms --platform names, each built and with its tools."""
    names = [p.preset for p in platforms.FOREIGN]
    if choice == "all":
        chosen = [p for p in platforms.FOREIGN if not platform_state(p, build=False)]
        if not chosen:
            raise Mistake(
                "--platform all: no platform preset is built; build one, or run with --build-platforms"
            )
        return chosen
    if choice not in names:
        raise Mistake(
            f"--platform: {choice} is no platform preset; the presets are {', '.join(names)}, or all"
        )
    platform = platforms.by_preset(choice)
    state = platform_state(platform, build=False)
    if state:
        raise Mistake(f"--platform {choice}: {state}")
    return [platform]


def platform_trace(
    platform,
    program: str,
    given: bytes,
    block: str = "",
    max_calls: int = road.DEFAULT_MAX_CALLS,
    timeout: float = PLATFORM_TIMEOUT,
) -> road.Trace:
    """A program's traced run on a platform; where Wine's debugger started
    it in a console of its own (no launcher built), its bytes and how it
    ended come from a run beside."""
    trace = road.trace_program(platform, program, given, max_calls=max_calls, timeout=timeout, block=block)
    if not trace.real_run:
        run = road.run_program(platform, program, given)
        trace = dataclasses.replace(trace, out=run.out, err=run.err, status=run.status, signal="")
    return trace


def report_lines(
    name: str, path: str, trace: road.Trace, painter: render.Painter, block_wanted: bool
) -> list:
    """A program's whole report: its run, its calls and writes, its block."""
    lines = run_lines(name, path, trace, painter) + trace_lines(trace, painter)
    if block_wanted:
        try:
            lines += block_lines(data_block.block_of(trace), painter)
        except data_block.BlockReadError as error:
            lines.append(f"  block        not read: {error}")
    return lines


def show_on_platforms(options, named, given: bytes, painter: render.Painter) -> None:
    for platform in chosen_platforms(options.platform):
        say(
            f"On {platform.preset}: {platform.title}, read by {platform.debugger}"
            + (f" through {platform.stub}'s gdb stub" if platform.stub else "")
        )
        say()
        programs = named or [(name, platform.program(name)) for name in kit.PROGRAMS]
        with road.wine_server(platform):
            for name, path in programs:
                block_wanted = not named and name == BLOCK_PROGRAM
                setting = data_block.block_setting() if block_wanted else ""
                trace = platform_trace(
                    platform, path, given, setting, options.max_calls, max(options.timeout, PLATFORM_TIMEOUT)
                )
                for line in report_lines(name, path, trace, painter, block_wanted) + [""]:
                    say(line)


def untraced(platform, path: str, given: bytes, options) -> road.Trace:
    """A run without gdb, for a program gdb cannot read by name."""
    try:
        run = road.run_program(platform, path, given, timeout=options.timeout)
    except subprocess.TimeoutExpired:
        return road.Trace(stopped_after=options.timeout)
    status = run.status if run.status >= 0 else None
    name = signal.Signals(-run.status).name if run.status < 0 else ""
    return road.Trace(out=run.out, err=run.err, status=status, signal=name, complete=True)


def main(arguments=None) -> int:
    try:
        options = parse_options(arguments)
        colour = options.colour == "always" or (options.colour == "auto" and render.use_colour(sys.stdout))
        painter = render.Painter(colour)
        given = given_input(options)
        named = named_programs(options)
        gdb = checked_gdb(options)
        if not gdb:
            raise Mistake("gdb not found: install Debian's gdb package, or give its path with --gdb")
        if options.platform:
            named = [(name, os.path.abspath(path)) for name, path in named]
            show_on_platforms(options, named, given, painter)
            return 0
        sources = {name: path for name, path in named if own_program.is_source(path)}
        if named:
            named = [
                (name, native_program(own_built(name, path) if name in sources else path))
                for name, path in named
            ]
        else:
            named = kit_programs(options)
        traces, block = show_native(options, named, given, gdb, painter)
        if not options.no_platforms and (not options.programs or len(sources) == len(named)):
            show_platforms(traces, block, options.build_platforms, painter, sources or None, given)
    except Mistake as mistake:
        print(f"show-programs.py: {mistake}", file=sys.stderr)
        return 2
    except debugger.DebuggerError as error:
        print(f"show-programs.py: {error}", file=sys.stderr)
        return 2
    except BrokenPipeError:
        # Whoever read the output has closed the pipe: end quietly.
        with contextlib.suppress(OSError):
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0
    except KeyboardInterrupt:
        return 130
    return 0
