"""Why each byte waited: each stream's buffering as the calls found it, and
each write's cause, from a table of runs made of events."""

import unittest

from road import model
from road.model import buffering, protocol

STDOUT = protocol.Argument("stream", address=0x1000, name="stdout")
STDIN = protocol.Argument("stream", address=0x2000, name="stdin")
OWN = protocol.Argument("stream", address=0x5000)


def call(function, *arguments, mode="", size=0, reads=False, thread=1, returned=True, descriptor=None):
    return protocol.Call(
        thread=thread,
        function=function,
        symbol=function,
        routine="",
        caller="main",
        arguments=arguments,
        result=1 if returned else None,
        reads=reads,
        produced=None if reads else b"x",
        returned=returned,
        buffering=mode,
        buffer_size=size,
        descriptor=descriptor,
    )


def write(descriptor, data, during=True, thread=1):
    return protocol.Write(thread, descriptor, len(data), data, 0, during)


def printf(mode="full", size=4096, **known):
    return call("printf", protocol.Argument("format", text="%d"), mode=mode, size=size, **known)


def scanf(mode="full", size=4096, **known):
    return call("scanf", protocol.Argument("format", text="%d"), mode=mode, size=size, reads=True, **known)


FULL = b"y" * 4096
# (what the case shows, the events, the kind of the last write's cause, words it holds)
CAUSES = [
    (
        "the exit's flush",
        [printf(), protocol.MainReturned(), write(1, b"42", during=False)],
        "exit",
        "flush at exit",
    ),
    (
        "a write between calls, by a function the job does not read",
        [printf(), write(1, b"42", during=False), printf()],
        "untraced",
        "between calls 1 and 2",
    ),
    ("after the last call", [printf(), write(3, b"42", during=False)], "untraced", "after call 1, the last"),
    ("fflush", [printf(), write(1, b"42"), call("fflush", STDOUT)], "fflush", "call 2, fflush"),
    (
        "a read from a terminal flushes line-buffered stdout",
        [printf("line", 1024), write(1, b"Age? "), scanf("line", 1024)],
        "read-flush",
        "call 2, scanf, read from a terminal",
    ),
    (
        "a read from a file does not: its write's cause is not known",
        [printf("line", 1024), write(1, b"Age? "), scanf("full")],
        "not-known",
        "a read",
    ),
    (
        "nor where stdout is fully buffered",
        [printf("full"), write(1, b"Age? "), scanf("line", 1024)],
        "not-known",
        "a read",
    ),
    (
        "an unbuffered stream",
        [write(2, b"e"), call("fputc", STDOUT, mode="none", size=1)],
        "unbuffered",
        "stdout",
    ),
    (
        "a line break at a line-buffered stream",
        [write(1, b"one\n"), printf("line", 1024)],
        "line-break",
        "line-buffered stdout",
    ),
    ("the buffer full", [write(1, FULL), printf()], "buffer-full", "full (4096 bytes), in call 1"),
    ("more than the buffer holds", [write(1, FULL * 2), printf()], "past-buffer", "buffer's 4096"),
    ("a shorter write of a full stream", [write(1, b"ab"), printf()], "not-known", "inside call 1"),
    (
        "a call that did not return: its stream as the calls before it found it",
        [printf("full"), write(1, FULL), printf("", 0, returned=False)],
        "buffer-full",
        "call 2",
    ),
    (
        "as the last of the calls before it found it, the stream set again between them",
        [printf("line", 1024), printf("full"), write(1, FULL), printf("", 0, returned=False)],
        "buffer-full",
        "call 3",
    ),
    (
        "the call in flight is the writing thread's",
        [write(1, FULL, thread=2), printf("none", 1, thread=1), printf(thread=2)],
        "buffer-full",
        "call 2",
    ),
]


class Causes(unittest.TestCase):
    def test_each_write_s_cause(self):
        for what, events, kind, words in CAUSES:
            with self.subTest(what):
                trace = model.trace_of(events)
                cause = buffering.causes(trace)[-1]
                self.assertEqual(cause.kind, kind, cause.words)
                self.assertIn(words, cause.words)
                self.assertIn(cause.kind, buffering.CAUSE_KINDS)

    def test_a_system_write_s_cause_by_the_same_rules(self):
        """A Windows program's WriteFile, led there by a _write of the same
        call: the exit's flush, or the unbuffered stream's call."""
        system = [
            protocol.SystemWrite(1, "WriteFile", 0x38, 2, 1, b"e", 0, True),
            protocol.MainReturned(),
            protocol.SystemWrite(1, "WriteFile", 0x38, 1, 2, b"ab", 0, False),
        ]
        trace = model.trace_of([system[0], call("fputc", STDOUT, mode="none", size=1), *system[1:]])
        found = buffering.causes(trace, trace.system_writes)
        self.assertEqual([c.kind for c in found], ["unbuffered", "exit"])

    def test_one_cause_a_write(self):
        trace = model.trace_of(
            [printf(), write(1, FULL), printf(), protocol.MainReturned(), write(1, b"1", during=False)]
        )
        self.assertEqual([c.kind for c in buffering.causes(trace)], ["buffer-full", "exit"])


class Bufferings(unittest.TestCase):
    def test_each_stream_and_each_change(self):
        trace = model.trace_of(
            [
                printf("line", 1024),
                printf("line", 1024),
                call("fprintf", OWN, mode="full", size=4096, descriptor=3),
                scanf("line", 1024),
                printf("none", 1),  # setvbuf between the calls
                call("fputs", STDOUT),  # not read
            ]
        )
        self.assertEqual(
            [(b.stream, b.address, b.buffering, b.size, b.from_call) for b in buffering.bufferings(trace)],
            [
                ("stdout", 0, "line", 1024, 1),
                ("", 0x5000, "full", 4096, 3),
                ("stdin", 0, "line", 1024, 4),
                ("stdout", 0, "none", 1, 5),
            ],
        )
        self.assertEqual(buffering.buffering_words("line", 1024), "line-buffered (1024 bytes)")

    def test_a_buffer_made_after_setvbuf_is_no_change(self):
        """setvbuf(stdout, NULL, _IOLBF, 64) sets the mode and no buffer;
        glibc makes one at the stream's first use, of its own size."""
        setvbuf = call("setvbuf", STDOUT, mode="line", size=0)
        trace = model.trace_of([setvbuf, printf("line", 4096), call("setvbuf", STDOUT, mode="none", size=1)])
        self.assertEqual(
            [(b.buffering, b.size, b.from_call) for b in buffering.bufferings(trace)],
            [("line", 4096, 1), ("none", 1, 3)],
        )
        self.assertEqual(buffering.buffering_words("none", 1), "unbuffered")


class Streams(unittest.TestCase):
    def report(self, *events, **known):
        return model.ProgramReport("p", "p", "default", trace=model.trace_of(events), **known)

    def test_named_by_the_file_the_descriptor_held(self):
        cases = [
            ("opened before its call", [protocol.Opened(3, "/tmp/s/scores.txt")], "scores.txt", "file"),
            ("named at its first write, after its call (gdb)", [], "scores.txt", "file"),
            (
                "tmpfile's, which has no name",
                [protocol.Opened(3, "/tmp/#123 (deleted)")],
                "/tmp/#123 (deleted)",
                "file",
            ),
            ("a pipe", [protocol.Opened(3, "pipe:[77]")], "pipe:[77]", "pipe"),
        ]
        for what, before, name, destination in cases:
            with self.subTest(what):
                after = [] if before else [printf(), protocol.Opened(3, "/tmp/s/scores.txt")]
                own = call("fprintf", OWN, mode="full", size=4096, descriptor=3)
                report = self.report(*before, printf(), own, *after, write(3, b"1\n", during=False))
                found = {s.name: s for s in report.streams}
                self.assertEqual(list(found), ["stdout", name])
                self.assertEqual((found[name].descriptor, found[name].destination), (3, destination))

    def test_standard_streams_and_unnamed_descriptors(self):
        events = (printf(), write(2, b"e", during=False), write(9, b"n", during=False))
        for terminal, where in ((False, "file"), (True, "terminal")):
            with self.subTest(terminal=terminal):
                report = self.report(*events, terminal=terminal)
                self.assertEqual(
                    [(s.name, s.descriptor, s.destination, s.buffering) for s in report.streams],
                    [("stdout", 1, where, "full"), ("stderr", 2, where, ""), ("descriptor 9", 9, "", "")],
                )


if __name__ == "__main__":
    unittest.main()
