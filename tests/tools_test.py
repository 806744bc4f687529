#!/usr/bin/env python3
"""The main job's reading and formatting, on tables of cases: the tracer's
lines as gdb prints them among its own, calls as the C library received
them, the bytes marked where a platform differs, the block by its labels,
and when colour is used."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import data_block  # noqa: E402
import platforms  # noqa: E402
import render  # noqa: E402
import road  # noqa: E402

PLAIN = render.Painter(colour=False)

TWO_NUMBERS_GDB_OUTPUT = """\
Breakpoint 1 at 0x1050

Breakpoint 1, 0x0000555555555050 in main ()
road {"kind": "routine", "routine": "print_int"}
road {"kind": "call", "function": "printf", "conversion": "%d", "argument": {"number": 10}, "result": 2, "bytes": "3130"}
road {"kind": "routine", "routine": "print_newline"}
28\tin ./stdio-common/printf.c
road {"kind": "call", "function": "printf", "conversion": "%s", "argument": {"address": 93824992239629, \
"name": "vemla::detail::cNewLine", "text": "\\r\\n"}, "result": 2, "bytes": "0d0a"}
road {"kind": "main-returned"}
Catchpoint 14 (call to syscall write), 0x00007ffff7ec4a70 in __GI___libc_write ()
road {"kind": "write", "via": "system call", "descriptor": 1, "bytes": "31300d0a"}
road {not json at all
[Inferior 1 (process 1244) exited normally]
road {"kind": "end"}
"""


class ParseTrace(unittest.TestCase):
    def test_reads_its_own_lines_among_gdbs(self):
        trace = road.parse_trace(TWO_NUMBERS_GDB_OUTPUT)
        self.assertTrue(trace.complete)
        self.assertEqual(trace.routines, ["print_int", "print_newline"])
        self.assertEqual([(c["routine"], c["conversion"], c["bytes"]) for c in trace.calls],
                         [("print_int", "%d", b"10"), ("print_newline", "%s", b"\r\n")])
        self.assertEqual(len(trace.writes), 1)
        self.assertEqual(trace.writes[0]["bytes"], b"10\r\n")
        self.assertTrue(trace.writes[0]["after_main"])

    def test_cases(self):
        cases = [
            # (gdb output, complete, calls, writes, why writes were not read)
            ("", False, 0, 0, ""),
            ('road {"kind": "end"}\n', True, 0, 0, ""),
            ('road {"kind": "no-writes", "why": "msvcrt writes through WriteFile"}\n'
             'road {"kind": "call", "function": "printf", "conversion": "%d", "argument": {"number": 1}, '
             '"result": 1}\nroad {"kind": "end"}\n', True, 1, 0, "msvcrt writes through WriteFile"),
            ('  road {"kind": "end"}\n', False, 0, 0, ""),  # only a line that starts with the marker
        ]
        for text, complete, calls, writes, why in cases:
            with self.subTest(text=text):
                trace = road.parse_trace(text)
                self.assertEqual((trace.complete, len(trace.calls), len(trace.writes), trace.no_writes),
                                 (complete, calls, writes, why))

    def test_a_call_before_any_routine_belongs_to_none(self):
        trace = road.parse_trace('road {"kind": "call", "function": "printf", "conversion": "%d", '
                                 '"argument": {"number": 1}, "result": 1}\n')
        self.assertIsNone(trace.calls[0]["routine"])


class DescribeCall(unittest.TestCase):
    def test_cases(self):
        cases = [
            ({"function": "printf", "conversion": "%d", "argument": {"number": -5}, "result": 2},
             'printf("%d", -5)', "2"),
            ({"function": "printf", "conversion": "%s",
              "argument": {"address": 1, "name": "vemla::detail::cNewLine", "text": "\r\n"}, "result": 2},
             'printf("%s", cNewLine "\\r\\n")', "2"),
            ({"function": "printf", "conversion": "%s",
              "argument": {"address": 1, "name": "(anonymous namespace)::sHelloWorld", "text": "Hi\n"}, "result": 3},
             'printf("%s", sHelloWorld "Hi\\n")', "3"),
            ({"function": "printf", "conversion": "%s", "argument": {"address": 1, "name": None, "text": '%d "'},
              "result": 4},
             'printf("%s", "%d \\"")', "4"),
            ({"function": "scanf", "conversion": "%d", "argument": {"address": 0x10, "name": "number"}, "result": 1},
             'scanf("%d", &number)', "1"),
            ({"function": "scanf", "conversion": "%c", "argument": {"address": 0x7ffc, "name": None}, "result": -1},
             'scanf("%c", 0x7ffc)', "-1"),
            ({"function": "fgets", "argument": {"address": 0x20, "name": "line", "capacity": 16}, "result": 0x20},
             "fgets(line, 16, stdin)", "the buffer"),
            ({"function": "fgets", "argument": {"address": 0x20, "name": None, "capacity": 16}, "result": 0},
             "fgets(0x20, 16, stdin)", "null"),
        ]
        for call, described, result in cases:
            with self.subTest(described=described):
                self.assertEqual(render.describe_call(call), described)
                self.assertEqual(render.describe_result(call), result)


class MarkedBytes(unittest.TestCase):
    def test_cases(self):
        cases = [
            # (this machine's bytes, a platform's, the positions marked)
            (b"10\r\n20\r\n", b"10\r\n20\r\n", set()),
            (b"10\r\n20\r\n", b"10\r\r\n20\r\r\n", {3, 8}),  # the carriage return text mode adds
            (b"Hello, world!\n", b"Hello, world!\r\n", {13}),
            (b"", b"", set()),
            (b"", b"ab", {0, 1}),
            (b"abc", b"axc", {1}),
            (b"abc", b"ac", set()),  # a byte missing marks nothing that is there
        ]
        for reference, data, marked in cases:
            with self.subTest(reference=reference, data=data):
                self.assertEqual(render.changed_positions(reference, data), marked)

    def test_marks_without_colour_are_brackets(self):
        self.assertEqual(PLAIN.hex_bytes(b"\r\r\n", {1}), "0d [0d] 0a")

    def test_colour_marks_changed_and_line_break_bytes(self):
        painter = render.Painter(colour=True)
        self.assertEqual(painter.hex_bytes(b"1\n"), f"31 {render.LINE_BREAK}0a{render.RESET}")
        self.assertEqual(painter.hex_bytes(b"1", {0}), f"{render.CHANGED}31{render.RESET}")

    def test_columns_ignore_colour_codes(self):
        painter = render.Painter(colour=True)
        lines = render.table([(painter.hex_bytes(b"\n"), "x"), ("0a 0a", "y")], ("bytes", "z"), indent="")
        self.assertEqual([line.replace(render.LINE_BREAK, "").replace(render.RESET, "") for line in lines],
                         ["bytes  z", "0a     x", "0a 0a  y"])


class Colour(unittest.TestCase):
    class Stream:
        def __init__(self, terminal):
            self.terminal = terminal

        def isatty(self):
            return self.terminal

    def test_cases(self):
        cases = [
            (True, {}, True),
            (True, {"NO_COLOR": ""}, False),  # set at all, whatever its value
            (True, {"NO_COLOR": "1"}, False),
            (False, {}, False),
        ]
        for terminal, environment, expected in cases:
            with self.subTest(terminal=terminal, environment=environment):
                self.assertEqual(render.use_colour(self.Stream(terminal), environment), expected)


class BlockByLabels(unittest.TestCase):
    def test_cases(self):
        cases = [
            # (the block's address, L1 afterwards, bytes kept)
            (0x555555558020, 0x80, 122),
            (0x5500020030, 0x00, 123),  # bits 8 to 15 are zero: L1 keeps its 00
            (0x403004, 0x30, 122),
        ]
        for address, first, kept in cases:
            with self.subTest(address=hex(address)):
                after = data_block.expected_after(address)
                rows = {row[0]: row for row in render.block_label_rows(data_block.BLOCK_START, after, address,
                                                                       PLAIN)}
                self.assertEqual(rows["L1"][5], f"[{first:02x}]" if first else "00")
                self.assertEqual(rows["L7"][5], "[c3]")
                self.assertEqual(rows["L7"][6], "41 became c3")
                self.assertEqual(rows["L8"][5], "00 [03] 02 03")
                self.assertEqual(rows["L8"][6], "byte 1: 01 became 03; byte 0 written with the value it held")
                self.assertEqual(rows["L6"][6], "written with the value it held")
                self.assertEqual(rows["L5"][6], "kept")
                self.assertEqual(rows["L11"][5], "100 × 00")
                summary = render.block_summary(data_block.BLOCK_START, after, address)
                self.assertIn("0x01004100 before, 0x0300c300 after, 3 times it", summary[0])
                self.assertEqual(summary[1], f"{kept} of 125 bytes kept their value")
                line = render.block_changes(data_block.BLOCK_START, after, address)
                self.assertIn(f"L1 {first:02x} (bits 8 to 15 of {address:#x})", line)
                self.assertIn("L7 41->c3, L8 byte 1 01->03", line)

    def test_labels_cover_the_block_without_gaps(self):
        offset = 0
        for _, start, width, _ in data_block.LABELS:
            self.assertEqual(start, offset)
            offset += width
        self.assertEqual(offset, len(data_block.BLOCK_START))


class Platforms(unittest.TestCase):
    def test_missing_tools_are_named(self):
        qemu = platforms.by_preset("linux-riscv64")
        self.assertEqual(qemu.missing_tools(which=lambda tool: None), ["qemu-riscv64", "gdb-multiarch"])
        self.assertEqual(qemu.missing_tools(which=lambda tool: None, building=True),
                         ["qemu-riscv64", "gdb-multiarch", "riscv64-linux-gnu-g++"])
        self.assertEqual(qemu.missing_tools(which=lambda tool: "/usr/bin/" + tool), [])

    def test_every_preset_has_packages_and_a_program_path(self):
        for platform in platforms.PLATFORMS:
            with self.subTest(preset=platform.preset):
                self.assertTrue(platform.packages)
                path = platform.program("/src", "hello")
                self.assertTrue(path.startswith(f"/src/build/{platform.preset}/hello/hello"))
                self.assertEqual(path.endswith(".exe"), platform.windows)


if __name__ == "__main__":
    unittest.main()
