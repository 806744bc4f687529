#!/usr/bin/env python3
"""The C library's stdio calls' arguments as the tracer decodes them at a
call's entry, against a fake thread stopped at the function's first
instruction: each calling convention's registers and stack, printf's
lengths, signs and conversions, and each function's own arguments.

    PYTHONPATH=tools python3 -B tests/stdio_calls_test.py"""

import unittest
from dataclasses import replace

from road import stdio_calls
from road.protocol import Argument
from stdio_fakes import (
    BUFFER,
    FORMAT,
    M64,
    RETURN,
    STACK,
    STDERR,
    STDIN,
    STDOUT,
    STRINGS,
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
            [1, 2, 3, 4, 5, 6, 0.5, 0x41, 1.5],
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
            [-1, 1 << 40, 2.5, 7, 0x41],
        ),
        (
            "AArch64: x1 to x7, then sp+0; doubles in d0 to d7",
            "aarch64",
            False,
            {"x0": FORMAT, **{f"x{i}": i for i in range(1, 8)}},
            {"d0": 0.5, "d1": 1.5},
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
        (b"%c", [0x141], [], [Argument("char", value=0x41, conversion="%c")]),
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
        (b"%.*s", [3, STRINGS], [], [number(3, "*"), replace(GREETING, conversion="%.*s")]),
        (
            b"%ls %S",
            [STRINGS, 0x40],
            [],
            [
                Argument("pointer", value=STRINGS, name="greeting", conversion="%ls"),
                Argument("pointer", value=0x40, conversion="%S"),
            ],
        ),
        (b"%lc %C", [0x263A, 0x1F600], [], [number(0x263A, "%lc"), number(0x1F600, "%C")]),
        (b"%2$s %1$d", [7, STRINGS], [], [number(7, "%1$d"), replace(GREETING, conversion="%2$s")]),
        (b"%1$*2$d %1$x", [42, 5], [], [number(42, "%1$*2$d"), number(5, "*")]),
        (b"%m %%d %.d %'d", [1, 2], [], [number(1, "%.d"), number(2, "%'d")]),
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
                arguments, _ = machine.enter("printf", FORMAT, *words, fmt=fmt)
                self.assertEqual(arguments[1:], expected)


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
        ("putchar", [0x141], None, [Argument("char", value=0x41)], STDOUT),
        ("_IO_putc", [0x141, STDERR], None, [Argument("char", value=0x41), STREAMS[STDERR]], STDERR),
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

    def test_traced_functions(self):
        for names in ([], ["__isoc23_scanf"], list(stdio_calls.SCANF_NAMES)):
            with self.subTest(names=names):
                traced = stdio_calls.traced_functions(names)
                self.assertEqual({name for name in traced if traced[name].name == "scanf"}, {"scanf", *names})
                self.assertEqual(traced["__printf_chk"].name, "printf")
                self.assertEqual(traced["__isoc99_fscanf"].name, "fscanf")


if __name__ == "__main__":
    unittest.main()
