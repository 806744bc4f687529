"""Each architecture's facts as the tracer reads them: where a function finds
its integer arguments and leaves its result, where it finds its return
address on entry, its stack pointer and byte order, where the stack
arguments start, how a variadic function gets a double, and which
instructions make a call and how long they may be. Keyed by gdb's name of
the architecture; 64-bit Windows has a convention of its own."""

from dataclasses import dataclass

# x86's calls: e8 with a 32-bit displacement first, then the indirect forms
# through a register or memory, shortest to longest.
X86_CALL_LENGTHS = (5, 4, 6, 2, 3, 7, 8)


class UnknownArchitecture(Exception):
    """A program of an architecture the tracer has no facts for."""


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
    home_slots: bool = False  # every argument has a stack slot, the register ones too (64-bit Windows)
    variadic_float_registers: tuple | None = ()  # where a variadic function's doubles come first
    variadic_floats_as_integers: bool = False  # a variadic double travels as an integer argument

    @property
    def return_pops_link(self) -> bool:
        """Whether the return address is the top of the stack on entry, so
        that the return pops it: the caller's stack pointer is a word higher."""
        return not self.link


X86_64_CALLS = frozenset({"call", "callq"})
I386_CALLS = frozenset({"call", "calll"})

ABIS = {
    "i386:x86-64": Abi(
        ("rdi", "rsi", "rdx", "rcx", "r8", "r9"),
        "rax",
        "",
        "rsp",
        8,
        X86_64_CALLS,
        X86_CALL_LENGTHS,
        variadic_float_registers=tuple(f"xmm{i}" for i in range(8)),
    ),
    "aarch64": Abi(
        tuple(f"x{i}" for i in range(8)),
        "x0",
        "x30",
        "sp",
        0,
        frozenset({"bl", "blr", "blraa", "blraaz", "blrab", "blrabz"}),
        (4,),
        variadic_float_registers=tuple(f"d{i}" for i in range(8)),
    ),
    "riscv:rv64": Abi(
        tuple(f"a{i}" for i in range(8)),
        "a0",
        "ra",
        "sp",
        0,
        # jal and jalr that keep a link; gdb writes those that keep none as j, jr and ret.
        frozenset({"jal", "jalr"}),
        (4, 2),
        variadic_floats_as_integers=True,
    ),
    "s390:64-bit": Abi(
        ("r2", "r3", "r4", "r5", "r6"),
        "r2",
        "r14",
        "r15",
        160,
        frozenset({"brasl", "bras", "basr", "bas"}),
        (6, 4, 2),
        big_endian=True,
        variadic_float_registers=("f0", "f2", "f4", "f6"),
    ),
    "i386": Abi((), "eax", "", "esp", 4, I386_CALLS, X86_CALL_LENGTHS),
}
WINDOWS_X86_64 = Abi(
    ("rcx", "rdx", "r8", "r9"),
    "rax",
    "",
    "rsp",
    8,
    X86_64_CALLS,
    X86_CALL_LENGTHS,
    home_slots=True,
    variadic_floats_as_integers=True,
)


def for_architecture(name: str, windows: bool = False) -> Abi:
    """The facts of gdb's architecture name; UnknownArchitecture for one the
    tracer was never taught, rather than a guess that reads wrong registers."""
    if name not in ABIS:
        raise UnknownArchitecture(
            f"the program's architecture is not one the tracer reads: gdb names it {name!r}; "
            f"the tracer knows: {', '.join(sorted(ABIS))}"
        )
    if windows and name == "i386:x86-64":
        return WINDOWS_X86_64
    return ABIS[name]
