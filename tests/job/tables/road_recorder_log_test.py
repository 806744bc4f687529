#!/usr/bin/env python3
"""The recorder's log read back without a program: a record a killed program
had not finished is left out, and all after a head it had not written; and
qemu's log of a run's system calls, where each write finds its place after
the record a mark names (or past the returns that follow it unmarked), with
its result and, on standard output and error, the bytes it put there.

    road_recorder_log_test.py"""

import struct
import unittest

from road.calls import recorder_tables
from road.readers.recorder import linux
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
            "the program's own close(-1) is no mark",
            mark(65536) + b"40 close(-1) = -1 errno=9 (Bad file descriptor)\n40 write(1,0x4000,6) = 6\n",
            {65536: [W(1, 6, 6, b"hello\n")]},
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

    def test_a_standard_descriptor_reopened_closed_or_crossed(self):
        """What descriptor 1 holds, as the program's opens, dups and closes
        change it, each change in its place among the writes; a write's
        bytes come from the file its descriptor holds then."""
        C, W = recorder_log.LoggedChange, self.W
        at = mark(65536)
        freopen = b'40 openat(AT_FDCWD,"out.txt",O_WRONLY|O_CREAT|O_TRUNC,0666) = 3\n40 dup3(3,1,0) = 1\n'
        cases = [
            (
                "freopen: another file, whose bytes are not known",
                at + freopen + b"40 close(3) = 0\n40 write(1,0x4000,6) = 6\n",
                [C(1, "other"), W(1, 6, 6, None)],
            ),
            (
                "dup2 of standard error's: crossed, its bytes standard error's",
                at + b"40 dup2(2,1) = 1\n40 write(1,0x4000,5) = 5\n",
                [C(1, "crossed"), W(1, 5, 5, b"oops\n")],
            ),
            (
                "saved by dup, reopened, and put back: its own again",
                at + b"40 dup(1) = 4\n" + freopen + b"40 dup2(4,1) = 1\n40 write(1,0x4000,6) = 6\n",
                [C(1, "other"), C(1, "own"), W(1, 6, 6, b"hello\n")],
            ),
            (
                "a copy of standard output on 5 by fcntl: its bytes standard output's",
                at + b"40 fcntl64(1,F_DUPFD_CLOEXEC,5) = 5\n40 write(5,0x4000,6) = 6\n",
                [W(5, 6, 6, b"hello\n")],
            ),
            (
                "closed",
                at + b"40 close(1) = 0\n40 write(1,0x4000,6) = -1 errno=9 (Bad file descriptor)\n",
                [C(1, "closed"), W(1, 6, -9, None)],
            ),
            (
                "an open that takes the number once closed",
                at + b'40 close(1) = 0\n40 openat(AT_FDCWD,"f",O_WRONLY) = 1\n',
                [C(1, "closed"), C(1, "other")],
            ),
            (
                "a child's dup2 is the child's",
                at + b"41 dup2(2,1) = 1\n40 write(1,0x4000,6) = 6\n",
                [W(1, 6, 6, b"hello\n")],
            ),
            ("a failed dup2 changes nothing", at + b"40 dup2(9,1) = -1 errno=9 (Bad file descriptor)\n", []),
        ]
        for name, log, expected in cases:
            with self.subTest(name):
                self.assertEqual(recorder_log.logged_writes(log, 40, self.OUTPUTS), {65536: expected})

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


class WritesPastUnmarkedReturns(unittest.TestCase):
    """The writes qemu logged after a record's mark, moved past the return
    records that follow it unmarked: the recorder leaves a return unmarked
    only where no write(2) can have happened during its call."""

    W = recorder_log.LoggedWrite(1, 6, 6, b"hello\n")
    ENTRY, RETURN, CONSTANT = (
        record("entry", bytes(16)),
        record("returned", bytes(24)),
        record("constant", bytes(8)),
    )
    SHAPED_RETURN, RETURN_SHAPE, ENTRY_SHAPE = (
        record("shaped-return", bytes(24)),
        record("return-shape", bytes(16)),
        record("entry-shape", bytes(16)),
    )
    CASES = [
        # (name, the records, {each marked one's index: its writes}, where the writes are then)
        ("after the unmarked return", [ENTRY, RETURN, ENTRY], {0: [W], 2: []}, {0: [], 1: [W], 2: []}),
        ("the log's last record", [ENTRY, RETURN], {0: [W]}, {0: [], 1: [W]}),
        ("a marked return keeps its own", [ENTRY, RETURN], {0: [W], 1: []}, {0: [W], 1: []}),
        (
            "past each unmarked return, not past another record",
            [ENTRY, RETURN, RETURN, CONSTANT, RETURN],
            {0: [W]},
            {0: [], 2: [W]},
        ),
        ("a record of another kind first: before it", [ENTRY, CONSTANT, RETURN], {0: [W]}, {0: [W]}),
        (
            "after an unmarked shaped return",
            [ENTRY, SHAPED_RETURN, ENTRY],
            {0: [W], 2: []},
            {0: [], 1: [W], 2: []},
        ),
        (
            "past a return's shape to its return, never to the shape",
            [ENTRY, RETURN_SHAPE, SHAPED_RETURN, RETURN_SHAPE],
            {0: [W]},
            {0: [], 2: [W]},
        ),
        ("a return's shape alone: before it", [ENTRY, RETURN_SHAPE, ENTRY], {0: [W], 2: []}, {0: [W], 2: []}),
        (
            "an entry's shape is the next call's",
            [ENTRY, RETURN, ENTRY_SHAPE, RETURN],
            {0: [W]},
            {0: [], 1: [W]},
        ),
        ("no writes, nothing moved", [ENTRY, RETURN], {0: []}, {0: []}),
        ("a return cut short is no return", [ENTRY, record("returned", size=64)], {0: [W]}, {0: [W]}),
        ("a return never finished", [ENTRY, record("", bytes(24))], {0: [W]}, {0: [W]}),
    ]

    def test_each_records_writes_after_the_last_unmarked_return_that_follows_it(self):
        for name, records, marked, expected in self.CASES:
            with self.subTest(name):
                offsets = [
                    recorder_log.records_offset() + sum(map(len, records[:index]))
                    for index in range(len(records))
                ]
                log = recorder_log.Log(b"".join(records), "<", True, False)
                writes = {offsets[index]: found for index, found in marked.items()}
                placed = linux.past_unmarked_returns(log, writes)
                self.assertEqual(placed, {offsets[index]: found for index, found in expected.items()})


if __name__ == "__main__":
    unittest.main()
