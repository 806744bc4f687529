"""The C library's stdio functions as the tracer reads them: each function's
arguments at its entry, from the calling convention's registers and stack
and, after a format, by its conversions; and at its return what it produced
on its stream or stored, with its result. Runs inside gdb on the tracer's
memory and registers, or in a test on fakes of them: it needs neither gdb
nor a program of its own."""

import functools

from road.calls import function_rows
from road.binaries import abi
from road.model import protocol
from road.calls.conversions import as_signed, scanf_conversions, stored_width
from road.calls.printf_arguments import formatted_arguments, string_argument, wide_string
from road.calls.variadic import ArgumentReader  # noqa: F401 (the tracer makes its readers here)
from road.calls.memory import READ_LIMIT

# The names a call of scanf may reach: glibc's from 2.38 on, its older one, msvcrt's.
SCANF_NAMES = ("__isoc23_scanf", "__isoc99_scanf", "scanf")


# A format's own argument, by its bytes and whether they were cut: the formats
# a program passes again and again, each read once.
FORMATS: dict = {}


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
        return protocol.Argument("char", value=as_signed(value))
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
    argument = FORMATS.get(found)
    if argument is None:
        argument = FORMATS[found] = protocol.Argument("format", text=found[0].decode("latin-1"), cut=found[1])
    return argument


# The most bytes between a stream's buffer's base and its write pointer that
# are read as the bytes it holds: past that, the state is not a buffer's.
HELD_MOST = 1 << 24


# setvbuf's modes, as glibc's stdio.h numbers them (setvbuf is traced on glibc).
SETVBUF_MODES = {0: "_IOFBF", 1: "_IOLBF", 2: "_IONBF"}


class Function:
    """One stdio function: how its arguments lie and what it does."""

    def __init__(
        self, name: str, shape: str, stream: str = "", linked_in: bool = False, adds_none=False, windows=True
    ):
        self.name = name
        # Traced on Windows too: functions.def names msvcrt's.
        self.windows = windows
        # It works on its stream's buffer and adds no bytes of its own (fflush, setvbuf).
        self.adds_none = adds_none
        # MinGW's, linked into a Windows program: it reads a long double as the compiler passes one.
        self.linked_in = linked_in
        # shape: the arguments before any conversions, in order: F a format,
        # X __printf_chk's flag, and those of fixed_argument
        self.shape = shape
        self.stream = stream  # "stdout" or "stdin" where the stream is implied
        self.reads = "scanf" in name or name in ("fgets", "getchar", "getc", "fgetc")
        self.unsigned = name in ("fgets", "fwrite")  # its result: an address, a size_t

    def read_entry(self, reader, memory, streams, symbols=lambda address: ""):
        """(the arguments, as protocol.Argument records; what to keep for
        the return)."""
        arguments, after = [], {"function": self}
        if self.linked_in:
            reader.convention = abi.as_the_compiler_passes(reader.convention)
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
            elif letter == "N" and self.name == "setvbuf":
                mode = as_signed(value)
                arguments.append(protocol.Argument("number", value=mode, name=SETVBUF_MODES.get(mode, "")))
                continue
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
        after["convention"] = reader.convention
        after["stream"] = stream
        after["write_state"] = streams.write_state(stream)
        after["read_state"] = streams.read_state(stream)
        return arguments, after

    def read_return(self, result: int, pending, memory, streams) -> dict:
        """What the call did, as protocol.Call's fields: result, reads,
        produced, more and stored, and told_apart where it is not."""
        after = pending.after
        found = {
            "result": result if self.unsigned else as_signed(result),
            "reads": self.reads,
            "produced": None,
            "more": 0,
            "stored": None,
        }
        buffered = streams.buffering(after["stream"])
        if buffered is not None and buffered[0]:
            found["buffering"], found["buffer_size"] = buffered
        if after["stream"] and after["stream"] not in streams.known:
            found["descriptor"] = streams.descriptor(after["stream"])
        if self.reads:
            found["stored"], found["more"] = self.stored(found["result"], after, memory, streams)
            before, now = after["read_state"], streams.read_state(after["stream"])
            if before is not None and now is not None and before[3] is not None and now[3] is not None:
                found["input_from"], found["input_to"] = before[3], now[3]
            return found
        if self.adds_none:
            found["produced"] = b""
            return found
        if pending.overlapped:
            # Another thread ran while the call was in flight: its bytes may
            # be among those the stream gained, which are not told apart.
            found["told_apart"] = False
            return found
        produced = self.produced(pending, memory, streams)
        if produced is not None:
            found["produced"] = produced[:READ_LIMIT]  # the rest are counted
            # A write longer than the reader kept of it: its bytes past those
            # are the call's too, counted.
            unread = max(pending.written_length - len(pending.written), 0)
            found["more"] = len(produced) + unread - len(found["produced"])
        return found

    def produced(self, pending, memory, streams):
        """The call's own bytes on its stream: what it handed write(2) on the
        stream's descriptor, then what its buffer holds, less what the buffer
        held before the call."""
        before, after = pending.after["write_state"], streams.write_state(pending.after["stream"])
        if after is None or not pending.written_known:
            return None
        if not pending.written and before and before[0] == after[0] and before[0] and after[1] >= before[1]:
            # Nothing flushed: the bytes the buffer gained, and no more read.
            return memory.readable_prefix(before[1], after[1] - before[1])
        waiting = before[1] - before[0] if before and before[0] and before[1] >= before[0] else 0
        base, pointer = after
        held = (
            memory.readable_prefix(base, pointer - base) if base and 0 <= pointer - base <= HELD_MOST else b""
        )
        return (bytes(pending.written) + held)[waiting:]

    def stored(self, result: int, after, memory, streams) -> tuple:
        """(what a read stored, or None for nothing; how many more bytes it
        stored past those kept); getchar and the like store nothing: their
        result is the character."""
        if "destinations" in after:
            return scanf_stored(result, after["destinations"], after["convention"], memory), 0
        if self.name != "fgets" or not result:
            return None, 0
        count = after.get("count", 1)
        consumed = self.consumed(after, streams)
        if consumed is not None and consumed < count:
            # fgets ends what it stores with a NUL: one that is not there
            # says the count is not what the read stored.
            data = memory.readable_prefix(result, consumed + 1)
            if data[-1:] == b"\0" and len(data) == consumed + 1:
                return data, 0
        found = memory.string(result)
        if found is None or not found[1]:
            return (found[0] if found else b"") + b"\0", 0
        # A line longer than the bytes kept: its NUL lies within the count,
        # where fgets put it, and the bytes up to it are counted, not kept.
        length = memory.string_length(result, max(as_signed(count), 0))
        return found[0], 0 if length is None else length + 1 - len(found[0])

    @staticmethod
    def consumed(after, streams):
        """How many bytes a read took from its stream's buffer, NULs
        included: its read pointer's advance, past one refill."""
        before, now = after["read_state"], streams.read_state(after["stream"])
        if before is None or now is None:
            return None
        pointer, end, base, _ = before
        new_pointer, new_end, new_base, _ = now
        if new_base == base and new_end == end and new_pointer >= pointer:
            return new_pointer - pointer
        return (end - pointer) + (new_pointer - new_base)


def scanf_stored(result: int, destinations: list, convention, memory) -> bytes | None:
    """The bytes scanf's first result conversions stored, each at its
    destination, by the convention's sizes; a %n on the way stores its count
    without adding to the result."""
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
        width = stored_width(item, convention, memory.word)
        if width:
            pieces.append(memory.readable_prefix(address, width))
        elif item.wide:  # "%ls", "%l[": wchar_t up to and with their NUL
            found = wide_string(memory, address, convention.wchar_bytes)
            pieces.append((found[0] + bytes(convention.wchar_bytes)) if found else b"")
        else:
            found = memory.string(address)
            pieces.append((found[0] + b"\0") if found else b"")
    return b"".join(pieces)


@functools.cache
def functions() -> dict:
    """The symbols the tracer breaks on and the function each is, from
    function_rows' table (recorder/core/functions.def): every row by each name a program reaches
    it by, but scanf by those its header may rename it to, which
    traced_functions adds as the build found them."""
    found = {}
    for row in function_rows.rows():
        for symbol in row.symbols:
            if symbol == row.name or symbol not in SCANF_NAMES:
                adds_none = row.kind == "buffer"
                found.setdefault(
                    symbol,
                    Function(
                        row.name, row.shape, stream=row.stream, adds_none=adds_none, windows=bool(row.msvcrt)
                    ),
                )
    return found


def __getattr__(name: str):
    # The table is read when first used, not when this is imported.
    if name == "FUNCTIONS":
        return functions()
    raise AttributeError(name)


# MinGW's printf and scanf, linked into a Windows program that includes
# stdio.h without asking for msvcrt's own: under gdb's names, C++'s inline
# ones of the headers and the C ones. They write and read a character at a
# time through msvcrt's fputc and getc: those calls are their own, as the C
# library's inside its printf.
LINKED_IN = {
    "printf(char const*, ...)": Function("printf", "F", stream="stdout", linked_in=True),
    "__mingw_printf": Function("printf", "F", stream="stdout", linked_in=True),
    "fprintf(_iobuf*, char const*, ...)": Function("fprintf", "TF", linked_in=True),
    "__mingw_fprintf": Function("fprintf", "TF", linked_in=True),
    "scanf(char const*, ...)": Function("scanf", "F", stream="stdin", linked_in=True),
    "__mingw_scanf": Function("scanf", "F", stream="stdin", linked_in=True),
    "fscanf(_iobuf*, char const*, ...)": Function("fscanf", "TF", linked_in=True),
    "__mingw_fscanf": Function("fscanf", "TF", linked_in=True),
}


# The names the C library gives one function's entry: a breakpoint there
# cannot tell which of them the program called.
ONE_ENTRY = ({"getc", "_IO_getc", "fgetc"}, {"putc", "_IO_putc"})


def as_called(function: Function, called: str) -> Function:
    """The function named as the program called it, by the call
    instruction's target ("fgetc@plt", "fgetc"), where the entry the
    tracer broke at is one of several names for it; else function."""
    stem = called.split("@")[0]
    if stem in functions() and any({stem, function.name} <= names for names in ONE_ENTRY):
        return functions()[stem]
    return function


def traced_functions(scanf_names) -> dict:
    """The symbols the tracer breaks on and the function each is: the table
    above, and scanf by the names a call of it may reach (the build finds
    it: __isoc99_scanf, __isoc23_scanf or scanf)."""
    return {**functions(), **{name: functions()["scanf"] for name in scanf_names}}
