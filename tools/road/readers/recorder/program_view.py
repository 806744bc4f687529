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

from road.binaries import architectures, elf_symbols, source_lines
from road.calls import program_code
from road.calls.program_code import Call, Code, Symbol


@dataclass(frozen=True)
class Module:
    start: int
    end: int
    bias: int  # what its link-time addresses are moved by
    path: str


class ProgramView:
    """The call sites' view (see calls.program_code) over the files of a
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

    def file_symbol_at(self, address: int):
        """(the file's symbol, its module) of a run-time address, or (None, module)."""
        module = self.module_of(address)
        symbols = self.symbols(module) if module else None
        if symbols is None:
            return None, module
        return symbols.containing(address - module.bias), module

    def lines_at(self, address: int) -> list:
        """The source lines of the program's code at a run-time address,
        innermost first (source_lines.LineTable.lines_at), or []."""
        module = self.program
        if module is None or not module.start <= address < module.end:
            return []
        table = source_lines.lines_of(module.path)
        return table.lines_at(address - module.bias) if table else []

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
        found = self.architecture.decode_call(self.code(address, 16), address)
        if found is None:
            return None
        length, target, named = found
        mnemonic, indirect = self.architecture.gdb_calls
        if target is not None:
            return Call(address, length, mnemonic, target, self.name_of(target)[0])
        # gdb names the GOT slot a RIP-relative call reads; the file names
        # no function there that the sites could use, only that one is named.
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
        calls, named, stub_jump, jumps = False, set(), False, set()
        for offset in range(0, len(code), self.architecture.branch_step):
            found = self.architecture.direct_branch(code[offset : offset + 8], start + offset)
            if found:
                kind, target = found
                calls = calls or kind in abi.call_mnemonics
                name, into = self.name_of(target)
                if name and not into:
                    named.add(name)
                    if kind not in abi.call_mnemonics:
                        stub_jump = stub_jump or name.endswith("@plt")
                        jumps.update(() if name.endswith("@plt") else (target,))
        return Code(start, start + symbol.size, calls, frozenset(named), stub_jump, frozenset(jumps))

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
