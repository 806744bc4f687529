"""A recorded run's log turned into the gdb tracer's own events (road.model.protocol),
by the tracer's own code: each call's arguments by stdio_calls' read_entry,
what it produced or stored by its read_return, each site by calls.sites,
each write's result by calls.processes, a call in flight at the end as
processes.unreturned makes it. Those read registers, memory and streams; here
they read what the recorder kept of them, in the order the calling convention
passed them. A value read that the recorder did not keep is an error that
says so: the recorder and this decoder then read a format apart."""

import errno
import signal
import struct

from road.calls import variadic
from road.readers.recorder.log import LogError, table
from road.calls import sites
from road.calls.memory import READ_LIMIT


class RecordedMemory:
    """The program's memory as far as one record kept it, answering as
    calls.memory.Memory answers."""

    def __init__(self, word: int, big_endian: bool, spans):
        self.word = word
        self.order = "big" if big_endian else "little"
        self.spans = spans

    def span_at(self, address: int):
        for span in self.spans:
            if span.address <= address < span.address + max(span.total, 1):
                return span
        return None

    def readable_prefix(self, address: int, length: int) -> bytes:
        span = self.span_at(address)
        if span is None or length <= 0:
            return b""
        start = address - span.address
        return span.contents()[start : start + length]

    def read(self, address: int, length: int) -> bytes | None:
        if length <= 0:
            return b""
        data = self.readable_prefix(address, length)
        return data if len(data) == length else None

    def word_at(self, address: int) -> int | None:
        data = self.read(address, self.word)
        return None if data is None else int.from_bytes(data, self.order)

    def string(self, address: int, limit: int = READ_LIMIT):
        span = self.span_at(address) if address else None
        if span is None:
            return None
        data = span.contents()[address - span.address :]
        end = data.find(b"\0", 0, limit)
        if end >= 0:
            return data[:end], False
        if len(data) >= limit:
            return data[:limit], True
        return (data, False) if data else None

    def string_length(self, address: int, limit: int) -> int | None:
        """As Memory.string_length, from a span: its NUL among the bytes
        kept, or a string's run the recorder counted past them to its NUL."""
        span = self.span_at(address) if address else None
        if span is None:
            return None
        start = address - span.address
        end = span.contents().find(b"\0", start, start + limit)
        if end >= 0:
            return end - start
        counted = span.end != table().span_ends["window"] and span.total > span.offset + len(span.data)
        return span.total - 1 - start if counted and span.total - 1 - start < limit else None


class MissingValue(LogError):
    pass


class RecordedReader(variadic.ArgumentReader):
    """The arguments a call was passed, in order, as the recorder took them
    with va_arg: integers, doubles and long doubles."""

    def __init__(self, convention, memory, items):
        super().__init__(convention, memory, register=None, stack_pointer=0)
        self.items = items
        self.taken = 0

    def start(self, convention, items) -> None:
        """Set to read another call's arguments, from the first."""
        self.convention = convention
        self.items = items
        self.taken = self.integers = self.floats = self.slots = 0

    def next_item(self, name: str):
        tag = table().items[name]
        if self.taken >= len(self.items) or self.items[self.taken][0] != tag:
            kind = {"integer": "an integer", "floating": "a double"}.get(name, "a long double")
            raise MissingValue(
                f"the decoder read {kind} as argument {self.taken + 1}, which the recorder did not"
            )
        self.taken += 1
        return self.items[self.taken - 1]

    def integer(self) -> int:
        return self.next_item("integer")[1] & ((1 << (8 * self.memory.word)) - 1)

    def floating(self):
        order = ">" if self.memory.order == "big" else "<"
        return struct.unpack(order + "d", struct.pack(order + "Q", self.next_item("floating")[1]))[0]

    def long_double(self) -> tuple:
        if self.convention.long_double == "double":
            return "double", self.floating()
        _, low, high = self.next_item("long_double")
        if self.memory.order == "big":
            data = (low.to_bytes(8, "big") + high.to_bytes(8, "big"))[::-1]
        else:
            data = (low | high << 64).to_bytes(16, "little")
        return ("x87", data[:10]) if self.convention.long_double.startswith("x87") else ("quad", data)


class RecordedStreams:
    """The streams as calls.streams.Streams answers for them: the standard
    ones by name, and the one stream a record kept the state of."""

    def __init__(self, known: dict):
        self.known = known
        self.by_name = {name: address for address, name in known.items()}
        self.usable = bool(known)
        self.stream = 0
        self.state = None  # (write state, read state, descriptor, buffering)

    def named(self, name: str) -> int:
        return self.by_name.get(name, 0)

    def hold(self, stream: int, write_state, read_state, descriptor, buffering=None) -> None:
        self.stream = stream
        self.state = (write_state, read_state, descriptor, buffering)

    def held(self, stream: int, index: int):
        if not self.usable or not stream or stream != self.stream or self.state is None:
            return None
        return self.state[index]

    def write_state(self, stream: int):
        return self.held(stream, 0)

    def read_state(self, stream: int):
        return self.held(stream, 1)

    def descriptor(self, stream: int):
        return self.held(stream, 2)

    def buffering(self, stream: int):
        return self.held(stream, 3)


def signal_name(number: int) -> str:
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"SIG{number}"


def error_name(number: int) -> str:
    return errno.errorcode.get(number, f"errno {number}")


class Site:
    """Each recorded call's site, as the tracer's on_call finds it."""

    def __init__(self, sites_of_program: sites.Sites):
        self.sites = sites_of_program
        # frames -> (routine, caller, through, tail call, (file, line), library's), or None
        self.found: dict = {}

    def of(self, thread: int, frames: tuple, inside: bool):
        """(routine, caller, through, tail call, (file, line)) of a call, or None for a call the tracer
        does not trace: a library's own, inside a traced call or made for no
        code of the program's."""
        if frames not in self.found:
            self.found[frames] = self.resolve(thread, frames)
        found = self.found[frames]
        if isinstance(found, tuple) and found[5] and inside:
            return None
        return found[:5] if found else None

    def resolve(self, thread: int, frames: tuple):
        known = self.sites
        back = frames[0]
        if known.routine_at(back) in known.nested and len(frames) > 1:
            # The nested routine's entry, as the tracer's breakpoint on it sees it.
            known.entered(thread, frames[1])
        site = known.site(back)
        library = sites.made_by_a_library(site)
        site, through, tail_call, own = known.placed(back, site, iter(frames))
        if site is None:
            return None
        routine, caller = site
        return known.routine_for(routine, thread), caller, through, tail_call, known.source_line(own), library
