#!/usr/bin/env python3
"""The recorder's log read back without a program: a record a killed program
had not finished is left out, and all after a head it had not written; and
qemu's log of a run's system calls, where each write finds its place after
the record a mark names, with its result and, on standard output and error,
the bytes it put there.

    road_recorder_log_test.py"""

import struct
import unittest

from road.calls import recorder_tables
from road.readers.recorder import log as recorder_log


def record(kind: str, body: bytes = b"", thread: int = 7, size: int = 0) -> bytes:
    """A little-endian record of the kind named, "" for one whose kind was never stored."""
    layout = recorder_tables.log()
    head = struct.Struct("<" + layout.record_head.format)
    values = {
        "size": size or head.size + len(body),
        "kind": layout.kind(kind) if kind else 0,
        "thread": thread,
    }
    return head.pack(*(values.get(field, 0) for field in layout.record_head.fields)) + body


class Records(unittest.TestCase):
    CASES = [
        (
            "whole records, in order",
            record("main-returned") + record("thread", thread=8),
            [("main-returned", 7), ("thread", 8)],
        ),
        (
            "one not finished is left out",
            record("main-returned") + record("") + record("thread"),
            [("main-returned", 7), ("thread", 7)],
        ),
        (
            "a head never written ends them",
            record("main-returned") + bytes(len(record(""))) + record("thread"),
            [("main-returned", 7)],
        ),
        (
            "a record cut short ends them",
            record("main-returned") + record("thread", size=64),
            [("main-returned", 7)],
        ),
    ]

    def test_each_whole_record_is_read(self):
        for name, data, expected in self.CASES:
            with self.subTest(name):
                found = [(kind, thread) for kind, _, thread, _, _ in recorder_log.records_of(data, "<")]
                self.assertEqual(found, expected)


def mark(offset: int, pid: int = 40) -> bytes:
    return b"%d close(%d) = -1 errno=9 (Bad file descriptor)\n" % (pid, -2 - offset // 8)


class LoggedWrites(unittest.TestCase):
    OUTPUTS = {1: b"hello\nworld\n", 2: b"oops\n"}
    W = recorder_log.LoggedWrite
    CASES = [
        (
            "a write after a mark, its bytes from standard output",
            mark(65536) + b"40 write(1,0x4000,6) = 6\n",
            {65536: [W(1, 6, 6, b"hello\n")]},
        ),
        (
            "the bytes in turn, each write after its own mark",
            mark(65536) + b"40 write(1,0x4000,6) = 6\n" + mark(65600) + b"40 write(1,0x4000,6) = 6\n",
            {65536: [W(1, 6, 6, b"hello\n")], 65600: [W(1, 6, 6, b"world\n")]},
        ),
        (
            "a failed write: the kernel's result, no bytes",
            mark(65536) + b"40 write(1,0x4000,16) = -1 errno=9 (Bad file descriptor)\n",
            {65536: [W(1, 16, -9, None)]},
        ),
        (
            "a file the program opened: bytes not known",
            mark(65536) + b"40 write(3,0x5000,8) = 8\n",
            {65536: [W(3, 8, 8, None)]},
        ),
        (
            "before the start's mark, nothing",
            b"40 write(2,0x4000,5) = 5\n" + mark(65536),
            {65536: []},
        ),
        (
            "a child's write counts for the file, not for the program",
            mark(65536) + b"41 write(1,0x4000,6) = 6\n40 write(1,0x4000,6) = 6\n",
            {65536: [W(1, 6, 6, b"world\n")]},
        ),
        (
            "a gathered write: its length not logged",
            mark(65536) + b"40 writev(2,0x6000,2) = 5\n",
            {65536: [W(2, None, 5, b"oops\n")]},
        ),
        (
            "a child's mark is no mark of the program's",
            mark(65536) + mark(65600, pid=41) + b"40 write(1,0x4000,6) = 6\n",
            {65536: [W(1, 6, 6, b"hello\n")]},
        ),
    ]

    def test_each_write_after_the_record_its_mark_names(self):
        for name, log, expected in self.CASES:
            with self.subTest(name):
                self.assertEqual(recorder_log.logged_writes(log, 40, self.OUTPUTS), expected)

    def test_after_a_fork_bytes_only_where_the_log_accounts_for_the_file(self):
        # The child wrote "child\n" between the program's two writes.
        outputs = {1: b"hello\nchild\nworld\n", 2: b"oops\n"}
        forked = mark(65536) + b"40 write(1,0x4000,6) = 6\n40 clone(CLONE_CHILD_SETTID|SIGCHLD) = 41\n"
        later = b"40 write(2,0x4000,5) = 5\n40 write(1,0x4000,6) = 6\n"
        cases = [
            (
                "the child's write logged",
                forked + b"41 write(1,0x4000,6) = 6\n" + later,
                [self.W(1, 6, 6, b"hello\n"), self.W(2, 5, 5, b"oops\n"), self.W(1, 6, 6, b"world\n")],
            ),
            (
                "the child's write not logged: standard output's later bytes not known",
                forked + later,
                [self.W(1, 6, 6, b"hello\n"), self.W(2, 5, 5, b"oops\n"), self.W(1, 6, 6, None)],
            ),
        ]
        for name, log, expected in cases:
            with self.subTest(name):
                self.assertEqual(recorder_log.logged_writes(log, 40, outputs), {65536: expected})


if __name__ == "__main__":
    unittest.main()
