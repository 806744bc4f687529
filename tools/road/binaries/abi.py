"""An architecture's calling conventions as the tracer reads them: where a
function finds its integer arguments and leaves its result, where it finds
its return address on entry, its stack pointer and byte order, where the
stack arguments start, how a variadic function gets a double and a long
double, how wide a long and a wchar_t are, and which instructions make a
call and how long they may be. Each architecture's record
(road.binaries.architectures) holds its own; Windows has one of its own."""

from dataclasses import dataclass, replace

# x86's calls: e8 with a 32-bit displacement first, then the indirect forms
# through a register or memory, shortest to longest.
X86_CALL_LENGTHS = (5, 4, 6, 2, 3, 7, 8)


@dataclass(frozen=True)
class Abi:
    arguments: tuple  # registers of the first integer arguments; () when they are on the stack
    result: str  # the register of an integer or address result
    link: str  # the register that holds the return address on entry; "" for the top of the stack
    stack_pointer: str
    stack_offset: int  # where the first stack argument lies above the stack pointer, on entry
    call_mnemonics: frozenset  # the instructions that call, as gdb writes them
    call_lengths: tuple  # the lengths a call instruction may have, in the order they are tried
    big_endian: bool = False
    # The C library keeps an older version of printf and its kin beside the
    # one programs reach (s390x's 64-bit long double): gdb's name finds the
    # older, so the tracer breaks at the program's own stubs alone.
    stubs_only: bool = False
    home_slots: bool = False  # every argument has a stack slot, the register ones too (64-bit Windows)
    variadic_float_registers: tuple | None = ()  # where a variadic function's doubles come first
    variadic_floats_as_integers: bool = False  # a variadic double travels as an integer argument
    # How a variadic long double travels, and what it is: "x87" the 80-bit
    # extended number in a stack slot of long_double_slot bytes; "quad" IEEE
    # binary128 in the vector registers of quad_registers, "quad-pair" in an
    # aligned pair of integer registers, "quad-reference" at an address passed
    # as an integer; "x87-reference" the 80-bit number at an address passed
    # as an integer; "double" where long double is a double (msvcrt).
    long_double: str = "x87"
    long_double_slot: int = 16
    quad_registers: tuple = ()  # their 64-bit halves, low first: "v0.d.u[0]", "v0.d.u[1]"
    long_bytes: int = 0  # a long's bytes; 0 for a word
    wchar_bytes: int = 4
    # printf takes an argument by the position a conversion names ("%2$d");
    # msvcrt's and MinGW's do not, and write such a conversion as text.
    printf_positions: bool = True

    @property
    def long_double_stored(self) -> int:
        """The bytes a store of a long double writes: an x87 number's 10,
        not its slot's padding."""
        return {"x87": 10, "double": 8}.get(self.long_double, 16)

    @property
    def return_pops_link(self) -> bool:
        """Whether the return address is the top of the stack on entry, so
        that the return pops it: the caller's stack pointer is a word higher."""
        return not self.link


def as_the_compiler_passes(convention: Abi) -> Abi:
    """The convention of a printf linked into a Windows program (MinGW's):
    its long double is the compiler's, x87's 80 bits, where msvcrt's is a
    double; 64-bit Windows passes one that wide by its address."""
    if convention.long_double != "double":
        return convention
    return replace(convention, long_double="x87-reference" if convention.home_slots else "x87")
