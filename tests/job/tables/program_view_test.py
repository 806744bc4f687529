#!/usr/bin/env python3
"""The recorder's answers to the call sites' questions, from a program's
file: the call that ends at a return address, the symbol an address falls
in and a routine's code, on each architecture, from instructions as each
preset's compiler made them."""

import unittest
from dataclasses import dataclass

from road.binaries import architectures, elf_symbols
from road.calls.program_code import Code
from road.readers.recorder import program_view

BIAS = 0x555555554000  # where the program was loaded
PATH = "/build/two-numbers"


@dataclass
class ProgramFile:
    """What the view reads of an ELF file: its sections, its functions, and
    the bytes placed in it (zeros elsewhere, which decode as no branch)."""

    sections: list
    functions: dict  # name -> (address, size)
    placed: dict  # address -> the instruction's bytes, as hex
    has_symbol_table = True

    def __post_init__(self):
        self.sections = [elf_symbols.Section(name, at, size, 0, True) for name, at, size in self.sections]

    def raw_symbols(self):
        for name, (address, size) in self.functions.items():
            yield name, address, size, elf_symbols.STT_FUNC, 1, False

    def bytes_at(self, address: int, length: int) -> bytes:
        found = bytearray(length)
        for at, text in self.placed.items():
            for index, byte in enumerate(bytes.fromhex(text)):
                if 0 <= at + index - address < length:
                    found[at + index - address] = byte
        return bytes(found)


def two_numbers(plt, text, functions, placed) -> ProgramFile:
    return ProgramFile([(".plt", *plt), (".text", *text)], functions, placed)


# Each preset's two-numbers: its sections and functions, and its own
# instructions where objdump shows them (those marked "made" are made for
# the cases, each where that architecture's compilers put such a call).
FILES = {
    "x86_64": two_numbers(
        (0x1020, 0x20),
        (0x1050, 0x187),
        {
            "main": (0x1050, 0x30),
            "vemla::print_newline()": (0x1170, 0x2A),
            "vemla::print_int()": (0x11A0, 0x16),
            "vemla::print_str()": (0x11C0, 0x17),
        },
        {
            0x1050: "e8 ab 00 00 00",  # made: call 0x1100, between the functions
            0x1060: "e8 3b 01 00 00",  # call 0x11a0 <vemla::print_int()>
            0x1068: "ff 15 e2 2f 00 00",  # made: call *0x2fe2(%rip), a GOT slot's
            0x1070: "ff d0",  # made: call *%rax
            0x1074: "e8 b7 ff ff ff",  # made: call 0x1030 <printf@plt>
            0x107A: "e8 45 01 00 00",  # made: call 0x11c4 <vemla::print_str()+4>
            0x118A: "e8 31 00 00 00",  # call 0x11c0 <vemla::print_str()>
            0x11D2: "e9 59 fe ff ff",  # jmp 0x1030 <printf@plt>
        },
    ),
    "aarch64": two_numbers(
        (0x610, 0x70),
        (0x680, 0x21C),
        {
            "main": (0x680, 0x48),
            "vemla::print_newline()": (0x820, 0x3C),
            "vemla::print_int()": (0x860, 0x1C),
            "vemla::print_str()": (0x880, 0x1C),
        },
        {
            0x6A0: "70 00 00 94",  # bl 0x860 <vemla::print_int()>
            0x6A8: "60 00 3f d6",  # made: blr x3
            0x72C: "c1 ff ff 97",  # bl 0x630 <__libc_start_main@plt>
            0x848: "0e 00 00 94",  # bl 0x880 <vemla::print_str()>
            0x898: "76 ff ff 17",  # b 0x670 <printf@plt>
        },
    ),
    "riscv64": two_numbers(
        (0x640, 0x40),
        (0x680, 0x136),
        {
            "main": (0x680, 0x36),
            "vemla::print_newline()": (0x770, 0x2A),
            "vemla::print_int()": (0x79A, 0x0E),
            "vemla::print_str()": (0x7A8, 0x0E),
        },
        {
            0x696: "ef 00 40 10",  # jal 0x79a <vemla::print_int()>
            0x75A: "82 97",  # jalr a5
            0x788: "ef 00 00 02",  # jal 0x7a8 <vemla::print_str()>
            0x7A6: "e9 b5",  # j 0x670 <printf@plt>, compressed
        },
    ),
    "s390x": two_numbers(
        (0x600, 0x80),
        (0x680, 0x218),
        {
            "main": (0x680, 0x5E),
            "vemla::print_newline()": (0x7D8, 0x50),
            "vemla::print_int()": (0x828, 0x38),
            "vemla::print_str()": (0x860, 0x38),
        },
        {
            0x6B0: "c0 e5 00 00 00 bc",  # brasl %r14,0x828 <vemla::print_int()>
            0x6C0: "0d e1",  # made: basr %r14,%r1
            0x71A: "c0 e5 ff ff ff 93",  # brasl %r14,0x640 <__libc_start_main@plt>
            0x814: "c0 e5 00 00 00 26",  # brasl %r14,0x860 <vemla::print_str()>
            0x892: "c0 f4 ff ff fe e7",  # jg 0x660 <printf@plt>
        },
    ),
}
FILES["i686"] = FILES["x86_64"]  # the same bytes, read without x86-64's RIP-relative slots
ARCHITECTURES = {
    "x86_64": "i386:x86-64",
    "i686": "i386",
    "aarch64": "aarch64",
    "riscv64": "riscv:rv64",
    "s390x": "s390:64-bit",
}


class FileView(program_view.ProgramView):
    """The view over one of FILES, loaded at BIAS, and a library beside it."""

    def __init__(self, machine: str):
        modules = [
            program_view.Module(BIAS, BIAS + 0x10000, BIAS, PATH),
            program_view.Module(0x7FFFF7C00000, 0x7FFFF7E00000, 0x7FFFF7C00000, "/lib/libc.so.6"),
        ]
        super().__init__(PATH, modules, machine)
        self.file = elf_symbols.Symbols(FILES[machine])

    def symbols(self, module):
        return self.file if module is self.program else None


def call_found(machine: str, back: int):
    """(length, mnemonic, link-time target, symbol called) of the call the
    view finds ending at the link-time address back, or None."""
    call = FileView(machine).call_ending_at(
        BIAS + back, architectures.for_architecture(ARCHITECTURES[machine])
    )
    if call is None:
        return None
    assert call.address == BIAS + back - call.length, call
    return call.length, call.mnemonic, None if call.target is None else call.target - BIAS, call.called


class CallBefore(unittest.TestCase):
    def test_cases(self):
        print_int, print_str = "vemla::print_int()", "vemla::print_str()"
        cases = [
            ("x86-64 call", "x86_64", 0x1065, (5, "call", 0x11A0, print_int)),
            ("x86-64 call in a routine", "x86_64", 0x118F, (5, "call", 0x11C0, print_str)),
            ("x86-64 call through a GOT slot", "x86_64", 0x106E, (6, "call", None, "slot@got.plt")),
            ("x86-64 call of a register", "x86_64", 0x1072, (2, "call", None, "")),
            ("x86-64 call of a stub", "x86_64", 0x1079, (5, "call", 0x1030, "stub@plt")),
            ("x86-64 call into a function", "x86_64", 0x107F, (5, "call", 0x11C4, print_str)),
            ("x86-64 call of no symbol", "x86_64", 0x1055, (5, "call", 0x1100, "")),
            ("x86-64 jump", "x86_64", 0x11D7, None),
            ("x86-64 return past no call", "x86_64", 0x1066, None),
            ("32-bit x86 call through a slot", "i686", 0x106E, (6, "call", None, "")),
            ("aarch64 bl", "aarch64", 0x6A4, (4, "bl", 0x860, print_int)),
            ("aarch64 blr", "aarch64", 0x6AC, (4, "blr", None, "")),
            ("aarch64 bl of a stub", "aarch64", 0x730, (4, "bl", 0x630, "stub@plt")),
            ("aarch64 branch", "aarch64", 0x89C, None),
            ("riscv jal", "riscv64", 0x69A, (4, "jal", 0x79A, print_int)),
            ("riscv c.jalr", "riscv64", 0x75C, (2, "jalr", None, "")),
            ("riscv compressed jump", "riscv64", 0x7A8, None),
            ("s390x brasl", "s390x", 0x6B6, (6, "brasl", 0x828, print_int)),
            ("s390x basr", "s390x", 0x6C2, (2, "basr", None, "")),
            ("s390x brasl of a stub", "s390x", 0x720, (6, "brasl", 0x640, "stub@plt")),
            ("s390x jump", "s390x", 0x898, None),
        ]
        for name, machine, back, expected in cases:
            with self.subTest(name):
                self.assertEqual(call_found(machine, back), expected)


class Symbols(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("into main", BIAS + 0x1065, ("main", BIAS + 0x1050, 0x15)),
            ("at a routine's start", BIAS + 0x11C0, ("vemla::print_str()", BIAS + 0x11C0, 0)),
            ("between functions", BIAS + 0x1100, None),
            ("in a library the view reads no file of", 0x7FFFF7C01000, None),
            ("in no module", 0x1000, None),
        ]
        view = FileView("x86_64")
        for name, address, expected in cases:
            with self.subTest(name):
                symbol = view.symbol_at(address)
                self.assertEqual(symbol and (symbol.name, symbol.start, symbol.offset), expected)

    def test_libraries(self):
        view = FileView("x86_64")
        found = [view.library_of(address) for address in (BIAS + 0x1065, 0x7FFFF7C01000, 0x1000)]
        self.assertEqual(found, [None, "/lib/libc.so.6", None])


class Routines(unittest.TestCase):
    def test_cases(self):
        calls_print_str = {"vemla::print_str()"}
        cases = [
            ("x86-64, calling", "x86_64", "vemla::print_newline()", True, calls_print_str, False),
            ("x86-64, jumping to a stub", "x86_64", "vemla::print_str()", False, {"stub@plt"}, True),
            # Not print_str, whose code it calls 4 bytes in.
            ("x86-64 main", "x86_64", "main", True, {"vemla::print_int()", "stub@plt"}, False),
            ("aarch64, calling", "aarch64", "vemla::print_newline()", True, calls_print_str, False),
            ("aarch64, jumping to a stub", "aarch64", "vemla::print_str()", False, {"stub@plt"}, True),
            ("riscv, calling", "riscv64", "vemla::print_newline()", True, calls_print_str, False),
            # A compressed jump is no branch the view reads.
            ("riscv, jumping to a stub", "riscv64", "vemla::print_str()", False, set(), False),
            ("s390x, calling", "s390x", "vemla::print_newline()", True, calls_print_str, False),
            ("s390x, jumping to a stub", "s390x", "vemla::print_str()", False, {"stub@plt"}, True),
        ]
        for name, machine, function, calls, named, stub_jump in cases:
            with self.subTest(name):
                start, size = FILES[machine].functions[function]
                code = FileView(machine).code_of(
                    BIAS + start, architectures.for_architecture(ARCHITECTURES[machine])
                )
                expected = Code(BIAS + start, BIAS + start + size, calls, frozenset(named), stub_jump)
                self.assertEqual(code, expected)

    def test_no_symbol_there(self):
        code = FileView("x86_64").code_of(BIAS + 0x1100, architectures.for_architecture("i386:x86-64"))
        self.assertEqual(code, Code(BIAS + 0x1100, BIAS + 0x1101, False, frozenset()))


if __name__ == "__main__":
    unittest.main()
