"""A program's one run, whichever reader read it: the record every reader
returns (TracedRun), and what each shares of running a program as a user
would: its folder, its standard input, how it ended on each platform, and
the same program run untraced (Run)."""

import contextlib
import os
import re
import tempfile
from dataclasses import dataclass

from road import model
from road.readers import processes, terminal
from road.calls import stdio_calls


DEFAULT_TIMEOUT = 10.0


def write_input(scratch: str, given: bytes) -> str:
    path = os.path.join(scratch, "input")
    with open(path, "wb") as stream:
        stream.write(given)
    return path


class FileStreams:
    """A run's standard input a file of the input's bytes, its output and
    error files, in scratch: as Terminals, what the program wrote is in out
    and err once the run is closed."""

    def __init__(self, scratch: str, given: bytes):
        self.paths = (write_input(scratch, given), os.path.join(scratch, "out"), os.path.join(scratch, "err"))
        self.files = []
        with contextlib.ExitStack() as opened:
            self.files = [opened.enter_context(open(self.paths[0], "rb"))] + [
                opened.enter_context(open(path, "wb")) for path in self.paths[1:]
            ]
            opened.pop_all()
        self.stdin, self.stdout, self.stderr = self.files
        self.out, self.err = b"", b""

    def close(self) -> None:
        for stream in self.files:
            stream.close()
        self.out, self.err = read_file(self.paths[1]), read_file(self.paths[2])


@contextlib.contextmanager
def standard_streams(scratch: str, given: bytes, at_terminal: bool = False):
    """A run's standard input, output and error: files in scratch, or,
    at_terminal, pseudo-terminals of the job's (readers.terminal); closed
    at the block's end, the program's bytes then in out and err."""
    streams = terminal.Terminals(given) if at_terminal else FileStreams(scratch, given)
    try:
        yield streams
    finally:
        streams.close()


@dataclass(frozen=True)
class TracedRun:
    """One run under the tracer: what it read, and what the run left."""

    trace: model.Trace
    out: bytes
    err: bytes
    ending: model.Ending
    real_run: bool  # the traced run had the job's standard input and output
    debugger_error: str = ""  # the debugger's own failure, its last line
    host_words: bytes = b""  # what Wine, its debugger or the launcher said, apart from the program's bytes


def read_file(path: str) -> bytes:
    try:
        with open(path, "rb") as stream:
            return stream.read()
    except OSError:
        return b""


def folder_of_run(cwd: str) -> str:
    """The folder a program runs in: the one named, or the job's own."""
    return os.path.abspath(cwd) if cwd else os.getcwd()


def environment_in(folder: str, environment: dict) -> dict:
    """A program's environment in folder: PWD says where it is, as the shell
    that starts a program (gdb's among them) says it."""
    if os.path.realpath(environment.get("PWD", "")) == os.path.realpath(folder):
        return environment
    return {**environment, "PWD": folder}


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


# What the launcher says, on its own standard error, of the exception that
# ended the program it started as its debugger (tools/launcher).
LAUNCHER_EXCEPTION = re.compile(rb"^road-launcher: the program was ended by exception 0x([0-9a-f]{8}) ", re.M)


def wine_words(said: bytes) -> bytes:
    """What Wine and its debugger said, less the launcher's line on the
    exception, which the run's ending tells."""
    return LAUNCHER_EXCEPTION_LINE.sub(b"", said)


LAUNCHER_EXCEPTION_LINE = re.compile(LAUNCHER_EXCEPTION.pattern + rb".*\n?", re.M)


def wine_exception(err: bytes, status: int) -> int:
    """The NTSTATUS code of the exception Wine, or the launcher, says ended a run, or 0."""
    launched = LAUNCHER_EXCEPTION.search(err)
    if launched is not None:
        return exception_of(int(launched.group(1), 16), status)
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


def run_program(
    platform, program: str, given: bytes = b"", timeout: int = 120, cwd="", arguments=(), at_terminal=False
) -> Run:
    """Runs a program untraced, as a user would, standard output and error
    files (or, at_terminal, the job's pseudo-terminals): not pipes, which
    the processes Wine starts beside a program would hold open. For what
    the traced run cannot give: a Windows program started by Wine's
    debugger, a stripped program whose C library has lost its names (a
    static one's, a Windows one's), the benchmark's untraced side.
    subprocess.TimeoutExpired where it has not ended after timeout seconds."""
    with tempfile.TemporaryDirectory() as scratch:
        with standard_streams(scratch, given, at_terminal) as streams:
            process = processes.PROCESSES.start(
                [*platform.command(program), *arguments],
                os.path.basename(program),
                stdin=streams.stdin,
                stdout=streams.stdout,
                stderr=streams.stderr,
                env=environment_in(folder_of_run(cwd), platform.environment_with()),
                cwd=folder_of_run(cwd),
            )
            try:
                status = process.wait(timeout=timeout)
            except BaseException:
                processes.PROCESSES.end(process)
                raise
            processes.PROCESSES.finished(process, platform)
        err = emulator_message(platform, streams.err)[0]
        return Run(streams.out, err, status, wine_exception(err, status) if platform.windows else 0)


# How long a program may take to reach main, apart from --timeout: qemu's
# gdb stub and Wine with its debugger start before it, seconds at worst.
START_LIMIT = 30.0


def scanf_symbols(platform, build_dir: str = "") -> list:
    """The names a call of scanf may reach in the platform's C library: the
    one its build found, or, where it is not configured, every one glibc and
    msvcrt use."""
    found = platform.cached("VEMLA_SCANF_SYMBOL", build_dir)
    return [found] if found else list(stdio_calls.SCANF_NAMES)
