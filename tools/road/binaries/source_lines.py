"""A program's line table: the source file and line of each address of its
code, from its DWARF .debug_line (versions 2 to 5), read from an ELF file
of either width and byte order or a PE file (MinGW's gcc and clang keep
DWARF in PE sections too). The same decoder serves both readers, so that
gdb's run and the recorder's name the same line for the same call. A file
built without -g, or stripped, has no table: lines_of gives None, never a
guessed line. Pure reading: no program runs."""

import bisect
import functools
import os
import posixpath
import struct
from dataclasses import dataclass

from road.binaries import elf_symbols, pe_symbols

# DW_LNS_*, the standard opcodes.
COPY, ADVANCE_PC, ADVANCE_LINE, SET_FILE, SET_COLUMN = 1, 2, 3, 4, 5
NEGATE_STMT, SET_BASIC_BLOCK, CONST_ADD_PC, FIXED_ADVANCE_PC = 6, 7, 8, 9
# DW_LNE_*, the extended ones.
END_SEQUENCE, SET_ADDRESS, DEFINE_FILE = 1, 2, 3
# DW_LNCT_*: what a DWARF 5 directory or file entry's field holds.
LNCT_PATH, LNCT_DIRECTORY_INDEX = 1, 2
# DW_FORM_* a DWARF 5 entry's field may be written in, and their sizes
# where fixed.
FORM_BLOCK, FORM_STRING, FORM_STRP, FORM_UDATA, FORM_LINE_STRP = 0x09, 0x08, 0x0E, 0x0F, 0x1F
FIXED_FORMS = {0x0B: 1, 0x05: 2, 0x06: 4, 0x07: 8, 0x1E: 16}
# DW_FORM_strx*: an index into .debug_str_offsets, which no line table of
# gcc's or clang's uses.
STRX_FORMS = {0x1A: None, 0x25: 1, 0x26: 2, 0x27: 3, 0x28: 4}
SECTIONS = (".debug_line", ".debug_line_str", ".debug_str", ".debug_info", ".debug_abbrev")
SECTIONS += (".debug_ranges", ".debug_rnglists", ".debug_addr")


# Where Debian keeps the C and C++ libraries' headers, for every compiler
# (/usr/include, a cross compiler's /usr/aarch64-linux-gnu/include, MinGW's
# /usr/share/mingw-w64, gcc's own under /usr/lib/gcc): code inlined from one
# of them (std::cout's operator<<) is the library's, and the line shown is
# that of the program's call of it.
LIBRARY_FOLDERS = ("/usr/",)


class BadLineTable(ValueError):
    pass


@dataclass(frozen=True)
class SourceLine:
    path: str  # as the debug information names it, its directory joined
    line: int


class Reader:
    """Little or big-endian fields of a section, from an offset on."""

    def __init__(self, data: bytes, order: str, at: int = 0):
        self.data, self.order, self.at = data, order, at

    def fixed(self, size: int) -> int:
        if self.at + size > len(self.data):
            raise BadLineTable("a line table runs past its section")
        value = int.from_bytes(self.data[self.at : self.at + size], "little" if self.order == "<" else "big")
        self.at += size
        return value

    def signed_byte(self) -> int:
        value = self.fixed(1)
        return value - 256 if value > 127 else value

    def leb(self) -> tuple:
        """(the LEB128 number's bits, how many, its last byte)."""
        value, shift = 0, 0
        while True:
            byte = self.fixed(1)
            value |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                return value, shift, byte

    def uleb(self) -> int:
        return self.leb()[0]

    def sleb(self) -> int:
        value, shift, byte = self.leb()
        return value - (1 << shift) if byte & 0x40 else value

    def string(self) -> str:
        end = self.data.find(b"\0", self.at)
        if end < 0:
            raise BadLineTable("a string runs past its section")
        text = self.data[self.at : end].decode("utf-8", "surrogateescape")
        self.at = end + 1
        return text


def string_at(section: bytes, offset: int) -> str:
    end = section.find(b"\0", offset)
    if offset >= len(section) or end < 0:
        raise BadLineTable(f"no string at offset {offset:#x}")
    return section[offset:end].decode("utf-8", "surrogateescape")


class Unit:
    """One line table's header: its files, and what its program's opcodes mean."""

    def __init__(self, reader: Reader, sections: dict, address_size: int):
        length = reader.fixed(4)
        self.offset_size = 4
        if length == 0xFFFFFFFF:
            length, self.offset_size = reader.fixed(8), 8
        self.end = reader.at + length
        self.version = reader.fixed(2)
        if not 2 <= self.version <= 5:
            raise BadLineTable(f"a line table of DWARF version {self.version}")
        self.address_size = address_size
        if self.version >= 5:
            self.address_size = reader.fixed(1)
            reader.fixed(1)  # the segment selector's size
        header_length = reader.fixed(self.offset_size)
        self.program = reader.at + header_length
        self.minimum_length = reader.fixed(1)
        self.operations = reader.fixed(1) if self.version >= 4 else 1
        self.default_is_stmt = reader.fixed(1)
        self.line_base = reader.signed_byte()
        self.line_range = reader.fixed(1)
        self.opcode_base = reader.fixed(1)
        self.argument_counts = [reader.fixed(1) for _ in range(self.opcode_base - 1)]
        if not self.line_range:
            raise BadLineTable("a line table whose line range is 0")
        self.sections = sections
        if self.version >= 5:
            self.directories = [self.entry_path(reader, fields) for fields in self.entries(reader)]
            self.files = [self.file_path(reader, fields) for fields in self.entries(reader)]
        else:
            self.directories = [""]  # the compilation's own folder, which the table does not name
            while True:
                directory = reader.string()
                if not directory:
                    break
                self.directories.append(directory)
            self.files = [""]  # file 0 is none before DWARF 5: the first is 1
            while True:
                name = reader.string()
                if not name:
                    break
                self.files.append(self.joined(reader.uleb(), name))
                reader.uleb(), reader.uleb()  # its time and size

    def entries(self, reader: Reader):
        """Each entry of a DWARF 5 directory or file list, as its fields'
        (content, form), the reader at its first field."""
        formats = [(reader.uleb(), reader.uleb()) for _ in range(reader.fixed(1))]
        for _ in range(reader.uleb()):
            yield formats

    def value(self, reader: Reader, form: int):
        if form == FORM_STRING:
            return reader.string()
        if form == FORM_LINE_STRP:
            return string_at(self.sections[".debug_line_str"], reader.fixed(self.offset_size))
        if form == FORM_STRP:
            return string_at(self.sections[".debug_str"], reader.fixed(self.offset_size))
        if form == FORM_UDATA:
            return reader.uleb()
        if form in FIXED_FORMS:
            return reader.fixed(FIXED_FORMS[form])
        if form == FORM_BLOCK:
            length = reader.uleb()  # read before the place it moves
            reader.at += length
            return None
        if form in STRX_FORMS:
            size = STRX_FORMS[form]
            reader.uleb() if size is None else reader.fixed(size)
            raise BadLineTable("a line table naming its files through .debug_str_offsets")
        raise BadLineTable(f"a line table entry in form {form:#x}")

    def fields(self, reader: Reader, formats) -> dict:
        found = {}
        for content, form in formats:
            found[content] = self.value(reader, form)
        return found

    def entry_path(self, reader: Reader, formats) -> str:
        return str(self.fields(reader, formats).get(LNCT_PATH, ""))

    def file_path(self, reader: Reader, formats) -> str:
        fields = self.fields(reader, formats)
        return self.joined(fields.get(LNCT_DIRECTORY_INDEX, 0), str(fields.get(LNCT_PATH, "")))

    def joined(self, directory: int, name: str) -> str:
        """A file's path: its name within its directory, which in DWARF 5 is
        within the compilation's folder, directory 0."""
        if is_absolute(name) or not 0 <= directory < len(self.directories):
            return name
        folder = self.directories[directory]
        if self.version >= 5 and directory and not is_absolute(folder) and self.directories[0]:
            folder = joined_path(self.directories[0], folder)
        return joined_path(folder, name) if folder else name

    def rows(self, reader: Reader):
        """Each sequence of the unit's program as (its rows (address, file,
        line), the address past its end)."""
        reader.at = self.program
        address, file, line, rows = 0, 1, 1, []
        while reader.at < self.end:
            opcode = reader.fixed(1)
            if opcode >= self.opcode_base:
                adjusted = opcode - self.opcode_base
                address += (adjusted // self.line_range) * self.minimum_length
                line += self.line_base + adjusted % self.line_range
                rows.append((address, file, line))
            elif opcode == 0:
                length = reader.uleb()
                after = reader.at + length
                extended = reader.fixed(1) if length else 0
                if extended == END_SEQUENCE:
                    yield rows, address
                    address, file, line, rows = 0, 1, 1, []
                elif extended == SET_ADDRESS:
                    address = reader.fixed(length - 1)
                elif extended == DEFINE_FILE:
                    name = reader.string()
                    self.files.append(self.joined(reader.uleb(), name))
                reader.at = after
            elif opcode == COPY:
                rows.append((address, file, line))
            elif opcode == ADVANCE_PC:
                address += reader.uleb() * self.minimum_length
            elif opcode == ADVANCE_LINE:
                line += reader.sleb()
            elif opcode == SET_FILE:
                file = reader.uleb()
            elif opcode == CONST_ADD_PC:
                address += ((255 - self.opcode_base) // self.line_range) * self.minimum_length
            elif opcode == FIXED_ADVANCE_PC:
                address += reader.fixed(2)
            else:
                # set_column, negate_stmt, basic_block, prologue_end and
                # any opcode this decoder does not know, by its count of
                # arguments: none changes an address, a file or a line.
                for _ in range(self.argument_counts[opcode - 1]):
                    reader.uleb()
        reader.at = self.end

    def path_of(self, file: int) -> str:
        return self.files[file] if 0 <= file < len(self.files) else ""


def own_line(lines) -> "SourceLine | None":
    """Of an address's lines, innermost first, the first in the program's
    own code rather than a library's header; None where every one is a
    library's."""
    return next((line for line in lines if not line.path.startswith(LIBRARY_FOLDERS)), None)


def is_absolute(path: str) -> bool:
    """A POSIX path, or a Windows one (C:/..., C:\\..., \\\\server)."""
    return path.startswith(("/", "\\")) or len(path) > 2 and path[1] == ":" and path[2] in "/\\"


def joined_path(folder: str, name: str) -> str:
    return posixpath.normpath(posixpath.join(folder.replace("\\", "/"), name.replace("\\", "/")))


class LineTable:
    """Every sequence of a program's line table, found by address; and the
    calls of inlined functions around each address, where .debug_info says."""

    def __init__(self, sections: dict, order: str, address_size: int):
        self.sequences = []  # (start, end, the rows' addresses, the rows as (path, line))
        self.units = {}  # offset in .debug_line -> Unit
        data = sections[".debug_line"]
        at = 0
        while at + 4 <= len(data):
            reader = Reader(data, order, at)
            unit = Unit(reader, sections, address_size)
            self.units[at] = unit
            for rows, end in unit.rows(reader):
                if rows:
                    rows.sort(key=lambda row: row[0])
                    addresses = [row[0] for row in rows]
                    lines = [SourceLine(unit.path_of(file), line) for _, file, line in rows]
                    self.sequences.append((addresses[0], end, addresses, lines))
            at = unit.end
        self.sequences.sort(key=lambda sequence: sequence[0])
        self.starts = [sequence[0] for sequence in self.sequences]
        try:
            self.inlined = inlined_calls(sections, order, self.units)
        except (BadLineTable, struct.error, IndexError, KeyError):
            self.inlined = []  # the line table's rows alone: each is the innermost line
        self.inlined_starts = [entry[0] for entry in self.inlined]

    def row_at(self, address: int) -> SourceLine | None:
        """The row of the instruction at a link-time address, its line 0
        where the row says the code is of no line of the source: the row at
        or before it in the sequence that holds it; None where none holds it."""
        index = bisect.bisect_right(self.starts, address) - 1
        while index >= 0:
            start, end, addresses, lines = self.sequences[index]
            if start <= address < end:
                return lines[bisect.bisect_right(addresses, address) - 1]
            index -= 1
        return None

    def at(self, address: int) -> SourceLine | None:
        """The line of the instruction at a link-time address; None where no
        row holds it or its row says no line."""
        found = self.row_at(address)
        return found if found is not None and found.line and found.path else None

    def lines_at(self, address: int) -> list:
        """The lines of the code at address, innermost first: the line
        table's row, then the line of each call of an inlined function that
        holds it (the C++ library's operator<< inlined into main: <ostream>'s
        line, then main's). [] where the table holds none."""
        found = self.at(address)
        if found is None:
            return []
        holding = [
            entry
            for entry in self.inlined[: bisect.bisect_right(self.inlined_starts, address)]
            if entry[0] <= address < entry[1]
        ]
        holding.sort(key=lambda entry: -entry[2])  # the deepest, innermost, first
        return [found, *(SourceLine(path, line) for _, _, _, path, line in holding if path and line)]

    @property
    def paths(self) -> set:
        return {line.path for *_, lines in self.sequences for line in lines}


# DW_TAG_*, DW_AT_* and DW_FORM_* that the calls of inlined functions are
# read by.
TAG_COMPILE_UNIT, TAG_INLINED_SUBROUTINE = 0x11, 0x1D
AT_STMT_LIST, AT_LOW_PC, AT_HIGH_PC, AT_RANGES = 0x10, 0x11, 0x12, 0x55
AT_CALL_FILE, AT_CALL_LINE, AT_ADDR_BASE, AT_RNGLISTS_BASE = 0x58, 0x59, 0x73, 0x74
FORM_ADDR, FORM_INDIRECT, FORM_IMPLICIT_CONST = 0x01, 0x16, 0x21
# Each form's size where it is fixed, or how it is read: "address", "offset"
# (4 or 8 bytes by the unit's format), "uleb", "sleb", "string", a block's
# length's size ("block1"...), "ref_addr" (an address's size in DWARF 2).
FORMS = {
    0x01: "address", 0x03: "block2", 0x04: "block4", 0x05: 2, 0x06: 4, 0x07: 8, 0x08: "string",
    0x09: "block", 0x0A: "block1", 0x0B: 1, 0x0C: 1, 0x0D: "sleb", 0x0E: "offset", 0x0F: "uleb",
    0x10: "ref_addr", 0x11: 1, 0x12: 2, 0x13: 4, 0x14: 8, 0x15: "uleb", 0x17: "offset",
    0x18: "block", 0x19: 0, 0x1A: "uleb", 0x1B: "uleb", 0x1C: 4, 0x1D: "offset", 0x1E: 16,
    0x1F: "offset", 0x20: 8, 0x21: 0, 0x22: "uleb", 0x23: "uleb", 0x24: 8, 0x25: 1, 0x26: 2,
    0x27: 3, 0x28: 4, 0x29: 1, 0x2A: 2, 0x2B: 3, 0x2C: 4, 0x1F01: "uleb", 0x1F02: "uleb",
    0x1F20: "offset", 0x1F21: "offset",
}  # fmt: skip
ADDRX_FORMS = (0x1B, 0x29, 0x2A, 0x2B, 0x2C)
RNGLISTX_FORM = 0x23
# DW_UT_*: the units of DWARF 5 that hold no code (type units) are passed over.
UNIT_COMPILE, UNIT_PARTIAL = 0x01, 0x03


def abbreviations(data: bytes, at: int) -> dict:
    """code -> (tag, has children, [(attribute, form, implicit constant)])."""
    reader, found = Reader(data, "<", at), {}
    while True:
        code = reader.uleb()
        if not code:
            return found
        tag, children = reader.uleb(), reader.fixed(1)
        attribute_forms = []
        while True:
            attribute, form = reader.uleb(), reader.uleb()
            if not attribute and not form:
                break
            attribute_forms.append((attribute, form, reader.sleb() if form == FORM_IMPLICIT_CONST else None))
        found[code] = (tag, bool(children), attribute_forms)


def form_value(reader: Reader, form: int, unit: dict, constant):
    """An attribute's value: a number where it is one, else None; the reader past it."""
    while form == FORM_INDIRECT:
        form = reader.uleb()
    if form == FORM_IMPLICIT_CONST:
        return constant
    how = FORMS.get(form)
    if how is None:
        raise BadLineTable(f"an attribute in form {form:#x}")
    if isinstance(how, int):
        return reader.fixed(how) if how else True
    if how == "address":
        return reader.fixed(unit["address_size"])
    if how == "offset":
        return reader.fixed(unit["offset_size"])
    if how == "ref_addr":
        return reader.fixed(unit["address_size"] if unit["version"] == 2 else unit["offset_size"])
    if how == "uleb":
        return reader.uleb()
    if how == "sleb":
        return reader.sleb()
    if how == "string":
        reader.string()
        return None
    size = {"block1": 1, "block2": 2, "block4": 4}.get(how)
    length = reader.uleb() if size is None else reader.fixed(size)  # read before the place it moves
    reader.at += length
    return None


def inlined_calls(sections: dict, order: str, line_units: dict) -> list:
    """(start, end, depth, the file, the line) of each range of code of an
    inlined function's call, sorted by start: the call's own place in its
    caller, by the file list of its compilation unit's line table."""
    info, abbrev = sections.get(".debug_info"), sections.get(".debug_abbrev")
    if not info or not abbrev:
        return []
    found, at = [], 0
    while at + 4 <= len(info):
        reader = Reader(info, order, at)
        length, offset_size = reader.fixed(4), 4
        if length == 0xFFFFFFFF:
            length, offset_size = reader.fixed(8), 8
        end = reader.at + length
        version = reader.fixed(2)
        unit = {"version": version, "offset_size": offset_size}
        kind = UNIT_COMPILE
        if version >= 5:
            kind, unit["address_size"] = reader.fixed(1), reader.fixed(1)
            table = abbreviations(abbrev, reader.fixed(offset_size))
        elif 2 <= version <= 4:
            table = abbreviations(abbrev, reader.fixed(offset_size))
            unit["address_size"] = reader.fixed(1)
        else:
            raise BadLineTable(f"a unit of DWARF version {version}")
        if kind in (UNIT_COMPILE, UNIT_PARTIAL):
            found += unit_inlined_calls(reader, end, table, unit, sections, line_units)
        at = end
    return sorted(found)


def unit_inlined_calls(reader: Reader, end: int, table: dict, unit: dict, sections: dict, line_units) -> list:
    found, depth, files = [], 0, None
    while reader.at < end:
        code = reader.uleb()
        if not code:
            depth -= 1
            if depth <= 0:
                break
            continue
        tag, children, attribute_forms = table[code]
        values = {}
        for attribute, form, constant in attribute_forms:
            values[attribute] = (form, form_value(reader, form, unit, constant))
        if tag == TAG_COMPILE_UNIT:
            unit["base"] = values.get(AT_LOW_PC, (0, 0))[1] or 0
            unit["addr_base"] = values.get(AT_ADDR_BASE, (0, 0))[1] or 0
            unit["rnglists_base"] = values.get(AT_RNGLISTS_BASE, (0, 0))[1]
            files = line_units.get(values.get(AT_STMT_LIST, (0, None))[1])
        elif tag == TAG_INLINED_SUBROUTINE and files is not None and AT_CALL_LINE in values:
            path = files.path_of(values.get(AT_CALL_FILE, (0, 0))[1] or 0)
            for start, stop in code_ranges(values, unit, sections, reader.order):
                found.append((start, stop, depth, path, values[AT_CALL_LINE][1]))
        if children:
            depth += 1
    return found


def address_at(sections: dict, unit: dict, index: int, order: str) -> int:
    """The address .debug_addr holds at an index of the unit's."""
    size = unit["address_size"]
    return Reader(sections[".debug_addr"], order, unit["addr_base"] + index * size).fixed(size)


def code_ranges(values: dict, unit: dict, sections: dict, order: str) -> list:
    """[start, end) of each range of code a DIE covers: its low and high pc,
    or its list of ranges (.debug_ranges before DWARF 5, .debug_rnglists)."""
    if AT_LOW_PC in values and AT_HIGH_PC in values:
        form, low = values[AT_LOW_PC]
        if form in ADDRX_FORMS:
            low = address_at(sections, unit, low, order)
        high_form, high = values[AT_HIGH_PC]
        if high_form in ADDRX_FORMS:
            return [(low, address_at(sections, unit, high, order))]
        return [(low, high if high_form == FORM_ADDR else low + high)]
    if AT_RANGES not in values:
        return []
    form, offset = values[AT_RANGES]
    size = unit["address_size"]
    if unit["version"] < 5:
        reader, base, found = Reader(sections[".debug_ranges"], order, offset), unit["base"], []
        most = (1 << (8 * size)) - 1
        while True:
            start, stop = reader.fixed(size), reader.fixed(size)
            if not start and not stop:
                return found
            if start == most:
                base = stop
            else:
                found.append((base + start, base + stop))
    lists = sections[".debug_rnglists"]
    if form == RNGLISTX_FORM:
        base_at = unit["rnglists_base"] or 0
        offset = base_at + Reader(lists, order, base_at + offset * unit["offset_size"]).fixed(
            unit["offset_size"]
        )
    reader, base, found = Reader(lists, order, offset), unit["base"], []
    while True:
        kind = reader.fixed(1)
        if kind == 0:  # DW_RLE_end_of_list
            return found
        if kind == 1:  # base_addressx
            base = address_at(sections, unit, reader.uleb(), order)
        elif kind == 2:  # startx_endx
            start = address_at(sections, unit, reader.uleb(), order)
            found.append((start, address_at(sections, unit, reader.uleb(), order)))
        elif kind == 3:  # startx_length
            start = address_at(sections, unit, reader.uleb(), order)
            found.append((start, start + reader.uleb()))
        elif kind == 4:  # offset_pair
            start = reader.uleb()
            found.append((base + start, base + reader.uleb()))
        elif kind == 5:  # base_address
            base = reader.fixed(size)
        elif kind == 6:  # start_end
            start = reader.fixed(size)
            found.append((start, reader.fixed(size)))
        elif kind == 7:  # start_length
            start = reader.fixed(size)
            found.append((start, start + reader.uleb()))
        else:
            raise BadLineTable(f"a range list entry of kind {kind}")


def sections_of(path: str) -> tuple:
    """(the DWARF sections a line table needs, by name, those the file
    holds; the byte order; the size of an address) of an ELF or PE file."""
    try:
        binary = elf_symbols.ElfFile(path)
        order = binary.order
    except elf_symbols.NotElf:
        binary = pe_symbols.PeFile(path)
        order = "<"
    found = {}
    for section in binary.sections:
        if section.name in SECTIONS and section.offset >= 0:
            found[section.name] = binary.data[section.offset : section.offset + section.size]
    return found, order, binary.word


@functools.lru_cache(maxsize=32)
def table_of(path: str, modified: float = 0.0) -> LineTable | None:
    """A program's line table, read once a job for each version of the file;
    None for a file without one (no -g, stripped) or one it cannot read."""
    del modified  # a part of the cache's key only
    try:
        sections, order, word = sections_of(path)
        if ".debug_line" not in sections:
            return None
        table = LineTable(sections, order, word)
    except (OSError, elf_symbols.NotElf, pe_symbols.NotPe, BadLineTable, struct.error, IndexError):
        return None
    return table if table.sequences else None


def lines_of(path: str) -> LineTable | None:
    try:
        return table_of(path, os.path.getmtime(path))
    except OSError:
        return None


def has_own_lines(path: str) -> bool:
    """Whether the program's own code has lines: its main lies in its line
    table. One built without -g but linked with a library built with it (the
    kit's runtime) has a table of the library's lines alone."""
    table = lines_of(path)
    main = link_address(path, "main") if table else 0
    return bool(main) and table.at(main) is not None


def link_address(path: str, name: str) -> int:
    """Where the file defines a symbol, at its link-time address, or 0: by
    which a debugger's run-time address of it gives the program's load bias."""
    for reader, not_one in (
        (elf_symbols.symbols_for, elf_symbols.NotElf),
        (pe_symbols.symbols_for, pe_symbols.NotPe),
    ):
        try:
            symbol = reader(path).named(name)
        except (OSError, struct.error, ValueError, not_one):
            continue
        return symbol.address if symbol else 0
    return 0
