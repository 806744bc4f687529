"""A variadic function's arguments as its calling convention (road.binaries.abi)
passes them, at the function's first instruction: integers of a word or
two, doubles and long doubles, from the registers and then the stack; and
the number a long double's bytes hold, exactly, x87's 80 bits or IEEE
binary128's. Reads through the functions it is given, so that it runs on
gdb's registers and memory or on a test's fakes."""

import struct
from decimal import Context, Decimal
from fractions import Fraction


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

    def stack_bytes(self, length: int, alignment: int) -> bytes | None:
        """An argument of length bytes in the stack slots that come next,
        the first of them aligned to alignment bytes."""
        self.slots += -self.slots % max(alignment // self.memory.word, 1)
        start = self.stack_pointer + self.convention.stack_offset + self.slots * self.memory.word
        self.slots += -(-length // self.memory.word)
        return self.memory.read(start, length)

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

    def long_double(self) -> tuple:
        """A long double passed to a variadic function, as (its format, x87
        or quad, and its bytes, least significant first, or None where they
        cannot be read); or ("double", a double) where long double is one."""
        convention = self.convention
        if convention.long_double == "double":
            return "double", self.floating()
        if convention.long_double == "x87":
            slot = convention.long_double_slot
            data = self.stack_bytes(slot, 16 if slot == 16 else self.memory.word)
            return "x87", data and data[:10]
        if convention.long_double == "x87-reference":
            address = self.integer()
            return "x87", self.memory.read(address, 10) if address else None
        if convention.long_double == "quad" and self.floats < len(convention.quad_registers):
            low, high = (self.register(half) for half in convention.quad_registers[self.floats])
            self.floats += 1
            return "quad", (low | high << 64).to_bytes(16, "little")
        if convention.long_double == "quad-reference":
            data = self.memory.read(self.integer(), 16)
            return "quad", data and data[::-1]
        if convention.long_double == "quad-pair":
            # A pair that starts at an even register, or the stack, and every
            # argument after it on the stack too.
            self.integers += self.integers % 2
            if self.integers + 2 <= len(convention.arguments):
                low, high = self.integer(), self.integer()
                return "quad", (low | high << 64).to_bytes(16, "little")
            self.integers = len(convention.arguments)
        data = self.stack_bytes(16, 16)
        return "quad", data and (data[::-1] if convention.big_endian else data)


def as_double(bits: int) -> float:
    return struct.unpack("<d", (bits & ((1 << 64) - 1)).to_bytes(8, "little"))[0]


# A long double's bytes as the number they hold: an exact fraction, or the
# word for what is not a number.


def x87_number(data: bytes):
    """The x87 80-bit extended number of 10 little-endian bytes: a Fraction,
    "inf", "-inf", "nan", "-nan", or None for an encoding the x87 does not
    compute with (an unnormal, a pseudo-NaN)."""
    value = int.from_bytes(data[:10], "little")
    sign, exponent, mantissa = value >> 79, (value >> 64) & 0x7FFF, value & ((1 << 64) - 1)
    integer_bit = mantissa >> 63
    if exponent == 0x7FFF:
        if not integer_bit:
            return None
        return signed_special("inf" if mantissa == 1 << 63 else "nan", sign)
    if exponent and not integer_bit:
        return None
    return signed(Fraction(mantissa) * Fraction(2) ** (max(exponent, 1) - 16383 - 63), sign)


def quad_number(data: bytes, big_endian: bool = False):
    """The IEEE binary128 number of 16 bytes: a Fraction, or the word for an
    infinity or a NaN."""
    value = int.from_bytes(data[:16], "big" if big_endian else "little")
    sign, exponent, fraction = value >> 127, (value >> 112) & 0x7FFF, value & ((1 << 112) - 1)
    if exponent == 0x7FFF:
        return signed_special("nan" if fraction else "inf", sign)
    mantissa = fraction | (1 << 112 if exponent else 0)
    return signed(Fraction(mantissa) * Fraction(2) ** (max(exponent, 1) - 16383 - 112), sign)


def signed_special(word: str, sign: int) -> str:
    return f"-{word}" if sign else word


def signed(value: Fraction, sign: int):
    if value == 0:
        return "-0" if sign else Fraction(0)
    return -value if sign else value


# The significant digits that tell every number of a format apart (C's
# LDBL_DECIMAL_DIG): 21 for the x87's 64-bit mantissa, 36 for binary128's 113.
DIGITS = {"x87": 21, "quad": 36}


def exact_text(number, digits: int) -> str:
    """A number as the digits that tell it apart from every other of its
    format, as C's "%.{digits}Lg" writes it: 2.5, 0.333333333333333333342."""
    if isinstance(number, str):
        return number
    context = Context(prec=digits)
    value = context.divide(Decimal(number.numerator), Decimal(number.denominator))
    if value.is_zero():
        return "0"
    exponent = value.adjusted()
    if -5 <= exponent < digits:
        text = format(value, "f")
        return text.rstrip("0").rstrip(".") if "." in text else text
    mantissa = format(value.scaleb(-exponent, context), "f")
    mantissa = mantissa.rstrip("0").rstrip(".") if "." in mantissa else mantissa
    return f"{mantissa}e{exponent:+03d}"
