"""The recorder's runner: runs a program of a platform once, as a user would,
with the recorder (recorder/, a shared library of the kit's) loaded into it
by LD_PRELOAD, and reads the run as runner.trace_program reads one under gdb:
the same events, so the same Trace, at a fraction of gdb's cost. Natively the
recorder traps the C library's write(2) calls itself; under qemu-user they
come from qemu's own log of the program's system calls.

Where the recorder cannot serve a program (Windows, a static or stripped
program, one not linked against glibc, no recorder built for the platform),
record_program says which and why, in words, instead of a run."""

import contextlib
import gc
import os
import tempfile
import time
from dataclasses import dataclass

from road.binaries import abi, elf_symbols, executables
from road.readers.gdb import debugger, runner
from road import kit, model, recorder_tables
from road.readers.recorder.log import LogError, log_taken, logged_writes, make_log, read_log
from road.readers.recorder.program_view import Module, ProgramView, program_module
from road.readers.recorder.decoder import Decoder
from road.calls import sites

TARGET = "road-recorder"  # its CMake target
LIBRARY = "road-recorder.so"
# The variables the recorder reads, and takes out of the program's environment.
# gdb's names of the instruction sets, by the ELF's.
ARCHITECTURES = {
    "x86_64": "i386:x86-64",
    "i686": "i386",
    "aarch64": "aarch64",
    "riscv64": "riscv:rv64",
    "s390x": "s390:64-bit",
}
# glibc's dynamic linkers, by their file names' starts; musl's is ld-musl-*.
GLIBC_LOADERS = ("ld-linux", "ld64.so", "ld.so")


def library_of(platform, program: str = "") -> str:
    """The platform's build of the recorder: that of the build the program
    lies in, else the preset's own; "" where neither has one."""
    for tree in dict.fromkeys(filter(None, (debugger.build_tree_of(program), platform.build_dir))):
        path = os.path.join(tree, "recorder", LIBRARY)
        if os.path.exists(path):
            return path
    return ""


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
    if found.system != "linux" or found.machine not in ARCHITECTURES:
        return (
            f"{program} is a program for {found.system} on {found.machine}, which the recorder does not read"
        )
    elf = elf_symbols.ElfFile(found.path)
    if not elf.dynamic:
        return "the program is linked statically: the dynamic linker, which loads the recorder, never runs"
    if found.stripped:
        return (
            "the program is stripped: its routines, by which the recorder names each call's, cannot be found"
        )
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
    """tracer.sites over the run's files: the kit's routines learnt where
    the program had them, as the tracer learns them at main."""
    view = ProgramView(os.path.abspath(program), modules, machine)
    return sites_over(view, abi.for_architecture(ARCHITECTURES[machine]))


def sites_over(view, convention) -> sites.Sites:
    """tracer.sites over a view of the program's files, the kit's routines learnt."""
    found = sites.Sites(convention, view, kit.ROUTINES)
    for routine in kit.ROUTINES:
        start = view.address_of(routine.symbol)
        if start:
            found.learn_routine(routine, start)
    found.routines_to_watch()
    return found


def zones_of(program: str, machine: str) -> list:
    """The program's code where a call's return address needs the frames
    outside it: the kit's routines other routines call, and the libraries'
    functions linked into it (the C++ library's). Link-time addresses, which
    the recorder moves by the program's load bias."""
    elf = elf_symbols.ElfFile(program)
    known = program_sites(program, [program_module(program, 0, elf)], machine)
    return zones_in(known, elf_symbols.symbols_for(program))


def zones_in(known: sites.Sites, symbols) -> list:
    """zones_of's spans, merged: the nested routines known's sites hold and
    the linked libraries' functions among symbols."""
    spans = [(start, end) for start, end, name in known.ranges if name in known.nested]
    for symbol in symbols.symbols:
        if symbol.size and symbol.name.startswith(sites.LINKED_LIBRARIES):
            spans.append((symbol.address, symbol.address + symbol.size))
    merged = []
    for start, end in sorted(spans):
        if merged and start <= merged[-1][1]:
            merged[-1] = (merged[-1][0], max(merged[-1][1], end))
        else:
            merged.append((start, end))
    return merged


def command_of(platform, program: str, library: str, descriptor: int, arguments, logged: str = "") -> tuple:
    """(the command, what the program's environment adds): natively the
    library in LD_PRELOAD; under qemu-user in the guest's, by -E. A launcher
    of another word size (setarch, before a 32-bit program) could not load
    the library, and is not given it: env, after the launcher, gives it to
    the program alone."""
    variables = recorder_tables.settings()
    settings = {
        "LD_PRELOAD": library,
        variables["log"]: str(descriptor),
        variables["program"]: os.path.realpath(program),
    }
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
    max_calls: int = runner.DEFAULT_MAX_CALLS,
    timeout: float = runner.DEFAULT_TIMEOUT,
    cwd: str = "",
    arguments=(),
):
    """Runs a program once with the recorder and returns all that run showed,
    as runner.trace_program's TracedRun; or, where the recorder cannot serve
    the program, why not, in words. A program that has not ended after
    timeout seconds is stopped, and what was recorded so far returned."""
    reason = why_not(platform, program)
    if reason:
        return reason
    found = executables.examine(program)
    elf = elf_symbols.ElfFile(found.path)
    with tempfile.TemporaryDirectory() as scratch:
        # In memory, never on a disk: the pages the recorder fills cost it least there.
        descriptor = os.memfd_create("road-recorder-log", 0)
        try:
            make_log(descriptor, elf.word, elf.order == ">", max_calls, zones_of(found.path, found.machine))
            logged = os.path.join(scratch, "system-calls")
            library = library_of(platform, program)
            command, settings = command_of(platform, found.path, library, descriptor, arguments, logged)
            ran = run(platform, command, settings, (descriptor, elf.order == ">"), given, timeout, cwd)
            try:
                log = read_log(descriptor, elf.order == ">")
            except LogError as error:
                return failed_run(ran.out, ran.err, str(error))
        finally:
            os.close(descriptor)
        writes = logged_writes(runner.read_file(logged), log.pid, {1: ran.out, 2: ran.err}) if log.pid else {}
    return traced_run(platform, found, elf, log, ran, writes)


def traced_run(platform, found, elf, log, ran, writes) -> runner.TracedRun:
    """A run's TracedRun from its log, as trace_program makes one from the
    tracer's events."""

    def make_sites(modules):
        named = [
            Module(s, e, b, host_path(platform, path) if path else found.path) for s, e, b, path in modules
        ]
        return program_sites(found.path, named, found.machine)

    def decoded(numbers=None):
        convention = abi.for_architecture(ARCHITECTURES[found.machine])
        decoder = Decoder(convention, elf.word, elf.order == ">", make_sites, runner.scanf_symbols(platform))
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
    failure = decoder.failure
    if not log.loaded:
        failure = f"the recorder did not load into {os.path.basename(found.path)}: {last_line(ran.err)}"
    elif log.full:
        failure = (
            f"the recorder's log filled after {decoder.calls} calls; the rest of the run went unrecorded"
        )
    status = trace.status
    stopped = ran.stopped if status is None else 0.0
    start = ran.start if stopped and platform.stub else 0.0
    ending = model.Ending(status, trace.signal if status is None else "", stopped, 0, start)
    err = runner.emulator_message(platform, ran.err)[0]
    return runner.TracedRun(trace, ran.out, err, ending, real_run=True, debugger_error=failure)


@contextlib.contextmanager
def no_collection():
    """Python's cyclic collector held off: a run's events are hundreds of
    thousands of objects, none of them garbage, which it would scan again
    and again as they are made."""
    enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            gc.enable()


def last_line(err: bytes) -> str:
    lines = [line for line in err.decode("utf-8", "replace").splitlines() if line.strip()]
    return lines[-1] if lines else "no word of why"


def failed_run(out: bytes, err: bytes, why: str):
    return runner.TracedRun(model.Trace(), out, err, model.Ending(), real_run=True, debugger_error=why)


@dataclass(frozen=True)
class Ran:
    returncode: int | None
    stopped: float  # the seconds from main after which the job stopped it, or 0
    totals: tuple | None  # the kernel's (write calls, bytes written) of a run that exited
    out: bytes
    err: bytes
    start: float = 0.0  # where the job stopped it, its start to main


def waited(process, descriptor: int, big_endian: bool, timeout: float) -> tuple:
    """Waits for the process to end, leaving it unreaped: timeout seconds
    from the recorder's taking the log, as the tracer counts them from main,
    and before that runner.START_LIMIT. (Whether it ended; where it did
    not, the seconds from main it had, and its start to main.)"""
    started = time.monotonic()
    at_main = None
    pause = 0.0002
    while True:
        now = time.monotonic()
        if at_main is None and log_taken(descriptor, big_endian):
            at_main = now
        if os.waitid(os.P_PID, process.pid, os.WEXITED | os.WNOWAIT | os.WNOHANG):
            return True, 0.0, 0.0
        deadline = started + runner.START_LIMIT if at_main is None else at_main + timeout
        if now >= deadline:
            from_main = started if at_main is None else at_main
            return False, now - from_main, from_main - started
        time.sleep(pause)
        pause = min(pause * 2, 0.01)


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


def run(platform, command, settings, log: tuple, given: bytes, timeout: float, cwd: str) -> Ran:
    """The program run to its end or until timeout seconds from main; log:
    its descriptor and whether the program is big-endian."""
    descriptor, big_endian = log
    with tempfile.TemporaryDirectory() as scratch:
        out_path, err_path = os.path.join(scratch, "out"), os.path.join(scratch, "err")
        with open(runner.write_input(scratch, given), "rb") as stdin, open(out_path, "wb") as stdout, open(
            err_path, "wb"
        ) as stderr:
            process = debugger.PROCESSES.start(
                command,
                os.path.basename(command[-1]),
                stdin=stdin,
                stdout=stdout,
                stderr=stderr,
                env=runner.environment_in(
                    runner.folder_of_run(cwd), platform.environment_with({**os.environ, **settings})
                ),
                cwd=runner.folder_of_run(cwd),
                pass_fds=(descriptor,),
            )
            totals = None
            try:
                done, stopped, start = waited(process, descriptor, big_endian, timeout)
                if done:
                    totals = io_totals(process.pid)
            finally:
                debugger.PROCESSES.end(process)
            returncode = process.returncode
        return Ran(returncode, stopped, totals, runner.read_file(out_path), runner.read_file(err_path), start)
