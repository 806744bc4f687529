#!/usr/bin/env python3
"""The call sites, read through gdb's view from tables of gdb's own words:
the call before a return address as gdb decodes it on each architecture, a
routine's listing and "info symbol"'s line read into records, and from
them each call's routine and caller, the routines watched at entry and the
names in the made-by column."""

import unittest

from road.binaries import architectures
from road import kit
from road.calls import program_code, sites
from road.readers.gdb import inside_gdb


class FakeMemoryError(Exception):
    pass


RETURN = 0x1000


def call_found(architecture: str, before: dict):
    """(mnemonic, target, symbol called) of the call gdb's view finds ending
    at RETURN, or None; the instructions gdb decodes end where their back
    says: {bytes before the return address: (length, text)}."""
    table = {RETURN - back: {"length": length, "asm": text} for back, (length, text) in before.items()}
    call = gdb_view(instructions=table).call_ending_at(RETURN, architectures.for_architecture(architecture))
    return call and (call.mnemonic, call.target, call.called)


class CallBefore(unittest.TestCase):
    """gdb's one decoded instruction, at each length a call may have."""

    def test_cases(self):
        print_str = "vemla::print_str()"
        cases = [
            (
                "x86 call",
                "i386:x86-64",
                {5: (5, "call   0x11c0 <vemla::print_str()>")},
                ("call", 0x11C0, print_str),
            ),
            (
                "x86 call through the GOT, past a shorter decoding",
                "i386:x86-64",
                {
                    5: (5, "add    $0x2fe2,%eax"),
                    6: (6, "call   *0x2fe2(%rip)        # 0x3fd8 <puts@got.plt>"),
                },
                ("call", None, "puts@got.plt"),
            ),
            (
                "x86 blsr is no aarch64 bl",
                "i386:x86-64",
                {
                    5: (5, "blsr   0x10(%rax),%ecx"),
                    6: (6, "call   *0x2fe2(%rip)        # 0x3fd8 <puts@got.plt>"),
                },
                ("call", None, "puts@got.plt"),
            ),
            ("x86 call not ending there", "i386:x86-64", {5: (3, "call   *0x8(%rax) <f>")}, None),
            ("x86 call of a register", "i386:x86-64", {2: (2, "call   *%rax")}, ("call", None, "")),
            (
                "x86 call into a function",
                "i386:x86-64",
                {5: (5, "call   0x1234 <f+12>")},
                ("call", 0x1234, "f"),
            ),
            ("x86 call of no symbol", "i386:x86-64", {5: (5, "callq  0x1234")}, ("callq", 0x1234, "")),
            ("x86 jump", "i386:x86-64", {5: (5, "jmp    0x1030 <printf@plt>")}, None),
            (
                "32-bit x86 call",
                "i386",
                {5: (5, "call   0x8049030 <printf@plt>")},
                ("call", 0x8049030, "printf@plt"),
            ),
            ("aarch64 bl", "aarch64", {4: (4, "bl\t0x880 <vemla::print_str()>")}, ("bl", 0x880, print_str)),
            ("aarch64 blr", "aarch64", {4: (4, "blr\tx3")}, ("blr", None, "")),
            ("aarch64 branch", "aarch64", {4: (4, "b\t0x670 <printf@plt>")}, None),
            ("aarch64 has no 5-byte call", "aarch64", {5: (5, "bl\t0x880 <vemla::print_str()>")}, None),
            (
                "riscv jal",
                "riscv:rv64",
                {4: (4, "jal\t0x7a8 <vemla::print_str()>")},
                ("jal", 0x7A8, print_str),
            ),
            (
                "riscv jalr",
                "riscv:rv64",
                {4: (4, "jalr\t-1648(ra) # 0x670 <printf@plt>")},
                ("jalr", None, "printf@plt"),
            ),
            ("riscv c.jalr", "riscv:rv64", {2: (2, "jalr\ta5")}, ("jalr", None, "")),
            ("riscv jump", "riscv:rv64", {4: (4, "j\t0x670 <printf@plt>")}, None),
            (
                "s390x brasl",
                "s390:64-bit",
                {6: (6, "brasl\t%r14,0x860 <vemla::print_str()>")},
                ("brasl", 0x860, print_str),
            ),
            ("s390x basr", "s390:64-bit", {2: (2, "basr\t%r14,%r1")}, ("basr", None, "")),
            ("s390x jump", "s390:64-bit", {6: (6, "jg\t0x660 <printf@plt>")}, None),
            ("nothing decoded", "i386:x86-64", {}, None),
        ]
        for name, architecture, before, expected in cases:
            with self.subTest(name):
                self.assertEqual(call_found(architecture, before), expected)


# aarch64's print_newline of two-numbers, as gdb lists it stopped inside it.
AARCH64_PRINT_NEWLINE = """Dump of assembler code for function vemla::print_newline():
   0x0000000000000820 <+0>:\tstp\tx29, x30, [sp, #-32]!
   0x0000000000000824 <+4>:\tadrp\tx0, 0x0
   0x0000000000000844 <+36>:\tstr\tx0, [x19]
=> 0x0000000000000848 <+40>:\tbl\t0x880 <vemla::print_str()>
   0x000000000000084c <+44>:\tstr\tx20, [x19]
   0x0000000000000858 <+56>:\tret
End of assembler dump.
"""
S390X_PRINT_STR = """Dump of assembler code for function vemla::print_str():
   0x0000000000000860 <+0>:\tldgr\t%f0,%r12
   0x000000000000086e <+14>:\tlgrl\t%r2,0x1dd0
   0x0000000000000892 <+50>:\tjg\t0x660 <printf@plt>
End of assembler dump.
"""


class GdbWords(unittest.TestCase):
    """A function's listing and "info symbol"'s line, read into records."""

    def test_listings(self):
        cases = [
            (
                "x86-64, calling",
                "i386:x86-64",
                0x1170,
                (0x119A, True, {"vemla::detail::cNewLine", "vemla::print_str()"}, False),
            ),
            ("x86-64, jumping", "i386:x86-64", 0x11C0, (0x11D3, False, {"printf@plt"}, True)),
            ("aarch64, at its call", "aarch64", 0x820, (0x859, True, {"vemla::print_str()"}, False)),
            ("s390x, jumping", "s390:64-bit", 0x860, (0x893, False, {"printf@plt"}, True)),
            ("nothing gdb could list", "i386:x86-64", 0x5000, (0x5001, False, set(), False)),
        ]
        view = gdb_view({**LISTINGS, 0x820: AARCH64_PRINT_NEWLINE, 0x860: S390X_PRINT_STR})
        for name, architecture, start, (end, calls, named, stub_jump) in cases:
            with self.subTest(name):
                code = view.code_of(start, architectures.for_architecture(architecture))
                self.assertEqual(code, program_code.Code(start, end, calls, frozenset(named), stub_jump))

    def test_symbols(self):
        libc = "/lib/x86_64-linux-gnu/libc.so.6"
        cases = [
            ("into a function", "main + 21 in section .text\n", ("main", 0x1000 - 21, 21)),
            ("into a library's", f"printf + 4 in section .text of {libc}\n", ("printf", 0x1000 - 4, 4)),
            (
                "an operator's",
                "std::ostream::operator<<(int) + 40 in section .text of /lib/libstdc++.so.6\n",
                ("std::ostream::operator<<(int)", 0x1000 - 40, 40),
            ),
            (
                "at its start",
                "vemla::detail::cNewLine in section .rodata\n",
                ("vemla::detail::cNewLine", 0x1000, 0),
            ),
            ("no symbol", "No symbol matches 0x1000.\n", None),
            ("nothing gdb could tell", None, None),
        ]
        for name, text, expected in cases:
            with self.subTest(name):
                symbol = gdb_view(symbols={0x1000: text}).symbol_at(0x1000)
                self.assertEqual(symbol and (symbol.name, symbol.start, symbol.offset), expected)


# x86-64 disassembly of two-numbers, as gdb lists its routines.
LISTINGS = {
    0x1170: """Dump of assembler code for function vemla::print_newline():
   0x0000000000001170 <+0>:\tlea    0xe96(%rip),%rax        # 0x200d <vemla::detail::cNewLine>
   0x000000000000118a <+26>:\tcall   0x11c0 <vemla::print_str()>
   0x0000000000001199 <+41>:\tret
End of assembler dump.
""",
    0x11A0: """   0x00000000000011a0 <+0>:\tmov    %fs:0xfffffffffffffff8,%esi
   0x00000000000011b2 <+18>:\tjmp    0x1030 <printf@plt>
""",
    0x11C0: """   0x00000000000011c0 <+0>:\tmov    %fs:0xfffffffffffffff8,%rsi
   0x00000000000011d2 <+18>:\tjmp    0x1030 <printf@plt>
""",
}
ROUTINES = (
    kit.Routine("print_int", "()"),
    kit.Routine("print_str", "()"),
    kit.Routine("print_newline", "()"),
    kit.Routine("print_string", "(char const*)"),
)


class GdbOfCode:
    """The gdb module as the call sites' questions reach it, answering from
    tables of its own words: "disassemble"'s listings, the instructions its
    disassembler decodes, "info symbol"'s lines and the libraries."""

    class error(Exception):
        pass

    MemoryError = FakeMemoryError

    def __init__(self, listings, instructions, symbols, libraries):
        self.listings, self.instructions = listings, instructions
        self.symbols, self.libraries = symbols, libraries  # a symbol's None: "info symbol" fails

    def execute(self, command: str, to_string: bool = False) -> str:
        verb, address = command.rsplit(" ", 1)
        if verb == "disassemble":
            if int(address, 16) not in self.listings:
                raise self.error(f"No function contains {address}.")
            return self.listings[int(address, 16)]
        assert verb == "info symbol", command
        found = self.symbols.get(int(address, 16), f"No symbol matches {address}.\n")
        if found is None:
            raise self.error("No symbol table is loaded.")
        return found

    def selected_inferior(self):
        return self

    def architecture(self):
        return self

    def disassemble(self, address: int, count: int):
        return [self.instructions[address]] if address in self.instructions else []

    def solib_name(self, address: int):
        return self.libraries.get(address)

    def current_progspace(self):
        return self

    filename = "/build/two-numbers.exe"


def gdb_view(listings=None, instructions=None, symbols=None, libraries=None) -> inside_gdb.Gdb:
    listings = LISTINGS if listings is None else listings
    return inside_gdb.Gdb(GdbOfCode(listings, instructions or {}, symbols or {}, libraries or {}))


def sites_of(view: inside_gdb.Gdb) -> sites.Sites:
    found = sites.Sites(architectures.for_architecture("i386:x86-64"), view, ROUTINES)
    for routine, start in zip(ROUTINES, (0x11A0, 0x11C0, 0x1170)):
        found.learn_routine(routine, start)
    return found


class Sites(unittest.TestCase):
    def test_cases(self):
        main = {0x1065: "main + 21 in section .text", 0x1080: "main + 48 in section .text"}
        view = gdb_view(
            instructions={
                0x1060: {"length": 5, "asm": "call   0x11a0 <vemla::print_int()>"},
                0x1090: {"length": 5, "asm": "call   0x1200 <vemla::print_string(char const*)>"},
            },
            symbols={
                **main,
                0x1095: "main + 69 in section .text",
                0x118F: "vemla::print_newline() + 31 in section .text",
            },
            libraries={
                0x7FFFF7E00000: "/lib/x86_64-linux-gnu/libc.so.6",
                0x1080: "Z:\\build\\TWO-NUMBERS.EXE",
            },
        )
        cases = [
            ("inside a routine", 0x118F, ("print_newline", "vemla::print_newline()")),
            ("past a routine that jumped to the C library", 0x1065, ("print_int", "main")),
            ("past print_string, whose name print_str's begins", 0x1095, ("print_string", "main")),
            ("the program itself, listed as a library", 0x1080, ("", "main")),
            ("the C library's own call", 0x7FFFF7E00000, None),
            ("no symbol there", 0x3000, ("", "")),
        ]
        found = sites_of(view)
        for name, address, expected in cases:
            with self.subTest(name):
                self.assertEqual(found.site(address), expected)

    def test_data_symbols_a_reader_can_name(self):
        cases = [
            ("a variable", "cNewLine in section .rdata", "cNewLine"),
            ("in a namespace", "vemla::operand in section .bss", "vemla::operand"),
            ("in an anonymous one", "(anonymous namespace)::s in section .data", "(anonymous namespace)::s"),
            ("a lambda wrapper's label", "std::thread::_State_impl<main::$_0> > > in section .rdata", ""),
            ("a C static's numbered label", "buffer.0 in section .bss", ""),
            ("no symbol", "No symbol matches 0x2000.", ""),
        ]
        for name, text, expected in cases:
            with self.subTest(name):
                self.assertEqual(sites_of(gdb_view(symbols={0x2000: text})).symbol(0x2000), expected)

    def test_libraries_linked_into_the_program(self):
        cases = [
            ("a shared library's", None, True),
            ("the C++ library's", ("", "std::ostream::put(char)"), True),
            ("MinGW's formatting", ("", "__pformat_int.isra.0"), True),
            ("MinGW's printf", ("", "__mingw_vfprintf"), True),
            ("MinGW's start-up", ("", "mingw_pcinit"), True),
            ("the program's", ("", "main"), False),
            ("a kit routine", ("print_int", "vemla::print_int()"), False),
        ]
        for name, site, expected in cases:
            with self.subTest(name):
                self.assertEqual(sites.made_by_a_library(site), expected)

    def test_routines_watched_at_entry(self):
        calls_printf = LISTINGS[0x11C0].replace("jmp    0x1030", "call   0x1030")
        cases = [
            ("print_str jumps to printf", LISTINGS, []),
            ("print_str calls printf", {**LISTINGS, 0x11C0: calls_printf}, [(0x11C0, "print_str")]),
            ("no routine calls print_int", {**LISTINGS, 0x11A0: calls_printf}, []),
        ]
        for name, listings, expected in cases:
            with self.subTest(name):
                self.assertEqual(sites_of(gdb_view(listings)).routines_to_watch(), expected)

    def test_a_nested_routine_is_shown_under_its_caller_on_its_thread(self):
        found = sites_of(gdb_view({**LISTINGS, 0x11C0: LISTINGS[0x11C0].replace("jmp ", "call")}))
        found.routines_to_watch()
        found.entered(2, 0x118F)
        self.assertEqual(
            [
                found.routine_for("print_str", 2),
                found.routine_for("print_str", 1),
                found.routine_for("print_int", 2),
            ],
            ["print_newline", "print_str", "print_int"],
        )


class LibraryCallers(unittest.TestCase):
    """Names in the made-by column: a lambda by its own name, and the library
    function the program called, which called the C library for it."""

    def test_names(self):
        cases = [
            (
                sites.short_caller,
                "std::thread::_State_impl<std::thread::_Invoker<std::tuple<main::{lambda()#1}> > >::_M_run()",
                "main::{lambda()#1}",
            ),
            (sites.short_caller, "main::{lambda(int)#2}::operator()(int) const", "main::{lambda(int)#2}"),
            (
                sites.short_caller,
                "std::thread::_State_impl<std::thread::_Invoker<std::tuple<main::$_0> > >::_M_run()",
                "main::$_0",
            ),
            (sites.short_caller, "main::$_12::operator()() const", "main::$_12"),
            (sites.short_caller, "vemla::print_int()", "vemla::print_int()"),
            (
                sites.short_function,
                "std::basic_ostream<char, std::char_traits<char> >& std::__ostream_insert<char, std::"
                "char_traits<char> >(std::basic_ostream<char, std::char_traits<char> >&, char const*, long)",
                "std::__ostream_insert",
            ),
            (sites.short_function, "std::ostream::operator<<(int)", "std::ostream::operator<<"),
            (
                sites.short_function,
                "std::ostream& std::ostream::_M_insert<long>(long)",
                "std::ostream::_M_insert",
            ),
            (sites.short_function, "std::ostream::put(char)", "std::ostream::put"),
        ]
        for shorten, name, expected in cases:
            with self.subTest(name):
                self.assertEqual(shorten(name), expected)

    def test_the_first_frame_in_the_program_names_the_call(self):
        library, inner, program, linked_in = 0x7FFFF7E51234, 0x7FFFF7E59000, 0x1065, 0x2040
        view = gdb_view(
            symbols={
                program: "main + 21 in section .text",
                linked_in: "std::ostream::put(char) + 40 in section .text",
                library: "std::ostream::put(char) + 40 in section .text of /lib/libstdc++.so.6",
                inner: "std::ostream::flush() + 8 in section .text of /lib/libstdc++.so.6",
            },
            libraries={library: "/lib/libstdc++.so.6", inner: "/lib/libstdc++.so.6"},
        )
        cases = [
            ("one library frame", [library, program, 0x1200], (("", "main"), "std::ostream::put")),
            ("two library frames", [inner, library, program], (("", "main"), "std::ostream::put")),
            ("no frame in the program", [inner, library], (None, "")),
            ("the C++ library linked in", [linked_in, program], (("", "main"), "std::ostream::put")),
        ]
        for name, frames, expected in cases:
            with self.subTest(name):
                self.assertEqual(sites_of(view).through_library(iter(frames)), expected)

    def test_frames_scanned_off_the_stack_drop_older_calls_return_addresses(self):
        """32-bit Windows, and gdb through Wine's stub: the words on the stack
        that follow a call include older calls' return addresses; a direct
        call's is a frame only where it reaches a frame above, and a call
        through an import slot reaches none of the program's."""
        back, stale, inserting, imported, program = 0x6020, 0x4010, 0x5080, 0x4110, 0x3015
        left = 0x7010  # an indirect call's, which cannot be told until main's is
        view = gdb_view(
            instructions={
                0x6018: {"length": 5, "asm": "call   0x9000 <fwrite>"},
                0x400B: {"length": 5, "asm": "call   0x11c0 <vemla::print_str()>"},
                0x507E: {"length": 2, "asm": "call   *%rax"},
                0x410A: {"length": 6, "asm": "call   *0x2000(%rip)        # 0x8000 <__imp_printf>"},
                0x3010: {
                    "length": 5,
                    "asm": "call   0x5000 <std::__ostream_insert(std::ostream&, char const*, long)>",
                },
            },
            symbols={
                back: "std::basic_streambuf::xsputn(char const*, long) + 32 in section .text",
                stale: "vemla::print_newline() + 16 in section .text",
                inserting: "std::__ostream_insert(std::ostream&, char const*, long) + 128 in section .text",
                imported: "helper() + 16 in section .text",
                left: "std::ostream::flush() + 16 in section .text",
                program: "main + 21 in section .text",
                0x5000: "std::__ostream_insert(std::ostream&, char const*, long) in section .text",
                0x11C0: "vemla::print_str() in section .text",
                0x9000: "fwrite in section .text",
            },
        )
        frames = [back, stale, inserting, imported, left, program]
        cases = [
            ("checked", True, (("", "main"), "std::__ostream_insert")),
            (
                "unwound frames are taken as they come: the older call's named",
                False,
                (("print_str", "vemla::print_newline()"), "std::basic_streambuf::xsputn"),
            ),
        ]
        for name, checked, expected in cases:
            with self.subTest(name):
                self.assertEqual(sites_of(view).through_library(iter(frames), checked=checked), expected)


if __name__ == "__main__":
    unittest.main()
