#!/usr/bin/env python3
"""What the tracer reads of a C library stdio call at its return, against a
fake thread and FILEs: what scanf and fgets stored, the bytes a write
produced on its stream under the buffer rule, and the bytes a call is known
to write, as Python writes them where it writes them as C does.

    PYTHONPATH=tools python3 -B tests/stdio_returns_test.py"""

import unittest

from stdio_fakes import (
    BUFFER,
    FORMAT,
    RETURN,
    STACK,
    STDIN,
    STDOUT,
    STRINGS,
    Machine,
    destination,
    pattern,
    returning,
)


class ScanfStored(unittest.TestCase):
    P0, P1 = pattern(0), pattern(1)
    # gdb's architecture, the format, its result, what the destinations hold where not
    # their patterns, the destinations passed, what it stored.
    ROWS = [
        ("i386:x86-64", b"%d", 1, {}, 1, P0[:4]),
        ("i386:x86-64", b"%hd", 1, {}, 1, P0[:2]),
        ("i386:x86-64", b"%hhd", 1, {}, 1, P0[:1]),
        ("i386:x86-64", b"%ld", 1, {}, 1, P0[:8]),
        ("i386:x86-64", b"%lld %jd", 2, {}, 2, P0[:8] + P1[:8]),
        ("i386:x86-64", b"%zu %td", 2, {}, 2, P0[:8] + P1[:8]),
        ("i386:x86-64", b"%qd %Ld", 2, {}, 2, P0[:8] + P1[:8]),
        ("i386:x86-64", b"%f %lf", 2, {}, 2, P0[:4] + P1[:8]),
        ("i386:x86-64", b"%c %3c", 2, {}, 2, P0[:1] + P1[:3]),
        ("i386:x86-64", b"%p", 1, {}, 1, P0[:8]),
        ("i386:x86-64", b"%s %[a-z]", 2, {0: b"word\0junk", 1: b"ab\0cd"}, 2, b"word\0ab\0"),
        ("i386:x86-64", b"%ms", 1, {0: STRINGS.to_bytes(8, "little")}, 1, b"hello\0"),
        ("i386:x86-64", b"%*d %d", 1, {}, 1, P0[:4]),
        ("i386:x86-64", b"%d %d", 1, {}, 2, P0[:4]),
        ("i386:x86-64", b"%d%n %d", 1, {}, 3, P0[:4] + P1[:4]),
        ("i386:x86-64", b"%%%d", 1, {}, 1, P0[:4]),
        ("i386:x86-64", b"%2$hd %1$d", 2, {}, 2, P1[:2] + P0[:4]),
        ("i386:x86-64", b"%d", 0, {}, 1, None),
        ("i386:x86-64", b"%d", -1, {}, 1, None),
        ("i386", b"%ld %p %hd", 3, {}, 3, P0[:4] + P1[:4] + pattern(2)[:2]),
    ]

    def test_stored(self):
        for architecture, fmt, result, held, passed, expected in self.ROWS:
            with self.subTest(architecture=architecture, fmt=fmt, result=result):
                machine = Machine(architecture)
                for index in range(4):
                    machine.memory.put(destination(index), held.get(index, pattern(index)))
                machine.memory.poke(STACK, RETURN)
                arguments, after = machine.enter(
                    "__isoc99_scanf", FORMAT, *map(destination, range(passed)), fmt=fmt
                )
                self.assertEqual(
                    [argument.value for argument in arguments[1:]], [destination(i) for i in range(passed)]
                )
                found = after["function"].read_return(
                    result, returning(after), machine.memory, machine.streams
                )
                self.assertEqual(
                    found, {"result": result, "reads": True, "produced": None, "more": 0, "stored": expected}
                )


class ScanfStoredBySize(unittest.TestCase):
    P0, P1 = pattern(0), pattern(1)
    WORD = "word\u263a\0".encode("utf-32-le")
    # gdb's architecture, windows, the format, what the destinations hold where not
    # their patterns, what it stored: a long double's bytes, a long's, wchar_t's.
    ROWS = [
        ("i386:x86-64", False, b"%Lf %llf", {}, P0[:10] + P1[:10]),
        ("i386", False, b"%Lf %qe", {}, P0[:10] + P1[:10]),
        ("aarch64", False, b"%Lf %lf", {}, P0 + P1[:8]),
        ("riscv:rv64", False, b"%Lg", {}, P0),
        ("s390:64-bit", False, b"%La", {}, P0),
        ("i386:x86-64", True, b"%Lf %ld", {}, P0[:8] + P1[:4]),
        ("i386:x86-64", True, b"%lu %I64d", {}, P0[:4] + P1[:8]),
        ("i386:x86-64", False, b"%lc %3lc", {}, P0[:4] + P1[:12]),
        ("i386:x86-64", True, b"%lc %C", {}, P0[:2] + P1[:2]),
        (
            "i386:x86-64",
            False,
            b"%ls %l[a-z]",
            {0: WORD + b"junk", 1: b"a\0\0\0\0\0\0\0z"},
            WORD + b"a" + bytes(7),
        ),
        ("i386:x86-64", True, b"%ls", {0: "w\u263a\0".encode("utf-16-le") + b"junk"}, b"w\0\x3a\x26\0\0"),
    ]

    def test_stored(self):
        for architecture, windows, fmt, held, expected in self.ROWS:
            with self.subTest(architecture=architecture, windows=windows, fmt=fmt):
                machine = Machine(architecture, windows)
                for index in range(2):
                    machine.memory.put(destination(index), held.get(index, pattern(index)))
                machine.memory.poke(STACK, RETURN)
                _, after = machine.enter("__isoc99_scanf", FORMAT, destination(0), destination(1), fmt=fmt)
                found = after["function"].read_return(2, returning(after), machine.memory, machine.streams)
                self.assertEqual(found["stored"], expected)


class Produced(unittest.TestCase):
    SHORT = 0x6183  # an unbuffered stream's one-byte buffer, inside its FILE
    # what stdout's buffer held at the entry and holds at the return, the bytes
    # there, what the call handed write(2), and the bytes it produced.
    ROWS = [
        ("nothing flushed", (BUFFER, BUFFER + 3), (BUFFER, BUFFER + 9), b"abchello\n", b"", b"hello\n"),
        (
            "flushed, bytes waiting",
            (BUFFER, BUFFER + 3),
            (BUFFER, BUFFER + 3),
            b"lo\n",
            b"abchel",
            b"hello\n",
        ),
        ("unbuffered: all by write(2)", (SHORT, SHORT), (SHORT, SHORT), b"", b"hello\n", b"hello\n"),
        ("the stream's first use", (0, 0), (BUFFER, BUFFER + 6), b"hello\n", b"", b"hello\n"),
        (
            "a long line after bytes waiting",
            (BUFFER, BUFFER + 3),
            (BUFFER, BUFFER + 1000),
            b"M" * 1000,
            b"abc" + b"L" * 4093,
            b"L" * 4093 + b"M" * 1000,
        ),
        ("the stream not read", None, None, b"", b"", None),
    ]
    # what the buffer gained while other threads wrote too, and the call's own bytes.
    OVERLAPPED = [b"xyhello\nzw", b"xyzw", b"hello"]

    def produced(self, before, now, held: bytes, written: bytes, overlapped=False, known=True) -> dict:
        machine = Machine("i386:x86-64")
        machine.memory.put(BUFFER, held)
        if before:
            machine.streams.writes[STDOUT] = before
        _, after = machine.enter("puts", STRINGS)
        if now:
            machine.streams.writes[STDOUT] = now
        return after["function"].read_return(
            6, returning(after, written, overlapped, known), machine.memory, machine.streams
        )

    def test_a_write_whose_bytes_were_not_read(self):
        """A write in the call whose bytes could not be read (qemu's log
        holds only standard output's and error's): whatever the buffer holds,
        the call's own bytes are not known."""
        for name, before, now, held, _, _ in self.ROWS[:4]:
            with self.subTest(name):
                found = self.produced(before, now, held, b"", known=False)
                self.assertEqual((found["produced"], found["more"]), (None, 0))

    def test_produced(self):
        for name, before, now, held, written, expected in self.ROWS:
            with self.subTest(name):
                found = self.produced(before, now, held, written)
                shown = None if expected is None else expected[:4096]
                more = 0 if expected is None else len(expected) - len(shown)
                self.assertEqual(
                    found, {"result": 6, "reads": False, "produced": shown, "more": more, "stored": None}
                )

    def test_a_write_longer_than_what_was_kept_of_it(self):
        """fputs of 1,500,000 bytes: the reader kept 1 MiB of its write; the
        call's count is every byte its write carried, and what the buffer
        holds after."""
        kept = b"x" * (1 << 20)
        machine = Machine("i386:x86-64")
        machine.memory.put(BUFFER, b"yz")
        machine.streams.writes[STDOUT] = (BUFFER, BUFFER)
        _, after = machine.enter("puts", STRINGS)
        machine.streams.writes[STDOUT] = (BUFFER, BUFFER + 2)
        pending = returning(after, kept, written_length=1_500_000)
        found = after["function"].read_return(6, pending, machine.memory, machine.streams)
        self.assertEqual((found["produced"], found["more"]), (kept[:4096], 1_500_002 - 4096))

    def test_overlapped(self):
        """Another thread ran while the call was in flight: whatever the
        stream gained, the call's bytes are not told apart from it."""
        for gained in self.OVERLAPPED:
            with self.subTest(gained=gained):
                found = self.produced((BUFFER, BUFFER), (BUFFER, BUFFER + len(gained)), gained, b"", True)
                self.assertEqual((found["produced"], found["more"], found["told_apart"]), (None, 0, False))


class FgetsStored(unittest.TestCase):
    IN = 0x7000  # stdin's buffer
    LINE = 0x7FFC_8000_5000  # the line's, on a 64-bit stack: past 32 bits
    LONG = b"x" * 5000 + b"\n"
    # the read pointers at the entry and at the return, the count, what the buffer
    # holds, the result, what it stored (and how many more bytes past those kept).
    ROWS = [
        (
            "the first read, NULs inside",
            (0, 0, 0),
            (IN + 4, IN + 20, IN),
            16,
            b"a\0b\n\0junk",
            LINE,
            b"a\0b\n\0",
        ),
        (
            "read on in the same buffer",
            (IN + 2, IN + 20, IN),
            (IN + 6, IN + 20, IN),
            16,
            b"a\0b\n\0junk",
            LINE,
            b"a\0b\n\0",
        ),
        ("a refill", (IN + 8, IN + 10, IN), (IN + 3, IN + 6, IN), 16, b"a\0cd\n\0junk", LINE, b"a\0cd\n\0"),
        (
            "more taken than the count: to the NUL",
            (IN, IN + 10, IN),
            (IN + 8, IN + 10, IN),
            4,
            b"abc\0junk\0",
            LINE,
            b"abc\0",
        ),
        (
            "no NUL where the count ends: to the NUL",
            (IN, IN + 20, IN),
            (IN + 7, IN + 20, IN),
            16,
            b"hello\n\0xyz",
            LINE,
            b"hello\n\0",
        ),
        ("the stream not read", None, None, 16, b"hi\n\0", LINE, b"hi\n\0"),
        ("end of input", (IN, IN, IN), (IN, IN, IN), 16, b"old\0", 0, None),
        ("a line past the bytes kept", None, None, 8000, LONG + b"\0junk", LINE, (LONG[:4096], 906)),
        (
            "a line past the bytes kept, over many refills",
            (IN + 8, IN + 10, IN),
            (IN + 3, IN + 6, IN),
            100000,
            LONG + b"\0junk",
            LINE,
            (LONG[:4096], 906),
        ),
        ("a line of the bytes kept", None, None, 8000, LONG[:4095] + b"\0junk", LINE, LONG[:4095] + b"\0"),
    ]

    def test_stored(self):
        for name, before, now, count, held, result, expected in self.ROWS:
            with self.subTest(name):
                machine = Machine("i386:x86-64")
                machine.memory.put(self.LINE, held)
                if before:
                    machine.streams.reads[STDIN] = before
                _, after = machine.enter("fgets", self.LINE, count, STDIN)
                if now:
                    machine.streams.reads[STDIN] = now
                found = after["function"].read_return(
                    result, returning(after), machine.memory, machine.streams
                )
                stored, more = expected if isinstance(expected, tuple) else (expected, 0)
                self.assertEqual((found["stored"], found["more"]), (stored, more))
                self.assertEqual(found["result"], result)

    def test_places(self):
        """A read's place in standard input before and after, where the
        stream's state was read with one at both."""
        cases = [
            ("both known", (10, 17), (10, 17)),
            ("none after", (10, None), (None, None)),
            ("none before", (None, 17), (None, None)),
        ]
        for name, (at, to), expected in cases:
            with self.subTest(name):
                machine = Machine("i386:x86-64")
                machine.memory.put(self.LINE, b"hello\n\0")
                machine.streams.reads[STDIN] = (self.IN, self.IN + 20, self.IN)
                machine.streams.places[STDIN] = at
                _, after = machine.enter("fgets", self.LINE, 16, STDIN)
                machine.streams.reads[STDIN] = (self.IN + 6, self.IN + 20, self.IN)
                machine.streams.places[STDIN] = to
                found = after["function"].read_return(
                    self.LINE, returning(after), machine.memory, machine.streams
                )
                self.assertEqual((found.get("input_from"), found.get("input_to")), expected)


if __name__ == "__main__":
    unittest.main()
