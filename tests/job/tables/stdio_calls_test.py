#!/usr/bin/env python3
"""The C library's stdio calls' arguments as the tracer decodes them at a
call's entry, against a fake thread stopped at the function's first
instruction: each calling convention's registers and stack, printf's
lengths, signs and conversions, and each function's own arguments.

    PYTHONPATH=tools python3 -B tests/stdio_calls_test.py"""

import unittest
from dataclasses import replace

import itertools
import struct

from road.calls import stdio_calls, variadic
from road.model import protocol
from road.model.protocol import Argument
from road.render import words as shown_words
from stdio_fakes import (
    BAD_WIDE,
    BUFFER,
    FORMAT,
    LETTERS,
    M64,
    RETURN,
    STACK,
    STDERR,
    STDIN,
    STDOUT,
    STRINGS,
    WIDE,
    FakeStreams,
    Machine,
    bits,
    number,
)


class Conventions(unittest.TestCase):
    LOW, HIGH = bits(2.5) & 0xFFFFFFFF, bits(2.5) >> 32  # a double in two 32-bit words
    BIG_ENDIAN = {"s390:64-bit"}  # the machines whose stack holds its words so
    # name, gdb's architecture, windows, registers, float registers, stack words by
    # offset from the stack pointer, the format, and its arguments as read.
    ROWS = [
        (
            "x86-64: the seventh integer argument at rsp+8, doubles in xmm",
            "i386:x86-64",
            False,
            {"rdi": FORMAT, "rsi": 1, "rdx": 2, "rcx": 3, "r8": 4, "r9": 5},
            {"xmm0": 0.5, "xmm1": 1.5},
            {0: RETURN, 8: 6, 16: 0x1241},
            b"%d %d %d %d %d %d %f %c %f",
            [1, 2, 3, 4, 5, 6, 0.5, 0x1241, 1.5],
        ),
        (
            "Windows x64: the fifth argument past the home slots, doubles as integers",
            "i386:x86-64",
            True,
            {"rcx": FORMAT, "rdx": 1, "r8": bits(2.5), "r9": 3},
            {},
            {0: RETURN, 8: 91, 16: 92, 24: 93, 32: 94, 40: 4, 48: bits(0.5)},
            b"%d %f %d %d %f",
            [1, 2.5, 3, 4, 0.5],
        ),
        (
            "i386: all on the stack at esp+4, a long long and a double in two words each",
            "i386",
            False,
            {},
            {},
            {0: RETURN, 4: FORMAT, 8: 0xFFFFFFFF, 12: 0, 16: 0x100, 20: LOW, 24: HIGH, 28: 7, 32: 0x1241},
            b"%d %lld %f %ld %c",
            [-1, 1 << 40, 2.5, 7, 0x1241],
        ),
        (
            "AArch64: x1 to x7, then sp+0; doubles in d0 to d7",
            "aarch64",
            False,
            {"x0": FORMAT, **{f"x{i}": i for i in range(1, 8)}},
            {"d0.f": 0.5, "d1.f": 1.5},  # gdb's d register is a union: its double is .f
            {0: 8, 8: 9},
            b"%d %d %d %d %d %d %d %f %d %f %d",
            [1, 2, 3, 4, 5, 6, 7, 0.5, 8, 1.5, 9],
        ),
        (
            "RISC-V: a1 to a7, then sp+0; doubles in the integer registers",
            "riscv:rv64",
            False,
            {"a0": FORMAT, "a1": 1, "a2": bits(2.5), **{f"a{i}": i for i in range(3, 8)}},
            {},
            {0: 8, 8: bits(0.25)},
            b"%d %f %d %d %d %d %d %d %f",
            [1, 2.5, 3, 4, 5, 6, 7, 8, 0.25],
        ),
        (
            "s390x: r3 to r6, then r15+160, big-endian; doubles in f0 f2 f4 f6, then the stack",
            "s390:64-bit",
            False,
            {"r2": FORMAT, "r3": 1, "r4": 2, "r5": 3, "r6": 4},
            {"f0": 0.5, "f2": 1.5, "f4": 2.5, "f6": 3.5},
            {160: 0xDEADBEEF_00000005, 168: bits(4.5), 176: 6},
            b"%d %d %d %d %d %f %f %f %f %f %d",
            [1, 2, 3, 4, 5, 0.5, 1.5, 2.5, 3.5, 4.5, 6],
        ),
    ]

    def test_arguments_by_convention(self):
        for name, architecture, windows, registers, floats, stack, fmt, expected in self.ROWS:
            with self.subTest(name):
                machine = Machine(architecture, windows, registers, floats)
                machine.stack(stack, "big" if architecture in self.BIG_ENDIAN else "little")
                arguments, _ = machine.enter("printf", fmt=fmt)
                self.assertEqual(arguments[0], Argument("format", text=fmt.decode()))
                self.assertEqual([argument.value for argument in arguments[1:]], expected)


def bits_double(value: int) -> float:
    return struct.unpack("<d", value.to_bytes(8, "little"))[0]


class PrintfArguments(unittest.TestCase):
    # gdb's architecture, the format, the raw words after it, the values read.
    LENGTHS = [
        ("i386:x86-64", b"%d", [0x1_0000_0005], [5]),
        ("i386:x86-64", b"%d", [0xFFFFFFFF], [-1]),
        ("i386:x86-64", b"%i", [M64], [-1]),
        ("i386:x86-64", b"%u", [M64], [0xFFFFFFFF]),
        ("i386:x86-64", b"%x", [0xFFFFFFFE], [0xFFFFFFFE]),
        ("i386:x86-64", b"%hhd %hhu", [0x1FF, 0x1FF], [0x1FF, 0x1FF]),
        ("i386:x86-64", b"%hd", [0xFFFF8000], [-32768]),
        ("i386:x86-64", b"%ld %ld", [5000000000, M64], [5000000000, -1]),
        ("i386:x86-64", b"%lu %lx", [M64, M64], [M64, M64]),
        ("i386:x86-64", b"%lld %lli", [1 << 40, -(1 << 40) & M64], [1 << 40, -(1 << 40)]),
        ("i386:x86-64", b"%jd %zu %td %qd", [-3 & M64, 1 << 40, M64, 1 << 40], [-3, 1 << 40, -1, 1 << 40]),
        ("i386:x86-64", b"%Ld %I64d %Id %I32d", [1 << 40, 1 << 40, 1 << 40, 1 << 40], [1 << 40] * 3 + [0]),
        ("i386", b"%ld %d", [5, 7], [5, 7]),
        ("i386", b"%lld %d", [0, 0x100, 7], [1 << 40, 7]),
        ("i386", b"%lld %llu", [0xFFFFFFFF] * 4, [-1, M64]),
        ("i386", b"%jd %qx %d", [0, 1, 1, 2, 7], [1 << 32, 0x2_0000_0001, 7]),
        ("i386", b"%zd %td %Id %d", [0xFFFFFFFF, 0xFFFFFFFE, 3, 7], [-1, -2, 3, 7]),
        ("i386", b"%I64d %d", [5, 1, 7], [(1 << 32) + 5, 7]),
    ]
    GREETING = Argument("string", address=STRINGS, name="greeting", text="hello", conversion="%s")
    # the format, the integer words after it, the doubles, the arguments read.
    CONVERSIONS = [
        (b"%c", [0x141], [], [Argument("char", value=0x141, conversion="%c")]),
        (b"%c", [0xFFFFFFE9], [], [Argument("char", value=-23, conversion="%c")]),
        (b"%s", [STRINGS], [], [GREETING]),
        (b"%s", [0], [], [Argument("unreadable", address=0, conversion="%s")]),
        (
            b"%p %n",
            [0x1234, STRINGS],
            [],
            [Argument("pointer", value=v, conversion=c) for v, c in [(0x1234, "%p"), (STRINGS, "%n")]],
        ),
        (b"%*d", [5, 42], [], [number(5, "*"), number(42, "%*d")]),
        (b"%*d", [-5 & M64, 1], [], [number(-5, "*"), number(1, "%*d")]),
        (
            b"%-*.*f|%d",
            [8, 2, 7],
            [1.5],
            [
                number(8, "*"),
                number(2, "*"),
                Argument("double", value=1.5, conversion="%-*.*f"),
                number(7, "%d"),
            ],
        ),
        # A precision bounds what %s reads: no NUL is needed within it, nor read past it.
        (
            b"%.*s",
            [3, STRINGS],
            [],
            [number(3, "*"), replace(GREETING, text="hel", conversion="%.*s", bounded=True)],
        ),
        (b"%.*s", [-1 & M64, STRINGS], [], [number(-1, "*"), replace(GREETING, conversion="%.*s")]),
        (
            b"%.5s %.9s %.0s",
            [STRINGS] * 3,
            [],
            [
                replace(GREETING, conversion="%.5s", bounded=True),
                replace(GREETING, conversion="%.9s"),
                replace(GREETING, text="", conversion="%.0s", bounded=True),
            ],
        ),
        (
            b"%.4s %s",
            [LETTERS] * 2,
            [],
            [
                Argument("string", address=LETTERS, text="abcd", conversion="%.4s", bounded=True),
                Argument("string", address=LETTERS, text="abcd", conversion="%s"),
            ],
        ),
        (
            b"%3$.*1$s %2$d",
            [2, 7, STRINGS],
            [],
            [
                number(2, "*"),
                number(7, "%2$d"),
                replace(GREETING, text="he", conversion="%3$.*1$s", bounded=True),
            ],
        ),
        (b"%1$.2s %1$s", [STRINGS], [], [replace(GREETING, conversion="%1$.2s")]),  # read whole by the second
        (b"%1$.2s %1$.3s", [STRINGS], [], [replace(GREETING, text="hel", conversion="%1$.2s", bounded=True)]),
        (
            b"%ls %S %ls",
            [WIDE, WIDE + 16, 0],
            [],
            [
                Argument("wide-string", address=WIDE, text="wide\u263a", conversion="%ls"),
                Argument("wide-string", address=WIDE + 16, text="\u263a", conversion="%S"),
                Argument("unreadable", address=0, conversion="%ls"),
            ],
        ),
        (b"%ls", [BAD_WIDE], [], [Argument("not-decoded", address=BAD_WIDE, conversion="%ls")]),
        (
            b"%lc %C",
            [0x263A, 0x1_0001_F600],
            [],
            [Argument("wide-char", value=v, conversion=c) for v, c in [(0x263A, "%lc"), (0x1F600, "%C")]],
        ),
        (b"%2$s %1$d", [7, STRINGS], [], [number(7, "%1$d"), replace(GREETING, conversion="%2$s")]),
        (b"%1$*2$d %1$x", [42, 5], [], [number(42, "%1$*2$d"), number(5, "*")]),
        # Among positions a plain width or precision is a number, and names no argument.
        (b"%2$3d|%1$d", [7, 8], [], [number(7, "%1$d"), number(8, "%2$3d")]),
        (b"%1$5s|%1$-10s|", [STRINGS], [], [replace(GREETING, conversion="%1$5s")]),
        (
            b"%1$.2f %2$12d",
            [5],
            [0.5],
            [Argument("double", value=0.5, conversion="%1$.2f"), number(5, "%2$12d")],
        ),
        (b"%2$.*1$d %3$*1$d", [4, 5, 6], [], [number(4, "*"), number(5, "%2$.*1$d"), number(6, "%3$*1$d")]),
        (
            b"%m %%d %.d %'d",
            [1, 2],
            [],
            [number(1, "%.d"), number(2, "%'d"), Argument("errno-message", conversion="%m")],
        ),
        (b"%1$d %1$d %2$s", [5, STRINGS], [], [number(5, "%1$d"), replace(GREETING, conversion="%2$s")]),
        (b"%d %y %d", [5, 6], [], [number(5, "%d"), Argument("not-decoded", conversion="%y")]),
        (b"%1$d %3$d", [5, 6, 7], [], [number(5, "%1$d"), Argument("not-decoded", conversion="%3$d")]),
        (b"%2$d %d", [5, 6], [], [Argument("not-decoded", conversion="%d")]),
        (b"%d 100%", [5], [], [number(5, "%d"), Argument("not-decoded", conversion="%")]),
        (
            b"%b %w16d %wf32u %Zu",
            [0x1_0000_0005, M64, M64, M64],
            [],
            [number(5, "%b"), number(-1, "%w16d"), number(0xFFFFFFFF, "%wf32u"), number(M64, "%Zu")],
        ),
        (
            b"%5.2f %e %g %a %d",
            [3],
            [0.5, 1.5, 2.5, 3.5],
            [
                Argument("double", value=v, conversion=c)
                for v, c in [(0.5, "%5.2f"), (1.5, "%e"), (2.5, "%g"), (3.5, "%a")]
            ]
            + [number(3, "%d")],
        ),
    ]

    def test_lengths_and_signs(self):
        for architecture, fmt, words, expected in self.LENGTHS:
            with self.subTest(architecture=architecture, fmt=fmt):
                machine = Machine(architecture)
                machine.memory.poke(STACK, RETURN)
                arguments, _ = machine.enter("printf", FORMAT, *words, fmt=fmt)
                self.assertEqual([argument.value for argument in arguments[1:]], expected)

    def test_conversions(self):
        for fmt, words, doubles, expected in self.CONVERSIONS:
            with self.subTest(fmt=fmt):
                machine = Machine("i386:x86-64", floats={f"xmm{i}": v for i, v in enumerate(doubles)})
                machine.memory.put(WIDE, "wide\u263a\0".encode("utf-32-le"))
                machine.memory.put(BAD_WIDE, b"w\0\0\0\0\xd8\0\0\0\0\0\0")  # a lone surrogate
                machine.memory.put(LETTERS, b"abcd")
                arguments, _ = machine.enter("printf", FORMAT, *words, fmt=fmt)
                self.assertEqual(arguments[1:], expected)

    def test_msvcrt_s_printf_and_mingw_s_take_no_positions(self):
        """They write a conversion that names a position as text, and read
        nothing from there on."""
        cases = [
            (b"%2$3d|%1$d", [7, 8], [Argument("not-decoded", conversion="%2$3d")]),
            (b"%d %1$*2$d", [7, 8], [number(7, "%d"), Argument("not-decoded", conversion="%1$*2$d")]),
            (b"%d %.*3$s", [7, 8], [number(7, "%d"), Argument("not-decoded", conversion="%.*3$s")]),
            (
                b"%*d %.2s",
                [3, 7, STRINGS],
                [
                    number(3, "*"),
                    number(7, "%*d"),
                    replace(self.GREETING, text="he", conversion="%.2s", bounded=True),
                ],
            ),
        ]
        for symbol, (fmt, words, expected) in itertools.product(("printf", "__mingw_printf"), cases):
            with self.subTest(symbol=symbol, fmt=fmt):
                machine = Machine("i386:x86-64", windows=True)
                arguments, _ = machine.enter(symbol, FORMAT, *words, fmt=fmt)
                self.assertEqual(arguments[1:], expected)

    def test_a_double_as_printf_writes_it_a_nan_with_its_sign(self):
        """Through the events' line, where JSON keeps no NaN's sign, to the
        words shown; in a register (x86-64) and on the stack (i386)."""
        doubles = [bits_double(0xFFF8 << 48), bits_double(0x7FF8 << 48), float("-inf"), -0.0, 2.5]
        shown = ["-nan", "nan", "-inf", "-0.0", "2.5"]
        machines = [
            Machine("i386:x86-64", floats={f"xmm{i}": v for i, v in enumerate(doubles)}),
            Machine("i386"),
        ]
        for machine in machines:
            with self.subTest(word=machine.memory.word):
                machine.memory.poke(STACK, RETURN)
                stacked = [
                    half for value in doubles for half in (bits(value) & 0xFFFFFFFF, bits(value) >> 32)
                ]
                arguments, _ = machine.enter(
                    "printf", FORMAT, *(stacked if machine.memory.word == 4 else []), fmt=b"%f %f %f %e %g"
                )
                event = protocol.Call(1, "printf", "printf", "", "main", tuple(arguments), 14)
                sent = protocol.from_line(protocol.to_line(event))
                self.assertEqual(
                    [shown_words.describe_one(argument) for argument in sent.arguments[1:]], shown
                )


# 1.0L / 3 as each long double holds it, and the digits the C library writes of
# it with "%.21Lg" (x87) and "%.36Lg" (binary128); 2.5 and 0.25 beside it.
X87_THIRD = bytes.fromhex("abaaaaaaaaaaaaaafd3f")
QUAD_THIRD = bytes.fromhex("3ffd5555555555555555555555555555")[::-1]
X87_THIRD_TEXT, QUAD_THIRD_TEXT = "0.333333333333333333342", "0.333333333333333333333333333333333317"
QUAD = 0x4000  # where s390x's long double lies, passed by its address


def long_double(text: str, conversion: str = "%Lf") -> Argument:
    return Argument("long-double", text=text, conversion=conversion)


def words(data: bytes, word: int = 8, order: str = "little") -> list:
    return [int.from_bytes(data[i : i + word].ljust(word, b"\0"), order) for i in range(0, len(data), word)]


class LongDoubles(unittest.TestCase):
    THIRD_HALVES = words(QUAD_THIRD)
    # name, gdb's architecture, windows, registers, float registers, stack words by
    # offset from the stack pointer, the format, the arguments read.
    ROWS = [
        (
            "x86-64: in 16-byte stack slots, 16-aligned, between doubles in xmm",
            "i386:x86-64",
            False,
            {"rdi": FORMAT, **dict(zip(("rsi", "rdx", "rcx", "r8", "r9"), range(1, 6)))},
            {"xmm0": 0.5},
            {0: RETURN, 8: 6, 24: words(X87_THIRD)[0], 32: words(X87_THIRD)[1], 40: 7},
            b"%d %d %d %d %d %d %Lf %f %d",
            [1, 2, 3, 4, 5, 6, long_double(X87_THIRD_TEXT), 0.5, 7],
        ),
        (
            "i386: 12 bytes at esp+4, an int after them",
            "i386",
            False,
            {},
            {},
            {0: RETURN, 4: FORMAT, **dict(zip((8, 12, 16), words(X87_THIRD, 4))), 20: 7},
            b"%Lg %d",
            [long_double(X87_THIRD_TEXT, "%Lg"), 7],
        ),
        (
            "AArch64: in q0 and q2, a double in d1 between",
            "aarch64",
            False,
            {"x0": FORMAT, "v0.d.u[0]": THIRD_HALVES[0], "v0.d.u[1]": THIRD_HALVES[1]},
            {"d1.f": 0.5},
            {},
            b"%Lf %f %La",
            [long_double(QUAD_THIRD_TEXT), 0.5, long_double("2.5", "%La")],
        ),
        (
            "RISC-V: in a pair of integer registers that starts at an even one, a1 left",
            "riscv:rv64",
            False,
            {"a0": FORMAT, "a1": 99, "a2": THIRD_HALVES[0], "a3": THIRD_HALVES[1], "a4": 7},
            {},
            {},
            b"%Lf %d",
            [long_double(QUAD_THIRD_TEXT), 7],
        ),
        (
            "RISC-V: no pair left past a6: the stack, and every argument after it, a7 left",
            "riscv:rv64",
            False,
            {"a0": FORMAT, **{f"a{i}": i for i in range(1, 7)}, "a7": 99},
            {},
            {0: 0, 8: 0x4000_4000_0000_0000, 16: 8},
            b"%d %d %d %d %d %d %Le %d",
            [1, 2, 3, 4, 5, 6, long_double("2.5", "%Le"), 8],
        ),
        (
            "s390x: by reference, big-endian",
            "s390:64-bit",
            False,
            {"r2": FORMAT, "r3": QUAD, "r4": 7},
            {},
            {},
            b"%Lf %d",
            [long_double(QUAD_THIRD_TEXT), 7],
        ),
        (
            "Windows x64: a double, as msvcrt reads it; a long of 32 bits",
            "i386:x86-64",
            True,
            {"rcx": FORMAT, "rdx": bits(2.5), "r8": 0xFFFFFFFF_00000005, "r9": M64},
            {},
            {},
            b"%Lf %ld %lu",
            [Argument("double", value=2.5, conversion="%Lf"), 5, 0xFFFFFFFF],
        ),
        (
            "an x87 encoding the x87 does not compute with: not decoded",
            "i386:x86-64",
            False,
            {"rdi": FORMAT},
            {},
            {0: RETURN, 8: 1 << 62, 16: 0x3FFF},
            b"%Lf",
            [Argument("not-decoded", conversion="%Lf")],
        ),
    ]

    def test_long_doubles_by_convention(self):
        for name, architecture, windows, registers, floats, stack, fmt, expected in self.ROWS:
            with self.subTest(name):
                machine = Machine(architecture, windows, registers, floats)
                machine.stack(stack, "big" if architecture == "s390:64-bit" else "little")
                machine.memory.put(QUAD, QUAD_THIRD[::-1])
                if architecture == "aarch64":  # 2.5 in q2, past d1
                    machine.registers.update({"v2.d.u[0]": 0, "v2.d.u[1]": 0x4000_4000_0000_0000})
                arguments, _ = machine.enter("printf", fmt=fmt)
                self.assertEqual(len(arguments), len(expected) + 1)
                found = [a if isinstance(e, Argument) else a.value for a, e in zip(arguments[1:], expected)]
                self.assertEqual(found, expected)

    # MinGW's printf linked into a Windows program reads the compiler's long
    # double, msvcrt's a double. name, gdb's architecture, the symbol broken
    # at, registers, stack words by offset, the arguments read after "%Lf %d".
    LINKED_IN_ROWS = [
        (
            "x64, MinGW's printf of C++: the x87 number at the address in rdx",
            "i386:x86-64",
            "printf(char const*, ...)",
            {"rcx": FORMAT, "rdx": QUAD, "r8": 7},
            {},
            [long_double(X87_THIRD_TEXT), 7],
        ),
        (
            "x64, msvcrt's printf: a double in rdx",
            "i386:x86-64",
            "printf",
            {"rcx": FORMAT, "rdx": bits(2.5), "r8": 7},
            {},
            [Argument("double", value=2.5, conversion="%Lf"), 7],
        ),
        (
            "i386, MinGW's printf of C: 12 bytes at esp+8, an int after them",
            "i386",
            "__mingw_printf",
            {},
            {0: RETURN, 4: FORMAT, **dict(zip((8, 12, 16), words(X87_THIRD, 4))), 20: 7},
            [long_double(X87_THIRD_TEXT), 7],
        ),
        (
            "i386, MinGW's fprintf: the stream first",
            "i386",
            "fprintf(_iobuf*, char const*, ...)",
            {},
            {0: RETURN, 4: STDOUT, 8: FORMAT, **dict(zip((12, 16, 20), words(X87_THIRD, 4))), 24: 7},
            [long_double(X87_THIRD_TEXT), 7],
        ),
    ]

    def test_linked_into_a_windows_program(self):
        for name, architecture, symbol, registers, stack, expected in self.LINKED_IN_ROWS:
            with self.subTest(name):
                machine = Machine(architecture, True, registers, {})
                machine.stack(stack, "little")
                machine.memory.put(QUAD, X87_THIRD + bytes(6))
                arguments, _ = machine.enter(symbol, fmt=b"%Lf %d")
                found = [a if isinstance(e, Argument) else a.value for a, e in zip(arguments[-2:], expected)]
                self.assertEqual(found, expected)


class LongDoubleNumbers(unittest.TestCase):
    # the bytes, most significant first, and the digits the C library writes of them.
    X87 = [
        ("3ffdaaaaaaaaaaaaaaab", X87_THIRD_TEXT),
        ("4000a000000000000000", "2.5"),
        ("3ffbcccccccccccccccd", "0.100000000000000000001"),
        ("00000000000000000001", "3.64519953188247460253e-4951"),
        ("7ffeffffffffffffffff", "1.18973149535723176502e+4932"),
        ("80000000000000000000", "-0"),
        ("00000000000000000000", "0"),
        ("7fff8000000000000000", "inf"),
        ("ffff8000000000000000", "-inf"),
        ("7fffc000000000000000", "nan"),
        ("ffffc000000000000000", "-nan"),
        ("3fff4000000000000000", None),  # an unnormal: no integer bit
        ("7fff0000000000000000", None),  # a pseudo-infinity
    ]
    QUAD = [
        ("3ffd5555555555555555555555555555", QUAD_THIRD_TEXT),
        ("40004000000000000000000000000000", "2.5"),
        ("3ffb999999999999999999999999999a", "0.100000000000000000000000000000000005"),
        ("00000000000000000000000000000001", "6.47517511943802511092443895822764655e-4966"),
        ("7ffeffffffffffffffffffffffffffff", "1.18973149535723176508575932662800702e+4932"),
        ("80000000000000000000000000000000", "-0"),
        ("3fff0000000000000000000000000000", "1"),
        ("7fff0000000000000000000000000000", "inf"),
        ("ffff0000000000000000000000000001", "-nan"),
    ]

    def test_x87(self):
        for data, expected in self.X87:
            with self.subTest(data=data):
                number = variadic.x87_number(bytes.fromhex(data)[::-1])
                self.assertEqual(None if number is None else variadic.exact_text(number, 21), expected)

    def test_quad(self):
        for data, expected in self.QUAD:
            with self.subTest(data=data):
                for order, raw in (("little", bytes.fromhex(data)[::-1]), ("big", bytes.fromhex(data))):
                    number = variadic.quad_number(raw, order == "big")
                    self.assertEqual(variadic.exact_text(number, 36), expected)


class Functions(unittest.TestCase):
    STREAMS = {
        address: Argument("stream", address=address, name=name)
        for address, name in FakeStreams().known.items()
    }
    # the symbol, its integer arguments, the format, the arguments read, the stream.
    ROWS = [
        ("__printf_chk", [1, FORMAT, 7], b"%d", [Argument("format", text="%d"), number(7, "%d")], STDOUT),
        (
            "__fprintf_chk",
            [STDERR, 1, FORMAT, STRINGS],
            b"%s",
            [STREAMS[STDERR], Argument("format", text="%s"), PrintfArguments.GREETING],
            STDERR,
        ),
        ("fprintf", [STDOUT, 0x99], None, [STREAMS[STDOUT], Argument("unreadable", address=0x99)], STDOUT),
        ("puts", [STRINGS], None, [replace(PrintfArguments.GREETING, conversion="")], STDOUT),
        (
            "fputs",
            [STRINGS, STDERR],
            None,
            [replace(PrintfArguments.GREETING, conversion=""), STREAMS[STDERR]],
            STDERR,
        ),
        ("putchar", [0x141], None, [Argument("char", value=0x141)], STDOUT),
        ("_IO_putc", [0x141, STDERR], None, [Argument("char", value=0x141), STREAMS[STDERR]], STDERR),
        (
            "fwrite",
            [STRINGS, 1, 5, STDOUT],
            None,
            [Argument("pointer", value=STRINGS, name="greeting"), number(1), number(5), STREAMS[STDOUT]],
            STDOUT,
        ),
        (
            "fgets",
            [BUFFER, 16, STDIN],
            None,
            [Argument("pointer", value=BUFFER), number(16), STREAMS[STDIN]],
            STDIN,
        ),
        ("getchar", [], None, [], STDIN),
        (
            "__isoc99_scanf",
            [FORMAT, BUFFER],
            b"%d",
            [Argument("format", text="%d"), Argument("pointer", value=BUFFER, conversion="%d")],
            STDIN,
        ),
    ]

    def test_read_entry(self):
        for symbol, words, fmt, expected, stream in self.ROWS:
            with self.subTest(symbol):
                machine = Machine("i386:x86-64")
                arguments, after = machine.enter(symbol, *words, fmt=fmt)
                self.assertEqual(arguments, expected)
                self.assertEqual(after["stream"], stream)

    def test_named_as_called(self):
        # the function whose entry was hit, the call instruction's target, the name shown.
        for hit, called, expected in [
            ("getc", "fgetc@plt", "fgetc"),
            ("_IO_getc", "fgetc", "fgetc"),
            ("getc", "getc@plt", "getc"),
            ("getc", "", "getc"),
            ("_IO_putc", "putc@plt", "putc"),
            ("getc", "printf@plt", "getc"),
            ("fputc", "putc@plt", "fputc"),
        ]:
            with self.subTest(hit=hit, called=called):
                function = stdio_calls.as_called(stdio_calls.FUNCTIONS[hit], called)
                self.assertEqual(function.name, expected)

    def test_traced_functions(self):
        for names in ([], ["__isoc23_scanf"], list(stdio_calls.SCANF_NAMES)):
            with self.subTest(names=names):
                traced = stdio_calls.traced_functions(names)
                self.assertEqual({name for name in traced if traced[name].name == "scanf"}, {"scanf", *names})
                self.assertEqual(traced["__printf_chk"].name, "printf")
                self.assertEqual(traced["__isoc99_fscanf"].name, "fscanf")


if __name__ == "__main__":
    unittest.main()
