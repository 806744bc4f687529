"""The main job: the road of every byte, from the real programs. What each
program wrote and how it ended; the C library calls its routines made, with
their conversion strings, arguments, bytes and results, and the write(2)
calls that reached the kernel, read by gdb from the running program; each
program's bytes on every platform preset that is built, side by side, with
the bytes that differ marked; and data-block's block by its labels.

With no program named, it shows the kit's programs of build/default. Name a
program of your own as NAME=PATH (and give it standard input with --input)
to see the road of its bytes."""

import argparse
import concurrent.futures
import contextlib
import dataclasses
import os
import shutil
import subprocess
import sys
from dataclasses import dataclass, field

import data_block
import debugger
import kit
import platforms
import render
import road

ROOT = kit.ROOT
BLOCK_PROGRAM = kit.BLOCK_PROGRAM


def say(line: str = "") -> None:
    print(line, flush=True)


def shown_path(path: str) -> str:
    """A path within the kit's tree relative to it, any other as given."""
    return os.path.relpath(path, ROOT) if os.path.abspath(path).startswith(ROOT + os.sep) else path


def run_lines(name: str, path: str, result: road.Run, painter: render.Painter) -> list:
    return [
        f"{name}  ({shown_path(path)})",
        f'  wrote        "{render.as_text(result.out)}"',
        f"  bytes        {painter.hex_bytes(result.out) or '(none)'}  ({len(result.out)} bytes)",
        f"  stderr       {painter.hex_bytes(result.err) or '(none)'}",
        f"  exit status  {result.status}",
    ]


def trace_lines(trace: road.Trace, painter: render.Painter) -> list:
    if not trace.complete:
        return ["  calls        not read: gdb did not see the program to its end"]
    if not trace.routines and not trace.calls:
        lines = [
            "  calls        none: main called no routine of the kit and the C library's printf, scanf"
            " and fgets were not called"
        ]
    else:
        lines = [
            "  calls, read by gdb from the running program at each routine and C library function:",
            *render.table(
                render.call_rows(trace, painter), ("main called", "the C library received", "bytes", "result")
            ),
        ]
    return lines + render.write_lines(trace, painter, indent="  ")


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

    runs: dict = field(default_factory=dict)  # program -> road.Run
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


def build_platform(platform: platforms.Platform) -> str:
    """Builds the platform's programs; "" when that worked, else why not."""
    for command in (
        ["cmake", "--preset", platform.preset],
        ["cmake", "--build", "--preset", platform.preset, "--target", *kit.PROGRAMS],
    ):
        done = subprocess.run(
            command, cwd=ROOT, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, check=False
        )
        if done.returncode:
            return f"not shown: {' '.join(command)} failed:\n{done.stderr[-2000:]}"
    return ""


def read_platform(platform: platforms.Platform) -> Reading:
    found = Reading()
    try:
        for name in kit.PROGRAMS:
            program = platform.program(name)
            found.runs[name] = road.run_program(platform, program)
            if name != BLOCK_PROGRAM:
                found.traces[name] = road.trace_program(platform, program)
        try:
            found.block = data_block.read_block(platform, platform.program(BLOCK_PROGRAM))
        except data_block.BlockReadError as error:
            found.notes.append(f"block not read: {str(error).splitlines()[0]}")
    except (OSError, subprocess.SubprocessError, debugger.DebuggerError) as error:
        found.notes.append(f"not read: {str(error).splitlines()[0]}")
    return found


def read_platforms(shown: list) -> dict:
    """Each platform's Reading, four at a time, Wine's servers up meanwhile."""
    with contextlib.ExitStack() as stack:
        for platform in shown:
            stack.enter_context(road.wine_server(platform))
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            return dict(zip([p.preset for p in shown], pool.map(read_platform, shown)))


def same_calls(trace: road.Trace, reference: road.Trace) -> bool:
    def key(call: road.Call):
        argument = call.argument
        return (
            call.routine,
            call.function,
            call.conversion,
            argument.number,
            render.short_name(argument.name),
            argument.text,
            call.result,
        )

    return [key(c) for c in trace.calls] == [key(c) for c in reference.calls]


def byte_lines(native: dict, shown: list, found: dict, painter: render.Painter) -> list:
    lines = []
    for name in kit.PROGRAMS:
        lines.append(f"  {name}")
        results = [(platforms.NATIVE.preset, platforms.NATIVE.title, native[name].out, "")]
        for platform in shown:
            run = found[platform.preset].runs.get(name)
            if run is None:
                results.append(
                    (platform.preset, platform.title, None, "; ".join(found[platform.preset].notes))
                )
                continue
            note = "" if run.status == 0 else f"exit status {run.status}"
            if platform.windows and run.out != native[name].out:
                note = (note + "; " if note else "") + "text mode: each 0a reaches the file as 0d 0a"
            results.append((platform.preset, platform.title, run.out, note))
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
    traced = [name for name in kit.PROGRAMS if name != BLOCK_PROGRAM]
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
                total = sum(len(w.data) for w in trace.writes)
                writes = f"{render.plural(len(trace.writes), 'write')} of {render.plural(total, 'byte')}"
            parts.append(f"{name}: {render.plural(len(trace.calls), 'call')}{alike}, {writes}")
        lines.append(f"    {platform.preset:<17} " + "; ".join(parts))
        first = found[platform.preset].traces.get(traced[0])
        if platform.windows and first is not None and first.no_writes:
            lines.append(f"    {'':<17} write(2): {first.no_writes}")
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
    native_runs: dict, native_traces: dict, native_block, build: bool, painter: render.Painter
) -> None:
    say("The platforms side by side: the bytes that reach a file, the calls, and the block")
    say(
        f"  marked: bytes that differ from {platforms.NATIVE.title}'s"
        + ("" if painter.colour else ", in [ ]")
    )
    states = {p.preset: platform_state(p, build) for p in platforms.FOREIGN}
    for platform in platforms.FOREIGN:
        built = all(os.path.exists(platform.program(name)) for name in kit.PROGRAMS)
        if not states[platform.preset] and not built:
            say(f"building {platform.preset} ...")
            states[platform.preset] = build_platform(platform)
    shown = [p for p in platforms.FOREIGN if not states[p.preset]]
    left_out = [p for p in platforms.FOREIGN if states[p.preset]]
    if left_out:
        say("  not shown:")
        for platform in left_out:
            say(f"    {platform.preset:<17} {platform.title}: {states[platform.preset]}")
    found = read_platforms(shown)
    for line in byte_lines(native_runs, shown, found, painter):
        say(line)
    if not shown:
        return
    for line in call_summary_lines(native_traces, shown, found) + block_change_lines(
        native_block, shown, found
    ):
        say(line)


def parse_options(arguments=None):
    parser = argparse.ArgumentParser(
        prog="show-programs.py", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument(
        "programs",
        nargs="*",
        metavar="NAME=PATH",
        help="programs to show; the kit's programs of build/default when none is named",
    )
    parser.add_argument(
        "--input", default="", help="standard input for the programs, with \\n for a line feed"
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
        help="build every platform preset whose tools are installed, then show it",
    )
    parser.add_argument("--no-platforms", action="store_true", help="show this machine only")
    parser.add_argument("--colour", "--color", choices=("auto", "always", "never"), default="auto")
    return parser.parse_args(arguments)


def main(arguments=None) -> int:
    options = parse_options(arguments)
    colour = options.colour == "always" or (options.colour == "auto" and render.use_colour(sys.stdout))
    painter = render.Painter(colour)
    given = options.input.encode("latin-1").decode("unicode_escape").encode("latin-1")
    named = [entry.partition("=")[::2] for entry in options.programs]
    kit_programs = not named
    if kit_programs:
        named = [(name, platforms.NATIVE.program(name, options.kit_dir)) for name in kit.PROGRAMS]
    native = dataclasses.replace(platforms.NATIVE, debugger=options.gdb or "gdb")
    runs, traces, block = {}, {}, None
    for name, path in named:
        runs[name] = road.run_program(native, path, given)
        lines = run_lines(name, path, runs[name], painter)
        if not options.gdb:
            lines.append("  calls        not read: gdb not found (Debian package gdb)")
        elif name != BLOCK_PROGRAM or not kit_programs:
            traces[name] = road.trace_program(native, path, given)
            lines += trace_lines(traces[name], painter)
        if kit_programs and name == BLOCK_PROGRAM:
            if options.gdb:
                block = data_block.read_block(native, path)
                lines += block_lines(block, painter)
            else:
                lines.append("  block        not read: gdb not found (Debian package gdb)")
        for line in lines + [""]:
            say(line)
    if kit_programs and not options.no_platforms:
        show_platforms(runs, traces, block, options.build_platforms, painter)
    return 0
