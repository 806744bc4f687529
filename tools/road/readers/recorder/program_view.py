"""What the call sites (calls.sites) ask of a program's code, answered for
a run the recorder made from the program's and its libraries' files, as
gdb would answer it of the live run: where each loaded object lay, the
symbol an address falls in, the call instruction that ends at a return
address, and each kit routine's code (its extent, the functions it calls or
jumps to, whether it calls). With this view, sites.Sites resolves a recorded
return address as it resolves one under gdb: the same code decides."""

import os
import struct
from dataclasses import dataclass

from road.binaries import elf_symbols
from road.calls import program_code
from road.calls.program_code import Call, Code, Symbol


@dataclass(frozen=True)
class Module:
    start: int
    end: int
    bias: int  # what its link-time addresses are moved by
    path: str


def decode_x86_call(code: bytes, wide: bool):
    """(its length, the rel32 target's offset from its end or None for an
    indirect call, whether an indirect one's slot is named by gdb: RIP-relative)
    of the call instruction code starts with, or None."""
    at = 0
    while at < len(code) and code[at] in (0x3E, 0x66, 0x67, 0x2E):  # notrack and the size prefixes
        at += 1
    if wide and at < len(code) and 0x40 <= code[at] <= 0x4F:
        at += 1
    if at < len(code) and code[at] == 0xE8 and len(code) >= at + 5:
        return at + 5, struct.unpack_from("<i", code, at + 1)[0], False
    if at + 1 >= len(code) or code[at] != 0xFF or (code[at + 1] >> 3) & 7 != 2:
        return None
    modrm = code[at + 1]
    mod, rm = modrm >> 6, modrm & 7
    length = at + 2
    if mod != 3 and rm == 4:
        sib = code[length] if length < len(code) else 0
        length += 1
        if mod == 0 and sib & 7 == 5:
            length += 4
    if mod == 0 and rm == 5:
        return length + 4, None, wide  # a slot at an address: RIP-relative on x86-64
    length += {1: 1, 2: 4}.get(mod, 0)
    return length, None, False


def decode_call(code: bytes, address: int, machine: str):
    """(length, target or None, named) of a call instruction at address whose
    bytes start code, as gdb would write it, or None for none."""
    if machine in ("x86_64", "i686"):
        found = decode_x86_call(code, machine == "x86_64")
        if found is None:
            return None
        length, displacement, named = found
        return length, None if displacement is None else address + length + displacement, named
    if machine == "aarch64" and len(code) >= 4:
        word = struct.unpack_from("<I", code)[0]
        if word & 0xFC000000 == 0x94000000:
            offset = (word & 0x3FFFFFF) - (1 << 26 if word & 0x2000000 else 0)
            return 4, address + 4 * offset, True
        if word & 0xFFFFFC1F == 0xD63F0000 or word & 0xFFFFF800 == 0xD73F0800:
            return 4, None, False
        return None
    if machine == "riscv64":
        return decode_riscv_call(code, address)
    if machine == "s390x":
        return decode_s390x_call(code, address)
    return None


def decode_riscv_call(code: bytes, address: int):
    if len(code) >= 2 and code[0] & 3 != 3:
        half = struct.unpack_from("<H", code)[0]
        # c.jalr: funct4 1001, rs1 not zero, rs2 zero, quadrant 2.
        if half & 0xF07F == 0x9002 and half & 0x0F80:
            return 2, None, False
        return None
    if len(code) < 4:
        return None
    word = struct.unpack_from("<I", code)[0]
    opcode, link = word & 0x7F, (word >> 7) & 0x1F
    if opcode == 0x6F and link:
        return 4, address + jal_offset(word), True
    if opcode == 0x67 and link:
        return 4, None, False
    return None


def jal_offset(word: int) -> int:
    """The signed offset a RISC-V jal's immediate holds."""
    offset = ((word >> 31) << 20) | (((word >> 12) & 0xFF) << 12) | (((word >> 20) & 1) << 11)
    offset |= ((word >> 21) & 0x3FF) << 1
    return offset - (1 << 21 if offset & (1 << 20) else 0)


def decode_s390x_call(code: bytes, address: int):
    if len(code) >= 6 and code[0] == 0xC0 and code[1] & 0x0F == 5:
        return 6, address + 2 * struct.unpack_from(">i", code, 2)[0], True
    if len(code) >= 4 and code[0] == 0xA7 and code[1] & 0x0F == 5:
        return 4, address + 2 * struct.unpack_from(">h", code, 2)[0], True
    if len(code) >= 4 and code[0] == 0x4D:
        return 4, None, False
    if len(code) >= 2 and code[0] == 0x0D:
        return 2, None, False
    return None


# The step between the places an instruction may start, for finding a
# routine's branches.
BRANCH_STEP = {"x86_64": 1, "i686": 1, "aarch64": 4, "riscv64": 2, "s390x": 2}


def direct_branch(code: bytes, address: int, machine: str):
    """("call" or "jmp", target) of a direct call or jump at address, or None."""
    if machine in ("x86_64", "i686") and len(code) >= 5 and code[0] in (0xE8, 0xE9):
        return ("call" if code[0] == 0xE8 else "jmp"), address + 5 + struct.unpack_from("<i", code, 1)[0]
    if machine == "aarch64" and len(code) >= 4:
        word = struct.unpack_from("<I", code)[0]
        if word & 0x7C000000 == 0x14000000:
            offset = (word & 0x3FFFFFF) - (1 << 26 if word & 0x2000000 else 0)
            return ("bl" if word >> 31 else "b"), address + 4 * offset
    if machine == "riscv64" and len(code) >= 4 and code[0] & 3 == 3:
        word = struct.unpack_from("<I", code)[0]
        if word & 0x7F == 0x6F:  # jal; with no link register, gdb's j
            return ("jal" if (word >> 7) & 0x1F else "j"), address + jal_offset(word)
    if machine == "s390x" and len(code) >= 6 and code[0] == 0xC0 and code[1] & 0x0F in (4, 5):
        kind = "brasl" if code[1] & 0x0F == 5 else "jg"
        return kind, address + 2 * struct.unpack_from(">i", code, 2)[0]
    return None


class ProgramView:
    """The call sites' view (see calls.program_code) over the files of a
    recorded run's program and the libraries it had loaded."""

    def __init__(self, program_path: str, modules, machine: str):
        self.program_path = program_path
        self.machine = machine
        self.modules = sorted(modules, key=lambda m: m.start)
        self.program = next((m for m in self.modules if m.path == program_path), None)

    def module_of(self, address: int) -> Module | None:
        return next((m for m in self.modules if m.start <= address < m.end), None)

    def symbols(self, module: Module):
        try:
            return elf_symbols.symbols_for(module.path)
        except (OSError, elf_symbols.NotElf, struct.error, ValueError):
            return None

    def library_of(self, address: int):
        module = self.module_of(address)
        if module is None or module is self.program:
            return None
        return module.path

    def file_symbol_at(self, address: int):
        """(the file's symbol, its module) of a run-time address, or (None, module)."""
        module = self.module_of(address)
        symbols = self.symbols(module) if module else None
        if symbols is None:
            return None, module
        return symbols.containing(address - module.bias), module

    def symbol_at(self, address: int) -> Symbol | None:
        symbol, module = self.file_symbol_at(address)
        if symbol is None:
            return None
        start = symbol.address + module.bias
        return Symbol(name=symbol.name, start=start, offset=address - start)

    def name_of(self, address: int) -> tuple:
        """(the name a branch's target is shown by, its offset into what it
        names), or ("", 0) for none. A stub in .plt is named although the
        file holds no symbol of it, as gdb names each stub by its function."""
        symbol, module = self.file_symbol_at(address)
        if symbol is not None:
            return symbol.name, address - module.bias - symbol.address
        if module is not None:
            section = elf_symbols.section_index(self.symbols(module).elf, address - module.bias)
            sections = self.symbols(module).elf.sections
            if 0 <= section < len(sections) and sections[section].name.startswith(".plt"):
                return "stub@plt", 0
        return "", 0

    def code(self, address: int, length: int) -> bytes:
        module = self.module_of(address)
        symbols = self.symbols(module) if module else None
        return symbols.elf.bytes_at(address - module.bias, length) if symbols else b""

    def call_at(self, address: int) -> Call | None:
        found = decode_call(self.code(address, 16), address, self.machine)
        if found is None:
            return None
        length, target, named = found
        if target is not None:
            mnemonic = {"aarch64": "bl", "riscv64": "jal", "s390x": "brasl"}.get(self.machine, "call")
            return Call(address, length, mnemonic, target, self.name_of(target)[0])
        # gdb names the GOT slot a RIP-relative call reads; the file names
        # no function there that the sites could use, only that one is named.
        indirect = {"aarch64": "blr", "riscv64": "jalr", "s390x": "basr"}.get(self.machine, "call")
        return Call(address, length, indirect, None, "slot@got.plt" if named else "")

    def call_ending_at(self, address: int, abi) -> Call | None:
        return program_code.call_ending_at(self.call_at, address, abi.call_lengths)

    def code_of(self, start: int, abi) -> Code:
        """The routine at start: its extent by its symbol's size, and each
        direct call or jump it makes, by the step an instruction may start at."""
        symbol, _ = self.file_symbol_at(start)
        if symbol is None or not symbol.size:
            return Code(start, start + 1, False, frozenset())
        code = self.code(start, symbol.size)
        calls, named = False, set()
        for offset in range(0, len(code), BRANCH_STEP.get(self.machine, 1)):
            found = direct_branch(code[offset : offset + 8], start + offset, self.machine)
            if found:
                kind, target = found
                calls = calls or kind in abi.call_mnemonics
                name, into = self.name_of(target)
                if name and not into:
                    named.add(name)
        return Code(start, start + symbol.size, calls, frozenset(named))

    def address_of(self, name: str) -> int:
        """Where the program defines a function of this name (as gdb shows it), or 0."""
        symbols = self.symbols(self.program) if self.program else None
        symbol = symbols.named(name) if symbols else None
        return symbol.address + self.program.bias if symbol else 0


def program_module(path: str, bias: int, elf) -> Module:
    """The program's own extent at its load bias, for a view made before it runs."""
    loads = elf.segments
    start = min(s.address for s in loads) & ~0xFFF
    end = (max(s.address + s.size for s in loads) + 0xFFF) & ~0xFFF
    return Module(start + bias, end + bias, bias, os.path.abspath(path))
