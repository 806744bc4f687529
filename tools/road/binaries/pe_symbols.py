"""A Windows program's COFF symbols and sections, read as gdb reads them for
"info symbol" and "disassemble": each function's and object's name as gdb
shows it (demangled by c++filt, one run a file; 32-bit x86's leading
underscore gone), its extent up to the next symbol of its section, as gdb
reckons a minimal symbol's without a size, and its section. Answers as
elf_symbols.Symbols answers, so that the recorder's program view reads either.
Pure reading: no program runs."""

import bisect
import functools
import os
import struct

from road.binaries.elf_symbols import Section, Symbol, demangled

IMAGE_SCN_CNT_CODE = 0x20
STORAGE_EXTERNAL, STORAGE_STATIC = 2, 3
SYMBOL_SIZE = 18


class NotPe(ValueError):
    pass


class PeFile:
    """One PE file, read whole once: its sections at their link-time
    addresses (the image base and each section's RVA)."""

    def __init__(self, path: str):
        self.path = path
        with open(path, "rb") as stream:
            self.data = stream.read()
        data = self.data
        if data[:2] != b"MZ":
            raise NotPe(f"{path} is no PE file")
        self.pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[self.pe : self.pe + 4] != b"PE\0\0":
            raise NotPe(f"{path} is no PE file")
        (self.machine, count, _, self.symbol_table, self.symbol_count, optional_size) = struct.unpack_from(
            "<HHIIIH", data, self.pe + 4
        )
        optional = self.pe + 24
        self.wide = struct.unpack_from("<H", data, optional)[0] == 0x20B
        self.word = 8 if self.wide else 4
        self.image_base = (
            struct.unpack_from("<Q", data, optional + 24)[0]
            if self.wide
            else struct.unpack_from("<I", data, optional + 28)[0]
        )
        self.sections = [self.section_at(optional + optional_size + 40 * index) for index in range(count)]

    def section_at(self, header: int) -> Section:
        raw_name = self.data[header : header + 8].rstrip(b"\0")
        size, rva, raw_size, raw = struct.unpack_from("<IIII", self.data, header + 8)
        flags = struct.unpack_from("<I", self.data, header + 36)[0]
        name = raw_name.decode("latin-1")
        if name.startswith("/") and name[1:].isdigit():
            name = self.string(int(name[1:]))
        return Section(
            name, self.image_base + rva, min(size, raw_size) or size, raw, bool(flags & IMAGE_SCN_CNT_CODE)
        )

    def string(self, offset: int) -> str:
        """A name in the string table that follows the symbol table."""
        at = self.symbol_table + SYMBOL_SIZE * self.symbol_count + offset
        return self.data[at : self.data.index(b"\0", at)].decode("latin-1")

    def bytes_at(self, address: int, length: int) -> bytes:
        for section in self.sections:
            if section.address <= address < section.address + section.size:
                start = section.offset + address - section.address
                return self.data[start : start + min(length, section.address + section.size - address)]
        return b""

    def raw_symbols(self):
        """(name, address, section index, local) of each function and object."""
        at, end = self.symbol_table, self.symbol_table + SYMBOL_SIZE * self.symbol_count
        while self.symbol_table and at < end:
            short, value, number, _, storage, auxiliaries = struct.unpack_from("<8sIhHBB", self.data, at)
            at += SYMBOL_SIZE * (1 + auxiliaries)
            if storage not in (STORAGE_EXTERNAL, STORAGE_STATIC) or not 0 < number <= len(self.sections):
                continue
            if short[:4] == b"\0\0\0\0":
                name = self.string(struct.unpack_from("<I", short, 4)[0])
            else:
                name = short.rstrip(b"\0").decode("latin-1")
            if name.startswith(".") or auxiliaries and storage == STORAGE_STATIC and value == 0:
                continue  # a section's own symbol, or a compiler's label
            if not self.wide and name.startswith("_"):
                name = name[1:]
            yield name, self.sections[number - 1].address + value, number - 1, storage == STORAGE_STATIC


class Symbols:
    """The functions and objects of a PE file, sorted by address, each as
    long as gdb takes it to be."""

    def __init__(self, pe: PeFile):
        self.elf = pe  # the name the program view reads a file's sections by
        found = list(pe.raw_symbols())
        names = demangled(name for name, *_ in found)
        kept = {}
        for name, address, section, local in found:
            key = (address, name)
            if key not in kept or (kept[key][2] and not local):
                kept[key] = (section, names.get(name, name), local)
        ordered = sorted(kept.items(), key=lambda item: (item[0][0], item[1][2]))
        starts_in = {}  # section -> its symbols' addresses, in order
        for (address, _), (section, _, _) in ordered:
            starts_in.setdefault(section, []).append(address)
        self.symbols = []
        for (address, _), (section, name, local) in ordered:
            bound = pe.sections[section].address + pe.sections[section].size
            starts = starts_in[section]
            later = bisect.bisect_right(starts, address)
            end = min(starts[later] if later < len(starts) else bound, bound)
            self.symbols.append(Symbol(address, max(end - address, 0), name, section, local))
        self.starts = [symbol.address for symbol in self.symbols]

    def containing(self, address: int) -> Symbol | None:
        index = bisect.bisect_right(self.starts, address) - 1
        while index >= 0:
            symbol = self.symbols[index]
            if symbol.address + symbol.size > address:
                return symbol
            if symbol.address < address:
                return None
            index -= 1
        return None

    def named(self, name: str) -> Symbol | None:
        return next((s for s in self.symbols if s.name == name), None)


@functools.lru_cache(maxsize=32)
def symbols_of(path: str, modified: float = 0.0) -> Symbols:
    """A file's symbols, read once a job for each version of the file."""
    del modified  # a part of the cache's key only
    return Symbols(PeFile(path))


def symbols_for(path: str) -> Symbols:
    return symbols_of(path, os.path.getmtime(path))
