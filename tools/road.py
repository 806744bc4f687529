"""Collects the road of a program's bytes from the real program: what it
wrote and how it ended, and, read by a debugger from the running program
(tools/trace_calls_gdb.py), the routine calls, the C library calls and the
write(2) calls. A program of another platform runs under its emulator's gdb
stub or Wine's debugger."""

import json
import os
import subprocess
import tempfile
from dataclasses import dataclass, field

import data_block

HERE = os.path.dirname(os.path.abspath(__file__))
TRACER = os.path.join(HERE, "trace_calls_gdb.py")
MARKER = "road "


@dataclass
class Run:
    out: bytes
    err: bytes
    status: int


@dataclass
class Trace:
    routines: list = field(default_factory=list)  # the kit's routines main called, in order
    calls: list = field(default_factory=list)     # C library calls, each with the routine it was made for
    writes: list = field(default_factory=list)    # write(2) calls: {"descriptor", "bytes", "via"}
    no_writes: str = ""                           # why writes were not read, where they were not
    complete: bool = False                        # the tracer saw the program to its end
    main_returned: bool = False                   # the tracer saw main return


def parse_trace(text: str) -> Trace:
    """The tracer's lines, among whatever else gdb printed."""
    trace = Trace()
    for line in text.splitlines():
        if not line.startswith(MARKER):
            continue
        try:
            event = json.loads(line[len(MARKER):])
        except json.JSONDecodeError:
            continue
        kind = event.get("kind")
        if kind == "routine":
            trace.routines.append(event["routine"])
        elif kind == "call":
            event["routine"] = trace.routines[-1] if trace.routines else None
            for key in ("bytes", "stored"):
                if key in event:
                    event[key] = bytes.fromhex(event[key])
            trace.calls.append(event)
        elif kind == "write":
            event["bytes"] = bytes.fromhex(event["bytes"])
            event["after_main"] = trace.main_returned
            trace.writes.append(event)
        elif kind == "main-returned":
            trace.main_returned = True
        elif kind == "no-writes":
            trace.no_writes = event["why"]
        elif kind == "end":
            trace.complete = True
    return trace


def _input_file(scratch: str, given: bytes) -> str:
    path = os.path.join(scratch, "input")
    with open(path, "wb") as stream:
        stream.write(given)
    return path


def run_program(platform, root: str, program: str, given: bytes = b"", timeout: int = 120) -> Run:
    """Runs a program as a user would, standard output and error files: not
    pipes, which the processes Wine starts beside a program would hold open."""
    environment = {**os.environ, **platform.wine_environment(root)}
    with tempfile.TemporaryDirectory() as scratch:
        out_path, err_path = os.path.join(scratch, "out"), os.path.join(scratch, "err")
        with open(_input_file(scratch, given), "rb") as stdin, open(out_path, "wb") as stdout, \
                open(err_path, "wb") as stderr:
            finished = subprocess.run([*platform.launcher, program], stdin=stdin, stdout=stdout,
                                      stderr=stderr, env=environment, timeout=timeout)
        with open(out_path, "rb") as out, open(err_path, "rb") as err:
            return Run(out.read(), err.read(), finished.returncode)


def trace_program(platform, root: str, program: str, given: bytes = b"", timeout: int = 300) -> Trace:
    """Runs a program under gdb with the tracer and returns what it saw."""
    environment = {**os.environ, **platform.wine_environment(root)}
    with tempfile.TemporaryDirectory() as scratch:
        environment["ROAD_INPUT"] = _input_file(scratch, given)
        environment["ROAD_OUTPUT"] = os.path.join(scratch, "out")
        command = [platform.gdb, "-batch", "-nx"]
        stub = None
        if platform.stub:
            with open(environment["ROAD_INPUT"], "rb") as stdin:
                stub, port, sysroot = data_block.start_stub(program, platform.stub_emulator, environment, stdin)
            command += sysroot
            environment["ROAD_REMOTE"] = f"127.0.0.1:{port}"
        command += ["-x", TRACER, program]
        finished = data_block.run_gdb(command, stub, environment, timeout)
    return parse_trace(finished.stdout)
