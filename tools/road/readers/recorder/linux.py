"""The recorder on Linux: runs a program of a platform once, as a user would,
with the recorder (recorder/linux, a shared library of the kit's) loaded into
it by LD_PRELOAD, and reads the run as gdb's runner reads one under gdb:
the same events, so the same Trace, at a fraction of gdb's cost. Natively the
recorder traps the C library's write(2) calls itself; under qemu-user they
come from qemu's own log of the program's system calls.

Where the recorder cannot serve a program (Windows, a static program, one
not linked against glibc, no recorder built for the platform),
why_not says which and why, in words."""

import os
import struct
import tempfile

from road.binaries import architectures, elf_symbols, executables
from road import model
from road.readers.recorder.log import LogError, logged_writes, make_log, read_log, records_offset
from road.calls import recorder_tables
from road.readers.recorder.program_view import Module, ProgramView, program_module
from road.readers.recorder.decoder import Decoder
from road.readers.recorder.recorded import (
    failure_of,
    library_in,
    Ran,
    failed_run,
    no_collection,
    sites_over,
    waited,
    zones_in,
)
from road.calls import sites
from road.readers import program_run
from road.readers import processes

TARGET = "road-recorder"  # its CMake target
LIBRARY = "road-recorder.so"
# The variables the recorder reads, and takes out of the program's environment.
# glibc's dynamic linkers, by their file names' starts; musl's is ld-musl-*.
GLIBC_LOADERS = ("ld-linux", "ld64.so", "ld.so")


def library_of(platform, program: str = "") -> str:
    return library_in(platform, program, LIBRARY)


def loader_of(elf: elf_symbols.ElfFile) -> str:
    """The dynamic linker the program names, or ""."""
    section = elf.section_named(".interp")
    if section is None or section.offset < 0:
        return ""
    return elf.data[section.offset : section.offset + section.size].rstrip(b"\0").decode("latin-1")


def why_not(platform, program: str) -> str:
    """Why the recorder cannot serve this program of the platform, or ""."""
    if platform.windows:
        return (
            "the recorder is a shared library loaded with LD_PRELOAD into a Linux program linked against "
            "glibc: a Windows program is read by its Windows build, which the launcher loads into it"
        )
    try:
        found = executables.examine(program)
    except executables.NotRunnable as error:
        return str(error)
    architecture = architectures.by_name(found.machine)
    if found.system != "linux" or architecture is None or not architecture.traced:
        return (
            f"{program} is a program for {found.system} on {found.machine}, which the recorder does not read"
        )
    elf = elf_symbols.ElfFile(found.path)
    if not elf.dynamic:
        return "the program is linked statically: the dynamic linker, which loads the recorder, never runs"
    loader = os.path.basename(loader_of(elf))
    if not loader.startswith(GLIBC_LOADERS):
        return (
            f"the program is not linked against glibc (its dynamic linker is {loader}): the recorder reads "
            "glibc's streams and calls"
        )
    if not library_of(platform, program):
        return (
            f"the recorder is not built for {platform.preset}: cmake --build --preset {platform.preset} "
            "--target road-recorder"
        )
    return ""


# Where the recorder's writes are not the tracer's exactly, in words.
QEMU_WRITES = (
    "under qemu-user the write(2) calls come from qemu's log of the program's system calls: each in its "
    "place with its result, its bytes only on standard output and error (not a failed write's, nor a "
    "file's or a pipe's, nor those after a fork where the log lacks a child's writes), and two threads' "
    "writes at once not told apart"
)


def how_writes_are_known(platform) -> str:
    """How a recorded run's write(2) calls are known, where not exactly, in
    words; "" where the recorder traps each one, as natively."""
    return QEMU_WRITES if platform.stub == "qemu" else ""


def host_path(platform, path: str) -> str:
    """Where a library the program loaded lies here: under qemu-user, in the
    target's root, where qemu found it."""
    if platform.sysroot and not os.path.exists(path):
        return os.path.join(platform.sysroot, path.lstrip("/"))
    return path


def program_sites(program: str, modules, machine: str) -> sites.Sites:
    """calls.sites over the run's files: the kit's routines learnt where
    the program had them, as the tracer learns them at main."""
    view = ProgramView(os.path.abspath(program), modules, machine)
    return sites_over(view, architectures.by_name(machine).convention)


def zones_of(program: str, machine: str) -> list:
    """The program's code where a call's return address needs the frames
    outside it: the kit's routines other routines call, and the libraries'
    functions linked into it (the C++ library's). Link-time addresses, which
    the recorder moves by the program's load bias."""
    elf = elf_symbols.ElfFile(program)
    known = program_sites(program, [program_module(program, 0, elf)], machine)
    return zones_in(known, elf_symbols.symbols_for(program))


def command_of(
    platform, program: str, library: str, descriptor: int, arguments, logged: str = "", typed=None
) -> tuple:
    """(the command, what the program's environment adds): natively the
    library in LD_PRELOAD; under qemu-user in the guest's, by -E. A launcher
    of another word size (setarch, before a 32-bit program) could not load
    the library, and is not given it: env, after the launcher, gives it to
    the program alone. typed: at a terminal, the bytes of input all queued
    in it before the program starts, or None."""
    variables = recorder_tables.settings()
    settings = {
        "LD_PRELOAD": library,
        variables["log"]: str(descriptor),
        variables["program"]: os.path.realpath(program),
    }
    if typed is not None:
        settings[variables["typed_input"]] = str(typed)
    own = os.environ.get("LD_PRELOAD")
    if platform.stub == "qemu":
        settings[variables["marks"]] = "1"
        before = [part for name, value in settings.items() for part in ("-E", f"{name}={value}")]
        before += ["-d", "strace", "-D", logged]
        return [*platform.command(program, before_program=before), *arguments], {}
    if own:
        settings["LD_PRELOAD"] = f"{library}:{own}"
    if platform.launcher:
        given = [f"{name}={value}" for name, value in settings.items()]
        return [*platform.command(program, before_program=("env", *given)), *arguments], {}
    return [*platform.command(program), *arguments], settings


def record_program(
    platform,
    program: str,
    given: bytes = b"",
    *,
    max_calls: int,
    timeout: float = program_run.DEFAULT_TIMEOUT,
    cwd: str = "",
    arguments=(),
    at_terminal: bool = False,
):
    """Runs a program why_not accepts once with the recorder and returns all
    that run showed, as gdb's runner does: at the job's terminals where
    asked. A program that has not ended timeout seconds after the recorder
    took the log is stopped, and what was recorded so far returned."""
    found = executables.examine(program)
    elf = elf_symbols.ElfFile(found.path)
    with tempfile.TemporaryDirectory() as scratch:
        # In memory, never on a disk: the pages the recorder fills cost it least there.
        descriptor = os.memfd_create("road-recorder-log", 0)
        try:
            make_log(descriptor, elf.word, elf.order == ">", max_calls, zones_of(found.path, found.machine))
            logged = os.path.join(scratch, "system-calls")
            library = library_of(platform, program)

            def command(typed=None):
                return command_of(platform, found.path, library, descriptor, arguments, logged, typed)

            ran = run(platform, command, (descriptor, elf.order == ">"), given, timeout, cwd, at_terminal)
            try:
                log = read_log(descriptor, elf.order == ">")
            except LogError as error:
                return failed_run(ran.out, ran.err, str(error))
        finally:
            os.close(descriptor)
        writes = (
            logged_writes(program_run.read_file(logged), log.pid, {1: ran.out, 2: ran.err}) if log.pid else {}
        )
    return traced_run(platform, found, elf, log, ran, past_unmarked_returns(log, writes))


def past_unmarked_returns(log, writes: dict) -> dict:
    """writes ({a marked record's offset: the writes qemu logged after its
    mark}) with each record's writes moved past the return records that
    follow it unmarked: the recorder leaves a return unmarked only where no
    write(2) can have happened during the call, so those writes came after
    it."""
    layout = recorder_tables.log()
    head = struct.Struct(log.order + layout.record_head.format)
    returns = {layout.kind("returned"), layout.kind("shaped-return")}
    # A return's shape, logged once before the first return of that shape,
    # is no call's: the writes pass over it to the return after it.
    passed = returns | {layout.kind("return-shape")}
    records, data = records_offset(), log.data
    placed = dict(writes)
    for mark, logged in writes.items():
        at = mark - records
        if not logged or at < 0 or at + head.size > len(data):
            continue
        last = mark
        at += head.unpack_from(data, at)[0]
        while at + head.size <= len(data):
            size, kind = head.unpack_from(data, at)[:2]
            if kind not in passed or records + at in writes or size < head.size or at + size > len(data):
                break
            if kind in returns:
                last = records + at
            at += size
        if last != mark:
            placed[mark] = []
            placed[last] = logged
    return placed


def traced_run(platform, found, elf, log, ran, writes) -> program_run.TracedRun:
    """A run's TracedRun from its log, as trace_program makes one from the
    tracer's events."""

    def make_sites(modules):
        named = [
            Module(s, e, b, host_path(platform, path) if path else found.path) for s, e, b, path in modules
        ]
        return program_sites(found.path, named, found.machine)

    def decoded(numbers=None):
        convention = architectures.by_name(found.machine).convention
        decoder = Decoder(
            convention, elf.word, elf.order == ">", make_sites, program_run.scanf_symbols(platform)
        )
        decoder.run(log, numbers, writes)
        return decoder

    with no_collection():
        decoder = decoded()
        if not decoder.numbered_in_order():
            # A thread made later was seen first: read again, numbered as gdb numbers them.
            decoder = decoded(decoder.kernel_numbers())
        events = decoder.finish(
            None if ran.stopped else ran.returncode, None if platform.stub else ran.totals
        )
    trace = model.trace_of(events)
    failure = failure_of(log, decoder, found.path, ran.err)
    status = trace.status
    stopped = ran.stopped if status is None else 0.0
    start = ran.start if stopped and platform.stub else 0.0
    ending = model.Ending(status, trace.signal if status is None else "", stopped, 0, start)
    err = program_run.emulator_message(platform, ran.err)[0]
    return program_run.TracedRun(trace, ran.out, err, ending, real_run=True, debugger_error=failure)


def io_totals(pid: int):
    """(write calls, bytes written) of a process that has exited but is not
    yet reaped, as the kernel counted them for its whole run; the tracer
    reads the same at its exit_group. None where they cannot be read."""
    try:
        with open(f"/proc/{pid}/io", encoding="ascii") as stream:
            counts = dict(line.split(": ") for line in stream.read().splitlines())
    except (OSError, ValueError):
        return None
    return int(counts["syscw"]), int(counts["wchar"])


def run(platform, command_for, log: tuple, given: bytes, timeout: float, cwd: str, at_terminal=False) -> Ran:
    """The program run to its end or until timeout seconds from main, at
    the job's terminals where asked; command_for: (its command, what its
    environment adds), given at a terminal the bytes of input typed ahead;
    log: its descriptor and whether the program is big-endian."""
    descriptor, big_endian = log
    with tempfile.TemporaryDirectory() as scratch:
        with program_run.standard_streams(scratch, given, at_terminal) as streams:
            command, settings = command_for(streams.typed_ahead() if at_terminal else None)
            process = processes.PROCESSES.start(
                command,
                os.path.basename(command[-1]),
                stdin=streams.stdin,
                stdout=streams.stdout,
                stderr=streams.stderr,
                env=program_run.environment_in(
                    program_run.folder_of_run(cwd), platform.environment_with({**os.environ, **settings})
                ),
                cwd=program_run.folder_of_run(cwd),
                pass_fds=(descriptor,),
            )
            totals = None
            try:
                done, stopped, start = waited(process, descriptor, big_endian, timeout)
                if done:
                    totals = io_totals(process.pid)
            finally:
                processes.PROCESSES.end(process)
            returncode = process.returncode
        return Ran(returncode, stopped, totals, streams.out, streams.err, start)
