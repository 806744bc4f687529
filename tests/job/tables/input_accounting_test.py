#!/usr/bin/env python3
"""Every byte of standard input accounted for, on tables of runs made of
events: each byte the reads took is a traced read's, from its place before
the call to its place after, or in a run the report names, or put back by no
traced call; where a place is not known, or disagrees with what a read
stored, nothing from there on is checked, and the report says so."""

import unittest

from road import model
from road.model import input_accounting, protocol
from road.render import json_report, taken_input, words

PLAIN = words.Painter(colour=False)
STDIN = protocol.Argument("stream", 0x1000, name="stdin")
GIVEN = b"12 rest\nabcdefg\n"


def read(function: str, at: int, to: int | None, result=1, stored=None, **fields) -> protocol.Call:
    arguments = (STDIN,) if function in ("fgets", "getc") else ()
    return protocol.Call(
        thread=1,
        function=function,
        symbol=function,
        routine="",
        caller="main",
        arguments=arguments,
        result=result,
        reads=True,
        stored=stored,
        input_from=at,
        input_to=to,
        **fields,
    )


def getc(at: int, letter: bytes) -> protocol.Call:
    return read("getc", at, at + 1, result=letter[0])


def account(*events, given=GIVEN, windows=False):
    started = protocol.Started(pid=1, word=8, windows=windows)
    trace = model.trace_of((started, *events))
    return input_accounting.input_account(trace, given)


def runs(found) -> list:
    return [(r.start, r.end, r.data, r.after_call, r.before_call) for r in found.untraced]


def returned_at(place):
    return protocol.MainReturned(input_place=place)


class Account(unittest.TestCase):
    def test_runs(self):
        scanf = read("scanf", 0, 2, stored=b"\x0c\0\0\0")
        fgets = read("fgets", 8, 16, result=0x5000, stored=b"abcdefg\n\0")
        cases = [
            ("every byte a traced read's", (scanf, read("fgets", 2, 8, 0x5000, b" rest\n\0")), []),
            ("a line no traced read took (getline)", (scanf, fgets), [(2, 8, b" rest\n", 1, 2)]),
            ("bytes before the first read", (fgets,), [(0, 8, b"12 rest\n", 0, 1)]),
            (
                "bytes taken after the last read, before main returned",
                (scanf, returned_at(8)),
                [(2, 8, b" rest\n", 1, 0)],
            ),
            ("main returned where the last read left off", (scanf, returned_at(2)), []),
            ("main's return not seen: nothing said of the tail", (scanf,), []),
            (
                "a byte put back by ungetc: none of its bytes shown",
                (getc(8, b"a"), getc(8, b"a")),
                [(0, 8, b"12 rest\n", 0, 1), (9, 8, b"", 1, 2)],
            ),
            (
                "a program that reads only by functions the job does not read",
                (returned_at(16),),
                [(0, 16, GIVEN, 0, 0)],
            ),
        ]
        for name, events, expected in cases:
            with self.subTest(name):
                found = account(*events)
                self.assertEqual(runs(found), expected)
                self.assertEqual(found.unchecked_call, 0)

    def test_traced_and_taken(self):
        found = account(read("scanf", 0, 2), read("fgets", 8, 16, 0x5000, b"abcdefg\n\0"), returned_at(16))
        self.assertEqual((found.taken, found.traced), (16, 10))

    def test_put_back_bytes_are_not_held_to_the_input(self):
        """ungetc('z') after reading 'a': the next read takes 'z', not the input's 'a'."""
        found = account(getc(8, b"a"), read("getc", 8, 9, result=ord("z")))
        self.assertEqual((found.unchecked_call, runs(found)[-1]), (0, (9, 8, b"", 1, 2)))

    def test_unchecked(self):
        cases = [
            ("a place not known (a pipe)", (read("scanf", None, None),), GIVEN, False, 1, "no place"),
            ("a returned read with no place after", (read("scanf", 0, None),), GIVEN, False, 1, "no place"),
            (
                "fgets stored what the input does not hold there",
                (read("fgets", 0, 8, 0x5000, b"12 rust\n\0"),),
                GIVEN,
                False,
                1,
                "disagrees",
            ),
            (
                "a character not the input's",
                (read("scanf", 0, 2), getc(2, b"x")),
                GIVEN,
                False,
                2,
                "disagrees",
            ),
            ("Windows' text mode and a \\r", (read("scanf", 0, 2),), b"12\r\n", True, 1, "text mode"),
        ]
        for name, events, given, windows, call, why in cases:
            with self.subTest(name):
                found = account(*events, given=given, windows=windows)
                self.assertEqual((found.unchecked_call, found.why), (call, why))

    def test_fgets_cut_and_eof(self):
        """A line longer than what is kept agrees as far as it is kept; an
        fgets at the end of input that stores nothing takes nothing."""
        cut = read("fgets", 0, 8, 0x5000, b"12 r\0", more=4)
        at_end = read("fgets", 16, 16, result=0, stored=None)
        found = account(cut, read("fgets", 8, 16, 0x5000, b"abcdefg\n\0"), at_end)
        self.assertEqual((found.unchecked_call, runs(found)), (0, []))

    def test_a_read_in_flight_at_the_end(self):
        found = account(read("scanf", 0, 2), read("scanf", 2, None, result=None, returned=False))
        self.assertEqual((found.unchecked_call, found.taken), (0, 2))

    def test_nothing_to_account(self):
        self.assertIsNone(account(given=b""))
        self.assertIsNone(account(given=b"abc"))  # no read, and main's return not seen


class Shown(unittest.TestCase):
    """The text's lines and the JSON's records of the same account."""

    def report(self, *events, given=GIVEN):
        trace = model.trace_of((protocol.Started(pid=1, word=8, windows=False), *events))
        return model.ProgramReport("p", "p", "default", trace=trace, input=given)

    def test_text(self):
        report = self.report(read("scanf", 0, 2), getc(8, b"a"), getc(8, b"a"), returned_at(16))
        self.assertEqual(
            taken_input.input_lines(report, PLAIN),
            [
                "  input        16 bytes given  31 32 20 72 65 73 74 0a 61 62 63 64 65 66 67 0a",
                # Each read: what it took and what it left for the next.
                "    read       call 1, scanf, took 31 32 (bytes 0 to 2); left 20 72 65 73 74 0a 61 62 63 64 "
                "65 66 67 0a",
                "    read       call 2, getc, took 61 (bytes 8 to 9); left 62 63 64 65 66 67 0a",
                "    read       call 3, getc, took 61 (bytes 8 to 9); left 62 63 64 65 66 67 0a",
                "  untraced     6 bytes of standard input that no traced read took, between calls 1 and 2: "
                "taken by a function the job does not read  20 72 65 73 74 0a",
                "  put back     1 byte on standard input by a function the job does not read (ungetc), "
                "between calls 2 and 3",
                "  untraced     7 bytes of standard input that no traced read took, after call 3, "
                "before main returned: taken by a function the job does not read  62 63 64 65 66 67 0a",
            ],
        )
        unchecked = self.report(read("scanf", None, None))
        self.assertEqual(
            taken_input.input_lines(unchecked, PLAIN),
            [
                "  input        16 bytes given  31 32 20 72 65 73 74 0a 61 62 63 64 65 66 67 0a",
                "  unchecked    standard input from call 1 on is not checked against the reads: the reader "
                "found no place for it in standard input",
            ],
        )

    def test_json(self):
        report = self.report(read("scanf", 0, 2), getc(8, b"a"), getc(8, b"a"), read("scanf", None, None))
        found = json_report.program(report)
        self.assertEqual(found["input"], GIVEN.hex())
        self.assertEqual(
            found["untraced_input"],
            [
                {"start": 2, "end": 8, "length": 6, "put_back": False, "data": b" rest\n".hex()}
                | {"after_call": 1, "before_call": 2},
                {"start": 9, "end": 8, "length": 1, "put_back": True, "data": ""}
                | {"after_call": 2, "before_call": 3},
            ],
        )
        self.assertEqual(found["input_unchecked"], {"call": 4, "why": "no place"})
        self.assertEqual(found["trace"]["calls"][0]["input_from"], 0)
        # The reads before the unchecked one, each with what it took and left.
        self.assertEqual(
            found["reads"],
            [
                {"call": 1, "start": 0, "end": 2, "taken": "3132", "left": 14},
                {"call": 2, "start": 8, "end": 9, "taken": "61", "left": 7},
                {"call": 3, "start": 8, "end": 9, "taken": "61", "left": 7},
            ],
        )


if __name__ == "__main__":
    unittest.main()
