#!/usr/bin/env python3
"""The page, on small hand-built job reports, without gdb or a browser:
what stdout's buffer and the system hold at each step of a run, hostile
bytes and strings shown as text wherever a program puts them, the data
island that no program's output can end, the block's changed cells, the
addresses of the programs' parts, the machine code a call links to, the
rows a long table holds beside every row's cells in the island, the step
each write happens in, standard input's strip, each file's strip, the
console's pieces, the source pane and a program's two runs."""

import dataclasses
import html
import io
import json
import os
import re
import tempfile
import unittest
from dataclasses import dataclass, replace
from html.parser import HTMLParser

from road.kit import data_block
from road import model
from road.render import page, words as render, text, block as render_block
from road.render.page import tables as page_tables, steps
from road.model import protocol
from road.render.words import Painter

DOC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "docs", "page.md")
HOSTILE = '</script><script>window.injected=1</script><img src=x onerror="window.injected=2">'


def printf(produced, *arguments, function="printf", routine="print_str", **fields):
    return protocol.Call(
        thread=fields.pop("thread", 1),
        function=function,
        symbol=function,
        routine=routine,
        caller="main",
        arguments=arguments or (protocol.Argument("format", text="%s"),),
        result=fields.pop("result", 0 if produced is None else len(produced)),
        produced=produced,
        **fields,
    )


def on_stream(name, produced):
    stream = protocol.Argument("stream", address=0x1000, name=name)
    return printf(produced, protocol.Argument("string", text="x"), stream, function="fputs", routine="")


def scanf(stored, result=1):
    return protocol.Call(
        1, "scanf", "__isoc99_scanf", "read_int", "main", (), result, reads=True, stored=stored
    )


def write(data, calls_before, descriptor=1, during=False, **fields):
    return model.Write(
        descriptor,
        data,
        fields.pop("more", 0),
        1,
        during,
        fields.pop("after_main", False),
        calls_before=calls_before,
        **fields,
    )


def report(calls, writes=(), out=None, name="prog", **fields):
    trace = model.Trace(calls=tuple(calls), writes=tuple(writes), complete=True, status=0, **fields)
    if out is None:
        out = b"".join(w.data for w in writes if w.descriptor == 1)
    return model.ProgramReport(name, "/tmp/" + name, "default", out, b"", model.Ending(status=0), trace)


def job_of(*reports, **fields):
    return model.JobReport((model.Section("default", "this machine", "gdb", "", tuple(reports)),), **fields)


def page_of(job) -> str:
    stream = io.StringIO()
    page.write(job, stream)
    return stream.getvalue()


class Elements(HTMLParser):
    """Every element of a page, (tag, attributes), and the text of its
    scripts and of the whole body."""

    def __init__(self, html: str):
        super().__init__(convert_charrefs=True)
        self.elements, self.scripts, self.words, self.in_script = [], [], [], False
        self.feed(html)

    def handle_starttag(self, tag, attributes):
        self.elements.append((tag, dict(attributes)))
        self.in_script = tag == "script"
        if tag == "script":
            self.scripts.append((dict(attributes), ""))

    def handle_endtag(self, tag):
        self.in_script = False

    def handle_data(self, data):
        if self.in_script:
            attributes, content = self.scripts[-1]
            self.scripts[-1] = (attributes, content + data)
        else:
            self.words.append(data)

    def of_class(self, name):
        return [
            attributes for tag, attributes in self.elements if name in attributes.get("class", "").split()
        ]

    def islands(self):
        return [json.loads(content) for attributes, content in self.scripts if attributes.get("type")]


TWO_NUMBERS = [printf(b"10"), printf(b"\r\n"), printf(b"20"), printf(b"\r\n")]


class Steps(unittest.TestCase):
    """(what, the calls, the writes, the report's fields besides (its file's
    bytes, its trace's), at each step from 0 to the run's end: stdout's
    buffer, or None where not known, and what had reached the system)."""

    CASES = [
        (
            "held until main returned",
            TWO_NUMBERS,
            [write(b"10\r\n20\r\n", 4)],
            {},
            ["", "31 30", "31 30 0d 0a", "31 30 0d 0a 32 30", "31 30 0d 0a 32 30 0d 0a", ""],
            ["", "", "", "", "", "31 30 0d 0a 32 30 0d 0a"],
        ),
        (
            "a full buffer written inside a call, its own bytes split",
            [printf(b"abc"), printf(b"defg")],
            [write(b"abcde", 1, during=True), write(b"fg", 2)],
            {},
            ["", "61 62 63", "66 67", ""],
            ["", "", "61 62 63 64 65", "61 62 63 64 65 66 67"],
        ),
        (
            "unbuffered: each call's bytes written inside it",
            [printf(b"4"), printf(b"\n")],
            [write(b"4", 0, during=True), write(b"\n", 1, during=True)],
            {},
            ["", "", "", ""],
            ["", "34", "34 0a", "34 0a"],
        ),
        (
            "a flush between calls comes at the next step",
            [printf(b"a"), printf(b"b"), printf(b"c")],
            [write(b"a", 1), write(b"bc", 3)],
            {},
            ["", "61", "62", "62 63", ""],
            ["", "", "61", "61", "61 62 63"],
        ),
        (
            "a read stores, and leaves the buffer as it was",
            [printf(b"?"), scanf(b"\x2a\0\0\0"), printf(b"42")],
            [write(b"?42", 3)],
            {},
            ["", "3f", "3f", "3f 34 32", ""],
            ["", "", "", "", "3f 34 32"],
        ),
        (
            "standard error's bytes are not stdout's",
            [printf(b"o"), on_stream("stderr", b"e"), on_stream("stdout", b"k")],
            [write(b"e", 1, descriptor=2, during=True), write(b"ok", 3)],
            {},
            ["", "6f", "6f", "6f 6b", ""],
            ["", "", "", "", "6f 6b"],
        ),
        (
            "a call whose bytes were not told apart: the buffer is not known from it on",
            [printf(b"a"), printf(None, told_apart=False, thread=2), printf(b"c")],
            [write(b"abc", 3)],
            {},
            ["", "61", None, None, None],
            ["", "", "", "", "61 62 63"],
        ),
        (
            "a failed write takes the bytes out of the buffer and reaches nothing",
            [printf(b"gone\n")],
            [write(b"gone\n", 1, result=-1, error="EBADF")],
            {"out": b""},
            ["", "67 6f 6e 65 0a", ""],
            ["", "", ""],
        ),
        (
            "a short write, then the rest",
            [printf(b"abcd")],
            [write(b"abcd", 1, result=2), write(b"cd", 1)],
            {},
            ["", "61 62 63 64", ""],
            ["", "", "61 62 63 64"],
        ),
        (
            "the bytes past those read come from the write, then the file",
            [printf(b"ab", more=2)],
            [write(b"abc", 1, more=1)],
            {"out": b"abcd"},
            ["", "61 62 63 64", ""],
            ["", "", "61 62 63 64"],
        ),
        (
            "a program killed with bytes in the buffer: they never reach the system",
            [printf(b"1")],
            [],
            {"out": b""},
            ["", "31", "31"],
            ["", "", ""],
        ),
        (
            "an untraced function's bytes between two calls: the buffer is not known from the next call",
            [printf(b"A\n"), printf(b"5")],
            [write(b"A\nhidden\n5", 2)],
            {},
            ["", "41 0a", None, None],
            ["", "", "", "41 0a 68 69 64 64 65 6e 0a 35"],
        ),
        (
            "another thread's bytes while it held the stream",
            [printf(b"go\n"), printf(b"0"), printf(b"1"), printf(b"2")],
            [write(b"go\n01xxx2", 4)],
            {},
            ["", "67 6f 0a", "67 6f 0a 30", "67 6f 0a 30 31", None, None],
            ["", "", "", "", "", "67 6f 0a 30 31 78 78 78 32"],
        ),
        (
            "a write inside a call that carried bytes no call had put there yet",
            [printf(b"ab"), printf(b"cd")],
            [write(b"abcd", 0, during=True)],
            {},
            ["", None, None, None],
            ["", "61 62 63 64", "61 62 63 64", "61 62 63 64"],
        ),
        (
            "bytes after the last call's: the buffer is not known at the end",
            [printf(b"a")],
            [write(b"ab", 1)],
            {},
            ["", "61", None],
            ["", "", "61 62"],
        ),
        (
            "a bound: what the buffer held once the run went on untraced is not known",
            [printf(b"1")],
            [],
            {"out": b"1\n2\n", "bound": 1},
            ["", "31", None],
            ["", "", ""],
        ),
    ]

    def test_cases(self):
        for what, calls, writes, fields, buffers, reached in self.CASES:
            with self.subTest(what):
                found = report(calls, writes, **fields)
                strip = steps.stream_strip(found, "stdout", 1)
                progress = steps.steps(strip, len(calls), found.trace.untraced_rest)
                states = [steps.state(strip, step) for step in progress]
                self.assertEqual(
                    [None if s.buffer is None else steps.hex_words(s.buffer) for s in states], buffers
                )
                self.assertEqual([steps.hex_words(s.reached) for s in states], reached)

    def test_what_a_bound_left_untraced_is_the_file_s(self):
        strip = steps.stream_strip(
            report([printf(b"1\n"), printf(b"2\n")], [write(b"1\n2\n", 2)], b"1\n2\n3\n", bound=2),
            "stdout",
            1,
        )
        self.assertEqual((strip.traced, steps.hex_words(strip.data)), (4, "31 0a 32 0a 33 0a"))

    def test_a_windows_program_s_bytes_reach_the_system_past_text_mode(self):
        system = model.SystemWrite("WriteFile", 0x10, 1, b"1\r\r\n", 0, 1, False, True, calls_before=2)
        trace = model.Trace(
            calls=(printf(b"1"), printf(b"\r\n")),
            writes=(write(b"1\r\n", 2),),
            system_writes=(system,),
            windows=True,
        )
        found = steps.strips(
            model.ProgramReport("w", "w.exe", "windows-x86_64", b"1\r\r\n", b"", model.Ending(0), trace)
        )
        self.assertEqual(
            [(s.stream, s.system, steps.hex_words(s.data)) for s in found],
            [("stdout", False, "31 0d 0a"), ("stdout", True, "31 0d 0d 0a")],
        )
        at_each = [steps.state(found[1], step) for step in steps.steps(found[1], 2)]
        self.assertEqual([steps.hex_words(s.reached) for s in at_each], ["", "", "", "31 0d 0d 0a"])

    def test_which_writes_carried_a_call_and_which_call_made_a_byte(self):
        strip = steps.stream_strip(
            report(
                [printf(b"abc"), printf(b""), printf(b"defg")],
                [write(b"abcde", 2, during=True), write(b"fg", 3)],
            ),
            "stdout",
            1,
        )
        self.assertEqual([steps.carriers(strip, call) for call in (1, 2, 3)], [(1,), (), (1, 2)])
        self.assertEqual([steps.call_at(strip, offset) for offset in (0, 2, 3, 6, 7)], [1, 1, 3, 3, 0])

    def test_what_a_read_stored_in_the_text_report_s_words(self):
        cases = [
            (scanf(b"\x0c\0\0\0"), "stored 0c 00 00 00"),
            (scanf(None, result=-1), "nothing stored"),
            (replace(scanf(None, result=0x61), function="getchar"), "returned 61"),
            (replace(scanf(None, result=-1), function="fgetc"), "returned EOF"),
        ]
        for call, words in cases:
            with self.subTest(words):
                self.assertEqual(steps.stored_words(call), words)


class HostileOutput(unittest.TestCase):
    """Markup wherever a program can put it: the page holds the same
    elements as for plain words, and shows the markup as text."""

    def hostile(self, where):
        string = protocol.Argument(
            "string", address=0x2000, name=where.get("symbol", "s"), text=where.get("argument", "x")
        )
        call = printf(
            where.get("bytes", b"x"),
            protocol.Argument("format", text="%s"),
            string,
            routine=where.get("routine", "print_str"),
        )
        calls = [call, scanf(where.get("stored", b"1"))]
        found = report(calls, [write(call.produced, 2)], name=where.get("name", "prog"))
        return job_of(replace(found, err=where.get("err", b"x"), path=where.get("path", "/tmp/prog")))

    CASES = [
        ("a program's bytes", {"bytes": HOSTILE.encode()}),
        ("its standard error", {"err": HOSTILE.encode()}),
        ("a string argument", {"argument": HOSTILE}),
        ("a symbol's name", {"symbol": HOSTILE}),
        ("a routine's name", {"routine": HOSTILE}),
        ("what a read stored", {"stored": HOSTILE.encode()}),
        ("its NAME", {"name": HOSTILE}),
        ("its path", {"path": "/tmp/" + HOSTILE}),
    ]

    def test_cases(self):
        plain = Elements(page_of(self.hostile({})))
        shape = [(tag, sorted(attributes)) for tag, attributes in plain.elements]
        for what, where in self.CASES:
            with self.subTest(what):
                found = Elements(page_of(self.hostile(where)))
                self.assertEqual([(tag, sorted(attributes)) for tag, attributes in found.elements], shape)
                self.assertFalse(
                    [a for _, attributes in found.elements for a in attributes if a.startswith("on")]
                )
                shown = "".join(found.words) + "".join(json.dumps(i) for i in found.islands())
                # A string as the text report cuts it, or every byte of it as hex.
                forms = (HOSTILE[: render.TEXT_LIMIT], HOSTILE.encode().hex(), HOSTILE.encode().hex(" "))
                self.assertTrue(any(form in shown for form in forms), "the markup is shown as text")


class WhatIsMissingIsSaid(unittest.TestCase):
    """(a report that lacks something, the words the page says it in, as the text report does)."""

    CASES = [
        (
            "not built",
            model.not_built("days", "days.cpp", "default", "error: expected ';'"),
            "error: expected ';'",
        ),
        (
            "not traced",
            replace(report([]), trace=None, not_traced="the program is stripped"),
            "the program is stripped",
        ),
        (
            "gdb failed",
            replace(report([]), not_traced="IndentationError", debugger_failed=True),
            "gdb failed: IndentationError",
        ),
        (
            "the block not read",
            replace(report([], name="data-block"), block_wanted=True, no_block="no symbol data_block"),
            "block not read: no symbol data_block",
        ),
        (
            "killed inside a call",
            replace(
                report([replace(printf(None), returned=False, result=None, signal="SIGSEGV")]),
                ending=model.Ending(signal="SIGSEGV"),
            ),
            "killed by SIGSEGV (shell status 139)",
        ),
        (
            "bound",
            replace(
                report([printf(b"1")], [write(b"1", 1)]), trace=model.Trace(calls=(printf(b"1"),), bound=1)
            ),
            "the first 1 call traced (--max-calls); the program then ran untraced to its end",
        ),
        (
            "bytes no traced call put on the stream",
            report([printf(b"A\n"), printf(b"5")], [write(b"A\nhidden\n5", 2)]),
            "not known from call 2 on: bytes came on the stream that no traced call put there (byte 2 on): "
            "an untraced function, the program's own write(2), or another thread",
        ),
    ]

    def test_cases(self):
        for what, found, words in self.CASES:
            with self.subTest(what):
                self.assertIn(words, " ".join(" ".join(Elements(page_of(job_of(found))).words).split()))


class TheRunsEnd(unittest.TestCase):
    """(what, the report, the run's end as (label, words) rows): the text
    report's lines on how the run ended and went untraced."""

    CASES = [
        ("an exit", report([printf(b"1")], [write(b"1", 1)]), [("exit status", "0")]),
        (
            "a thread through a gdb stub",
            report([printf(b"1")], [write(b"1", 1)], thread_started="pthread_create"),
            [
                ("exit status", "0"),
                (
                    "threads",
                    "the program started a thread (pthread_create) after 1 call: through a gdb stub a "
                    "breakpoint another thread meets would end the program, so the rest of the run went "
                    "untraced; the bytes and the ending above are the whole run's",
                ),
            ],
        ),
    ]

    STOPPED = dataclasses.replace(
        report([printf(b"1")], []), ending=model.Ending(stopped_after=3.0, start=0.5)
    )
    CASES += [
        (
            "stopped by the job",
            dataclasses.replace(
                STOPPED, trace=dataclasses.replace(STOPPED.trace, complete=False, status=None)
            ),
            [
                (
                    "exit status",
                    "stopped by the job after 3.0 s: the program had not ended (--timeout); its start to "
                    "main, 0.5 s, not counted",
                ),
                ("stopped", "the calls above are those traced before the job stopped the program"),
            ],
        ),
        (
            "a run beside Wine's console",
            dataclasses.replace(report([printf(b"1")], [write(b"1", 1)]), real_run=False),
            [
                ("exit status", "0"),
                (
                    "the traced run:",
                    "Wine's debugger gave the program a console of its own, with no standard input; the "
                    "bytes above come from a run of their own",
                ),
            ],
        ),
    ]

    def test_cases(self):
        for what, found, rows in self.CASES:
            with self.subTest(what):
                end = page_of(job_of(found)).split('<dl class="facts end">')[1].split("</dl>")[0]
                cells = [html.unescape(c.split("</")[0]) for c in re.split(r"<d[td]>", end)[1:]]
                self.assertEqual(list(zip(cells[::2], cells[1::2])), rows)


class CreditedBytes(unittest.TestCase):
    """(what, the calls, the writes, each call placed on stdout's strip as
    (number, start, length)): a call is never credited with bytes it did
    not make."""

    CASES = [
        (
            "every call's bytes as the write carried them",
            TWO_NUMBERS,
            [write(b"10\r\n20\r\n", 4)],
            [(1, 0, 2), (2, 2, 2), (3, 4, 2), (4, 6, 2)],
        ),
        (
            "an untraced function's bytes after the first call",
            [printf(b"A\n"), printf(b"5")],
            [write(b"A\nhidden\n5", 2)],
            [(1, 0, 2)],
        ),
        (
            "another thread's bytes after the third",
            [printf(b"go\n"), printf(b"0"), printf(b"1"), printf(b"2")],
            [write(b"go\n01xxx2", 4)],
            [(1, 0, 3), (2, 3, 1), (3, 4, 1)],
        ),
        (
            "stdout = stderr: a printf of no stream on standard error's strip",
            [printf(b"out\n"), printf(b"err\n"), printf(b"more\n")],
            [write(b"err\n", 1, descriptor=2, during=True), write(b"out\nmore\n", 3)],
            [(1, 0, 4), (3, 4, 5)],
            [(2, 0, 4)],
        ),
        (
            "a call's bytes not read though it wrote some: the placing ends there",
            [printf(b"A\n"), printf(b"", result=3), printf(b"B\n")],
            [write(b"A\nxyzB\n", 3)],
            [(1, 0, 2)],
        ),
    ]

    def test_cases(self):
        for what, calls, writes, *placed in self.CASES:
            with self.subTest(what):
                (island,) = Elements(page_of(job_of(report(calls, writes)))).islands()
                for strip, expected in zip(island["strips"], placed):
                    spans = strip["c"]
                    self.assertEqual([tuple(spans[i : i + 3]) for i in range(0, len(spans), 3)], expected)


def system_write(data, descriptor=1, handle=0xC, more=0, calls_before=1):
    return model.SystemWrite("WriteFile", handle, descriptor, data, more, 1, False, False, calls_before)


class WhatReachedTheSystem(unittest.TestCase):
    """(what, a Windows program's system writes, its file, each system
    strip as (its name, its bytes, its writes' numbers)): every WriteFile,
    in its order, the file's bytes only where it holds just these."""

    CASES = [
        (
            "the program's own WriteFile on stdout's handle, before the C library's",
            [system_write(b"direct\n", None), system_write(b"windows only\r\n")],
            b"direct\nwindows only\r\n",
            [("stdout", "direct\nwindows only\r\n", (1, 2))],
        ),
        (
            "a handle no C library write names",
            [system_write(b"ok\r\n"), system_write(b"own", None, handle=0x20)],
            b"ok\r\n",
            [("stdout", "ok\r\n", (1,)), ("handle 0x20", "own", (2,))],
        ),
        (
            "bytes the tracer did not read, from a file that holds these writes",
            [system_write(b"ab", more=2)],
            b"abcd",
            [("stdout", "abcd", (1,))],
        ),
        (
            "a file whose bytes are not these writes': none of its bytes taken",
            [system_write(b"ab", more=2)],
            b"xbcd",
            [("stdout", "ab??", (1,))],
        ),
        (
            "a file that holds more than these writes: none of its bytes taken",
            [system_write(b"ab", more=2)],
            b"abcdef",
            [("stdout", "ab??", (1,))],
        ),
    ]

    def test_cases(self):
        for what, system, out, expected in self.CASES:
            with self.subTest(what):
                trace = model.Trace(system_writes=tuple(system), windows=True, complete=True)
                found = model.ProgramReport("w", "w.exe", "windows-i686", out, b"", model.Ending(0), trace)
                strips = [s for s in steps.strips(found) if s.system]
                self.assertEqual(
                    [
                        (
                            s.stream,
                            "".join("?" if b is None else chr(b) for b in s.data),
                            tuple(w.number for w in s.writes),
                        )
                        for s in strips
                    ],
                    expected,
                )


class TheBound(unittest.TestCase):
    """(what, the traced bytes, the file's, the bytes a strip holds, those
    counted past them): past its traced part a strip holds a fixed number
    of bytes, so that an endless run's page opens."""

    CASES = [
        (
            "a file far past the traced bytes",
            5,
            5 + steps.BEYOND_TRACED + 1000,
            5 + steps.BEYOND_TRACED,
            1000,
        ),
        ("a file within the bound", 5, 5 + 100, 105, 0),
    ]

    def test_cases(self):
        for what, traced, size, held, cut in self.CASES:
            with self.subTest(what):
                out = bytes(48 + i % 10 for i in range(size))
                found = report([printf(out[:traced])], [write(out[:traced], 1)], out, bound=1)
                strip = steps.stream_strip(found, "stdout", 1)
                self.assertEqual((len(strip.data), strip.cut), (held, cut))
                shown = Elements(page_of(job_of(found)))
                (island,) = shown.islands()
                self.assertEqual(
                    (len(island["strips"][0]["hex"]) // 2, island["strips"][0]["m"]), (held, cut)
                )
                self.assertEqual(
                    f"… {cut} more bytes, not shown" in "".join(shown.words),
                    bool(cut),
                    "the dump counts the rest",
                )


class TheDumpsLines(unittest.TestCase):
    def test_each_line_is_sixteen_bytes_at_its_offset_in_hex(self):
        out = bytes(range(0x41, 0x41 + 26)) + b"\n"
        found = report([printf(out)], [write(out, 1)], out)
        dump = html.unescape(page_of(job_of(found)).split('<pre class="dump">')[1].split("</pre>")[0])
        lines = dump.splitlines()
        self.assertTrue(lines[0].startswith("000000  41 42 43"), lines[0])
        self.assertTrue(lines[1].startswith("000010  51 52 53"), lines[1])
        self.assertTrue(lines[1].endswith("QRSTUVWXYZ\\n"), lines[1])


def key_of(found) -> list:
    """The lines that say what each strip's hex dump holds, strip by strip."""
    keys = page_of(job_of(found)).split('<div class="dump-key">')[1:]
    return [
        [html.unescape(item.split("</li>")[0]) for item in key.split("</ul>")[0].split("<li>")[1:]]
        for key in keys
    ]


class WhatTheDumpHolds(unittest.TestCase):
    """(what, the report, the lines over each hex dump): the dump is read
    without the script, and says what each run of its bytes is."""

    CASES = [
        (
            "a program killed with a byte in the buffer",
            replace(report([printf(b"1")], [], b""), ending=model.Ending(signal="SIGSEGV")),
            [
                [
                    "000000: put on the stream by the calls, left in the C library's buffer at the end: "
                    "no write carried them"
                ]
            ],
        ),
        (
            "a failed write, then one that reached the system",
            report(
                [printf(b"ab"), printf(b"c")],
                [write(b"ab", 1, result=-1, error="EBADF"), write(b"c", 2)],
                b"c",
            ),
            [
                [
                    "000000–000001: taken by a failed write(2): reached nothing",
                    "000002: reached the system by write(2)",
                ]
            ],
        ),
        (
            "a child's bytes in the file",
            report([printf(b"p\n")], [write(b"p\n", 1)], b"p\nc\n", forks=1),
            [
                [
                    "000000–000001: reached the system by write(2)",
                    "the file holds 4 bytes, not only these: a child process's too",
                ]
            ],
        ),
        (
            "a bound: the buffer when the tracing stopped, then the file",
            report([printf(b"1\n")], [], b"1\n2\n", bound=1),
            [
                [
                    "000000–000001: put on the stream by the calls, in the C library's buffer when the "
                    "tracing stopped: the rest of the run went untraced",
                    "000002–000003: from the file: written once the run went on untraced",
                ]
            ],
        ),
    ]

    def test_cases(self):
        for what, found, lines in self.CASES:
            with self.subTest(what):
                self.assertEqual(key_of(found), lines)


def windows_report(name, data):
    found = report([printf(data)], [write(data, 1)], name=name)
    system = (system_write(data.replace(b"\n", b"\r\n")),)
    return replace(found, trace=replace(found.trace, windows=True, system_writes=system))


def beside_words(natives, *columns) -> str:
    """The words of the side by side of natives and the columns beside them."""
    side = model.SideBySide("default", "this machine", tuple(columns), with_block=False)
    page = page_of(job_of(*natives, side_by_side=side))
    return " ".join(" ".join(Elements(page.split('<section class="beside"')[1]).words).split())


def column(preset, *programs, windows=False, **fields):
    return model.PlatformColumn(preset, preset, windows, tuple(programs), **fields)


class ThePlatformsSideBySide(unittest.TestCase):
    """(what, this machine's programs, the columns beside, words the side by
    side says, words it does not): in the text's side by side's words."""

    CASES = [
        (
            "each Windows program's writes that reached the system",
            [report([], name="a"), report([], name="b")],
            [column("windows-i686", windows_report("a", b"a\n"), windows_report("b", b"bb\n"), windows=True)],
            [
                "1 write of 3 bytes reaching the system through kernelbase: 61 0d 0a",
                "1 write of 4 bytes reaching the system through kernelbase: 62 62 0d 0a",
            ],
            [],
        ),
        (
            "a source that did not build here",
            [model.not_built("d", "d.cpp", "default", "error: expected ';'")],
            [column("linux-i686", report([printf(b"1")], [write(b"1", 1)], name="d"))],
            ["did not build: error: expected ';'"],
            ["not read"],
        ),
        (
            "a program of this machine's only, named as an executable beside a source",
            [report([], name="s"), report([], name="e")],
            [column("linux-i686", report([], name="s"))],
            ["this machine's only: e (named as executables, not sources: no other platform has them)"],
            ["not read"],
        ),
        (
            "bytes past those a cell shows are counted, and short bytes are all shown",
            [report([], out=b"x" * 600, name="l"), report([], out=b"y" * 8, name="s")],
            [column("linux-i686", report([], out=b"x" * 600, name="l"), report([], out=b"y" * 8, name="s"))],
            ["… (88 more bytes)"],
            ["(-"],
        ),
        (
            "nothing left out and nothing unread: no row of notes",
            [report([], name="s")],
            [column("linux-i686", report([], name="s"))],
            [],
            ["not shown, and what could not be read"],
        ),
        (
            "this machine's ending",
            [replace(report([], name="k"), ending=model.Ending(signal="SIGSEGV"))],
            [column("linux-i686", report([], name="k"))],
            ["exit status killed by SIGSEGV (shell status 139)"],
            [],
        ),
        (
            "a Windows file that is its own _write's bytes with each 0a as 0d 0a: text mode said",
            [report([], out=b"a\n", name="w")],
            [column("windows-i686", replace(windows_report("w", b"b\n"), out=b"b\r\n"), windows=True)],
            ["text mode"],
            [],
        ),
        (
            "a Windows file whose 0a did not become 0d 0a: no text mode said",
            [report([], out=b"b\n", name="w")],
            [column("windows-i686", replace(windows_report("w", b"b\n"), out=b"c\n"), windows=True)],
            [],
            ["text mode"],
        ),
        (
            "a run let go at its first thread, compared up to it",
            [report([printf(b"1"), printf(b"2")], name="t")],
            [column("linux-aarch64", report([printf(b"1")], name="t", thread_started="pthread_create"))],
            ["1 call before its first thread, as natively, the rest untraced"],
            ["NOT as natively"],
        ),
        (
            "platforms left out: one line names them, no column of theirs",
            [report([], name="s")],
            [
                column("linux-i686", report([], name="s")),
                column("linux-s390x", not_shown="not built"),
                column("windows-x64", not_shown="not built", windows=True),
            ],
            ["not shown: not built: linux-s390x, windows-x64"],
            ["not shown "],
        ),
        (
            "what read each platform's calls, in its cell",
            [report([printf(b"1")], [write(b"1", 1)], name="s")],
            [
                column(
                    "linux-i686",
                    replace(report([printf(b"1")], [write(b"1", 1)], name="s"), reader="the recorder"),
                )
            ],
            ["as natively, 1 write of 1 byte; read by the recorder", "1 write of 1 byte; read by gdb"],
            ["each platform's debugger"],
        ),
        (
            "a platform left out says why",
            [report([], name="s")],
            [column("linux-i686", report([], name="s")), column("linux-s390x", not_shown="not built")],
            ["not shown: not built"],
            [],
        ),
    ]

    def test_cases(self):
        for what, natives, columns, said, unsaid in self.CASES:
            with self.subTest(what):
                words = beside_words(natives, *columns)
                self.assertEqual([w for w in said if w not in words], [])
                self.assertEqual([w for w in unsaid if w in words], [])


class WhenAWriteCame(unittest.TestCase):
    """(the write, the words of its row)."""

    CASES = [
        (write(b"a", 0), "before the first call"),
        (write(b"a", 2, during=True), "inside call 3"),
        (write(b"a", 2), "after call 2, before call 3"),
        (write(b"a", 4), "after call 4"),
        (replace(write(b"a", 4), after_main=True), "after main had returned"),
    ]

    def test_cases(self):
        for found, words in self.CASES:
            with self.subTest(words):
                self.assertEqual(page_tables.when_words(found, 4), words)


class TheDataIsland(unittest.TestCase):
    CASES = ["</script>", "<!--<script>", "a & b", "]]>", "\u2028 \u2029", "\\u003c", '"quoted"']

    def test_no_string_ends_it_and_each_reads_back(self):
        for value in self.CASES:
            with self.subTest(value):
                made = str(page.island({"words": value}))
                self.assertFalse(set(made) & set("<>&"))
                self.assertEqual(json.loads(made), {"words": value})

    def test_its_bytes_exactly(self):
        """Compact JSON, every key in its order, each character as itself
        but those three: a page's bytes are the same however its data is
        encoded."""
        data = {"key": "x", "n": 2, "é": [1, None, 2.5, True], "s": {"b": [], "a": "</a>"}, "none": None}
        made = str(page.island(dict(data)))
        expected = '{"key":"x","n":2,"é":[1,null,2.5,true],"s":{"b":[],"a":"\\u003c/a\\u003e"},"none":null}'
        self.assertEqual(made, expected)

    def test_a_page_s_island_reads_back_as_its_program_s_bytes(self):
        found = Elements(page_of(job_of(report([printf(HOSTILE.encode())], [write(HOSTILE.encode(), 1)]))))
        (island,) = found.islands()
        self.assertEqual(island["strips"][0]["hex"], HOSTILE.encode().hex())
        self.assertEqual(island["strips"][0]["f"], [0, len(HOSTILE), len(HOSTILE)])


class SourceLinesInTheData(unittest.TestCase):
    """Each call's line as its file's index and its number, and each file
    the calls name as it is now: read, newer than the program, or not read."""

    def test_cases(self):
        with tempfile.TemporaryDirectory() as scratch:
            files = {name: os.path.join(scratch, "src", name) for name in ("a.cpp", "b.hpp", "gone.cpp")}
            os.makedirs(os.path.dirname(files["a.cpp"]))
            written = (("a.cpp", "int main() {\r\n    f();\n}"), ("b.hpp", "inline void f() {}\n"))
            for name, content in written:
                with open(files[name], "w", encoding="utf-8", newline="") as stream:
                    stream.write(content)
            program = os.path.join(scratch, "prog")
            open(program, "w", encoding="ascii").close()
            os.utime(files["a.cpp"], (1_000_000, 1_000_000))
            os.utime(program, (2_000_000, 2_000_000))
            os.utime(files["b.hpp"], (3_000_000, 3_000_000))
            calls = [
                printf(b"1", source=files["a.cpp"], line=2),
                printf(b"2"),
                printf(b"3", source=files["b.hpp"], line=1),
                printf(b"4", source=files["gone.cpp"], line=9),
                printf(b"5", source=files["a.cpp"], line=2),
            ]
            made = replace(report(calls, [write(b"12345", 5)]), path=program)
            (island,) = Elements(page_of(job_of(made))).islands()
        places = island["lines"]["places"]
        self.assertEqual(places, [{"file": 0, "line": 2}, {"file": 1, "line": 1}, {"file": 2, "line": 9}])
        self.assertEqual(island["lines"]["calls"], [0, None, 1, 2, 0])
        changed = "changed since the program was built: its lines may not be those the program was built from"
        self.assertEqual(
            island["sources"],
            [
                {
                    "path": files["a.cpp"],
                    "shown": "a.cpp",
                    "lines": ["int main() {", "    f();", "}"],
                    "note": "",
                },
                {"path": files["b.hpp"], "shown": "b.hpp", "lines": ["inline void f() {}"], "note": changed},
                {
                    "path": files["gone.cpp"],
                    "shown": "gone.cpp",
                    "lines": [],
                    "note": "not read: No such file or directory",
                },
            ],
        )

    def test_no_call_with_a_line_none_at_all(self):
        (island,) = Elements(page_of(job_of(report([printf(b"1")], [write(b"1", 1)])))).islands()
        self.assertEqual((island["lines"], island["sources"]), (None, []))


def block_report(after_changes=(), address=0x555555558020):
    layout = data_block.layout()
    after = bytearray(layout.expected_after(address))
    for offset, value in after_changes:
        after[offset] = value
    found = report([], name="data-block")
    return replace(found, block_wanted=True, block=data_block.Block(layout.start, bytes(after), address))


def text_marks(found) -> set:
    """The offsets of the bytes the text report marks changed, [xx]."""
    marked = set()
    rows = text.block_lines(found, Painter(False))[2:-2]
    for line, field in zip(rows, data_block.layout().fields):
        after = line.split("  ")
        cells = next(cell for cell in after if "[" in cell) if "[" in line else ""
        marked |= {field.offset + i for i, b in enumerate(cells.split()) if b.startswith("[")}
    return marked


class TheBlock(unittest.TestCase):
    """(what main did, the bytes changed besides): the page marks exactly
    the cells the text report marks, and the word at L6 as four cells."""

    CASES = [
        ("as the kit's main leaves it", (), 0x555555558020),
        ("an address whose bits 8 to 15 are zero: L1 kept", (), 0x5500020030),
        ("a byte of the 100 zeros changed", ((60, 0x7F),), 0x555555558020),
        ("the word tripled back to its start", ((10, 0x41), (12, 0x01)), 0x555555558020),
    ]

    def test_cases(self):
        for what, changes, address in self.CASES:
            with self.subTest(what):
                found = block_report(changes, address)
                cells = Elements(page_of(job_of(found))).of_class("block-cell")
                changed = {int(c["data-offset"]) for c in cells if "changed" in c["class"].split()}
                self.assertEqual(changed, text_marks(found))
                self.assertEqual(
                    changed,
                    {i for i, (a, b) in enumerate(zip(found.block.before, found.block.after)) if a != b},
                )
                self.assertEqual(len(cells), 125)
                self.assertEqual(
                    [int(c["data-offset"]) for c in cells if "word" in c["class"].split()],
                    list(data_block.layout().word_offsets),
                )
                rewritten = {int(c["data-offset"]) for c in cells if "rewritten" in c["class"].split()}
                self.assertEqual(rewritten, held_again(found))


def held_again(found) -> set:
    """The offsets of the bytes the text report says main wrote with the value they held."""
    offsets = set()
    for row, field in zip(
        render_block.block_label_rows(found.block, Painter(False)), data_block.layout().fields
    ):
        said = re.search(r"(?:byte ([0-9, ]+) )?written with the value it held", row[-1])
        if said:
            places = [0] if said.group(1) is None else [int(p) for p in said.group(1).split(", ")]
            offsets |= {field.offset + place for place in places}
    return offsets


@dataclass(frozen=True)
class Instruction:
    address: int
    text: str
    role: str = ""
    target: str = ""
    relocations: tuple = ()


@dataclass(frozen=True)
class RoutineCode:
    routine: str
    instructions: tuple
    calls: tuple
    extra: str = ""
    findings: tuple = ()
    linked_into: str = ""
    linked: tuple = ()
    no_lines: str = ""


@dataclass(frozen=True)
class MachineCode:
    preset: str
    title: str
    routines: tuple = ()
    not_read: str = ""


PRINT_INT = RoutineCode(
    "print_int",
    (
        Instruction(0, "movl %fs:0, %esi", "slot", "", ("R_X86_64_TPOFF32 vemla::operand",)),
        Instruction(
            0x11, "jmp 0x16 <vemla::print_int()+0x16>", "call", "printf", ("R_X86_64_PLT32 printf-0x4",)
        ),
        Instruction(0x16, "calll __main", "extra", "__main"),
    ),
    ("printf", "__main"),
    extra="__main: MinGW's start-up",
)


class MachineCodeLinked(unittest.TestCase):
    """(the job's machine code, the ids of the routines drawn, where the
    first call's row links)."""

    CASES = [
        ("none read", (), [], []),
        (
            "print_int's code",
            (MachineCode("default", "this machine", (PRINT_INT,)),),
            ["~code-default-print_int"],
            ["#~code-default-print_int"],
        ),
        (
            "another preset's code only",
            (MachineCode("linux-i686", "32-bit x86 Linux", (PRINT_INT,)),),
            ["~code-linux-i686-print_int"],
            [],
        ),
    ]

    def test_cases(self):
        for what, codes, drawn, linked in self.CASES:
            with self.subTest(what):
                calls = [printf(b"7", routine="print_int"), printf(b"\n", routine="")]
                found = Elements(page_of(job_of(report(calls, [write(b"7\n", 2)]), machine_code=codes)))
                self.assertEqual([a["id"] for a in found.of_class("routine")], drawn)
                links = [
                    a["href"]
                    for tag, a in found.elements
                    if tag == "a" and a.get("href", "").startswith("#~code-default-")
                ]
                self.assertEqual(links, linked)
                marks = [a["class"] for tag, a in found.elements if tag == "tr" and a.get("class")]
                self.assertEqual(marks, ["slot", "call", "extra"] if drawn else [])

    def test_a_job_from_before_the_field_is_drawn(self):
        @dataclass(frozen=True)
        class OlderJob:
            sections: tuple
            side_by_side: object = None
            by_platform: bool = False

        found = Elements(page_of(OlderJob(job_of(report(TWO_NUMBERS, [write(b"10\r\n20\r\n", 4)])).sections)))
        self.assertFalse(found.of_class("machine-code"))


class Addresses(unittest.TestCase):
    """(the sections' programs' NAMEs, their parts' keys: #KEY/STEP)."""

    CASES = [
        ("plain names", [["two-numbers", "a_b.c+1"]], ["two-numbers", "a_b.c+1"]),
        ("a NAME no address holds as it is", [["x y", "</a>"]], ["program-1", "program-2"]),
        ("each platform's section", [["hello"], ["hello"]], ["hello", "hello@linux-i686"]),
    ]

    def test_cases(self):
        presets = ["default", "linux-i686"]
        for what, names, keys in self.CASES:
            with self.subTest(what):
                sections = tuple(
                    model.Section(presets[i], "", "gdb", "", tuple(report([], name=n) for n in group))
                    for i, group in enumerate(names)
                )
                job = model.JobReport(sections, by_platform=len(sections) > 1)
                found = Elements(page_of(job))
                self.assertEqual([a["id"] for a in found.of_class("program")], keys)
                self.assertEqual(list(page.program_keys(job).values()), keys)

    def test_the_doc_s_addresses_lead_to_a_program(self):
        # --platform all's sections, where linux-i686 and linux-s390x are built.
        sections = tuple(
            model.Section(preset, "", "gdb-multiarch", "qemu", (report([], name="hello"),))
            for preset in ("linux-i686", "linux-s390x")
        )
        keys = set(page.program_keys(model.JobReport(sections, by_platform=True)).values())
        with open(DOC, encoding="utf-8") as stream:
            addresses = re.findall(r"`(?:road\.html#)?([A-Za-z0-9_.+-]+@[a-z0-9-]+)/[0-9]+`", stream.read())
        self.assertTrue(addresses, "the doc shows a section's address")
        self.assertEqual([a for a in addresses if a not in keys], [])


class Rows(HTMLParser):
    """Each row of the body of each table of a page, by the table's class:
    (the row's class, its cells' words, the links in it)."""

    def __init__(self, html: str):
        super().__init__(convert_charrefs=True)
        self.tables, self.kind, self.row = {}, None, None
        self.feed(html)

    def handle_starttag(self, tag, attributes):
        attributes = dict(attributes)
        if tag == "table":
            self.kind = attributes.get("class", "")
            self.tables[self.kind] = []
        elif tag == "tr" and self.kind is not None:
            self.row = (attributes.get("class", ""), [], [])
        elif tag == "td" and self.row:
            self.row[1].append("")
        elif tag == "a" and self.row:
            self.row[2].append(attributes["href"])

    def handle_endtag(self, tag):
        if tag == "tr" and self.row:
            if self.row[1]:  # not the head's
                self.tables[self.kind].append((self.row[0], tuple(self.row[1]), tuple(self.row[2])))
            self.row = None
        elif tag == "table":
            self.kind = None

    def handle_data(self, data):
        if self.row and self.row[1]:
            self.row[1][-1] += data


def unpacked(rows) -> list:
    """The rows the script draws from the data island's words and cells."""
    words, cells, width = rows["words"], rows["cells"], rows["width"]
    return [tuple(words[place] for place in cells[at : at + width]) for at in range(0, len(cells), width)]


def note_words(html_page: str, kind: str) -> str:
    """The words of the note over a table, or "" where there is none."""
    found = re.search(f'<p class="rows-note" data-rows="{kind}">(.*?)</p>', html_page)
    return " ".join(html.unescape(re.sub("<[^>]+>", " ", found.group(1))).split()) if found else ""


DRAWN = page_tables.ROWS_DRAWN
CODE = (MachineCode("default", "this machine", (RoutineCode("print_int", (), ()),)),)


def numbered_calls(count: int, killed_last: bool = False) -> list:
    """count calls, each its own bytes, every other one print_int's; the
    last one killed inside the call where asked."""
    calls = [printf(str(n).encode(), routine="print_int" if n % 2 else "") for n in range(1, count + 1)]
    if killed_last:
        calls[-1] = replace(calls[-1], returned=False, result=None, produced=None, signal="SIGSEGV")
    return calls


class TheWindowOfRows(unittest.TestCase):
    """(what, the calls, the step numbers of the calls table's rows in the
    HTML, the note over it): a run of more calls than a table holds has its
    first rows in the HTML and every call's cells in the data island, as
    the text report words them."""

    CALLS_NOTE = (
        f"Calls 1 to {DRAWN} of the {DRAWN + 1} traced are drawn here. The others are not drawn here: "
        "the JSON report (--format json) has every call. Stepping to a call (previous and next, the slider, "
        f"the arrow keys, an address such as #prog/{DRAWN + 1}), or choosing one of its bytes on a strip, "
        "draws the rows around it; the JSON report (--format json) has every call."
    )
    CASES = [
        ("a run of a few calls: every row, no note", numbered_calls(3), [1, 2, 3], ""),
        ("a run of as many calls as a table holds", numbered_calls(DRAWN), list(range(1, DRAWN + 1)), ""),
        (
            "one call more, killed inside it: the first rows, and a note",
            numbered_calls(DRAWN + 1, killed_last=True),
            list(range(1, DRAWN + 1)),
            CALLS_NOTE,
        ),
    ]

    def test_cases(self):
        for what, calls, numbers, note in self.CASES:
            with self.subTest(what):
                found = report(calls, [write(b"".join(c.produced or b"" for c in calls), len(calls))])
                made = page_of(job_of(found, machine_code=CODE))
                rows = Rows(made).tables["calls"]
                self.assertEqual([int(cells[0]) for _, cells, _ in rows], numbers)
                (island,) = Elements(made).islands()
                told = render.call_rows(found.trace, Painter(False))
                self.assertEqual(unpacked(island["calls"]), told, "every call, as the text report words it")
                self.assertEqual([cells[1:] for _, cells, _ in rows], told[: len(numbers)])
                self.assertEqual(note_words(made, "calls"), note)
                self.assertEqual(
                    [self.island_row(island["calls"], n) for n in numbers],
                    [(mark, links) for mark, _, links in rows],
                    "the island marks and links each call as its row does",
                )
                self.assertEqual(island["calls"]["no_return"], [len(calls)] if note else [])

    @staticmethod
    def island_row(calls, number) -> tuple:
        link = calls["targets"][calls["links"][number - 1]] if calls["links"] else ""
        return "no-return" if number in calls["no_return"] else "", ("#" + link,) if link else ()

    def test_a_long_table_of_writes(self):
        calls = numbered_calls(DRAWN + 1)
        found = report(calls, [write(c.produced, n - 1, during=True) for n, c in enumerate(calls, 1)])
        made = page_of(job_of(found))
        (island,) = Elements(made).islands()
        rows = Rows(made).tables["writes"]
        self.assertEqual([cells for _, cells, _ in rows], unpacked(island["writes"]["writes"])[:DRAWN])
        self.assertEqual(
            [cells[:4] for cells in unpacked(island["writes"]["writes"])[DRAWN - 1 :]],
            [
                (str(DRAWN), "write(1, 4 bytes)", f"inside call {DRAWN}", "31 30 30 30"),
                (str(DRAWN + 1), "write(1, 4 bytes)", f"inside call {DRAWN + 1}", "31 30 30 31"),
            ],
        )
        self.assertEqual(
            note_words(made, "writes"),
            f"Writes 1 to {DRAWN} of the {DRAWN + 1} traced are drawn here. The others are not drawn here: "
            "the JSON report (--format json) has every write. Each step draws the rows of the writes that "
            "carried the chosen call's bytes, or else of the latest write to have come; the JSON report "
            "(--format json) has every write.",
        )


def island_of(found) -> dict:
    (found_island,) = Elements(page_of(job_of(found))).islands()
    return found_island


def header_of(made: str, kind: str) -> list:
    table = made.split(f'<table class="{kind}">')[1].split("</thead>")[0]
    return re.findall(r'<th scope="col">([^<]*)</th>', table)


def title_of(made: str) -> str:
    return html.unescape(made.split("<title>")[1].split("</title>")[0])


def caption_hidden_part(made: str) -> str:
    """The calls' caption's words a page without its script keeps hidden."""
    caption = made.split("<caption>The calls")[1].split("</caption>")[0]
    return re.findall(r'<span class="with-script" hidden>([^<]*)</span>', caption)[0]


TEXT_MODE = windows_report("w", b"a\nb\n")
WRITTEN_BY_TWO = report(
    [printf(b"a"), printf(b"b", thread=2)], [write(b"a", 1), replace(write(b"b", 2), thread=2)]
)
FAILED = report([printf(b"gone")], [write(b"gone", 1, result=-1, error="EBADF")], b"")


class TheTrialsFaults(unittest.TestCase):
    """(what a trial found wrong, the report, what is read of its page,
    what it is now): each as the learner meets it."""

    CASES = [
        (
            "the title names the programs shown",
            [report([], name="hello"), report([], name="two-numbers")],
            title_of,
            "hello, two-numbers: the road of every byte (vemla)",
        ),
        (
            "a write of one thread, no outcome: no column of either",
            [report([printf(b"a")], [write(b"a", 1)])],
            lambda made: header_of(made, "writes"),
            ["write", "call", "when", "bytes"],
        ),
        (
            "writes of two threads: their column",
            [WRITTEN_BY_TWO],
            lambda made: header_of(made, "writes"),
            ["write", "thread", "call", "when", "bytes"],
        ),
        (
            "a failed write: the outcome column",
            [FAILED],
            lambda made: header_of(made, "writes"),
            ["write", "call", "when", "outcome", "bytes"],
        ),
        (
            "choosing a call to step to it is said only where the script steps",
            [report([printf(b"a")], [write(b"a", 1)])],
            caption_hidden_part,
            ": choose one to step to it",
        ),
        (
            "the 0d Windows' text mode put before each 0a, on the WriteFile strip",
            [TEXT_MODE],
            lambda made: [strip["tm"] for strip in Elements(made).islands()[0]["strips"]],
            [[], [1, 4]],
        ),
        (
            "the 0d Windows' text mode put in, said over the dump",
            [TEXT_MODE],
            lambda made: [line for key in key_of(TEXT_MODE) for line in key if "text mode" in line],
            ["the 0d at 000001, 000004: put there by Windows' text mode before a line feed"],
        ),
        (
            "a byte more stored than kept: one byte, not bytes",
            [report([replace(scanf(b"abc"), more=1)])],
            lambda made: Elements(made).islands()[0]["reads"]["1"],
            "stored 61 62 63 … (1 more byte)",
        ),
        (
            "a write's one byte past those shown",
            [report([printf(b"x" * 49)], [write(b"x" * 49, 1)])],
            lambda made: unpacked(Elements(made).islands()[0]["writes"]["writes"])[0][-1],
            " ".join(["78"] * 48) + " … (1 more byte)",
        ),
    ]

    def test_cases(self):
        for what, reports, read, expected in self.CASES:
            with self.subTest(what):
                self.assertEqual(read(page_of(job_of(*reports))), expected)


EXIT = "the C library's flush at exit wrote out what the buffer still held"
UNTRACED = "by a function the job does not read: fclose, perror, write(2) itself or another"


class TheWritesOfEachStep(unittest.TestCase):
    """(what, the calls, the writes, each write's (step, words, cause)): a
    write belongs to the step in which it happens, a write between calls
    to the next call's step, and the step says it, with why it came as
    the model tells it."""

    CASES = [
        (
            "held until main returned: the run's end",
            TWO_NUMBERS,
            [write(b"10\r\n20\r\n", 4, after_main=True)],
            [(5, "write 1 carried 8 bytes to the system after main had returned", EXIT)],
        ),
        (
            "a flush between calls: the next call's step says it",
            [printf(b"a"), printf(b"b")],
            [write(b"a", 1), write(b"b", 2, after_main=True)],
            [
                (
                    2,
                    "write 1 carried 1 byte to the system after call 1, before call 2",
                    f"between calls 1 and 2, {UNTRACED}",
                ),
                (3, "write 2 carried 1 byte to the system after main had returned", EXIT),
            ],
        ),
        (
            "inside a call, its buffer full",
            [replace(printf(b"abcd"), buffering="full", buffer_size=4)],
            [write(b"abcd", 0, during=True)],
            [
                (
                    1,
                    "write 1 carried 4 bytes to the system inside call 1",
                    "the buffer was full (4 bytes), in call 1, printf",
                )
            ],
        ),
        (
            "a failed write",
            [printf(b"gone")],
            [write(b"gone", 1, result=-1, error="EBADF")],
            [
                (
                    2,
                    "write 1 failed (EBADF) after call 1: its 4 bytes reached nothing",
                    f"after call 1, the last traced, {UNTRACED}",
                )
            ],
        ),
        (
            "a short write",
            [printf(b"abcd")],
            [write(b"abcd", 1, result=2), write(b"cd", 1)],
            [
                (
                    2,
                    "write 1 carried 2 of its 4 bytes to the system after call 1",
                    f"after call 1, the last traced, {UNTRACED}",
                ),
                (
                    2,
                    "write 2 carried 2 bytes to the system after call 1",
                    f"after call 1, the last traced, {UNTRACED}",
                ),
            ],
        ),
    ]

    def test_cases(self):
        for what, calls, writes, expected in self.CASES:
            with self.subTest(what):
                events = island_of(report(calls, writes))["events"]
                self.assertEqual([(e["k"], e["w"], e.get("cause")) for e in events], expected)


def fgets(stored, start, end, result=1):
    stream = protocol.Argument("stream", address=0x1000, name="stdin")
    return protocol.Call(
        1,
        "fgets",
        "fgets",
        "read_str",
        "main",
        (stream,),
        result,
        reads=True,
        stored=stored,
        input_from=start,
        input_to=end,
    )


def read_int(stored, start, end):
    return replace(scanf(stored), input_from=start, input_to=end)


def given(calls, data: bytes, at_return=None):
    found = report(calls, [], b"", input_at_main_return=at_return)
    return replace(found, input=data)


class TheInputStrip(unittest.TestCase):
    """(what, the report, how far the reads had taken standard input at each
    step, the runs no traced read took, the lines over its dump, the note
    over its strip): the places are the reads', never guessed."""

    CASES = [
        (
            "the line break scanf leaves, then fgets takes",
            given([read_int(b"\x29\0\0\0", 0, 2), fgets(b"\n\0", 2, 3)], b"41\n", at_return=3),
            [0, 2, 3, 3],
            [],
            ["000000–000001: taken by call 1", "000002: taken by call 2"],
            "",
        ),
        (
            "no place found: not known from the read on",
            given([scanf(b"\x29\0\0\0"), fgets(b"\n\0", None, None)], b"41\n"),
            [0, None, None, None],
            [],
            ["000000–000002: not known whether the program read it"],
            "unchecked: standard input from call 1 on is not checked against the reads: the reader found no "
            "place for it in standard input",
        ),
        (
            "bytes no traced read took, between two reads",
            given([read_int(b"\x01\0\0\0", 0, 1), fgets(b"c\0", 3, 4)], b"1 bc\n", at_return=4),
            [0, 1, 4, 4],
            [1, 3],
            [
                "000000: taken by call 1",
                "000001–000002: taken by no traced read",
                "000003: taken by call 2",
                "000004: left unread at the end",
            ],
            "untraced: 2 bytes of standard input that no traced read took, between calls 1 and 2: taken by a "
            "function the job does not read 20 62",
        ),
        (
            "what the reads left at the end",
            given([fgets(b"ab\n\0", 0, 3)], b"ab\ncd", at_return=3),
            [0, 3, 3],
            [],
            ["000000–000002: taken by call 1", "000003–000004: left unread at the end"],
            "",
        ),
    ]

    def test_cases(self):
        for what, found, taken, untraced, key, note in self.CASES:
            with self.subTest(what):
                data = island_of(found)["input"]
                self.assertEqual((data["t"], data["un"], data["hex"]), (taken, untraced, found.input.hex()))
                made = page_of(job_of(found))
                self.assertEqual(key_of(found)[0], key)
                notes = re.findall(r'<p class="strip-note">([^<]*)</p>', made)
                self.assertEqual(html.unescape(notes[0]) if note else notes, note or [])

    def test_no_input_and_no_read_no_strip(self):
        self.assertIsNone(island_of(report([printf(b"a")], [write(b"a", 1)]))["input"])


def on_file(address, produced):
    stream = protocol.Argument("stream", address=address)
    return printf(produced, protocol.Argument("format", text="%s"), stream, function="fprintf", routine="")


@dataclass(frozen=True)
class StreamFact:
    """A stream as the model's stream facts will give it."""

    name: str
    descriptor: int


@dataclass(frozen=True)
class WithStreams(model.ProgramReport):
    streams: tuple = ()


class EveryStreamAStrip(unittest.TestCase):
    """(what, the report, each strip as (its name, its bytes, its calls,
    its writes), each step's buffer of the last strip): a file the program
    opened has its strip, its FILE's calls placed on it."""

    CASES = [
        (
            "a file's fprintf, written by its fflush",
            report(
                [printf(b"o\n"), on_file(0x5000, b"3 lines\n")], [write(b"3 lines\n", 2, 3), write(b"o\n", 2)]
            ),
            [("stdout", b"o\n", (1,), (2,)), ("descriptor 3", b"3 lines\n", (2,), (1,))],
            ["", "", "3 lines\n", ""],
        ),
        (
            "two files, each its FILE's calls",
            report(
                [on_file(0x5000, b"a"), on_file(0x6000, b"b"), on_file(0x5000, b"c")],
                [write(b"b", 3, 4), write(b"ac", 3, 3)],
            ),
            [("descriptor 3", b"ac", (1, 3), (2,)), ("descriptor 4", b"b", (2,), (1,))],
            ["", "", "b", "b", ""],
        ),
        (
            "a descriptor the program wrote to itself: its writes alone",
            report([], [write(b"raw\n", 0, 9)]),
            [("descriptor 9", b"raw\n", (), (1,))],
            [None, None],
        ),
        (
            "the model's name for a file's stream",
            WithStreams(
                **{
                    f.name: getattr(report([on_file(0x5000, b"x")], [write(b"x", 1, 3)]), f.name)
                    for f in dataclasses.fields(model.ProgramReport)
                },
                streams=(StreamFact("results.txt", 3),),
            ),
            [("results.txt", b"x", (1,), (1,))],
            ["", "x", ""],
        ),
    ]

    def test_cases(self):
        for what, found, expected, buffers in self.CASES:
            with self.subTest(what):
                laid = steps.strips(found)
                self.assertEqual(
                    [
                        (
                            s.stream,
                            bytes(s.data),
                            tuple(c.number for c in s.calls),
                            tuple(w.number for w in s.writes),
                        )
                        for s in laid
                    ],
                    expected,
                )
                strip = laid[-1]
                shown = [
                    steps.state(strip, step).buffer for step in steps.steps(strip, len(found.trace.calls))
                ]
                self.assertEqual([None if b is None else bytes(b).decode() for b in shown], buffers)
                self.assertIn(f"{strip.stream}", "".join(Elements(page_of(job_of(found))).words))


def at_terminal(found):
    """The same report, of a run at a terminal."""
    return replace(found, terminal=True)


PROMPTED = replace(
    report(
        [printf(b"Age? "), read_int(b"\x29\0\0\0", 0, 2), fgets(b"\n\0", 2, 3), printf(b"41\n")],
        [write(b"Age? ", 1, during=True), write(b"41\n", 4, after_main=True)],
    ),
    input=b"41\nBob\n",
)


class TheConsole(unittest.TestCase):
    """(what, the report, the console's pieces as (step, stream, bytes)):
    what reached the system on stdout and stderr in its order, each at its
    write's step, and at a terminal each typed line at its first read's."""

    CASES = [
        (
            "stdout and stderr in the order they came; no file's bytes",
            report(
                [printf(b"o"), on_stream("stderr", b"e"), on_file(0x5000, b"f")],
                [write(b"e", 1, 2, during=True), write(b"f", 3, 3), write(b"o", 3, after_main=True)],
            ),
            [(2, "e", b"e"), (4, "o", b"o")],
        ),
        ("not at a terminal: nothing typed is echoed", PROMPTED, [(2, "o", b"Age? "), (5, "o", b"41\n")]),
        (
            "at a terminal: the line typed, echoed at the first read that took of it, after its prompt",
            at_terminal(PROMPTED),
            [(2, "o", b"Age? "), (2, "i", b"41\n"), (5, "o", b"41\n")],
        ),
        (
            "a failed write reached nothing",
            FAILED,
            [],
        ),
        ("Windows: what reached the system, text mode's 0d among it", TEXT_MODE, [(2, "o", b"a\r\nb\r\n")]),
    ]

    def test_cases(self):
        for what, found, pieces in self.CASES:
            with self.subTest(what):
                screen = island_of(found)["console"]
                self.assertEqual([(p[0], p[1], bytes.fromhex(p[2])) for p in screen["p"]], pieces)

    def test_the_bytes_past_those_held_are_counted_from_their_step(self):
        calls = [printf(b"x" * 40000), printf(b"y" * 40000), printf(b"z" * 10)]
        writes = [write(c.produced, n, during=True) for n, c in enumerate(calls)]
        screen = island_of(report(calls, writes))["console"]
        self.assertEqual(([p[0] for p in screen["p"]], screen["cut_step"], screen["cut"]), ([1, 2], 3, 10))

    def test_a_terminal_s_input_of_no_place_is_said_not_shown(self):
        found = at_terminal(replace(report([scanf(b"\x29\0\0\0")]), input=b"41\n"))
        self.assertEqual(
            island_of(found)["console"]["note"],
            "what was typed is not shown from call 1 on: its place in the input is not known",
        )


SOURCE_LINES = ["int main() {", "    read_int(); // " + HOSTILE, "}"]


class TheSourcePane(unittest.TestCase):
    """(what, the calls' (source, line), the pane's words without lines):
    the pane has its lines where a call names a readable source, each
    line's text as data only; else it says so in one line."""

    def test_cases(self):
        with tempfile.TemporaryDirectory() as scratch:
            source = os.path.join(scratch, "reads.cpp")
            with open(source, "w", encoding="utf-8") as stream:
                stream.write("\n".join(SOURCE_LINES) + "\n")
            gone = os.path.join(scratch, "gone.cpp")
            cases = [
                ("each call's line, from the source as it is", [(source, 2), ("", 0), (source, 3)], []),
                ("no call names a line: the pane says so in one line", [("", 0)], ["no source lines"]),
                ("a source that cannot be read", [(gone, 2)], ["no source lines"]),
            ]
            for what, lines, said in cases:
                with self.subTest(what):
                    calls = [replace(printf(b"a"), source=path, line=line) for path, line in lines]
                    made = page_of(
                        job_of(report(calls, [write(b"a" * len(calls), len(calls), after_main=True)]))
                    )
                    self.assertEqual(re.findall(r'<p class="no-source">([^<]*)</p>', made), said)
                    self.assertNotIn("<img", made)
                    (island,) = Elements(made).islands()
                    if not said:
                        self.assertEqual(island["sources"][0]["lines"], SOURCE_LINES)
                        self.assertEqual(island["lines"]["calls"], [0, None, 1])


class TwoRunsOfOneProgram(unittest.TestCase):
    """(what, the section's reports, each program part's (id, the run its
    tab names), the tabs): a program run to a file and at a terminal is
    one switch of two tabs, each run with its own address."""

    FILE = report([printf(b"a")], [write(b"a", 1)], name="hello")

    CASES = [
        (
            "to a file and at a terminal: a switch",
            [FILE, at_terminal(FILE)],
            [("hello", "to a file"), ("hello+terminal", "at a terminal")],
            [("hello", "true", "to a file"), ("hello+terminal", "false", "at a terminal")],
        ),
        (
            "the run at a terminal first: the file's tab still leads",
            [at_terminal(FILE), FILE],
            [("hello", "to a file"), ("hello+terminal", "at a terminal")],
            [("hello", "true", "to a file"), ("hello+terminal", "false", "at a terminal")],
        ),
        ("one run: no switch", [FILE], [("hello", "")], []),
        ("two runs to a file: no switch", [FILE, replace(FILE)], [("hello", ""), ("hello+", "")], []),
    ]

    def test_cases(self):
        for what, reports, parts, tabs in self.CASES:
            with self.subTest(what):
                made = page_of(job_of(*reports))
                found = Elements(made)
                ids = [a["id"] for a in found.of_class("program")]
                headings = [part.split("</h2>")[0] for part in made.split('<section class="program"')[1:]]
                shown = [next(iter(re.findall(r'<span class="run">([^<]*)</span>', h)), "") for h in headings]
                self.assertEqual(list(zip(ids, shown)), parts)
                self.assertEqual(
                    [
                        (t["aria-controls"], t["aria-selected"])
                        for tag, t in found.elements
                        if t.get("role") == "tab"
                    ],
                    [(key, selected) for key, selected, _ in tabs],
                )
                for key, _, words in tabs:
                    self.assertIn(f'aria-controls="{key}" ', made)
                    self.assertIn(f">{words}</button>", made)


if __name__ == "__main__":
    unittest.main()
