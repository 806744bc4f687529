#!/usr/bin/env python3
"""A long run's text and JSON reports, made once a distinct call and written
as they are made: the calls' table, drawn in two passes, is the table of
every row made one call at a time; the JSON written call by call is the
document as one value; the escapes and bytes made in one pass are those
made byte by byte. Each on a table of runs, with the caches the renderers
keep emptied every few calls as well as never."""

import contextlib
import io
import json
import re
import sys
import unittest
import unittest.mock

import jsonschema

from road import cli, model
from road.model import protocol
from road.render import json_report, text, words

PLAIN = words.Painter(colour=False)
COLOUR = words.Painter(colour=True)
FORMAT_D = protocol.Argument("format", text="%d")
FORMAT_S = protocol.Argument("format", text="%s")
NEWLINE = protocol.Argument(
    "string", address=0x5004, name="vemla::detail::cNewLine", text="\r\n", conversion="%s"
)


def printf(arguments, produced, result=None, **fields):
    known = {"thread": 1, "routine": "print_int", "caller": "main", "source": "/k/lines.cpp", "line": 7}
    return protocol.Call(
        function="printf",
        symbol="printf",
        arguments=tuple(arguments),
        result=len(produced or b"") if result is None else result,
        produced=produced,
        **{**known, **fields},
    )


def number(value):
    return protocol.Argument("number", value, conversion="%d")


def lines_run(count):
    """print_int's calls, each its own record, and print_newline's, one record all share."""
    newline = printf((FORMAT_S, NEWLINE), b"\r\n", routine="print_newline", line=8)
    calls = []
    for value in range(-3, count - 3):
        calls += [printf((FORMAT_D, number(value * 977)), str(value * 977).encode()), newline]
    return calls


def mixed_run():
    """Calls of every kind the table draws: threads, reads, cut bytes, none
    returned, doubles that JSON has no number for, a name in colour codes."""
    read = protocol.Call(
        thread=2,
        function="fgets",
        symbol="fgets",
        routine="read_str",
        caller="main",
        arguments=(protocol.Argument("pointer", 0x7FF0, conversion="%s"),),
        result=0x7FF0,
        reads=True,
        stored=b"Bob\n",
        input_from=3,
        input_to=7,
    )
    doubles = [
        printf(
            (protocol.Argument("format", text="%f"), protocol.Argument("double", v, conversion="%f")), b"x"
        )
        for v in (float("nan"), float("-inf"), 2.5)
    ]
    return [
        *lines_run(3),
        read,
        read,
        printf((FORMAT_S, NEWLINE), bytes(range(40)), more=5, routine="", caller="\033[1mmain\033[0m"),
        printf((FORMAT_D, number(7)), None, told_apart=False, thread=2),
        printf((FORMAT_D, number(8)), b"", routine="", through="std::__ostream_insert"),
        printf((FORMAT_D, number(9)), b"9", returned=False, result=None, signal="SIGSEGV"),
        *doubles,
        # Alike in all but the line, the buffer's size, a number's name.
        printf((FORMAT_D, number(10)), b"10", line=9),
        printf((FORMAT_D, number(11)), b"11", buffering="full", buffer_size=4096),
        printf((FORMAT_D, number(12)), b"12", buffering="full", buffer_size=1024),
        printf((FORMAT_D, protocol.Argument("number", 1, name="_IOLBF", conversion="%d")), b"1"),
        printf((FORMAT_D, number(-(2**63))), b"-9223372036854775808"),
        # Bytes as many as a row shows whole, and more, which are cut, by
        # more than any other row's; a thread whose number is wider than its
        # column's heading.
        printf((FORMAT_S, NEWLINE), b"\r\n" * 12, result=24),
        printf((FORMAT_S, NEWLINE), b"\r\n" * 12 + b"x" * 100, result=124),
        printf((FORMAT_D, number(13)), b"13", thread=1234567),
    ]


def report_of(calls, stopped=0.0):
    trace = model.Trace(calls=tuple(calls))
    ending = model.Ending(0, "", stopped_after=stopped)
    return model.ProgramReport("x", "/x", "default", out=b"", ending=ending, trace=trace)


RUNS = [
    ("lines, a record shared", lines_run(50), 0.0),
    ("every kind of call", mixed_run(), 0.0),
    ("stopped by the job", mixed_run(), 2.0),
]
COLOUR_CODE = re.compile(r"\033\[[0-9;]*m")


def reference_row(call, trace, painter, stopped, lines):
    """A row as made from the one-call words, no cache between calls."""
    made = (
        (words.made_by(call), words.line_of(call, words.source_names(trace)))
        if lines
        else (words.made_by(call),)
    )
    if not call.returned:
        row = (*made, words.describe_call(call), words.no_return_words(call, stopped), "")
    else:
        if call.reads:
            shown = (
                "nothing stored"
                if call.stored is None
                else "stored " + words.cut_bytes(call.stored, call.more, painter)
            )
        elif not call.told_apart:
            shown = words.NOT_TOLD_APART
        elif call.produced is None:
            shown = "(not read)"
        else:
            shown = (
                words.cut_bytes(call.produced, call.more, painter) if call.produced or call.more else "(none)"
            )
        row = (*made, words.describe_call(call), shown, words.describe_result(call))
    return (str(call.thread), *row) if len(trace.threads) > 1 else row


def reference_table(rows, header, indent="    "):
    """Columns as wide as their widest cell, the colour codes stripped to measure them."""
    plain = [[COLOUR_CODE.sub("", cell) for cell in row] for row in [header, *rows]]
    widths = [max(len(row[i]) for row in plain) for i in range(len(header))]
    return [
        (
            indent + "  ".join(cell + " " * (w - len(bare)) for cell, bare, w in zip(row, bare_row, widths))
        ).rstrip()
        for row, bare_row in zip([header, *rows], plain)
    ]


def every_cache_size():
    """Each case run with the renderers' caches as they are, and emptied
    every two entries with the first two rows alone held, so that the rest
    are measured without being made, and made in the second pass."""
    yield "caches kept"
    with unittest.mock.patch.object(words.CallCells, "LIMIT", 2), unittest.mock.patch.object(
        words.Described, "LIMIT", 2
    ), unittest.mock.patch.object(json_report.CallsWritten, "LIMIT", 2), unittest.mock.patch.object(
        words, "HELD", 2
    ):
        yield "caches emptied every two"


def pairs(text_):
    """A JSON text as nested lists of its pairs: key order counts."""
    return json.loads(text_, object_pairs_hook=list)


class TheCallsTable(unittest.TestCase):
    def test_two_passes_draw_the_table_of_every_row(self):
        for caches in every_cache_size():
            for title, calls, stopped in RUNS:
                for painter in (PLAIN, COLOUR):
                    for lines in (False, True):
                        with self.subTest(caches, run=title, colour=painter.colour, lines=lines):
                            trace = model.Trace(calls=tuple(calls))
                            rows = [reference_row(c, trace, painter, bool(stopped), lines) for c in calls]
                            expected = reference_table(rows, words.call_header(trace, lines))
                            drawn = list(words.call_table(trace, painter, bool(stopped), lines))
                            self.assertEqual(drawn, expected)
                            self.assertEqual(words.call_rows(trace, painter, bool(stopped), lines), rows)
                            self.assertEqual(words.table(rows, words.call_header(trace, lines)), expected)

    def test_the_progress_writes_the_programs_lines_and_flushes_at_its_end(self):
        for title, calls, _ in [("lines, more than a write's chunk", lines_run(1500), 0.0), *RUNS[1:]]:
            with self.subTest(title):
                report = report_of(calls)
                written = io.StringIO()
                with contextlib.redirect_stdout(written), unittest.mock.patch.object(
                    written, "flush"
                ) as flush:
                    cli.TextProgress(PLAIN, False).program(report)
                self.assertEqual(
                    written.getvalue(), "".join(f"{line}\n" for line in text.program_lines(report, PLAIN))
                )
                flush.assert_called_once_with()


class OnePassEscapesAndBytes(unittest.TestCase):
    def test_every_byte_as_c_writes_it_and_as_hex(self):
        def escaped(b):
            return {0x0D: "\\r", 0x0A: "\\n", 0x00: "\\0", 0x5C: "\\\\", 0x22: '\\"'}.get(
                b, chr(b) if 0x20 <= b < 0x7F else f"\\x{b:02x}"
            )

        every = bytes(range(256))
        cases = [every, every[::-1], b"", b"\r\n", "é €".encode("utf-8") + b"\xff\x80"]
        for data in cases:
            with self.subTest(data=data[:8]):
                self.assertEqual(words.as_text(data), "".join(map(escaped, data)))
                self.assertEqual(
                    words.cut_text(data.decode("latin-1"), limit=300)[1:-1], "".join(map(escaped, data))
                )
                for painter in (PLAIN, COLOUR):
                    self.assertEqual(painter.hex_bytes(data), " ".join(painter.byte(b) for b in data))
        self.assertEqual(words.as_text("é €".encode("utf-8") + b"\xff", utf8=True), "é €\\xff")


class TheJsonWrittenCallByCall(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(json_report.SCHEMA, encoding="utf-8") as stream:
            cls.schema = json.load(stream)

    def test_the_written_document_is_the_document(self):
        for caches in every_cache_size():
            for title, calls, stopped in RUNS:
                with self.subTest(caches, run=title):
                    reports = (report_of(calls, stopped), report_of(calls[:3]), report_of([]))
                    job = model.JobReport((model.Section("default", "this machine", "gdb", "", reports),))
                    written = io.StringIO()
                    json_report.write(job, written)
                    document = json_report.document(job)
                    self.assertEqual(pairs(written.getvalue()), pairs(json.dumps(document)))
                    jsonschema.validate(json.loads(written.getvalue()), self.schema)

    def test_each_call_on_a_line_of_its_own(self):
        calls = lines_run(600)  # more calls than a write holds
        job = model.JobReport((model.Section("default", "this machine", "gdb", "", (report_of(calls),)),))
        written = io.StringIO()
        json_report.write(job, written)
        self.assertEqual(pairs(written.getvalue()), pairs(json.dumps(json_report.document(job))))
        lines = written.getvalue().split("\n")
        self.assertEqual(len(lines), len(calls) + 2)  # the envelope's two ends, and the newline that ends it
        self.assertEqual(lines[-1], "")
        shown = [json.loads(line.rstrip(","))["shown"] for line in lines[1:-2]]
        self.assertEqual(shown, [words.describe_call(c) for c in calls[:-1]])
        self.assertTrue(lines[-2].startswith(json.dumps(json_report.call(calls[-1]), separators=(",", ":"))))


if __name__ == "__main__":
    sys.exit(unittest.main())
