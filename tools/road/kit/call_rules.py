"""What each platform's routines may call and load, by the platform and
its compiler: the C library function each routine's one call reaches, the
calls the platform adds and why each is no helper the rule forbids, and the
relocations that load an address first. machine_code holds each routine's
listing to its platform's row."""

from dataclasses import dataclass


# The calls a platform adds to a routine, and why each is no helper the rule
# forbids.
PC_THUNK = "__x86.get_pc_thunk.bx"


STDIN_CALL = "__imp___acrt_iob_func"


EMULATED_SLOT = "__emutls_get_address"


TLS_GET_ADDR = "__tls_get_addr"


WHY = {
    PC_THUNK: "32-bit x86 code built position-independent, as Debian's compilers build every executable,"
    f" has no address relative to the instruction pointer: a routine that calls through the PLT calls"
    f" {PC_THUNK} first, which returns its own return address, to find the GOT",
    STDIN_CALL: f"MinGW-w64's headers make stdin a call, {STDIN_CALL[len('__imp_'):]}(0),"
    " imported from msvcrt.dll",
    EMULATED_SLOT: f"MinGW-w64's GCC emulates thread-local storage: each slot's address is a call of"
    f" libgcc's {EMULATED_SLOT}",
    TLS_GET_ADDR: "built position-independent, for a shared object, the runtime keeps the default model of"
    f" thread-local storage: each slot's address is a call of the C library's {TLS_GET_ADDR}, which the"
    " linker takes out again when the runtime goes into an executable",
}


def glibc(scanf: str) -> dict:
    """The calls each routine makes with glibc, in order. A routine with more
    than one accepted list names each: print_str may be inlined."""
    return {
        "print_newline": [["vemla::print_str()"], ["printf"]],
        "print_string": [["vemla::print_str()"], ["printf"]],
        "print_char": [["printf"]],
        "print_int": [["printf"]],
        "print_str": [["printf"]],
        "read_char": [[scanf]],
        "read_int": [[scanf]],
        "read_str": [["fgets"]],
    }


def msvcrt_native(scanf: str) -> dict:
    return {**glibc(scanf), "read_str": [[STDIN_CALL, "fgets"]]}


def with_slot_helper(table, helper):
    """The calls where each slot's address is a call of its own: once per
    slot a routine touches, ahead of the C library call (read_str's
    operand and count are two)."""
    return {
        routine: [
            calls[:-1] + [helper] * (2 if routine == "read_str" else 1) + calls[-1:] for calls in options
        ]
        for routine, options in table.items()
    }


def glibc_i686(scanf: str) -> dict:
    return {routine: [[PC_THUNK, *calls] for calls in options] for routine, options in glibc(scanf).items()}


def mingw_gcc(scanf: str) -> dict:
    return with_slot_helper(msvcrt_native(scanf), EMULATED_SLOT)


def glibc_pic(scanf: str) -> dict:
    return with_slot_helper(glibc(scanf), TLS_GET_ADDR)


@dataclass(frozen=True)
class Rules:
    """A platform's rules: calls(scanf) is {routine: the lists of calls it
    may make}; every pattern of slot must match an instruction or a
    relocation ("KIND SYMBOL") of each routine; a relocation of a symbol of
    the kit's that matches indirect is an address loaded before the access."""

    calls: object
    slot: tuple
    indirect: str


# ELF relocations that load an address or an offset from the GOT, or call
# for one: the initial-exec, general- and local-dynamic and descriptor
# forms. GOTOFF and GOTPC are the GOT's own address, no load.
ELF_INDIRECT = r"GOT(?!OFF|PC)|TLSGD|TLSLD|TLSDESC|TLS_?IE|TLS_GD|TLS_LDM|IEENT"


# A PE import or MinGW's .refptr: a pointer to the symbol, loaded first.
PE_INDIRECT = r"\.refptr\.|__imp_"


# Position-independent code reaches the slots through __tls_get_addr; the
# strings must still be direct.
PIC_INDIRECT = r"GOT(?!OFF|PC)\S* \S*detail"


SECTION_RELATIVE = r"SECREL|secrel32"


RULES = {
    "Linux-x86_64-GNU": Rules(glibc, (r"R_X86_64_TPOFF32 vemla::",), ELF_INDIRECT),
    "Linux-i686-GNU": Rules(glibc_i686, (r"R_386_TLS_LE vemla::",), ELF_INDIRECT),
    # The offset sits in the literal pool; the thread pointer is access
    # register 0 (GNU objdump puts no space after the comma).
    "Linux-s390x-GNU": Rules(glibc, (r"^ear\s+%r\d+, ?%a0$",), ELF_INDIRECT),
    "Linux-aarch64-GNU": Rules(glibc, (r"R_AARCH64_TLSLE_\w+ vemla::",), ELF_INDIRECT),
    "Linux-riscv64-GNU": Rules(glibc, (r"R_RISCV_TPREL_\w+ vemla::",), ELF_INDIRECT),
    # The thread's slot block from _tls_index and the thread environment
    # block, the slot at its section-relative offset (GNU objdump's 32-bit
    # secrel32).
    "Windows-i686-Clang": Rules(
        msvcrt_native, (r"_tls_index", r"%fs:(44|0x2c)", SECTION_RELATIVE), PE_INDIRECT
    ),
    "Windows-x86_64-Clang": Rules(
        msvcrt_native, (r"_tls_index", r"%gs:(88|0x58)", SECTION_RELATIVE), PE_INDIRECT
    ),
    "Windows-i686-GNU": Rules(mingw_gcc, (r"__emutls_v\.",), PE_INDIRECT),
    "Linux-x86_64-GNU-PIC": Rules(glibc_pic, (), PIC_INDIRECT),
    "Linux-riscv64-GNU-PIC": Rules(glibc_pic, (), PIC_INDIRECT),
}


# What a platform without a row of its own is held to: glibc's calls, and
# no address loaded first.
FALLBACK = Rules(glibc, (), ELF_INDIRECT)
