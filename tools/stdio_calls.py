"""The C library's stdio functions as the tracer reads them: each function's
arguments at its entry, decoded from its conversion string where it has one,
and at its return what it produced on its stream or stored, with its
result. The conversion parsing is pure and tested on its own; the rest runs
inside gdb, on the tracer's memory and registers."""

import re
import struct
from dataclasses import dataclass

PRINTF_CONVERSION = re.compile(
    r"%(?P<flags>[-+ #0']*)(?P<width>\*|\d+)?(?:\.(?P<precision>\*|\d+))?"
    r"(?P<length>hh|h|ll|l|j|z|t|L|q)?(?P<kind>[diouxXeEfFgGaAcCsSpnm%])"
)
SCANF_CONVERSION = re.compile(
    r"%(?P<suppress>\*)?(?P<width>\d+)?(?P<length>hh|h|ll|l|j|z|t|L|q)?"
    r"(?P<kind>[diouxXeEfFgGaAcsSpn%]|\[\^?\]?[^\]]*\])"
)
FLOATING = set("eEfFgGaA")
INTEGER_WIDTHS = {"hh": 1, "h": 2, "l": 0, "ll": 8, "q": 8, "j": 8, "z": 0, "t": 0, "": 4}  # 0: a word


@dataclass(frozen=True)
class Conversion:
    text: str  # as written, "%5ld"
    kind: str  # d, s, c, f, [...] and so on
    length: str
    star_width: bool = False
    star_precision: bool = False
    suppressed: bool = False


CONVERSIONS: dict = {}  # format -> its conversions, for the formats a program uses again and again


def printf_conversions(conversion: bytes) -> list:
    """The conversions of a printf format that take an argument, in order."""
    if conversion not in CONVERSIONS:
        CONVERSIONS[conversion] = parse_printf(conversion)
    return CONVERSIONS[conversion]


def parse_printf(conversion: bytes) -> list:
    text = conversion.decode("latin-1")
    found = []
    for match in PRINTF_CONVERSION.finditer(text):
        if match["kind"] in "%m":
            continue
        found.append(
            Conversion(
                match.group(0),
                match["kind"],
                match["length"] or "",
                star_width=match["width"] == "*",
                star_precision=match["precision"] == "*",
            )
        )
    return found


def scanf_conversions(conversion: bytes) -> list:
    """The conversions of a scanf format, each with whether it stores."""
    text = conversion.decode("latin-1")
    return [
        Conversion(m.group(0), m["kind"], m["length"] or "", suppressed=bool(m["suppress"]))
        for m in SCANF_CONVERSION.finditer(text)
        if m["kind"] != "%"
    ]


def stored_width(conversion: Conversion, word: int) -> int:
    """How many bytes a scanf conversion stores at its destination; 0 for a
    string, which ends at its NUL."""
    if conversion.kind in "sS[" or conversion.kind.startswith("["):
        return 0
    if conversion.kind == "c":
        return int(re.sub(r"\D", "", conversion.text) or 1)
    if conversion.kind in FLOATING:
        return 8 if conversion.length in ("l", "L") else 4
    if conversion.kind == "p":
        return word
    return INTEGER_WIDTHS.get(conversion.length, 4) or word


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

    def floating(self):
        """A double passed to a variadic function, or None where it cannot
        be read here."""
        registers = self.convention.variadic_float_registers
        if self.convention.variadic_floats_as_integers:
            bits = self.integer()
            if self.memory.word == 4:
                bits |= self.integer() << 32
            return struct.unpack("<d", bits.to_bytes(8, "little"))[0]
        if self.floats < len(registers):
            self.floats += 1
            return self.float_register(registers[self.floats - 1]) if self.float_register else None
        low = self.stack_word()
        high = self.stack_word() if self.memory.word == 4 else 0
        return struct.unpack("<d", (low | high << 32).to_bytes(8, "little"))[0]


def string_argument(memory, address: int, symbols) -> dict:
    found = memory.string(address)
    if found is None:
        return {"kind": "unreadable", "address": address}
    text, cut = found
    return {
        "kind": "string",
        "address": address,
        "name": symbols(address),
        "text": text.decode("latin-1"),
        "cut": cut,
    }


def stream_argument(streams, address: int) -> dict:
    return {"kind": "stream", "address": address, "name": streams.known.get(address, "")}


def formatted_arguments(reader, memory, conversion: bytes, symbols) -> list:
    """printf's arguments after its format, one a conversion."""
    arguments = []
    for item in printf_conversions(conversion):
        for star in (item.star_width, item.star_precision):
            if star:
                arguments.append({"kind": "number", "value": as_signed(reader.integer()), "conversion": "*"})
        if item.kind in FLOATING:
            arguments.append({"kind": "double", "value": reader.floating(), "conversion": item.text})
        elif item.kind in "sS":
            arguments.append({**string_argument(memory, reader.integer(), symbols), "conversion": item.text})
        elif item.kind in "pn":
            arguments.append({"kind": "pointer", "value": reader.integer(), "conversion": item.text})
        elif item.kind in "cC":
            arguments.append({"kind": "char", "value": reader.integer() & 0xFF, "conversion": item.text})
        else:
            bits = (
                64
                if item.length in ("ll", "q", "j") or (item.length in ("l", "z", "t") and memory.word == 8)
                else 32
            )
            value = reader.integer()
            if memory.word == 4 and bits == 64:
                value |= reader.integer() << 32
            signed = item.kind in "di"
            value &= (1 << bits) - 1
            arguments.append(
                {
                    "kind": "number",
                    "value": as_signed(value, bits) if signed else value,
                    "conversion": item.text,
                }
            )
    return arguments


def as_signed(value: int, bits: int = 32) -> int:
    value &= (1 << bits) - 1
    return value - (1 << bits) if value >> (bits - 1) else value


class Function:
    """One stdio function: how its arguments lie and what it does."""

    def __init__(self, name: str, shape: str, stream: str = ""):
        self.name = name
        # shape: the arguments before any conversions, in order: F a format,
        # S a string, C a character, B a buffer, N a count, Z a size, T a stream
        self.shape = shape
        self.stream = stream  # "stdout" or "stdin" where the stream is implied

    @property
    def reads(self) -> bool:
        return "scanf" in self.name or self.name in ("fgets", "getchar", "getc", "fgetc")

    def read_entry(self, reader, memory, streams, symbols=lambda address: ""):
        """(the arguments, what to keep for the return)."""
        arguments, after = [], {"function": self}
        stream = streams.named(self.stream) if self.stream else 0
        fmt = None
        for letter in self.shape:
            if letter == "F":
                fmt = reader.integer()
                found = memory.string(fmt)
                if found is None:
                    arguments.append({"kind": "unreadable", "address": fmt})
                    fmt = None
                else:
                    arguments.append({"kind": "format", "text": found[0].decode("latin-1"), "cut": found[1]})
                    fmt = found[0]
            elif letter == "S":
                arguments.append(string_argument(memory, reader.integer(), symbols))
            elif letter == "C":
                arguments.append({"kind": "char", "value": reader.integer() & 0xFF})
            elif letter in "BN":
                value = reader.integer()
                kind = "pointer" if letter == "B" else "number"
                arguments.append(
                    {
                        "kind": kind,
                        "value": value if letter == "B" else as_signed(value),
                        "name": symbols(value) if letter == "B" else "",
                    }
                )
                after["buffer" if letter == "B" else "count"] = value
            elif letter == "Z":
                value = reader.integer()
                arguments.append({"kind": "number", "value": value})
                after.setdefault("sizes", []).append(value)
            elif letter == "T":
                stream = reader.integer()
                arguments.append(stream_argument(streams, stream))
            elif letter == "X":  # __printf_chk's flag: not shown
                reader.integer()
        if fmt is not None:
            if "scanf" in self.name:
                after["destinations"] = [
                    (item, reader.integer()) for item in scanf_conversions(fmt) if not item.suppressed
                ]
                arguments += [
                    {"kind": "pointer", "value": address, "name": symbols(address), "conversion": item.text}
                    for item, address in after["destinations"]
                ]
            else:
                arguments += formatted_arguments(reader, memory, fmt, symbols)
        after["stream"] = stream
        after["write_state"] = streams.write_state(stream)
        after["read_state"] = streams.read_state(stream)
        return arguments, after

    def read_return(self, result: int, pending, memory, streams) -> dict:
        after = pending.after
        returns_address = self.name == "fgets"
        found = {"result": result if returns_address else as_signed(result)}
        if self.reads:
            found.update(self.stored(found["result"], after, memory, streams))
            return found
        produced = self.produced(pending, memory, streams)
        if produced is not None:
            shown = produced[:4096]
            found["bytes"], found["more"] = shown.hex(), len(produced) - len(shown)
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
            own = expected_output(self, pending.record["arguments"], pending.after)
            if own is not None and own in gained:
                return own
        return gained

    def stored(self, result: int, after, memory, streams) -> dict:
        if "destinations" in after:
            if result <= 0:
                return {"stored": None}
            pieces = []
            for item, address in after["destinations"][:result]:
                width = stored_width(item, memory.word)
                if width:
                    pieces.append(memory.readable_prefix(address, width))
                else:
                    found = memory.string(address)
                    pieces.append((found[0] + b"\0") if found else b"")
            return {"stored": b"".join(pieces).hex()}
        if self.name == "fgets":
            if not result:
                return {"stored": None}
            consumed = self.consumed(after, streams)
            capacity = max(after.get("count", 1) - 1, 0)
            if consumed is None or consumed > capacity:
                found = memory.string(result)
                data = found[0] if found else b""
            else:
                data = memory.readable_prefix(result, consumed)
            return {"stored": (data + b"\0").hex()}
        return {}  # getchar and the like: their result is the character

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


def python_conversion(item: Conversion) -> str:
    """A C conversion as Python's % operator writes it: no length modifier;
    %u as %d; %p and %n are not written by it."""
    text = re.sub(r"(hh|h|ll|l|j|z|t|L|q)(?=[a-zA-Z]$)", "", item.text).replace("'", "")
    return text[:-1] + ("d" if item.kind == "u" else item.kind)


def expected_output(function: "Function", arguments: list, after: dict) -> bytes | None:
    """The bytes a call writes, worked out from its arguments where Python
    writes them as C does; None where it does not know."""
    if function.name in ("puts", "fputs"):
        text = arguments[0].get("text")
        return None if text is None else (text + ("\n" if function.name == "puts" else "")).encode("latin-1")
    if function.name in ("putchar", "putc", "fputc"):
        return bytes([arguments[0]["value"]])
    if not function.name.endswith("printf") or not arguments or arguments[0].get("kind") != "format":
        return None
    pieces, rest = [], list(arguments[1:])
    text = arguments[0]["text"]
    position = 0
    try:
        for item in PRINTF_CONVERSION.finditer(text):
            pieces.append(text[position : item.start()])
            position = item.end()
            if item["kind"] == "%":
                pieces.append("%")
                continue
            conversion = Conversion(item.group(0), item["kind"], item["length"] or "")
            if conversion.kind in "pnmSC" or "*" in conversion.text:
                return None
            value = rest.pop(0)["value"] if conversion.kind != "s" else rest.pop(0).get("text")
            if value is None:
                return None
            if conversion.kind == "c":
                value = chr(value)
            pieces.append(python_conversion(conversion) % value)
    except (TypeError, ValueError, IndexError, KeyError):
        return None
    pieces.append(text[position:])
    return "".join(pieces).encode("latin-1", "replace")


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
