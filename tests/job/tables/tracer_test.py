#!/usr/bin/env python3
"""The tracer's pieces without gdb: its reads of a program's memory, the C
libraries' FILE layouts, each architecture's facts, the program's environment and files, the
Windows modules' exports, the scheduler locking, gdb's floating-point
registers, and the write events."""

import io
import itertools
import math
import os
import struct
import tempfile
import unittest

from road.binaries import architectures
from road.model import protocol
from road.readers.gdb import inside_gdb, launch, loop, runner, windows
from road.calls import memory, processes, streams, threads
from road.readers.gdb import tracer_settings

import protocol_test

PAGE = 4096


class FakeMemoryError(Exception):
    pass


class FakeInferior:
    """Pages of bytes, zeros where nothing is placed, read as gdb's inferior
    reads them: an unmapped byte anywhere in a read is an error."""

    def __init__(self, placed=()):
        self.bytes: dict = {}
        self.reads: list = []
        for address, data in placed:
            self.place(address, data)

    def place(self, address: int, data: bytes) -> None:
        for page in range(address - address % PAGE, address + len(data), PAGE):
            for offset in range(PAGE):
                self.bytes.setdefault(page + offset, 0)
        for offset, value in enumerate(data):
            self.bytes[address + offset] = value

    def read_memory(self, address: int, length: int):
        self.reads.append((address, length))
        if address < 0 or address + length > 1 << 64:
            raise OverflowError("address out of range")
        if any(address + offset not in self.bytes for offset in range(length)):
            raise FakeMemoryError(f"cannot access memory at {address:#x}")
        return memoryview(bytes(self.bytes[address + offset] for offset in range(length)))


def memory_of(placed=(), word=8, big_endian=False) -> memory.Memory:
    return memory.Memory(FakeInferior(placed), word, big_endian, (FakeMemoryError,))


class Strings(unittest.TestCase):
    def test_cases(self):
        long = b"x" * 5000 + b"\0"
        cases = [
            # (what lies where, the string's address, limit, what is read)
            ("ends at its NUL", [(0x1000, b"hello\0world")], 0x1000, 4096, (b"hello", False)),
            ("runs on into the next page", [(0x1FFD, b"abcdef\0")], 0x1FFD, 4096, (b"abcdef", False)),
            ("ends at an unmapped page", [(0x2FFC, b"abcd")], 0x2FFC, 4096, (b"abcd", False)),
            ("cut at the limit", [(0x4000, long)], 0x4000, 4096, (b"x" * 4096, True)),
            ("cut at a limit of its own", [(0x4000, long)], 0x4000, 3, (b"xxx", True)),
            ("an unmapped address", [(0x1000, b"a\0")], 0x9000, 4096, None),
            ("the null pointer", [(0, b"a\0")], 0, 4096, None),
            ("an address past any", [], 1 << 64, 4096, None),
        ]
        for name, placed, address, limit, expected in cases:
            with self.subTest(name):
                self.assertEqual(memory_of(placed).string(address, limit), expected)

    def test_lengths(self):
        """A string's length to its NUL, read a piece and then a page at a
        time; none where no NUL lies within the limit or memory ends first."""
        long = b"x" * 9000 + b"\0"
        cases = [
            # (what lies where, the string's address, limit, its length, the reads made)
            ("a short one", [(0x1000, b"hello\0")], 0x1000, 100, 5, [(0x1000, 64)]),
            (
                "past the read limit",
                [(0x4000, long)],
                0x4000,
                100000,
                9000,
                [(0x4000, 64), (0x4040, 4032), (0x5000, 4096), (0x6000, 4096)],
            ),
            ("its NUL the limit's last byte", [(0x4000, long)], 0x4000, 9001, 9000, None),
            ("no NUL within the limit", [(0x4000, long)], 0x4000, 9000, None, None),
            ("memory ends first", [(0x4000, long[:4096])], 0x4000, 100000, None, None),
            ("an unmapped address", [], 0x4000, 100, None, None),
        ]
        for name, placed, address, limit, length, reads in cases:
            with self.subTest(name):
                found = memory_of(placed)
                self.assertEqual(found.string_length(address, limit), length)
                if reads is not None:
                    self.assertEqual(found.inferior.reads, reads)

    def test_the_limit_is_the_one_stdio_calls_keeps(self):
        self.assertEqual(memory.READ_LIMIT, 4096)


class Reads(unittest.TestCase):
    def test_readable_prefix(self):
        cases = [
            ("all of it", [(0x1000, b"abcdef")], 0x1000, 6, b"abcdef"),
            ("up to an unmapped page", [(0x1FFE, b"ab")], 0x1FFE, 6, b"ab"),
            ("across a mapped page", [(0x1FFE, b"ab"), (0x2000, b"cdef")], 0x1FFE, 6, b"abcdef"),
            ("none", [], 0x1000, 6, b""),
            ("no length", [], 0x1000, 0, b""),
        ]
        for name, placed, address, length, expected in cases:
            with self.subTest(name):
                self.assertEqual(memory_of(placed).readable_prefix(address, length), expected)

    def test_words(self):
        data = bytes.fromhex("0102030405060708")
        cases = [
            ("little-endian, 8 bytes", 8, False, 0x0807060504030201),
            ("big-endian, 8 bytes", 8, True, 0x0102030405060708),
            ("little-endian, 4 bytes", 4, False, 0x04030201),
            ("big-endian, 4 bytes", 4, True, 0x01020304),
        ]
        for name, word, big, expected in cases:
            with self.subTest(name):
                self.assertEqual(memory_of([(0x1000, data)], word, big).word_at(0x1000), expected)
        self.assertIsNone(memory_of([(0x1FFE, b"\1\2")]).word_at(0x1FFE), "a word cut by an unmapped page")


MAPS = (
    "555555554000-555555555000 r--p 00000000 08:01 1234   /home/zoë/café/prog\n"
    "555555555000-555555556000 r-xp 00001000 08:01 1234   /home/zoë/café/prog\n"
    "555555556000-555555557000 rw-p 00002000 08:01 1234   /home/zoë/café/prog\n"
).encode() + b"7ffff7dd0000-7ffff7df0000 r--p 00000000 08:01 99   /opt/\xff\xfe/libc.so.6\n"


class ReadOnlyMemory(unittest.TestCase):
    def learned(self, placed) -> memory.Memory:
        found = memory_of(placed)
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "maps")
            with open(path, "wb") as stream:
                stream.write(MAPS)
            found.learn_constant_memory(path)
        return found

    def test_the_spans_of_a_maps_file_with_any_bytes_in_its_paths(self):
        self.assertEqual(
            self.learned([]).constant,
            [
                (0x555555554000, 0x555555555000),
                (0x555555555000, 0x555555556000),
                (0x7FFFF7DD0000, 0x7FFFF7DF0000),
            ],
        )

    def test_a_maps_file_that_cannot_be_read_leaves_none(self):
        found = memory_of([])
        found.learn_constant_memory("/nonexistent/maps")
        self.assertEqual(found.constant, [])

    def test_a_string_in_read_only_memory_is_read_once(self):
        read_only, writable = 0x555555554100, 0x555555556100
        cases = [
            # (where, limit, whether the second read sees the string changed)
            ("read-only", read_only, memory.READ_LIMIT, False),
            ("writable", writable, memory.READ_LIMIT, True),
            ("read-only, by a limit of its own", read_only, 3, True),
        ]
        for name, address, limit, changed in cases:
            with self.subTest(name):
                found = self.learned([(read_only, b"%d\0"), (writable, b"%d\0")])
                first = found.string(address, limit)
                found.inferior.place(address, b"%s\0")
                self.assertEqual(first, (b"%d", False))
                self.assertEqual(found.string(address, limit), ((b"%s", False) if changed else first))


FILE_AT = 0x10000


def file_image(size: int, fields: dict, order: str) -> bytes:
    """A FILE's bytes: each (offset: (value, width)) in the byte order."""
    image = bytearray(b"\xaa" * size)
    for offset, (value, width) in fields.items():
        image[offset : offset + width] = (value & ((1 << 8 * width) - 1)).to_bytes(width, order)
    return bytes(image)


# Each C library's FILE as its headers lay it: glibc's struct _IO_FILE, msvcrt's _iobuf.
GLIBC_64 = {8: (0x5005, 8), 16: (0x5010, 8), 24: (0x5000, 8), 32: (0x6000, 8), 40: (0x6003, 8), 112: (1, 4)}
GLIBC_32 = {4: (0x5005, 4), 8: (0x5010, 4), 12: (0x5000, 4), 16: (0x6000, 4), 20: (0x6003, 4), 56: (1, 4)}
MSVCRT_32 = {0: (0x7004, 4), 4: (12, 4), 8: (0x7000, 4), 12: (0x48, 4), 16: (2, 4)}
MSVCRT_64 = {0: (0x7004, 8), 8: (12, 4), 16: (0x7000, 8), 24: (0x48, 4), 28: (2, 4)}
# The descriptor's offset is 1000: the stream's place is that less the bytes read ahead.
GLIBC_STATE = ((0x6000, 0x6003), (0x5005, 0x5010, 0x5000, 1000 - 11), 1)
MSVCRT_STATE = ((0x7000, 0x7004), (0x7004, 0x7004 + 12, 0x7000, 1000 - 12), 2)
# An ungetc of another byte: the read pointers in the backup area, the main
# area's 4 unread bytes from _IO_save_base to _IO_save_end.
GLIBC_BACKUP = {**GLIBC_64, 0: (0x100, 4), 72: (0x8000, 8), 88: (0x8004, 8)}


class Files(unittest.TestCase):
    def test_layouts(self):
        cases = [
            # (library, word, big-endian, the FILE's fields, (write state, read state, descriptor))
            ("glibc", 8, False, GLIBC_64, GLIBC_STATE),
            ("glibc", 8, True, GLIBC_64, GLIBC_STATE),
            ("glibc", 4, False, GLIBC_32, GLIBC_STATE),
            ("msvcrt", 4, False, MSVCRT_32, MSVCRT_STATE),
            ("msvcrt", 8, False, MSVCRT_64, MSVCRT_STATE),
            (
                "msvcrt",
                8,
                False,
                {**MSVCRT_64, 8: (-1, 4)},
                ((0x7000, 0x7004), (0x7004, 0x7004, 0x7000, 1000), 2),
            ),
            ("glibc", 8, False, GLIBC_BACKUP, ((0x6000, 0x6003), (0x5005, 0x5010, 0x5000, 1000 - 15), 1)),
            ("glibc", 8, False, {**GLIBC_64, 0: (0x100, 4)}, GLIBC_STATE),  # a backup area with none saved
        ]
        for library, word, big, fields, expected in cases:
            with self.subTest(library=library, word=word, big_endian=big, fields=fields):
                image = file_image(240, fields, "big" if big else "little")
                found = streams.Streams(
                    memory_of([(FILE_AT, image)], word, big), {FILE_AT: "stdout"}, library, lambda _: 1000
                )
                self.assertEqual(
                    (found.write_state(FILE_AT), found.read_state(FILE_AT), found.descriptor(FILE_AT)),
                    expected,
                )

    def test_no_state_where_none_can_be_read(self):
        image = file_image(240, GLIBC_64, "little")
        cases = [
            ("no stream", {FILE_AT: "stdout"}, 0),
            ("a stream in unmapped memory", {FILE_AT: "stdout"}, 0x90000),
            ("no standard stream known", {}, FILE_AT),
        ]
        for name, known, stream in cases:
            with self.subTest(name):
                found = streams.Streams(memory_of([(FILE_AT, image)]), known, "glibc")
                self.assertEqual(
                    (found.write_state(stream), found.read_state(stream), found.descriptor(stream)),
                    (None, None, None),
                )

    def test_a_standard_stream_is_what_its_variable_holds_now(self):
        """stdout = stderr: a puts names no stream, and writes where glibc's
        stdout variable points at the call."""
        variable, stderr = 0x9000, 0x6100
        cases = [
            ("as the run started", FILE_AT, FILE_AT),
            ("stdout = stderr", stderr, stderr),
            ("unread", None, FILE_AT),
        ]
        for name, held, expected in cases:
            with self.subTest(name):
                spans = [(FILE_AT, file_image(240, GLIBC_64, "little"))]
                if held is not None:
                    spans.append((variable, held.to_bytes(8, "little")))
                found = streams.Streams(
                    memory_of(spans),
                    {FILE_AT: "stdout", stderr: "stderr"},
                    "glibc",
                    variables={"stdout": variable},
                )
                self.assertEqual(found.named("stdout"), expected)

    def test_msvcrt_standard_streams_in_its_iob(self):
        cases = [
            (4, {0x20000: "stdin", 0x20020: "stdout", 0x20040: "stderr"}),
            (8, {0x20000: "stdin", 0x20030: "stdout", 0x20060: "stderr"}),
        ]
        for word, expected in cases:
            with self.subTest(word=word):
                self.assertEqual(streams.msvcrt_streams(0x20000, word), expected)


# A direct call first, then the indirect ones, shortest to longest.
X86_LENGTHS = (5, 4, 6, 2, 3, 7, 8)


class Abis(unittest.TestCase):
    def test_known(self):
        cases = [
            # (gdb's name, Windows, first arguments, result, link, stack pointer, offset,
            # big-endian, one of its calls, a call's lengths)
            ("i386:x86-64", False, ("rdi", "rsi"), "rax", "", "rsp", 8, False, "call", X86_LENGTHS),
            ("i386:x86-64", True, ("rcx", "rdx"), "rax", "", "rsp", 8, False, "call", X86_LENGTHS),
            ("i386", False, (), "eax", "", "esp", 4, False, "call", X86_LENGTHS),
            ("i386", True, (), "eax", "", "esp", 4, False, "calll", X86_LENGTHS),
            ("aarch64", False, ("x0", "x1"), "x0", "x30", "sp", 0, False, "bl", (4,)),
            ("aarch64", True, ("x0", "x1"), "x0", "x30", "sp", 0, False, "blr", (4,)),
            ("riscv:rv64", False, ("a0", "a1"), "a0", "ra", "sp", 0, False, "jalr", (4, 2)),
            ("s390:64-bit", False, ("r2", "r3"), "r2", "r14", "r15", 160, True, "brasl", (6, 4, 2)),
        ]
        for name, on_windows, first, result, link, stack, offset, big, call, lengths in cases:
            with self.subTest(name=name, windows=on_windows):
                found = architectures.for_architecture(name, on_windows)
                self.assertEqual(
                    (found.arguments[:2], found.result, found.link, found.stack_pointer, found.stack_offset),
                    (first, result, link, stack, offset),
                )
                self.assertEqual((found.big_endian, found.return_pops_link), (big, not link))
                # s390x's glibc keeps printf's 64-bit long double version under the same name.
                self.assertEqual(found.stubs_only, name == "s390:64-bit")
                self.assertIn(call, found.call_mnemonics)
                self.assertEqual(found.call_lengths, lengths)

    def test_an_unknown_architecture_is_named(self):
        for name in ("arm", "powerpc:common64", ""):
            with self.subTest(name=name), self.assertRaises(architectures.UnknownArchitecture) as raised:
                architectures.for_architecture(name)
            self.assertIn(f"gdb names it {name!r}", str(raised.exception))
            self.assertIn("aarch64, i386, i386:x86-64, riscv:rv64, s390:64-bit", str(raised.exception))


def settings(**given) -> tracer_settings.Settings:
    return tracer_settings.Settings(events="/tmp/events", scanf_names=("__isoc99_scanf",), **given)


class ProgramStart(unittest.TestCase):
    def test_the_program_gets_its_own_environment(self):
        tracer_variables = ["ROAD_EVENTS", "ROAD_SCANF"]
        unset = ["unset environment ROAD_EVENTS", "unset environment ROAD_SCANF"]
        cases = [
            ("it had no PYTHONPATH", None, [*unset, "unset environment PYTHONPATH"]),
            ("an empty one", "", [*unset, "set environment PYTHONPATH="]),
            ("one of its own", "/opt/my lib:/x=y", [*unset, "set environment PYTHONPATH=/opt/my lib:/x=y"]),
        ]
        for name, python_path, expected in cases:
            with self.subTest(name):
                found = launch.environment_commands(
                    settings(program_python_path=python_path), tracer_variables
                )
                self.assertEqual(found, expected)

    def test_redirections(self):
        cases = [
            ({}, ""),
            ({"input": "/s/in"}, " < '/s/in'"),
            ({"input": "/s/in", "output": "/s/out", "errors": "/s/err"}, " < '/s/in' > '/s/out' 2> '/s/err'"),
            ({"errors": "/s/err"}, " 2> '/s/err'"),
        ]
        for given, expected in cases:
            with self.subTest(given=given):
                self.assertEqual(launch.redirections(settings(**given)), expected)


LIBRARIES = """\
From                To                  Syms Read   Shared Object Library
0x0000000140001000  0x0000000140003000  Yes (*)     Z:\\build\\hello.exe
0x00006fffffc01000  0x00006fffffc90000  No          C:\\windows\\system32\\MSVCRT.dll
0x00007ffff7c28000  0x00007ffff7db0000  Yes         /usr/lib/x86_64-linux-gnu/wine/x86_64-unix/ntdll.so
"""


class WindowsModules(unittest.TestCase):
    def test_modules_of_gdbs_list(self):
        self.assertEqual(
            windows.modules_of(LIBRARIES),
            {
                "hello.exe": (0x140001000, "Z:\\build\\hello.exe"),
                "msvcrt.dll": (0x6FFFFFC01000, "C:\\windows\\system32\\MSVCRT.dll"),
                "ntdll.so": (0x7FFFF7C28000, "/usr/lib/x86_64-linux-gnu/wine/x86_64-unix/ntdll.so"),
            },
        )

    def test_export_addresses(self):
        tables = {
            "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/msvcrt.dll": {"(text)": 0x1000, "printf": 0x2340},
            "/usr/lib/i386-linux-gnu/wine/i386-windows/msvcrt.dll": {"(text)": 0x1000, "printf": 0x1880},
            "/opt/own/mine.dll": {"printf": 0x2340},
        }

        def read_table(path, names):
            if path not in tables:
                raise OSError(path)
            return tables[path]

        modules = {**windows.modules_of(LIBRARIES), "mine.dll": (0x180001000, "/opt/own/mine.dll")}
        cases = [
            ("Wine's own 64-bit module", 8, "msvcrt.dll", "printf", 0x6FFFFFC01000 - 0x1000 + 0x2340),
            ("Wine's own 32-bit module", 4, "msvcrt.dll", "printf", 0x6FFFFFC01000 - 0x1000 + 0x1880),
            ("a name it does not export", 8, "msvcrt.dll", "_iob", 0),
            ("a module not loaded", 8, "kernelbase.dll", "WriteFile", 0),
            ("a table without its text section", 8, "mine.dll", "printf", 0),
            ("a module whose file cannot be read", 8, "hello.exe", "printf", 0),
        ]
        for name, word, module, export, expected in cases:
            with self.subTest(name):
                found = windows.Exports(modules, word, ["printf", "_iob"], read_table)
                self.assertEqual(found.address(module, export), expected)


class SchedulerLocking(unittest.TestCase):
    def test_cases(self):
        on, off = "set scheduler-locking on", "set scheduler-locking off"
        cases = [
            # (whether the program has threads, steps: + thread enters a call, - it returns, t a
            # thread starts; commands)
            ("one thread", False, ["+1", "-1"], []),
            (
                "a thread started inside a call, which may hold the stream's lock",
                False,
                ["+1", "t", "+2", "-2", "-1"],
                [],
            ),
            ("a call", True, ["+1", "-1"], [on, off]),
            ("nested calls", True, ["+1", "+1", "-1", "+1", "-1", "-1"], [on, off]),
            (
                "a second thread inside meanwhile",
                True,
                ["+1", "-1", "+2", "+1", "-2", "-1"],
                [on, off, on, off],
            ),
            ("a second thread enters: all run on", True, ["+1", "+2", "-2"], [on, off]),
        ]
        for name, threaded, steps, expected in cases:
            with self.subTest(name):
                commands = []
                found = threads.Threads(commands.append, lambda: 1)
                found.threaded = threaded
                for step in steps:
                    if step == "t":
                        found.threaded = True
                        continue
                    thread = int(step[1:])
                    if step[0] == "+":
                        found.enter(thread, threads.Pending({}, 0, {}))
                    else:
                        found.leave(thread)
                self.assertEqual(commands, expected)

    def test_calls_on_two_threads_at_once_overlap(self):
        found = threads.Threads(lambda command: None, lambda: 1)
        found.threaded = True
        first, second, later = (threads.Pending({}, 0, {}) for _ in range(3))
        found.enter(1, first)
        found.enter(2, second)
        found.leave(1)
        found.leave(2)
        found.enter(1, later)
        self.assertEqual((first.overlapped, second.overlapped, later.overlapped), (True, True, False))

    def test_a_stream_another_thread_holds_is_not_waited_for_alone(self):
        commands = []
        found = threads.Threads(commands.append, lambda: 1)
        found.threaded = True
        held, free = threads.Pending({}, 0, {}), threads.Pending({}, 0, {})
        found.enter(1, held, stream_held=True)
        found.leave(1)
        found.enter(1, free)
        self.assertEqual((held.overlapped, free.overlapped), (True, False))
        self.assertEqual(commands, ["set scheduler-locking on"])

    def test_a_hold_that_lasts_too_long_lets_every_thread_run(self):
        """A thread running alone that waits for a lock a held thread holds
        (malloc's, in a fork): the watch's timer interrupts the program, and
        every thread runs on, the calls in flight not told apart."""
        timers, interrupts = [], []

        class Timer:
            def __init__(self, seconds, function):
                self.seconds, self.function, self.cancelled = seconds, function, False
                timers.append(self)

            def cancel(self):
                self.cancelled = True

        commands = []
        watch = threads.Watch(lambda: interrupts.append(1), 1.0, Timer)
        found = threads.Threads(commands.append, lambda: 2, watch)
        found.threaded = True
        quick, waiting = threads.Pending({}, 0, {}), threads.Pending({}, 0, {})
        found.enter(2, quick)
        found.leave(2)
        self.assertEqual([(t.seconds, t.cancelled) for t in timers], [(1.0, True)])
        found.enter(2, waiting)
        timers[-1].function()  # the hold lasted its patience
        self.assertEqual((interrupts, watch.take_fired(), watch.take_fired()), ([1], True, False))
        found.let_all_run()
        self.assertEqual((quick.overlapped, waiting.overlapped, found.locked), (False, True, False))
        self.assertTrue(timers[-1].cancelled)
        self.assertEqual(commands, ["set scheduler-locking on", "set scheduler-locking off"] * 2)


def lock_bytes(taken: int, owner: int, word: int, order: str) -> bytes:
    return taken.to_bytes(4, order) + bytes(4) + owner.to_bytes(word, order)


class StreamLocks(unittest.TestCase):
    """glibc's FILE points at its _IO_lock_t: an int taken, an int count and
    the owner's thread pointer."""

    def test_cases(self):
        stream, lock, owner = 0x5000, 0x6000, 0x7FFFF7A1E640
        cases = [
            # (word, byte order, the lock's bytes or None for no lock pointer, the holder)
            ("held", 8, "little", lock_bytes(1, owner, 8, "little"), owner),
            ("free", 8, "little", lock_bytes(0, owner, 8, "little"), 0),
            ("held, 32-bit", 4, "little", lock_bytes(1, 0xF7E0, 4, "little"), 0xF7E0),
            ("held, big-endian", 4, "big", lock_bytes(2, 0xF7E0, 4, "big"), 0xF7E0),
            ("a stream without a lock", 8, "little", None, 0),
        ]
        lock_offsets = {8: 136, 4: 72}  # offsetof(FILE, _lock) on x86-64 and i386
        for name, word, order, data, expected in cases:
            with self.subTest(name):
                pointer = (lock if data is not None else 0).to_bytes(word, order)
                placed = [(stream, bytes(lock_offsets[word]) + pointer)]
                found = memory_of(placed + ([(lock, data)] if data else []), word, order == "big")
                self.assertEqual(threads.lock_holder(found, stream), expected)

    def test_a_lock_that_cannot_be_read_is_unknown(self):
        found = memory_of([(0x5000, bytes(136) + (0x9000).to_bytes(8, "little"))])
        self.assertIsNone(threads.lock_holder(found, 0x5000))


class FakeGdb:
    """What the tracer's write handlers ask of gdb: registers and memory."""

    class error(Exception):
        pass

    MemoryError = FakeMemoryError

    class Breakpoint:
        def __init__(self, location, internal=False):
            self.location = location

    def __init__(self, registers: dict, inferior: FakeInferior):
        self.registers = registers
        self.inferior = inferior

    def parse_and_eval(self, expression: str) -> int:
        if expression.lstrip("$") not in self.registers:
            raise self.error(f"no register {expression}")
        return self.registers[expression.lstrip("$")]

    def selected_inferior(self):
        return self.inferior

    def execute(self, command: str, to_string: bool = False) -> str:
        return ""


def double_bits(value: float) -> int:
    return struct.unpack("<q", struct.pack("<d", value))[0]  # as gdb gives int64: signed


class Registers(unittest.TestCase):
    def test_a_floating_point_register_as_a_double(self):
        registers = {
            "xmm0.v2_int64[0]": double_bits(2.5),
            "xmm0.v2_int64[1]": double_bits(9.0),
            "xmm1.v2_int64[0]": double_bits(-2.5),
            "xmm1.v2_int64[1]": 0,
            "d0": 1.5,
        }
        cases = [
            ("xmm0", 2.5),  # a double is the low half of the 128 bits
            ("xmm1", -2.5),
            ("d0", 1.5),
            ("f2", None),  # a register this gdb does not read
        ]
        view = inside_gdb.Gdb(FakeGdb(registers, FakeInferior()))
        for name, value in cases:
            with self.subTest(name):
                self.assertEqual(view.float_register(name), value)

    def test_a_nan_keeps_the_sign_gdb_writes(self):
        class Nan(float):
            """A NaN gdb converts without its sign, and writes with it."""

            def __new__(cls, words):
                made = super().__new__(cls, "nan")
                made.words = words
                return made

            def __str__(self):
                return self.words

        registers = {"f4": Nan("-nan(0x8000000000000)"), "f6": Nan("nan(0x8000000000000)")}
        view = inside_gdb.Gdb(FakeGdb(registers, FakeInferior()))
        signs = [math.copysign(1.0, view.float_register(name)) for name in ("f4", "f6")]
        self.assertEqual(signs, [-1.0, 1.0])


BUFFER_END = 0x51000  # an unmapped page follows


def tracer_at_a_write(handle: int, length: int, held: bytes) -> loop.Tracer:
    """A tracer stopped at write(2)'s or WriteFile's entry on x86-64 Linux,
    its buffer's bytes the last of their page."""
    buffer = BUFFER_END - len(held)
    registers = {"rdi": handle, "rsi": buffer, "rdx": length, "rsp": 0x7FFF0000}
    tracer = loop.Tracer(FakeGdb(registers, FakeInferior([(buffer, held)])), settings(), io.StringIO())
    tracer.abi = architectures.for_architecture("i386:x86-64")
    tracer.memory = memory.Memory(tracer.view.inferior, 8, False, tracer.view.errors)
    return tracer


class WriteEvents(unittest.TestCase):
    def test_writes(self):
        long = bytes(range(256)) * 20
        cases = [
            # (the descriptor as passed, as shown, length, what the buffer holds, (data, more) of the event)
            ("a write", 1, 1, 5, b"hello", (b"hello", 0)),
            ("one past what is kept", 2, 2, 5120, long, (long[:4096], 1024)),
            ("a buffer cut by an unmapped page", 1, 1, 5, b"he", (b"he", 3)),
            ("a descriptor as int", 0xFFFFFFFF, -1, 5, b"hello", (b"hello", 0)),
        ]
        for name, passed, descriptor, length, held, (data, more) in cases:
            with self.subTest(name):
                tracer = tracer_at_a_write(passed, length, held)
                on_its_stream, on_another = threads.Pending({}, 0, {}), threads.Pending({}, 0, {})
                on_its_stream.descriptor, on_another.descriptor = descriptor, 7
                tracer.threads.enter(1, on_another)
                tracer.threads.enter(1, on_its_stream)
                tracer.on_write()
                expected = protocol.Write(1, descriptor, length, data, more, during_call=True)
                self.assertEqual(protocol.read_events(tracer.events.getvalue()), [expected])
                self.assertEqual(
                    (bytes(on_its_stream.written), bytes(on_another.written)), (held[:length], b"")
                )

    def test_a_write_outside_any_call(self):
        tracer = tracer_at_a_write(1, 2, b"ok")
        tracer.on_write()
        self.assertEqual(
            protocol.read_events(tracer.events.getvalue()), [protocol.Write(1, 1, 2, b"ok", 0, False)]
        )

    def test_system_writes(self):
        cases = [
            # (function, length as passed, what the buffer holds, (length, data, more) of the event)
            ("WriteFile", 5, b"hello", (5, b"hello", 0)),
            ("WriteFile", 0x1_0000_0005, b"hello", (5, b"hello", 0)),  # a DWORD: the bits above are not its
            ("WriteConsoleA", 5, b"hello", (5, b"hello", 0)),
            ("WriteConsoleW", 2, b"h\0i\0", (2, b"h\0i\0", 0)),  # characters of two bytes
            ("WriteConsoleW", 3, b"h\0i\0", (3, b"h\0i\0", 2)),
        ]
        for function, passed, held, (length, data, more) in cases:
            with self.subTest(function=function, length=passed):
                tracer = tracer_at_a_write(16, passed, held)
                tracer.on_system_write(function)
                expected = protocol.SystemWrite(1, function, 16, None, length, data, more, False)
                self.assertEqual(protocol.read_events(tracer.events.getvalue()), [expected])


X86_64_WRITE = """Dump of assembler code for function __GI___libc_write:
   0x00007ffff7ec4a6e <+14>:\tsyscall
   0x00007ffff7ec4a70 <+16>:\tcmp    $0xfffffffffffff000,%rax
   0x00007ffff7ec4a78 <+24>:\tret
=> 0x00007ffff7ec4aad <+77>:\tsyscall
   0x00007ffff7ec4aaf <+79>:\tcmp    $0xfffffffffffff000,%rax
End of assembler dump."""
AARCH64_WRITE = """   0x0000fffff7e8a1c4 <+36>:\tmov\tx8, #0x40
   0x0000fffff7e8a1c8 <+40>:\tsvc\t#0x0
   0x0000fffff7e8a1cc <+44>:\tcmn\tx0, #0x1, lsl #12"""

I386_WRITE = """   0xf7e9accc <+44>:\tcall   *%gs:0x10
   0xf7e9acd3 <+51>:\tcmp    $0xfffff000,%eax
   0xf7e9ace8 <+72>:\tcall   0xf7e13e40 <__libc_enable_asynccancel>"""


class CallsWritesAndProcesses(unittest.TestCase):
    """What the tracer reads of a call in flight as the program ends, of a
    write(2)'s result, and of its catchpoints."""

    def test_where_write_comes_back_from_the_kernel(self):
        cases = [
            ("x86-64, two system calls", X86_64_WRITE, [0x7FFFF7EC4A70, 0x7FFFF7EC4AAF]),
            ("aarch64", AARCH64_WRITE, [0xFFFFF7E8A1CC]),
            ("i386, through the vDSO's entry", I386_WRITE, [0xF7E9ACD3]),
            ("no system call", "   0x1000 <+0>:\tjmp    0x2000 <write>", []),
        ]
        for name, disassembly, expected in cases:
            with self.subTest(name):
                self.assertEqual(processes.after_system_calls(disassembly), expected)

    def test_what_a_write_returned(self):
        cases = [
            # (the result register, the events after the Write)
            ("every byte", 5, []),
            ("EBADF", (-9) & (1 << 64) - 1, [protocol.WriteResult(1, -1, "EBADF")]),
            ("EPIPE", (-32) & (1 << 64) - 1, [protocol.WriteResult(1, -1, "EPIPE")]),
            ("short", 2, [protocol.WriteResult(1, 2)]),
        ]
        for name, raw, expected in cases:
            with self.subTest(name):
                tracer = tracer_at_a_write(1, 5, b"hello")
                tracer.on_write()
                tracer.gdb.registers["rax"] = raw
                tracer.on_write_return()
                tracer.on_write_return()  # a second return without a write: nothing
                self.assertEqual(protocol.read_events(tracer.events.getvalue())[1:], expected)

    def test_a_call_in_flight_as_the_program_ends(self):
        entry = {"thread": 1, "function": "scanf", "symbol": "scanf", "routine": "", "caller": "main"}
        cases = [
            # (the signal seen, the exit's event fields, the call's signal)
            ("SIGSEGV", {}, "SIGSEGV"),
            ("", {"exit_code": 0}, ""),
            ("SIGALRM", {"exit_code": 0}, ""),  # a signal the program caught, then it exited
        ]
        for seen, exited, signal in cases:
            with self.subTest(seen=seen, exited=exited):
                tracer = tracer_at_a_write(1, 5, b"hello")
                tracer.signal = seen
                tracer.threads.enter(
                    1, threads.Pending({**entry, "arguments": [protocol.Argument("pointer", 0)]}, 0, {})
                )
                tracer.on_exit(type("Exited", (), exited)())
                call, ending = protocol.read_events(tracer.events.getvalue())
                self.assertEqual(
                    (call.returned, call.result, call.signal, call.arguments[0].value),
                    (False, None, signal, 0),
                )
                self.assertEqual(ending, protocol.Exit(exited.get("exit_code"), "" if exited else seen))
                self.assertEqual(tracer.threads.pending, {})

    def test_catchpoints_by_kind(self):
        commands, numbers = [], iter(range(4, 9))
        caught = processes.Catchpoints(commands.append, lambda: next(numbers))
        caught.catch()
        self.assertEqual(commands[0], "catch syscall exit_group")
        point = type("Point", (), {})
        for number, kind in ((4, "exit"), (5, "fork"), (6, "fork"), (7, "exec"), (8, "descriptors"), (1, "")):
            with self.subTest(number=number):
                point.number = number
                self.assertEqual(caught.kind_of([point]), kind)


class StandardDescriptors(unittest.TestCase):
    """A standard descriptor's file told against the one it held at main:
    each change said once, as the file it now holds."""

    def test_cases(self):
        own = {1: ("pipe", 1), 2: ("pipe", 2)}
        cases = [
            ("nothing changed", [own], []),
            ("freopen on another file", [{**own, 1: ("disk", 9)}], [(1, "other")]),
            ("said once, not at each stop", [{**own, 1: ("disk", 9)}] * 2, [(1, "other")]),
            ("dup2 of standard error's", [{**own, 1: own[2]}], [(1, "crossed")]),
            ("closed", [{**own, 2: None}], [(2, "closed")]),
            ("and back", [{**own, 1: ("disk", 9)}, own], [(1, "other"), (1, "own")]),
            (
                "closed, then a file opened on it",
                [{**own, 1: None}, {**own, 1: ("disk", 3)}],
                [(1, "closed"), (1, "other")],
            ),
        ]
        for name, stops, expected in cases:
            with self.subTest(name):
                held = dict(own)
                descriptors = processes.StandardDescriptors(lambda d: held[d])
                found = []
                for stop in stops:
                    held.update(stop)
                    found += [(c.descriptor, c.now) for c in descriptors.changes()]
                self.assertEqual(found, expected)

    def test_addresses_unmoved_only_where_a_plain_run_moves_them(self):
        cases = [
            ("00040000", "2", True),
            ("00000000", "2", False),
            ("00040000", "0", False),
            ("", "2", False),
        ]
        for personality, randomised, expected in cases:
            with self.subTest(personality=personality, randomised=randomised):
                files = {"/proc/7/personality": personality + "\n", processes.RANDOMISED: randomised + "\n"}
                self.assertEqual(processes.addresses_unmoved(files.get, 7), expected)


class TheRealRunStarted(unittest.TestCase):
    """run as gdb is given it: each argument whole for /bin/sh, and the
    variables gdb set for itself set back or unset in the program's."""

    def test_each_argument_is_quoted_whole(self):
        cases = [
            ((), "run"),
            (("two words",), "run 'two words'"),
            (("it's",), "run 'it'\\''s'"),
            (("$HOME", "*", ""), "run '$HOME' '*' ''"),
            (("ünï",), "run 'ünï'"),
            (("a\udcffb",), "run 'a'\"$(printf '\\377')\"'b'"),
        ]
        for arguments, expected in cases:
            with self.subTest(arguments=arguments):
                self.assertEqual(launch.run_command(settings(arguments=arguments)), expected)

    def test_gdb_s_own_variables_are_the_job_s_in_the_program(self):
        variables = (("SHELL", "/bin/bash"), ("LINES", None), ("COLUMNS", "7"))
        found = launch.environment_commands(settings(program_variables=variables), [])
        self.assertEqual(
            found[1:],
            ["set environment SHELL=/bin/bash", "unset environment LINES", "set environment COLUMNS=7"],
        )


class DescriptorOffsets(unittest.TestCase):
    def test_each_descriptor_s_offset_as_the_kernel_has_it_now(self):
        offsets = loop.DescriptorOffsets(os.getpid())
        with tempfile.TemporaryDirectory() as scratch:
            first = os.open(os.path.join(scratch, "first"), os.O_WRONLY | os.O_CREAT)
            number = first
            os.write(first, b"hello")
            seen = [offsets(number)]
            os.write(first, b", world")
            seen.append(offsets(number))
            os.close(first)
            seen.append(offsets(number))
            # Opened again by the same number: the new file's offset.
            second = os.open(os.path.join(scratch, "second"), os.O_WRONLY | os.O_CREAT)
            os.dup2(second, number)
            if second != number:
                os.close(second)
            os.write(number, b"ab")
            seen.append(offsets(number))
            os.close(number)
        self.assertEqual(seen, [5, 12, None, 2])
        self.assertIsNone(offsets(4095))  # none such


class CodeText:
    """gdb's words about code, each "info symbol" it is asked counted."""

    class error(Exception):
        pass

    MemoryError = FakeMemoryError

    def __init__(self, symbols):
        self.symbols = symbols
        self.asked: list = []

    def execute(self, command: str, to_string: bool = False) -> str:
        self.asked.append(command)
        address = int(command.rsplit(" ", 1)[1], 16)
        return self.symbols.get(address, f"No symbol matches {address:#x}.\n")


class CodeAnswers(unittest.TestCase):
    def test_an_address_is_asked_once_until_the_libraries_change(self):
        gdb = CodeText({0x1065: "main + 21 in section .text"})
        view = inside_gdb.Gdb(gdb)
        names = [view.symbol_at(0x1065).name, view.symbol_at(0x1065).name]
        self.assertEqual(len(gdb.asked), 1)
        gdb.symbols[0x1065] = "vemla::print_int() + 5 in section .text"  # another library there
        view.forget_code()
        names.append(view.symbol_at(0x1065).name)
        self.assertEqual(names, ["main", "main", "vemla::print_int()"])
        self.assertEqual(len(gdb.asked), 2)


class EventsRead(unittest.TestCase):
    """The runner reads the events file as the protocol does, line by line."""

    def test_every_kind_read_as_the_protocol_reads_it(self):
        for event in protocol_test.EVERY_EVENT:
            with self.subTest(event=type(event).__name__):
                line = protocol.to_line(event).rstrip("\n")
                read = runner.event_of(line)
                self.assertEqual((type(read), read), (type(event), event))
                if isinstance(event, protocol.Call):
                    self.assertEqual({type(a) for a in read.arguments} - {protocol.Argument}, set())
        text = "".join(protocol.to_line(e) for e in protocol_test.EVERY_EVENT) + "road/1 {"
        self.assertEqual(runner.read_events(text), protocol_test.EVERY_EVENT)

    def test_lines_refused_in_the_protocol_s_words(self):
        lines = [
            'road/1 {"kind": "end", "colour": 1}',
            'road/1 {"kind": "bound"}',
            'road/1 {"kind": "nothing"}',
            'road/1 {"pid": 3}',
            "road/1 [3]",
            "road/1 {not json",
            'road/2 {"kind": "end"}',
            'road/1 {"kind": "write", "thread": 1, "descriptor": 1, "length": 1, "data": "zz", '
            '"more": 0, "during_call": false}',
            'road/1 {"kind": "call", "thread": 1, "function": "puts", "symbol": "puts", "routine": "", '
            '"caller": "main", "arguments": [{"kind": "string", "txt": "a"}], "result": 2}',
            'road/1 {"kind": "call", "thread": 1, "function": "puts", "symbol": "puts", "routine": "", '
            '"caller": "main", "arguments": [3], "result": 2}',
        ]
        for line in lines:
            with self.subTest(line=line):
                with self.assertRaises(protocol.ProtocolError) as expected:
                    protocol.from_line(line)
                with self.assertRaises(protocol.ProtocolError) as caught:
                    runner.event_of(line)
                self.assertEqual(str(caught.exception), str(expected.exception))


STACK = 0x7FFF0000  # the stack pointer at the traced function's entry
LISTINGS = {
    # A frame of one size: its registers pushed, a constant taken.
    0x1180: "   0x0000000000001180 <+0>:\tpush   %rbx\n   0x0000000000001181 <+1>:\tsub    $0x8,%rsp\n",
    # A frame pointer: its frame may be any size at a return address.
    0x1050: "   0x0000000000001050 <+0>:\tpush   %rbp\n   0x0000000000001051 <+1>:\tmov    %rsp,%rbp\n",
    0x2000: "   0x0000000000002000 <+0>:\tsub    $0x38,%rsp\n",
}
SYMBOLS = {0x119F: "vemla::print_newline() + 31", 0x1073: "main + 35", 0x2010: "__libc_start_call_main + 16"}


class StackFrames:
    """gdb's frames of a stopped thread, newest first: (kind, return
    address, stack pointer); each making of the newest frame counted."""

    NORMAL_FRAME, INLINE_FRAME, TAILCALL_FRAME, SIGTRAMP_FRAME = 0, 2, 3, 4

    class error(Exception):
        pass

    MemoryError = FakeMemoryError
    Breakpoint = FakeGdb.Breakpoint

    class Frame:
        def __init__(self, frames, index):
            self.frames, self.index = frames, index

        def type(self):
            return self.frames[self.index][0]

        def pc(self):
            return self.frames[self.index][1]

        def read_register(self, name):
            assert name == "rsp", name
            return self.frames[self.index][2]

        def older(self):
            return (
                StackFrames.Frame(self.frames, self.index + 1) if self.index + 1 < len(self.frames) else None
            )

    def __init__(self, frames, inferior):
        self.frames, self.inferior, self.made = frames, inferior, 0

    def newest_frame(self):
        self.made += 1
        return StackFrames.Frame(self.frames, 0)

    def selected_inferior(self):
        return self.inferior

    def execute(self, command: str, to_string: bool = False) -> str:
        verb, address = command.rsplit(" ", 1)
        address = int(address, 16)
        if verb == "disassemble":
            return LISTINGS.get(address, "")
        assert verb == "info symbol", command
        return f"{SYMBOLS[address]} in section .text\n" if address in SYMBOLS else "No symbol matches.\n"


def tracer_in_frames(frames) -> loop.Tracer:
    """A tracer at a function's entry on x86-64 Linux, under frames, their
    return addresses on the stack where the frames' stack pointers say (or
    a frame's fourth word there)."""
    on_stack = [(sp - 8, (held[0] if held else back).to_bytes(8, "little")) for _, back, sp, *held in frames]
    gdb = StackFrames([(StackFrames.NORMAL_FRAME, 0x7000, STACK), *frames], FakeInferior(on_stack))
    tracer = loop.Tracer(gdb, settings(), io.StringIO())
    tracer.abi = architectures.for_architecture("i386:x86-64")
    tracer.memory = memory.Memory(tracer.view.inferior, 8, False, tracer.view.errors)
    return tracer


NORMAL, INLINE, SIGNAL = StackFrames.NORMAL_FRAME, StackFrames.INLINE_FRAME, StackFrames.SIGTRAMP_FRAME
# print_newline's call, inlined there, then main's and the C library's.
CHAIN = [(INLINE, 0x119F, STACK + 8), (NORMAL, 0x119F, STACK + 8), (NORMAL, 0x1073, STACK + 0x18)]
BEYOND = [(NORMAL, 0x2010, STACK + 0x58)]


class FramesFromTheStack(unittest.TestCase):
    def test_frames_read_again_from_the_sizes_gdb_s_frames_showed(self):
        cases = [
            # (name, gdb's frames past the traced function's, the sizes learnt)
            ("a frame of one size, and one with a frame pointer", CHAIN + BEYOND, {0x119F: 0x10}),
            (
                "a signal's frame, unwound by other words",
                [*CHAIN[:1], (SIGNAL, 0x119F, STACK + 8), *CHAIN[2:]],
                {},
            ),
            ("gdb's frame past the entry not where a return leaves it", [(NORMAL, 0x119F, STACK + 16)], None),
            ("no frame past the entry", [], {}),
            (
                "a return address gdb found elsewhere than beneath its frame's stack pointer",
                [(NORMAL, 0x119F, STACK + 8), (NORMAL, 0x1073, STACK + 0x18, 0x1074)],
                {},
            ),
        ]
        for name, frames, sizes in cases:
            with self.subTest(name):
                tracer = tracer_in_frames(frames)
                wanted = [back for kind, back, *_ in frames if kind != INLINE]
                self.assertEqual(list(tracer.outer_frames(STACK)), wanted)
                self.assertEqual(tracer.frame_sizes, sizes)
                self.assertEqual(list(tracer.outer_frames(STACK)), wanted)  # read again, the same
                made = tracer.gdb.made
                # As far as the sizes go, the frames are read from the stack alone.
                known = 1 + len(sizes) if sizes else 0
                first = list(itertools.islice(tracer.outer_frames(STACK), known))
                self.assertEqual((first, tracer.gdb.made), (wanted[:known], made))

    def test_the_sizes_are_forgotten_with_the_code(self):
        tracer = tracer_in_frames(CHAIN + BEYOND)
        list(tracer.outer_frames(STACK))
        tracer.forget_code()
        self.assertEqual((tracer.frame_sizes, tracer.fixed_frames), ({}, {}))


if __name__ == "__main__":
    unittest.main()
