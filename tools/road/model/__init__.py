"""The one model of what the job knows of a run: built once from the
tracer's events and what the run left behind, never changed afterwards, and
drawn by the renderers (text, JSON) without a word of their own added.

A program's report says what is known (its bytes, its calls, its writes,
its block) and, for each thing not known, why not."""

import functools
from dataclasses import dataclass, replace

from road.model import protocol
from road.kit.data_block import Block


@dataclass(frozen=True)
class Write:
    """A write(2) through the C library (msvcrt's _write on Windows), with
    when it came: inside a traced call, or after main had returned."""

    descriptor: int
    data: bytes
    more: int  # bytes past those read
    thread: int
    during_call: bool
    after_main: bool
    result: int | None = None  # what it returned, where not every byte asked
    error: str = ""  # the errno's name of a failed write: EBADF
    # The calls that had returned when it came: a write inside a call comes
    # before that call's record, which is made at its return.
    calls_before: int = 0

    @property
    def length(self) -> int:
        return len(self.data) + self.more

    @property
    def written(self) -> int:
        """The bytes the kernel took: none of a failed write."""
        return self.length if self.result is None else max(self.result, 0)


@dataclass(frozen=True)
class SystemWrite:
    """What a Windows program's C library handed the system: kernelbase's
    WriteFile or a console write."""

    function: str
    handle: int
    descriptor: int | None  # of the C library write that led there
    data: bytes
    more: int
    thread: int
    during_call: bool
    after_main: bool
    calls_before: int = 0  # as a Write's
    failed: bool = False  # it returned FALSE: none of its bytes reached the system
    error: int = 0  # then GetLastError's code, where read

    @property
    def length(self) -> int:
        return len(self.data) + self.more


@dataclass(frozen=True)
class Redirection:
    """Standard output or error's descriptor made to hold another file, none,
    or the run's own again, once calls_before calls had returned and
    writes_before writes had come."""

    descriptor: int
    now: str  # protocol.REDIRECTED_TO
    calls_before: int
    writes_before: int


@dataclass(frozen=True)
class Opening:
    """A descriptor past the standard ones seen holding a file, by the path
    the system names it by, once calls_before calls had returned and
    writes_before writes had come."""

    descriptor: int
    path: str
    calls_before: int
    writes_before: int


@dataclass(frozen=True)
class Trace:
    """What the tracer read of one run."""

    calls: tuple = ()  # protocol.Call
    writes: tuple = ()  # Write
    system_writes: tuple = ()  # SystemWrite, on Windows
    windows: bool = False
    complete: bool = False  # the tracer saw the program to its end
    bound: int = 0  # the calls traced before the rest of the run went untraced
    thread_started: str = ""  # what started a thread the debugger could not follow; the rest went untraced
    totals: protocol.Totals | None = None  # the whole run's write(2) calls and bytes, where counted
    status: int | None = None  # the exit status the tracer saw
    signal: str = ""  # the signal that ended the program
    block: Block | None = None
    block_error: str = ""  # why the block was not read, where the tracer said
    pid: int = 0
    forks: int = 0  # the child processes the program made, which ran untraced
    executed: tuple = ()  # the programs it became by exec, which ran untraced
    exec_calls: tuple = ()  # the calls that had returned at each of those execs
    redirections: tuple = ()  # Redirection
    openings: tuple = ()  # Opening
    unrandomised: bool = False  # as protocol.Started's
    input_at_main_return: int | None = None  # how far standard input's reads had taken, where known

    @property
    def untraced_rest(self) -> bool:
        """The tracer let go of the run before its end: a bound, or a thread it could not follow."""
        return bool(self.bound or self.thread_started)

    @functools.cached_property
    def threads(self) -> list:
        """Found once a trace, which never changes: finding them walks every call."""
        return sorted({call.thread for call in self.calls} | {write.thread for write in self.writes})

    @property
    def routines(self) -> list:
        return [call.routine for call in self.calls if call.routine]


def trace_of(events) -> Trace:
    """The Trace of a run's events, in the order the tracer wrote them."""
    found = {"calls": [], "writes": [], "system_writes": [], "executed": [], "exec_calls": [], "forks": 0}
    found["redirections"], found["openings"] = [], []
    blocks = {}
    main_returned = False
    for event in events:
        if isinstance(event, protocol.Call):
            found["calls"].append(event)
        elif isinstance(event, protocol.Write):
            found["writes"].append(written(Write, event, main_returned, len(found["calls"])))
        elif isinstance(event, protocol.WriteResult):
            with_result(found["writes"], event)
        elif isinstance(event, protocol.Forked):
            found["forks"] += 1
        elif isinstance(event, protocol.Executed):
            found["executed"].append(event.path)
            found["exec_calls"].append(len(found["calls"]))
        elif isinstance(event, protocol.Redirected):
            found["redirections"].append(
                Redirection(event.descriptor, event.now, len(found["calls"]), len(found["writes"]))
            )
        elif isinstance(event, protocol.Opened):
            found["openings"].append(
                Opening(event.descriptor, event.path, len(found["calls"]), len(found["writes"]))
            )
        elif isinstance(event, protocol.SystemWrite):
            found["system_writes"].append(written(SystemWrite, event, main_returned, len(found["calls"])))
        elif isinstance(event, protocol.SystemWriteFailed):
            with_failure(found["system_writes"], event)
        elif isinstance(event, protocol.Started):
            found["pid"], found["windows"], found["unrandomised"] = (
                event.pid,
                event.windows,
                event.unrandomised,
            )
        elif isinstance(event, protocol.MainReturned):
            main_returned = True
            found["input_at_main_return"] = event.input_place
        elif isinstance(event, protocol.Bound):
            found["bound"] = event.calls
        elif isinstance(event, protocol.ThreadStarted):
            found["thread_started"] = event.function
        elif isinstance(event, protocol.Totals):
            found["totals"] = event
        elif isinstance(event, protocol.Signal):
            found["signal"] = event.name
        elif isinstance(event, protocol.Exit):
            found["status"] = event.status
            found["signal"] = event.signal or found.get("signal", "")
        elif isinstance(event, protocol.Block):
            blocks[event.when] = event
        elif isinstance(event, protocol.End):
            found["complete"] = True
    found.update(block_of(blocks))
    return Trace(**{key: tuple(value) if isinstance(value, list) else value for key, value in found.items()})


def written(record: type, event, main_returned: bool, calls_before: int):
    """A Write or SystemWrite of its event: the event's fields by name, and
    when it came among main's return and the calls."""
    shared = {name: getattr(event, name) for name in record.__dataclass_fields__ if hasattr(event, name)}
    return record(**shared, after_main=main_returned, calls_before=calls_before)


def with_result(writes: list, event: protocol.WriteResult) -> None:
    """The thread's last write, with what it returned."""
    index = next((i for i in range(len(writes) - 1, -1, -1) if writes[i].thread == event.thread), None)
    if index is not None:
        writes[index] = replace(writes[index], result=event.result, error=event.error)


def with_failure(system_writes: list, event: protocol.SystemWriteFailed) -> None:
    """The thread's last system write, failed."""
    index = next(
        (i for i in range(len(system_writes) - 1, -1, -1) if system_writes[i].thread == event.thread), None
    )
    if index is not None:
        system_writes[index] = replace(system_writes[index], failed=True, error=event.error)


def block_of(blocks: dict) -> dict:
    """The block read when main started and once it had returned, or why not."""
    before, after = blocks.get("before"), blocks.get("after")
    errors = [event.error for event in (before, after) if event is not None and event.error]
    if errors:
        return {"block_error": errors[0]}
    if before is None or after is None or before.data is None or after.data is None:
        return {}
    return {"block": Block(before.data, after.data, before.address)}


@dataclass(frozen=True)
class Ending:
    """How a run ended: its exit status, the signal that killed it, or the
    job's stop of a program that had not ended, or the Windows exception
    that ended it; none of them when not known."""

    status: int | None = None
    signal: str = ""
    stopped_after: float = 0.0  # seconds, when the job stopped it (--timeout)
    exception: int = 0  # the NTSTATUS code, 0xc0000005: Windows gives no exit status of its own
    # Where the job stopped a program an emulator started: the seconds the
    # emulator and its debugger took to bring it to main, not counted in
    # stopped_after.
    start: float = 0.0


@dataclass(frozen=True)
class ProgramReport:
    """All the job knows of one program on one platform, from one run."""

    name: str
    path: str
    preset: str
    out: bytes = b""
    err: bytes = b""
    ending: Ending = Ending()
    trace: Trace | None = None  # None when the program was not traced
    not_traced: str = ""  # why there are no calls: stripped, or the reader failed
    debugger_failed: bool = False  # not_traced is the reader's own last word (gdb's or the recorder's)
    real_run: bool = True  # the bytes and ending are the traced run's, not a run beside
    block_wanted: bool = False
    block: Block | None = None
    no_block: str = ""  # why the block was not read, where it was wanted
    not_built: str = ""  # a source that did not build here: the compiler's first word on why
    host_words: bytes = b""  # what Wine or its debugger said during the run, none of it the program's
    input: bytes = b""  # the standard input the job gave it
    reader: str = "gdb"  # what read the calls: "the recorder" inside the program, or gdb
    reader_note: str = (
        ""  # why gdb read a run the recorder could not, or what the recorder knows less exactly
    )
    terminal: bool = False  # the run was at the job's pseudo-terminals: standard input, output and error
    no_terminal: str = ""  # why a run asked at a terminal was on files instead

    @property
    def streams(self) -> tuple:
        """Each stream the program used, named, with where it went and how
        it was buffered (road.model.buffering.Stream)."""
        from road.model import buffering

        return buffering.streams(self)

    no_source_lines: str = ""  # why its calls name no source line: the program has no debug information


def not_built(name: str, source: str, preset: str, error: str) -> ProgramReport:
    """A source of the user's that did not build for a platform: nothing ran."""
    return ProgramReport(
        name, source, preset, trace=None, not_traced="the program did not build", not_built=error
    )


def first_runs(programs) -> tuple:
    """Each program's first report: where each ran twice (on files, then at
    a terminal), its run on files, the one the platforms side by side
    compare with theirs."""
    seen, found = set(), []
    for report in programs:
        if report.name not in seen:
            seen.add(report.name)
            found.append(report)
    return tuple(found)


@dataclass(frozen=True)
class Section:
    """The reports of one platform, shown as this machine's are."""

    preset: str
    title: str
    debugger: str
    stub: str
    programs: tuple  # ProgramReport


@dataclass(frozen=True)
class PlatformColumn:
    """One platform beside this machine: its programs' reports, or why it
    is not shown."""

    preset: str
    title: str
    windows: bool
    programs: tuple = ()  # ProgramReport
    not_shown: str = ""  # why the platform is left out
    notes: tuple = ()  # what could not be read of it


@dataclass(frozen=True)
class SideBySide:
    native: str  # this machine's preset
    native_title: str
    columns: tuple  # PlatformColumn, in the presets' order
    with_block: bool  # the kit's data-block is among the programs


@dataclass(frozen=True)
class JobReport:
    """The whole job: this machine's programs (or one section a platform
    with --platform), then the platforms side by side where shown."""

    sections: tuple  # Section
    side_by_side: SideBySide | None = None
    by_platform: bool = False  # --platform: each section is headed by its platform
    machine_code: tuple = ()  # road.kit.machine_code.MachineCode of each preset shown, where asked for
