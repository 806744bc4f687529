"""The runner: runs a program of a platform once, as a user would, under the
tracer (road.tracer, inside gdb), and collects the road of its bytes from
that one run: what it wrote to standard output and error and how it ended,
every C library stdio call it made with the routine or function that made
it, the write(2) calls, and where asked a block of its memory."""

import contextlib
import os
import re
import signal
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass

from road.readers.gdb import debugger
from road import model
from road.model import protocol
from road.calls import stdio_calls

HERE = os.path.dirname(os.path.abspath(__file__))
TOOLS = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
TRACER = os.path.join(HERE, "gdb_main.py")
DEFAULT_MAX_CALLS = 500
DEFAULT_TIMEOUT = 10.0
# How long a program may take to reach main, apart from --timeout: qemu's
# gdb stub and Wine with its debugger start before it, seconds at worst.
START_LIMIT = 30.0
START_POLL = 0.05  # seconds between looks for main's event
START_READ = 4096  # the events file's head, where main's event is the first
WINE_SERVER_LINGERS = 10  # seconds a job's Wine server waits for another program after the last


def scanf_symbols(platform, build_dir: str = "") -> list:
    """The names a call of scanf may reach in the platform's C library: the
    one its build found, or, where it is not configured, every one glibc and
    msvcrt use."""
    found = platform.cached("VEMLA_SCANF_SYMBOL", build_dir)
    return [found] if found else list(stdio_calls.SCANF_NAMES)


def write_input(scratch: str, given: bytes) -> str:
    path = os.path.join(scratch, "input")
    with open(path, "wb") as stream:
        stream.write(given)
    return path


@dataclass(frozen=True)
class TracedRun:
    """One run under the tracer: what it read, and what the run left."""

    trace: model.Trace
    out: bytes
    err: bytes
    ending: model.Ending
    real_run: bool  # the traced run had the job's standard input and output
    debugger_error: str = ""  # the debugger's own failure, its last line


# What gdb is given in its own environment besides the tracer's settings,
# each set back to the job's value in the program's: the tools on its Python
# path, where the tracer finds its package; no bytecode of gdb's in the tools'
# tree; and /bin/sh as the shell gdb starts the program by, whose quoting
# launch.quoted writes, where a user's shell (fish, csh) would read it another way.
# gdb reads names (the program's path, its folders) as UTF-8 whatever the job's locale.
GDB_ONLY = {"PYTHONDONTWRITEBYTECODE": "1", "SHELL": "/bin/sh", "LC_ALL": "C.UTF-8"}
# What gdb sets in its own environment as it starts, its screen's size.
GDB_ADDS = ("LINES", "COLUMNS")


def gdb_environment(settings: protocol.Settings) -> dict:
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
    own = [name for name in environment if name.startswith(protocol.Settings.PREFIX)]
    return tuple((name, environment.get(name)) for name in (*GDB_ONLY, *GDB_ADDS, *own))


def events_of(path: str) -> tuple:
    """(the events the tracer wrote, why they could not be read or "")."""
    try:
        return protocol.read_events(read_file(path).decode("utf-8", "replace")), ""
    except protocol.ProtocolError as error:
        return [], f"the tracer's events could not be read: {error}"


def read_file(path: str) -> bytes:
    try:
        with open(path, "rb") as stream:
            return stream.read()
    except OSError:
        return b""


def kill(pid: int) -> None:
    with contextlib.suppress(OSError):
        os.kill(pid, signal.SIGKILL)


def folder_of_run(cwd: str) -> str:
    """The folder a program runs in: the one named, or the job's own."""
    return os.path.abspath(cwd) if cwd else os.getcwd()


def environment_in(folder: str, environment: dict) -> dict:
    """A program's environment in folder: PWD says where it is, as the shell
    that starts a program (gdb's among them) says it."""
    if os.path.realpath(environment.get("PWD", "")) == os.path.realpath(folder):
        return environment
    return {**environment, "PWD": folder}


def at_main(events_path: str) -> bool:
    """Whether the tracer has said that the program reached main: its first
    events, the only ones read while the program runs."""
    head = read_file(events_path)[:START_READ].decode("utf-8", "replace")
    try:
        return any(isinstance(protocol.from_line(line), protocol.Started) for line in head.split("\n")[:-1])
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


def run_under_gdb(gdb, settings: protocol.Settings, timeout: float, start_limit: float) -> tuple:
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
            kill(pid)
        gdb.stop_stub()
        if pid or gdb.stub is not None:
            time.sleep(0.5)  # for gdb to see the end and say so
        debugger.PROCESSES.end(process)

    watcher = threading.Thread(target=stop_when_late, daemon=True)
    watcher.start()
    try:
        _, errors = process.communicate()
    finally:
        finished.set()
        # What the program left running when gdb ended goes with it.
        debugger.PROCESSES.end(process)
    watcher.join()
    return errors, process.returncode, stopped[0] if stopped else 0.0, start[0] if stopped and start else 0.0


def trace_program(
    platform,
    program: str,
    given: bytes = b"",
    max_calls: int = DEFAULT_MAX_CALLS,
    timeout: float = DEFAULT_TIMEOUT,
    block: protocol.BlockToRead | None = None,
    stdout_pipe: bool = False,
    cwd: str = "",
    arguments=(),
    start_limit: float = START_LIMIT,
) -> TracedRun:
    """Runs a program once under gdb with the tracer and returns all that
    run showed: in the folder cwd (the job's own by default), with
    arguments. A program that has not ended timeout seconds after it
    reached main, or has not reached main within start_limit, is stopped,
    and what was traced so far returned."""
    folder = folder_of_run(cwd)
    # The emulator starts in the program's folder of the run, not the job's.
    program = os.path.abspath(program)
    with tempfile.TemporaryDirectory() as scratch:
        input_path = write_input(scratch, given)
        outputs = (os.path.join(scratch, "out"), os.path.join(scratch, "err"))
        attached = platform.windows and debugger.launcher_of(platform, program)
        opened = debugger.attached_session if attached else debugger.session
        extra = (
            {"stdout_pipe": stdout_pipe, "cwd": folder, "arguments": arguments}
            if attached
            else {"cwd": folder, "arguments": arguments}
        )
        environment = platform.environment_with()
        with opened(platform, program, environment, input_path, outputs, **extra) as gdb:
            settings = protocol.Settings(
                events=os.path.join(scratch, "events"),
                scanf_names=tuple(scanf_symbols(platform)),
                max_calls=max_calls,
                input=input_path,
                output=outputs[0],
                errors=outputs[1],
                remote=gdb.remote,
                go=gdb.go_file,
                block=block,
                program_python_path=os.environ.get("PYTHONPATH"),
                cwd=folder,
                arguments=tuple(arguments),
                program_variables=program_variables(environment),
            )
            errors, returncode, stopped, start = run_under_gdb(gdb, settings, timeout, start_limit)
        found, failure = events_of(settings.events)
        trace = model.trace_of(found)
        status = gdb.status if attached and gdb.status is not None else trace.status
        if stopped and trace.status is None and not trace.signal:
            status = None  # a launcher's status, once the job has stopped its program, is the stop's
        else:
            # A program that exited by itself as the job stopped it was not stopped.
            stopped, start = 0.0, 0.0
        if not trace.complete and not stopped and not failure:
            lines = [line for line in errors.splitlines() if line.strip()]
            failure = lines[-1] if lines else f"{platform.debugger} ended with status {returncode}"
        exception = exception_of(trace.status, status) if platform.windows else 0
        err, _ = emulator_message(platform, read_file(outputs[1]))
        return TracedRun(
            trace,
            read_file(outputs[0]),
            err,
            model.Ending(
                None if exception else status,
                trace.signal if status is None else "",
                stopped,
                exception,
                start if platform.stub else 0.0,
            ),
            real_run=not platform.windows or bool(attached),
            debugger_error=failure,
        )


# NTSTATUS codes of the errors (severity 3): an exception's, as a process ended by one exits.
EXCEPTION_CODES = 0xC0000000


def exception_of(traced: int | None, launcher: int | None) -> int:
    """The NTSTATUS code of the exception that ended a Windows program, or
    0. The tracer reads the whole exit code; the launcher's status is its
    low byte alone (5 for 0xc0000005, as exit(5)), so the two must agree."""
    if traced is None:
        return 0
    code = traced & 0xFFFFFFFF
    if code < EXCEPTION_CODES or (launcher is not None and launcher & 0xFF != code & 0xFF):
        return 0
    return code


# What qemu-user writes to the program's standard error as a signal kills
# the program, before it dies by the same signal.
QEMU_MESSAGE = re.compile(rb"qemu: uncaught target signal \d+ \([^)\n]*\)(?: - core dumped)?\n?\Z")


def emulator_message(platform, err: bytes) -> tuple:
    """(the program's own standard error, what the emulator added at its end)."""
    found = QEMU_MESSAGE.search(err) if platform.stub == "qemu" else None
    if found is None:
        return err, b""
    return err[: found.start()], found.group()


# How Wine names on standard error the exception it ends a program by,
# where no debugger holds the program: "wine: Unhandled page fault on write
# access to 0000000000000000 at address …".
WINE_EXCEPTION = re.compile(
    rb"^wine: Unhandled (exception 0x([0-9a-f]{8})|[a-z ]+?)(?: on | in | at |$)", re.M
)
WINE_EXCEPTION_NAMES = {
    b"page fault": 0xC0000005,
    b"illegal instruction": 0xC000001D,
    b"array bounds": 0xC000008C,
    b"division by zero": 0xC0000094,
    b"overflow": 0xC0000095,
    b"privileged instruction": 0xC0000096,
    b"stack overflow": 0xC00000FD,
}


def wine_exception(err: bytes, status: int) -> int:
    """The NTSTATUS code of the exception Wine says ended an untraced run, or 0."""
    found = WINE_EXCEPTION.search(err)
    if found is None:
        return 0
    code = int(found.group(2), 16) if found.group(2) else WINE_EXCEPTION_NAMES.get(found.group(1), 0)
    return exception_of(code, status)


@dataclass(frozen=True)
class Run:
    out: bytes
    err: bytes
    status: int
    exception: int = 0  # the NTSTATUS code of the exception that ended a Windows program


def run_program(platform, program: str, given: bytes = b"", timeout: int = 120, cwd="", arguments=()) -> Run:
    """Runs a program untraced, as a user would, standard output and error
    files: not pipes, which the processes Wine starts beside a program would
    hold open. For what the traced run cannot give: a Windows program started
    by Wine's debugger, a stripped program, the benchmark's untraced side.
    subprocess.TimeoutExpired where it has not ended after timeout seconds."""
    with tempfile.TemporaryDirectory() as scratch:
        out_path, err_path = os.path.join(scratch, "out"), os.path.join(scratch, "err")
        with open(write_input(scratch, given), "rb") as stdin, open(out_path, "wb") as stdout, open(
            err_path, "wb"
        ) as stderr:
            process = debugger.PROCESSES.start(
                [*platform.command(program), *arguments],
                os.path.basename(program),
                stdin=stdin,
                stdout=stdout,
                stderr=stderr,
                env=environment_in(folder_of_run(cwd), platform.environment_with()),
                cwd=folder_of_run(cwd),
            )
            try:
                status = process.wait(timeout=timeout)
            except BaseException:
                debugger.PROCESSES.end(process)
                raise
            debugger.PROCESSES.finished(process, platform)
        err = emulator_message(platform, read_file(err_path))[0]
        return Run(read_file(out_path), err, status, wine_exception(err, status) if platform.windows else 0)


@contextlib.contextmanager
def wine_server(platform):
    """One Wine server for a Windows platform's runs, in its build's prefix,
    kept between them; nothing for another platform. It ends by itself a
    while after its last program: never killed, for another job (or CTest)
    may be running programs in the same prefix."""
    if not platform.windows:
        yield
        return
    environment = platform.environment_with()
    os.makedirs(environment["WINEPREFIX"], exist_ok=True)
    quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    # Where a server already runs in the prefix this fails, and that one serves.
    subprocess.run(["wineserver", f"-p{WINE_SERVER_LINGERS}"], env=environment, check=False, **quiet)
    yield
