"""The runner: runs a program of a platform as a user would and collects the
road of its bytes from the real program: what it wrote and how it ended,
and, read by a debugger from the running program (tools/trace_calls_gdb.py),
the routine calls, the C library calls and the write(2) calls."""

import contextlib
import json
import os
import subprocess
import tempfile
from dataclasses import dataclass, field

import debugger

HERE = os.path.dirname(os.path.abspath(__file__))
TRACER = os.path.join(HERE, "trace_calls_gdb.py")
MARKER = "road "


@dataclass(frozen=True)
class Run:
    out: bytes
    err: bytes
    status: int


@dataclass(frozen=True)
class Argument:
    """A C library call's argument after its conversion string (fgets's
    buffer and capacity)."""

    number: int | None = None
    address: int | None = None
    name: str = ""  # the symbol at address, where it has one
    text: str | None = None  # the string at address, read as Latin-1
    capacity: int | None = None


@dataclass(frozen=True)
class Call:
    function: str  # printf, scanf or fgets
    routine: str  # the kit's routine main called, or ""
    conversion: str | None
    argument: Argument
    result: int | None
    produced: bytes | None = None  # what the call put into stdout's buffer, where read
    stored: bytes | None = None  # what a read stored


@dataclass(frozen=True)
class Write:
    descriptor: int
    data: bytes
    via: str  # "system call" or "C library write"
    after_main: bool


@dataclass
class Trace:
    routines: list = field(default_factory=list)  # the kit's routines main called, in order
    calls: list = field(default_factory=list)  # Call, each with the routine it was made for
    writes: list = field(default_factory=list)  # Write
    no_writes: str = ""  # why writes were not read, where they were not
    complete: bool = False  # the tracer saw the program to its end
    main_returned: bool = False  # the tracer saw main return


def hex_or_none(value):
    return None if value is None else bytes.fromhex(value)


def parse_trace(text: str) -> Trace:
    """The tracer's lines, among whatever else gdb printed."""
    trace = Trace()
    for line in text.splitlines():
        if not line.startswith(MARKER):
            continue
        try:
            event = json.loads(line[len(MARKER) :])
        except json.JSONDecodeError:
            continue
        kind = event.get("kind")
        if kind == "routine":
            trace.routines.append(event["routine"])
        elif kind == "call":
            trace.calls.append(
                Call(
                    function=event["function"],
                    routine=trace.routines[-1] if trace.routines else "",
                    conversion=event.get("conversion"),
                    argument=Argument(**event.get("argument", {})),
                    result=event.get("result"),
                    produced=hex_or_none(event.get("bytes")),
                    stored=hex_or_none(event.get("stored")),
                )
            )
        elif kind == "write":
            trace.writes.append(
                Write(event["descriptor"], bytes.fromhex(event["bytes"]), event["via"], trace.main_returned)
            )
        elif kind == "main-returned":
            trace.main_returned = True
        elif kind == "no-writes":
            trace.no_writes = event["why"]
        elif kind == "end":
            trace.complete = True
    return trace


def write_input(scratch: str, given: bytes) -> str:
    path = os.path.join(scratch, "input")
    with open(path, "wb") as stream:
        stream.write(given)
    return path


def run_program(platform, program: str, given: bytes = b"", timeout: int = 120) -> Run:
    """Runs a program as a user would, standard output and error files: not
    pipes, which the processes Wine starts beside a program would hold open."""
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
            )
        with open(out_path, "rb") as out, open(err_path, "rb") as err:
            return Run(out.read(), err.read(), finished.returncode)


def scanf_symbols(platform, build_dir: str = "") -> list:
    """The names a call of scanf may reach in the platform's C library: the
    one its build found, or, where it is not configured, every one glibc and
    msvcrt use."""
    found = platform.cached("VEMLA_SCANF_SYMBOL", build_dir)
    return [found] if found else ["__isoc23_scanf", "__isoc99_scanf", "scanf"]


def tracer_environment(platform, scratch: str, given: bytes, build_dir: str = "") -> dict:
    """The tracer's settings (tools/trace_calls_gdb.py) beside the platform's
    environment: the program's input and output files and scanf's names."""
    return {
        **platform.environment_with(),
        "ROAD_INPUT": write_input(scratch, given),
        "ROAD_OUTPUT": os.path.join(scratch, "out"),
        "ROAD_SCANF": ",".join(scanf_symbols(platform, build_dir)),
    }


def trace_program(platform, program: str, given: bytes = b"", timeout: int = 300) -> Trace:
    """Runs a program under gdb with the tracer and returns what it saw."""
    with tempfile.TemporaryDirectory() as scratch:
        environment = tracer_environment(platform, scratch, given)
        with debugger.session(platform, program, environment, environment["ROAD_INPUT"]) as gdb:
            if gdb.remote:
                gdb.environment["ROAD_REMOTE"] = gdb.remote
            finished = gdb.run(["-x", TRACER], timeout=timeout)
    return parse_trace(finished.stdout)


@contextlib.contextmanager
def wine_server(platform):
    """One Wine server for a Windows platform's runs, in its build's prefix,
    ended afterwards; nothing for another platform."""
    if not platform.windows:
        yield
        return
    environment = platform.environment_with()
    os.makedirs(environment["WINEPREFIX"], exist_ok=True)
    quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    subprocess.run(["wineserver", "-p"], env=environment, check=False, **quiet)
    try:
        yield
    finally:
        subprocess.run(["wineserver", "-k"], env=environment, check=False, **quiet)
