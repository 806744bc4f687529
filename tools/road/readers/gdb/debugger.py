"""Runs gdb on a program of a platform: natively, or through the platform's
gdb stub (qemu-user's -g, or Wine's debugger in gdb mode, winedbg --gdb)
with the platform's gdb-multiarch. gdb runs in a scratch folder of its own,
so that nothing it leaves (a core of its own, say) lands in the caller's.

Every process a session starts (gdb, a stub, Wine's launcher, a program run
untraced) leads a session of the system's of its own, which whatever it
starts inherits: ending that session ends gdb, the program it traces and
anything the program started, where killing gdb alone would leave the
program running free."""

import contextlib
import os
import socket
import subprocess
import tempfile
import threading
import time

from road.readers import processes


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def listening(port: int) -> bool:
    # Read from the kernel's table rather than by connecting: a gdb stub takes
    # one connection only, and a probe would use it up.
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table, encoding="ascii") as stream:
                lines = stream.read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if fields[1].endswith(f":{port:04X}") and fields[3] == "0A":
                return True
    return False


def wait_for_port(port: int, stub: subprocess.Popen, seconds: float = 60) -> None:
    """Waits until the gdb stub listens, so that gdb does not knock too early."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and stub.poll() is None and not listening(port):
        time.sleep(0.05)


def stub_command(platform, program: str, port: int, arguments=()) -> list:
    return [*platform.command(program, before_program=("-g", str(port))), *arguments]


class Session:
    """One gdb run on one program: started by gdb itself, or stopped at its
    first instruction under the platform's stub."""

    def __init__(
        self, platform, program: str, environment: dict, scratch: str, port: int = 0, go_file: str = ""
    ):
        self.platform = platform
        self.program = os.path.abspath(program)
        self.environment = environment
        self.scratch = scratch
        self.port = port
        self.go_file = go_file  # the file whose creation lets the launcher resume the program
        self.stub = None
        self.status = None  # the program's exit status, where the session knows it
        # The stub's own return code once it ended by itself: qemu-user's is
        # its program's status, or minus the signal that ended it.
        self.stub_status = None
        self.host_words = b""  # what Wine and the launcher said, apart from the program's bytes

    @property
    def remote(self) -> str:
        return f"127.0.0.1:{self.port}" if self.port else ""

    def command(self, arguments: list) -> list:
        sysroot = ["-ex", f"set sysroot {self.platform.sysroot}"] if self.platform.sysroot else []
        return [self.platform.debugger, "-batch", "-nx", *sysroot, *arguments, self.program]

    def start(self, arguments: list, gdb_environment=None) -> subprocess.Popen:
        """gdb with arguments on the program, running; its standard error
        piped, for the last word of a gdb that fails. gdb_environment is
        added for gdb alone: a stub's program never sees it."""
        return processes.PROCESSES.start(
            self.command(arguments),
            self.platform.debugger,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            text=True,
            errors="replace",
            env={**self.environment, **(gdb_environment or {})},
            cwd=self.scratch,
        )

    def stop_stub(self) -> None:
        if self.stub is not None:
            processes.PROCESSES.end(self.stub)


def opened(path: str, mode: str):
    """A file the stub's program is given: where it is one of the job's
    terminals, never the job's own controlling terminal, which a job that
    leads its session and has none would otherwise take it for."""
    flags = os.O_RDONLY if mode == "rb" else os.O_WRONLY | os.O_CREAT | os.O_TRUNC
    return open(os.open(path, flags | os.O_NOCTTY, 0o644), mode)


@contextlib.contextmanager
def session(
    platform, program: str, environment=None, stdin_path: str = "", outputs=("", ""), cwd="", arguments=()
):
    """A Session whose stub, where the platform has one, has started the
    program in the folder cwd (the job's own by default) with arguments,
    stdin_path as its standard input and its standard output and error in
    the files outputs names, and is ended at the end."""
    if platform.windows:
        # Wine's debugger would start the program in a console of its own,
        # with none of the job's input and output: only the launcher gives
        # the real run.
        raise processes.NotStarted(processes.missing_launcher(platform))
    environment = dict(os.environ if environment is None else environment)
    with tempfile.TemporaryDirectory() as scratch:
        if not platform.stub:
            yield Session(platform, program, environment, scratch)
            return
        port = free_port()
        with contextlib.ExitStack() as stack:
            stdin = stack.enter_context(opened(stdin_path or os.devnull, "rb"))
            out, err = (stack.enter_context(opened(path or os.devnull, "wb")) for path in outputs)
            stub = processes.PROCESSES.start(
                stub_command(platform, program, port, arguments),
                platform.stub,
                stdin=stdin,
                stdout=out,
                stderr=err,
                env=environment,
                cwd=cwd or None,
            )
            wait_for_port(port, stub)
            current = Session(platform, program, environment, scratch, port)
            current.stub = stub
            try:
                yield current
            finally:
                try:
                    current.stub_status = stub.wait(timeout=30)
                    processes.PROCESSES.finished(stub, platform)
                except subprocess.TimeoutExpired:
                    processes.PROCESSES.end(stub)


def wait_for_file(path: str, process: subprocess.Popen, seconds: float = 60) -> str:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and process.poll() is None:
        with contextlib.suppress(OSError):
            with open(path, encoding="ascii") as stream:
                text = stream.read()
            if text.endswith("\n"):
                return text.strip()
        time.sleep(0.02)
    return ""


def start_launcher(platform, program: str, files, handles, environment: dict, cwd: str) -> subprocess.Popen:
    """The launcher of the program's build under Wine, told where to write
    the program's process id, which file lets it go on, which program to
    start held and its arguments, with handles as the program's standard
    input, output and error, in the folder the program runs in."""
    launcher = processes.launcher_of(platform, program)
    if not launcher:
        raise processes.NotStarted(processes.missing_launcher(platform))
    command = ["wine", launcher, *files]
    stdin, out, err = handles
    return processes.PROCESSES.start(
        command, "wine", stdin=stdin, stdout=out, stderr=err, env=environment, cwd=cwd or None
    )


@contextlib.contextmanager
def attached_session(
    platform,
    program: str,
    environment=None,
    stdin_path: str = "",
    outputs=("", ""),
    stdout_pipe: bool = False,
    cwd: str = "",
    arguments=(),
):
    """A Session on a Windows program that the preset's launcher started
    held, under Wine, with the job's standard input and output files as its
    own handles: Wine's debugger attaches to it by its process id, and the
    launcher lets it run once the tracer creates the Session's go file. The
    Session's status is the launcher's, the program's own exit status. With
    stdout_pipe the program writes to a pipe, relayed to the output file, as
    when its output is piped on. The launcher opens the output files for the
    program, so that what Wine says goes to the Session's host_words."""
    environment = dict(os.environ if environment is None else environment)
    with tempfile.TemporaryDirectory() as scratch, contextlib.ExitStack() as stack:
        pid_file, go_file = os.path.join(scratch, "pid"), os.path.join(scratch, "go")
        said_path = os.path.join(scratch, processes.WINE_WORDS)
        stdin = stack.enter_context(open(stdin_path or os.devnull, "rb"))
        said = stack.enter_context(open(said_path, "wb"))
        relay = Relay(stack.enter_context(open(outputs[0] or os.devnull, "wb"))) if stdout_pipe else None
        launcher = start_launcher(
            platform,
            program,
            (
                *processes.output_options("" if stdout_pipe else outputs[0], outputs[1]),
                processes.windows_path(pid_file),
                processes.windows_path(go_file),
                processes.windows_path(program),
                *arguments,
            ),
            (stdin, relay.write_end if relay else said, said),
            environment,
            cwd,
        )
        if relay is not None:
            relay.start()
            stack.callback(relay.finish)
        try:
            pid = wait_for_file(pid_file, launcher)
            if not pid:
                raise processes.NotStarted(f"the launcher did not start {os.path.basename(program)}")
            stub, port = wine_stub(pid, environment, scratch)
            current = Session(platform, program, environment, scratch, port, go_file)
            current.stub = stub
            yield current
            current.status = launcher_ended(launcher, stub)
            with open(said_path, "rb") as words:
                current.host_words = words.read()
        finally:
            if launcher.poll() is None:
                processes.PROCESSES.end(launcher)
            processes.PROCESSES.forget(launcher)


def wine_stub(pid: str, environment: dict, scratch: str) -> tuple:
    """(Wine's debugger in gdb mode, attached to the process pid, and its port)."""
    port = free_port()
    stub = processes.PROCESSES.start(
        ["winedbg", "--gdb", "--no-start", "--port", str(port), pid],
        "winedbg",
        stdin=subprocess.DEVNULL,
        stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL,
        env=environment,
        cwd=scratch,
    )
    wait_for_port(port, stub)
    return stub, port


def launcher_ended(launcher, stub):
    """The launcher's status, once it and Wine's debugger have ended; None
    where the launcher had to be killed."""
    status = None
    try:
        status = launcher.wait(timeout=30)
    except subprocess.TimeoutExpired:
        launcher.kill()
    with contextlib.suppress(subprocess.TimeoutExpired):
        stub.wait(timeout=30)
    if stub.poll() is None:
        processes.PROCESSES.end(stub)
    processes.PROCESSES.forget(stub)
    return status


class Relay:
    """A pipe whose bytes a thread copies to a file until the writer is
    done: a program's standard output piped, as when its output is piped on."""

    def __init__(self, file):
        self.file = file
        self.read_end, write_end = os.pipe()
        self.write_end = os.fdopen(write_end, "wb")
        self.thread = None

    def start(self) -> None:
        self.write_end.close()  # the launcher holds its own copy

        def copy():
            while True:
                chunk = os.read(self.read_end, 65536)
                if not chunk:
                    break
                self.file.write(chunk)
                self.file.flush()

        self.thread = threading.Thread(target=copy, daemon=True)
        self.thread.start()

    def finish(self) -> None:
        # A process Wine starts beside the program may hold the pipe open:
        # what the program wrote is there once the launcher has ended.
        if self.thread is not None:
            self.thread.join(timeout=5)
