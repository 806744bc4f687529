"""A run stepped call by call, for the page. Each stream's bytes are laid
out once as a strip, each call's run of them and each write's over them
placed by their order on the stream; step k is the moment the k-th call
returned, step 0 before the first, and the last step the run's end, after
the writes that came once the calls were over. At each step the C library's
buffer holds what the calls had put on the stream that no write had yet
carried, and the system holds what the writes had carried. The calls' bytes
are checked against what the writes carried: where a write carried bytes no
traced call had put there, no call is placed from there on. Pure functions
of the model."""

import bisect
import dataclasses
from dataclasses import dataclass

from road import model
from road.model import accounting
from road.model.accounting import STREAMS, carried_length
from road.render.words import plural

# A read whose result is the byte it read: it stores nothing of its own.
READS_BY_RESULT = ("getchar", "getc", "fgetc")
# The bytes a strip holds past its traced part; the rest are counted, not
# shown, so that an endless run makes a page a browser opens.
BEYOND_TRACED = 64 * 1024


@dataclass(frozen=True, slots=True)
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
    foreign: int = -1  # the first byte a write carried that no traced call had put there, or -1
    unknown_from: int = -1  # the first step whose buffer is not known, or -1
    cut: int = 0  # the stream's bytes past those held, counted, not shown
    address: int | None = None  # the FILE of the program's own whose calls' bytes these are


@dataclass(frozen=True, slots=True)
class Step:
    filled: int | None  # the bytes the calls had put on the stream; None where not known
    done: int  # the writes over the strip that had come


@dataclass(frozen=True)
class State:
    buffer: tuple | None  # the bytes the C library held, None where not known
    reached: tuple  # the bytes the system had taken
    lost: int  # bytes a failed write took out of the buffer that reached nothing


def placed_calls(trace, account, numbers) -> tuple:
    """(the Spans of the calls on the stream, the first one not placed):
    each where the accounting found its bytes among those the writes
    carried, then the calls after those end to end, still in the buffer. A
    call whose bytes were not read, or not told apart from another
    thread's, ends the placing, since no later call's place is known."""
    placed = account.placed if account is not None else ()
    spans = [Span(number, start, length) for number, start, length in placed]
    if account is not None and account.unread_call:
        return tuple(spans), account.unread_call
    at = spans[-1].end if spans else 0
    for number in numbers:
        if spans and number <= spans[-1].number:
            continue
        call = trace.calls[number - 1]
        if accounting.bytes_unread(call):
            return tuple(spans), number
        length = len(call.produced) + call.more
        if length:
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
        length = carried_length(write)
        found.append(Carried(number, at, length, write.written, write.calls_before))
        at += length
    return tuple(found)


def laid_out(size: int, sources) -> tuple:
    """Each byte from the first source that holds it: (start, bytes) pairs."""
    data = [None] * size
    for start, values in reversed(sources):
        data[start : start + len(values)] = values[: max(size - start, 0)]
    return tuple(data[:size])


def file_fits(shown: bytes, pieces, size: int, untraced_rest: bool) -> bool:
    """Whether the file holds the stream just as the writes carried it, each
    known byte in its place, and nothing more but what an untraced rest of
    the run wrote after them: only then may its bytes fill the gaps."""
    if len(shown) != size and not (untraced_rest and len(shown) > size):
        return False
    return all(shown[start : start + len(values)] == bytes(values) for start, values in pieces)


def first_differing(data, start: int, stream) -> int:
    """The offset of the first of a write's bytes that is not the calls' byte there, or -1."""
    for at, value in enumerate(data, start):
        if at < len(stream) and stream[at] is not None and stream[at] != value:
            return at
    return -1


def foreign_bytes(trace, spans, writes, unplaced: int) -> tuple:
    """(the first byte a write carried that the traced calls had not put on
    the stream by then, or not as that byte: an untraced function's or
    another thread's; the step by which that write had come), or (-1, -1).
    Past a call whose bytes were not read, only the bytes placed before it
    are checked."""
    numbers = [s.number for s in spans]
    stream = laid_out(
        spans[-1].end if spans else 0, [(s.start, trace.calls[s.number - 1].produced) for s in spans]
    )
    for carrier in writes:
        write = trace.writes[carrier.number - 1]
        by_then = carrier.calls_before + (1 if write.during_call else 0)
        placed = bisect.bisect_right(numbers, by_then)
        filled = spans[placed - 1].end if placed else 0
        found = [
            at for at in (first_differing(write.data[: carrier.length], carrier.start, stream),) if at >= 0
        ]
        # Bytes past those the calls had put there by then came from elsewhere.
        if carrier.end > filled and (not unplaced or by_then < unplaced):
            found.append(max(carrier.start, filled))
        if found:
            return min(found), carrier.calls_before + 1
    return -1, -1


def unknown_step(spans, unplaced: int, foreign: int, carried_by: int) -> int:
    """The first step whose buffer is not known: the call whose bytes were
    not read; or, where bytes came that no traced call put there, the step
    after the last call wholly before them (main's start where none was),
    since they may have come any time after it, and at the latest the step
    by which the write that carried them had come."""
    steps = [unplaced] if unplaced else []
    if foreign >= 0:
        before = [s.number for s in spans if s.end <= foreign]
        steps += [before[-1] + 1 if before else 0, carried_by]
    return min(steps, default=-1)


def bounded(size: int, traced: int) -> int:
    return min(size, traced + BEYOND_TRACED)


def stream_strip(report, stream: str, descriptor: int) -> Strip | None:
    """A stream's strip as its C library handled it; None where nothing
    went on it. The bytes come from the writes, then the calls, then, where
    the file holds the stream exactly as written (natively, no failed write
    and no child beside), the file."""
    trace = report.trace or model.Trace()
    account, numbers = accounting.streams_of_calls(trace)[stream]
    shown = report.out if descriptor == 1 else report.err
    return laid_strip(trace, stream, descriptor, account, numbers, shown)


# The descriptors whose bytes the job holds, report.out and report.err; no
# other's file is read.
STANDARD = (0, 1, 2)


def stream_name(report, descriptor: int) -> str:
    """What the page calls a descriptor's stream: the model's name for it,
    where its stream facts give one, else stdout, stderr, or "descriptor 3"."""
    for stream in getattr(report, "streams", None) or ():
        if getattr(stream, "descriptor", None) == descriptor and getattr(stream, "name", ""):
            return stream.name
    return {0: "stdin", 1: "stdout", 2: "stderr"}.get(descriptor, f"descriptor {descriptor}")


def file_streams(trace) -> dict:
    """{address: the numbers of its calls} of each FILE of the program's own
    (one named no standard stream's name), in the order its calls came."""
    found = {}
    for number, call in enumerate(trace.calls, 1):
        stream = next((a for a in call.arguments if a.kind == "stream"), None)
        if call.reads or stream is None or stream.name or stream.address is None:
            continue
        found.setdefault(stream.address, []).append(number)
    return found


def named_apart(trace, numbers, key: str):
    """The trace with one FILE's calls naming their stream key, so that the
    accounting tells its bytes from another FILE's."""
    chosen = set(numbers)
    calls = list(trace.calls)
    for number in chosen:
        call = calls[number - 1]
        arguments = tuple(
            dataclasses.replace(a, name=key) if a.kind == "stream" else a for a in call.arguments
        )
        calls[number - 1] = dataclasses.replace(call, arguments=arguments)
    return dataclasses.replace(trace, calls=tuple(calls))


def file_strip(report, descriptor: int) -> Strip | None:
    """The strip of a descriptor past the standard ones: its writes, and the
    calls of the FILE whose bytes they carried, where one's are found among
    them; a descriptor the program wrote to itself has its writes alone."""
    trace = report.trace
    name = stream_name(report, descriptor)
    for address, numbers in file_streams(trace).items():
        key = f"FILE {address:#x}"
        apart = named_apart(trace, numbers, key)
        account, _ = accounting.stream_account(apart, key, descriptor)
        if account is not None and account.placed:
            return replace_stream(laid_strip(apart, name, descriptor, account, numbers, b""), address)
    return laid_strip(trace, name, descriptor, None, [], b"")


def replace_stream(strip: Strip | None, address: int) -> Strip | None:
    return strip if strip is None else dataclasses.replace(strip, address=address)


def file_descriptors(trace) -> list:
    return sorted({w.descriptor for w in trace.writes} - set(STANDARD))


def laid_strip(trace, stream: str, descriptor: int, account, numbers, shown: bytes) -> Strip | None:
    """A stream's strip from its account and its calls: the bytes come from
    the writes, then the calls, then, where the file holds the stream
    exactly as written (natively, no failed write and no child beside), the
    file, shown."""
    spans, unplaced = placed_calls(trace, account, numbers)
    writes = carried(trace.writes, descriptor)
    foreign, carried_by = foreign_bytes(trace, spans, writes, unplaced)
    if account is not None and account.untraced:
        # The accounting's first run of bytes no traced call put there.
        run = account.untraced[0]
        if foreign < 0 or run.offset < foreign:
            foreign, carried_by = run.offset, run.written_after + 1
    if foreign >= 0:
        spans = tuple(s for s in spans if s.start < foreign and s.end <= foreign)
    pieces = [(w.start, trace.writes[w.number - 1].data[: w.length]) for w in writes]
    written = writes[-1].end if writes else 0
    whole_file = (
        not trace.windows
        and not trace.forks
        and foreign < 0
        and all(w.written == w.length for w in writes)
        and file_fits(shown, pieces, written, trace.untraced_rest)
    )
    traced = max([s.end for s in spans] + [written])
    size = max(traced, len(shown) if whole_file else 0)
    if not size and not spans and not writes and not unplaced:
        return None
    sources = pieces + [(s.start, trace.calls[s.number - 1].produced) for s in spans]
    sources += [(0, shown)] if whole_file else []
    held = bounded(size, traced)
    return Strip(
        stream,
        False,
        laid_out(held, sources),
        spans,
        writes,
        unplaced,
        traced,
        foreign,
        unknown_step(spans, unplaced, foreign, carried_by),
        size - held,
    )


def system_groups(trace) -> list:
    """(name, descriptor, the system writes' numbers) of each strip of what
    reached the system: a standard stream's, with the WriteFile calls the
    program made itself on its handle, then each other handle's that no C
    library write names."""
    handles = {}
    for write in trace.system_writes:
        if write.descriptor is not None:
            handles.setdefault(write.handle, write.descriptor)
    groups = [(name, descriptor, []) for name, descriptor in STREAMS]
    by_descriptor = {descriptor: numbers for _, descriptor, numbers in groups}
    for number, write in enumerate(trace.system_writes, 1):
        descriptor = write.descriptor if write.descriptor is not None else handles.get(write.handle)
        if descriptor is None:
            name = f"handle {write.handle:#x}"
            if name not in by_descriptor:
                groups.append((name, None, []))
                by_descriptor[name] = groups[-1][2]
            by_descriptor[name].append(number)
        elif descriptor in by_descriptor:
            by_descriptor[descriptor].append(number)
    return [group for group in groups if group[2]]


def system_strip(report, name: str, descriptor: int | None, numbers) -> Strip:
    """What a Windows program handed the system on one handle, WriteFile by
    WriteFile, every one: the C library's and the program's own. The file
    fills only the bytes the tracer did not read, where it holds exactly
    these writes."""
    trace = report.trace
    found, at = [], 0
    for number in numbers:
        write = trace.system_writes[number - 1]
        if write.failed:
            continue  # none of its bytes reached the handle's file
        found.append(Carried(number, at, write.length, write.length, write.calls_before))
        at += write.length
    shown = {1: report.out, 2: report.err}.get(descriptor, b"")
    pieces = [(w.start, trace.system_writes[w.number - 1].data) for w in found]
    whole_file = (
        descriptor is not None and not trace.forks and file_fits(shown, pieces, at, trace.untraced_rest)
    )
    size = max(at, len(shown) if whole_file else 0)
    held = bounded(size, at)
    sources = pieces + ([(0, shown)] if whole_file else [])
    return Strip(name, True, laid_out(held, sources), (), tuple(found), 0, at, cut=size - held)


def strips(report) -> list:
    """Standard output's strip, then standard error's, each followed by its
    system strip on Windows; then each other descriptor's the C library
    wrote to (a file the program opened); then what reached the system on
    any other handle."""
    trace = report.trace or model.Trace()
    system = {name: system_strip(report, name, d, numbers) for name, d, numbers in system_groups(trace)}
    found = []
    for stream, descriptor in STREAMS:
        found += [s for s in (stream_strip(report, stream, descriptor), system.pop(stream, None)) if s]
    found += [s for s in (file_strip(report, d) for d in file_descriptors(trace)) if s]
    return found + list(system.values())


def steps(strip: Strip, calls: int, untraced_rest: bool = False) -> tuple:
    """The strip at each step, from 0 to the run's end, calls + 1; the
    buffer at the end is not known where the run went on untraced."""
    found, filled, placed, done = [], 0, 0, 0
    for k in range(calls + 2):
        while placed < len(strip.calls) and strip.calls[placed].number <= k:
            filled += strip.calls[placed].length
            placed += 1
        while done < len(strip.writes) and (k > calls or strip.writes[done].calls_before < k):
            done += 1
        unknown = strip.system or 0 <= strip.unknown_from <= k or (untraced_rest and k > calls)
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


def parts(strip: Strip, trace) -> list:
    """(start, end, words) of the strip's runs of bytes at the run's end:
    what the writes carried and what each did with them, the calls' bytes
    no write carried, and what the file holds past the traced part."""
    carrier = "_write" if trace.windows else "write(2)"
    reached = (
        "reached the system, as kernelbase took it" if strip.system else f"reached the system by {carrier}"
    )
    found = []
    for write in strip.writes:
        found.append((write.start, write.start + write.written, reached))
        found.append(
            (write.start + write.written, write.end, f"taken by a failed {carrier}: reached nothing")
        )
    written = strip.writes[-1].end if strip.writes else 0
    if trace.untraced_rest:
        held = "in the C library's buffer when the tracing stopped: the rest of the run went untraced"
    else:
        held = "left in the C library's buffer at the end: no write carried them"
    found.append((written, strip.traced, f"put on the stream by the calls, {held}"))
    found.append((strip.traced, len(strip.data), "from the file: written once the run went on untraced"))
    merged = []
    for start, end, words in (part for part in found if part[0] < part[1]):
        if merged and merged[-1][2] == words and merged[-1][1] == start:
            start = merged.pop()[0]
        merged.append((start, end, words))
    return merged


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
    if isinstance(values, bytes) or None not in values:
        return bytes(values).hex(" ")
    return " ".join("??" if b is None else f"{b:02x}" for b in values)


def stored_words(call) -> str:
    """What a read stored, every byte kept, in the text report's words."""
    if call.function in READS_BY_RESULT:
        return (
            "returned EOF" if call.result is None or call.result < 0 else f"returned {call.result & 0xFF:02x}"
        )
    if call.stored is None:
        return "nothing stored"
    more = f" … ({plural(call.more, 'more byte')})" if call.more else ""
    return "stored " + call.stored.hex(" ") + more


def text_mode_added(stream: Strip, system: Strip, trace) -> tuple:
    """The offsets on a system strip of the carriage returns Windows' text
    mode put before the line feeds of the C library's writes: the bytes of
    each WriteFile that a C library write led to, walked beside the bytes
    the writes carried, in order. A WriteFile of the program's own is no
    C library write's, and is not walked."""
    carried = [b for w in stream.writes for b in stream.data[w.start : w.start + w.written]]
    added, at = [], 0
    for write in system.writes:
        if trace.system_writes[write.number - 1].descriptor is None:
            continue
        for offset in range(write.start, write.start + write.written):
            value = system.data[offset]
            if at < len(carried) and value == carried[at]:
                at += 1
            elif value == 0x0D and at < len(carried) and carried[at] == 0x0A:
                added.append(offset)
            else:
                return tuple(added)  # out of step: no later byte is told apart
    return tuple(added)
