"""Each architecture's calling convention as the tracer reads it: where a
function finds its integer arguments and leaves its result, where it finds
its return address on entry, its stack pointer and byte order, where the
stack arguments start, and how a variadic function gets a double. Keyed by
gdb's name of the architecture; 64-bit Windows has a convention of its own."""

from dataclasses import dataclass


@dataclass(frozen=True)
class Abi:
    arguments: tuple  # registers of the first integer arguments; () when they are on the stack
    result: str  # the register of an integer or address result
    link: str  # the register that holds the return address on entry; "" for the top of the stack
    stack_pointer: str
    stack_offset: int  # where the first stack argument lies above the stack pointer, on entry
    big_endian: bool = False
    home_slots: bool = False  # every argument has a stack slot, the register ones too (64-bit Windows)
    variadic_float_registers: tuple | None = ()  # where a variadic function's doubles come first
    variadic_floats_as_integers: bool = False  # a variadic double travels as an integer argument


ABIS = {
    "i386:x86-64": Abi(
        ("rdi", "rsi", "rdx", "rcx", "r8", "r9"),
        "rax",
        "",
        "rsp",
        8,
        variadic_float_registers=tuple(f"xmm{i}" for i in range(8)),
    ),
    "aarch64": Abi(
        tuple(f"x{i}" for i in range(8)),
        "x0",
        "x30",
        "sp",
        0,
        variadic_float_registers=tuple(f"d{i}" for i in range(8)),
    ),
    "riscv:rv64": Abi(
        tuple(f"a{i}" for i in range(8)), "a0", "ra", "sp", 0, variadic_floats_as_integers=True
    ),
    "s390:64-bit": Abi(
        ("r2", "r3", "r4", "r5", "r6"),
        "r2",
        "r14",
        "r15",
        160,
        big_endian=True,
        variadic_float_registers=("f0", "f2", "f4", "f6"),
    ),
    "i386": Abi((), "eax", "", "esp", 4),
}
WINDOWS_X86_64 = Abi(
    ("rcx", "rdx", "r8", "r9"), "rax", "", "rsp", 8, home_slots=True, variadic_floats_as_integers=True
)


def for_architecture(name: str, windows: bool = False) -> Abi:
    """The convention of gdb's architecture name; 32-bit x86's, arguments on
    the stack, for one not listed."""
    if windows and name == "i386:x86-64":
        return WINDOWS_X86_64
    return ABIS.get(name, ABIS["i386"])
