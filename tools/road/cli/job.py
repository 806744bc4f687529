"""The job's runs: this machine's programs, each platform's, and the
platforms side by side, each read once into the model (road.model). What
is read is handed to a Progress as it comes, so that the text report can
draw each program as soon as it has run; the whole JobReport is returned
at the end, for the renderers that draw it in one piece."""

import contextlib
import os
import shutil
import subprocess
import time

from road.binaries import executables
from road import kit, model
from road.kit import own_program, platforms
from road.readers import choice as reading
from road.readers.recorder import linux, windows
from road.readers import processes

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
    """The reader failed, and neither how the program ended nor anything it did was read."""
    ending = report.ending
    return report.debugger_failed and ending.status is None and not ending.signal and not ending.stopped_after


def targets_of(platform) -> tuple:
    """All a preset's build gives the road: its programs and the recorder
    that reads them, and on Windows the launcher that starts the traced
    program with the job's input and output."""
    recorder = windows.TARGET if platform.windows else linux.TARGET
    return (*kit.PROGRAMS, recorder, *((processes.LAUNCHER,) if platform.windows else ()))


def is_built(platform) -> bool:
    programs = all(os.path.exists(platform.program(name)) for name in kit.PROGRAMS)
    return programs and not (platform.windows and not processes.launcher_of(platform))


def has_its_recorder(platform) -> bool:
    """Whether the preset's build holds the recorder, without which gdb
    reads each of its programs, and on a stub lets go at a thread's start."""
    return bool((windows if platform.windows else linux).library_of(platform))


def wants_building(platform) -> bool:
    """Whether --build-platforms has more of the preset's road to build and
    its compilers to build it."""
    built = is_built(platform) and has_its_recorder(platform)
    return not built and all(shutil.which(compiler) for compiler in platform.compilers)


def platform_state(platform, build: bool) -> str:
    """ "" when the platform's programs can be shown or built, else why not."""
    built = is_built(platform)
    missing = platform.missing_tools(building=build and not built)
    if missing:
        return f"not shown: {' '.join(missing)} not found; Debian packages: {' '.join(platform.packages)}"
    if built or build:
        return ""
    if all(os.path.exists(platform.program(name)) for name in kit.PROGRAMS):
        return f"not shown: {processes.missing_launcher(platform)}"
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
        ["cmake", "--build", "--preset", platform.preset, "--target", *targets_of(platform)],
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


def terminal_runs(options, beside: bool = False) -> tuple:
    """Whether each of a program's runs is at a terminal: one run, on files
    or with --terminal at one; with --file-and-terminal two, on files then
    at a terminal. beside: a platform beside this machine, which runs once,
    as this machine's first run, so that the platforms side by side compare
    like runs."""
    if getattr(options, "file_and_terminal", False):
        return (False,) if beside else (False, True)
    return (bool(getattr(options, "terminal", False)),)


def read_one(platform, name: str, path, options, kit_block: bool, at_terminal=False) -> model.ProgramReport:
    """One program read as the options ask, at a terminal or not; its
    block where it is the kit's data-block. path may be the report of a
    source that did not build there, which is the program's report as it
    stands."""
    if isinstance(path, model.ProgramReport):
        return path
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
        reader=getattr(options, "reader", "auto"),
        at_terminal=at_terminal,
    )


def read_section(platform, programs, options, progress: Progress, kit_block: bool) -> model.Section:
    """Each of programs ((name, path) pairs) read on the platform, handed
    to progress as it comes. kit_block: the kit's own data-block is among
    them, and its block is read."""
    section = model.Section(platform.preset, platform.title, platform.debugger, platform.stub, ())
    progress.section(section)
    reports = []
    with processes.wine_server(platform):
        for name, path in programs:
            for at_terminal in terminal_runs(options):
                if at_terminal and isinstance(path, model.ProgramReport):
                    continue  # a source that did not build has its one report
                report = read_one(platform, name, path, options, kit_block, at_terminal)
                progress.program(report)
                reports.append(report)
    return model.Section(section.preset, section.title, section.debugger, section.stub, tuple(reports))


def read_column(platform, programs: dict, options, kit_block: bool) -> model.PlatformColumn:
    """A platform beside this machine: each of programs (name -> its path
    there) read once; what could not be read is a note, never an error."""
    reports, notes = [], []
    try:
        (at_terminal,) = terminal_runs(options, beside=True)
        for name, path in programs.items():
            reports.append(read_one(platform, name, path, options, kit_block, at_terminal))
    except (OSError, subprocess.SubprocessError, processes.NotStarted) as error:
        notes.append(f"not read: {str(error).splitlines()[0]}")
    return model.PlatformColumn(
        platform.preset, platform.title, platform.windows, tuple(reports), notes=tuple(notes)
    )


def built_for(platform, name: str, source: str):
    """The program built from source for platform: its path, or, where it did
    not build, its report that says why."""
    try:
        return own_program.build(platform, name, source)
    except own_program.BuildFailed as error:
        return model.not_built(name, source, platform.preset, str(error))


def programs_on(platform, sources, progress: Progress) -> dict:
    """name -> path on platform: the kit's programs, or the user's built
    from sources (name -> source file), a report where one did not build."""
    if sources is None:
        return {name: platform.program(name) for name in kit.PROGRAMS}
    found = {}
    for name, source in sources.items():
        progress.say(f"building {name} from {source} for {platform.preset} ...")
        found[name] = built_for(platform, name, source)
    return found


def side_by_side(options, progress: Progress, sources=None) -> model.SideBySide:
    """The platforms beside this machine: the kit's programs, or the user's
    own, built from sources for each built platform."""
    native = platforms.NATIVE
    progress.side_by_side(native.title)
    states = {p.preset: platform_state(p, options.build_platforms) for p in platforms.FOREIGN}
    to_build = [p for p in platforms.FOREIGN if not states[p.preset] and wants_building(p)]
    for number, platform in enumerate(to_build, 1):
        states[platform.preset] = build_platform(platform, f"{number} of {len(to_build)}", progress)
    programs = {
        p.preset: programs_on(p, sources, progress) for p in platforms.FOREIGN if not states[p.preset]
    }
    shown = [p for p in platforms.FOREIGN if not states[p.preset]]
    kit_block = sources is None
    with contextlib.ExitStack() as stack:
        for platform in shown:
            stack.enter_context(processes.wine_server(platform))
        import concurrent.futures  # only where other platforms run beside this machine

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


def shown_presets(report: model.JobReport) -> list:
    """The presets whose programs a report shows, in its order."""
    presets = [section.preset for section in report.sections]
    if report.side_by_side is not None:
        presets += [column.preset for column in report.side_by_side.columns if not column.not_shown]
    return presets


def machine_code_of(report: model.JobReport, native_build: str = "") -> tuple:
    """Each routine's machine code on every preset the report shows; this
    machine's from native_build where the job read another build."""
    # Its disassembler's tables: for the JSON, the page and --machine-code only.
    from road.kit import machine_code

    return tuple(
        machine_code.read_platform(
            platforms.by_preset(preset), native_build if preset == platforms.NATIVE.preset else ""
        )
        for preset in shown_presets(report)
    )


def chosen_platforms(choice: str, named: bool = False, sources: bool = False) -> list:
    """The platforms --platform names, each with its tools, and built where
    the kit's programs are shown or sources are built against its kit
    (named: programs of the user's are, sources among them)."""
    names = [p.preset for p in platforms.FOREIGN]
    if choice == "all":
        chosen = [p for p in platforms.FOREIGN if not platform_state(p, build=False)]
        if not chosen:
            raise Mistake(
                "--platform all: no platform preset is built; build one, or run with --build-platforms"
            )
        return chosen
    if choice not in names:
        shown = f"{choice} is no platform preset" if choice else "give a preset"
        raise Mistake(f"--platform: {shown}; the presets are {', '.join(names)}, or all")
    platform = platforms.by_preset(choice)
    missing = platform.missing_tools()
    state = (
        f"not shown: {' '.join(missing)} not found; Debian packages: {' '.join(platform.packages)}"
        if named and missing
        else platform_state(platform, build=False)
        if not named or sources
        else ""
    )
    if state:
        raise Mistake(f"--platform {choice}: {state}")
    return [platform]


def machine_of(platform) -> tuple:
    """(system, instruction set) of the programs a preset runs."""
    if platform.windows:
        return "windows", platform.triple.partition("-")[0]
    if not platform.stub and platform is platforms.NATIVE:
        return "linux", executables.this_machine()
    return "linux", platform.preset.rpartition("-")[2]


def checked_for(platform, path: str) -> str:
    """The resolved path of a program the preset runs and the road can read
    there, or a Mistake naming the preset that runs it."""
    where = f"--platform {platform.preset}"
    try:
        found = executables.examine(path)
    except executables.NotRunnable as error:
        raise Mistake(f"{where}: {error}") from error
    if (found.system, found.machine) != machine_of(platform):
        native = (found.system, found.machine) == machine_of(platforms.NATIVE)
        runs = executables.preset_for(found, platforms.FOREIGN)
        instead = (
            "; it runs without --platform"
            if native
            else f"; the preset {runs} runs it: --platform {runs} shows it"
            if runs
            else ""
        )
        raise Mistake(
            f"{where}: {found.path} is a program for {found.system} on {found.machine}, not for "
            f"{platform.title}{instead}"
        )
    if platform.windows and not processes.launcher_of(platform, found.path):
        raise Mistake(f"{where}: {processes.missing_launcher(platform)}")
    return found.path


def programs_for(platform, named: list, progress: Progress) -> list:
    """(name, path) on the preset of each program named: a source built for
    it, or a program checked as the preset's; a source that did not build
    has its report in place of a path."""
    if not named:
        return [(name, platform.program(name)) for name in kit.PROGRAMS]
    programs = []
    for name, path in named:
        if own_program.is_source(path):
            if not os.path.isfile(path):
                raise Mistake(f"{path}: no such source file")
            progress.say(f"building {name} from {path} for {platform.preset} ...")
            path = built_for(platform, name, path)
        programs.append(
            (name, path if isinstance(path, model.ProgramReport) else checked_for(platform, path))
        )
    return programs


def none_built(programs) -> str:
    """The first source's error where no program of programs built, else ""."""
    failed = [path.not_built for _, path in programs if isinstance(path, model.ProgramReport)]
    return failed[0] if programs and len(failed) == len(programs) else ""


def platform_job(options, named: list, progress: Progress) -> model.JobReport:
    """--platform: each preset named, its whole report as this machine's; a
    source that does not build for one is said so there, and shown where it
    builds."""
    named = [(name, os.path.abspath(path)) for name, path in named]
    if getattr(options, "platform_dir", None):
        platforms.use_build_dir(options.platform, options.platform_dir)
    sources = any(own_program.is_source(path) for _, path in named)
    chosen = chosen_platforms(options.platform, bool(named), sources)
    plans = [(platform, programs_for(platform, named, progress)) for platform in chosen]
    failed = [none_built(programs) for _, programs in plans]
    if all(failed):
        where = f"--platform {chosen[0].preset}" if len(chosen) == 1 else "--platform all: on no preset"
        raise Mistake(f"{where}: the program did not build: {failed[0]}")
    sections = tuple(read_section(p, programs, options, progress, not named) for p, programs in plans)
    return model.JobReport(sections, by_platform=True)
