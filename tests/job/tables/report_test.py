#!/usr/bin/env python3
"""The job's model and its renderers, on tables of cases: the model built
from the tracer's events, the text report's lines, the platforms compared
on the records, and the JSON report against its schema and against the
text."""

import io
import json
import os
import re
import types
import unittest
from dataclasses import replace

import jsonschema

from road.kit import data_block, machine_code
from road.render import json_report, words as render, writes as render_writes, text
from road import kit, model
from road.model import compare, protocol
from road.readers import program_run
from road.render import side_by_side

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
    "  run          standard output and error to files, standard input from a file",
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
    "      why        the C library's flush at exit wrote out what the buffer still held",
    "",
]


def report_of(events, name="two-numbers", preset="default", **fields):
    trace = model.trace_of(events)
    path = os.path.join(kit.ROOT, "build", preset, name, name)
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


# The launcher's line (tools/launcher/road-launcher.cpp exception_line), to the address.
LAUNCHER_SAID = b"road-launcher: the program was ended by exception 0xc0000005 at address "


class TheModel(unittest.TestCase):
    def test_a_run_s_pid_status_routines_and_end(self):
        trace = model.trace_of(TWO_NUMBERS)
        self.assertEqual(
            (trace.pid, trace.status, trace.complete, trace.routines[:2]),
            (1244, 0, True, ["print_int", "print_newline"]),
        )

    def test_writes_are_placed_by_main_s_return_not_by_being_inside_a_call(self):
        def write(during_call, thread=1):
            return protocol.Write(thread, 1, 2, b"10", 0, during_call)

        call = printf("print_int", "%d", number(1), b"1")
        cases = [
            # (events, each write's (after main, inside a call, calls returned before it))
            ((write(True), protocol.MainReturned(), write(False)), [(False, True, 0), (True, False, 0)]),
            ((write(False), protocol.MainReturned()), [(False, False, 0)]),  # a write of main's own
            ((protocol.MainReturned(), write(True)), [(True, True, 0)]),  # a call made at exit
            # A call's record comes at its return, after the writes made inside it.
            ((call, write(True), call, call, write(False)), [(False, True, 1), (False, False, 3)]),
        ]
        for events, placed in cases:
            with self.subTest(placed=placed):
                trace = model.trace_of(events)
                self.assertEqual(
                    [(w.after_main, w.during_call, w.calls_before) for w in trace.writes], placed
                )

    def test_threads_are_those_that_called_or_wrote(self):
        cases = [
            (TWO_NUMBERS, [1]),
            ((*TWO_NUMBERS, protocol.Write(3, 1, 1, b"x", 0, False)), [1, 3]),
            ((printf("print_int", "%d", number(1), b"1", thread=2),), [2]),
        ]
        for events, threads in cases:
            with self.subTest(threads=threads):
                self.assertEqual(model.trace_of(events).threads, threads)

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
            (
                model.Ending(stopped_after=3.01, start=1.26),
                "stopped by the job after 3.0 s: the program had not ended (--timeout); "
                "its start to main, 1.3 s, not counted",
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
                {"not_traced": "the decoder read a double as argument 3", "debugger_failed": True}
                | {"reader": "the recorder"},
                "  calls        not read: the recorder failed: the decoder read a double as argument 3",
            ),
            (
                {"trace": model.trace_of((protocol.Bound(calls=500), totals, protocol.End()))},
                "  bound        the first 500 calls traced (--max-calls); the program then ran untraced "
                "to its end: 169 more write(2) calls followed, of all the run's 688890 bytes written; "
                "its later calls were not counted",
            ),
            (
                # The bound's call the last: the exit wrote what it had left, and nothing more.
                {
                    "trace": model.trace_of(
                        (
                            protocol.Call(1, "printf", "printf", "", "main", (), 2, produced=b"ab"),
                            protocol.Bound(calls=1),
                            protocol.Totals(writes=1, bytes=2, calls_traced=1, writes_traced=0),
                            protocol.End(),
                        )
                    )
                },
                "  bound        the first 1 call traced (--max-calls); the program then ran untraced to its "
                "end: 1 more write(2) call followed, of all the run's 2 bytes written; any calls after the "
                "bound were not counted",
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
                {"trace": model.trace_of(())},
                "  write(2), read where the C library writes: 0 calls, 0 bytes",
            ),
            (
                {
                    "trace": model.trace_of(
                        (
                            protocol.MainReturned(),
                            protocol.SystemWrite(1, "WriteFile", 0x10, 1, 4, b"10\r\n", 0, False),
                        )
                    )
                },
                "    WriteFile(handle 0x10, descriptor 1, 4 bytes, after main had returned)  31 30 0d 0a",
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
        return side_by_side.side_by_side_lines(found, natives, PLAIN)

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
                # The same words: the bytes tell them apart.
                printf("print_newline", "%s", cnewline(), b"\n", result=2),
                'two-numbers call 2: print_newline  printf("%s", cNewLine "\\r\\n") -> 2, produced 0a; '
                'here: print_newline  printf("%s", cNewLine "\\r\\n") -> 2, produced 0d 0a',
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

    def test_what_differs_from_run_to_run_is_left_out_and_nothing_else(self):
        def string(value):
            return printf("", "%s", protocol.Argument("string", address=1, text=value), b"")

        def fgets(result):
            pointer = protocol.Argument("pointer", result or 0x7FF0)
            return protocol.Call(1, "fgets", "fgets", "read_str", "x", (pointer,), result, True, stored=b"")

        pointer = protocol.Argument("pointer", 0x7FFC)
        cases = [
            # (a platform's call, this machine's, whether they are the same)
            (string("0x1f"), string("0x2f"), False),  # a string that looks like an address is text
            (printf("", "%p", pointer, b""), printf("", "%p", replace(pointer, value=0x7FF0), b""), True),
            (fgets(0x7FFC), fgets(0x4000), True),  # the buffer fgets returns, on another stack
            (fgets(0), fgets(0x4000), False),  # end of input is not a line
        ]
        for theirs, ours, same in cases:
            with self.subTest(theirs=theirs.arguments[-1], result=theirs.result):
                self.assertEqual(compare.same_calls([theirs], [ours]), same)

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

    def test_each_row_says_what_it_knows_and_no_more(self):
        def windows_run(out, name="two-numbers", system=()):
            found = report_of((*TWO_NUMBERS, *system), name=name, preset="windows-x")
            return model.ProgramReport(**{**found.__dict__, "out": out})

        def system_write(data):
            return protocol.SystemWrite(1, "WriteFile", 0x10, 1, len(data), data, 0, False)

        crashed = model.ProgramReport(
            **{**report_of(TWO_NUMBERS).__dict__, "ending": model.Ending(None, "SIGSEGV")}
        )
        hello = report_of(TWO_NUMBERS, name="hello")
        started = protocol.ThreadStarted("pthread_create", 1)
        threaded = report_of((*TWO_NUMBERS[:2], started, *TWO_NUMBERS[-2:]), preset="linux-x")
        cases = [
            # (this machine's reports, the columns, lines there, lines not there)
            (
                [report_of(TWO_NUMBERS)],
                [column("windows-x", [windows_run(b"10\n\r\n20\r\r\n")], windows=True)],
                [],
                ["text mode: each 0a reaches the file as 0d 0a"],  # not each 0a did
            ),
            (
                [crashed],
                [column("linux-x", [report_of(TWO_NUMBERS, preset="linux-x")])],
                [
                    "    default  this machine  31 30 0d 0a 32 30 0d 0a  exit status killed by SIGSEGV "
                    "(shell status 139)"
                ],
                [],
            ),
            (
                [report_of(TWO_NUMBERS), hello],
                [
                    column(
                        "windows-x",
                        [
                            windows_run(b"10", system=(system_write(b"10\r\r\n"),)),
                            windows_run(b"hi", "hello", (system_write(b"hi"),)),
                        ],
                        windows=True,
                    )
                ],
                [
                    " " * 22 + "two-numbers: 1 write of 5 bytes reaching the system through kernelbase: "
                    "31 30 0d 0d 0a",
                    " " * 22 + "hello: 1 write of 2 bytes reaching the system through kernelbase: 68 69",
                ],
                [],
            ),
            (
                [report_of(TWO_NUMBERS)],
                [column("linux-x", [threaded])],
                [
                    "    linux-x           two-numbers: 1 call before its first thread, as natively, "
                    "the rest untraced"
                ],
                ["NOT as natively"],
            ),
        ]
        for natives, columns, wanted, unwanted in cases:
            with self.subTest(wanted=wanted[:1], unwanted=unwanted):
                found, _ = side(columns, natives)
                lines = side_by_side.side_by_side_lines(found, natives, PLAIN)
                for line in wanted:
                    self.assertIn(line, lines)
                for words in unwanted:
                    self.assertFalse([line for line in lines if words in line], lines)


def unreturned(signal):
    arguments = (protocol.Argument("format", text="%d"), protocol.Argument("pointer", 0, conversion="%d"))
    return protocol.Call(1, "scanf", "scanf", "", "main", arguments, None, returned=False, signal=signal)


class CallsThatDidNotReturnAndEveryDescriptor(unittest.TestCase):
    """The call rows and write rows of a run: a call in flight when the
    program ended, writes on any descriptor, a failed or short write, and
    the forks and execs that ran untraced."""

    def test_a_call_that_did_not_return(self):
        cases = [
            ("SIGSEGV", False, "no return: killed by SIGSEGV inside this call"),
            ("", False, "no return: the program ended inside this call"),
            ("", True, "no return: the job stopped the program inside this call"),
            ("SIGALRM", True, "no return: the job stopped the program inside this call"),
        ]
        for signal, stopped, words in cases:
            with self.subTest(words):
                trace = model.trace_of((printf("", "%d", number(1), b"1"), unreturned(signal)))
                rows = render.call_rows(trace, PLAIN, stopped_by_job=stopped)
                self.assertEqual(rows[1], ("main called scanf directly", 'scanf("%d", 0x0)', words, ""))
                self.assertEqual(rows[0][3], "1")

    def test_the_writes_on_every_descriptor(self):
        closed, eaten = protocol.WriteResult(1, -1, "EBADF"), protocol.WriteResult(2, 2)
        cases = [
            (
                "standard output and error only",
                [protocol.Write(1, 1, 2, b"hi", 0, False), protocol.Write(1, 2, 1, b"!", 0, True)],
                ["write(2), read where the C library writes: 2 calls, 3 bytes", "  write(1, 2 bytes)  68 69"],
            ),
            (
                "a file and descriptor 3",
                [protocol.Write(1, 1, 2, b"hi", 0, False), protocol.Write(1, 3, 4, b"raw\n", 0, False)],
                [
                    "write(2), read where the C library writes: 2 calls, 6 bytes, on descriptors 1 and 3",
                    "  write(3, 4 bytes)  72 61 77 0a",
                ],
            ),
            (
                "a failed write adds no bytes",
                [protocol.Write(1, 2, 1, b"!", 0, True), protocol.Write(1, 1, 3, b"abc", 0, False), closed],
                [
                    "write(2), read where the C library writes: 2 calls, 1 byte",
                    "  write(1, 3 bytes) failed: EBADF  61 62 63",
                ],
            ),
            (
                "a short write on another thread",
                [
                    protocol.Write(2, 5, 3, b"abc", 0, False),
                    protocol.Write(1, 1, 1, b"x", 0, False),
                    eaten,
                ],
                [
                    "write(2), read where the C library writes: 2 calls, 3 bytes, on descriptors 1 and 5",
                    "  thread 2: write(5, 3 bytes) wrote 2  61 62 63",
                    "  thread 1: write(1, 1 byte)  78",
                ],
            ),
        ]
        for title, events, lines in cases:
            with self.subTest(title):
                shown = render_writes.write_lines(model.trace_of(events), PLAIN, indent="")
                for line in lines:
                    self.assertIn(line, shown)

    def test_the_forks_and_execs_that_ran_untraced(self):
        made = printf("", "before %d\n", number(1), b"before 1\n")
        first = protocol.Write(1, 1, 9, b"before 1\n", 0, False)
        totals = protocol.Totals(writes=3, bytes=21, calls_traced=1, writes_traced=1)
        cases = [
            (
                [made, first, protocol.Executed("/usr/bin/dash"), totals],
                [
                    "exec         the program became /usr/bin/dash, which ran untraced to its end",
                    "untraced     the kernel counted 2 more write(2) calls, 12 bytes, beyond those above",
                ],
            ),
            (
                [made, first, protocol.Forked(), totals],
                [
                    "fork         the program made 1 child process, which ran untraced: its calls are not "
                    "shown",
                    "untraced     the kernel counted 2 more write(2) calls, 12 bytes, beyond those above "
                    "(a child's once the program has waited for it)",
                ],
            ),
            (
                [made, first, protocol.Forked(), protocol.Forked(), protocol.Bound(calls=1), totals],
                [
                    "fork         the program made 2 child processes, which ran untraced: their calls are "
                    "not shown"
                ],
            ),
            ([made, first, totals], []),
        ]
        for events, lines in cases:
            with self.subTest(lines=lines[:1]):
                shown = render_writes.write_lines(model.trace_of(events), PLAIN, indent="")
                # The write's row, then why it came: a function the job does not read made it.
                self.assertIn("by a function the job does not read", shown[2])
                self.assertEqual(shown[3:], lines)

    def test_the_json_document_holds_them(self):
        with open(json_report.SCHEMA, encoding="utf-8") as stream:
            schema = json.load(stream)
        events = (
            protocol.Write(1, 1, 3, b"abc", 0, False),
            protocol.WriteResult(1, -1, "EBADF"),
            protocol.Forked(),
            protocol.Executed("/usr/bin/echo"),
            unreturned(""),
        )
        report = report_of(events, ending=model.Ending(stopped_after=2.0))
        job = model.JobReport((model.Section("default", "this machine", "gdb", "", (report,)),))
        document = json.loads(json.dumps(json_report.document(job)))
        jsonschema.validate(document, schema)
        trace = document["sections"][0]["programs"][0]["trace"]
        call = trace["calls"][0]
        self.assertEqual(
            (call["returned"], call["result"], call["no_return"]),
            (False, None, "no return: the job stopped the program inside this call"),
        )
        self.assertEqual([(w["written"], w["error"]) for w in trace["writes"]], [(0, "EBADF")])
        self.assertEqual((trace["forks"], trace["executed"]), (1, ["/usr/bin/echo"]))


class MadeBy(unittest.TestCase):
    def test_cases(self):
        through = {"routine": "", "through": "std::__ostream_insert"}
        cases = [
            ("a routine", {"routine": "print_int"}, "print_int"),
            ("the C library called directly", {"routine": ""}, "main called printf directly"),
            ("through the C++ library", through, "main called std::__ostream_insert"),
            ("no caller known", {"routine": "", "caller": ""}, "an unnamed function called printf directly"),
        ]
        for name, fields, expected in cases:
            with self.subTest(name):
                routine = fields.pop("routine")
                self.assertEqual(render.made_by(printf(routine, "%d", number(5), b"5", **fields)), expected)


class JsonReport(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with open(json_report.SCHEMA, encoding="utf-8") as stream:
            cls.schema = json.load(stream)

    DOUBLES = (float("inf"), float("-inf"), float("nan"), 2.5)

    def job(self):
        block = report_of(block_events(), name="data-block", block_wanted=True)
        block = model.ProgramReport(**{**block.__dict__, "block": block.trace.block})
        doubles = [
            printf("", "%f", protocol.Argument("double", value, conversion="%f"), b"")
            for value in self.DOUBLES
        ]
        natives = (report_of(TWO_NUMBERS), block, report_of(doubles, name="doubles"))
        found, _ = side([column("linux-x", [report_of(TWO_NUMBERS, preset="linux-x")])], natives)
        section = model.Section("default", "this machine", "gdb", "", natives)
        call = machine_code.Instruction(0x11, "jmp 0x16", "call", "printf", ("R_X86_64_PLT32 printf-0x4",))
        slot = machine_code.Instruction(
            0, "movl %fs:0, %esi", "slot", "", ("R_X86_64_TPOFF32 vemla::operand",)
        )
        code = (
            machine_code.MachineCode(
                "default", "this machine", (machine_code.RoutineCode("print_int", (slot, call), ("printf",)),)
            ),
            machine_code.MachineCode("linux-x", "x", not_read="no objdump found"),
        )
        return model.JobReport((section,), found, machine_code=code)

    def test_the_document_validates_and_agrees_with_the_text(self):
        written = io.StringIO()
        json_report.write(self.job(), written)
        document = json.loads(written.getvalue())
        jsonschema.validate(document, self.schema)
        block = document["sections"][0]["programs"][1]["block"]
        address = 0x555555558020
        self.assertEqual(
            (block["address"], bytes.fromhex(block["before"]), bytes.fromhex(block["after"])),
            (address, data_block.layout().start, data_block.layout().expected_after(address)),
        )
        doubles = [c["arguments"][1] for c in document["sections"][0]["programs"][2]["trace"]["calls"]]
        self.assertEqual(
            [(d["value"], d["shown"]) for d in doubles],
            [(None, "inf"), (None, "-inf"), (None, "nan"), (2.5, "2.5")],
        )
        program = document["sections"][0]["programs"][0]
        self.assertEqual(bytes.fromhex(program["out"]), b"10\r\n20\r\n")
        rows = [re.split(r"  +", line.strip()) for line in TWO_NUMBERS_LINES[8:12]]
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
        code = document["machine_code"]
        self.assertEqual(
            [(c["preset"], c["not_read"]) for c in code], [("default", ""), ("linux-x", "no objdump found")]
        )
        self.assertEqual(
            [(i["role"], i["target"], i["relocations"]) for i in code[0]["routines"][0]["instructions"]],
            [
                ("slot", "", ["R_X86_64_TPOFF32 vemla::operand"]),
                ("call", "printf", ["R_X86_64_PLT32 printf-0x4"]),
            ],
        )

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


class TheRealRunShown(unittest.TestCase):
    """Standard error as text and bytes, UTF-8 text as letters on a UTF-8
    terminal, the bound of a run the job stopped, and the programs that are
    this machine's only."""

    def test_standard_error(self):
        cases = [
            (b"", ["  stderr       (none)"]),
            (
                b"to stderr\n",
                ['  stderr       "to stderr\\n"', "  stderr bytes 74 6f 20 73 74 64 65 72 72 0a  (10 bytes)"],
            ),
        ]
        for err, expected in cases:
            with self.subTest(err=err):
                lines = text.run_lines(report_of(TWO_NUMBERS, err=err), PLAIN)
                self.assertEqual([line for line in lines if line.startswith("  stderr")], expected)

    def test_utf8_text(self):
        cases = [
            (b"caf\xc3\xa9\n", False, "caf\\xc3\\xa9\\n"),
            (b"caf\xc3\xa9\n", True, "café\\n"),
            (b"\xe2\x82\xac \xf0\x9f\x98\x80", True, "€ 😀"),
            (b"\xff\xc3", True, "\\xff\\xc3"),  # no UTF-8, or cut short
            (b"\xc0\xaf\xed\xa0\x80", True, "\\xc0\\xaf\\xed\\xa0\\x80"),  # overlong, a surrogate
            (b"\xc2\x85", True, "\\xc2\\x85"),  # a control character
        ]
        for data, utf8, expected in cases:
            with self.subTest(data=data, utf8=utf8):
                self.assertEqual(render.as_text(data, utf8), expected)
        self.assertEqual(render.cut_text("aé".encode().decode("latin-1"), limit=2, utf8=True), '"aé"')

    def test_the_bound_of_a_run_stopped_by_the_job(self):
        totals = protocol.Totals(writes=3, bytes=9, calls_traced=1, writes_traced=1)
        trace = model.trace_of((*TWO_NUMBERS, protocol.Bound(calls=1), totals))
        cases = [
            (model.Ending(0), "the program then ran untraced to its end: 2 more write(2) calls followed"),
            (
                model.Ending(stopped_after=1.0),
                "the program then ran untraced until the job stopped it (--timeout)",
            ),
        ]
        for ending, words in cases:
            with self.subTest(ending=ending):
                line = text.bound_line(trace, ending)
                self.assertIn(words, line)
                self.assertEqual("to its end" in line, not ending.stopped_after)

    def test_a_thread_a_gdb_stub_cannot_follow_ends_the_trace_and_says_so(self):
        started = protocol.ThreadStarted(function="pthread_create", calls=2)
        write = protocol.Write(1, 1, 4, b"10\r\n", 0, False)
        rest = (
            ": through a gdb stub a breakpoint another thread meets would end the program, so the rest of "
            "the run went untraced; the bytes and the ending above are the whole run's"
        )
        cases = [
            # (events, lines that must be there)
            (
                (write, *TWO_NUMBERS[:3], started),
                [
                    "  threads      the program started a thread (pthread_create) after 2 calls" + rest,
                    "  write(2), read where the C library writes: 1 call, 4 bytes before the rest of the run "
                    "went untraced",
                ],
            ),
            (
                (TWO_NUMBERS[0], protocol.ThreadStarted(function="CreateRemoteThreadEx", calls=0)),
                [
                    "  calls        none before the program started a thread",
                    "  threads      the program started a thread (CreateRemoteThreadEx) before its first call"
                    + rest,
                ],
            ),
        ]
        for events, wanted in cases:
            with self.subTest(wanted=wanted[0]):
                report = report_of(events)
                lines = text.program_lines(report, PLAIN)
                for line in wanted:
                    self.assertIn(line, lines)
                self.assertIn(
                    "traced before its first thread, the rest not counted",
                    side_by_side.written_words(report.trace),
                )
                job = model.JobReport((model.Section("default", "this machine", "gdb", "", (report,)),))
                trace = json_report.document(job)["sections"][0]["programs"][0]["trace"]
                self.assertEqual(trace["thread_started"], events[-1].function)

    def test_programs_of_this_machine_only(self):
        self.assertEqual(side_by_side.only_here_lines([]), [])
        self.assertEqual(
            side_by_side.only_here_lines(["y", "z"]),
            ["  this machine's only: y, z (named as executables, not sources: no other platform has them)"],
        )


def windows_run(chunks, cut=()):
    """two-numbers on Windows, its bytes reaching the system in chunks; cut:
    (the chunk, its bytes past those the tracer read)."""
    more = dict([cut]) if cut else {}
    system = [
        protocol.SystemWrite(
            1, "WriteFile", 0x50, 1, len(chunk) + more.get(i, 0), chunk, more.get(i, 0), False
        )
        for i, chunk in enumerate(chunks)
    ]
    return report_of([*TWO_NUMBERS[:-2], *system, *TWO_NUMBERS[-2:]], preset="windows-x")


class FailedSystemWrites(unittest.TestCase):
    """A console write on a file's handle returns FALSE: it is shown failed,
    its bytes count nowhere they did not reach."""

    def test_cases(self):
        console = protocol.SystemWrite(1, "WriteConsoleA", 0x38, None, 12, b"hello world\n", 0, False)
        written = protocol.SystemWrite(1, "WriteFile", 0x38, 1, 4, b"ok\r\n", 0, False)
        cases = [
            (
                "failed, its code read",
                (console, protocol.SystemWriteFailed(1, 6), written),
                " failed (error 6)",
            ),
            ("failed, no code read (gdb)", (console, protocol.SystemWriteFailed(1), written), " failed"),
            ("a later thread's failure is not this one's", (console, protocol.SystemWriteFailed(2, 6)), ""),
        ]
        for name, events, shown in cases:
            with self.subTest(name):
                trace = model.trace_of(events)
                lines = render_writes.system_write_lines(trace, PLAIN, indent="")
                failed = bool(shown)
                self.assertEqual(trace.system_writes[0].failed, failed)
                self.assertEqual("12 bytes)" + shown in lines[1], True, lines[1])
                total = 4 if failed else (16 if len(trace.system_writes) > 1 else 12)
                self.assertIn(f"{total} bytes" + (" (1 failed)" if failed else ""), lines[0])
                record = json_report.trace(trace)["system_writes"][0]
                self.assertEqual((record["failed"], record["error"]), (failed, 6 if "6" in shown else 0))


def bounded_run(totals):
    """two-numbers bounded after its first call, its writes past the bound untraced."""
    events = [*TWO_NUMBERS[:2], protocol.Bound(calls=1), *(totals or ()), *TWO_NUMBERS[-2:]]
    return report_of(events, preset="linux-x")


class SummariesAndEndings(unittest.TestCase):
    """The side by side's lines count every write and show all its bytes,
    cut with a mark; a run ended by a Windows exception or a signal under
    qemu says so, never as an exit status it did not have."""

    def test_the_side_by_side_counts_and_cuts(self):
        cases = [
            # (the platform's report, windows, the line expected)
            (
                windows_run([b"one\r\n", b"two\r\n", b"three\r\n"]),
                True,
                " " * 22 + "two-numbers: 3 writes of 17 bytes reaching the system through kernelbase: "
                "6f 6e 65 0d 0a 74 77 6f 0d 0a 74 68 72 65 65 0d 0a",
            ),
            (
                windows_run([b"ab" * 40]),
                True,
                " " * 22
                + "two-numbers: 1 write of 80 bytes reaching the system through kernelbase: "
                + " ".join(["61 62"] * 32)
                + " … (16 more bytes)",
            ),
            (
                windows_run([b"ab", b"cd", b"ef"], cut=(2, 4000)),
                True,
                " " * 22 + "two-numbers: 3 writes of 4006 bytes reaching the system through kernelbase: "
                "61 62 63 64 65 66 … (4000 more bytes)",
            ),
            (
                windows_run([b"ab", b"cd", b"ef"], cut=(1, 4000)),
                True,
                " " * 22 + "two-numbers: 3 writes of 4006 bytes reaching the system through kernelbase: "
                "61 62 63 64 … (4002 more bytes)",
            ),
            (
                bounded_run([protocol.Totals(writes=3, bytes=6000, calls_traced=1, writes_traced=0)]),
                False,
                "    linux-x           two-numbers: 1 call, NOT as natively, "
                "3 writes of 6000 bytes (--max-calls)",
            ),
            (
                bounded_run(None),
                False,
                "    linux-x           two-numbers: 1 call, NOT as natively, "
                "0 writes of 0 bytes traced (--max-calls), the rest not counted",
            ),
        ]
        for report, windows, line in cases:
            with self.subTest(line=line):
                found, natives = side(
                    [column(report.preset, [report], windows=windows)], [report_of(TWO_NUMBERS)]
                )
                self.assertIn(line, side_by_side.side_by_side_lines(found, natives, PLAIN))

    def test_the_bytes_table_is_cut(self):
        long = report_of(TWO_NUMBERS, preset="linux-x")
        long = model.ProgramReport(**{**long.__dict__, "out": b"10\r\n20\r\n" + b"x" * 6000})
        found, natives = side([column("linux-x", [long])], [report_of(TWO_NUMBERS)])
        rows = [line for line in side_by_side.side_by_side_lines(found, natives, PLAIN) if "LINUX-X" in line]
        self.assertEqual(
            rows,
            [
                "    linux-x  LINUX-X       31 30 0d 0a 32 30 0d 0a "
                + " ".join(["[78]"] * 56)
                + " … (5944 more bytes)"
            ],
        )

    def test_endings(self):
        cases = [
            # (the ending, its words)
            (model.Ending(exception=0xC0000005), "ended by exception c0000005, an access violation"),
            (model.Ending(exception=0xC00000FD), "ended by exception c00000fd, a stack overflow"),
            (model.Ending(exception=0xC0001234), "ended by exception c0001234"),
            (model.Ending(5), "5"),
            (model.Ending(None, "SIGSEGV"), "killed by SIGSEGV (shell status 139)"),
        ]
        for ending, words in cases:
            with self.subTest(words=words):
                self.assertEqual(text.exit_words(ending), words)

    def test_a_windows_exception_is_told_from_an_exit_status(self):
        cases = [
            # (the exit code the tracer read, the launcher's status, the exception)
            (-1073741819, 5, 0xC0000005),
            (0xC0000005, 5, 0xC0000005),
            (-1073741819, None, 0xC0000005),
            (5, 5, 0),  # exit(5)
            (-1073741819, 6, 0),  # the two runs disagree: no exception is made up
            (None, 5, 0),
            (0x40010005, 5, 0),  # no error's severity
        ]
        for traced, launcher, exception in cases:
            with self.subTest(traced=traced, launcher=launcher):
                self.assertEqual(program_run.exception_of(traced, launcher), exception)

    def test_wine_names_the_exception_of_an_untraced_run(self):
        cases = [
            # (Wine's standard error, the status, the exception)
            (
                b"wine: Unhandled page fault on write access to 0000000000000000 at address 00014000159A "
                b"(thread 0100), starting debugger...\n",
                5,
                0xC0000005,
            ),
            (
                b"own line\nwine: Unhandled stack overflow at address 7B0 (thread 0024), starting debugger\n",
                0xFD,
                0xC00000FD,
            ),
            (
                b"wine: Unhandled exception 0xc0000409 in thread 24 at address 1400, starting debugger...\n",
                9,
                0xC0000409,
            ),
            (b"wine: Unhandled page fault on read access to 0 at address 0 (thread 0100)\n", 6, 0),
            (b"the program's own words: wine: Unhandled page fault on write\n", 5, 0),
            (b"", 5, 0),
            # The launcher, the debugger of a recorded program, says it itself.
            (LAUNCHER_SAID + b"00000000DEADBEEF\n", 5, 0xC0000005),
            (b"wine: setting up\n" + LAUNCHER_SAID + b"0040\n", 5, 0xC0000005),
            (LAUNCHER_SAID + b"0040\n", 6, 0),  # not the launcher's status
        ]
        for err, status, exception in cases:
            with self.subTest(err=err, status=status):
                self.assertEqual(program_run.wine_exception(err, status), exception)

    def test_the_launcher_s_line_on_the_exception_is_not_shown_as_wine_s(self):
        cases = [
            (LAUNCHER_SAID + b"0040\n", b""),
            (b"wine: one\n" + LAUNCHER_SAID + b"0040\nwine: two\n", b"wine: one\nwine: two\n"),
            (b"wine: could not open working directory\n", b"wine: could not open working directory\n"),
            (b"said: " + LAUNCHER_SAID + b"0040\n", b"said: " + LAUNCHER_SAID + b"0040\n"),
        ]
        for said, shown in cases:
            with self.subTest(said=said):
                self.assertEqual(program_run.wine_words(said), shown)

    def test_qemu_s_message_is_not_the_program_s(self):
        message = b"qemu: uncaught target signal 11 (Segmentation fault) - core dumped\n"
        cases = [
            # (the emulator, standard error, the program's own)
            ("qemu", message, b""),
            ("qemu", b"own\n" + message, b"own\n"),
            ("qemu", b"own" + message.rstrip(b"\n"), b"own"),
            ("qemu", message + b"after\n", message + b"after\n"),  # the program's, written after
            ("winedbg", message, message),
            ("", message, message),
        ]
        for stub, err, own in cases:
            with self.subTest(stub=stub, err=err):
                platform = types.SimpleNamespace(stub=stub)
                self.assertEqual(program_run.emulator_message(platform, err), (own, err[len(own) :]))

    def test_the_exception_in_the_json_report(self):
        with open(json_report.SCHEMA, encoding="utf-8") as stream:
            schema = json.load(stream)
        crashed = report_of(TWO_NUMBERS, preset="windows-x", ending=model.Ending(exception=0xC0000005))
        written = io.StringIO()
        json_report.write(model.JobReport((model.Section("windows-x", "W", "gdb", "", (crashed,)),)), written)
        document = json.loads(written.getvalue())
        jsonschema.validate(document, schema)
        self.assertEqual(
            document["sections"][0]["programs"][0]["ending"],
            {"status": None, "signal": "", "stopped_after": 0.0, "exception": 0xC0000005, "start": 0.0},
        )


if __name__ == "__main__":
    unittest.main()
