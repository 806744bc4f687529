"""What the job asks of a reader, and what each reader answers: whether it
can read a program of a platform and, if not, why, in words; and, asked
for one run, the run's one record (program_run.TracedRun). gdb's runner
(readers.gdb.runner.GDB) and the recorder (readers.recorder.RECORDER) are
the two; readers.choice picks between them."""

from dataclasses import dataclass
from typing import Protocol

from road.model import protocol
from road.readers import program_run


@dataclass(frozen=True)
class Request:
    """One run asked of a reader: the program's standard input, the calls
    read before the rest of the run goes unread (0: no bound), the seconds
    from main after which the program is stopped, the folder it runs in
    (the job's own for ""), its arguments, the block to read, if any, and
    whether it runs at the job's terminals (readers.terminal) rather than
    on files."""

    given: bytes = b""
    max_calls: int = 0
    timeout: float = program_run.DEFAULT_TIMEOUT
    cwd: str = ""
    arguments: tuple = ()
    block: protocol.BlockToRead | None = None
    at_terminal: bool = False


class Reader(Protocol):
    name: str  # as the report names it
    default_max_calls: int  # the bound where the user names none

    def why_not(self, platform, program: str, request: Request) -> str:
        """Why this reader cannot read the program for this request, or ""."""

    def how_writes_are_known(self, platform) -> str:
        """How its write(2) calls are known where not exactly, in words; or ""."""

    def read(self, platform, program: str, request: Request) -> program_run.TracedRun:
        """The program run once, read: a program why_not accepts."""
