"""One record per instruction set the kit knows: how its programs' headers
name it, how gdb and objdump name it, how this machine names itself when it
is one, its calling conventions, its call instructions as gdb and objdump
write them and as its bytes encode them, and the register of a thread's own
pointer. Every reader of a program looks its architecture up here, by
whichever of its names it holds."""

from dataclasses import dataclass, replace

from road.binaries import abi, instructions


class UnknownArchitecture(Exception):
    """A program of an architecture the tracer has no facts for."""


@dataclass(frozen=True)
class Architecture:
    name: str  # the kit's, as the presets and CMake's processor name it: "x86_64"
    gdb: str  # gdb's, which is BFD's and so objdump -m's too: "i386:x86-64"
    elf_machine: int  # the ELF header's e_machine
    word: int  # an address's bytes: 8 for an ELF of class 64, 4 for one of class 32
    # Where the tracer has none, the architecture is known only by name, so
    # that a program of it is said to be one.
    convention: abi.Abi | None = None
    # Windows' own, where it has one; the recorder reads a Windows program of no other.
    windows_convention: abi.Abi | None = None
    pe_machine: int = 0  # the PE header's Machine field; 0 for none the kit reads
    hosts: tuple = ()  # what platform.machine() says on one, beside its name
    # The recorder's view of gdb: the call at a return address, and each
    # direct call or jump a routine makes, found from every branch_step bytes.
    decode_call: object = instructions.no_instruction
    direct_branch: object = instructions.no_instruction
    branch_step: int = 1
    gdb_calls: tuple = ("call", "call")  # gdb's mnemonics of a direct call and an indirect one
    # objdump's listing: the mnemonics that call or jump (a jump without a
    # relocation stays inside the routine), those of them that return, the
    # relocations that make an instruction of another mnemonic a call, and
    # what may follow such an instruction to finish the call.
    listing_calls: frozenset = frozenset()
    listing_returns: frozenset = frozenset()
    call_relocations: str = ""
    call_second_halves: tuple = ()
    # The register that holds a thread's own pointer, which glibc's stream
    # lock keeps as its owner; "" where the tracer does not read it.
    thread_pointer: str = ""

    @property
    def big_endian(self) -> bool:
        """Its byte order is its convention's, which the tracer reads memory by."""
        return bool(self.convention and self.convention.big_endian)

    @property
    def traced(self) -> bool:
        return self.convention is not None


X86_LISTING = frozenset({"call", "calll", "callq", "jmp", "jmpl", "jmpq"})
X86_64_CALLS = frozenset({"call", "callq"})
I386 = abi.Abi(
    (), "eax", "", "esp", 4, frozenset({"call", "calll"}), abi.X86_CALL_LENGTHS, long_double_slot=12
)

ARCHITECTURES = (
    Architecture(
        "x86_64",
        "i386:x86-64",
        62,
        8,
        convention=abi.Abi(
            ("rdi", "rsi", "rdx", "rcx", "r8", "r9"),
            "rax",
            "",
            "rsp",
            8,
            X86_64_CALLS,
            abi.X86_CALL_LENGTHS,
            variadic_float_registers=tuple(f"xmm{i}" for i in range(8)),
        ),
        windows_convention=abi.Abi(
            ("rcx", "rdx", "r8", "r9"),
            "rax",
            "",
            "rsp",
            8,
            X86_64_CALLS,
            abi.X86_CALL_LENGTHS,
            home_slots=True,
            variadic_floats_as_integers=True,
            long_double="double",
            long_bytes=4,
            wchar_bytes=2,
            printf_positions=False,
        ),
        pe_machine=0x8664,
        hosts=("AMD64",),
        decode_call=instructions.x86_64_call,
        direct_branch=instructions.x86_branch,
        listing_calls=X86_LISTING,
        thread_pointer="fs_base",
    ),
    Architecture(
        "i686",
        "i386",
        3,
        4,
        convention=I386,
        # msvcrt's long double is a double, its wchar_t two bytes; its printf takes no positions.
        windows_convention=replace(I386, long_double="double", wchar_bytes=2, printf_positions=False),
        pe_machine=0x14C,
        hosts=("i386",),
        decode_call=instructions.i686_call,
        direct_branch=instructions.x86_branch,
        listing_calls=X86_LISTING,
    ),
    Architecture(
        "aarch64",
        "aarch64",
        183,
        8,
        convention=abi.Abi(
            tuple(f"x{i}" for i in range(8)),
            "x0",
            "x30",
            "sp",
            0,
            frozenset({"bl", "blr", "blraa", "blraaz", "blrab", "blrabz"}),
            (4,),
            # gdb reads an AArch64 d register as a union of its double and its bits.
            variadic_float_registers=tuple(f"d{i}.f" for i in range(8)),
            long_double="quad",
            quad_registers=tuple((f"v{i}.d.u[0]", f"v{i}.d.u[1]") for i in range(8)),
        ),
        pe_machine=0xAA64,
        hosts=("arm64",),
        decode_call=instructions.aarch64_call,
        direct_branch=instructions.aarch64_branch,
        branch_step=4,
        gdb_calls=("bl", "blr"),
        listing_calls=frozenset({"bl", "b", "blr", "br"}),  # ret is its own
        call_relocations=r"R_AARCH64_TLSDESC_CALL$",
    ),
    Architecture(
        "riscv64",
        "riscv:rv64",
        243,
        8,
        convention=abi.Abi(
            tuple(f"a{i}" for i in range(8)),
            "a0",
            "ra",
            "sp",
            0,
            # jal and jalr that keep a link; gdb writes those that keep none as j, jr and ret.
            frozenset({"jal", "jalr"}),
            (4, 2),
            variadic_floats_as_integers=True,
            long_double="quad-pair",
        ),
        decode_call=instructions.riscv_call,
        direct_branch=instructions.riscv_branch,
        branch_step=2,
        gdb_calls=("jal", "jalr"),
        listing_calls=frozenset({"jal", "jalr", "jr", "tail"}),
        # A call further than a jal reaches is auipc and jalr, the relocation on the auipc.
        call_relocations=r"R_RISCV_CALL(_PLT)?$",
        call_second_halves=("jalr", "jr"),
    ),
    Architecture(
        "s390x",
        "s390:64-bit",
        22,
        8,
        convention=abi.Abi(
            ("r2", "r3", "r4", "r5", "r6"),
            "r2",
            "r14",
            "r15",
            160,
            frozenset({"brasl", "bras", "basr", "bas"}),
            (6, 4, 2),
            big_endian=True,
            stubs_only=True,
            variadic_float_registers=("f0", "f2", "f4", "f6"),
            long_double="quad-reference",
        ),
        decode_call=instructions.s390x_call,
        direct_branch=instructions.s390x_branch,
        branch_step=2,
        gdb_calls=("brasl", "basr"),
        listing_calls=frozenset({"brasl", "jg", "brcl", "basr"}),
        listing_returns=frozenset({"br %r14"}),
    ),
    Architecture("arm", "arm", 40, 4),
)


def by_name(name: str) -> Architecture | None:
    return next((a for a in ARCHITECTURES if a.name == name), None)


def by_host_name(machine: str) -> Architecture | None:
    """The architecture of what platform.machine() says."""
    return next((a for a in ARCHITECTURES if machine == a.name or machine in a.hosts), None)


def by_gdb_name(name: str) -> Architecture | None:
    return next((a for a in ARCHITECTURES if a.gdb == name), None)


def by_elf_machine(number: int) -> Architecture | None:
    return next((a for a in ARCHITECTURES if a.elf_machine == number), None)


def by_pe_machine(number: int) -> Architecture | None:
    return next((a for a in ARCHITECTURES if number and a.pe_machine == number), None)


def for_architecture(name: str, windows: bool = False) -> abi.Abi:
    """The calling convention of gdb's architecture name; UnknownArchitecture
    for one the tracer was never taught, rather than a guess that reads
    wrong registers. A Windows program of an architecture with no convention
    of Windows' own is read by the other."""
    found = by_gdb_name(name)
    if found is None or not found.traced:
        known = sorted(a.gdb for a in ARCHITECTURES if a.traced)
        raise UnknownArchitecture(
            f"the program's architecture is not one the tracer reads: gdb names it {name!r}; "
            f"the tracer knows: {', '.join(known)}"
        )
    return (windows and found.windows_convention) or found.convention
