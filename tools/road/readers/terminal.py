"""A run at a terminal (--terminal): the program's standard input, output
and error each a pseudo-terminal of the job's own, as a learner's program
has them at the console, so that glibc makes standard output line-buffered
and flushes it before a read from the terminal, and standard error
unbuffered.

Three terminals, not one: on one, the program's output and error would be
one stream and the job could not tell their bytes apart. The output
terminals' output processing is off (OPOST), so no line feed the program
writes reaches the job as carriage return and line feed: the bytes are the
program's exactly. The input terminal keeps its settings as at the console,
canonical and echoing: its echo goes to its own master, which the job
drains and drops, and never onto standard output's terminal.

The input is typed into the input terminal's master from the start, as
fast as the terminal takes it, each byte the line discipline would read as
an editing or signal character (^C, ^D, ^U, DEL, a carriage return, which
ICRNL would make a line feed, ...) after a literal-next (^V), so that the
program reads the bytes given and no other; then an end-of-file (VEOF) at
a line's start, so that a read past the input sees the end of a file. A
line longer than the line discipline holds would lose its bytes:
line_too_long says so before any run. An input the terminal holds whole
is all queued there before the program starts (typed_ahead): a terminal
has no offset, and a read's place in the input is then the input's bytes
less those the terminal still queues.

The terminals are no program's controlling terminal: a program that opens
/dev/tty finds none."""

import contextlib
import errno
import fcntl
import os
import struct
import selectors
import termios
import threading
import time

# The bytes of one line Linux's line discipline holds in canonical mode,
# before its line feed: those past them are dropped, the line feed kept.
LINE_LIMIT = 4095
# The editing and signal characters whose bytes the job types after a
# literal-next, where the terminal has them.
SPECIAL_CHARACTERS = (
    "VINTR",
    "VQUIT",
    "VERASE",
    "VKILL",
    "VEOF",
    "VEOL",
    "VEOL2",
    "VSTART",
    "VSTOP",
    "VSUSP",
    "VLNEXT",
    "VWERASE",
    "VREPRINT",
    "VDISCARD",
)
# How long the job waits for the last bytes once the program and the job's
# own ends of the terminals are closed, where a process it did not end
# (Wine's) still holds one.
LAST_BYTES = 2.0
READ_SIZE = 65536
# How long the job waits for the whole input to be queued in the input
# terminal before the program starts, and the most input it holds whole:
# Linux's line discipline holds 4095 bytes, among them the end-of-file, and
# a second one ending a last line without a line feed.
TYPING_AHEAD = 2.0
HELD_AHEAD = 4095 - 2


def line_too_long(given: bytes) -> str:
    """Why the input cannot be typed at a terminal whole, or ""."""
    for number, line in enumerate(given.split(b"\n"), 1):
        if len(line) > LINE_LIMIT:
            return (
                f"line {number} of the input is {len(line)} bytes long: a terminal's line holds "
                f"{LINE_LIMIT} bytes before its line feed, and drops the rest"
            )
    return ""


def typed(given: bytes, attributes) -> bytes:
    """The bytes typed into the input terminal for given: its special
    characters each after a literal-next, and an end-of-file at a line's
    start (two where the last line has no line feed: the first ends that
    line without one)."""
    characters = attributes[6]
    special = {characters[getattr(termios, name)] for name in SPECIAL_CHARACTERS}
    special = {ord(c) if isinstance(c, bytes) else c for c in special} | {ord("\r")}
    next_literal = bytes(characters[termios.VLNEXT])
    end = bytes(characters[termios.VEOF])
    out = bytearray()
    for byte in given:
        if byte in special:
            out += next_literal
        out.append(byte)
    if given and not given.endswith(b"\n"):
        out += end
    return bytes(out + end)


class Terminals:
    """The three pseudo-terminals of one run, their masters drained (and
    the input typed) by a thread of the job's while the program runs; the
    job holds each terminal's own end too, so that none reads as hung up
    before the program has opened it. close() ends the run's terminals and
    leaves what the program wrote in out and err."""

    def __init__(self, given: bytes = b""):
        self.masters, self.ends = [], []
        try:
            for _ in range(3):
                master, end = os.openpty()
                self.masters.append(master)
                self.ends.append(end)
            for end in self.ends[1:]:
                attributes = termios.tcgetattr(end)
                attributes[1] &= ~termios.OPOST  # oflag: the program's bytes as they are
                termios.tcsetattr(end, termios.TCSANOW, attributes)
            to_type = typed(given, termios.tcgetattr(self.ends[0]))
            for master in self.masters:
                os.set_blocking(master, False)
        except BaseException:
            self.release()
            raise
        self.paths = tuple(os.ttyname(end) for end in self.ends)
        self.given = len(given)
        self.untyped = len(to_type)  # what the drainer has yet to type
        self.out, self.err = bytearray(), bytearray()
        self.ended = threading.Event()
        self.drainer = threading.Thread(target=self.drain, args=(to_type,), daemon=True)
        self.drainer.start()

    @property
    def stdin(self) -> int:
        return self.ends[0]

    @property
    def stdout(self) -> int:
        return self.ends[1]

    @property
    def stderr(self) -> int:
        return self.ends[2]

    def queued(self) -> int:
        """The bytes the input terminal holds in whole lines no read has
        taken, as the program's read would see them (no end-of-file counted)."""
        return struct.unpack("i", fcntl.ioctl(self.ends[0], termios.FIONREAD, b"\0" * 4))[0]

    def typed_ahead(self) -> int | None:
        """The bytes of input, once every one is typed and queued in the
        input terminal before the program has read any; None where they do
        not all fit there, or are not queued in time. A read's place in the
        input is then those bytes less what the terminal still queues."""
        if self.given > HELD_AHEAD:
            return None
        deadline = time.monotonic() + TYPING_AHEAD
        while self.untyped or self.queued() != self.given:
            if time.monotonic() >= deadline or not self.drainer.is_alive():
                return None
            time.sleep(0.001)
        return self.given

    def drain(self, to_type: bytes) -> None:
        kept = {self.masters[0]: bytearray(), self.masters[1]: self.out, self.masters[2]: self.err}
        selector = selectors.DefaultSelector()
        for master in self.masters:
            selector.register(
                master,
                selectors.EVENT_READ
                | (selectors.EVENT_WRITE if master == self.masters[0] and to_type else 0),
            )
        pending = memoryview(to_type)
        last_bytes_by = None
        while selector.get_map():
            if self.ended.is_set() and last_bytes_by is None:
                last_bytes_by = time.monotonic() + LAST_BYTES
            if last_bytes_by is not None and time.monotonic() >= last_bytes_by:
                break
            for key, events in selector.select(timeout=0.05):
                master = key.fd
                if events & selectors.EVENT_WRITE:
                    pending = self.type_into(selector, master, pending)
                    self.untyped = len(pending)
                if events & selectors.EVENT_READ and not self.read_from(master, kept[master]):
                    selector.unregister(master)
        selector.close()
        kept[self.masters[0]].clear()  # the echo, and anything the program wrote to its input

    def type_into(self, selector, master: int, pending: memoryview) -> memoryview:
        try:
            pending = pending[os.write(master, pending) :]
        except BlockingIOError:
            return pending
        except OSError:
            pending = pending[:0]
        if not pending:
            selector.modify(master, selectors.EVENT_READ)
        return pending

    @staticmethod
    def read_from(master: int, kept: bytearray) -> bool:
        """Whether the terminal may give more: Linux says EIO once no one
        holds its other end."""
        try:
            data = os.read(master, READ_SIZE)
        except BlockingIOError:
            return True
        except OSError as error:
            if error.errno == errno.EIO:
                return False
            raise
        kept += data
        return bool(data)

    def close(self) -> None:
        """The program has ended: the job's own ends closed, and every byte
        the program wrote read."""
        self.release_ends()
        self.ended.set()
        self.drainer.join()
        self.release()
        self.out, self.err = bytes(self.out), bytes(self.err)

    def release_ends(self) -> None:
        for end in self.ends:
            with contextlib.suppress(OSError):
                os.close(end)
        self.ends = []

    def release(self) -> None:
        self.release_ends()
        for master in self.masters:
            with contextlib.suppress(OSError):
                os.close(master)
        self.masters = []
