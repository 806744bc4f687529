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
SECTIONS = (".debug_line", ".debug_line_str", ".debug_str")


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

    def uleb(self) -> int:
        value, shift = 0, 0
        while True:
            byte = self.fixed(1)
            value |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
                return value

    def sleb(self) -> int:
        value, shift = 0, 0
        while True:
            byte = self.fixed(1)
            value |= (byte & 0x7F) << shift
            shift += 7
            if not byte & 0x80:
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
            reader.at += reader.uleb()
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


def is_absolute(path: str) -> bool:
    """A POSIX path, or a Windows one (C:/..., C:\\..., \\\\server)."""
    return path.startswith(("/", "\\")) or len(path) > 2 and path[1] == ":" and path[2] in "/\\"


def joined_path(folder: str, name: str) -> str:
    return posixpath.normpath(posixpath.join(folder.replace("\\", "/"), name.replace("\\", "/")))


class LineTable:
    """Every sequence of a program's line table, found by address."""

    def __init__(self, sections: dict, order: str, address_size: int):
        self.sequences = []  # (start, end, the rows' addresses, the rows as (path, line))
        data = sections[".debug_line"]
        at = 0
        while at + 4 <= len(data):
            reader = Reader(data, order, at)
            unit = Unit(reader, sections, address_size)
            for rows, end in unit.rows(reader):
                if rows:
                    rows.sort(key=lambda row: row[0])
                    addresses = [row[0] for row in rows]
                    lines = [SourceLine(unit.path_of(file), line) for _, file, line in rows]
                    self.sequences.append((addresses[0], end, addresses, lines))
            at = unit.end
        self.sequences.sort(key=lambda sequence: sequence[0])
        self.starts = [sequence[0] for sequence in self.sequences]

    def at(self, address: int) -> SourceLine | None:
        """The line of the instruction at a link-time address: the row at or
        before it in the sequence that holds it; None where none holds it or
        the row says no line (0, code of no line of the source)."""
        index = bisect.bisect_right(self.starts, address) - 1
        while index >= 0:
            start, end, addresses, lines = self.sequences[index]
            if start <= address < end:
                found = lines[bisect.bisect_right(addresses, address) - 1]
                return found if found.line and found.path else None
            index -= 1
        return None

    @property
    def paths(self) -> set:
        return {line.path for *_, lines in self.sequences for line in lines}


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
