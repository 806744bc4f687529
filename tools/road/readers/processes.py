"""The processes the job starts, for either reader: each the leader of a
session of the system's of its own, which whatever it starts inherits, so
that ending that session ends the program and anything it started; the
Windows launcher that starts a program held, with the job's own input and
output; and the Wine server the runs of a Windows preset share."""

import contextlib
import os
import signal
import subprocess
import threading


WINE_SERVER_LINGERS = 10  # seconds a job's Wine server waits for another program after the last


def kill(pid: int) -> None:
    with contextlib.suppress(OSError):
        os.kill(pid, signal.SIGKILL)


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


class NotStarted(Exception):
    """A process the job could not start, or a launcher that did not start
    its program: said in one line."""


class Processes:
    """The processes the job started, each the leader of a session: ended
    together when the job is told to end, and none started after that."""

    def __init__(self):
        self.lock = threading.RLock()  # end_all runs in a signal's handler
        self.running: list = []
        self.ending = False

    def start(self, command: list, what: str, **options) -> subprocess.Popen:
        with self.lock:
            if self.ending:
                raise NotStarted(f"{what} was not started: the job is ending")
            process = None
            try:
                process = subprocess.Popen(command, start_new_session=True, **options)
            except OSError as error:
                raise NotStarted(f"{what} could not be started: {error.strerror}") from error
            finally:
                # Held even where the job's end arrives as it starts.
                if process is not None:
                    self.running.append(process)
            return process

    def end(self, process: subprocess.Popen, wait: bool = True) -> None:
        """process, and every process of its session, killed; with wait, the
        process waited for."""
        # Its number is not another's while it is not reaped, nor while any
        # process of its session lives.
        leader = [process.pid] if process.returncode is None else []
        for pid in {*leader, *members_of_session(process.pid)}:
            with contextlib.suppress(OSError):
                os.kill(pid, signal.SIGKILL)
        if wait:
            with contextlib.suppress(subprocess.TimeoutExpired, OSError):
                process.wait(timeout=5)
        with self.lock:
            if process in self.running:
                self.running.remove(process)

    def forget(self, process: subprocess.Popen) -> None:
        """A process that ended by itself, whose session is left alone: Wine
        leaves its own helpers in the launcher's."""
        with self.lock:
            if process in self.running:
                self.running.remove(process)

    def finished(self, process: subprocess.Popen, platform) -> None:
        """A process that ended by itself: what it left running is ended with
        it, but where Wine, whose helpers stay for the next run, started it."""
        if platform.windows:
            self.forget(process)
        else:
            self.end(process)

    def end_all(self) -> None:
        with self.lock:
            self.ending = True
            running = list(self.running)
        for process in running:
            # Not waited for: the job's own thread may be inside its wait.
            self.end(process, wait=False)


PROCESSES = Processes()


def members_of_session(leader: int) -> list:
    """The processes of the session leader leads, read from /proc: those that
    moved to a process group of their own (gdb's program does) besides."""
    members = []
    try:
        pids = [int(entry) for entry in os.listdir("/proc") if entry.isdigit()]
    except OSError:
        return members
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat", "rb") as stream:
                fields = stream.read().rpartition(b")")[2].split()
        except OSError:
            continue
        if len(fields) > 3 and int(fields[3]) == leader:
            members.append(pid)
    return members


def windows_path(path: str) -> str:
    # Wine reaches the host's files through drive Z:.
    return "Z:" + os.path.abspath(path).replace("/", "\\")


LAUNCHER = "road-launcher"
# The files of a launcher's run in its scratch folder: the program's
# standard output and error, which the launcher opens for it, and what Wine
# and the launcher themselves wrote to theirs.
WINE_WORDS = "wine"
OUTPUTS = ("out", "err", WINE_WORDS)


def output_options(out_path: str, err_path: str) -> list:
    """The launcher's options that give the program its standard output and
    error as the files named, none shared with Wine; a file not named is the
    launcher's own handle."""
    named = (("--stdout", out_path), ("--stderr", err_path))
    return [part for option, path in named if path for part in (option, windows_path(path))]


def build_tree_of(program: str) -> str:
    """The build folder a program lies in (the nearest folder above it that
    holds a CMakeCache.txt), or ""."""
    folder = os.path.dirname(os.path.abspath(program)) if program else ""
    while folder and os.path.dirname(folder) != folder:
        if os.path.isfile(os.path.join(folder, "CMakeCache.txt")):
            return folder
        folder = os.path.dirname(folder)
    return ""


def launcher_of(platform, program: str = "") -> str:
    """The preset's launcher (tools/launcher), where it is built: the one of
    the build the program lies in, so that a build configured anywhere
    tests itself, else the preset's own build's."""
    for tree in dict.fromkeys(filter(None, (build_tree_of(program), platform.build_dir))):
        path = os.path.join(tree, "tools", platform.file_name(LAUNCHER))
        if os.path.exists(path):
            return path
    return ""


def missing_launcher(platform) -> str:
    """What to do where a Windows preset's launcher, which starts the traced
    program with the job's own input and output, is not built."""
    return (
        f"{platform.preset}'s launcher is not built: cmake --build --preset {platform.preset} "
        f"--target {LAUNCHER}"
    )
