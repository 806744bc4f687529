"""printf's arguments after its format, read at the call's entry as the C
library reads them: in the order they are passed (road.calls.conversions),
each at its type by the calling convention (road.calls.variadic), a string
or a wide string read from the program's memory. For stdio_calls, on gdb's
memory and registers or the recorder's, or a test's fakes."""

import math

from road.model import protocol
from road.calls.conversions import argument_bits, as_signed, printf_arguments, printf_conversions
from road.calls.memory import READ_LIMIT
from road.calls.variadic import DIGITS, exact_text, quad_number, x87_number


def string_argument(
    memory, address: int, symbols, conversion: str = "", bound: int | None = None
) -> protocol.Argument:
    """The string at address, up to its NUL; or, where a precision bounds
    what printf reads of it, up to bound bytes at the most, with no NUL
    needed past them (an array of letters, unterminated)."""
    bounded = bound is not None and bound <= READ_LIMIT
    found = memory.string(address, bound if bounded else READ_LIMIT)
    if found is None:
        return protocol.Argument("unreadable", address=address, conversion=conversion)
    text, cut = found
    if bounded:
        # A string read once whole (a constant) is as long as it is: the
        # precision still ends what printf read of it.
        text, cut, bounded = text[:bound], False, len(text) >= bound
    return protocol.Argument(
        "string",
        address=address,
        name=symbols(address),
        text=text.decode("latin-1"),
        cut=cut,
        conversion=conversion,
        bounded=bounded,
    )


# The most characters of a wide string read at an address.
WIDE_LIMIT = 1024
WIDE_PIECE = 64
# The formats a program passes again and again, each read once, by whether
# the C library takes positions: a printf format's arguments in the order
# they are passed, whether it has %m, and its conversions.
PLANS: dict = {}


def wide_string(memory, address: int, unit: int) -> tuple | None:
    """(a wide string's units up to its NUL, as bytes; whether it was cut
    at WIDE_LIMIT), or None where the address cannot be read."""
    data = bytearray()
    while len(data) < WIDE_LIMIT * unit:
        got = memory.readable_prefix(address + len(data), WIDE_PIECE)
        whole = got[: len(got) - len(got) % unit]
        end = next((i for i in range(0, len(whole), unit) if not any(whole[i : i + unit])), None)
        if end is not None:
            return bytes(data + whole[:end]), False
        data += whole
        if len(got) < WIDE_PIECE:
            return (bytes(data), False) if data else None  # ran into an unmapped page
    return bytes(data[: WIDE_LIMIT * unit]), True


def wide_string_argument(reader, memory, address: int, symbols, conversion: str) -> protocol.Argument:
    """A wchar_t string, 4 bytes a character on Linux (UTF-32), 2 on Windows
    (UTF-16), read as text; one that holds no text is not decoded."""
    unit = reader.convention.wchar_bytes
    found = wide_string(memory, address, unit) if address else None
    if found is None:
        return protocol.Argument("unreadable", address=address, conversion=conversion)
    order = "be" if reader.convention.big_endian else "le"
    try:
        text = found[0].decode(f"utf-{8 * unit}-{order}")
    except UnicodeDecodeError:
        return protocol.Argument("not-decoded", address=address, conversion=conversion)
    return protocol.Argument(
        "wide-string", address=address, name=symbols(address), text=text, cut=found[1], conversion=conversion
    )


def long_double_argument(reader, conversion: str) -> protocol.Argument:
    """A long double as the exact number its bytes hold, where they hold one."""
    layout, data = reader.long_double()
    if layout == "double":
        return double_argument(data, conversion)
    number = None if data is None else (x87_number(data) if layout == "x87" else quad_number(data))
    if number is None:
        return protocol.Argument("not-decoded", conversion=conversion)
    return protocol.Argument("long-double", text=exact_text(number, DIGITS[layout]), conversion=conversion)


def double_argument(value: float | None, conversion: str) -> protocol.Argument:
    """A double; a NaN with its sign in words, as the C library writes it
    ("-nan"), which its value loses on its way as JSON."""
    word = None
    if value is not None and math.isnan(value):
        word = "-nan" if math.copysign(1.0, value) < 0 else "nan"
    return protocol.Argument("double", value=value, text=word, conversion=conversion)


def value_argument(reader, memory, item, symbols) -> protocol.Argument:
    """The argument a printf conversion takes, read as the C library reads it."""
    text = item.text
    if item.long_double:
        return long_double_argument(reader, text)
    if item.floating:
        return double_argument(reader.floating(), text)
    if item.kind in "sS":  # a wide one: a narrow string is read once its precision is known
        return wide_string_argument(reader, memory, reader.integer(), symbols, text)
    if item.kind in "pn":
        return protocol.Argument("pointer", value=reader.integer(), conversion=text)
    if item.kind in "cC":
        if item.wide:  # a wint_t: a Windows one is an unsigned short
            value = reader.integer() & ((1 << 8 * reader.convention.wchar_bytes) - 1)
            return protocol.Argument("wide-char", value=value, conversion=text)
        # The int printf received: it writes the unsigned char of it.
        return protocol.Argument("char", value=as_signed(reader.integer()), conversion=text)
    bits = argument_bits(item, memory.word, reader.convention.long_bytes)
    value = reader.integer_of(bits)
    return protocol.Argument(
        "number", value=as_signed(value, bits) if item.kind in "di" else value, conversion=text
    )


def formatted_arguments(reader, memory, conversion: bytes, symbols) -> list:
    """printf's arguments after its format, in the order they are passed; a
    "not-decoded" one for the rest where what they are is not known, and
    one for %m, which takes none but writes errno's message."""
    found, strings = [], []
    positions = reader.convention.printf_positions
    plan = PLANS.get((conversion, positions))
    if plan is None:
        taking = printf_conversions(conversion)
        plan = PLANS[conversion, positions] = (
            printf_arguments(taking, positions),
            b"%m" in conversion.replace(b"%%", b""),
            taking,
        )
    for item, role in plan[0]:
        if role == "rest":
            found.append(protocol.Argument("not-decoded", conversion=item.text))
            break
        if role == "value" and item.kind == "s" and not item.wide:
            strings.append((len(found), item, reader.integer()))
            found.append(None)
        elif role == "value":
            found.append(value_argument(reader, memory, item, symbols))
        else:
            found.append(protocol.Argument("number", value=as_signed(reader.integer()), conversion="*"))
    for index, item, address in strings:
        bound = string_bound(item, index, plan[2], found)
        found[index] = string_argument(memory, address, symbols, item.text, bound)
    if plan[1]:
        found.append(protocol.Argument("errno-message", conversion="%m"))
    return found


def string_bound(item, index: int, conversions: list, found: list) -> int | None:
    """The most bytes printf reads of the string item takes, the index'th
    argument: the largest precision of the conversions that take it, or
    None where one reads it to its NUL."""
    if item.position:
        takers = [c for c in conversions if c.position == item.position and c.kind == "s" and not c.wide]
    else:
        takers = [item]
    bounds = [precision_of(taker, index, found) for taker in takers]
    return None if None in bounds else max(bounds)


def precision_of(item, index: int, found: list) -> int | None:
    """A conversion's precision: its digits, or the int its star took (just
    before its value, the index'th argument, or at the position it names);
    None for none, a negative one (which is none) or one not read."""
    if item.precision is None:
        return None
    if not item.star_precision:
        return int(item.precision or "0")
    if item.position:
        at = item.precision_position - 1 if item.precision_position else -1
    else:
        at = index - 1
    given = found[at] if 0 <= at < len(found) else None
    if given is None or given.kind != "number" or given.value < 0:
        return None
    return given.value
