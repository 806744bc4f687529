"""The main job's command line: the road of every byte, from the real
programs. Each program runs once, under gdb, and everything shown of it
comes from that run: what it wrote to standard output and error and how it
ended; every C library stdio call it made, with the routine of the kit that
made it or the function that called the C library directly, its conversion
string, arguments, bytes and result; the write(2) calls; and for data-block
its block by its labels. Then each program's bytes on every platform preset
that is built, side by side, with the bytes that differ marked.

With no program named, it shows the kit's programs of build/default. Name a
program of your own as NAME=PATH (a bare name is a file in the current
folder), and give it standard input with --input or --input-file. It runs
as it would run without the job: in the job's folder (or --cwd's), with
the job's environment, and with the arguments after --:

    show-programs.py scores=./scores --cwd data -- --top 3 "two words"

gives ./scores the arguments --top, 3 and two words, each as it is."""

import argparse
import contextlib
import dataclasses
import os
import re
import shutil
import signal
import sys

from road.binaries import executables
from road.cli import job
from road.render import json_report, page, words, text
from road import kit
from road.kit import own_program, platforms
from road.readers import choice
from road.cli.job import Mistake
from road.readers import program_run
from road.readers import processes

# The formats drawn once the whole job has run; text is drawn as it goes.
RENDERERS = {"json": json_report.write, "html": page.write}

ESCAPE = re.compile(r"\\(x[0-9A-Fa-f]{2}|[nt0\\rab]|.?)", re.DOTALL)
SIMPLE_ESCAPES = {"n": b"\n", "t": b"\t", "0": b"\0", "\\": b"\\", "r": b"\r", "a": b"\a", "b": b"\b"}


def decode_input(text: str) -> bytes:
    """--input's text as UTF-8 bytes, with \\n, \\t, \\r, \\a, \\b, \\\\, \\0 and
    \\xHH as escapes; any other backslash is a Mistake."""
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


class Parser(argparse.ArgumentParser):
    def error(self, message: str):
        raise Mistake(f"{message} (see --help)")


def parser() -> Parser:
    parser = Parser(
        prog="show-programs.py",
        usage="%(prog)s [options] [NAME=PATH ...] [-- ARGUMENT ...]",
        description=__doc__,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument(
        "programs",
        nargs="*",
        metavar="NAME=PATH",
        help="programs to show; the kit's programs of build/default when none is named",
    )
    given = parser.add_mutually_exclusive_group()
    given.add_argument(
        "--input",
        help="standard input as text, UTF-8, with \\n, \\t, \\r, \\0, \\a, \\b, \\\\ and \\xHH escapes",
    )
    given.add_argument(
        "--input-file",
        metavar="FILE",
        help="standard input: a file's bytes exactly; - for this job's own standard input",
    )
    parser.add_argument(
        "--max-calls",
        type=int,
        default=None,
        metavar="N",
        help="trace the first N calls, then let the program run free (default "
        f"{choice.RECORDER.default_max_calls} with the recorder, "
        f"{choice.GDB.default_max_calls} with gdb; 0: no bound)",
    )
    parser.add_argument(
        "--reader",
        choices=choice.READERS,
        default="auto",
        help="what reads the calls: auto, the recorder inside the program wherever it serves (Linux "
        "programs on glibc, natively and under qemu) and gdb elsewhere and for the block; or gdb alone",
    )
    parser.add_argument(
        "--timeout",
        type=float,
        default=program_run.DEFAULT_TIMEOUT,
        metavar="SECONDS",
        help=f"stop a program that has not ended by then (default {program_run.DEFAULT_TIMEOUT:g})",
    )
    add_platform_options(parser)
    return parser


def add_platform_options(parser) -> None:
    """Where the programs run, which debugger and build, which platforms,
    and how the report is drawn."""
    parser.add_argument(
        "--cwd",
        metavar="DIR",
        default="",
        help="the folder the named programs run in, where they open files by a relative path "
        "(default: this job's own)",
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
    parser.add_argument(
        "--machine-code",
        action="store_true",
        help="show each routine's machine code too: this machine's, or each preset's with --platform",
    )
    parser.add_argument(
        "--html",
        metavar="FILE",
        help="write the whole job as one page to FILE too, to open in a browser (docs/page.md)",
    )
    parser.add_argument("--colour", "--color", choices=("auto", "always", "never"), default="auto")
    parser.add_argument(
        "--format",
        choices=("text", *RENDERERS),
        default="text",
        help="text, drawn as the job goes; json: the whole job as one document (docs/report.md); "
        "html: the whole job as one page (docs/page.md)",
    )


def split_arguments(arguments: list) -> tuple:
    """(the job's own arguments, the programs' after the first --)."""
    if "--" not in arguments:
        return arguments, []
    at = arguments.index("--")
    return arguments[:at], arguments[at + 1 :]


def parse_options(arguments=None):
    own, for_programs = split_arguments(sys.argv[1:] if arguments is None else list(arguments))
    options = parser().parse_args(own)
    options.arguments = tuple(for_programs)
    if for_programs and not options.programs:
        raise Mistake("-- ARGUMENT ...: the arguments go to programs named as NAME=PATH; name one")
    broken = next((argument for argument in for_programs if "\n" in argument), None)
    if broken is not None:
        # gdb's run takes one line: a line break would end the command there.
        raise Mistake(
            f"-- {text.shown_name(broken)}: an argument with a line break cannot go through gdb's run"
        )
    if options.cwd:
        if not os.path.isdir(options.cwd):
            raise Mistake(f"--cwd: {options.cwd} is no folder here")
        options.cwd = os.path.abspath(options.cwd)
    if options.max_calls is not None and options.max_calls < 0:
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
        if name in dict(named):
            raise Mistake(
                f"{text.shown_name(name)} names two programs ({dict(named)[name]} and {path}): "
                "give each its own NAME"
            )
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
    if not os.path.exists(os.path.join(platforms.NATIVE.build_dir, "vemla-targets.cmake")):
        raise Mistake("the kit is not built here: cmake --preset default && cmake --build --preset default")
    where = text.shown_path(os.path.abspath(source))
    progress.say(f"building {text.shown_name(name)} from {where} for this machine ...")
    try:
        return job.built_for(platforms.NATIVE, name, source)
    except OSError as error:
        raise Mistake(
            f"{text.shown_name(name)}: its build folder could not be made: {error.strerror}"
        ) from error


def kit_programs(options, progress) -> list:
    kit_dir = os.path.abspath(options.kit_dir)
    missing = [name for name in kit.PROGRAMS if not os.path.exists(platforms.NATIVE.program(name, kit_dir))]
    if missing and options.build_platforms and kit_dir == platforms.NATIVE.build_dir:
        failed = job.build_platform(platforms.NATIVE, "this machine first", progress)
        if failed:
            raise Mistake(f"this machine's build failed: {failed}")
        missing = []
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
        for line in text.program_lines(report, self.painter):
            self.say(line)

    def side_by_side(self, native_title: str) -> None:
        for line in text.side_by_side_heading(native_title, self.painter):
            self.say(line)


class QuietProgress(job.Progress):
    """Beside a report drawn at the end: what the job does, on standard error."""

    def say(self, line: str) -> None:
        print(line, file=sys.stderr, flush=True)


def run_job(options, named: list, progress: job.Progress) -> job.model.JobReport:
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
    if not options.no_platforms and (not options.programs or sources):
        # A program of this machine's alone has no counterpart on another
        # platform: the sources' programs are built and shown side by side.
        side = job.side_by_side(options, progress, sources or None)
        shown = [report for report in sections[0].programs if not sources or report.name in sources]
        if isinstance(progress, TextProgress):
            only_here = [name for name, _ in named if sources and name not in sources]
            for line in text.only_here_lines(only_here) + text.side_by_side_lines(
                side, shown, progress.painter
            ):
                progress.say(line)
        nowhere = built_nowhere(sections[0], side)
        if nowhere:
            raise Mistake(f"{sources[nowhere.name]} did not build on any platform: {nowhere.not_built}")
    return job.model.JobReport(sections, side)


def not_built(path) -> bool:
    return isinstance(path, job.model.ProgramReport) and bool(path.not_built)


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
    native_build = os.path.abspath(options.kit_dir) if not options.programs else ""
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
            page.write(report, stream)
    except OSError as error:
        raise Mistake(f"--html: {path}: {error.strerror}") from error


def unread_lines(report: job.model.JobReport) -> list:
    """A line for each program of this machine's of which nothing could be read."""
    return [
        f"{text.shown_name(program.name)}: nothing of it could be read: gdb failed: {program.not_traced}"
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
    options = parse_options(arguments)
    colour = options.colour == "always" or (options.colour == "auto" and words.use_colour(sys.stdout))
    painter = words.Painter(colour and options.format == "text", utf8=words.use_utf8(sys.stdout))
    options.given = given_input(options)
    if options.html:
        writable_page(options.html)
    named = named_programs(options)
    options.gdb = checked_gdb(options)
    if not options.gdb:
        raise Mistake("gdb not found: install Debian's gdb package, or give its path with --gdb")
    if options.format in RENDERERS:
        report = with_machine_code(run_job(options, named, QuietProgress()), options)
        RENDERERS[options.format](report, sys.stdout)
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
        print(f"show-programs.py: {line}", file=sys.stderr)
    return 2 if unread else 0


def main(arguments=None) -> int:
    for number in ENDING_SIGNALS:
        signal.signal(number, end_on_signal)
    try:
        return run(arguments)
    except Mistake as mistake:
        print(f"show-programs.py: {mistake}", file=sys.stderr)
        return 2
    except processes.NotStarted as error:
        print(f"show-programs.py: {error}", file=sys.stderr)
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
                f"show-programs.py: ended by {name}; gdb and the programs it ran are ended", file=sys.stderr
            )
        return 128 + ended.number
