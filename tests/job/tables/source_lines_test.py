#!/usr/bin/env python3
"""The line table decoder on line programs assembled here, one a row:
DWARF 2 to 5, either byte order, 32- and 64-bit DWARF, DWARF 5's file
entries in each form gcc and clang write them (string, line_strp, strp,
udata, data1, data2, data16), and every standard and extended opcode that
moves an address, a line or a file; each row's addresses and the line (or
none) each has."""

import struct
import unittest

from road.binaries import source_lines


def uleb(value: int) -> bytes:
    out = bytearray()
    while True:
        byte, value = value & 0x7F, value >> 7
        out.append(byte | (0x80 if value else 0))
        if not value:
            return bytes(out)


def sleb(value: int) -> bytes:
    out = bytearray()
    while True:
        byte, value = value & 0x7F, value >> 7
        done = (value == 0 and not byte & 0x40) or (value == -1 and byte & 0x40)
        out.append(byte | (0 if done else 0x80))
        if done:
            return bytes(out)


LINE_BASE, LINE_RANGE, OPCODE_BASE = -5, 14, 13
COUNTS = bytes([0, 1, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1])  # the standard opcodes' argument counts


def special(address_step: int, line_step: int) -> bytes:
    return bytes([(line_step - LINE_BASE) + LINE_RANGE * address_step + OPCODE_BASE])


def extended(opcode: int, body: bytes) -> bytes:
    return b"\0" + uleb(1 + len(body)) + bytes([opcode]) + body


class Assembler:
    """One unit of .debug_line, and the string sections its entries name."""

    def __init__(self, version: int, order: str = "<", wide: bool = False, address_size: int = 8):
        self.version, self.order, self.wide, self.address_size = version, order, wide, address_size
        self.line_str, self.strings = bytearray(b"\0"), bytearray(b"\0")

    def number(self, value: int, size: int) -> bytes:
        return value.to_bytes(size, "little" if self.order == "<" else "big")

    def offset(self, value: int) -> bytes:
        return self.number(value, 8 if self.wide else 4)

    def in_section(self, section: bytearray, text: str) -> int:
        at = len(section)
        section.extend(text.encode() + b"\0")
        return at

    def field(self, form: int, value) -> bytes:
        if form == source_lines.FORM_STRING:
            return value.encode() + b"\0"
        if form == source_lines.FORM_LINE_STRP:
            return self.offset(self.in_section(self.line_str, value))
        if form == source_lines.FORM_STRP:
            return self.offset(self.in_section(self.strings, value))
        if form == source_lines.FORM_UDATA:
            return uleb(value)
        if form == 0x1E:  # data16: an MD5
            return bytes(range(16))
        return self.number(value, source_lines.FIXED_FORMS[form])

    def entries(self, formats, rows) -> bytes:
        out = bytes([len(formats)]) + b"".join(uleb(content) + uleb(form) for content, form in formats)
        out += uleb(len(rows))
        for row in rows:
            out += b"".join(self.field(form, value) for (_, form), value in zip(formats, row))
        return out

    def set_address(self, address: int) -> bytes:
        return extended(source_lines.SET_ADDRESS, self.number(address, self.address_size))

    def unit(self, directories, files, program: bytes, dir_formats=(), file_formats=()) -> bytes:
        fields = bytes([1])  # minimum instruction length
        if self.version >= 4:
            fields += bytes([1])  # operations an instruction
        fields += bytes([1, LINE_BASE & 0xFF, LINE_RANGE, OPCODE_BASE]) + COUNTS
        if self.version >= 5:
            fields += self.entries(dir_formats, directories) + self.entries(file_formats, files)
        else:
            fields += b"".join(d.encode() + b"\0" for d in directories) + b"\0"
            fields += (
                b"".join(name.encode() + b"\0" + uleb(d) + uleb(0) + uleb(0) for name, d in files) + b"\0"
            )
        head = self.number(self.version, 2)
        if self.version >= 5:
            head += bytes([self.address_size, 0])
        body = head + self.offset(len(fields)) + fields + program
        length = (b"\xff\xff\xff\xff" + self.number(len(body), 8)) if self.wide else self.number(len(body), 4)
        return length + body

    def table(self, unit: bytes) -> source_lines.LineTable:
        sections = {
            ".debug_line": unit,
            ".debug_line_str": bytes(self.line_str),
            ".debug_str": bytes(self.strings),
        }
        return source_lines.LineTable(sections, self.order, self.address_size)


PATH, INDEX = source_lines.LNCT_PATH, source_lines.LNCT_DIRECTORY_INDEX
STRING, LINE_STRP, STRP, UDATA = (
    source_lines.FORM_STRING,
    source_lines.FORM_LINE_STRP,
    source_lines.FORM_STRP,
    source_lines.FORM_UDATA,
)
MD5 = (5, 0x1E)


def main_program(unit: Assembler, first: int = 0) -> bytes:
    """main.cpp's lines 5 and 6 from 0x1000, then the second file's line 20
    at 0x1016 and a line 0 at 0x1018, the sequence ending at 0x1020."""
    return b"".join(
        (
            unit.set_address(0x1000),
            bytes([source_lines.SET_FILE]) + uleb(first),
            bytes([source_lines.ADVANCE_LINE]) + sleb(4),
            bytes([source_lines.COPY]),
            special(4, 1),  # 0x1004: line 6
            bytes([source_lines.SET_FILE]) + uleb(first + 1),
            bytes([source_lines.CONST_ADD_PC]),  # (255 - 13) // 14 = 17: 0x1015
            bytes([source_lines.FIXED_ADVANCE_PC]) + unit.number(1, 2),  # 0x1016
            bytes([source_lines.ADVANCE_LINE]) + sleb(14),  # line 20
            bytes([source_lines.NEGATE_STMT, source_lines.SET_COLUMN]) + uleb(3),
            special(0, 0),  # the row at 0x1016
            bytes([source_lines.ADVANCE_PC]) + uleb(2),
            bytes([source_lines.ADVANCE_LINE]) + sleb(-20),
            bytes([source_lines.COPY]),  # 0x1018: line 0, no line of the source
            bytes([source_lines.ADVANCE_PC]) + uleb(8),
            extended(source_lines.END_SEQUENCE, b""),
        )
    )


EXPECTED = [
    (0x0FFF, None),
    (0x1000, ("/src/main.cpp", 5)),
    (0x1003, ("/src/main.cpp", 5)),
    (0x1004, ("/src/main.cpp", 6)),
    (0x1015, ("/src/main.cpp", 6)),
    (0x1016, ("/src/include/a.hpp", 20)),
    (0x1017, ("/src/include/a.hpp", 20)),
    (0x1018, None),
    (0x1020, None),
]


def dwarf5(order="<", wide=False, dir_form=LINE_STRP, file_form=STRING, index_form=UDATA, address_size=8):
    unit = Assembler(5, order, wide, address_size)
    table = unit.unit(
        [("/src",), ("include",)],
        [("main.cpp", 0, "md5"), ("a.hpp", 1, "md5")],
        main_program(unit, 0),
        dir_formats=[(PATH, dir_form)],
        file_formats=[(PATH, file_form), (INDEX, index_form), MD5],
    )
    return unit.table(table)


def before5(version, order="<", address_size=8):
    """Directory 0 is the compilation's folder, which the table does not
    name: the files name their folders by absolute paths."""
    unit = Assembler(version, order, address_size=address_size)
    table = unit.unit(["/src", "/src/include"], [("main.cpp", 1), ("a.hpp", 2)], main_program(unit, 1))
    return unit.table(table)


class Numbers(unittest.TestCase):
    """LEB128 numbers as the line tables hold them: a signed one's sign in
    its last byte's bit 6, past every byte's seven bits."""

    def test_cases(self):
        for value in (0, 1, 48, 63, 64, 127, 128, 624485, -1, -2, -64, -65, -128, -123456):
            with self.subTest(value=value):
                self.assertEqual(source_lines.Reader(sleb(value), "<", 0).sleb(), value)
                if value >= 0:
                    self.assertEqual(source_lines.Reader(uleb(value), "<", 0).uleb(), value)


class Decoded(unittest.TestCase):
    CASES = [
        ("DWARF 5, line_strp folders and string names, little-endian", lambda: dwarf5()),
        ("DWARF 5, big-endian, 4-byte addresses (s390x's order)", lambda: dwarf5(">", address_size=4)),
        ("DWARF 5, 64-bit DWARF, strp names", lambda: dwarf5(wide=True, dir_form=STRP, file_form=STRP)),
        (
            "DWARF 5, line_strp names, data1 folder indices",
            lambda: dwarf5(file_form=LINE_STRP, index_form=0x0B),
        ),
        ("DWARF 5, data2 folder indices, big-endian", lambda: dwarf5(">", index_form=0x05)),
        ("DWARF 4, little-endian", lambda: before5(4)),
        ("DWARF 4, big-endian, 4-byte addresses", lambda: before5(4, ">", 4)),
        ("DWARF 3", lambda: before5(3)),
        ("DWARF 2, 4-byte addresses", lambda: before5(2, address_size=4)),
    ]

    def test_cases(self):
        for name, made in self.CASES:
            table = made()
            for address, expected in EXPECTED:
                with self.subTest(name, address=hex(address)):
                    found = table.at(address)
                    self.assertEqual((found.path, found.line) if found else None, expected)


class Shapes(unittest.TestCase):
    """(what, the units' bytes, address, expected): several units and
    sequences, a file defined by the program itself, an unknown opcode
    passed over by its argument count."""

    def test_cases(self):
        two = Assembler(4)
        first = two.unit(
            ["/a"],
            [("one.c", 1)],
            two.set_address(0x2000)
            + special(0, 2)
            + special(8, 0)
            + extended(source_lines.END_SEQUENCE, b""),
        )
        second = two.unit(
            ["/b"],
            [("two.c", 1)],
            two.set_address(0x1000)
            + special(0, 0)
            + bytes([source_lines.ADVANCE_PC])
            + uleb(4)
            + extended(source_lines.END_SEQUENCE, b""),
        )
        defined = Assembler(3)
        defining = defined.unit(
            ["/c"],
            [("three.c", 1)],
            defined.set_address(0x3000)
            + extended(source_lines.DEFINE_FILE, b"/d/four.c\0" + uleb(0) + uleb(0) + uleb(0))
            + bytes([source_lines.SET_FILE])
            + uleb(2)
            + special(0, 6)
            + bytes([12])
            + uleb(1)  # set_isa, one argument
            + bytes([source_lines.ADVANCE_PC])
            + uleb(2)
            + extended(source_lines.END_SEQUENCE, b""),
        )
        cases = [
            (
                "the second unit's sequence, lower in memory",
                two.table(first + second),
                0x1003,
                ("/b/two.c", 1),
            ),
            ("the first unit's", two.table(first + second), 0x2007, ("/a/one.c", 3)),
            ("past the first unit's end", two.table(first + second), 0x2008, None),
            ("between the sequences", two.table(first + second), 0x1800, None),
            ("a file defined by the program", defined.table(defining), 0x3001, ("/d/four.c", 7)),
        ]
        for name, table, address, expected in cases:
            with self.subTest(name):
                found = table.at(address)
                self.assertEqual((found.path, found.line) if found else None, expected)


class InlinedCalls(unittest.TestCase):
    """The calls of inlined functions that hold an address, from a
    .debug_info assembled here: a DWARF 4 one whose ranges lie in
    .debug_ranges (from the unit's base, then a base of their own), and a
    DWARF 5 one's in .debug_rnglists; each an inlined call within another,
    its extent by low and high pc, past attributes of other forms (a
    location's block, a flag present)."""

    def sections(self, version: int) -> dict:
        unit = Assembler(version)
        first = 0 if version >= 5 else 1  # DWARF 5 counts its files from 0
        program = unit.set_address(0x1000) + bytes([source_lines.SET_FILE]) + uleb(first)
        program += bytes([source_lines.ADVANCE_LINE]) + sleb(4)
        program += bytes([source_lines.COPY, source_lines.ADVANCE_PC]) + uleb(0x2000)
        program += extended(source_lines.END_SEQUENCE, b"")
        if version >= 5:
            line = unit.unit(
                [("/src",)],
                [("main.cpp", 0), ("a.hpp", 0)],
                program,
                dir_formats=[(PATH, STRING)],
                file_formats=[(PATH, STRING), (INDEX, UDATA)],
            )
        else:
            line = unit.unit(["/src"], [("main.cpp", 1), ("a.hpp", 1)], program)
        sec_offset, addr, data1, data2, data4, udata, string = 0x17, 0x01, 0x0B, 0x05, 0x06, 0x0F, 0x08
        abbrev = b"".join(
            (
                uleb(1) + uleb(0x11) + b"\1" + uleb(0x10) + uleb(sec_offset) + uleb(0x11) + uleb(addr),
                uleb(0x03) + uleb(string) + b"\0\0",
                uleb(2) + uleb(0x2E) + b"\1" + uleb(0x03) + uleb(string) + uleb(0x11) + uleb(addr),
                uleb(0x12) + uleb(data4) + b"\0\0",
                uleb(3) + uleb(0x1D) + b"\1" + uleb(0x55) + uleb(sec_offset),
                uleb(0x58) + uleb(data1) + uleb(0x59) + uleb(data2) + b"\0\0",
                uleb(4) + uleb(0x1D) + b"\0" + uleb(0x11) + uleb(addr) + uleb(0x12) + uleb(data4),
                uleb(0x58) + uleb(data1) + uleb(0x59) + uleb(udata) + uleb(0x02) + uleb(0x18),
                uleb(0x3F) + uleb(0x19) + b"\0\0",
                b"\0",
            )
        )
        number = unit.number
        dies = b"".join(
            (
                uleb(1) + number(0, 4) + number(0x1000, 8) + b"a.cpp\0",
                uleb(2) + b"main\0" + number(0x1000, 8) + number(0x3000, 4),
                uleb(3) + number(0, 4) + bytes([first]) + number(9, 2),
                uleb(4) + number(0x1010, 8) + number(4, 4) + bytes([first + 1]) + uleb(30) + b"\2\x91\0",
                b"\0\0\0",
            )
        )
        head = number(version, 2) + (
            bytes([1, 8]) + number(0, 4) if version >= 5 else number(0, 4) + bytes([8])
        )
        info = number(len(head) + len(dies), 4) + head + dies
        most = (1 << 64) - 1
        ranges = b"".join(number(value, 8) for value in (0x10, 0x20, most, 0x2000, 0, 8, 0, 0))
        rnglists = (
            b"\4" + uleb(0x10) + uleb(0x20) + b"\5" + number(0x2000, 8) + b"\4" + uleb(0) + uleb(8) + b"\0"
        )
        return {
            ".debug_line": line,
            ".debug_info": info,
            ".debug_abbrev": abbrev,
            ".debug_ranges": ranges,
            ".debug_rnglists": rnglists,
        }

    CASES = [
        (0x1012, ["/src/main.cpp:5", "/src/a.hpp:30", "/src/main.cpp:9"]),
        (0x1018, ["/src/main.cpp:5", "/src/main.cpp:9"]),
        (0x2004, ["/src/main.cpp:5", "/src/main.cpp:9"]),
        (0x2008, ["/src/main.cpp:5"]),
        (0x1030, ["/src/main.cpp:5"]),
        (0x0FFF, []),
    ]

    def test_cases(self):
        for version in (4, 5):
            table = source_lines.LineTable(self.sections(version), "<", 8)
            for address, expected in self.CASES:
                with self.subTest(version=version, address=hex(address)):
                    self.assertEqual(
                        [f"{line.path}:{line.line}" for line in table.lines_at(address)], expected
                    )


class OwnLine(unittest.TestCase):
    """(an address's lines innermost first, the line shown): the first that
    is not a library's header under /usr."""

    CASES = [
        ("the program's own", [("/home/l/a.cpp", 3)], ("/home/l/a.cpp", 3)),
        (
            "operator<< inlined into main",
            [("/usr/include/c++/12/ostream", 620), ("/home/l/a.cpp", 9)],
            ("/home/l/a.cpp", 9),
        ),
        (
            "a cross compiler's header",
            [("/usr/aarch64-linux-gnu/include/c++/12/ostream", 620), ("/w/a.cpp", 9)],
            ("/w/a.cpp", 9),
        ),
        (
            "a lambda inlined into std::thread's",
            [("/w/a.cpp", 20), ("/usr/include/c++/12/bits/invoke.h", 61)],
            ("/w/a.cpp", 20),
        ),
        ("a library's alone", [("/usr/include/c++/12/ostream", 620)], None),
        ("none", [], None),
    ]

    def test_cases(self):
        for name, lines, expected in self.CASES:
            with self.subTest(name):
                found = source_lines.own_line([source_lines.SourceLine(path, line) for path, line in lines])
                self.assertEqual((found.path, found.line) if found else None, expected)


class Broken(unittest.TestCase):
    def test_a_table_of_another_version_or_cut_short_is_no_table(self):
        unit = Assembler(4)
        whole = unit.unit(["/a"], [("one.c", 1)], unit.set_address(0x2000) + special(0, 2))
        for name, data in (
            ("version 6", whole[:4] + struct.pack("<H", 6) + whole[6:]),
            ("cut short", whole[:20]),
        ):
            with self.subTest(name), self.assertRaises((source_lines.BadLineTable, struct.error, IndexError)):
                source_lines.LineTable({".debug_line": data}, "<", 8)


if __name__ == "__main__":
    unittest.main()
