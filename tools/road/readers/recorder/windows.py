"""The recorder on Windows, under Wine: runs a program once with the
recorder's DLL (recorder/windows) loaded into it by the launcher, and reads
the run as gdb's runner reads one through Wine's stub:
the same events, so the same Trace. The DLL turns the program's import
slots of msvcrt's stdio functions to its own, enters msvcrt's _write by a
trampoline and stands in front of WriteFile and the console writes in
msvcrt's import slots and the program's.

Where the recorder cannot serve a program (MinGW's printf linked in, a
stripped program, no recorder or launcher built), why_not says which and
why, in words."""

import os
import struct
import tempfile

from road.binaries import architectures, executables
from road import model
from road.model import protocol
from road.calls import stdio_calls
from road.binaries.pe_symbols import NotPe, PeFile, symbols_for
from road.readers.recorder.recorded import (
    Ran,
    failure_of,
    library_in,
    failed_run,
    no_collection,
    sites_over,
    waited,
    zones_in,
)
from road.readers.recorder.events import RecordedStreams, Site
from road.readers.recorder.log import LogError, make_log, read_log, records_offset, table
from road.readers.recorder.program_view import Module, ProgramView
from road.readers.recorder.decoder import Decoder
from road.calls import sites
from road.calls.memory import READ_LIMIT
from road.calls.writes import write_seen
from road.readers import program_run
from road.readers import processes

TARGET = "road-recorder"
LIBRARY = "road-recorder.dll"
# The facts the DLL reads beside the zones (recorder/windows/windows_recorder.hpp),
# in the last FACTS_SIZE bytes before the records.
FACTS_SIZE = 64
FACTS_MAGIC = b"roadwin1"
# The system functions a write record names, by its function number; 0 is msvcrt's _write.
SYSTEM_WRITES = {1: ("WriteFile", 1), 2: ("WriteConsoleW", 2), 3: ("WriteConsoleA", 1)}
LOG_CAPACITY = {8: 1 << 33, 4: 1 << 28}  # a 32-bit program's room for a view of it is smaller


def how_writes_are_known(_platform) -> str:
    """Each _write and each WriteFile and console write is caught as the gdb
    road's breakpoints catch it: nothing to say."""
    return ""


def library_of(platform, program: str = "") -> str:
    return library_in(platform, program, LIBRARY)


def why_not(platform, program: str) -> str:
    """Why the recorder cannot serve this Windows program, or ""."""
    if not platform.windows:
        return f"{platform.preset} is no Windows preset: readers.recorder.linux reads its programs"
    try:
        found = executables.examine(program)
    except executables.NotRunnable as error:
        return str(error)
    architecture = architectures.by_name(found.machine)
    if found.system != "windows" or architecture is None or architecture.windows_convention is None:
        return (
            f"{program} is a program for {found.system} on {found.machine}, which the recorder does not read"
        )
    if found.stripped:
        return (
            "the program is stripped: its routines, by which the recorder names each call's, cannot be found"
        )
    try:
        symbols = symbols_for(found.path)
    except (OSError, NotPe, struct.error, ValueError, IndexError) as error:
        return (
            f"the program's symbols cannot be read ({error}): the recorder names each call's routine by them"
        )
    linked = [name for name in stdio_calls.LINKED_IN if symbols.named(name)]
    if linked:
        function = stdio_calls.LINKED_IN[linked[0]].name
        return (
            f"MinGW's {function} is linked into the program ({linked[0]}): its calls reach msvcrt by no "
            "import slot the recorder can turn, and are read by gdb"
        )
    if not library_of(platform, program):
        return (
            f"the recorder is not built for {platform.preset}: cmake --build --preset {platform.preset} "
            f"--target {TARGET}"
        )
    if not processes.launcher_of(platform, program):
        return processes.missing_launcher(platform)
    return ""


class PeView(ProgramView):
    """The program view over a Windows program's own file: Wine's
    modules are libraries, whose symbols the tracer never reads either."""

    def symbols(self, module: Module):
        if module is not self.program:
            return None
        try:
            return symbols_for(module.path)
        except (OSError, NotPe, struct.error, ValueError):
            return None

    def library_of(self, address: int):
        module = self.module_of(address)
        return None if module is self.program else (module.path if module else "")


def program_sites(program: str, modules, machine: str) -> sites.Sites:
    view = PeView(os.path.abspath(program), modules, machine)
    return sites_over(view, architectures.by_name(machine).windows_convention)


def program_module(pe: PeFile, path: str) -> Module:
    end = max(section.address + section.size for section in pe.sections)
    return Module(pe.image_base, (end + 0xFFF) & ~0xFFF, 0, os.path.abspath(path))


def zones_of(program: str, machine: str) -> list:
    """The program's code where a call's return address needs the frames
    outside it (recorder.zones_of's, of a PE file): link-time addresses."""
    pe = PeFile(program)
    known = program_sites(program, [program_module(pe, program)], machine)
    return zones_in(known, symbols_for(program))


def startup_of(program: str) -> tuple:
    """(start, end) of the startup routine that calls main, where a call of
    exit is main's return; (0, 0) where none is found."""
    symbols = symbols_for(program)
    main = symbols.named("main")
    if main is None:
        return 0, 0
    for section in symbols.elf.sections:
        if not section.code:
            continue
        code = symbols.elf.bytes_at(section.address, section.size)
        at = code.find(b"\xe8")
        while at >= 0:
            if (
                at + 5 <= len(code)
                and section.address + at + 5 + struct.unpack_from("<i", code, at + 1)[0] == main.address
            ):
                caller = symbols.containing(section.address + at)
                if caller is not None:
                    return caller.address, caller.address + caller.size
            at = code.find(b"\xe8", at + 1)
    return 0, 0


class WindowsDecoder(Decoder):
    """The Decoder of a Windows run: msvcrt's standard streams, _write's
    writes by their descriptors and the system writes by their handles,
    each with the descriptor of its thread's last _write, as the gdb road
    reports them."""

    def __init__(self, *arguments):
        super().__init__(*arguments)
        self.library = "msvcrt"
        self.writing: dict = {}  # thread -> the descriptor of its last _write

    def on_start(self, _function, _thread, body) -> None:
        pid, word, stdin, stdout, stderr, _, _ = body.words(7)
        self.streams = RecordedStreams({stdin: "stdin", stdout: "stdout", stderr: "stderr"} if stdin else {})
        self.site = Site(self.make_sites(self.modules))
        self.emit(protocol.Started(pid=pid, word=word, windows=True))

    def on_write(self, function, thread, body) -> None:
        target, asked, _, kept = body.words(4)
        data = body.bytes(kept)
        in_flight = self.in_flight().get(thread, [])
        if function not in SYSTEM_WRITES:
            descriptor = target - (1 << 64) if target >> 63 else target
            self.writing[thread] = descriptor
            self.last_write[thread] = asked
            self.writes += 1
            self.emit(write_seen(in_flight, thread, descriptor, asked, data))
            return
        name, unit = SYSTEM_WRITES[function]
        self.emit(
            protocol.SystemWrite(
                thread=thread,
                function=name,
                handle=target,
                descriptor=self.writing.get(thread),
                length=asked,
                data=data[:READ_LIMIT],
                more=asked * unit - len(data[:READ_LIMIT]),
                during_call=bool(in_flight),
            )
        )

    def on_write_result(self, function, thread, body) -> None:
        """_write's result, as the Linux recorder's write(2)'s; a system
        write's failure, with its error code."""
        if function not in SYSTEM_WRITES:
            super().on_write_result(function, thread, body)
            return
        self.emit(protocol.SystemWriteFailed(thread=thread, error=body.word() & 0xFFFFFFFF))


def make_windows_log(descriptor: int, word: int, max_calls: int, program: str, machine: str) -> None:
    os.ftruncate(descriptor, 0)
    make_log(descriptor, word, False, max_calls, zones_of(program, machine))
    os.ftruncate(descriptor, LOG_CAPACITY[word])
    for field, value in (("capacity", LOG_CAPACITY[word]), ("max_calls", max_calls)):
        os.pwrite(descriptor, struct.pack("<Q", value), table().header.offset(field))
    facts = FACTS_MAGIC + struct.pack("<QQ", *startup_of(program))
    os.pwrite(descriptor, facts, records_offset() - FACTS_SIZE)


def command_of(platform, program: str, log_path: str, arguments=()) -> list:
    """The launcher's command that runs program with the recorder, into the
    log at log_path, its standard output and error the files out and err
    beside the log."""
    scratch = os.path.dirname(log_path)
    return [
        "wine",
        processes.launcher_of(platform, program),
        *processes.output_options(os.path.join(scratch, "out"), os.path.join(scratch, "err")),
        "--recorder",
        processes.windows_path(library_of(platform, program)),
        processes.windows_path(log_path),
        processes.windows_path(program),
        *arguments,
    ]


def record_program(
    platform,
    program: str,
    given: bytes = b"",
    *,
    max_calls: int,
    timeout: float = program_run.DEFAULT_TIMEOUT,
    cwd: str = "",
    arguments=(),
):
    """Runs a Windows program why_not accepts once with the recorder and
    returns all that run showed, as gdb's runner does."""
    found = executables.examine(program)
    word = architectures.by_name(found.machine).word
    with tempfile.TemporaryDirectory() as scratch:
        log_path = os.path.join(scratch, "log")
        descriptor = os.open(log_path, os.O_RDWR | os.O_CREAT, 0o600)
        try:
            make_windows_log(descriptor, word, max_calls, found.path, found.machine)
            command = command_of(platform, found.path, log_path, arguments)
            ran = run(platform, command, (scratch, descriptor), given, timeout, cwd)
            try:
                log = read_log(descriptor, False)
            except LogError as error:
                return failed_run(ran.out, ran.err, str(error))
        finally:
            os.close(descriptor)
    return traced_run(found, word, log, ran)


def traced_run(found, word: int, log, ran) -> program_run.TracedRun:
    status, stopped, out, err, start = ran.returncode, ran.stopped, ran.out, ran.err, ran.start

    def make_sites(modules):
        named = [Module(s, e, b, found.path) for s, e, b, _ in modules]
        return program_sites(found.path, named, found.machine)

    convention = architectures.by_name(found.machine).windows_convention
    with no_collection():
        decoder = WindowsDecoder(convention, word, False, make_sites, ["scanf"])
        decoder.run(log)
        if not decoder.numbered_in_order():
            decoder = WindowsDecoder(convention, word, False, make_sites, ["scanf"])
            decoder.run(log, decoder.kernel_numbers())
        events = decoder.finish(None if stopped else status, None)
    trace = model.trace_of(events)
    failure = failure_of(log, decoder, found.path, ran.said)
    exception = program_run.wine_exception(ran.said, status) if status is not None else 0
    ending = model.Ending(None if exception or stopped else status, "", stopped, exception, start)
    return program_run.TracedRun(
        trace,
        out,
        err,
        ending,
        real_run=True,
        debugger_error=failure,
        host_words=program_run.wine_words(ran.said),
    )


def run(platform, command, place: tuple, given: bytes, timeout: float, cwd: str) -> Ran:
    """The launcher's run of the program to its end or until timeout seconds
    from the recorder's start; place: the run's scratch folder and the log's
    descriptor."""
    scratch, descriptor = place
    folder = program_run.folder_of_run(cwd)
    # The program's output and error are files the launcher opens for it;
    # what Wine's own standard output and error get is Wine's and the launcher's.
    with open(program_run.write_input(scratch, given), "rb") as stdin, open(
        os.path.join(scratch, processes.WINE_WORDS), "wb"
    ) as said:
        process = processes.PROCESSES.start(
            command,
            "wine",
            stdin=stdin,
            stdout=said,
            stderr=said,
            env=program_run.environment_in(folder, platform.environment_with()),
            cwd=folder,
        )
        try:
            done, stopped, start = waited(process, descriptor, False, timeout)
        finally:
            processes.PROCESSES.end(process)
    out, err, said = (program_run.read_file(os.path.join(scratch, name)) for name in processes.OUTPUTS)
    return Ran(process.returncode if done else None, stopped, None, out, err, start, said)
