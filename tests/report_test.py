#!/usr/bin/env python3
"""The job's model and its renderers, on tables of cases: the model built
from the tracer's events, the text report's lines, the platforms compared
on the records, and the JSON report against its schema and against the
text."""

import json
import os
import re
import unittest

import jsonschema

from road import data_block, json_report, model, protocol, render, text

PLAIN = render.Painter(colour=False)
CNEWLINE = 0x555555556004


def printf(routine, conversion, argument, produced, result=None, **fields):
    return protocol.Call(
        thread=fields.pop("thread", 1),
        function="printf",
        symbol="printf",
        routine=routine,
        caller=fields.pop("caller", "main"),
        arguments=(protocol.Argument("format", text=conversion), argument),
        result=len(produced) if result is None else result,
        produced=produced,
        **fields,
    )


def number(value):
    return protocol.Argument("number", value, conversion="%d")


def cnewline(address=CNEWLINE):
    return protocol.Argument(
        "string", address=address, name="vemla::detail::cNewLine", text="\r\n", conversion="%s"
    )


TWO_NUMBERS = (
    protocol.Started(pid=1244, word=8, windows=False),
    printf("print_int", "%d", number(10), b"10"),
    printf("print_newline", "%s", cnewline(), b"\r\n", caller="vemla::print_newline()"),
    printf("print_int", "%d", number(20), b"20"),
    printf("print_newline", "%s", cnewline(), b"\r\n", caller="vemla::print_newline()"),
    protocol.MainReturned(),
    protocol.Write(thread=1, descriptor=1, length=8, data=b"10\r\n20\r\n", more=0, during_call=False),
    protocol.Exit(status=0, signal=""),
    protocol.End(),
)

TWO_NUMBERS_LINES = [
    "two-numbers  (build/default/two-numbers/two-numbers)",
    '  wrote        "10\\r\\n20\\r\\n"',
    "  bytes        31 30 0d 0a 32 30 0d 0a  (8 bytes)",
    "  stderr       (none)",
    "  exit status  0",
    "  calls, read by gdb from the running program at each C library stdio function:",
    "    made by        the C library received         bytes  result",
    '    print_int      printf("%d", 10)               31 30  2',
    '    print_newline  printf("%s", cNewLine "\\r\\n")  0d 0a  2',
    '    print_int      printf("%d", 20)               32 30  2',
    '    print_newline  printf("%s", cNewLine "\\r\\n")  0d 0a  2',
    "  write(2), read where the C library writes: 1 call, 8 bytes",
    "    write(1, 8 bytes, after main had returned)  31 30 0d 0a 32 30 0d 0a",
    "",
]


def report_of(events, name="two-numbers", preset="default", **fields):
    trace = model.trace_of(events)
    path = os.path.join(text.kit.ROOT, "build", preset, name, name)
    out = b"".join(w.data for w in trace.writes if w.descriptor == 1)
    known = {"out": out, "ending": model.Ending(trace.status, trace.signal), "trace": trace, **fields}
    return model.ProgramReport(name, path, preset, **known)


def block_events(address=0x555555558020):
    layout = data_block.layout()
    return (
        protocol.Block(when="before", address=address, data=layout.start),
        protocol.MainReturned(),
        protocol.Block(when="after", address=address, data=layout.expected_after(address)),
        protocol.Exit(status=0, signal=""),
        protocol.End(),
    )


class TheModel(unittest.TestCase):
    def test_writes_are_placed_by_main_s_return_and_the_run_complete(self):
        trace = model.trace_of(TWO_NUMBERS)
        self.assertEqual(
            (trace.pid, trace.status, trace.complete, trace.routines[:2]),
            (1244, 0, True, ["print_int", "print_newline"]),
        )
        before = protocol.Write(thread=1, descriptor=1, length=2, data=b"10", more=0, during_call=True)
        trace = model.trace_of((before, *TWO_NUMBERS))
        self.assertEqual(
            [(w.after_main, w.during_call) for w in trace.writes], [(False, True), (True, False)]
        )

    def test_block_and_ending_cases(self):
        layout = data_block.layout()
        cases = [
            # (events, the block's address or None, its error, status, signal)
            (block_events(), 0x555555558020, "", 0, ""),
            (
                (protocol.Block(when="before", error="no symbol data_block"), protocol.End()),
                None,
                "no symbol data_block",
                None,
                "",
            ),
            (
                (protocol.Block(when="before", address=1, data=layout.start), protocol.End()),
                None,
                "",
                None,
                "",
            ),
            (
                (protocol.Signal(name="SIGSEGV"), protocol.Exit(status=None, signal="")),
                None,
                "",
                None,
                "SIGSEGV",
            ),
            ((protocol.Exit(status=3, signal=""),), None, "", 3, ""),
        ]
        for events, address, error, status, signal in cases:
            with self.subTest(events=events[0]):
                trace = model.trace_of(events)
                self.assertEqual(None if trace.block is None else trace.block.address, address)
                self.assertEqual((trace.block_error, trace.status, trace.signal), (error, status, signal))


class TextReport(unittest.TestCase):
    def test_a_program_s_report_as_the_readme_shows_it(self):
        self.assertEqual(text.program_lines(report_of(TWO_NUMBERS), PLAIN), TWO_NUMBERS_LINES)

    def test_exit_words(self):
        cases = [
            (model.Ending(0), "0"),
            (model.Ending(3), "3"),
            (model.Ending(None, "SIGSEGV"), "killed by SIGSEGV (shell status 139)"),
            (model.Ending(None, "SIGABRT"), "killed by SIGABRT (shell status 134)"),
            (model.Ending(None, "SIGNOTHING"), "killed by SIGNOTHING"),
            (model.Ending(None), "not known"),
            (
                model.Ending(stopped_after=2.04),
                "stopped by the job after 2.0 s: the program had not ended (--timeout)",
            ),
        ]
        for ending, words in cases:
            with self.subTest(words=words):
                self.assertEqual(text.exit_words(ending), words)

    def test_what_is_missing_is_said(self):
        totals = protocol.Totals(writes=170, bytes=688890, calls_traced=500, writes_traced=1)
        cases = [
            (
                {"trace": None, "not_traced": "the program is stripped, and so on"},
                "  calls        not read: the program is stripped, and so on",
            ),
            (
                {"trace": None, "not_traced": "Remote connection closed", "debugger_failed": True},
                "  calls        not read: gdb failed: Remote connection closed",
            ),
            (
                {"trace": model.trace_of((protocol.Bound(calls=500), totals, protocol.End()))},
                "  bound        the first 500 calls traced (--max-calls); the program then ran untraced "
                "to its end: 169 more write(2) calls followed, of all the run's 688890 bytes written; "
                "its later calls were not counted",
            ),
            (
                {"trace": model.trace_of((protocol.Bound(calls=1), protocol.End()))},
                "  bound        the first 1 call traced (--max-calls); the program then ran untraced to its "
                "end: what followed was not counted",
            ),
            (
                {"trace": model.trace_of(()), "ending": model.Ending(stopped_after=2.0)},
                "  stopped      the calls above are those traced before the job stopped the program",
            ),
            (
                {"trace": model.trace_of(()), "block_wanted": True, "no_block": "no symbol data_block"},
                "  block        not read: no symbol data_block",
            ),
            (
                {"trace": model.trace_of(()), "real_run": False},
                "  the traced run: Wine's debugger gave the program a console of its own, with no standard "
                "input; the bytes above come from a run of their own",
            ),
        ]
        for fields, line in cases:
            with self.subTest(line=line[:40]):
                lines = text.program_lines(model.ProgramReport("x", "/x", "default", **fields), PLAIN)
                self.assertIn(line, lines)

    def test_the_block_by_its_labels(self):
        report = report_of(block_events(), name="data-block", block_wanted=True)
        report = model.ProgramReport(**{**report.__dict__, "block": report.trace.block})
        lines = text.program_lines(report, PLAIN)
        self.assertIn(
            "  block        at 0x555555558020, 125 bytes, read by gdb when main starts and once it has "
            "returned",
            lines,
        )
        self.assertIn(
            "    L7     10      1      the character 'A'     41              [c3]            41 became c3",
            lines,
        )


def side(columns, natives):
    return model.SideBySide("default", "this machine", tuple(columns), with_block=False), natives


def column(preset, reports, windows=False, **fields):
    return model.PlatformColumn(preset, preset.upper(), windows, tuple(reports), **fields)


class PlatformsCompared(unittest.TestCase):
    def native(self):
        return [report_of(TWO_NUMBERS)]

    def lines(self, columns):
        found, natives = side(columns, self.native())
        return text.side_by_side_lines(found, natives, PLAIN)

    def test_the_same_calls_at_other_addresses_are_as_natively(self):
        moved = tuple(
            printf(e.routine, "%s", cnewline(0x4020), e.produced, caller=e.caller)
            if isinstance(e, protocol.Call) and e.routine == "print_newline"
            else e
            for e in TWO_NUMBERS
        )
        lines = self.lines([column("linux-x", [report_of(moved, preset="linux-x")])])
        self.assertIn("    linux-x           two-numbers: 4 calls, as natively, 1 write of 8 bytes", lines)

    def test_what_differs_is_shown_row_by_row(self):
        cases = [
            # (the platform's second call, its row)
            (
                printf("print_newline", "%s", protocol.Argument("string", address=9, text="0x1f"), b"0x1f"),
                'two-numbers call 2: print_newline  printf("%s", "0x1f") -> 4; '
                'here: print_newline  printf("%s", cNewLine "\\r\\n") -> 2',
            ),
            (
                printf("print_newline", "%s", cnewline(), b"\n", result=2),
                'two-numbers call 2: print_newline  printf("%s", cNewLine "\\r\\n") -> 2; '
                'here: print_newline  printf("%s", cNewLine "\\r\\n") -> 2',
            ),
        ]
        for changed, row in cases:
            with self.subTest(row=row):
                events = list(TWO_NUMBERS)
                events[2] = changed
                lines = self.lines([column("linux-x", [report_of(events, preset="linux-x")])])
                self.assertIn(
                    "    linux-x           two-numbers: 4 calls, NOT as natively, 1 write of 8 bytes", lines
                )
                self.assertIn(" " * 22 + row, lines)

    def test_a_string_that_looks_like_an_address_is_compared_as_text(self):
        calls = [
            printf("", "%s", protocol.Argument("string", address=1, text=text_), b"")
            for text_ in ("0x1f", "0x2f")
        ]
        self.assertFalse(text.compare.same_calls(calls[:1], calls[1:]))
        pointers = [printf("", "%p", protocol.Argument("pointer", value), b"") for value in (0x7FFC, 0x7FF0)]
        self.assertTrue(text.compare.same_calls(pointers[:1], pointers[1:]))

    def test_windows_bytes_and_platforms_left_out(self):
        windows = report_of(TWO_NUMBERS, preset="windows-x")
        windows = model.ProgramReport(**{**windows.__dict__, "out": b"10\r\r\n20\r\r\n"})
        lines = self.lines(
            [
                column("windows-x", [windows], windows=True),
                model.PlatformColumn("linux-y", "Y", False, not_shown="not built: cmake --preset linux-y"),
                column("linux-z", [], notes=("not read: qemu-z could not be started",)),
            ]
        )
        self.assertIn("    linux-y           Y: not built: cmake --preset linux-y", lines)
        self.assertIn(
            "    windows-x  WINDOWS-X     31 30 0d [0d] 0a 32 30 0d [0d] 0a  "
            "text mode: each 0a reaches the file as 0d 0a",
            lines,
        )
        self.assertIn("    linux-z    LINUX-Z       not read: qemu-z could not be started", lines)
        self.assertIn("    linux-z           two-numbers: not read", lines)


class JsonReport(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(json_report.SCHEMA, encoding="utf-8") as stream:
            cls.schema = json.load(stream)

    def job(self):
        natives = (report_of(TWO_NUMBERS), report_of(block_events(), name="data-block", block_wanted=True))
        found, _ = side([column("linux-x", [report_of(TWO_NUMBERS, preset="linux-x")])], natives)
        section = model.Section("default", "this machine", "gdb", "", natives)
        return model.JobReport((section,), found)

    def test_the_document_validates_and_agrees_with_the_text(self):
        document = json.loads(json.dumps(json_report.document(self.job())))
        jsonschema.validate(document, self.schema)
        program = document["sections"][0]["programs"][0]
        self.assertEqual(bytes.fromhex(program["out"]), b"10\r\n20\r\n")
        rows = [re.split(r"  +", line.strip()) for line in TWO_NUMBERS_LINES[7:11]]
        self.assertEqual(
            [[c["made_by"], c["shown"]] for c in program["trace"]["calls"]], [r[:2] for r in rows]
        )
        self.assertEqual(
            [bytes.fromhex(c["produced"]) for c in program["trace"]["calls"]],
            [b"10", b"\r\n", b"20", b"\r\n"],
        )
        self.assertEqual([(w["length"], w["after_main"]) for w in program["trace"]["writes"]], [(8, True)])
        column_ = document["side_by_side"]["columns"][0]
        self.assertEqual((column_["preset"], column_["programs"][0]["calls_as_natively"]), ("linux-x", True))

    def test_a_document_that_strays_fails_the_schema(self):
        cases = [
            ("a field of no record", lambda d: d["sections"][0]["programs"][0].update(colour="red")),
            ("bytes not as hex", lambda d: d["sections"][0]["programs"][0].update(out="31 30")),
            ("another version", lambda d: d.update(version=2)),
            (
                "a call without its result",
                lambda d: d["sections"][0]["programs"][0]["trace"]["calls"][0].pop("result"),
            ),
        ]
        for title, change in cases:
            with self.subTest(title):
                document = json.loads(json.dumps(json_report.document(self.job())))
                change(document)
                with self.assertRaises(jsonschema.ValidationError):
                    jsonschema.validate(document, self.schema)


if __name__ == "__main__":
    unittest.main()
