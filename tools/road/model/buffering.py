"""Why each byte waited: how each stream the calls used was buffered, as
the C library had set it when each call returned, and for each write(2)
the reason the model can give for it coming when it came (the buffer full,
a line break at a line-buffered stream, fflush, a read from a terminal, the
exit's flush, an unbuffered stream), or none where it cannot tell. Pure
functions of the Trace."""

from dataclasses import dataclass

from road.model import accounting

# How the C library names a buffering, as the report words it.
BUFFERING_WORDS = {"full": "fully buffered", "line": "line-buffered", "none": "unbuffered"}
# The functions that flush the stream they are given.
FLUSHING = ("fflush",)


@dataclass(frozen=True)
class StreamBuffering:
    """How one stream was buffered, from the first call that found it set;
    a change (setvbuf between calls) starts another."""

    stream: str  # stdout, stderr, stdin, or "" for a FILE of the program's own
    address: int  # the FILE's, or 0 where the calls imply it
    buffering: str  # full, line, none
    size: int  # the buffer's bytes
    from_call: int  # the first call that found it so, from 1


@dataclass(frozen=True)
class Cause:
    """Why one write(2) came when it came."""

    kind: str  # one of CAUSE_KINDS
    words: str  # the report's phrase for it
    call: int = 0  # the call it came inside, from 1, or 0


CAUSE_KINDS = (
    "buffer-full",
    "past-buffer",
    "line-break",
    "unbuffered",
    "fflush",
    "read-flush",
    "exit",
    "untraced",
    "not-known",
)


def stream_key(call) -> tuple:
    """(the stream's name, the FILE's address or 0) of a call's stream, read
    or written."""
    for argument in call.arguments:
        if argument.kind == "stream":
            return argument.name, (0 if argument.name else argument.address or 0)
    if call.reads:
        return "stdin", 0
    return accounting.stream_of(call), 0


@accounting.once_a_trace
def settings(trace) -> tuple:
    """(number, stream_key, (buffering, buffer's size)) of each call that
    found its stream set otherwise than the stream's last call had: every
    call between two of them found what the first did."""
    found, last = [], {}
    for number, call in enumerate(trace.calls, 1):
        if not call.buffering:
            continue
        key = stream_key(call)
        now = (call.buffering, call.buffer_size)
        if last.get(key) != now:
            last[key] = now
            found.append((number, key, now))
    return tuple(found)


@accounting.once_a_trace
def bufferings(trace) -> tuple:
    """Each stream's buffering, in the order the calls first found each,
    and each change of it."""
    found, last = [], {}
    for number, key, now in settings(trace):
        call = trace.calls[number - 1]
        before = last.get(key)
        last[key] = now
        if before is not None and before == (call.buffering, 0):
            # The same buffering, its buffer made at the stream's first use
            # after a setvbuf that gave none.
            index = max(i for i, each in enumerate(found) if (each.stream, each.address) == key)
            found[index] = StreamBuffering(
                key[0], key[1], call.buffering, call.buffer_size, found[index].from_call
            )
            continue
        found.append(StreamBuffering(key[0], key[1], call.buffering, call.buffer_size, number))
    return tuple(found)


def opened_path(trace, descriptor, calls_before: int) -> str:
    """The path of the file a descriptor past the standard ones held once
    calls_before calls had returned, as the system named it; "" where not
    known."""
    if descriptor is None:
        return ""
    held = [opening for opening in trace.openings if opening.descriptor == descriptor]
    before = [opening for opening in held if opening.calls_before <= calls_before]
    # gdb names a descriptor at its first write, which may follow the calls
    # that filled its buffer: the file it held next.
    found = before[-1] if before else (held[0] if held else None)
    return found.path if found else ""


def file_name(path: str) -> str:
    """A file as a learner named it, by its last part; a pipe, a socket or a
    terminal by the system's word for it."""
    if path.startswith(("pipe:", "socket:", "anon_inode:")):
        return path
    if path.endswith(" (deleted)"):
        # No name is left to it (tmpfile's): the system's words for it.
        return path
    return path.rstrip("/").rsplit("/", 1)[-1] or path


@dataclass(frozen=True)
class Stream:
    """A stream the program used, for the page's strips: its name, the
    descriptor it writes or reads, where it went and how it was buffered
    (as first found; bufferings() has every change)."""

    name: str  # stdout, stderr, stdin, a file's name, or "descriptor 5"
    descriptor: int | None
    destination: str  # "file", "pipe", "terminal", "socket", or "" where not known
    path: str  # the file's path, where the system named it
    buffering: str
    size: int


def destination_of(path: str) -> str:
    if path.startswith("pipe:"):
        return "pipe"
    if path.startswith("socket:"):
        return "socket"
    if path.startswith(("/dev/pts/", "/dev/tty")):
        return "terminal"
    return "file" if path.startswith("/") else ""


def streams(report) -> tuple:
    """Each stream the program's calls or writes used, standard ones first."""
    trace = report.trace
    if trace is None:
        return ()
    terminal = report.terminal
    standard = {"stdin": 0, "stdout": 1, "stderr": 2}
    first: dict = {}
    for each in bufferings(trace):
        first.setdefault((each.stream, each.address), each)
    found, named_descriptors = [], set()
    used = {key for key in first} | {
        (name, 0) for name, number in standard.items() if any(w.descriptor == number for w in trace.writes)
    }
    for name, number in standard.items():
        if (name, 0) in used:
            each = first.get((name, 0))
            found.append(
                Stream(
                    name,
                    number,
                    "terminal" if terminal else "file",
                    "",
                    each.buffering if each else "",
                    each.size if each else 0,
                )
            )
    for (name, address), each in first.items():
        if name:
            continue
        call = trace.calls[each.from_call - 1]
        path = opened_path(trace, call.descriptor, each.from_call)
        named_descriptors.add(call.descriptor)
        label = (
            file_name(path)
            if path
            else (
                f"descriptor {call.descriptor}"
                if call.descriptor is not None
                else f"the FILE at {address:#x}"
            )
        )
        found.append(Stream(label, call.descriptor, destination_of(path), path, each.buffering, each.size))
    for descriptor in sorted(
        {w.descriptor for w in trace.writes} - set(standard.values()) - named_descriptors
    ):
        path = opened_path(trace, descriptor, len(trace.calls))
        label = file_name(path) if path else f"descriptor {descriptor}"
        found.append(Stream(label, descriptor, destination_of(path), path, "", 0))
    return tuple(found)


def buffering_words(buffering: str, size: int) -> str:
    words = BUFFERING_WORDS.get(buffering, "not known")
    return f"{words} ({size} bytes)" if buffering in ("full", "line") and size else words


def in_flight(trace, write):
    """(the number, the call) of the traced call the write came inside: the
    next of its thread's calls to return."""
    for number in range(write.calls_before + 1, len(trace.calls) + 1):
        call = trace.calls[number - 1]
        if call.thread == write.thread:
            return number, call
    return 0, None


def stream_words(call) -> str:
    name, _ = stream_key(call)
    return name or "its stream"


def cause_of(trace, write, known: dict) -> Cause:
    """Why a write came when it came. known: each stream's buffering (and
    its buffer's size) as the calls before the write last found it."""
    if write.after_main and not write.during_call:
        return Cause("exit", "the C library's flush at exit wrote out what the buffer still held")
    if not write.during_call:
        if not write.calls_before:
            between = "before the first call"
        elif write.calls_before >= len(trace.calls):
            between = f"after call {write.calls_before}, the last traced"
        else:
            between = f"between calls {write.calls_before} and {write.calls_before + 1}"
        return Cause(
            "untraced",
            f"{between}, by a function the job does not read: fclose, perror, write(2) itself or another",
        )
    number, call = in_flight(trace, write)
    if call is None:
        return Cause("not-known", "inside a call the job did not see return")
    inside = f"call {number}, {call.function}"
    if call.function in FLUSHING:
        return Cause("fflush", f"{inside}, flushed the buffer", number)
    # A call that did not return was not read at its return: its stream as
    # the calls before it found it.
    mode, size = (
        (call.buffering, call.buffer_size) if call.buffering else known.get(stream_key(call), ("", 0))
    )
    if call.reads:
        standard_out = known.get(("stdout", 0), ("", 0))[0]
        if write.descriptor == 1 and mode in ("line", "none") and standard_out == "line":
            return Cause(
                "read-flush",
                f"{inside}, read from a terminal: the C library first flushes line-buffered stdout",
                number,
            )
        return Cause("not-known", f"inside {inside}, a read", number)
    stream = stream_words(call)
    length = write.length
    if mode == "none":
        return Cause("unbuffered", f"{stream} is unbuffered: {inside}, wrote its bytes at once", number)
    if mode == "line" and b"\n" in write.data:
        return Cause("line-break", f"a line break at line-buffered {stream}, in {inside}", number)
    if mode in ("full", "line") and size:
        if length == size:
            return Cause("buffer-full", f"the buffer was full ({length} bytes), in {inside}", number)
        if length > size:
            return Cause(
                "past-buffer", f"{inside}, had more bytes than the buffer's {size}: written past it", number
            )
    return Cause("not-known", f"inside {inside}", number)


def causes(trace, writes=None) -> tuple:
    """The Cause of each of the trace's writes (or of writes, its system
    writes on Windows, each led there by a _write of the same call), in order."""
    return write_causes(trace) if writes is None else causes_of(trace, writes)


@accounting.once_a_trace
def write_causes(trace) -> tuple:
    return causes_of(trace, trace.writes)


def causes_of(trace, writes) -> tuple:
    found, known, changes, at = [], {}, settings(trace), 0
    for write in writes:
        # The streams as the calls before the write last found them.
        while at < len(changes) and changes[at][0] <= write.calls_before:
            _, key, now = changes[at]
            known[key] = now
            at += 1
        found.append(cause_of(trace, write, known))
    return tuple(found)
