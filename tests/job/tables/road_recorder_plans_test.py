#!/usr/bin/env python3
"""The decoder's plans held to its reference path on logs made here, record
by record, for the returns no fixture's run is sure to make: bytes kept as a
window into a run, a span that does not hold the bytes, a buffer that held
bytes before the call, states not read, two spans, a failed write, and a
library's call inside a traced one. Each log is decoded by the plans and
by the reference path alone (Decoder.planned False), and the events must
be the same, every field of every one, in order.

    road_recorder_plans_test.py"""

import struct
import unittest

from road.binaries import architectures
from road.calls import recorder_tables
from road.model import protocol
from road.readers.recorder import decoder, events
from road.readers.recorder.log import Log

LAYOUT = recorder_tables.log()
HEAD = struct.Struct("<" + LAYOUT.record_head.format)
SPAN = struct.Struct("<" + LAYOUT.span_head.format)
STDOUT = 0x5000
FORMAT = 0x1000  # "%d\n", a constant record's
NESTED = 0x7777  # a return address in a library's code
BUFFER = 0x9000


def record(kind: str, body: bytes = b"", function: int = 0, count: int = 0, thread: int = 7) -> bytes:
    body += bytes(-len(body) % 8)
    values = {"size": HEAD.size + len(body), "kind": LAYOUT.kind(kind), "function": function}
    values.update(thread=thread, count=count)
    return HEAD.pack(*(values.get(field, 0) for field in LAYOUT.record_head.fields)) + body


def words(*values: int) -> bytes:
    return struct.pack(f"<{len(values)}Q", *values)


def span(address: int, data: bytes, total: int = 0, offset: int = 0, end: str = "whole") -> bytes:
    head = SPAN.pack(address, total or len(data), offset, len(data), LAYOUT.span_ends[end])
    return head + data + bytes(-len(data) % 8)


def entry(value: int, back: int = 0x4000, thread: int = 7) -> bytes:
    """printf("%d\\n", value) from back, its format a constant named."""
    tags = bytes([LAYOUT.items["integer"]] * 2)
    body = words(back, STDOUT, 1, FORMAT) + tags + bytes(6) + words(FORMAT, value)
    return record("entry", body, count=0 | 2 << 8 | 1 << 24, thread=thread)


def is_record(made: bytes, kind: str) -> bool:
    return dict(zip(LAYOUT.record_head.fields, HEAD.unpack_from(made)))["kind"] == LAYOUT.kind(kind)


def by_shape(calls) -> list:
    """The records, each entry as the recorder writes one that keeps no
    spans and each return as it writes a write's: its shape's record where
    the shape first comes, numbered in turn, then what its shape does not
    hold."""
    made, numbers = [], {}
    for call in calls:
        values = dict(zip(LAYOUT.record_head.fields, HEAD.unpack_from(call)))
        if values["kind"] == LAYOUT.kind("returned"):
            result, valid, count, before_base, before, after_base, after, flags, size = struct.unpack_from(
                "<9Q", call, HEAD.size
            )
            shape = ("returned", values["function"], values["count"], valid, count, before_base, after_base)
            shape += (flags, size)
            if shape not in numbers:
                numbers[shape] = len(numbers) + 1
                body = words(numbers[shape], *shape[3:])
                made.append(record("return-shape", body, shape[1], shape[2], values["thread"]))
            body = words(result, before, after) + call[HEAD.size + 72 :]
            made.append(record("shaped-return", body, shape[1], numbers[shape], values["thread"]))
            continue
        if values["kind"] != LAYOUT.kind("entry"):
            made.append(call)
            continue
        count, body = values["count"], call[HEAD.size :]
        items = (count >> 8) & 0xFF
        up_to_words = 8 * (3 + (count & 0xFF) + (count >> 24)) + ((items + 7) & ~7)
        shape = (values["function"], count, body[:up_to_words])
        if shape not in numbers:
            numbers[shape] = len(numbers) + 1
            made.append(
                record("entry-shape", words(numbers[shape]) + shape[2], shape[0], count, values["thread"])
            )
        made.append(record("shaped-entry", body[up_to_words:], shape[0], numbers[shape], values["thread"]))
    return made


def returned(result: int, before=(BUFFER, BUFFER), after=(BUFFER, BUFFER + 2), spans=(), valid=3) -> bytes:
    body = words(result, valid, 0, *before, *after, 0x2000, 4096) + b"".join(spans)
    return record("returned", body, count=len(spans))


def log_of(*calls: bytes) -> bytes:
    start = words(40, 8, 0x5100, STDOUT, 0x5200, 0, 0)
    function = words(0x6000) + b"printf\0"
    constant = span(FORMAT, b"%d\n\0", end="nul")
    return (
        record("function", function) + record("constant", constant) + record("start", start) + b"".join(calls)
    )


class NoSymbols:
    @staticmethod
    def symbol(address: int) -> str:
        return ""


class KnownSites(events.Site):
    """Each return address's site: the kit's print_int's, called by main;
    at NESTED a library's code, whose call inside a traced one is not traced."""

    def __init__(self):
        super().__init__(NoSymbols())

    def resolve(self, thread: int, frames: tuple):
        return "print_int", "main", "", False, ("lines.cpp", 9), frames[0] == NESTED


class Made(decoder.Decoder):
    def on_start(self, function, thread, body) -> None:
        super().on_start(function, thread, body)
        self.site = KnownSites()


def decoded(data: bytes, planned: bool) -> list:
    convention = architectures.by_name("x86_64").convention
    made = Made(convention, 8, False, lambda modules: None, ["__isoc99_scanf"])
    made.planned = planned
    made.run(Log(data, "<", True, False))
    return [protocol.to_line(event) for event in made.finish(0)] + [repr(made.failure), str(made.calls)]


def again(*calls: bytes) -> tuple:
    """The calls after a first entry and return of the same shape, which
    the reference path reads and the plan is made of."""
    return (entry(1), returned(2, spans=[span(BUFFER, b"1\n")]), *calls)


class PlannedReturns(unittest.TestCase):
    CASES = [
        ("the bytes the buffer gained", again(entry(5), returned(2, spans=[span(BUFFER, b"5\n")]))),
        (
            "a window into a longer run, from past its start",
            again(
                entry(42), returned(3, spans=[span(BUFFER - 4, b"42\n", total=10, offset=4, end="window")])
            ),
        ),
        (
            "a window whose bytes do not reach the call's",
            again(entry(42), returned(3, spans=[span(BUFFER - 4, b"4", total=10, offset=4, end="window")])),
        ),
        (
            "a span that starts past the call's bytes",
            again(entry(7), returned(2, spans=[span(BUFFER + 1, b"\n")])),
        ),
        ("a span that ends before them", again(entry(7), returned(2, spans=[span(BUFFER - 2, b"ab")]))),
        ("no span", again(entry(7), returned(2))),
        (
            "a buffer that held bytes before the call and was moved",
            again(
                entry(8),
                returned(
                    2, before=(BUFFER, BUFFER + 3), after=(0xA000, 0xA005), spans=[span(0xA000, b"abc8\n")]
                ),
            ),
        ),
        (
            "a buffer made by the call",
            again(
                entry(9), returned(2, before=(0, 0), after=(BUFFER, BUFFER + 2), spans=[span(BUFFER, b"9\n")])
            ),
        ),
        ("a buffer that went back", again(entry(3), returned(2, after=(BUFFER, BUFFER - 1)))),
        (
            "more than a call keeps",
            again(entry(1), returned(5000, after=(BUFFER, BUFFER + 5000), spans=[span(BUFFER, b"1" * 5000)])),
        ),
        ("a failed write", again(entry(4), returned((1 << 64) - 1, after=(BUFFER, BUFFER)))),
        ("the state before not read", again(entry(4), returned(2, spans=[span(BUFFER, b"4\n")], valid=2))),
        ("the state after not read", again(entry(4), returned(2, spans=[span(BUFFER, b"4\n")], valid=1))),
        (
            "two spans",
            again(entry(6), returned(2, spans=[span(0x100, b"xx"), span(BUFFER, b"6\n")])),
        ),
        (
            "negative values, each its own",
            again(
                entry((1 << 64) - 5),
                returned(3),
                entry(0xFFFFFFFB),
                returned(3),
                entry(0x1_0000_0005),
                returned(1),
            ),
        ),
        (
            "a library's call inside a traced one, and the same call outside",
            again(
                entry(1, NESTED),
                returned(2),
                entry(2),
                entry(3, NESTED),
                returned(2),
                returned(2),
                entry(4, NESTED),
                returned(2),
            ),
        ),
        ("a call in flight at the end", again(entry(5), returned(2), entry(6))),
        (
            "the same call again, the same bytes",
            (entry(1), returned(2), entry(1), returned(2), entry(1), returned(2, after=(BUFFER, BUFFER + 3))),
        ),
    ]

    def test_entries_and_returns_written_by_their_shape_decoded_as_whole_ones(self):
        for name, calls in self.CASES + self.THREADS:
            with self.subTest(name):
                whole = decoded(log_of(*calls), True)
                self.assertEqual(decoded(log_of(*by_shape(calls)), True), whole)
                self.assertEqual(decoded(log_of(*by_shape(calls)), False), whole)

    def test_a_call_whose_shape_the_log_lacks_is_said_to_be_unread(self):
        for kind in ("entry-shape", "return-shape"):
            with self.subTest(kind):
                calls = [made for made in by_shape(again(entry(5), returned(2))) if not is_record(made, kind)]
                events = decoded(log_of(*calls), True)
                self.assertEqual(events[-2], repr(decoder.MISSING_SHAPE))

    # One shape's entries on two threads, each reading the shape's bytes as its own.
    THREADS = [
        (
            "a shape's entries on two threads",
            (
                entry(1),
                entry(2, thread=9),
                returned(2, spans=[span(BUFFER, b"1\n")]),
                record("returned", returned(2, spans=[span(BUFFER, b"2\n")])[HEAD.size :], count=1, thread=9),
                entry(3, thread=9),
                entry(4),
            ),
        ),
    ]

    def test_each_return_decoded_as_the_reference_decodes_it(self):
        for name, calls in self.CASES:
            with self.subTest(name):
                data = log_of(*calls)
                reference = decoded(data, False)
                self.assertEqual(decoded(data, True), reference)
                self.assertIn('"kind": "call"', "".join(reference))


if __name__ == "__main__":
    unittest.main()
