"""The main job's command line, as the source tree's show-programs.py and
the installed vemla-road take it: the same options, each named once here,
read by --help, the man page and the completion (road.cli.manual)."""

import argparse
import os
import re
import shutil
import sys

from road import kit
from road.cli.job import Mistake
from road.kit import platforms
from road.readers import choice, program_run, terminal
from road.render import text


# The renderers of JSON and the page are imported only by a run that draws
# them: a text run does without their cost at every start.
def write_json(report, stream) -> None:
    from road.render import json_report

    json_report.write(report, stream)


def write_page(report, stream) -> None:
    from road.render import page

    page.write(report, stream)


# The formats drawn once the whole job has run; text is drawn as it goes.
RENDERERS = {"json": write_json, "html": write_page}


# The installed command's name, and the source tree's door to the same job.
INSTALLED_COMMAND = "vemla-road"
TREE_COMMAND = "show-programs.py"


def command() -> str:
    """The name the job goes by where it runs."""
    return INSTALLED_COMMAND if kit.INSTALLED else TREE_COMMAND


DESCRIPTION = """The road of every byte, from the real programs. Each program runs
once, read by the recorder inside it or by gdb, and everything shown of it
comes from that run: what it wrote to standard output and error and how it
ended; every C library stdio call it made, with the routine of the kit that
made it or the function that called the C library directly, its conversion
string, arguments, bytes and result; the write(2) calls; and for data-block
its block by its labels. {beside}

With no program named, it shows the kit's programs{kit}. Name a
program of your own as NAME=PATH (a bare name is a file in the current
folder), and give it standard input with --input or --input-file. It runs
as it would run without the job: in the job's folder (or --cwd's), with
the job's environment, and with the arguments after --:

    {command} scores=./scores --cwd data -- --top 3 "two words"

gives ./scores the arguments --top, 3 and two words, each as it is."""
# Where the kit's own programs are shown from, when none is named.
SHOWN_KITS = {True: " as installed", False: " of build/default"}
# What is shown beside this machine: the platform presets, which only a
# source tree builds.
BESIDE = {
    False: "Then each program's bytes on every platform preset\nthat is built, side by side, "
    "with the bytes that differ marked.",
    True: "The other platform presets are built and shown\nby show-programs.py in the kit's " "source tree.",
}
# What needs the kit's source tree, which an installed kit has not: the
# other platform presets are built there.
TREE_ONLY = ("--build-platforms", "--platform", "--platform-dir")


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


def parser(installed=None) -> Parser:
    """The command's options: the installed command's, or the source tree's;
    where it runs, by default."""
    installed = bool(kit.INSTALLED) if installed is None else installed
    command = INSTALLED_COMMAND if installed else TREE_COMMAND
    parser = Parser(
        prog=command,
        usage="%(prog)s [options] [NAME=PATH ...] [-- ARGUMENT ...]",
        description=DESCRIPTION.format(command=command, kit=SHOWN_KITS[installed], beside=BESIDE[installed]),
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {kit.version()}")
    parser.add_argument(
        "programs",
        nargs="*",
        metavar="NAME=PATH",
        help=f"programs to show; the kit's programs{SHOWN_KITS[installed]} when none is named",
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
    at = parser.add_mutually_exclusive_group()
    at.add_argument(
        "--terminal",
        action="store_true",
        help="run each program at pseudo-terminals the job owns, as at the console: standard input, output "
        "and error are terminals, so standard output is line-buffered and flushed before each read; "
        "the input is typed a line at a time and ended by an end-of-file (^D)",
    )
    at.add_argument(
        "--file-and-terminal",
        action="store_true",
        help="run each program twice, on files as by default and then at a terminal as --terminal does, "
        "and show both runs; the platforms side by side compare the runs on files",
    )
    parser.add_argument(
        "--timeout",
        type=float,
        default=program_run.DEFAULT_TIMEOUT,
        metavar="SECONDS",
        help=f"stop a program that has not ended by then (default {program_run.DEFAULT_TIMEOUT:g})",
    )
    add_platform_options(parser, installed)
    return parser


def add_platform_options(parser, installed: bool) -> None:
    """Where the programs run, which debugger and build, which platforms,
    and how the report is drawn."""
    parser.add_argument(
        "--cwd",
        metavar="DIR",
        default="",
        help="the folder the named programs run in, where they open files by a relative path "
        "(default: this job's own)",
    )
    parser.add_argument(
        "--gdb", metavar="PATH", default=shutil.which("gdb") or "", help="the gdb that reads native programs"
    )
    parser.add_argument(
        "--kit-dir",
        metavar="DIR",
        default="" if installed else platforms.NATIVE.build_dir,
        help="the build of this machine whose programs are shown "
        f"({'default: the installed programs' if installed else 'build/default'})",
    )
    needs_tree = " (in the kit's source tree)" if installed else ""
    parser.add_argument(
        "--build-platforms",
        action="store_true",
        help="build this machine and every platform preset whose tools are installed, then show them"
        + needs_tree,
    )
    parser.add_argument("--no-platforms", action="store_true", help="show this machine only")
    parser.add_argument(
        "--platform",
        metavar="PRESET",
        help="show one platform preset's whole report as this "
        "machine's is shown, or every built one's with all" + needs_tree,
    )
    parser.add_argument(
        "--platform-dir",
        metavar="DIR",
        help="the folder of the --platform preset's build, where it is not build/PRESET "
        "(cmake -S . -B DIR --preset PRESET)" + needs_tree,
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
    parser.add_argument(
        "--colour",
        "--color",
        choices=("auto", "always", "never"),
        default="auto",
        help="the changed bytes and the line breaks' in colour: auto, at a terminal without NO_COLOR set",
    )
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
    if kit.INSTALLED:
        tree_only(options)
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
    if options.platform_dir:
        if options.platform in (None, "all"):
            raise Mistake("--platform-dir: give it with --platform PRESET, the preset built there")
        if not os.path.isdir(options.platform_dir):
            raise Mistake(f"--platform-dir: {options.platform_dir} is no folder here")
    if options.max_calls is not None and options.max_calls < 0:
        raise Mistake("--max-calls: give 0 (no bound) or a number of calls")
    if options.timeout <= 0:
        raise Mistake("--timeout: give a number of seconds above 0")
    return options


def tree_only(options) -> None:
    """A Mistake where the installed kit is asked for what only a source tree has."""
    given = {
        "--build-platforms": options.build_platforms,
        "--platform": options.platform is not None,
        "--platform-dir": options.platform_dir is not None,
    }
    asked = next((option for option in TREE_ONLY if given[option]), None)
    if asked:
        raise Mistake(
            f"{asked}: the platform presets are built in the kit's source tree, which an installed "
            f"kit has not; run {TREE_COMMAND} there, or leave {asked} out to show this machine"
        )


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


def input_for_terminal(options, given: bytes) -> bytes:
    """given, where a run at a terminal can type it whole; else a Mistake."""
    if options.terminal or options.file_and_terminal:
        too_long = terminal.line_too_long(given)
        if too_long:
            option = "--terminal" if options.terminal else "--file-and-terminal"
            raise Mistake(f"{option}: {too_long}; give it on files, without {option}")
    return given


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
