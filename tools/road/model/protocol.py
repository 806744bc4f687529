"""What every reader says of a run: each event, a typed record, from which
road.model builds the one Trace; the tracer inside gdb writes each as one
line of its events file, the recorder's decoder makes them from its log.
Both sides import this module; it needs no debugger.

An event line is the marker, the protocol's version and the record as JSON:

    road/1 {"kind": "call", "thread": 1, "function": "printf", ...}

A field that a record does not have, or one that it needs and lacks, is an
error that names it: nothing is dropped or guessed."""

import functools
import json
import typing
from dataclasses import MISSING, dataclass, fields

VERSION = 1
MARKER = f"road/{VERSION} "


class ProtocolError(ValueError):
    pass


# What the job asks read of the program's memory, besides its calls.


@dataclass(frozen=True)
class BlockToRead:
    symbol: str
    size: int


# The events.


@dataclass(frozen=True)
class Argument:
    """One argument of a C library call, as the tracer decoded it."""

    # format, number, string, char, pointer, double, stream, unreadable; and
    # long-double (its exact digits in text), wide-string, wide-char,
    # errno-message (%m, which takes none) and not-decoded (its conversion's).
    # A double that is not a number has its sign in text, "-nan".
    kind: str
    value: int | float | None = None
    address: int | None = None  # where a string, stream or unreadable argument lies
    name: str = ""  # the symbol at the address, or a stream's name
    text: str | None = None  # a string or format, read as Latin-1
    cut: bool = False  # the string was longer than the tracer reads
    bounded: bool = False  # a precision ended the string printf read ("%.4s"), with no NUL within it
    conversion: str = ""  # the conversion that took it: "%d", "*" for a star's width


KINDS_OF_ARGUMENT = (
    *("format", "number", "string", "char", "pointer", "double", "stream", "unreadable"),
    *("long-double", "wide-string", "wide-char", "errno-message", "not-decoded"),
)


@dataclass(frozen=True)
class Started:
    """The program stopped at main's first instruction."""

    KIND: typing.ClassVar[str] = "started"
    pid: int
    word: int  # bytes in an address
    windows: bool
    # gdb started it with its addresses unmoved (ADDR_NO_RANDOMIZE) where the
    # system moves a plain run's
    unrandomised: bool = False


@dataclass(frozen=True)
class Call:
    """One C library stdio call of the program's, at its return; or, for a
    call the program never returned from, at the program's end."""

    KIND: typing.ClassVar[str] = "call"
    thread: int
    function: str  # printf, puts, scanf, fgets and so on, as the program named it
    symbol: str  # the C library's symbol it reached: __printf_chk, __isoc99_scanf
    routine: str  # the kit's routine that made it, or "" for a direct call
    caller: str  # the function whose code made the call
    arguments: tuple  # Argument
    result: int | None  # None for a call that did not return
    reads: bool = False  # a read: its stored bytes, or None for nothing stored
    produced: bytes | None = None  # a write's own bytes on its stream, where read
    more: int = 0  # bytes produced, or stored by a read, past those kept
    stored: bytes | None = None  # what a read stored
    returned: bool = True  # False: the program ended while the call was in flight
    signal: str = ""  # the signal that ended the program inside a call that did not return
    # False: another thread ran while the call was in flight, and its bytes
    # (produced is then None) cannot be told from that thread's
    told_apart: bool = True
    # The library function the program called, which called the C library
    # on its behalf (std::cout's operator<<); "" for the program's own call
    through: str = ""
    # True: the call before its return address reached other code, which
    # jumped to the C library; caller is the function that jumped, or "" for
    # one the reader cannot name
    tail_call: bool = False
    # A read's stream's place in its file (the bytes its reads had taken)
    # when the call was made and when it returned, where known: standard
    # input's are the job's input's offsets
    input_from: int | None = None
    input_to: int | None = None
    # How its stream was buffered when it returned, as the C library had set
    # it (calls.streams.BUFFERINGS), and the buffer's size; "" where not read
    # or not yet set.
    buffering: str = ""
    buffer_size: int = 0
    # A FILE of the program's own: the descriptor it writes to or reads
    # from, where read; None for the standard streams.
    descriptor: int | None = None
    # The line of the program's own code that made the call: of the call
    # instruction itself, or of the call of the kit's routine or library
    # function that made it for the program; the file as the program's debug
    # information names it. "" and 0 where the program has none.
    source: str = ""
    line: int = 0

    @property
    def conversion(self) -> str | None:
        return next((a.text for a in self.arguments if a.kind == "format"), None)


@dataclass(frozen=True)
class Write:
    """A write(2) through the C library (msvcrt's _write on Windows)."""

    KIND: typing.ClassVar[str] = "write"
    thread: int
    descriptor: int
    length: int  # what the call asked to write
    data: bytes  # the bytes read of it
    more: int  # bytes past those read
    during_call: bool  # inside a traced C library call


@dataclass(frozen=True)
class WriteResult:
    """What a write(2) returned, where it was not every byte asked: the
    thread's last Write failed (result -1 and its error) or was short."""

    KIND: typing.ClassVar[str] = "write-result"
    thread: int
    result: int  # the bytes written, or -1
    error: str = ""  # the errno's name: EBADF, EPIPE


@dataclass(frozen=True)
class Forked:
    """The program made a child process (fork, vfork), which runs untraced."""

    KIND: typing.ClassVar[str] = "forked"


@dataclass(frozen=True)
class Executed:
    """The program became another (execve): it runs untraced from here on,
    its writes in the run's totals, its exit status the run's."""

    KIND: typing.ClassVar[str] = "executed"
    path: str


@dataclass(frozen=True)
class Redirected:
    """Standard output or error's descriptor came to hold another file than
    it held when main started (freopen, dup2), none (close), or that file
    again: what the program writes on it from here on goes there."""

    KIND: typing.ClassVar[str] = "redirected"
    descriptor: int
    # "other"; "crossed": the file the other standard descriptor held when
    # main started; "closed"; "own": its own again
    now: str


REDIRECTED_TO = ("other", "crossed", "closed", "own")


@dataclass(frozen=True)
class Opened:
    """A descriptor past the standard ones came to hold a file: the path
    the kernel names it by, for the report to call its stream by."""

    KIND: typing.ClassVar[str] = "opened"
    descriptor: int
    path: str


@dataclass(frozen=True)
class SystemWrite:
    """What a Windows program's C library handed the system: kernelbase's
    WriteFile or a console write."""

    KIND: typing.ClassVar[str] = "system-write"
    thread: int
    function: str  # WriteFile, WriteConsoleW, WriteConsoleA
    handle: int
    descriptor: int | None  # of the C library write that led there
    length: int  # bytes, or UTF-16 characters for WriteConsoleW
    data: bytes
    more: int
    during_call: bool


@dataclass(frozen=True)
class SystemWriteFailed:
    """The thread's last system write returned FALSE: none of its bytes
    reached the system (a console write on a handle that is no console)."""

    KIND: typing.ClassVar[str] = "system-write-failed"
    thread: int
    error: int = 0  # GetLastError's code, or 0 where not read


@dataclass(frozen=True)
class MainReturned:
    KIND: typing.ClassVar[str] = "main-returned"
    input_place: int | None = None  # how far standard input's reads had taken, where known


@dataclass(frozen=True)
class Bound:
    """--max-calls reached: the rest of the run goes untraced."""

    KIND: typing.ClassVar[str] = "bound"
    calls: int


@dataclass(frozen=True)
class ThreadStarted:
    """The program started a thread where the debugger cannot follow one (a
    gdb stub's): the rest of the run goes untraced, for a breakpoint another
    thread met there would end the program."""

    KIND: typing.ClassVar[str] = "thread-started"
    function: str  # what started it: pthread_create, CreateThread
    calls: int  # the calls traced before


@dataclass(frozen=True)
class Totals:
    """At the program's exit: the write(2) calls and bytes of the whole run,
    from the kernel's count, beside those traced."""

    KIND: typing.ClassVar[str] = "totals"
    writes: int
    bytes: int
    calls_traced: int
    writes_traced: int


@dataclass(frozen=True)
class Signal:
    KIND: typing.ClassVar[str] = "signal"
    name: str


@dataclass(frozen=True)
class Exit:
    KIND: typing.ClassVar[str] = "exit"
    status: int | None  # None when a signal ended it
    signal: str


@dataclass(frozen=True)
class Block:
    """The block's bytes when main starts ("before") or once it has returned
    ("after"); error says why it was not read."""

    KIND: typing.ClassVar[str] = "block"
    when: str
    address: int | None = None
    data: bytes | None = None
    error: str = ""


@dataclass(frozen=True)
class End:
    """The tracer saw the program to its end."""

    KIND: typing.ClassVar[str] = "end"


EVENTS = (
    Started,
    Call,
    Write,
    WriteResult,
    Forked,
    Executed,
    Redirected,
    Opened,
    SystemWrite,
    SystemWriteFailed,
    MainReturned,
    Bound,
    ThreadStarted,
    Totals,
    Signal,
    Exit,
    Block,
    End,
)
BY_KIND = {event.KIND: event for event in EVENTS}
NESTED = {"arguments": Argument}


def _encode(value):
    if isinstance(value, bytes):
        return value.hex()
    if isinstance(value, tuple):
        return [_encode(item) for item in value]
    if hasattr(value, "__dataclass_fields__"):
        # A field at its default is left out: a run of 100,000 calls writes
        # as many lines.
        return {
            f.name: _encode(getattr(value, f.name))
            for f in fields(value)
            if f.default is MISSING or getattr(value, f.name) != f.default
        }
    return value


@functools.cache
def _shape(record: type) -> tuple:
    """(each field's default, of those that have one; how many fields)."""
    return {f.name: f.default for f in fields(record) if f.default is not MISSING}, len(fields(record))


def shared_state(record: type, values: dict) -> dict:
    """values, a record's fields, as the __dict__ of one set field by field
    in the record's order (a field values lacks None, for its maker to set):
    a dict whose keys the record's instances share, so that an instance
    filled from it by update keeps them shared too, some 350 bytes a Call
    where one filled from a plain dict takes 900."""
    made = object.__new__(record)
    for field in fields(record):
        object.__setattr__(made, field.name, values.get(field.name))
    return made.__dict__


def made_from(record: type, *parts: dict):
    """A record from dicts of its fields, made without its dataclass __init__:
    a frozen one sets each field through object.__setattr__, and so made, the
    calls of a 200,000-call run took a seventh of its decoding. Fields no part
    holds keep their defaults. A field the record does not have, or one it
    needs and no part holds, is a ProtocolError."""
    made = object.__new__(record)
    state = made.__dict__
    defaults, count = _shape(record)
    state.update(defaults)
    for part in parts:
        state.update(part)
    if len(state) != count:
        known = {f.name for f in fields(record)}
        unknown = sorted(set(state) - known)
        lacking = sorted(known - set(state))
        where = getattr(record, "KIND", record.__name__)
        raise ProtocolError(
            f"{where}: no field {unknown[0]!r}" if unknown else f"{where}: lacks field {lacking[0]!r}"
        )
    return made


def to_line(event) -> str:
    """One event as a line of the events file, its newline included."""
    return MARKER + json.dumps({"kind": event.KIND, **_encode(event)}) + "\n"


def _takes_bytes(hint) -> bool:
    return hint is bytes or bytes in typing.get_args(hint)


def _decode(record: type, values: dict, where: str):
    hints = typing.get_type_hints(record)
    known = {f.name for f in fields(record)}
    unknown = sorted(set(values) - known)
    if unknown:
        raise ProtocolError(f"{where}: no field {unknown[0]!r}")
    decoded = {}
    for name, value in values.items():
        try:
            if name in NESTED and record is not Argument:
                value = tuple(_decode(NESTED[name], item, f"{where}.{name}") for item in value)
            elif _takes_bytes(hints[name]) and value is not None:
                value = bytes.fromhex(value)
        except (TypeError, ValueError, AttributeError) as error:
            if isinstance(error, ProtocolError):
                raise
            raise ProtocolError(f"{where}: field {name!r} holds {value!r}") from error
        decoded[name] = value
    try:
        return record(**decoded)
    except TypeError as error:
        missing = [
            f.name
            for f in fields(record)
            if f.name not in decoded and f.default is MISSING and f.default_factory is MISSING
        ]
        raise ProtocolError(
            f"{where}: lacks field {missing[0]!r}" if missing else f"{where}: {error}"
        ) from error


def from_line(line: str):
    """The event of one line of the events file."""
    if not line.startswith(MARKER):
        raise ProtocolError(f"not an event of protocol version {VERSION}: {line[:40]!r}")
    try:
        values = json.loads(line[len(MARKER) :])
    except json.JSONDecodeError as error:
        raise ProtocolError(f"an event that is not JSON: {line[:60]!r}") from error
    if not isinstance(values, dict) or "kind" not in values:
        raise ProtocolError(f"an event with no kind: {line[:60]!r}")
    kind = values.pop("kind")
    if kind not in BY_KIND:
        raise ProtocolError(f"no event of the kind {kind!r}")
    return _decode(BY_KIND[kind], values, kind)


def read_events(text: str) -> list:
    """Every event of an events file. A last line without its newline is one
    the tracer was writing when it was stopped, and is left out."""
    lines = text.split("\n")
    return [from_line(line) for line in lines[:-1] if line]
