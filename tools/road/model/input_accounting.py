"""Every byte of standard input accounted for: each byte the run's reads
took of the input the job gave is a traced read's, taken from its place
before the call to its place after, or lies in a run that no traced read
took, which is named (its place among the calls, its bytes); a byte put back
(ungetc) by code the job does not read is named the same. Where the readers
found no place (a pipe, a terminal, a reader that cannot look) or a place
disagrees with the bytes a read stored, nothing from there on is checked,
and that is said. Pure functions of the report's trace and input."""

from dataclasses import dataclass

# The reads of no stream that read standard input.
ON_STDIN = ("scanf", "getchar")
# Why standard input's places were not checked from a call on.
NO_PLACE = "no place"  # the reader found none: standard input is no file it can look into
TEXT_MODE = "text mode"  # Windows' text mode takes \r out and stops at ^Z: places are not the input's
DISAGREES = "disagrees"  # the bytes the call stored are not the input's at its place


@dataclass(frozen=True)
class UntracedInput:
    """A run of standard input that no traced read took, or put back."""

    start: int  # its place in the input
    end: int  # where it ends; before start for bytes put back
    data: bytes  # the input's bytes from start to end; none for bytes put back
    after_call: int  # the last traced read before it, or 0
    before_call: int  # the first traced read after it, or 0: it came before main returned

    @property
    def length(self) -> int:
        return abs(self.end - self.start)

    @property
    def put_back(self) -> bool:
        return self.end < self.start


@dataclass(frozen=True)
class InputAccount:
    taken: int  # how far the reads took the input, as far as checked
    traced: int  # of those bytes, the traced reads'
    untraced: tuple  # UntracedInput
    unchecked_call: int  # the call from which nothing is checked, or 0
    why: str = ""  # NO_PLACE, TEXT_MODE or DISAGREES


def reads_stdin(call) -> bool:
    if not call.reads:
        return False
    stream = next((a for a in call.arguments if a.kind == "stream"), None)
    return stream.name == "stdin" if stream is not None else call.function in ON_STDIN


def agrees(call, taken: bytes) -> bool:
    """Whether what a read stored or returned is the input it took: fgets'
    line and its NUL, a character read; scanf's conversions are not
    compared, a byte at a time, with what they took."""
    if call.function == "fgets":
        if call.stored is None:
            return taken == b"" or not call.result
        if call.more:
            return taken.startswith(call.stored[:-1]) or taken.startswith(call.stored)
        return call.stored[:-1] == taken
    if call.function in ("getchar", "getc", "fgetc"):
        return taken == (b"" if call.result is None or call.result < 0 else bytes([call.result & 0xFF]))
    return True


def input_account(trace, given: bytes) -> InputAccount | None:
    """Standard input's account, where a traced read took of it, or the
    input was given; None where there is nothing to account."""
    reads = [(number, call) for number, call in enumerate(trace.calls, 1) if reads_stdin(call)]
    end = trace.input_at_main_return
    if not reads and (not given or end is None):
        return None
    gaps, at, traced, last = [], 0, 0, 0
    put_back_to = 0  # the input up to here may have been put back as other bytes
    for number, call in reads:
        why = unchecked_why(trace, given, call)
        if why:
            return InputAccount(at, traced, named(given, gaps), number, why)
        if call.input_from != at:
            gaps.append((at, call.input_from, last, number))
            put_back_to = max(put_back_to, at) if call.input_from < at else put_back_to
        if not call.returned:
            at, last = call.input_from, number
            break
        compared = call.input_from >= put_back_to
        if compared and not agrees(call, given[call.input_from : call.input_to]):
            return InputAccount(call.input_from, traced, named(given, gaps), number, DISAGREES)
        traced += call.input_to - call.input_from
        at, last = call.input_to, number
    if end is not None and not trace.untraced_rest and (not reads or reads[-1][1].returned) and end != at:
        gaps.append((at, end, last, 0))
        at = end
    return InputAccount(at, traced, named(given, gaps), 0)


def unchecked_why(trace, given: bytes, call) -> str:
    if trace.windows and (b"\r" in given or b"\x1a" in given):
        return TEXT_MODE
    if call.input_from is None or (call.returned and call.input_to is None):
        return NO_PLACE
    return ""


def named(given: bytes, gaps) -> tuple:
    found = []
    for start, end, after, before in gaps:
        data = given[start:end]  # what was put back is not known: not always what was read
        found.append(UntracedInput(start, end, data, after, before))
    return tuple(found)


@dataclass(frozen=True)
class Read:
    """One traced read of standard input, where its place is checked: the
    bytes it took and what it left for the reads after it."""

    call: int  # its number, from 1
    start: int  # where in the input it began
    end: int  # where it left the input
    taken: bytes
    left: bytes  # the input past end


def reads_of(trace, given: bytes) -> tuple:
    """Each traced read of standard input before the one from which the
    input is not checked, with what it took and left."""
    account = input_account(trace, given)
    if account is None:
        return ()
    found = []
    for number, call in enumerate(trace.calls, 1):
        if account.unchecked_call and number >= account.unchecked_call:
            break
        if not reads_stdin(call) or call.input_from is None or call.input_to is None:
            continue
        start, end = call.input_from, call.input_to
        found.append(Read(number, start, end, given[start:end], given[end:]))
    return tuple(found)
