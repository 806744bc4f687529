#!/usr/bin/env python3
"""Calls reached by a tail call: where the call before a return address does
not lead to the traced function, the sites name the function that jumped to
the C library where its code tells, and say they cannot where it does not."""

import unittest

from road.binaries import architectures
from road.calls import sites
from road.calls.program_code import Call, Code, Symbol

LIBC, LIBSTDCXX = "/lib/libc.so.6", "/lib/libstdc++.so.6"
# Functions of the program by start: (name, whether it jumps to a stub, the functions it jumps to).
FUNCTIONS = {
    0x1000: ("main", False, ()),
    0x1100: ("on_signal(int)", True, ()),
    0x1200: ("hanoi(int)", True, (0x1200,)),
    0x1300: ("outer()", False, (0x1100,)),
    0x1400: ("both()", True, (0x1100,)),
    0x1500: ("nothing_out()", False, ()),
}
# Return addresses: the call that ends there, or None for none.
CALLS = {
    0x1010: Call(0x100B, 5, "call", 0x3000, "printf@plt"),
    0x1020: Call(0x101B, 5, "call", None, ""),
    0x1030: Call(0x102B, 5, "call", 0x1200, "hanoi(int)"),
    0x1040: Call(0x103B, 5, "call", 0x1300, "outer()"),
    0x1050: Call(0x104B, 5, "call", 0x1400, "both()"),
    0x1060: Call(0x105B, 5, "call", 0x1500, "nothing_out()"),
    0x7000_0020: Call(0x7000_001B, 5, "call", None, ""),
    0x7000_0030: Call(0x7000_002B, 5, "call", 0x7000_0100, "__vfprintf_internal"),
    0x7100_0020: Call(0x7100_001B, 5, "call", None, ""),
    0x7100_0030: Call(0x7100_002B, 5, "call", 0x7100_0100, "fwrite@plt"),
}


class View:
    """The call sites' questions (calls.program_code) answered from the tables."""

    program_path = "/build/program"

    def call_ending_at(self, address: int, _abi):
        return CALLS.get(address)

    def code_of(self, start: int, _abi) -> Code:
        _, stub_jump, jumps = FUNCTIONS.get(start, ("", False, ()))
        return Code(start, start + 0x100, False, frozenset(), stub_jump, frozenset(jumps))

    def symbol_at(self, address: int):
        start = address & ~0xFF
        return Symbol(FUNCTIONS[start][0], start, address - start) if start in FUNCTIONS else None

    def library_of(self, address: int):
        return {0x7000_0000: LIBC, 0x7100_0000: LIBSTDCXX}.get(address & ~0xFFFFFF)


class JumpedFrom(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("the program's call of the stub", 0x1010, None),
            ("an indirect call of the program's own, which it cannot follow", 0x1020, None),
            ("a function that jumps to a stub", 0x1030, "hanoi(int)"),
            ("through a jump to another that jumps to a stub", 0x1040, "on_signal(int)"),
            ("two functions that could have jumped", 0x1050, ""),
            ("a function that jumps to no library", 0x1060, None),
            ("a signal's return in the C library, after no call", 0x7000_0010, ""),
            ("the C library's indirect call (exit's of a destructor)", 0x7000_0020, ""),
            ("the C library's own direct call", 0x7000_0030, None),
            # The C++ library's jumps are its calls for the program, placed by the frames beneath.
            ("the C++ library's indirect call", 0x7100_0020, None),
            ("the C++ library's call of its stub", 0x7100_0030, None),
        ]
        found = sites.Sites(architectures.for_architecture("i386:x86-64"), View(), [])
        for name, address, expected in cases:
            with self.subTest(name):
                self.assertEqual(found.jumped_from(address, found.site(address)), expected)

    def test_placed(self):
        """(the site, through, a tail call) as both readers take them."""
        cases = [
            # The last: the return address whose call names the source line.
            ("a call the program made", 0x1010, (), (("", "main"), "", False, 0x1010)),
            ("a tail call the code names", 0x1030, (), (("", "hanoi(int)"), "", True, 0x1030)),
            ("a signal handler's, main beneath", 0x7000_0010, (0x1010,), (("", ""), "", True, 0)),
            (
                "the C++ library's for main",
                0x7100_0030,
                (0x7100_0040, 0x1010),
                (("", "main"), "", False, 0x1010),
            ),
            ("the C++ library's of no frame of the program's", 0x7100_0020, (), (("", ""), "", True, 0)),
        ]
        for name, address, frames, expected in cases:
            with self.subTest(name):
                found = sites.Sites(architectures.for_architecture("i386:x86-64"), View(), [])
                self.assertEqual(found.placed(address, found.site(address), iter(frames)), expected)


if __name__ == "__main__":
    unittest.main()
