"""Each architecture's calling convention as the tracer reads it: where a
function finds its first integer arguments and leaves its result, where it
finds its return address on entry, its stack pointer and byte order, and
where a system call takes its arguments. Keyed by gdb's name of the
architecture; 64-bit Windows has a convention of its own."""

from dataclasses import dataclass


@dataclass(frozen=True)
class Abi:
    arguments: tuple  # registers of the first integer arguments; () when they are on the stack
    result: str  # the register of an integer or address result
    link: str  # the register that holds the return address on entry; "" for the top of the stack
    stack_pointer: str
    big_endian: bool = False
    syscall_arguments: tuple = ()  # the registers of a system call's first arguments, where gdb catches one

    def stack_argument(self, index: int, word: int) -> int:
        """The offset from the stack pointer, on entry, of the stack argument
        at index, where arguments are on the stack: above the return address."""
        return word * (index + 1)


ABIS = {
    "i386:x86-64": Abi(
        ("rdi", "rsi", "rdx", "rcx", "r8", "r9"), "rax", "", "rsp", syscall_arguments=("rdi", "rsi", "rdx")
    ),
    "aarch64": Abi(("x0", "x1", "x2", "x3", "x4", "x5", "x6", "x7"), "x0", "x30", "sp"),
    "riscv:rv64": Abi(("a0", "a1", "a2", "a3", "a4", "a5", "a6", "a7"), "a0", "ra", "sp"),
    "s390:64-bit": Abi(("r2", "r3", "r4", "r5", "r6"), "r2", "r14", "r15", big_endian=True),
    "i386": Abi((), "eax", "", "esp", syscall_arguments=("ebx", "ecx", "edx")),
}
WINDOWS_X86_64 = Abi(("rcx", "rdx", "r8", "r9"), "rax", "", "rsp")


def for_architecture(name: str, windows: bool = False) -> Abi:
    """The convention of gdb's architecture name; 32-bit x86's, arguments on
    the stack, for one not listed."""
    if windows and name == "i386:x86-64":
        return WINDOWS_X86_64
    return ABIS.get(name, ABIS["i386"])
