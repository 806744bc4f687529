"""One program of one platform, read: run once under the tracer (or, where
the tracer cannot read it, untraced), and all the job knows of it as one
ProgramReport. The same rules for every platform, this machine's and the
presets': which run gives the bytes, how long a program may run, how it
ended, and what a stripped program's calls lack, or why they or a block
are not shown."""

import dataclasses
import signal
import struct
import subprocess

from road.kit import data_block
from road.binaries import elf_symbols, executables, source_lines
from road import model
from road.model import protocol
from road.readers.recorder import RECORDER
from road.readers.gdb.runner import GDB
from road.readers import program_run
from road.readers.reader import Request

# The readers --reader names: the recorder wherever it serves, or gdb alone.
READERS = ("auto", "gdb")

# What Wine's start costs an untraced program, which has no main the job
# can see: its server is kept running beside the job, qemu-user starts at
# once.
WINE_START = 5.0

NEVER_AT_MAIN = (
    "the job stopped the program before it reached main: its start took more than "
    f"{program_run.START_LIMIT:.0f} s"
)
STRIPPED = "the program is stripped, and its routines cannot be found by name; build it without -s or strip"
# A dynamic Linux program's calls reach the C library by its names, which
# stripping leaves: only the program's own functions, the kit's routines
# among them, lose theirs.
NAMELESS = (
    "the program is stripped: the kit's routines cannot be named, and each call is shown as an unnamed "
    "function's; build it without -s or strip to have them named"
)


NO_SOURCE_LINES = "the program has no debug information"


def untraced_timeout(platform, timeout: float) -> float:
    """How long an untraced program of the platform may take: the user's
    timeout, and Wine's start besides."""
    return timeout + (WINE_START if platform.windows else 0.0)


def ending_of_status(returncode: int) -> model.Ending:
    """A run's ending from a process's return code: a negative one is the
    signal that killed it."""
    if returncode < 0:
        return model.Ending(None, signal.Signals(-returncode).name)
    return model.Ending(returncode)


def untraced(
    platform, name: str, path: str, given: bytes, timeout: float, place=("", ()), **known
) -> model.ProgramReport:
    """A run without the tracer, for what the tracer cannot read; place:
    (the folder it runs in, its arguments). At a terminal where known says
    the run is."""
    cwd, arguments = place
    known = {"input": given, **known}
    try:
        run = program_run.run_program(
            platform,
            path,
            given,
            timeout=timeout,
            cwd=cwd,
            arguments=arguments,
            at_terminal=known.get("terminal", False),
        )
    except subprocess.TimeoutExpired:
        return model.ProgramReport(
            name, path, platform.preset, ending=model.Ending(stopped_after=timeout), **known
        )
    ending = model.Ending(exception=run.exception) if run.exception else ending_of_status(run.status)
    return model.ProgramReport(name, path, platform.preset, run.out, run.err, ending, **known)


def is_stripped(path: str) -> bool:
    try:
        return executables.examine(path).stripped
    except executables.NotRunnable:
        return False


def calls_readable_stripped(platform, path: str) -> bool:
    """Whether a stripped program's calls can be read: a dynamic Linux
    program's, at the C library it loads; not a static one's, whose C
    library lost its names with the program's, nor a Windows program's."""
    if platform.windows:
        return False
    try:
        return elf_symbols.ElfFile(executables.examine(path).path).dynamic
    except (OSError, struct.error, elf_symbols.NotElf, executables.NotRunnable):
        return False


# qemu-user is the program's own process: its gdb stub's sockets take the
# first descriptors free, and the program's own open gets a later one.
STUB_DESCRIPTORS = (
    "through qemu's gdb stub the descriptors the program opens are above those of a plain run "
    "(write(5, …) where it would be write(3, …)): the stub's sockets hold the first free ones"
)


def stub_note(platform, chosen, traced) -> str:
    """What a reader's run changed or could not see that the report must
    say: the program's own descriptors, shifted by qemu's stub; a standard
    descriptor reopened, which gdb through the stub and either reader on
    Windows do not see, where its file holds fewer bytes than the writes on
    it carried."""
    through_stub = chosen is GDB and platform.stub == "qemu"
    if not through_stub and not platform.windows:
        return ""
    trace = traced.trace
    notes = [STUB_DESCRIPTORS] if through_stub and any(w.descriptor > 2 for w in trace.writes) else []
    unseen = "through qemu's gdb stub gdb" if through_stub else f"on Windows {chosen.name}"
    for descriptor, name, data in ((1, "output", traced.out), (2, "error", traced.err)):
        carried = sum(w.written for w in trace.writes if w.descriptor == descriptor)
        if carried > len(data) and not trace.untraced_rest:
            notes.append(
                f"{unseen} sees no reopening of a descriptor: of the {carried} bytes "
                f"written on descriptor {descriptor}, standard {name}'s file holds {len(data)}"
            )
    return joined(*notes)


def joined(*notes: str) -> str:
    return "; ".join(note for note in notes if note)


# Why a Windows program runs on files where a terminal was asked for. Tried
# with the job's terminals as its standard input, output and error, Wine
# started its console host on them: the terminal set raw, the typed input
# echoed onto standard output's terminal, each character the program wrote
# redrawn between cursor escapes, and the typed line feed ending no line.
WINE_CONSOLE = (
    "not at a terminal: under Wine a terminal becomes a console of Wine's console host, which takes "
    "it over (reads its keys raw, echoes them and redraws the program's output with escape sequences), "
    "so its bytes would not be the program's; the program ran on files"
)


def terminal_for(platform, at_terminal: bool) -> tuple:
    """(whether the run is at the job's terminals, why not where asked)."""
    if at_terminal and platform.windows:
        return False, WINE_CONSOLE
    return at_terminal, ""


def reader_for(platform, path: str, request: Request, reader: str) -> tuple:
    """(the reader of the program, why it is read so where that is worth
    saying): the recorder where it serves and reader allows, else gdb."""
    if reader != "auto" or request.block is not None:
        return GDB, ""
    why = RECORDER.why_not(platform, path, request)
    if why:
        return GDB, f"read by gdb, not the recorder: {why}"
    return RECORDER, RECORDER.how_writes_are_known(platform)


def read_program(
    platform,
    name: str,
    path: str,
    given: bytes = b"",
    max_calls: int | None = None,
    timeout: float = program_run.DEFAULT_TIMEOUT,
    block_wanted: bool = False,
    cwd: str = "",
    arguments=(),
    reader: str = "auto",
    at_terminal: bool = False,
) -> model.ProgramReport:
    """The report of a program of platform, from one run in the folder cwd
    (the job's own by default) with arguments, at the job's terminals where
    asked and the platform allows: read by the recorder where it serves and
    reader allows, else by gdb, which alone reads the block. max_calls
    None: the reader's own bound."""
    allowed = untraced_timeout(platform, timeout)
    place = (cwd, tuple(arguments))
    terminal, no_terminal = terminal_for(platform, at_terminal)
    at = {"terminal": terminal, "no_terminal": no_terminal}
    stripped = is_stripped(path)
    if stripped and not calls_readable_stripped(platform, path):
        return untraced(platform, name, path, given, allowed, place, not_traced=STRIPPED, **at)
    block = protocol.BlockToRead(data_block.SYMBOL, data_block.layout().size) if block_wanted else None
    request = Request(given, 0, timeout, cwd, tuple(arguments), block, terminal)
    chosen, note = reader_for(platform, path, request, reader)
    note = joined(NAMELESS if stripped else "", note)
    bound = chosen.default_max_calls if max_calls is None else max_calls
    traced = chosen.read(platform, path, dataclasses.replace(request, max_calls=bound))
    trace = traced.trace
    note = joined(note, stub_note(platform, chosen, traced))
    not_traced = traced.debugger_error
    if traced.ending.stopped_after and not trace.pid:
        not_traced = NEVER_AT_MAIN
    known = {
        "trace": trace,
        "not_traced": not_traced,
        "debugger_failed": bool(traced.debugger_error),
        "block_wanted": block_wanted,
        "block": trace.block if block_wanted else None,
        "no_block": no_block(traced) if block_wanted else "",
        "reader": chosen.name,
        "reader_note": note,
        "host_words": traced.host_words,
        "input": given,
        **at,
        "no_source_lines": "" if source_lines.has_own_lines(path) else NO_SOURCE_LINES,
    }
    if not traced.real_run:
        # Wine's debugger started the program in a console of its own: its
        # bytes and how it ended come from a run beside.
        return untraced(platform, name, path, given, allowed, place, real_run=False, **known)
    return model.ProgramReport(name, path, platform.preset, traced.out, traced.err, traced.ending, **known)


def no_block(traced: program_run.TracedRun) -> str:
    if traced.trace.block is not None:
        return ""
    if traced.ending.stopped_after:
        return "the job stopped the program before main had returned (--timeout)"
    return (
        traced.debugger_error
        or traced.trace.block_error
        or "the tracer read no block: is the program data-block, with its symbols?"
    )
