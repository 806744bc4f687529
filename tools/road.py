"""The runner: runs a program of a platform once, as a user would, under the
tracer (tools/trace_calls_gdb.py), and collects the road of its bytes from
that one run: what it wrote to standard output and error and how it ended,
every C library stdio call it made with the routine or function that made
it, the write(2) calls, and where asked a block of its memory."""

import contextlib
import json
import os
import signal
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass, field

import debugger

HERE = os.path.dirname(os.path.abspath(__file__))
TRACER = os.path.join(HERE, "trace_calls_gdb.py")
MARKER = "road "
DEFAULT_MAX_CALLS = 500
DEFAULT_TIMEOUT = 10.0


@dataclass(frozen=True)
class Argument:
    """One argument of a C library call, as the tracer decoded it."""

    kind: str  # format, number, string, char, pointer, double, stream, unreadable
    value: object = None
    address: int | None = None
    name: str = ""  # the symbol at address, or a stream's name
    text: str | None = None  # a string or format, read as Latin-1
    cut: bool = False  # the string was longer than the tracer reads
    conversion: str = ""  # the conversion that took it


@dataclass(frozen=True)
class Call:
    function: str  # printf, puts, scanf, fgets and so on
    routine: str  # the kit's routine that made it, or "" for a direct call
    caller: str  # the function whose code made the call
    thread: int
    arguments: tuple
    result: int | None
    produced: bytes | None = None  # the call's own bytes on its stream, where read
    more: int = 0  # bytes produced past those the tracer kept
    stored: bytes | None = None  # what a read stored
    reads: bool = False  # a read: stored None means nothing was stored

    @property
    def conversion(self) -> str | None:
        return next((a.text for a in self.arguments if a.kind == "format"), None)


@dataclass(frozen=True)
class Write:
    descriptor: int
    data: bytes
    more: int  # bytes past those read
    thread: int
    during_call: bool
    after_main: bool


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


@dataclass
class Trace:
    calls: list = field(default_factory=list)  # Call
    writes: list = field(default_factory=list)  # Write
    system_writes: list = field(default_factory=list)  # SystemWrite, on Windows
    real_run: bool = True  # the traced run had the job's standard input and output
    windows: bool = False  # a Windows program, read through msvcrt and kernelbase
    no_writes: str = ""  # why writes were not read, where they were not
    complete: bool = False  # the tracer saw the program to its end
    main_returned: bool = False
    bound: int = 0  # the calls traced before the rest of the run went untraced
    totals: dict = field(default_factory=dict)  # the whole run's write(2) calls and bytes, where counted
    status: int | None = None  # the exit status
    signal: str = ""  # the signal that ended the program
    block: dict = field(default_factory=dict)  # "before", "after" bytes and "address"
    pid: int = 0
    stopped_after: float = 0.0  # seconds, when the job stopped a program that did not end
    out: bytes = b""
    err: bytes = b""
    debugger_error: str = ""  # gdb's own failure, its last line

    @property
    def routines(self) -> list:
        return [call.routine for call in self.calls if call.routine]

    @property
    def threads(self) -> list:
        return sorted({call.thread for call in self.calls} | {write.thread for write in self.writes})


def argument(fields: dict) -> Argument:
    known = {key: fields[key] for key in Argument.__dataclass_fields__ if key in fields}
    return Argument(**known)


def hex_or_none(value):
    return None if value is None else bytes.fromhex(value)


def parse_trace(text: str, trace: Trace | None = None) -> Trace:
    """The tracer's lines, among whatever else is there."""
    trace = trace or Trace()
    for line in text.splitlines():
        if not line.startswith(MARKER):
            continue
        try:
            event = json.loads(line[len(MARKER) :])
        except json.JSONDecodeError:
            continue
        add_event(trace, event)
    return trace


def add_event(trace: Trace, event: dict) -> None:
    kind = event.get("kind")
    if kind == "call":
        trace.calls.append(
            Call(
                function=event["function"],
                routine=event.get("routine", ""),
                caller=event.get("caller", ""),
                thread=event.get("thread", 1),
                arguments=tuple(argument(a) for a in event.get("arguments", [])),
                result=event.get("result"),
                produced=hex_or_none(event.get("bytes")),
                more=event.get("more", 0),
                stored=hex_or_none(event.get("stored")),
                reads="stored" in event,
            )
        )
    elif kind == "write":
        trace.writes.append(
            Write(
                event["descriptor"],
                bytes.fromhex(event["bytes"]),
                event.get("more", 0),
                event.get("thread", 1),
                event.get("during", False),
                trace.main_returned,
            )
        )
    elif kind == "system-write":
        trace.system_writes.append(
            SystemWrite(
                event["function"],
                event["handle"],
                event.get("descriptor"),
                bytes.fromhex(event["bytes"]),
                event.get("more", 0),
                event.get("thread", 1),
                event.get("during", False),
                trace.main_returned,
            )
        )
    elif kind == "started":
        trace.pid = event["pid"]
        trace.windows = event.get("windows", False)
    elif kind == "main-returned":
        trace.main_returned = True
    elif kind == "no-writes":
        trace.no_writes = event["why"]
    elif kind == "bound":
        trace.bound = event["calls"]
    elif kind == "totals":
        trace.totals = event
    elif kind == "signal":
        trace.signal = event["name"]
    elif kind == "exit":
        trace.status = event.get("status")
        trace.signal = event.get("signal") or trace.signal
    elif kind == "block" and event.get("bytes") is not None:
        trace.block[event["when"]] = bytes.fromhex(event["bytes"])
        trace.block["address"] = event["address"]
    elif kind == "end":
        trace.complete = True


def scanf_symbols(platform, build_dir: str = "") -> list:
    """The names a call of scanf may reach in the platform's C library: the
    one its build found, or, where it is not configured, every one glibc and
    msvcrt use."""
    found = platform.cached("VEMLA_SCANF_SYMBOL", build_dir)
    return [found] if found else ["__isoc23_scanf", "__isoc99_scanf", "scanf"]


def write_input(scratch: str, given: bytes) -> str:
    path = os.path.join(scratch, "input")
    with open(path, "wb") as stream:
        stream.write(given)
    return path


def tracer_environment(
    platform, scratch: str, given: bytes, build_dir: str = "", max_calls: int = 0, block: str = ""
) -> dict:
    """The tracer's settings (tools/trace_calls_gdb.py) beside the platform's
    environment: the program's input, output and error files, where the
    events go, scanf's names, the bound and the block to read."""
    return {
        **platform.environment_with(),
        "ROAD_INPUT": write_input(scratch, given),
        "ROAD_OUTPUT": os.path.join(scratch, "out"),
        "ROAD_ERRORS": os.path.join(scratch, "err"),
        "ROAD_EVENTS": os.path.join(scratch, "events"),
        "ROAD_SCANF": ",".join(scanf_symbols(platform, build_dir)),
        "ROAD_MAX_CALLS": str(max_calls),
        "ROAD_BLOCK": block,
    }


def read_file(path: str) -> bytes:
    try:
        with open(path, "rb") as stream:
            return stream.read()
    except OSError:
        return b""


def kill(pid: int) -> None:
    with contextlib.suppress(OSError):
        os.kill(pid, signal.SIGKILL)


def trace_program(
    platform,
    program: str,
    given: bytes = b"",
    max_calls: int = DEFAULT_MAX_CALLS,
    timeout: float = DEFAULT_TIMEOUT,
    block: str = "",
    stdout_pipe: bool = False,
) -> Trace:
    """Runs a program once under gdb with the tracer and returns all that
    run showed. A program that has not ended after timeout seconds is
    stopped, and what was traced so far returned."""
    with tempfile.TemporaryDirectory() as scratch:
        environment = tracer_environment(platform, scratch, given, max_calls=max_calls, block=block)
        outputs = (environment["ROAD_OUTPUT"], environment["ROAD_ERRORS"])
        trace = Trace()
        attached = platform.windows and debugger.launcher_of(platform)
        opened = debugger.attached_session if attached else debugger.session
        extra = {"stdout_pipe": stdout_pipe} if attached else {}
        with opened(platform, program, environment, environment["ROAD_INPUT"], outputs, **extra) as gdb:
            if gdb.remote:
                gdb.environment["ROAD_REMOTE"] = gdb.remote
            started = time.monotonic()
            process = gdb.start(["-x", TRACER])
            finished = threading.Event()

            def stop_when_late():
                if not finished.wait(timeout):
                    trace.stopped_after = time.monotonic() - started
                    events = parse_trace(read_file(environment["ROAD_EVENTS"]).decode("utf-8", "replace"))
                    if events.pid:
                        kill(events.pid)
                    gdb.stop_stub()
                    time.sleep(0.5)
                    process.kill()

            watcher = threading.Thread(target=stop_when_late, daemon=True)
            watcher.start()
            _, errors = process.communicate()
            finished.set()
            watcher.join()
        parse_trace(read_file(environment["ROAD_EVENTS"]).decode("utf-8", "replace"), trace)
        trace.out, trace.err = read_file(outputs[0]), read_file(outputs[1])
        trace.real_run = not platform.windows or bool(attached)
        if attached and gdb.status is not None:
            trace.status = gdb.status
        if not trace.complete and not trace.stopped_after:
            lines = [line for line in errors.splitlines() if line.strip()]
            trace.debugger_error = (
                lines[-1] if lines else f"{platform.debugger} ended with status {process.returncode}"
            )
        return trace


@dataclass(frozen=True)
class Run:
    out: bytes
    err: bytes
    status: int


def run_program(platform, program: str, given: bytes = b"", timeout: int = 120) -> Run:
    """Runs a program untraced, as a user would, standard output and error
    files: not pipes, which the processes Wine starts beside a program would
    hold open. For what the traced run cannot give: a Windows program started
    by Wine's debugger, a stripped program, the benchmark's untraced side."""
    with tempfile.TemporaryDirectory() as scratch:
        out_path, err_path = os.path.join(scratch, "out"), os.path.join(scratch, "err")
        with open(write_input(scratch, given), "rb") as stdin, open(out_path, "wb") as stdout, open(
            err_path, "wb"
        ) as stderr:
            finished = subprocess.run(
                platform.command(program),
                stdin=stdin,
                stdout=stdout,
                stderr=stderr,
                env=platform.environment_with(),
                timeout=timeout,
                check=False,
            )
        return Run(read_file(out_path), read_file(err_path), finished.returncode)


@contextlib.contextmanager
def wine_server(platform):
    """One Wine server for a Windows platform's runs, in its build's prefix,
    ended afterwards if this started it (under CTest the run's own server,
    or a user's, is left alone); nothing for another platform."""
    if not platform.windows:
        yield
        return
    environment = platform.environment_with()
    os.makedirs(environment["WINEPREFIX"], exist_ok=True)
    quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    # wineserver -p fails where a server already runs in the prefix.
    started = subprocess.run(["wineserver", "-p"], env=environment, check=False, **quiet).returncode == 0
    try:
        yield
    finally:
        if started:
            subprocess.run(["wineserver", "-k"], env=environment, check=False, **quiet)
