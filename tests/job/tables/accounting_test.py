#!/usr/bin/env python3
"""Every byte accounted for, on tables of runs made of events: each byte a
stream's writes carried is a traced call's, or in a run the report names
with its place among the calls, or past a call whose bytes were not read;
and the text and the JSON say each run."""

import unittest
import unittest.mock

from road import model
from road.model import accounting, protocol
from road.render import json_report, words, writes

PLAIN = words.Painter(colour=False)


def puts(text: bytes, **fields) -> protocol.Call:
    return protocol.Call(
        thread=1,
        function="puts",
        symbol="puts",
        routine="",
        caller="main",
        arguments=(protocol.Argument("string", text=text.decode()),),
        result=len(text),
        produced=text,
        **fields,
    )


def to_stderr(text: bytes) -> protocol.Call:
    stream = protocol.Argument("stream", 0x1000, name="stderr")
    return protocol.Call(
        thread=1,
        function="fputs",
        symbol="fputs",
        routine="",
        caller="main",
        arguments=(protocol.Argument("string", text=text.decode()), stream),
        result=len(text),
        produced=text,
    )


def write(data: bytes, descriptor: int = 1, during_call: bool = False, more: int = 0) -> protocol.Write:
    return protocol.Write(1, descriptor, len(data) + more, data, more, during_call)


def runs(*events) -> list:
    """(stream, bytes, after call, before call, written after) of each run."""
    trace = model.trace_of(events)
    return [
        (r.stream, r.data, r.after_call, r.before_call, r.written_after)
        for r in accounting.untraced_runs(trace)
    ]


class Runs(unittest.TestCase):
    def test_cases(self):
        one, two = puts(b"one\n"), puts(b"two\n")
        cases = [
            ("every byte a call's", (one, two, write(b"one\ntwo\n")), []),
            ("a call's bytes over two writes", (one, write(b"on"), two, write(b"e\ntwo\n")), []),
            ("a write inside the call it carries", (write(b"one\n", during_call=True), one), []),
            (
                "bytes between two calls' (a wrapper's vprintf)",
                (one, two, write(b"one\nmid\ntwo\n")),
                [("stdout", b"mid\n", 1, 2, 2)],
            ),
            (
                "bytes before the first call's (before main)",
                (one, write(b"early\none\n")),
                [("stdout", b"early\n", 0, 1, 1)],
            ),
            ("bytes after the last call's", (one, write(b"one\nlate\n")), [("stdout", b"late\n", 1, 0, 1)]),
            (
                "a call's bytes carried before the call was made are not its",
                (write(b"two\n"), two, write(b"two\n")),
                [("stdout", b"two\n", 0, 1, 0)],
            ),
            (
                "a stream no traced call wrote (perror)",
                (one, write(b"one\n"), write(b"oops\n", 2)),
                [("stderr", b"oops\n", 0, 0, 1)],
            ),
            ("stderr's calls against stderr's writes", (to_stderr(b"e\n"), write(b"e\n", 2)), []),
            (
                "bytes not read are a call's where the known ones agree",
                (puts(b"ab", more=2), write(b"ab", more=2)),
                [],
            ),
            (
                "the writes end inside a call's bytes",
                (one, write(b"one\ntw", during_call=True), two),
                [],
            ),
            (
                "a failed write's bytes, which the C library drops, are still carried",
                (one, write(b"one\n"), protocol.WriteResult(1, -1, "EPIPE"), two, write(b"two\n")),
                [],
            ),
        ]
        for name, events, expected in cases:
            with self.subTest(name):
                self.assertEqual(runs(*events), expected)

    def test_past_a_call_whose_bytes_were_not_read_nothing_is_checked(self):
        unread = puts(b"x", told_apart=False)
        unread = protocol.Call(**{**unread.__dict__, "produced": None})
        trace = model.trace_of((puts(b"one\n"), unread, write(b"one\nzzzz\n")))
        [account] = accounting.accounts(trace)
        self.assertEqual((account.untraced, account.unchecked, account.unread_call), ((), 5, 2))

    def test_calls_of_no_stream_where_the_program_pointed_stdout(self):
        """stdout = stderr: puts and printf write on standard error's FILE."""
        one, moved = puts(b"one\n"), puts(b"moved\n")
        cases = [
            # (name, the moved call as read, (stream, untraced, unchecked) of each account)
            ("its bytes read, found on stderr", moved, [("stdout", (), 0), ("stderr", (), 0)]),
            (
                "its bytes not read: stderr's cannot be checked",
                protocol.Call(**{**moved.__dict__, "produced": b""}),
                [("stdout", (), 0), ("stderr", (), 6)],
            ),
        ]
        for name, call, expected in cases:
            with self.subTest(name):
                trace = model.trace_of((one, write(b"one\n"), call, write(b"moved\n", 2)))
                found = [(a.stream, a.untraced, a.unchecked) for a in accounting.accounts(trace)]
                self.assertEqual(found, expected)

    def test_bytes_once_the_job_let_go_of_the_run(self):
        trace = model.trace_of((puts(b"one\n"), protocol.Bound(1), write(b"one\nmore\n")))
        [run] = accounting.untraced_runs(trace)
        self.assertTrue(run.let_go)


def searched(trace, stream: str, descriptor: int):
    """stream_account as the search finds it, each call looked for in turn,
    with no compare of the whole."""
    with unittest.mock.patch.object(accounting, "carried_whole", lambda carried, calls: None):
        return accounting.stream_account(trace, stream, descriptor)


class WholeStreams(unittest.TestCase):
    """A stream whose writes carried exactly its calls' bytes is placed in
    one compare: its account is the search's, and where any byte is not so
    placed (a write before its call was made, bytes past those read, a byte
    that differs) the search finds it."""

    def test_the_account_is_the_searchs(self):
        one, two = puts(b"one\n"), puts(b"two\n")
        cut = puts(b"on", more=2)
        cases = [
            # (name, events, placed in one compare)
            ("every byte a call's", (one, two, write(b"one\ntwo\n")), True),
            ("a call's bytes over two writes", (one, write(b"on"), two, write(b"e\ntwo\n")), True),
            ("a write inside the call it carries", (write(b"one\n", during_call=True), one), True),
            ("a record two calls share", (one, one, write(b"one\none\n")), True),
            ("a write before the call was made", (write(b"one\n"), one), False),
            ("a write before the second call was made", (one, write(b"one\ntwo\n"), two), False),
            ("a write's bytes past those read", (one, write(b"on", more=2)), False),
            ("a call's bytes past those read", (cut, write(b"one\n")), False),
            ("a byte that differs", (one, write(b"onE\n")), False),
            ("a byte no call's", (one, write(b"one\n!")), False),
            ("a call whose bytes no write carried", (one, two, write(b"one\n")), False),
        ]
        for name, events, whole in cases:
            with self.subTest(name):
                trace = model.trace_of(events)
                found = accounting.stream_account(trace, "stdout", 1)
                self.assertEqual(found, searched(trace, "stdout", 1))
                pieces = accounting.pieces_of(trace.writes, 1)
                calls, _ = accounting.placed(trace.calls, "stdout")
                served = accounting.carried_whole(accounting.Carried(pieces), calls)
                self.assertEqual(served is not None, whole)
                if whole:
                    self.assertEqual(found[0].placed, served)


class PlacedCalls(unittest.TestCase):
    """Where each call's bytes lie among those the stream's writes carried,
    (number, start, length), found in one compare or by the search."""

    def test_each_calls_place(self):
        one, two = puts(b"one\n"), puts(b"two\n")
        unread = puts(b"", more=4)  # its bytes counted, none of them read
        cases = [
            # (name, events, placed)
            ("end to end", (one, two, write(b"one\ntwo\n")), ((1, 0, 4), (2, 4, 4))),
            (
                "a call of no bytes has no place",
                (one, puts(b""), two, write(b"one\ntwo\n")),
                ((1, 0, 4), (3, 4, 4)),
            ),
            (
                "another stream's call",
                (one, to_stderr(b"e\n"), two, write(b"one\ntwo\n")),
                ((1, 0, 4), (3, 4, 4)),
            ),
            (
                "a call none of whose bytes were read",
                (one, unread, write(b"one\ntwo\n")),
                ((1, 0, 4), (2, 4, 4)),
            ),
            ("the writes end inside a call's bytes", (one, two, write(b"one\ntw")), ((1, 0, 4), (2, 4, 4))),
            (
                "bytes no call's between",
                (one, write(b"one\n--"), two, write(b"two\n")),
                ((1, 0, 4), (2, 6, 4)),
            ),
        ]
        for name, events, expected in cases:
            with self.subTest(name):
                account, _ = accounting.stream_account(model.trace_of(events), "stdout", 1)
                self.assertEqual(account.placed, expected)
                self.assertEqual(list(account.placed), list(expected))


def lost(*events) -> list:
    """(stream, bytes, more, unread call) of each stream's bytes an exec lost."""
    trace = model.trace_of(events)
    return [(x.stream, x.data, x.more, x.unread_call) for x in accounting.lost_at_exec(trace)]


class LostAtExec(unittest.TestCase):
    def test_cases(self):
        one, two, exec_ = puts(b"one\n"), puts(b"two\n"), protocol.Executed("/bin/echo")
        cut = puts(b"ab", more=3)
        unread = protocol.Call(**{**puts(b"x").__dict__, "produced": None})
        cases = [
            ("nothing buffered", (one, write(b"one\n"), exec_), []),
            ("no exec", (one, two, write(b"one\n")), []),
            ("all of it, no write", (one, two, exec_), [("stdout", b"one\ntwo\n", 0, 0)]),
            ("the rest of a call a short write left", (one, write(b"on"), exec_), [("stdout", b"e\n", 0, 0)]),
            ("a call's and the next one's", (one, two, write(b"one\nt"), exec_), [("stdout", b"wo\n", 0, 0)]),
            (
                "a call after the exec is not the old program's",
                (one, exec_, two),
                [("stdout", b"one\n", 0, 0)],
            ),
            ("stderr apart", (to_stderr(b"e"), one, write(b"e", 2), exec_), [("stdout", b"one\n", 0, 0)]),
            ("bytes past those read are counted, not shown", (one, cut, exec_), [("stdout", b"", 9, 0)]),
            ("an unread call leaves them uncounted", (one, unread, exec_), [("stdout", b"", 0, 2)]),
            ("a run let go of says nothing", (one, protocol.Bound(1), exec_), []),
        ]
        for name, events, expected in cases:
            with self.subTest(name):
                self.assertEqual(lost(*events), expected)


class ProcessFactsInTheJson(unittest.TestCase):
    """The JSON holds what the text says of the run's processes and
    descriptors: the exec's calls and lost bytes, each reopening, a run
    under gdb with its addresses unmoved."""

    def test_the_trace_holds_them(self):
        events = (
            protocol.Started(pid=1, word=8, windows=False, unrandomised=True),
            puts(b"one\n"),
            protocol.Redirected(descriptor=1, now="crossed"),
            puts(b"lost"),
            protocol.Executed("/bin/echo"),
        )
        found = json_report.trace(model.trace_of(events))
        self.assertEqual(found["exec_calls"], [2])
        self.assertEqual(
            found["redirections"],
            [{"descriptor": 1, "now": "crossed", "calls_before": 1, "writes_before": 0}],
        )
        lost = {"stream": "stdout", "data": b"one\nlost".hex(), "more": 0, "length": 8, "path": "/bin/echo"}
        self.assertEqual(found["lost_at_exec"], [{**lost, "unread_call": 0}])
        self.assertTrue(found["unrandomised"])


class OthersBytes(unittest.TestCase):
    """Under qemu no kernel count of a child's writes: its bytes are those
    its standard stream's file holds past the program's writes'."""

    def test_cases(self):
        parent = (puts(b"one\n"), protocol.Forked(), write(b"one\n"))
        totals = protocol.Totals(writes=2, bytes=10, calls_traced=1, writes_traced=1)
        redirected = protocol.Redirected(descriptor=1, now="other")
        cases = [
            (
                "a child's bytes after the parent's",
                (*parent, protocol.End()),
                b"one\nchild\n",
                [("stdout", 6)],
            ),
            ("nothing past the parent's", (*parent, protocol.End()), b"one\n", []),
            ("the kernel counted them", (*parent, totals, protocol.End()), b"one\nchild\n", []),
            (
                "no process but the program's: a system call gdb does not read (writev)",
                (puts(b"one\n"), write(b"one\n"), protocol.End()),
                b"one\nchild\n",
                [("stdout", 6)],
            ),
            (
                "Windows: text mode adds bytes between the writes and the file",
                (
                    protocol.Started(pid=1, word=8, windows=True),
                    puts(b"one\n"),
                    write(b"one\n"),
                    protocol.End(),
                ),
                b"one\r\n",
                [],
            ),
            ("the run let go of", (*parent, protocol.Bound(calls=1), protocol.End()), b"one\nchild\n", []),
            ("stdout reopened", (*parent, redirected, protocol.End()), b"one\nchild\n", []),
        ]
        for name, events, out, expected in cases:
            with self.subTest(name):
                report = model.ProgramReport("p", "p", "linux-aarch64", out=out, trace=model.trace_of(events))
                found = [(o.stream, o.length) for o in accounting.others_bytes(report)]
                self.assertEqual(found, expected)
                if expected:
                    forked = any(isinstance(e, protocol.Forked) for e in events)
                    record = {"stream": "stdout", "length": 6, "processes": forked}
                    self.assertEqual(json_report.program(report)["others_bytes"], [record])
                    line = writes.others_lines(report)[0]
                    self.assertIn("6 bytes in stdout's file", line)
                    self.assertIn("processes that ran untraced" if forked else "(writev, pwrite)", line)


class Shown(unittest.TestCase):
    EVENTS = (puts(b"one\n"), puts(b"two\n"), write(b"one\nmid\ntwo\n"), write(b"oops\n", 2))

    def test_the_text_names_each_run(self):
        lines = writes.untraced_byte_lines(model.trace_of(self.EVENTS), PLAIN, indent="")
        self.assertEqual(
            lines,
            [
                "untraced     4 bytes on stdout that no traced call put there, between the bytes of calls "
                "1 and 2: made by a function the job does not read, or before main  6d 69 64 0a",
                "untraced     5 bytes on stderr that no traced call put there, in a write after call 2: "
                "made by a function the job does not read, or before main  6f 6f 70 73 0a",
            ],
        )

    def test_the_json_holds_each_run(self):
        found = json_report.trace(model.trace_of(self.EVENTS))["untraced_bytes"]
        self.assertEqual(
            [(r["stream"], r["offset"], r["data"], r["after_call"], r["before_call"]) for r in found],
            [("stdout", 4, "6d69640a", 1, 2), ("stderr", 0, "6f6f70730a", 0, 0)],
        )


if __name__ == "__main__":
    unittest.main()
