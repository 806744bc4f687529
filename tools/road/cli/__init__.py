"""The main job's command: its options read (command_line), the programs
named, built or found, each read and drawn as the job goes (job), the whole
job drawn at its end where a format asks, and a learner's mistake said in
one line with status 2."""

import contextlib
import dataclasses
import os
import shutil
import signal
import sys

from road.binaries import executables
from road.cli import command_line, job
from road.render import words, text
from road import kit, model
from road.kit import own_program, platforms
from road.cli.job import Mistake
from road.readers import processes
from road.render import side_by_side


def native_program(path: str) -> str:
    """The resolved path of a program this machine runs, or a Mistake."""
    try:
        found = executables.examine(path)
    except executables.NotRunnable as error:
        raise Mistake(str(error)) from error
    if found.system != "linux" or found.machine != executables.this_machine():
        preset = executables.preset_for(found, platforms.FOREIGN)
        where = f"; the preset {preset} runs it: --platform {preset} shows it" if preset else ""
        if preset and not job.is_built(platforms.by_preset(preset)):
            where = f"; the preset {preset} runs it (cmake --preset {preset})"
        raise Mistake(
            f"{found.path} is a program for {found.system} on {found.machine}, not for this "
            f"machine{where}"
        )
    return found.path


def own_built(name: str, source: str, progress):
    """A source file of the user's, built against this machine's kit: its
    program's path, or the report of a source that did not build."""
    if not os.path.isfile(source):
        raise Mistake(f"{source}: no such source file")
    if kit.INSTALLED:
        missing = [tool for tool in BUILDING_TOOLS if not shutil.which(tool)]
        if missing:
            raise Mistake(
                f"{source}: {' and '.join(missing)} not found to build it; install Debian's "
                f"{' and '.join(BUILDING_PACKAGES[tool] for tool in missing)}"
            )
    elif not os.path.exists(os.path.join(platforms.NATIVE.build_dir, "vemla-targets.cmake")):
        raise Mistake("the kit is not built here: cmake --preset default && cmake --build --preset default")
    where = text.shown_path(os.path.abspath(source))
    progress.say(f"building {text.shown_name(name)} from {where} for this machine ...")
    try:
        return job.built_for(platforms.NATIVE, name, source)
    except OSError as error:
        raise Mistake(
            f"{text.shown_name(name)}: its build folder could not be made: {error.strerror}"
        ) from error


# What builds a user's source against an installed kit, and Debian's package of each.
BUILDING_PACKAGES = {"cmake": "cmake", "c++": "g++"}
BUILDING_TOOLS = tuple(BUILDING_PACKAGES)


def kit_dir_of(options) -> str:
    """The build whose programs are shown: --kit-dir's, or the kit's own."""
    return os.path.abspath(options.kit_dir) if options.kit_dir else platforms.NATIVE.build_dir


def kit_programs(options, progress) -> list:
    kit_dir = kit_dir_of(options)
    missing = [name for name in kit.PROGRAMS if not os.path.exists(platforms.NATIVE.program(name, kit_dir))]
    own_build = kit_dir == platforms.NATIVE.build_dir
    if options.build_platforms and own_build and job.wants_building(platforms.NATIVE):
        failed = job.build_platform(platforms.NATIVE, "this machine first", progress)
        if failed:
            raise Mistake(f"this machine's build failed: {failed}")
        missing = []
    if missing and kit.INSTALLED and not options.kit_dir:
        raise Mistake(
            f"the installed kit has no {missing[0]} at {platforms.NATIVE.program(missing[0])}: "
            "install the vemla package again"
        )
    if missing:
        raise Mistake(
            f"--kit-dir {text.shown_path(kit_dir)} holds no {missing[0]}: build it first "
            "(cmake --preset default && cmake --build --preset default), or give the build folder"
        )
    return [(name, platforms.NATIVE.program(name, kit_dir)) for name in kit.PROGRAMS]


class TextProgress(job.Progress):
    """The text report, drawn piece by piece as the job reads it."""

    def __init__(self, painter: words.Painter, by_platform: bool):
        self.painter = painter
        self.by_platform = by_platform

    def say(self, line: str) -> None:
        print(line, flush=True)

    def section(self, section) -> None:
        if self.by_platform:
            for line in text.section_heading(section):
                self.say(line)

    def program(self, report) -> None:
        # One write of many lines at a time and one flush at the program's
        # end: a flush a line cost as much as drawing it.
        write, chunk = sys.stdout.write, []
        for line in text.program_text(report, self.painter):
            chunk.append(line)
            if len(chunk) >= 1024:
                chunk.append("")
                write("\n".join(chunk))
                chunk = []
        if chunk:
            chunk.append("")
            write("\n".join(chunk))
        sys.stdout.flush()

    def side_by_side(self, native_title: str) -> None:
        for line in side_by_side.side_by_side_heading(native_title, self.painter):
            self.say(line)


class QuietProgress(job.Progress):
    """Beside a report drawn at the end: what the job does, on standard error."""

    def say(self, line: str) -> None:
        print(line, file=sys.stderr, flush=True)


def run_job(options, named: list, progress: job.Progress) -> model.JobReport:
    """The whole job for the options: every section and the side by side."""
    if options.platform is not None:
        return job.platform_job(options, named, progress)
    sources = {name: path for name, path in named if own_program.is_source(path)}
    if named:
        named = [(name, own_built(name, path, progress) if name in sources else path) for name, path in named]
        here_only = options.no_platforms or not any(
            not job.platform_state(p, options.build_platforms) for p in platforms.FOREIGN
        )
        failed = [(sources[name], path.not_built) for name, path in named if not_built(path)]
        if failed and here_only:
            # Nowhere else to show it: a source that does not build here is the user's mistake.
            raise Mistake(f"{failed[0][0]} did not build: {failed[0][1]}")
        named = [(name, path if not_built(path) else native_program(path)) for name, path in named]
    else:
        named = kit_programs(options, progress)
    native = dataclasses.replace(platforms.NATIVE, debugger=options.gdb)
    sections = (job.read_section(native, named, options, progress, kit_block=not options.programs),)
    side = None
    if not options.no_platforms and platforms.FOREIGN and (not options.programs or sources):
        # A program of this machine's alone has no counterpart on another
        # platform: the sources' programs are built and shown side by side.
        side = job.side_by_side(options, progress, sources or None)
        natives = model.first_runs(sections[0].programs)
        shown = [report for report in natives if not sources or report.name in sources]
        if isinstance(progress, TextProgress):
            only_here = [name for name, _ in named if sources and name not in sources]
            for line in side_by_side.only_here_lines(only_here) + side_by_side.side_by_side_lines(
                side, shown, progress.painter
            ):
                progress.say(line)
        nowhere = built_nowhere(sections[0], side)
        if nowhere:
            raise Mistake(f"{sources[nowhere.name]} did not build on any platform: {nowhere.not_built}")
    return model.JobReport(sections, side)


def not_built(path) -> bool:
    return isinstance(path, model.ProgramReport) and bool(path.not_built)


def built_nowhere(section, side):
    """The first program of this machine's that built on no platform shown, or None."""
    for report in section.programs:
        if not report.not_built:
            continue
        columns = [column for column in side.columns if not column.not_shown]
        theirs = [next((p for p in c.programs if p.name == report.name), None) for c in columns]
        if all(other is None or other.not_built for other in theirs):
            return report
    return None


def with_machine_code(report, options):
    native_build = kit_dir_of(options) if not options.programs else ""
    return dataclasses.replace(report, machine_code=job.machine_code_of(report, native_build))


def writable_page(path: str) -> None:
    """A Mistake, before any program runs, where the page could not be written."""
    folder = os.path.dirname(os.path.abspath(path))
    if os.path.isdir(path):
        raise Mistake(f"--html: {path} is a folder; give the page's file")
    if not os.path.isdir(folder):
        raise Mistake(f"--html: {path}: no folder {folder}")
    if not os.access(folder, os.W_OK) or (os.path.exists(path) and not os.access(path, os.W_OK)):
        raise Mistake(f"--html: {path} cannot be written: permission denied")


def write_page(report, path: str) -> None:
    try:
        with open(path, "w", encoding="utf-8") as stream:
            command_line.write_page(report, stream)
    except OSError as error:
        raise Mistake(f"--html: {path}: {error.strerror}") from error


def unread_lines(report: model.JobReport) -> list:
    """A line for each program of this machine's of which nothing could be read."""
    return [
        f"{text.shown_name(program.name)}{' at a terminal' if program.terminal else ''}: nothing of it "
        f"could be read: {program.reader} failed: " + program.not_traced
        for program in report.sections[0].programs
        if job.nothing_read(program)
    ]


class Ended(Exception):
    """The job was told to end by a signal; every session is ended already."""

    def __init__(self, number: int):
        super().__init__(number)
        self.number = number


ENDING_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)


def end_on_signal(number, _frame) -> None:
    for each in ENDING_SIGNALS:
        signal.signal(each, signal.SIG_IGN)  # one end, however many signals come
    processes.PROCESSES.end_all()
    raise Ended(number)


def run(arguments) -> int:
    """The job, its exit status: 2 where nothing of a named program could be read."""
    options = command_line.parse_options(arguments)
    colour = options.colour == "always" or (options.colour == "auto" and words.use_colour(sys.stdout))
    painter = words.Painter(colour and options.format == "text", utf8=words.use_utf8(sys.stdout))
    options.given = command_line.input_for_terminal(options, command_line.given_input(options))
    if options.html:
        writable_page(options.html)
    named = command_line.named_programs(options)
    options.gdb = command_line.checked_gdb(options)
    if not options.gdb:
        raise Mistake("gdb not found: install Debian's gdb package, or give its path with --gdb")
    if options.format in command_line.RENDERERS:
        report = with_machine_code(run_job(options, named, QuietProgress()), options)
        command_line.RENDERERS[options.format](report, sys.stdout)
    else:
        report = run_job(options, named, TextProgress(painter, options.platform is not None))
        if options.machine_code or options.html:
            report = with_machine_code(report, options)
        if options.machine_code:
            # This machine's, or with --platform each preset's: the page and
            # the JSON have every shown preset's.
            wanted = [platforms.NATIVE.preset] if options.platform is None else job.shown_presets(report)
            codes = [code for code in report.machine_code if code.preset in wanted]
            for line in text.machine_code_lines(codes, painter):
                print(line)
    if options.html:
        write_page(report, options.html)
    unread = unread_lines(report) if options.platform is None else []
    for line in unread:
        print(f"{command_line.command()}: {line}", file=sys.stderr)
    return 2 if unread else 0


def main(arguments=None) -> int:
    for number in ENDING_SIGNALS:
        signal.signal(number, end_on_signal)
    try:
        return run(arguments)
    except Mistake as mistake:
        print(f"{command_line.command()}: {mistake}", file=sys.stderr)
        return 2
    except processes.NotStarted as error:
        print(f"{command_line.command()}: {error}", file=sys.stderr)
        return 2
    except BrokenPipeError:
        # Whoever read the output has closed the pipe: end quietly.
        with contextlib.suppress(OSError):
            os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return 0
    except Ended as ended:
        name = signal.Signals(ended.number).name
        with contextlib.suppress(OSError):  # a terminal that hung up takes no line
            print(
                f"{command_line.command()}: ended by {name}; gdb and the programs it ran are ended",
                file=sys.stderr,
            )
        return 128 + ended.number
