#!/usr/bin/env python3
"""The words the renderers share, on tables of cases: calls as the C library
received them, the bytes marked where a platform differs, when colour is
used, and the block by its labels and its table."""

import os
import re
import unittest
import unittest.mock

from road import kit, model
from road.kit import data_block
from road.model import protocol
from road.render import words, block as render_block, writes as render_writes

LAYOUT = data_block.LAYOUT_OF_THE_BLOCK


PLAIN = words.Painter(colour=False)


FORMAT_D = {"kind": "format", "text": "%d"}


def call(function="printf", arguments=(), result=0, **fields) -> protocol.Call:
    known = {"thread": 1, "symbol": function, "routine": "", "caller": "main", **fields}
    return protocol.Call(
        function=function,
        arguments=tuple(protocol.Argument(**a) for a in arguments),
        result=result,
        **known,
    )


class DescribeCall(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("printf", [FORMAT_D, {"kind": "number", "value": -5}], 2, 'printf("%d", -5)', "2"),
            (
                "printf",
                [
                    {"kind": "format", "text": "%s"},
                    {"kind": "string", "name": "vemla::detail::cNewLine", "text": "\r\n"},
                ],
                2,
                'printf("%s", cNewLine "\\r\\n")',
                "2",
            ),
            (
                "printf",
                [
                    {"kind": "format", "text": "%s"},
                    {"kind": "string", "name": "(anonymous namespace)::sHelloWorld", "text": "Hi\n"},
                ],
                3,
                'printf("%s", sHelloWorld "Hi\\n")',
                "3",
            ),
            (
                "printf",
                [{"kind": "format", "text": "%s"}, {"kind": "string", "text": '%d "'}],
                4,
                'printf("%s", "%d \\"")',
                "4",
            ),
            (
                "printf",
                [{"kind": "format", "text": "x=%d\n"}, {"kind": "number", "value": 5}],
                4,
                'printf("x=%d\\n", 5)',
                "4",
            ),
            (
                "printf",
                [{"kind": "format", "text": "%s"}, {"kind": "unreadable", "address": 0}],
                6,
                'printf("%s", 0x0 (unreadable))',
                "6",
            ),
            (
                "printf",
                [{"kind": "format", "text": "%s"}, {"kind": "string", "text": "a" * 70}],
                70,
                'printf("%s", "' + "a" * 60 + '"… (10 more characters))',
                "70",
            ),
            ("puts", [{"kind": "string", "text": "line"}], 5, 'puts("line")', "5"),
            ("putchar", [{"kind": "char", "value": 99}], 99, "putchar('c')", "99"),
            (
                "fputs",
                [{"kind": "string", "text": "e\n"}, {"kind": "stream", "name": "stderr"}],
                1,
                'fputs("e\\n", stderr)',
                "1",
            ),
            (
                "scanf",
                [FORMAT_D, {"kind": "pointer", "value": 16, "name": "number"}],
                1,
                'scanf("%d", &number)',
                "1",
            ),
            (
                "scanf",
                [{"kind": "format", "text": "%c"}, {"kind": "pointer", "value": 0x7FFC}],
                -1,
                'scanf("%c", 0x7ffc)',
                "-1",
            ),
            (
                "fgets",
                [
                    {"kind": "pointer", "value": 0x20, "name": "line"},
                    {"kind": "number", "value": 16},
                    {"kind": "stream", "name": "stdin"},
                ],
                0x20,
                "fgets(&line, 16, stdin)",
                "the buffer",
            ),
            (
                "fgets",
                [
                    {"kind": "pointer", "value": 0x20},
                    {"kind": "number", "value": 16},
                    {"kind": "stream", "name": "stdin"},
                ],
                0,
                "fgets(0x20, 16, stdin)",
                "null",
            ),
        ]
        for function, arguments, result, described, shown_result in cases:
            with self.subTest(described=described):
                call_ = call(function, arguments, result)
                self.assertEqual(words.describe_call(call_), described)
                self.assertEqual(words.describe_result(call_), shown_result)

    def test_rows_name_the_routine_or_who_called_directly_and_the_thread(self):
        calls = [
            call(
                arguments=[FORMAT_D, {"kind": "number", "value": 1}],
                routine="print_int",
                result=1,
                produced=b"1",
            ),
            call(function="puts", arguments=[{"kind": "string", "text": "hi"}], result=3, produced=b""),
            call(
                function="scanf", arguments=[FORMAT_D, {"kind": "pointer", "value": 8}], result=-1, reads=True
            ),
        ]
        rows = words.call_rows(model.trace_of(calls), PLAIN)
        self.assertEqual(
            [row[0] for row in rows], ["print_int", "main called puts directly", "main called scanf directly"]
        )
        self.assertEqual([row[2] for row in rows], ["31", "(none)", "nothing stored"])
        threaded = model.trace_of(
            calls
            + [call(arguments=[FORMAT_D, {"kind": "number", "value": 2}], routine="print_int", thread=2)]
        )
        self.assertEqual(words.call_header(threaded)[0], "thread")

    def test_the_edges_of_a_character(self):
        """putchar of a byte past ASCII, and a NUL, a byte read and EOF
        returned by fgetc: each shown as the byte it is."""
        stdin = {"kind": "stream", "name": "stdin"}
        cases = [
            (
                call("putchar", [{"kind": "char", "value": 200}], 200, produced=b"\xc8"),
                "putchar('\\xc8')",
                "c8",
            ),
            (call("fgetc", [stdin], 0, reads=True), "fgetc(stdin)", "returned 00"),
            (call("fgetc", [stdin], 0xFF, reads=True), "fgetc(stdin)", "returned ff"),
            (call("fgetc", [stdin], -1, reads=True), "fgetc(stdin)", "returned EOF"),
        ]
        for made, described, shown in cases:
            with self.subTest(described=described, shown=shown):
                (row,) = words.call_rows(model.trace_of([made]), PLAIN)
                self.assertEqual(row[1:3], (described, shown))

    def test_the_writes_past_those_listed_are_counted(self):
        for count, last in (
            (19, None),
            (20, None),
            (21, "  … and 1 more write"),
            (22, "  … and 2 more writes"),
        ):
            with self.subTest(writes=count):
                events = [protocol.Write(1, 1, 1, b"x", 0, False) for _ in range(count)]
                lines = render_writes.write_lines(model.trace_of(events), PLAIN, indent="")
                listed = [line for line in lines if line.startswith("  write(")]
                self.assertEqual(len(listed), min(count, render_writes.WRITES_LIMIT))
                more = [line for line in lines if "more write" in line]
                self.assertEqual(more, [last] if last else [])

    def test_long_bytes_say_how_many_more(self):
        self.assertEqual(words.cut_bytes(b"\x01" * 30, 5, PLAIN, limit=4), "01 01 01 01 … (31 more bytes)")
        self.assertEqual(words.cut_bytes(b"\x01\x02", 0, PLAIN), "01 02")
        # None read (qemu's log of a file's write): no bytes shown to be cut.
        self.assertEqual(words.cut_bytes(b"", 14, PLAIN), "(14 bytes not read)")


class SourceNames(unittest.TestCase):
    """(the files the calls name, each as the line column shows it): one of
    the kit's tree relative to it, the program's own relative to the folder
    that holds them all, one the job cannot place as its debug information
    names it."""

    CASES = [
        ("the kit's", [os.path.join(kit.ROOT, "two-numbers", "main.cpp")], ["two-numbers/main.cpp"]),
        ("one of the program's own", ["/home/l/days.cpp"], ["days.cpp"]),
        ("two, one a folder below", ["/home/l/a.cpp", "/home/l/include/b.hpp"], ["a.cpp", "include/b.hpp"]),
        ("two in folders side by side", ["/w/src/a.cpp", "/w/include/b.hpp"], ["src/a.cpp", "include/b.hpp"]),
        (
            "the kit's beside the program's",
            [os.path.join(kit.ROOT, "vemla", "x.hpp"), "/w/a.cpp"],
            ["vemla/x.hpp", "a.cpp"],
        ),
        ("a relative path, no folder named", ["a.cpp"], ["a.cpp"]),
    ]

    def test_cases(self):
        for name, paths, shown in self.CASES:
            with self.subTest(name):
                calls = [
                    protocol.Call(1, "puts", "puts", "", "main", (), 1, source=path, line=number)
                    for number, path in enumerate(paths, 1)
                ]
                calls.append(protocol.Call(1, "puts", "puts", "", "main", (), 1))  # one without a line
                trace = model.trace_of(calls)
                names = words.source_names(trace)
                self.assertEqual([names[path] for path in paths], shown)
                cells = [words.line_of(call, names) for call in trace.calls]
                self.assertEqual(cells, [f"{s}:{n}" for n, s in enumerate(shown, 1)] + [""])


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
            (b"1\r\n" * 5000, b"1\r\r\n" * 5000, set(range(2, 20000, 4))),  # long: the same marks
            (b"ab\r\ncd", b"ab\r\r\nXd", {3, 5}),
        ]
        for reference, data, marked in cases:
            with self.subTest(reference=reference, data=data):
                self.assertEqual(words.changed_positions(reference, data), marked)

    def test_marks_without_colour_are_brackets(self):
        self.assertEqual(PLAIN.hex_bytes(b"\r\r\n", {1}), "0d [0d] 0a")

    def test_colour_marks_changed_and_line_break_bytes(self):
        painter = words.Painter(colour=True)
        self.assertEqual(painter.hex_bytes(b"1\n"), f"31 {words.LINE_BREAK}0a{words.RESET}")
        self.assertEqual(painter.hex_bytes(b"1", {0}), f"{words.CHANGED}31{words.RESET}")

    def test_columns_ignore_colour_codes(self):
        painter = words.Painter(colour=True)
        lines = words.table([(painter.hex_bytes(b"\n"), "x"), ("0a 0a", "y")], ("bytes", "z"), indent="")
        self.assertEqual(
            [line.replace(words.LINE_BREAK, "").replace(words.RESET, "") for line in lines],
            ["bytes  z", "0a     x", "0a 0a  y"],
        )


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
                self.assertEqual(words.use_colour(self.Stream(terminal), environment), expected)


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
                block = data_block.Block(LAYOUT.start, LAYOUT.expected_after(address), address)
                rows = {row[0]: row for row in render_block.block_label_rows(block, PLAIN)}
                self.assertEqual(rows["L1"][5], f"[{first:02x}]" if first else "00")
                self.assertEqual(rows["L7"][5], "[c3]")
                self.assertEqual(rows["L7"][6], "41 became c3")
                self.assertEqual(rows["L8"][5], "00 [03] 02 03")
                self.assertEqual(rows["L8"][6], "byte 1: 01 became 03; byte 0 written with the value it held")
                self.assertEqual(rows["L6"][6], "written with the value it held")
                self.assertEqual(rows["L5"][6], "kept")
                self.assertEqual(rows["L11"][5], "100 × 00")
                summary = render_block.block_summary(block)
                self.assertEqual(
                    summary[0],
                    "the 32-bit word at L6 (offsets 9 to 12, little-endian): "
                    "0x01004100 before, 0x0300c300 after, 3 times it",
                )
                self.assertEqual(summary[1], f"{kept} of 125 bytes kept their value")
                line = render_block.block_changes(block)
                self.assertIn(f"L1 {first:02x} (bits 8 to 15 of {address:#x})", line)
                self.assertIn("L7 41->c3, L8 byte 1 01->03", line)


class BlockLayout(unittest.TestCase):
    """The one table the program, its plain-C twin, the gdb reader and the
    renderer take the block from."""

    def test_the_table_gives_the_block_as_laid_out(self):
        self.assertEqual(
            LAYOUT.start,
            bytes.fromhex("00 E8 03 35 0F 92 1A 00 00 00 41 00 01 02 03 77 6F 72 64 00 77 6F 72 64 00")
            + bytes(100),
        )
        self.assertEqual([f.label for f in LAYOUT.fields], [f"L{i}" for i in range(1, 12)])
        self.assertEqual((LAYOUT.tripled_word, LAYOUT.field("L9").meaning), (9, '"word"'))
        after = LAYOUT.expected_after(0x1234)
        self.assertEqual([i for i in range(LAYOUT.size) if after[i] != LAYOUT.start[i]], [0, 10, 12])
        self.assertEqual((after[0], after[10], after[12]), (0x12, 0xC3, 0x03))

    def test_fields_follow_one_another_and_all_but_the_last_list_their_bytes(self):
        offset = 0
        for field in LAYOUT.fields:
            with self.subTest(label=field.label):
                self.assertEqual(field.offset, offset)
                if field is not LAYOUT.fields[-1]:
                    self.assertEqual(len(field.listed), field.width)
                offset += field.width
        self.assertEqual(offset, LAYOUT.size)

    def test_a_broken_table_is_refused(self):
        with self.assertRaises(ValueError):
            data_block.parse_layout('FIELD(L1, 0, 1, "byte", 0x00)\n')  # no TRIPLED_WORD

    def test_the_program_and_its_twin_read_the_table_and_write_no_offset_of_their_own(self):
        for path in ("data-block/main.cpp", "bench/plain/data-block.c"):
            with self.subTest(path=path), open(os.path.join(kit.ROOT, path), encoding="utf-8") as source:
                text = source.read()
                self.assertIn('layout.def"', text)
                self.assertIsNone(
                    re.search(r"\b(125|0x41|0xE8)\b|read_le32\(\d", text.split("layout.def")[-1])
                )


if __name__ == "__main__":
    unittest.main()
