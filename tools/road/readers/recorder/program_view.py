"""What the gdb tracer's call sites (road.tracer.sites) ask of gdb, answered
from the program's and its libraries' files instead, for a run the recorder
made: where each loaded object lay, the symbol an address falls in as "info
symbol" says it, the call instruction that ends at a return address as
gdb's disassembler names it, and each kit routine's code, as far as sites.py
reads it (its extent, the routines it calls or jumps to, whether it calls).
With this view, sites.Sites resolves a recorded return address as it
resolves one under gdb: the same code decides."""

import os
import struct
from dataclasses import dataclass

from road.binaries import architectures, elf_symbols


@dataclass(frozen=True)
class Module:
    start: int
    end: int
    bias: int  # what its link-time addresses are moved by
    path: str


class ProgramView:
    """sites.Sites' view of gdb (see road.tracer.sites), over the files of a
    recorded run's program and the libraries it had loaded."""

    def __init__(self, program_path: str, modules, machine: str):
        self.program_path = program_path
        self.machine = machine
        self.architecture = architectures.by_name(machine)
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

    def symbol_at(self, address: int):
        """(the symbol, its module) of a run-time address, or (None, module)."""
        module = self.module_of(address)
        symbols = self.symbols(module) if module else None
        if symbols is None:
            return None, module
        return symbols.containing(address - module.bias), module

    def symbol_text(self, address: int) -> str:
        symbol, module = self.symbol_at(address)
        if symbol is None:
            return f"No symbol matches {address:#x}."
        offset = address - module.bias - symbol.address
        section = self.symbols(module).elf.sections[symbol.section].name
        where = f" in section {section}" + (f" of {module.path}" if module is not self.program else "")
        return f"{symbol.name} + {offset}{where}" if offset else f"{symbol.name}{where}"

    def name_of(self, address: int) -> str:
        symbol, module = self.symbol_at(address)
        if symbol is not None:
            offset = address - module.bias - symbol.address
            return f"{symbol.name}+{offset}" if offset else symbol.name
        if module is not None:
            section = elf_symbols.section_index(self.symbols(module).elf, address - module.bias)
            sections = self.symbols(module).elf.sections
            if 0 <= section < len(sections) and sections[section].name.startswith(".plt"):
                return "stub@plt"
        return ""

    def code(self, address: int, length: int) -> bytes:
        module = self.module_of(address)
        symbols = self.symbols(module) if module else None
        return symbols.elf.bytes_at(address - module.bias, length) if symbols else b""

    def instruction_at(self, address: int):
        found = self.architecture.decode_call(self.code(address, 16), address)
        if found is None:
            return {"length": 0, "asm": ""}
        length, target, named = found
        mnemonic, indirect = self.architecture.gdb_calls
        if target is not None:
            name = self.name_of(target)
            return {"length": length, "asm": f"{mnemonic} {target:#x}" + (f" <{name}>" if name else "")}
        return {"length": length, "asm": f"{indirect} *slot" + (" <slot@got.plt>" if named else "")}

    def disassembly(self, start: int) -> str:
        """A listing of the routine at start as far as sites.py reads one: its
        first and last addresses, and each direct call or jump it makes."""
        symbol, module = self.symbol_at(start)
        if symbol is None or not symbol.size:
            return ""
        end = start + symbol.size
        code = self.code(start, symbol.size)
        lines = [f"   {start:#x} <+0>:\tentry"]
        for offset in range(0, len(code), self.architecture.branch_step):
            found = self.architecture.direct_branch(code[offset : offset + 8], start + offset)
            if found:
                kind, target = found
                name = self.name_of(target)
                lines.append(
                    f"   {start + offset:#x} <+{offset}>:\t{kind}   {target:#x}"
                    + (f" <{name}>" if name else "")
                )
        lines.append(f"   {end - 1:#x} <+{symbol.size - 1}>:\tend")
        return "\n".join(lines) + "\n"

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
