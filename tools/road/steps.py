"""A run stepped call by call, for the page. Each stream's bytes are laid
out once as a strip, each call's run of them and each write's over them
placed by their order on the stream; step k is the moment the k-th call
returned, step 0 before the first, and the last step the run's end, after
the writes that came once the calls were over. At each step the C library's
buffer holds what the calls had put on the stream that no write had yet
carried, and the system holds what the writes had carried. Pure functions
of the model."""

from dataclasses import dataclass

from . import model

# The functions that write to standard output without naming a stream.
ON_STDOUT = ("printf", "puts", "putchar")
STREAMS = (("stdout", 1), ("stderr", 2))
# A read whose result is the byte it read: it stores nothing of its own.
READS_BY_RESULT = ("getchar", "getc", "fgetc")


@dataclass(frozen=True)
class Span:
    """A call's run of bytes on a strip."""

    number: int  # the call's, from 1
    start: int
    length: int

    @property
    def end(self) -> int:
        return self.start + self.length


@dataclass(frozen=True)
class Carried:
    """A write over a strip: the bytes it took out of the C library's buffer
    and, of them, those the system took."""

    number: int  # the write's among the trace's writes, or its system writes, from 1
    start: int
    length: int
    written: int
    calls_before: int

    @property
    def end(self) -> int:
        return self.start + self.length


@dataclass(frozen=True)
class Strip:
    """One stream's bytes: as its C library handled them, or, for a system
    strip, as they reached the system past a Windows C library's text mode."""

    stream: str  # stdout, stderr
    system: bool
    data: tuple  # each byte, or None where it was not read
    calls: tuple  # Span, in the calls' order
    writes: tuple  # Carried, in their order
    unplaced: int  # the first call on the stream whose bytes were not read: no later call is placed; or 0
    traced: int  # the bytes the traced calls and writes cover; past them the run went untraced


@dataclass(frozen=True)
class Step:
    filled: int | None  # the bytes the calls had put on the stream; None where not known
    done: int  # the writes over the strip that had come


@dataclass(frozen=True)
class State:
    buffer: tuple | None  # the bytes the C library held, None where not known
    reached: tuple  # the bytes the system had taken
    lost: int  # bytes a failed write took out of the buffer that reached nothing


def stream_of(call) -> str:
    """The stream a call put its bytes on: its stream argument's name ("" for
    a FILE of the program's own), or stdout for those that name none; "" for
    a read."""
    if call.reads:
        return ""
    stream = next((a for a in call.arguments if a.kind == "stream"), None)
    if stream is not None:
        return stream.name
    return "stdout" if call.function in ON_STDOUT else ""


def placed_calls(calls, stream: str) -> tuple:
    """(the Spans of the calls on the stream, the first one not placed): a
    call whose bytes were not read, or not told apart from another thread's,
    ends the placing, since no later call's place is known."""
    spans, at = [], 0
    for number, call in enumerate(calls, 1):
        if stream_of(call) != stream:
            continue
        if call.produced is None or not call.returned:
            return tuple(spans), number
        length = len(call.produced) + call.more
        spans.append(Span(number, at, length))
        at += length
    return tuple(spans), 0


def carried(writes, descriptor: int) -> tuple:
    """The writes on a descriptor, laid end to end: a short write took out
    of the buffer the bytes it wrote (the C library writes the rest again),
    a failed one all it was handed, which the C library drops."""
    found, at = [], 0
    for number, write in enumerate(writes, 1):
        if write.descriptor != descriptor:
            continue
        length = write.length if write.error else write.written
        found.append(Carried(number, at, length, write.written, write.calls_before))
        at += length
    return tuple(found)


def laid_out(size: int, sources) -> tuple:
    """Each byte from the first source that holds it: (start, bytes) pairs."""
    data = [None] * size
    for start, values in reversed(sources):
        data[start : start + len(values)] = values
    return tuple(data[:size])


def stream_strip(report, stream: str, descriptor: int) -> Strip | None:
    """A stream's strip as its C library handled it; None where nothing
    went on it. The bytes come from the writes, then the calls, then, where
    the file holds the stream exactly as written (natively, no failed write
    and no child beside), the file."""
    trace = report.trace or model.Trace()
    spans, unplaced = placed_calls(trace.calls, stream)
    writes = carried(trace.writes, descriptor)
    shown = report.out if descriptor == 1 else report.err
    whole_file = not trace.windows and not trace.forks and all(w.written == w.length for w in writes)
    traced = max([s.end for s in spans] + [w.end for w in writes] + [0])
    size = max(traced, len(shown) if whole_file else 0)
    if not size and not spans and not writes and not unplaced:
        return None
    sources = [(w.start, trace.writes[w.number - 1].data[: w.length]) for w in writes]
    sources += [(s.start, trace.calls[s.number - 1].produced) for s in spans]
    sources += [(0, shown)] if whole_file else []
    return Strip(stream, False, laid_out(size, sources), spans, writes, unplaced, traced)


def system_strip(report, descriptor: int) -> Strip | None:
    """What a Windows program's C library handed the system for a
    descriptor, WriteFile by WriteFile: the file's bytes."""
    trace = report.trace
    if trace is None or not trace.system_writes:
        return None
    found, at = [], 0
    for number, write in enumerate(trace.system_writes, 1):
        if write.descriptor == descriptor:
            found.append(Carried(number, at, write.length, write.length, write.calls_before))
            at += write.length
    if not found:
        return None
    shown = report.out if descriptor == 1 else report.err
    sources = [(w.start, trace.system_writes[w.number - 1].data) for w in found]
    sources += [] if trace.forks else [(0, shown)]
    size = max(at, 0 if trace.forks else len(shown))
    name = dict((d, s) for s, d in STREAMS)[descriptor]
    return Strip(name, True, laid_out(size, sources), (), tuple(found), 0, at)


def strips(report) -> list:
    """Standard output's strip, then standard error's, each followed by its
    system strip on Windows."""
    found = []
    for stream, descriptor in STREAMS:
        found += [
            s for s in (stream_strip(report, stream, descriptor), system_strip(report, descriptor)) if s
        ]
    return found


def steps(strip: Strip, calls: int) -> tuple:
    """The strip at each step, from 0 to the run's end, calls + 1."""
    found, filled, placed, done = [], 0, 0, 0
    for k in range(calls + 2):
        while placed < len(strip.calls) and strip.calls[placed].number <= k:
            filled += strip.calls[placed].length
            placed += 1
        while done < len(strip.writes) and (k > calls or strip.writes[done].calls_before < k):
            done += 1
        unknown = strip.system or (strip.unplaced and strip.unplaced <= min(k, calls))
        found.append(Step(None if unknown else filled, done))
    return tuple(found)


def state(strip: Strip, step: Step) -> State:
    done = strip.writes[: step.done]
    reached = tuple(b for w in done for b in strip.data[w.start : w.start + w.written])
    lost = sum(w.length - w.written for w in done)
    if step.filled is None:
        return State(None, reached, lost)
    emptied = done[-1].end if done else 0
    return State(strip.data[emptied : step.filled], reached, lost)


def carriers(strip: Strip, call: int) -> tuple:
    """The numbers of the writes that carried any of a call's bytes."""
    span = next((s for s in strip.calls if s.number == call), None)
    if span is None or not span.length:
        return ()
    return tuple(w.number for w in strip.writes if w.start < span.end and span.start < w.end)


def call_at(strip: Strip, offset: int) -> int:
    """The number of the call that put the byte at offset on the stream, or 0."""
    return next((s.number for s in strip.calls if s.start <= offset < s.end), 0)


def hex_words(values) -> str:
    """Bytes as the text report writes them, a byte not read as ??."""
    return " ".join("??" if b is None else f"{b:02x}" for b in values)


def stored_words(call) -> str:
    """What a read stored, every byte, in the text report's words."""
    if call.function in READS_BY_RESULT:
        return (
            "returned EOF" if call.result is None or call.result < 0 else f"returned {call.result & 0xFF:02x}"
        )
    return "nothing stored" if call.stored is None else "stored " + call.stored.hex(" ")
