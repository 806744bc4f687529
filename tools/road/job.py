"""The job's runs: this machine's programs, each platform's, and the
platforms side by side, each read once into the model (road.model). What
is read is handed to a Progress as it comes, so that the text report can
draw each program as soon as it has run; the whole JobReport is returned
at the end, for the renderers that draw it in one piece."""

import concurrent.futures
import contextlib
import os
import subprocess
import time

from . import debugger, kit, model, own_program, platforms, reading, runner

BLOCK_PROGRAM = kit.BLOCK_PROGRAM


class Mistake(Exception):
    """A mistake of the user's: one line says what was wrong and what to do."""


class Progress:
    """What the job says while it runs; by default, nothing."""

    def say(self, line: str) -> None:
        pass

    def section(self, section: model.Section) -> None:
        """A platform's section begins (--platform)."""

    def program(self, report: model.ProgramReport) -> None:
        """A program has been read."""

    def side_by_side(self, native_title: str) -> None:
        """The platforms side by side begin."""


def nothing_read(report: model.ProgramReport) -> bool:
    """gdb failed, and neither how the program ended nor anything it did was read."""
    ending = report.ending
    return report.debugger_failed and ending.status is None and not ending.signal and not ending.stopped_after


def platform_state(platform, build: bool) -> str:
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


def build_platform(platform, place: str, progress: Progress) -> str:
    """Builds the platform's programs, saying so; "" when that worked."""
    started = time.monotonic()
    progress.say(f"building {platform.preset} ({place}) ...")
    for command in (
        ["cmake", "--preset", platform.preset],
        ["cmake", "--build", "--preset", platform.preset, "--target", *kit.PROGRAMS],
    ):
        try:
            done = subprocess.run(
                command,
                cwd=kit.ROOT,
                stdout=subprocess.DEVNULL,
                stderr=subprocess.PIPE,
                text=True,
                check=False,
            )
        except OSError as error:
            return f"not shown: {command[0]} could not be started: {error.strerror}"
        if done.returncode:
            last = [line for line in done.stderr.splitlines() if line.strip()][-1:] or ["(no message)"]
            return f"not shown: {' '.join(command)} failed: {last[0]}"
    progress.say(f"built {platform.preset} in {time.monotonic() - started:.0f} s")
    return ""


def read_one(platform, name: str, path: str, options, kit_block: bool) -> model.ProgramReport:
    """One program read as the options ask; its block where it is the kit's
    data-block."""
    return reading.read_program(
        platform,
        name,
        path,
        options.given,
        max_calls=options.max_calls,
        timeout=options.timeout,
        block_wanted=kit_block and name == BLOCK_PROGRAM,
        cwd=options.cwd,
        arguments=options.arguments,
    )


def read_section(platform, programs, options, progress: Progress, kit_block: bool) -> model.Section:
    """Each of programs ((name, path) pairs) read on the platform, handed
    to progress as it comes. kit_block: the kit's own data-block is among
    them, and its block is read."""
    section = model.Section(platform.preset, platform.title, platform.debugger, platform.stub, ())
    progress.section(section)
    reports = []
    with runner.wine_server(platform):
        for name, path in programs:
            report = read_one(platform, name, path, options, kit_block)
            progress.program(report)
            reports.append(report)
    return model.Section(section.preset, section.title, section.debugger, section.stub, tuple(reports))


def read_column(platform, programs: dict, options, kit_block: bool) -> model.PlatformColumn:
    """A platform beside this machine: each of programs (name -> its path
    there) read once; what could not be read is a note, never an error."""
    reports, notes = [], []
    try:
        for name, path in programs.items():
            reports.append(read_one(platform, name, path, options, kit_block))
    except (OSError, subprocess.SubprocessError, debugger.DebuggerError) as error:
        notes.append(f"not read: {str(error).splitlines()[0]}")
    return model.PlatformColumn(
        platform.preset, platform.title, platform.windows, tuple(reports), notes=tuple(notes)
    )


def programs_on(platform, sources) -> dict:
    """name -> path on platform: the kit's programs, or the user's built
    from sources (name -> source file); BuildFailed where one did not build."""
    if sources is None:
        return {name: platform.program(name) for name in kit.PROGRAMS}
    return {name: own_program.build(platform, name, source) for name, source in sources.items()}


def side_by_side(options, progress: Progress, sources=None) -> model.SideBySide:
    """The platforms beside this machine: the kit's programs, or the user's
    own, built from sources for each built platform."""
    native = platforms.NATIVE
    progress.side_by_side(native.title)
    states = {p.preset: platform_state(p, options.build_platforms) for p in platforms.FOREIGN}
    to_build = [
        p
        for p in platforms.FOREIGN
        if not states[p.preset] and not all(os.path.exists(p.program(n)) for n in kit.PROGRAMS)
    ]
    for number, platform in enumerate(to_build, 1):
        states[platform.preset] = build_platform(platform, f"{number} of {len(to_build)}", progress)
    programs = {}
    for platform in platforms.FOREIGN:
        if states[platform.preset]:
            continue
        try:
            programs[platform.preset] = programs_on(platform, sources)
        except own_program.BuildFailed as error:
            states[platform.preset] = f"not shown: the program did not build: {error}"
    shown = [p for p in platforms.FOREIGN if not states[p.preset]]
    kit_block = sources is None
    with contextlib.ExitStack() as stack:
        for platform in shown:
            stack.enter_context(runner.wine_server(platform))
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            found = dict(
                zip(
                    [p.preset for p in shown],
                    pool.map(lambda p: read_column(p, programs[p.preset], options, kit_block), shown),
                )
            )
    columns = tuple(
        found.get(p.preset) or model.PlatformColumn(p.preset, p.title, p.windows, not_shown=states[p.preset])
        for p in platforms.FOREIGN
    )
    return model.SideBySide(native.preset, native.title, columns, with_block=kit_block)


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
