"""Fakes of what the tracer hands the C library's stdio calls: a thread
stopped at a function's first instruction, with its registers, its memory
as the tracer's Memory reads it, and its FILEs as its Streams reads them."""

import struct
from types import SimpleNamespace

from road.binaries import architectures
from road.calls import stdio_calls
from road.model.protocol import Argument

FORMAT = 0x1000  # where a call's format lies
STRINGS = 0x2000  # "hello", named greeting
WIDE, BAD_WIDE = 0x2800, 0x2C00  # wide strings: one of text, one that holds none
LETTERS = 0x2600  # four letters and no NUL, with nothing readable after them
DESTINATIONS = 0x3000  # scanf's destinations, 0x100 apart
BUFFER = 0x5000  # a stream's buffer
STACK = 0x8000  # the stack pointer at the function's entry
STDIN, STDOUT, STDERR = 0x6000, 0x6100, 0x6200
RETURN = 0x401234  # the return address, where a call instruction leaves it
JUNK = 0xEE  # every stack byte no row sets
M64 = (1 << 64) - 1


def bits(value: float) -> int:
    return struct.unpack("<Q", struct.pack("<d", value))[0]


def destination(index: int) -> int:
    return DESTINATIONS + 0x100 * index


def pattern(index: int) -> bytes:
    """What a destination holds: 16 bytes that tell its every byte apart."""
    return bytes(range(16 * index + 1, 16 * index + 17))


class FakeMemory:
    """A program's memory as the tracer's Memory reads it: regions of bytes
    and nothing between them, where a read is None and a string ends."""

    def __init__(self, word: int = 8, big_endian: bool = False):
        self.word = word
        self.order = "big" if big_endian else "little"
        self.regions: dict = {}  # start -> bytearray

    def put(self, address: int, data: bytes) -> None:
        self.regions[address] = bytearray(data)

    def poke(self, address: int, value: int, order: str = "") -> None:
        """A word into the region that holds address, in the machine's byte
        order where a test gives it apart from the one the memory reads by."""
        start = next(start for start, data in self.regions.items() if start <= address < start + len(data))
        mask = (1 << 8 * self.word) - 1
        word = (value & mask).to_bytes(self.word, order or self.order)
        self.regions[start][address - start : address - start + self.word] = word

    def region(self, address: int) -> bytes:
        for start, data in self.regions.items():
            if start <= address < start + len(data):
                return bytes(data[address - start :])
        return b""

    def read(self, address: int, length: int) -> bytes | None:
        data = self.region(address)[:length]
        return data if len(data) == length else None

    def readable_prefix(self, address: int, length: int) -> bytes:
        return self.region(address)[: max(length, 0)]

    def word_at(self, address: int) -> int | None:
        data = self.read(address, self.word)
        return None if data is None else int.from_bytes(data, self.order)

    def string(self, address: int, limit: int = 4096):
        data = self.region(address)
        if not data:
            return None
        end = data.find(b"\0", 0, limit)
        return (data[:end], False) if end >= 0 else (data[:limit], len(data[:limit]) == limit)

    def string_length(self, address: int, limit: int) -> int | None:
        end = self.region(address).find(b"\0", 0, limit)
        return end if end >= 0 else None


class FakeStreams:
    """The C library's FILEs as the tracer's Streams reads them; a test sets
    a stream's pointers at the call's entry, then at its return."""

    def __init__(self):
        self.known = {STDIN: "stdin", STDOUT: "stdout", STDERR: "stderr"}
        self.writes: dict = {}  # stream -> (buffer's start, next byte)
        self.reads: dict = {}  # stream -> (read pointer, end, buffer's start)
        self.places: dict = {}  # stream -> its place in its file, where known
        self.bufferings: dict = {}  # stream -> (how it is buffered, its buffer's size)

    def named(self, name: str) -> int:
        return next(address for address, known in self.known.items() if known == name)

    def write_state(self, stream: int):
        return self.writes.get(stream)

    def read_state(self, stream: int):
        found = self.reads.get(stream)
        return None if found is None else (*found, self.places.get(stream))

    def buffering(self, stream: int):
        return self.bufferings.get(stream)


class Machine:
    """A thread stopped at a function's first instruction, by gdb's name of
    its architecture: the registers a row sets, the memory, the stack."""

    def __init__(self, architecture: str, windows: bool = False, registers=None, floats=None):
        self.convention = architectures.for_architecture(architecture, windows)
        self.memory = FakeMemory(4 if architecture == "i386" else 8, self.convention.big_endian)
        self.memory.put(STACK, bytes([JUNK]) * 512)
        self.memory.put(STRINGS, b"hello\0")
        self.registers = dict(registers or {})
        self.floats = dict(floats or {})
        self.streams = FakeStreams()

    def stack(self, words: dict, order: str) -> None:
        for offset, value in words.items():
            self.memory.poke(STACK + offset, value, order)

    def lay(self, *words: int) -> None:
        """Integer arguments in turn: registers, then the stack past the
        return address (x86-64 and i386 only)."""
        names = self.convention.arguments
        for index, value in enumerate(words):
            if index < len(names):
                self.registers[names[index]] = value
            else:
                slot = index - len(names)
                self.memory.poke(STACK + self.convention.stack_offset + slot * self.memory.word, value)

    @staticmethod
    def symbol(address: int) -> str:
        return "greeting" if address == STRINGS else ""

    def enter(self, symbol: str, *words: int, fmt: bytes | None = None):
        """(the function's arguments, what it keeps for its return)."""
        if fmt is not None:
            self.memory.put(FORMAT, fmt + b"\0")
        self.lay(*words)
        reader = stdio_calls.ArgumentReader(
            self.convention, self.memory, self.registers.__getitem__, STACK, self.floats.__getitem__
        )
        function = {**stdio_calls.traced_functions(["__isoc99_scanf"]), **stdio_calls.LINKED_IN}[symbol]
        return function.read_entry(reader, self.memory, self.streams, self.symbol)


def number(value, conversion=""):
    return Argument("number", value=value, conversion=conversion)


def returning(
    after, written: bytes = b"", overlapped: bool = False, written_known: bool = True, written_length=None
):
    """A call between its entry and its return, as the tracer keeps it:
    written_length, the bytes its writes carried, where more than those read."""
    return SimpleNamespace(
        after=after,
        written=bytearray(written),
        written_length=len(written) if written_length is None else written_length,
        overlapped=overlapped,
        written_known=written_known,
    )
