"""Every byte accounted for: each byte a stream's write(2) calls carried is
the bytes of a traced call, or lies in a run of bytes that no traced call
put there, which is named (its stream, its place among the calls, its
bytes), or lies past a call whose bytes were not read, where no byte can be
checked. A function the job does not read (vprintf, perror, the C++
library's own buffering), code before main, or a part of the run the job
let go of makes such a run. Pure functions of the Trace."""

import bisect
import functools
from array import array
from dataclasses import dataclass

# The functions that write to standard output without naming a stream.
ON_STDOUT = ("printf", "puts", "putchar")
STREAMS = (("stdout", 1), ("stderr", 2))
# The most bytes of a call's searched for, where its bytes are not where
# the calls before it left off.
SEARCHED = 64


@dataclass(frozen=True)
class Untraced:
    """A run of bytes on a stream that no traced call put there."""

    stream: str
    offset: int  # where it starts among the bytes the stream's writes carried
    data: bytes  # those read
    more: int  # bytes past those read
    after_call: int  # the last call whose bytes came before it on the stream, or 0
    before_call: int  # the first call whose bytes came after it on the stream, or 0
    written_after: int  # the calls that had returned when the write carrying its first byte came
    write: int  # that write's number among the trace's writes, from 1
    let_go: bool  # it came once the job had let go of the run (a bound, a thread)

    @property
    def length(self) -> int:
        return len(self.data) + self.more


class Placements:
    """(number, start, length) of each call placed on a stream, kept as
    three arrays of numbers and made into a tuple only as asked: a long
    run's million calls would hold a million tuples of three ints each, its
    largest cost after the calls themselves. Equal to the tuple of those
    tuples."""

    def __init__(self, placed=()):
        self.numbers, self.starts, self.lengths = array("q"), array("q"), array("q")
        for number, start, length in placed:
            self.append(number, start, length)

    def append(self, number: int, start: int, length: int) -> None:
        self.numbers.append(number)
        self.starts.append(start)
        self.lengths.append(length)

    def __len__(self) -> int:
        return len(self.numbers)

    def __getitem__(self, index: int) -> tuple:
        return self.numbers[index], self.starts[index], self.lengths[index]

    def __iter__(self):
        return zip(self.numbers, self.starts, self.lengths)

    def __eq__(self, other) -> bool:
        if isinstance(other, Placements):
            return (self.numbers, self.starts, self.lengths) == (other.numbers, other.starts, other.lengths)
        if isinstance(other, tuple):
            return len(other) == len(self) and all(a == b for a, b in zip(self, other))
        return NotImplemented

    def __hash__(self) -> int:
        return hash(tuple(self))

    def __repr__(self) -> str:
        return repr(tuple(self))


@dataclass(frozen=True)
class StreamAccount:
    """A stream's writes against its traced calls."""

    stream: str
    carried: int  # the bytes its writes took out of the C library's buffer
    traced: int  # of them, the traced calls' bytes
    untraced: tuple  # Untraced
    unchecked: int  # the bytes past a call whose bytes were not read, which cannot be checked
    unread_call: int  # that call's number, or 0
    placed: Placements = (
        Placements()
    )  # (number, start, length) of each call whose bytes lie among those carried


@dataclass(frozen=True)
class Piece:
    """One write's bytes among the stream's."""

    number: int
    start: int
    length: int
    data: bytes  # those read, at most length
    by_then: int  # the calls whose bytes it may carry: those returned, and the one it came inside


def once_a_trace(function):
    """function of a trace, found once however many times the renderers ask
    it of the same trace (the text's lines, the page's strips): a Trace never
    changes. Only the last trace's is kept, by identity, never by the
    trace's value, whose hash would walk every call."""
    last = [None, None]

    @functools.wraps(function)
    def of_trace(trace):
        if last[0] is not trace:
            last[:] = [trace, function(trace)]
        return last[1]

    return of_trace


def stream_of(call) -> str:
    """The stream a call put its bytes on: its stream argument's name ("" for
    a FILE of the program's own), or stdout for those that name none; "" for
    a read."""
    if call.reads:
        return ""
    for argument in call.arguments:
        if argument.kind == "stream":
            return argument.name
    return "stdout" if call.function in ON_STDOUT else ""


def carried_length(write) -> int:
    """The bytes a write took out of the C library's buffer: a short write
    the bytes it wrote (the C library writes the rest again), a failed one
    all it was handed, which the C library drops."""
    return write.length if write.error else write.written


def pieces_of(writes, descriptor: int) -> list:
    found, at = [], 0
    for number, write in enumerate(writes, 1):
        if write.descriptor != descriptor:
            continue
        length = carried_length(write)
        by_then = write.calls_before + (1 if write.during_call else 0)
        found.append(Piece(number, at, length, write.data[:length], by_then))
        at += length
    return found


class Carried:
    """The bytes a stream's writes carried, end to end, those not read
    unknown: a call's bytes agree with them where every known byte does."""

    def __init__(self, pieces):
        self.pieces = pieces
        self.starts = [p.start for p in pieces]
        self.size = pieces[-1].start + pieces[-1].length if pieces else 0
        self.data = b"".join(p.data.ljust(p.length, b"\0") for p in pieces)
        self.known = [(p.start, p.start + len(p.data)) for p in pieces]
        self.by_then = [p.by_then for p in pieces]  # never falls: the writes come in order

    def piece_at(self, offset: int) -> Piece:
        return self.pieces[bisect.bisect_right(self.starts, offset) - 1]

    def first_for(self, number: int) -> int:
        """The first byte a write could carry of call number's: the writes
        before it came before the call was made."""
        index = bisect.bisect_left(self.by_then, number)
        return self.pieces[index].start if index < len(self.pieces) else self.size

    def known_bytes(self, start: int, end: int) -> bytes:
        """The bytes read of those from start to end."""
        found = []
        index = bisect.bisect_right(self.starts, start) - 1
        while index < len(self.pieces) and self.pieces[index].start < end:
            low, high = self.known[index]
            found.append(self.data[max(low, start) : min(high, end)])
            index += 1
        return b"".join(found)

    def agrees(self, at: int, produced: bytes) -> bool:
        end = at + len(produced)
        if end > self.size:
            return False
        index = bisect.bisect_right(self.starts, at) - 1
        while index < len(self.pieces) and self.pieces[index].start < end:
            start, stop = self.known[index]
            low, high = max(start, at), min(stop, end)
            if low < high and self.data[low:high] != produced[low - at : high - at]:
                return False
            index += 1
        return True

    def find(self, produced: bytes, length: int, start: int) -> int:
        """Where a call's bytes (produced, of length in all) lie from start
        on, or -1."""
        if not produced:
            return start if start + length <= self.size else -1
        head = produced[:SEARCHED]
        at = start
        while True:
            if self.agrees(at, produced) and at + length <= self.size:
                return at
            at = self.data.find(head, at + 1)
            if at < 0:
                return -1


def names_no_stream(call) -> bool:
    """A call that writes where the program's stdout points (puts, printf),
    which need not be standard output's FILE: the program may have set
    stdout = stderr."""
    return call.function in ON_STDOUT and not any(a.kind == "stream" for a in call.arguments)


def bytes_unread(call) -> bool:
    """Whether a call's bytes are not known: not read, in flight at the end,
    or none read of a write that returned a count."""
    empty = not call.produced and not call.more and not call.reads and (call.result or 0) > 0
    return call.produced is None or not call.returned or empty


class CallsPlaced:
    """(number, produced, length) of each of a stream's calls, made from
    the call as asked: only their numbers are kept, since a tuple a call
    held for the whole account cost more than the call's own bytes."""

    def __init__(self, calls, numbers: array):
        self.calls = calls
        self.numbers = numbers

    def __len__(self) -> int:
        return len(self.numbers)

    def __getitem__(self, index: int) -> tuple:
        return self.placed(self.numbers[index])

    def placed(self, number: int) -> tuple:
        call = self.calls[number - 1]
        return number, call.produced, len(call.produced) + call.more

    def __iter__(self):
        return map(self.placed, self.numbers)

    def __reversed__(self):
        return map(self.placed, reversed(self.numbers))

    def produced(self):
        """Each call's bytes read, in turn."""
        calls = self.calls
        return (calls[number - 1].produced for number in self.numbers)


def placed(calls, stream: str, strays=frozenset(), streams=None) -> tuple:
    """(number, produced, length) of the calls on the stream up to the first
    whose bytes were not read; and that call's number, or 0. strays: the
    calls that name no stream whose bytes were not on standard output, which
    are looked for here too, where the program pointed stdout. streams:
    each call's stream_of, where already found."""
    found = array("q")
    streams = map(stream_of, calls) if streams is None else streams
    for number, (call, its_stream) in enumerate(zip(calls, streams), 1):
        if its_stream != stream and number not in strays:
            continue
        if bytes_unread(call):
            return CallsPlaced(calls, found), number
        if len(call.produced) + call.more:
            found.append(number)
    return CallsPlaced(calls, found), 0


def stream_account(trace, stream: str, descriptor: int, strays=frozenset(), streams=None) -> tuple:
    """(the stream's account or None, the calls naming no stream whose bytes
    it did not carry). streams: as placed's."""
    pieces = pieces_of(trace.writes, descriptor)
    if not pieces:
        return None, frozenset()
    carried = Carried(pieces)
    calls, unread = placed(trace.calls, stream, strays, streams)
    whole = None if unread else carried_whole(carried, calls)
    if whole is not None:
        return StreamAccount(stream, carried.size, carried.size, (), 0, 0, whole), frozenset()
    gaps, at, traced, last, missed, placed_calls = [], 0, 0, 0, set(), Placements()
    for number, produced, length in calls:
        start = max(at, carried.first_for(number))
        found = carried.find(produced, length, start)
        if found < 0:
            # The writes end inside the call's bytes, where the rest of the
            # run went unread or the program ended with them still buffered.
            if start == at < carried.size and carried.agrees(at, produced[: carried.size - at]):
                placed_calls.append(number, at, length)
                traced, at, last = traced + carried.size - at, carried.size, number
                break
            if number in strays or names_no_stream(trace.calls[number - 1]):
                missed.add(number)  # on another stream, where stdout pointed, or still buffered
                continue
            break  # never carried whole: nor, then, was any later call's
        if found > at:
            gaps.append((at, found, last, number))
        placed_calls.append(number, found, length)
        at, traced, last = found + length, traced + length, number
    unchecked = carried.size - at if unread else 0
    if at < carried.size and not unread:
        gaps.append((at, carried.size, last, 0))
    if unread and names_no_stream(trace.calls[unread - 1]):
        missed.add(unread)  # where its unread bytes went is not known either
    untraced = tuple(named_run(trace, carried, stream, gap) for gap in gaps)
    account = StreamAccount(stream, carried.size, traced, untraced, unchecked, unread, placed_calls)
    return account, frozenset(missed)


def carried_whole(carried: Carried, calls: CallsPlaced) -> Placements | None:
    """The calls' places, where the writes carried exactly their bytes, end
    to end, each after its call was made: most runs, checked in one compare
    of bytes where the search would check each call's. None otherwise."""
    if any(len(piece.data) != piece.length for piece in carried.pieces):
        return None
    # A write that came before a call was made carries none of its bytes:
    # each call's first byte must lie in a write that came after it, or in
    # the search's words, at or past first_for(number).
    found, at, index, by_then, starts = Placements(), 0, 0, carried.by_then, carried.starts
    count = len(starts)
    for number, produced, length in calls:
        if len(produced) != length:
            return None  # a call's bytes past those read cannot be compared
        while index < count and by_then[index] < number:
            index += 1
        if index == count or starts[index] > at:
            return None
        found.append(number, at, length)
        at += length
    if at != carried.size or b"".join(calls.produced()) != carried.data:
        return None
    return found


def named_run(trace, carried: Carried, stream: str, gap: tuple) -> Untraced:
    start, end, after, before = gap
    piece = carried.piece_at(start)
    known = carried.known_bytes(start, end)
    written_after = trace.writes[piece.number - 1].calls_before
    let_go = trace.untraced_rest and not before and written_after >= len(trace.calls)
    return Untraced(
        stream, start, known, end - start - len(known), after, before, written_after, piece.number, let_go
    )


def accounts(trace) -> tuple:
    """Each standard stream's account, where its writes carried anything:
    standard output's first, whose calls of no stream it did not carry are
    looked for on standard error's."""
    return tuple(account for account, _ in streams_of_calls(trace).values() if account is not None)


@once_a_trace
def streams_of_calls(trace) -> dict:
    """{stream: (its account or None, the numbers of the calls whose bytes
    went on it)} of standard output and error: a call of no stream whose
    bytes standard output's writes did not carry is standard error's, where
    the program pointed stdout."""
    found, strays = {}, frozenset()
    streams = list(map(stream_of, trace.calls))
    for stream, descriptor in STREAMS:
        account, missed = stream_account(trace, stream, descriptor, strays, streams)
        mine = missed if stream == "stdout" else ()
        # An array, not a list: a long run's calls each held an int object.
        numbers = array(
            "q",
            (
                number
                for number, its_stream in enumerate(streams, 1)
                if (its_stream == stream and number not in mine) or number in strays
            ),
        )
        found[stream] = (account, numbers)
        strays = missed if stream == "stdout" else strays
    return found


def untraced_runs(trace) -> tuple:
    return tuple(run for account in accounts(trace) for run in account.untraced)


@dataclass(frozen=True)
class Lost:
    """A standard stream's bytes the traced calls put in the C library's
    buffer that no write carried before the program became another by exec,
    which the old program's buffer went with."""

    stream: str
    data: bytes  # those read
    more: int  # bytes past those read
    path: str  # the program it became
    unread_call: int  # a call before the exec whose bytes were not read, which leaves them uncounted, or 0

    @property
    def length(self) -> int:
        return len(self.data) + self.more


def lost_at_exec(trace) -> tuple:
    """Each standard stream's bytes lost at the run's first exec, where any
    were, or where a call's unread bytes leave them uncounted. Every write
    the trace holds came before the exec: the tracer follows no program the
    run became; none of a run it let go of before."""
    if not trace.executed or trace.untraced_rest:
        return ()  # a run let go of before its exec: its last writes are not known
    calls = trace.calls[: trace.exec_calls[0]] if trace.exec_calls else trace.calls
    found = []
    for stream, descriptor in STREAMS:
        puts, unread = placed(calls, stream)
        if unread:
            found.append(Lost(stream, b"", 0, trace.executed[0], unread))
            continue
        account, _ = stream_account(trace, stream, descriptor)
        put = sum(length for _, _, length in puts)
        lost = put - (account.traced if account is not None else 0)
        if lost > 0:
            found.append(Lost(stream, *lost_tail(puts, lost), trace.executed[0], 0))
    return tuple(found)


def lost_tail(puts, lost: int) -> tuple:
    """(data, more) of the last lost bytes the calls put: their bytes where
    every call they lie in was read whole, else none shown."""
    data, at = b"", 0
    for _, produced, length in reversed(puts):
        if at >= lost:
            break
        if len(produced) < length:
            return b"", lost
        data = produced[max(0, length - (lost - at)) :] + data
        at += length
    return data, 0


@dataclass(frozen=True)
class OthersBytes:
    """Bytes a standard stream's file holds that none of the writes read
    carried: a child's, or the program's it became by exec, which ran
    untraced (processes), or a system call the reader does not read
    (writev, pwrite, under gdb)."""

    stream: str
    length: int
    processes: bool  # the run made other processes, whose bytes these may be


def others_bytes(report) -> tuple:
    """Each standard stream's file's bytes past those the writes read
    carried, where nothing else counts them: a child shares the file's
    offset, so its bytes add to the file; the kernel's count, where the
    run made processes and it is known, says them instead. Not on Windows,
    whose text mode adds bytes between the writes and the file."""
    trace = report.trace
    if trace is None or trace.windows or trace.untraced_rest or not trace.complete:
        return ()
    processes = bool(trace.forks or trace.executed)
    if processes and trace.totals is not None:
        return ()
    found = []
    for (stream, descriptor), data in zip(STREAMS, (report.out, report.err)):
        if any(change.descriptor == descriptor or change.now == "crossed" for change in trace.redirections):
            continue  # the file's bytes are not all the descriptor's, or not only its
        carried = sum(write.written for write in trace.writes if write.descriptor == descriptor)
        if len(data) > carried:
            found.append(OthersBytes(stream, len(data) - carried, processes))
    return tuple(found)
