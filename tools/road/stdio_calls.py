"""The C library's stdio functions as the tracer reads them: each function's
arguments at its entry, from the calling convention's registers and stack
and, after a format, by its conversions; and at its return what it produced
on its stream or stored, with its result. Runs inside gdb on the tracer's
memory and registers, or in a test on fakes of them: it needs neither gdb
nor a program of its own."""

import struct

from . import protocol
from .conversions import (
    FLOATING,
    argument_bits,
    as_signed,
    expected_output,
    printf_arguments,
    printf_conversions,
    scanf_conversions,
    stored_width,
)
from .tracer.memory import READ_LIMIT

# The names a call of scanf may reach: glibc's from 2.38 on, its older one, msvcrt's.
SCANF_NAMES = ("__isoc23_scanf", "__isoc99_scanf", "scanf")


class ArgumentReader:
    """A function's integer and floating-point arguments, in order, at its
    first instruction: registers first, then the stack, by the convention."""

    def __init__(self, convention, memory, register, stack_pointer: int, float_register=None):
        self.convention = convention
        self.memory = memory
        self.register = register
        self.float_register = float_register  # reads a floating-point register as a float
        self.stack_pointer = stack_pointer
        self.integers = 0  # integer registers used
        self.floats = 0  # floating-point registers used
        self.slots = 0  # stack slots or, where arguments have home slots, arguments used

    def stack_word(self) -> int:
        index = self.slots
        self.slots += 1
        value = self.memory.word_at(
            self.stack_pointer + self.convention.stack_offset + index * self.memory.word
        )
        return value or 0

    def integer(self) -> int:
        registers = self.convention.arguments
        if self.integers < len(registers):
            self.integers += 1
            if self.convention.home_slots:
                self.slots += 1
            return self.register(registers[self.integers - 1])
        return self.stack_word()

    def integer_of(self, bits: int) -> int:
        """An integer of bits, in two words where it is wider than one: the
        low word first."""
        word_bits = 8 * self.memory.word
        value = self.integer()
        if bits > word_bits:
            value = value & ((1 << word_bits) - 1) | self.integer() << word_bits
        return value & ((1 << bits) - 1)

    def floating(self):
        """A double passed to a variadic function, or None where it cannot
        be read here."""
        registers = self.convention.variadic_float_registers
        if self.convention.variadic_floats_as_integers:
            return as_double(self.integer_of(64))
        if self.floats < len(registers):
            self.floats += 1
            return self.float_register(registers[self.floats - 1]) if self.float_register else None
        low = self.stack_word()
        high = self.stack_word() if self.memory.word == 4 else 0
        return as_double(low | high << 32)


def as_double(bits: int) -> float:
    return struct.unpack("<d", (bits & ((1 << 64) - 1)).to_bytes(8, "little"))[0]


def string_argument(memory, address: int, symbols, conversion: str = "") -> protocol.Argument:
    found = memory.string(address)
    if found is None:
        return protocol.Argument("unreadable", address=address, conversion=conversion)
    text, cut = found
    return protocol.Argument(
        "string",
        address=address,
        name=symbols(address),
        text=text.decode("latin-1"),
        cut=cut,
        conversion=conversion,
    )


def value_argument(reader, memory, item, symbols) -> protocol.Argument:
    """The argument a printf conversion takes, read as the C library reads it."""
    text = item.text
    if item.kind in FLOATING:
        return protocol.Argument("double", value=reader.floating(), conversion=text)
    if item.kind in "sS":
        address = reader.integer()
        if item.wide:
            # wchar_t is 4 bytes on Linux and 2 on Windows: the address alone is sure.
            return protocol.Argument("pointer", value=address, name=symbols(address), conversion=text)
        return string_argument(memory, address, symbols, text)
    if item.kind in "pn":
        return protocol.Argument("pointer", value=reader.integer(), conversion=text)
    if item.kind in "cC":
        if item.wide:  # a wint_t, past one byte
            return protocol.Argument("number", value=reader.integer() & 0xFFFFFFFF, conversion=text)
        return protocol.Argument("char", value=reader.integer() & 0xFF, conversion=text)
    bits = argument_bits(item, memory.word)
    value = reader.integer_of(bits)
    return protocol.Argument(
        "number", value=as_signed(value, bits) if item.kind in "di" else value, conversion=text
    )


def formatted_arguments(reader, memory, conversion: bytes, symbols) -> list:
    """printf's arguments after its format, in the order they are passed."""
    return [
        (
            value_argument(reader, memory, item, symbols)
            if role == "value"
            else protocol.Argument("number", value=as_signed(reader.integer()), conversion="*")
        )
        for item, role in printf_arguments(printf_conversions(conversion))
    ]


def scanf_destinations(reader, conversion: bytes) -> tuple:
    """(each storing conversion with its destination, in the format's order;
    the destinations as they are passed, each once)."""
    storing = [item for item in scanf_conversions(conversion) if not item.suppressed]
    if not storing or not storing[0].position:
        found = [(item, reader.integer()) for item in storing]
        return found, found
    passed = {}
    for item in sorted((item for item in storing if item.position), key=lambda item: item.position):
        if item.position not in passed:
            passed[item.position] = (item, reader.integer())
    return [(item, passed[item.position][1]) for item in storing if item.position], list(passed.values())


def fixed_argument(letter: str, value: int, streams, memory, symbols) -> protocol.Argument:
    """An argument before any conversions: S a string, C a character, B a
    buffer, N a count, Z a size, T a stream."""
    if letter == "S":
        return string_argument(memory, value, symbols)
    if letter == "C":
        return protocol.Argument("char", value=value & 0xFF)
    if letter == "B":
        return protocol.Argument("pointer", value=value, name=symbols(value))
    if letter == "N":
        return protocol.Argument("number", value=as_signed(value))
    if letter == "Z":
        return protocol.Argument("number", value=value)
    return protocol.Argument("stream", address=value, name=streams.known.get(value, ""))


def format_argument(address: int, found) -> protocol.Argument:
    if found is None:
        return protocol.Argument("unreadable", address=address)
    return protocol.Argument("format", text=found[0].decode("latin-1"), cut=found[1])


class Function:
    """One stdio function: how its arguments lie and what it does."""

    def __init__(self, name: str, shape: str, stream: str = ""):
        self.name = name
        # shape: the arguments before any conversions, in order: F a format,
        # X __printf_chk's flag, and those of fixed_argument
        self.shape = shape
        self.stream = stream  # "stdout" or "stdin" where the stream is implied

    @property
    def reads(self) -> bool:
        return "scanf" in self.name or self.name in ("fgets", "getchar", "getc", "fgetc")

    def read_entry(self, reader, memory, streams, symbols=lambda address: ""):
        """(the arguments, as protocol.Argument records; what to keep for
        the return)."""
        arguments, after = [], {"function": self}
        stream = streams.named(self.stream) if self.stream else 0
        fmt = None
        for letter in self.shape:
            value = reader.integer()
            if letter == "X":
                continue  # __printf_chk's flag: not shown
            if letter == "F":
                found = memory.string(value)
                fmt = None if found is None else found[0]
                arguments.append(format_argument(value, found))
                continue
            if letter == "T":
                stream = value
            elif letter == "N":
                after["count"] = value
            arguments.append(fixed_argument(letter, value, streams, memory, symbols))
        if fmt is not None and "scanf" in self.name:
            after["destinations"], passed = scanf_destinations(reader, fmt)
            arguments += [
                protocol.Argument("pointer", value=address, name=symbols(address), conversion=item.text)
                for item, address in passed
            ]
        elif fmt is not None:
            arguments += formatted_arguments(reader, memory, fmt, symbols)
        after["arguments"] = arguments
        after["stream"] = stream
        after["write_state"] = streams.write_state(stream)
        after["read_state"] = streams.read_state(stream)
        return arguments, after

    def read_return(self, result: int, pending, memory, streams) -> dict:
        """What the call did, as protocol.Call's fields: result, reads,
        produced, more and stored."""
        after = pending.after
        unsigned = self.name in ("fgets", "fwrite")  # an address, a size_t
        found = {"result": result if unsigned else as_signed(result), "reads": self.reads}
        found.update(produced=None, more=0, stored=None)
        if self.reads:
            found["stored"] = self.stored(found["result"], after, memory, streams)
            return found
        produced = self.produced(pending, memory, streams)
        if produced is not None:
            found["produced"] = produced[:READ_LIMIT]  # the rest are counted
            found["more"] = len(produced) - len(found["produced"])
        return found

    def produced(self, pending, memory, streams):
        """The call's own bytes on its stream: what it handed write(2) on the
        stream's descriptor, then what its buffer holds, less what the buffer
        held before the call."""
        before, after = pending.after["write_state"], streams.write_state(pending.after["stream"])
        if after is None:
            return None
        if not pending.written and before and before[0] == after[0] and before[0] and after[1] >= before[1]:
            # Nothing flushed: the bytes the buffer gained, and no more read.
            gained = memory.readable_prefix(before[1], after[1] - before[1])
            return self.own_bytes(pending, gained)
        waiting = before[1] - before[0] if before and before[0] and before[1] >= before[0] else 0
        base, pointer = after
        held = (
            memory.readable_prefix(base, pointer - base) if base and 0 <= pointer - base <= 1 << 24 else b""
        )
        return self.own_bytes(pending, (bytes(pending.written) + held)[waiting:])

    def own_bytes(self, pending, gained: bytes) -> bytes:
        if pending.overlapped:
            # Other threads wrote to the stream while this call ran: its own
            # bytes are the run of them it is known to produce, where the
            # stream gained exactly that.
            own = expected_output(self, pending.after["arguments"])
            if own is not None and own in gained:
                return own
        return gained

    def stored(self, result: int, after, memory, streams) -> bytes | None:
        """What a read stored, or None for nothing; getchar and the like
        store nothing: their result is the character."""
        if "destinations" in after:
            return scanf_stored(result, after["destinations"], memory)
        if self.name != "fgets" or not result:
            return None
        consumed = self.consumed(after, streams)
        if consumed is not None and consumed < after.get("count", 1):
            # fgets ends what it stores with a NUL: one that is not there
            # says the count is not what the read stored.
            data = memory.readable_prefix(result, consumed + 1)
            if data[-1:] == b"\0" and len(data) == consumed + 1:
                return data
        found = memory.string(result)
        return (found[0] if found else b"") + b"\0"

    @staticmethod
    def consumed(after, streams):
        """How many bytes a read took from its stream's buffer, NULs
        included: its read pointer's advance, past one refill."""
        before, now = after["read_state"], streams.read_state(after["stream"])
        if before is None or now is None:
            return None
        pointer, end, base = before
        new_pointer, new_end, new_base = now
        if new_base == base and new_end == end and new_pointer >= pointer:
            return new_pointer - pointer
        return (end - pointer) + (new_pointer - new_base)


def scanf_stored(result: int, destinations: list, memory) -> bytes | None:
    """The bytes scanf's first result conversions stored, each at its
    destination; a %n on the way stores its count without adding to the
    result."""
    if result <= 0:
        return None
    pieces, assigned = [], 0
    for item, address in destinations:
        if item.kind != "n":
            if assigned == result:
                break
            assigned += 1
        if item.allocates:  # "%ms": the destination holds the string's address
            address = memory.word_at(address) or 0
        width = stored_width(item, memory.word)
        if width:
            pieces.append(memory.readable_prefix(address, width))
        else:
            found = memory.string(address)
            pieces.append((found[0] + b"\0") if found else b"")
    return b"".join(pieces)


FUNCTIONS = {
    "printf": Function("printf", "F", stream="stdout"),
    "__printf_chk": Function("printf", "XF", stream="stdout"),
    "fprintf": Function("fprintf", "TF"),
    "__fprintf_chk": Function("fprintf", "TXF"),
    "puts": Function("puts", "S", stream="stdout"),
    "putchar": Function("putchar", "C", stream="stdout"),
    "putc": Function("putc", "CT"),
    "_IO_putc": Function("putc", "CT"),
    "fputc": Function("fputc", "CT"),
    "fputs": Function("fputs", "ST"),
    "fwrite": Function("fwrite", "BZZT"),
    "scanf": Function("scanf", "F", stream="stdin"),
    "fscanf": Function("fscanf", "TF"),
    "__isoc99_fscanf": Function("fscanf", "TF"),
    "__isoc23_fscanf": Function("fscanf", "TF"),
    "getchar": Function("getchar", "", stream="stdin"),
    "getc": Function("getc", "T"),
    "_IO_getc": Function("getc", "T"),
    "fgetc": Function("fgetc", "T"),
    "fgets": Function("fgets", "BNT"),
}


def traced_functions(scanf_names) -> dict:
    """The symbols the tracer breaks on and the function each is: the table
    above, and scanf by the names a call of it may reach (the build finds
    it: __isoc99_scanf, __isoc23_scanf or scanf)."""
    return {**FUNCTIONS, **{name: FUNCTIONS["scanf"] for name in scanf_names}}
