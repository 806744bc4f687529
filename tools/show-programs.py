#!/usr/bin/env python3
"""The road of every byte, from the real programs: what each program wrote
and how it ended; the C library calls its routines made, with their
conversion strings, arguments, bytes and results, and the write(2) calls
that reached the kernel, read by gdb from the running program; each
program's bytes on every platform preset that is built, side by side, with
the bytes that differ marked; and data-block's block by its labels.

With no program named, it shows the kit's four programs of build/default.
Name a program of your own as NAME=PATH (and give it standard input with
--input) to see the road of its bytes."""

import argparse
import concurrent.futures
import dataclasses
import os
import shutil
import subprocess
import sys

import data_block
import platforms
import render
import road

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KIT_PROGRAMS = ["two-numbers", "hello", "constant-multiples", "data-block"]


def say(line: str = "") -> None:
    print(line, flush=True)


def show_run(name: str, path: str, result: road.Run, painter: render.Painter) -> None:
    shown = os.path.relpath(path, ROOT) if os.path.abspath(path).startswith(ROOT + os.sep) else path
    say(f"{name}  ({shown})")
    say(f'  wrote        "{render.as_text(result.out)}"')
    say(f"  bytes        {painter.hex_bytes(result.out) or '(none)'}  ({len(result.out)} bytes)")
    say(f"  stderr       {painter.hex_bytes(result.err) or '(none)'}")
    say(f"  exit status  {result.status}")


def show_trace(trace: road.Trace, painter: render.Painter) -> None:
    if not trace.complete:
        say("  calls        not read: gdb did not see the program to its end")
        return
    if not trace.routines and not trace.calls:
        say("  calls        none: main called no routine of the kit and the C library's printf, scanf"
            " and fgets were not called")
    else:
        say("  calls, read by gdb from the running program at each routine and C library function:")
        lines = render.table(render.call_rows(trace, painter),
                             ("main called", "the C library received", "bytes", "result"))
        for line in lines:
            say(line)
    for line in render.write_lines(trace, painter, indent="  "):
        say(line)


def show_block(before: bytes, after: bytes, address: int, painter: render.Painter) -> None:
    say(f"  block        at {address:#x}, {len(before)} bytes, read by gdb when main starts and once it "
        "has returned")
    rows = render.block_label_rows(before, after, address, painter)
    for line in render.table(rows, ("label", "offset", "width", "holds", "before", "after", "")):
        say(line)
    for line in render.block_summary(before, after, address):
        say(f"    {line}")


def environment_of(platform) -> dict:
    return {**os.environ, **platform.wine_environment(ROOT)}


def platform_state(platform, build: bool):
    """None when the platform's programs can be shown, else why not."""
    built = all(os.path.exists(platform.program(ROOT, name)) for name in KIT_PROGRAMS)
    missing = platform.missing_tools(building=build and not built)
    if missing:
        return f"not shown: {' '.join(missing)} not found; Debian packages: {platform.packages}"
    if built:
        return None
    if not build:
        return (f"not built: cmake --preset {platform.preset} && cmake --build --preset {platform.preset}"
                ", or run this with --build-platforms")
    say(f"building {platform.preset} ...")
    for command in (["cmake", "--preset", platform.preset],
                    ["cmake", "--build", "--preset", platform.preset, "--target", *KIT_PROGRAMS]):
        done = subprocess.run(command, cwd=ROOT, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if done.returncode:
            return f"not shown: {' '.join(command)} failed:\n{done.stderr[-2000:]}"
    return None


def read_platform(platform):
    """Everything the side-by-side view shows of one platform; what could
    not be read is a note, never an error."""
    found = {"runs": {}, "traces": {}, "block": None, "notes": []}
    try:
        read_platform_into(platform, found)
    except (OSError, subprocess.SubprocessError, data_block.BlockReadError) as error:
        found["notes"].append(f"not read: {str(error).splitlines()[0]}")
    return found


def read_platform_into(platform, found) -> None:
    for name in KIT_PROGRAMS:
        found["runs"][name] = road.run_program(platform, ROOT, platform.program(ROOT, name))
        if name != "data-block":
            found["traces"][name] = road.trace_program(platform, ROOT, platform.program(ROOT, name))
    try:
        found["block"] = data_block.read_block(platform.program(ROOT, "data-block"), platform.gdb,
                                               platform.stub_emulator, environment_of(platform))
    except data_block.BlockReadError as error:
        found["notes"].append(f"block not read: {str(error).splitlines()[0]}")


def start_wine(platform) -> None:
    if platform.windows:
        os.makedirs(platform.wine_environment(ROOT)["WINEPREFIX"], exist_ok=True)
        subprocess.run(["wineserver", "-p"], env=environment_of(platform), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def stop_wine(platform) -> None:
    if platform.windows:
        subprocess.run(["wineserver", "-k"], env=environment_of(platform), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def same_calls(trace: road.Trace, reference: road.Trace) -> bool:
    def key(call):
        argument = call.get("argument", {})
        return (call.get("routine"), call["function"], call.get("conversion"), argument.get("number"),
                render.short_name(argument.get("name")), argument.get("text"), call.get("result"))
    return [key(c) for c in trace.calls] == [key(c) for c in reference.calls]


def show_platforms(native_runs, native_traces, native_block, build: bool, painter: render.Painter) -> None:
    say("The platforms side by side: the bytes that reach a file, the calls, and the block")
    say(f"  marked: bytes that differ from {platforms.NATIVE.title}'s"
        + ("" if painter.colour else ", in [ ]"))
    states = {p.preset: platform_state(p, build) for p in platforms.PLATFORMS[1:]}
    shown = [p for p in platforms.PLATFORMS[1:] if states[p.preset] is None]
    left_out = [p for p in platforms.PLATFORMS[1:] if states[p.preset] is not None]
    if left_out:
        say("  not shown:")
        for platform in left_out:
            say(f"    {platform.preset:<17} {platform.title}: {states[platform.preset]}")
    for platform in shown:
        start_wine(platform)
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            found = dict(zip([p.preset for p in shown], pool.map(read_platform, shown)))
    finally:
        for platform in shown:
            stop_wine(platform)
    for name in KIT_PROGRAMS:
        say(f"  {name}")
        results = [("default", platforms.NATIVE.title, native_runs[name].out, "")]
        for platform in shown:
            run = found[platform.preset]["runs"].get(name)
            if run is None:
                results.append((platform.preset, platform.title, None, "; ".join(found[platform.preset]["notes"])))
                continue
            note = "" if run.status == 0 else f"exit status {run.status}"
            if platform.windows and run.out != native_runs[name].out:
                note = (note + "; " if note else "") + "text mode: each 0a reaches the file as 0d 0a"
            results.append((platform.preset, platform.title, run.out, note))
        for line in render.table(render.platform_rows(native_runs[name].out, results, painter),
                                 ("preset", "platform", "bytes in the file"), indent="    "):
            say(line)
    if not shown:
        return
    say("  calls and write(2), read by each platform's debugger: gdb natively, gdb-multiarch through "
        "qemu's gdb stub or Wine's debugger (winedbg --gdb)")
    for platform in shown:
        parts = []
        for name in KIT_PROGRAMS[:-1]:
            trace = found[platform.preset]["traces"].get(name)
            if trace is None or not trace.complete:
                parts.append(f"{name}: not read")
                continue
            calls = render.plural(len(trace.calls), "call") + (", as natively" if same_calls(trace, native_traces[name])
                                                    else ", NOT as natively")
            if trace.no_writes:
                writes = "write(2) not read"
            else:
                total = sum(len(w["bytes"]) for w in trace.writes)
                writes = f"{render.plural(len(trace.writes), 'write')} of {render.plural(total, 'byte')}"
            parts.append(f"{name}: {calls}, {writes}")
        say(f"    {platform.preset:<17} " + "; ".join(parts))
        first = found[platform.preset]["traces"].get(KIT_PROGRAMS[0])
        if platform.windows and first is not None and first.no_writes:
            say(f"    {'':<17} write(2): {first.no_writes}")
    say("  data-block's block by its labels")
    if native_block:
        say(f"    {'default':<17} {render.block_changes(*native_block)}")
    for platform in shown:
        block = found[platform.preset]["block"]
        if block:
            say(f"    {platform.preset:<17} {render.block_changes(*block)}")
        for note in found[platform.preset]["notes"]:
            say(f"    {platform.preset:<17} {note}")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("programs", nargs="*", metavar="NAME=PATH",
                        help="programs to show; the kit's four of build/default when none is named")
    parser.add_argument("--input", default="", help="standard input for the programs, with \\n for a line feed")
    parser.add_argument("--gdb", default=shutil.which("gdb") or "", help="the gdb that reads native programs")
    parser.add_argument("--kit-dir", default=os.path.join(ROOT, "build", "default"),
                        help="the build of this machine whose four programs are shown (build/default)")
    parser.add_argument("--build-platforms", action="store_true",
                        help="build every platform preset whose tools are installed, then show it")
    parser.add_argument("--no-platforms", action="store_true", help="show this machine only")
    parser.add_argument("--colour", "--color", choices=("auto", "always", "never"), default="auto")
    options = parser.parse_args()

    colour = options.colour == "always" or (options.colour == "auto" and render.use_colour(sys.stdout))
    painter = render.Painter(colour)
    given = options.input.encode("latin-1").decode("unicode_escape").encode("latin-1")
    named = [entry.partition("=")[::2] for entry in options.programs]
    kit = not named
    if kit:
        named = [(name, os.path.join(options.kit_dir, name, name)) for name in KIT_PROGRAMS]
    native = dataclasses.replace(platforms.NATIVE, gdb=options.gdb or "gdb")
    runs, traces, block = {}, {}, None
    for name, path in named:
        runs[name] = road.run_program(native, ROOT, path, given)
        show_run(name, path, runs[name], painter)
        if not options.gdb:
            say("  calls        not read: gdb not found (Debian package gdb)")
        elif name != "data-block" or not kit:
            traces[name] = road.trace_program(native, ROOT, path, given)
            show_trace(traces[name], painter)
        if kit and name == "data-block":
            if options.gdb:
                block = data_block.read_block(path, options.gdb)
                show_block(*block, painter)
            else:
                say("  block        not read: gdb not found (Debian package gdb)")
        say()
    if kit and not options.no_platforms:
        show_platforms(runs, traces, block, options.build_platforms, painter)
    return 0


if __name__ == "__main__":
    sys.exit(main())
