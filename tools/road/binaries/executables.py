"""What a program the user names is, before the job runs it: a file in the
current folder or on the path given, an executable of this machine or of
which platform preset, a script, or a program stripped of the names by
which its routines are found. Read from the file's own header."""

import functools
import os
import platform as host
import struct
from dataclasses import dataclass

from road.binaries import architectures

# The ELF type of what a compiler's -c makes: the linker's input, which no
# system runs, whatever its mode bits say.
ELF_RELOCATABLE = 1

# A Windows program's file name ends so; no other platform's does.
WINDOWS_SUFFIX = ".exe"


def file_name(name: str, windows: bool) -> str:
    """A program's file name on its platform."""
    return name + (WINDOWS_SUFFIX if windows else "")


def is_windows_name(path: str) -> bool:
    return path.lower().endswith(WINDOWS_SUFFIX)


class NotRunnable(Exception):
    """A program the job cannot run here, with what to do instead."""


@dataclass(frozen=True)
class Executable:
    path: str  # the path the job runs, as resolved once
    system: str  # "linux" or "windows"
    machine: str  # x86_64, i686, aarch64, ...
    stripped: bool  # no symbol table: no routine can be found by name


def resolve(given: str) -> str:
    """A bare name is a file in the current folder, as a path is: the job
    never looks a program up on PATH."""
    return os.path.abspath(given)


def read_header(path: str) -> bytes:
    try:
        with open(path, "rb") as stream:
            return stream.read(4096)
    except IsADirectoryError as error:
        raise NotRunnable(f"{path} is a folder, not a program") from error
    except FileNotFoundError as error:
        raise NotRunnable(f"{path}: no such file; give the path of a program built on the kit") from error
    except PermissionError as error:
        raise NotRunnable(f"{path} cannot be read: permission denied") from error


def elf_stripped(path: str, header: bytes) -> bool:
    """Whether an ELF file has no .symtab section."""
    wide = header[4] == 2
    order = "<" if header[5] == 1 else ">"
    try:
        with open(path, "rb") as stream:
            if wide:
                section_offset = struct.unpack_from(order + "Q", header, 0x28)[0]
                entry_size, count, names = struct.unpack_from(order + "HHH", header, 0x3A)
            else:
                section_offset = struct.unpack_from(order + "I", header, 0x20)[0]
                entry_size, count, names = struct.unpack_from(order + "HHH", header, 0x2E)
            stream.seek(section_offset)
            table = stream.read(entry_size * count)
    except (OSError, struct.error):
        return False
    kinds = []
    for index in range(count):
        entry = table[index * entry_size : (index + 1) * entry_size]
        if len(entry) >= 8:
            kinds.append(struct.unpack_from(order + "I", entry, 4)[0])
    return 2 not in kinds  # SHT_SYMTAB


def pe_stripped(header: bytes, offset: int) -> bool:
    """Whether a PE file has no COFF symbol table: gdb finds a Windows
    program's routines there, as lld and MinGW's ld both leave it, and
    strip takes it out whole."""
    try:
        table, count = struct.unpack_from("<II", header, offset + 12)
    except struct.error:
        return False
    return table == 0 or count == 0


def machine_name(architecture) -> str:
    return architecture.name if architecture else "unknown"


def this_machine() -> str:
    found = architectures.by_host_name(host.machine())
    return found.name if found else host.machine()


@functools.lru_cache(maxsize=None)
def examine(given: str) -> Executable:
    """The program at given, or NotRunnable saying why it cannot be run;
    read once a job."""
    path = resolve(given)
    header = read_header(path)
    if not os.access(path, os.X_OK):
        raise NotRunnable(f"{path} is not executable: chmod +x it, or give the program built from it")
    if header.startswith(b"#!"):
        interpreter = header[2:].split(b"\n", 1)[0].decode("latin-1").strip()
        raise NotRunnable(
            f"{path} is a script ({interpreter}), not a program built on the kit: "
            "give the executable it runs"
        )
    if header.startswith(b"\x7fELF") and len(header) >= 0x40:
        order = "<" if header[5] == 1 else ">"
        if struct.unpack_from(order + "H", header, 16)[0] == ELF_RELOCATABLE:
            raise NotRunnable(f"{path} is an object file, not a program: link it")
        machine = machine_name(architectures.by_elf_machine(struct.unpack_from(order + "H", header, 18)[0]))
        return Executable(path, "linux", machine, elf_stripped(path, header))
    if header.startswith(b"MZ") and len(header) >= 0x40:
        offset = struct.unpack_from("<I", header, 0x3C)[0]
        if header[offset : offset + 4] == b"PE\0\0":
            found = architectures.by_pe_machine(struct.unpack_from("<H", header, offset + 4)[0])
            machine = machine_name(found)
            return Executable(path, "windows", machine, pe_stripped(header, offset))
    raise NotRunnable(f"{path} is not a program of any platform the kit knows")


def preset_for(executable: Executable, platforms) -> str:
    """The preset whose platform runs a program, or ""."""
    for platform in platforms:
        if platform.windows != (executable.system == "windows"):
            continue
        if platform.windows:
            if platform.triple.startswith(executable.machine) and not platform.emulated_slots:
                return platform.preset
        elif platform.preset.endswith(executable.machine):
            return platform.preset
    return ""


def pe_exports(path: str, names) -> dict:
    """{name: RVA} of the functions a PE file exports by those names, and
    its .text section's RVA under "(text)": a module's image base is where
    gdb says its text starts, less that."""
    with open(path, "rb") as stream:
        image = stream.read()
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    sections, optional_size = struct.unpack_from("<HxxxxxxxxxxxxH", image, pe + 6)
    optional = pe + 24
    wide = struct.unpack_from("<H", image, optional)[0] == 0x20B
    directories = optional + (112 if wide else 96)
    export_rva, export_size = struct.unpack_from("<II", image, directories)
    table = optional + optional_size
    spans = []
    found = {}
    for index in range(sections):
        header = table + 40 * index
        name = image[header : header + 8].rstrip(b"\0").decode("latin-1")
        size, rva, _, raw = struct.unpack_from("<IIII", image, header + 8)
        spans.append((rva, size, raw))
        if name == ".text":
            found["(text)"] = rva

    def offset(rva: int) -> int:
        for start, size, raw in spans:
            if start <= rva < start + max(size, 1):
                return raw + rva - start
        raise ValueError(f"RVA {rva:#x} lies in no section of {path}")

    if not export_rva:
        return found
    directory = offset(export_rva)
    count, functions, names_at, ordinals = struct.unpack_from("<IIII", image, directory + 24)[
        0:1
    ] + struct.unpack_from("<III", image, directory + 28)
    wanted = set(names)
    for index in range(count):
        name_at = offset(struct.unpack_from("<I", image, offset(names_at) + 4 * index)[0])
        name = image[name_at : image.index(b"\0", name_at)].decode("latin-1")
        if name in wanted:
            ordinal = struct.unpack_from("<H", image, offset(ordinals) + 2 * index)[0]
            rva = struct.unpack_from("<I", image, offset(functions) + 4 * ordinal)[0]
            if not export_rva <= rva < export_rva + export_size:  # not a forwarder
                found[name] = rva
    return found
