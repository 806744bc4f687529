"""The runner: runs a program of a platform once, as a user would, under the
tracer (readers.gdb.loop, inside gdb), and collects the road of its bytes from
that one run: what it wrote to standard output and error and how it ended,
every C library stdio call it made with the routine or function that made
it, the write(2) calls, and where asked a block of its memory."""

import dataclasses
import functools
import json
import os
import signal
import tempfile
import threading
import time
import typing

from road.readers.gdb import debugger
from road import model
from road.model import protocol
from road.readers import processes
from road.readers import program_run
from road.readers.gdb import tracer_settings

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
TRACER = os.path.join(HERE, "gdb_main.py")
DEFAULT_MAX_CALLS = 500
START_POLL = 0.05  # seconds between looks for main's event
START_READ = 4096  # the events file's head, where main's event is the first


# What gdb is given in its own environment besides the tracer's settings,
# each set back to the job's value in the program's: the tools on its Python
# path, where the tracer finds its package; no bytecode of gdb's in the tools'
# tree; and /bin/sh as the shell gdb starts the program by, whose quoting
# launch.quoted writes, where a user's shell (fish, csh) would read it another way.
# gdb reads names (the program's path, its folders) as UTF-8 whatever the job's locale.
GDB_ONLY = {"PYTHONDONTWRITEBYTECODE": "1", "SHELL": "/bin/sh", "LC_ALL": "C.UTF-8"}
# What gdb sets in its own environment as it starts, its screen's size.
GDB_ADDS = ("LINES", "COLUMNS")


def gdb_environment(settings: tracer_settings.Settings) -> dict:
    """What gdb alone is given: the tracer's settings, and the tools on its
    Python path, where the tracer finds its package."""
    own = os.environ.get("PYTHONPATH")
    return {
        **settings.to_environment(),
        "PYTHONPATH": TOOLS + (os.pathsep + own if own else ""),
        **GDB_ONLY,
    }


def program_variables(environment: dict) -> tuple:
    """(name, the program's value or None) of what gdb sets for itself: each
    the job's own, or unset where the job had none; and the job's own
    variables named as the tracer's settings are, which the tracer unsets."""
    own = [name for name in environment if name.startswith(tracer_settings.Settings.PREFIX)]
    return tuple((name, environment.get(name)) for name in (*GDB_ONLY, *GDB_ADDS, *own))


def events_of(path: str) -> tuple:
    """(the events the tracer wrote, why they could not be read or "")."""
    try:
        return read_events(program_run.read_file(path).decode("utf-8", "replace")), ""
    except protocol.ProtocolError as error:
        return [], f"the tracer's events could not be read: {error}"


def read_events(text: str) -> list:
    """protocol.read_events's events, each line read by event_of."""
    return [event_of(line) for line in text.split("\n")[:-1] if line]


@functools.cache
def hex_fields(record: type) -> frozenset:
    """The fields of a record that the events file holds as hex: protocol's
    type hints read once a record, not once an event, which cost most of a
    call's reading."""
    hints = typing.get_type_hints(record)
    return frozenset(name for name, hint in hints.items() if hint is bytes or bytes in typing.get_args(hint))


def record_of(record: type, values: dict):
    for name in hex_fields(record) & values.keys():
        if values[name] is not None:
            values[name] = bytes.fromhex(values[name])
    for name, nested in protocol.NESTED.items():
        if name in values and record is not nested:
            values[name] = tuple(record_of(nested, item) for item in values[name])
    return protocol.made_from(record, values)


def event_of(line: str):
    """The event of a line, as protocol.from_line reads it; a line this does
    not read whole is protocol's to read, or to refuse with its own words."""
    try:
        values = json.loads(line[len(protocol.MARKER) :]) if line.startswith(protocol.MARKER) else None
        return record_of(protocol.BY_KIND[values.pop("kind")], values)
    except (protocol.ProtocolError, KeyError, TypeError, ValueError, AttributeError):
        return protocol.from_line(line)


def at_main(events_path: str) -> bool:
    """Whether the tracer has said that the program reached main: its first
    events, the only ones read while the program runs."""
    head = program_run.read_file(events_path)[:START_READ].decode("utf-8", "replace")
    try:
        return any(isinstance(event_of(line), protocol.Started) for line in head.split("\n")[:-1])
    except protocol.ProtocolError:
        return False


def wait_for_main(events_path: str, finished: threading.Event, limit: float):
    """The moment the program reached main, or None where the run ended or
    the limit passed first."""
    deadline = time.monotonic() + limit
    while not finished.wait(START_POLL):
        if at_main(events_path):
            return time.monotonic()
        if time.monotonic() >= deadline:
            return None
    return None


def run_under_gdb(gdb, settings: tracer_settings.Settings, timeout: float, start_limit: float) -> tuple:
    """gdb with the tracer on the session's program, to its end, or until
    the program has run for timeout seconds from main, or not reached main
    within start_limit: (gdb's standard error, its status, the seconds the
    program had run when the job stopped it or 0, the seconds its start to
    main took where the job stopped it, or 0)."""
    started = time.monotonic()
    process = gdb.start(["-x", TRACER], gdb_environment(settings))
    finished = threading.Event()
    stopped, start = [], []

    def stop_when_late():
        reached = wait_for_main(settings.events, finished, start_limit)
        if finished.is_set():
            return
        if reached is not None:
            start.append(reached - started)
            if finished.wait(max(0.0, timeout - (time.monotonic() - reached))):
                return
        stopped.append(time.monotonic() - (started if reached is None else reached))
        # A stub's process number is its own (qemu says 1, Wine its Windows
        # one), no process of this machine's: there the stub is ended.
        pid = next((e.pid for e in events_of(settings.events)[0] if isinstance(e, protocol.Started)), 0)
        if pid and not settings.remote:
            processes.kill(pid)
        gdb.stop_stub()
        if pid or gdb.stub is not None:
            time.sleep(0.5)  # for gdb to see the end and say so
        processes.PROCESSES.end(process)

    watcher = threading.Thread(target=stop_when_late, daemon=True)
    watcher.start()
    try:
        _, errors = process.communicate()
    finally:
        finished.set()
        # What the program left running when gdb ended goes with it.
        processes.PROCESSES.end(process)
    watcher.join()
    return errors, process.returncode, stopped[0] if stopped else 0.0, start[0] if stopped and start else 0.0


def trace_program(
    platform,
    program: str,
    given: bytes = b"",
    max_calls: int = DEFAULT_MAX_CALLS,
    timeout: float = program_run.DEFAULT_TIMEOUT,
    block: protocol.BlockToRead | None = None,
    stdout_pipe: bool = False,
    cwd: str = "",
    arguments=(),
    start_limit: float = program_run.START_LIMIT,
    at_terminal: bool = False,
) -> program_run.TracedRun:
    """Runs a program once under gdb with the tracer and returns all that
    run showed: in the folder cwd (the job's own by default), with
    arguments, at the job's terminals where asked (not on Windows, whose
    launcher opens the program's files). A program that has not ended
    timeout seconds after it reached main, or has not reached main within
    start_limit, is stopped, and what was traced so far returned."""
    folder = program_run.folder_of_run(cwd)
    # The emulator starts in the program's folder of the run, not the job's.
    program = os.path.abspath(program)
    with tempfile.TemporaryDirectory() as scratch:
        attached = platform.windows and processes.launcher_of(platform, program)
        terminal = at_terminal and not attached
        with program_run.standard_streams(scratch, given, terminal) as streams:
            # gdb's shell, or the stub, opens each by its name: a terminal's
            # is its own end's, which gdb itself never holds.
            input_path, *outputs = streams.paths
            typed = streams.typed_ahead() if terminal else None
            opened = debugger.attached_session if attached else debugger.session
            extra = (
                {"stdout_pipe": stdout_pipe, "cwd": folder, "arguments": arguments}
                if attached
                else {"cwd": folder, "arguments": arguments}
            )
            environment = platform.environment_with()
            with opened(platform, program, environment, input_path, outputs, **extra) as gdb:
                settings = tracer_settings.Settings(
                    events=os.path.join(scratch, "events"),
                    scanf_names=tuple(program_run.scanf_symbols(platform)),
                    max_calls=max_calls,
                    input=input_path,
                    output=outputs[0],
                    errors=outputs[1],
                    remote=gdb.remote,
                    emulator_pid=gdb.stub.pid if gdb.stub is not None and not platform.windows else 0,
                    go=gdb.go_file,
                    block=block,
                    program_python_path=os.environ.get("PYTHONPATH"),
                    cwd=folder,
                    arguments=tuple(arguments),
                    program_variables=program_variables(environment),
                    typed_input=-1 if typed is None else typed,
                )
                ran = run_under_gdb(gdb, settings, timeout, start_limit)
        # Read once the session has waited for its stub.
        emulator = None if platform.windows else gdb.stub_status
        traced = traced_run(
            platform, settings, gdb.status if attached else None, ran, bool(attached), emulator, streams
        )
        return dataclasses.replace(traced, host_words=program_run.wine_words(gdb.host_words))


def traced_run(
    platform,
    settings: tracer_settings.Settings,
    launcher_status,
    ran: tuple,
    attached: bool,
    emulator=None,
    streams=None,
) -> program_run.TracedRun:
    """The run's record from the tracer's events and files; launcher_status:
    the Windows launcher's status of the program it started, or None; ran:
    run_under_gdb's answer; attached: whether gdb attached to a program the
    launcher started, with the job's own input and output; emulator: the
    return code of qemu-user's stub that ran the program, once it ended by
    itself, or None; streams: the run's closed standard streams, what the
    program wrote (else settings' files, where the launcher wrote it)."""
    errors, returncode, stopped, start = ran
    found, failure = events_of(settings.events)
    trace = model.trace_of(found)
    status = launcher_status if launcher_status is not None else trace.status
    signal_name = trace.signal
    if status is None and not signal_name and not stopped and trace.complete and emulator is not None:
        # gdb lost the run before its end (an exec, which the stub does not
        # tell): the emulator's end is the program's.
        status, signal_name = (emulator, "") if emulator >= 0 else (None, signal.Signals(-emulator).name)
        trace = dataclasses.replace(trace, status=status, signal=signal_name)
    if stopped and trace.status is None and not trace.signal:
        status = None  # a launcher's status, once the job has stopped its program, is the stop's
    else:
        # A program that exited by itself as the job stopped it was not stopped.
        stopped, start = 0.0, 0.0
    if not trace.complete and not stopped and not failure:
        lines = [line for line in errors.splitlines() if line.strip()]
        failure = lines[-1] if lines else f"{platform.debugger} ended with status {returncode}"
    exception = program_run.exception_of(trace.status, status) if platform.windows else 0
    out, err = (
        (program_run.read_file(settings.output), program_run.read_file(settings.errors))
        if attached or streams is None
        else (streams.out, streams.err)
    )
    err, _ = program_run.emulator_message(platform, err)
    return program_run.TracedRun(
        trace,
        out,
        err,
        model.Ending(
            None if exception else status,
            signal_name if status is None else "",
            stopped,
            exception,
            start if platform.stub else 0.0,
        ),
        real_run=not platform.windows or attached,
        debugger_error=failure,
    )


class Gdb:
    """The Reader of gdb, which reads every program: the one that reads the
    block, a static program's calls, and a Windows program with MinGW's own
    printf linked in."""

    name = "gdb"
    default_max_calls = DEFAULT_MAX_CALLS

    def why_not(self, _platform, _program: str, _request) -> str:
        return ""

    def how_writes_are_known(self, _platform) -> str:
        return ""

    def read(self, platform, program: str, request) -> program_run.TracedRun:
        return trace_program(
            platform,
            program,
            request.given,
            max_calls=request.max_calls,
            timeout=request.timeout,
            block=request.block,
            cwd=request.cwd,
            arguments=request.arguments,
            at_terminal=request.at_terminal,
        )


GDB = Gdb()
