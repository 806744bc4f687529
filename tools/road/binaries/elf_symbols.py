"""An ELF file's symbols, sections and segments, read as gdb reads them for
"info symbol": each function's and object's extent, demangled as gdb shows
names (c++filt, one run a file), and the symbol an address falls in by gdb's
rule for its minimal symbols. Also whether the file is dynamically linked,
and its build id, by which a separate debug file is found as gdb finds it.
Pure reading: no program runs."""

import bisect
import functools
import os
import struct
import subprocess
from dataclasses import dataclass

SHT_SYMTAB, SHT_DYNSYM, SHT_NOBITS = 2, 11, 8
SHF_ALLOC, SHF_EXECINSTR = 0x2, 0x4
STT_OBJECT, STT_FUNC, STT_GNU_IFUNC = 1, 2, 10
STB_LOCAL = 0
PT_LOAD, PT_DYNAMIC, PT_INTERP, PT_NOTE = 1, 2, 3, 4
DEBUG_ROOT = "/usr/lib/debug/.build-id"


class NotElf(ValueError):
    pass


@dataclass(frozen=True)
class Section:
    name: str
    address: int
    size: int
    offset: int
    code: bool


@dataclass(frozen=True)
class Symbol:
    address: int
    size: int
    name: str  # as gdb shows it, demangled
    section: int  # the index of the section it is defined in
    local: bool


@dataclass(frozen=True)
class Segment:
    address: int
    size: int
    offset: int
    file_size: int


class ElfFile:
    """One ELF file, read whole once."""

    def __init__(self, path: str, data: bytes | None = None):
        self.path = path
        if data is None:
            with open(path, "rb") as stream:
                data = stream.read()
        if data[:4] != b"\x7fELF":
            raise NotElf(f"{path} is no ELF file")
        self.data = data
        self.wide = data[4] == 2
        self.order = "<" if data[5] == 1 else ">"
        self.word = 8 if self.wide else 4
        header = "HHIQQQIHHHHHH" if self.wide else "HHIIIIIHHHHHH"
        fields = struct.unpack_from(self.order + header, data, 16)
        self.kind, self.machine = fields[0], fields[1]
        self.entry, phoff, shoff = fields[3], fields[4], fields[5]
        phentsize, phnum, shentsize, shnum, shstrndx = fields[8:13]
        self.raw_sections: list = []
        self.segments, self.program_headers = self.read_segments(phoff, phentsize, phnum)
        self.sections = self.read_sections(shoff, shentsize, shnum, shstrndx)

    def read_segments(self, offset: int, size: int, count: int) -> tuple:
        layout = "IIQQQQQQ" if self.wide else "IIIIIIII"
        loads, kinds = [], set()
        for index in range(count):
            values = struct.unpack_from(self.order + layout, self.data, offset + index * size)
            if self.wide:
                kind, _, file_offset, address, _, file_size, memory_size, _ = values
            else:
                kind, file_offset, address, _, file_size, memory_size, _, _ = values
            kinds.add(kind)
            if kind == PT_LOAD:
                loads.append(Segment(address, memory_size, file_offset, file_size))
        return loads, kinds

    def read_sections(self, offset: int, size: int, count: int, names_index: int) -> list:
        layout = "IIQQQQIIQQ" if self.wide else "IIIIIIIIII"
        raw = [struct.unpack_from(self.order + layout, self.data, offset + i * size) for i in range(count)]
        if not raw or names_index >= len(raw):
            return []
        names_at = raw[names_index][4]
        sections = []
        for name, kind, flags, address, file_offset, length, *_ in raw:
            text = self.data[names_at + name : self.data.index(b"\0", names_at + name)].decode("latin-1")
            offset_kept = file_offset if kind != SHT_NOBITS else -1
            kept = address if flags & SHF_ALLOC else 0
            sections.append(Section(text, kept, length, offset_kept, bool(flags & SHF_EXECINSTR)))
        self.raw_sections = raw
        return sections

    @property
    def dynamic(self) -> bool:
        """Linked against shared libraries: it names an interpreter."""
        return PT_INTERP in self.program_headers

    @property
    def position_independent(self) -> bool:
        return self.kind == 3  # ET_DYN

    def section_named(self, name: str) -> Section | None:
        return next((s for s in self.sections if s.name == name), None)

    def bytes_at(self, address: int, length: int) -> bytes:
        """length bytes of the file's image at a link-time address, or fewer
        where the address lies in no segment's file bytes."""
        for segment in self.segments:
            if segment.address <= address < segment.address + segment.file_size:
                start = segment.offset + address - segment.address
                end = min(start + length, segment.offset + segment.file_size)
                return self.data[start:end]
        return b""

    def build_id(self) -> str:
        note = self.section_named(".note.gnu.build-id")
        if note is None or note.offset < 0:
            return ""
        name_size, description_size, _ = struct.unpack_from(self.order + "III", self.data, note.offset)
        start = note.offset + 12 + (name_size + 3) // 4 * 4
        return self.data[start : start + description_size].hex()

    def raw_symbols(self):
        """(name, value, size, kind, section index, local) of .symtab and .dynsym."""
        layout = "IBBHQQ" if self.wide else "IIIBBH"
        size = struct.calcsize(self.order + layout)
        for _, kind, _, _, offset, length, link, *_ in self.raw_sections:
            if kind not in (SHT_SYMTAB, SHT_DYNSYM):
                continue
            strings = self.raw_sections[link][4]
            for at in range(offset + size, offset + length, size):
                values = struct.unpack_from(self.order + layout, self.data, at)
                if self.wide:
                    name, info, _, section, value, symbol_size = values
                else:
                    name, value, symbol_size, info, _, section = values
                if not name or not value or section == 0 or section >= len(self.sections):
                    continue
                text = self.data[strings + name : self.data.index(b"\0", strings + name)].decode("latin-1")
                yield text, value, symbol_size, info & 0xF, section, info >> 4 == STB_LOCAL

    @property
    def has_symbol_table(self) -> bool:
        return any(kind == SHT_SYMTAB for _, kind, *_ in self.raw_sections)


def demangled(names) -> dict:
    """{mangled: as gdb shows it} through c++filt; a name c++filt cannot read
    stays as it is."""
    mangled = sorted({name for name in names if name.startswith("_Z")})
    if not mangled:
        return {}
    try:
        result = subprocess.run(
            ["c++filt"], input="\n".join(mangled) + "\n", capture_output=True, text=True, check=True
        )
    except (OSError, subprocess.CalledProcessError):
        return {}
    lines = result.stdout.split("\n")
    return dict(zip(mangled, lines[: len(mangled)]))


class Symbols:
    """The functions and objects of an ELF file (its separate debug file's
    too, where gdb would read one), sorted by address."""

    def __init__(self, elf: ElfFile):
        self.elf = elf
        found = list(elf.raw_symbols())
        debug = debug_file_of(elf)
        if debug is not None:
            found += list(debug.raw_symbols())
        names = demangled(name for name, *_ in found)
        kept = {}
        for name, value, size, kind, section, local in found:
            # ARM's, AArch64's and RISC-V's mapping symbols ($x, $d) mark
            # code and data, and name nothing: gdb passes over them too.
            if kind not in (STT_OBJECT, STT_FUNC, STT_GNU_IFUNC, 0) or kind == 0 and name.startswith("$"):
                continue
            # A symbol table may name a function by one of its versions
            # (__libc_start_main@GLIBC_2.2.5), which gdb shows by its name.
            name = name.split("@")[0] if "@" in name and not name.startswith("_Z") else name
            key = (value, name)
            if key not in kept or (kept[key].local and not local):
                kept[key] = Symbol(value, size, names.get(name, name), section, local)
        # Where several lie at one address, a global one is shown before a
        # local one, as gdb shows __libc_start_main before its
        # __libc_start_main_impl: containing() meets the last of them first.
        self.symbols = sorted(kept.values(), key=lambda s: (s.address, not s.local))
        self.starts = [s.address for s in self.symbols]

    def containing(self, address: int) -> Symbol | None:
        """The symbol gdb names an address by: the nearest below it in its
        section, passing over those of no size to the first with one, which
        must hold the address; else the nearest of no size."""
        section = section_index(self.elf, address)
        index = bisect.bisect_right(self.starts, address) - 1
        zero_sized = None
        while index >= 0:
            symbol = self.symbols[index]
            index -= 1
            if symbol.section != section:
                continue
            if symbol.size == 0:
                zero_sized = zero_sized or symbol
                continue
            if address < symbol.address + symbol.size:
                return symbol
            return zero_sized
        return zero_sized

    def named(self, name: str) -> Symbol | None:
        return next((s for s in self.symbols if s.name == name), None)


def section_index(elf: ElfFile, address: int) -> int:
    for index, section in enumerate(elf.sections):
        if section.address and section.address <= address < section.address + section.size:
            return index
    return -1


def debug_file_of(elf: ElfFile) -> ElfFile | None:
    """The separate debug file gdb reads for a stripped library, by its build id."""
    if elf.has_symbol_table:
        return None
    build_id = elf.build_id()
    path = os.path.join(DEBUG_ROOT, build_id[:2], build_id[2:] + ".debug") if build_id else ""
    if not path or not os.path.exists(path):
        return None
    try:
        return ElfFile(path)
    except (OSError, NotElf, struct.error):
        return None


@functools.lru_cache(maxsize=32)
def symbols_of(path: str, modified: float = 0.0) -> Symbols:
    """A file's symbols, read once a job for each version of the file."""
    del modified  # a part of the cache's key only
    return Symbols(ElfFile(path))


def symbols_for(path: str) -> Symbols:
    return symbols_of(path, os.path.getmtime(path))
