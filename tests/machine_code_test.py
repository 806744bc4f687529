#!/usr/bin/env python3
"""Each routine of the built runtime, read from its machine code: it leaves by
exactly one call or jump, into the C library's printf, scanf or fgets for the
six primitives and into print_str for print_newline and print_string (or into
printf, where a compiler inlined print_str), and makes no other call: above
all none into a thread-local-storage helper. A platform whose start-up
headers or compiler add a call of their own names it in its table, so that a
change either way shows. Each routine also reaches the slots in the
platform's direct thread-local form, and neither the slots nor the private
strings through an address loaded first (a GOT entry, MinGW's .refptr).

    machine_code_test.py PLATFORM OBJDUMP LIBRARY --scanf SYMBOL [--expect-indirect-load] [--print]

PLATFORM is SYSTEM-PROCESSOR-COMPILER as CMake names them, for instance
Linux-x86_64-GNU or Windows-i686-Clang, with -PIC behind it for a runtime
built position-independent. OBJDUMP is llvm-objdump or the target's GNU
objdump; both print what is read here. SYMBOL is the name a call of scanf
reaches in the C library, as the build found it. With
--expect-indirect-load the test passes only if the library fails it for
an address it loads first: a mutant that must not get through."""

import argparse
import re
import subprocess
import sys
from dataclasses import dataclass

from road import kit

ROUTINES = [routine.name for routine in kit.ROUTINES]


def glibc(scanf: str) -> dict:
    """The calls each routine makes with glibc, in order. A routine with more
    than one accepted list names each."""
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
    """MinGW-w64's headers make stdin a call, __acrt_iob_func(0), imported
    from msvcrt.dll."""
    return {**glibc(scanf), "read_str": [["__imp___acrt_iob_func", "fgets"]]}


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
    """32-bit x86 code built position-independent, as Debian's compilers
    build every executable, has no address relative to the instruction
    pointer: a routine that calls through the PLT first calls a thunk that
    returns its own return address, to find the GOT. It is no
    thread-local-storage helper, and it is the platform's own."""
    return {
        routine: [["__x86.get_pc_thunk.bx", *calls] for calls in options]
        for routine, options in glibc(scanf).items()
    }


@dataclass(frozen=True)
class Loads:
    """How a platform's routines reach the kit's own data. Every pattern of
    slot must match an instruction or a relocation ("KIND SYMBOL") of each
    routine; a relocation of a symbol of the kit's that matches indirect is
    an address loaded before the access."""

    slot: tuple
    indirect: str


# ELF relocations that load an address or an offset from the GOT, or call
# for one: the initial-exec, general- and local-dynamic and descriptor
# forms. GOTOFF and GOTPC are the GOT's own address, no load.
ELF_INDIRECT = r"GOT(?!OFF|PC)|TLSGD|TLSLD|TLSDESC|TLS_?IE|TLS_GD|TLS_LDM|IEENT"
# A PE import or MinGW's .refptr: a pointer to the symbol, loaded first.
PE_INDIRECT = r"\.refptr\.|__imp_"

LOADS = {
    "Linux-x86_64-GNU": Loads((r"R_X86_64_TPOFF32 vemla::",), ELF_INDIRECT),
    "Linux-i686-GNU": Loads((r"R_386_TLS_LE vemla::",), ELF_INDIRECT),
    # The offset sits in the literal pool; the thread pointer is access
    # register 0.
    "Linux-s390x-GNU": Loads((r"^ear\s+%r\d+, %a0$",), ELF_INDIRECT),
    "Linux-aarch64-GNU": Loads((r"R_AARCH64_TLSLE_\w+ vemla::",), ELF_INDIRECT),
    "Linux-riscv64-GNU": Loads((r"R_RISCV_TPREL_\w+ vemla::",), ELF_INDIRECT),
    # The thread's slot block from _tls_index and the thread environment
    # block, the slot at its section-relative offset.
    "Windows-i686-Clang": Loads((r"_tls_index", r"%fs:(44|0x2c)", r"SECREL"), PE_INDIRECT),
    "Windows-x86_64-Clang": Loads((r"_tls_index", r"%gs:(88|0x58)", r"SECREL"), PE_INDIRECT),
    "Windows-i686-GNU": Loads((r"__emutls_v\.",), PE_INDIRECT),
    # Position-independent code reaches the slots through __tls_get_addr;
    # the strings must still be direct.
    "Linux-x86_64-GNU-PIC": Loads((), r"GOT(?!OFF|PC)\S* \S*detail"),
    "Linux-riscv64-GNU-PIC": Loads((), r"GOT(?!OFF|PC)\S* \S*detail"),
}


def call_tables(scanf: str) -> dict:
    return {
        "Linux-x86_64-GNU": glibc(scanf),
        "Linux-i686-GNU": glibc_i686(scanf),
        "Linux-s390x-GNU": glibc(scanf),
        "Linux-aarch64-GNU": glibc(scanf),
        "Linux-riscv64-GNU": glibc(scanf),
        "Windows-i686-Clang": msvcrt_native(scanf),
        "Windows-x86_64-Clang": msvcrt_native(scanf),
        # MinGW-w64's GCC emulates thread-local storage: each slot's address
        # is a call of libgcc's __emutls_get_address.
        "Windows-i686-GNU": with_slot_helper(msvcrt_native(scanf), "__emutls_get_address"),
        # Built position-independent, for a shared object, the runtime keeps
        # the default model of thread-local storage: the slot's address is a
        # call of the C library's __tls_get_addr, which the linker takes out
        # again when the runtime goes into an executable.
        "Linux-x86_64-GNU-PIC": with_slot_helper(glibc(scanf), "__tls_get_addr"),
        "Linux-riscv64-GNU-PIC": with_slot_helper(glibc(scanf), "__tls_get_addr"),
    }


# Calls and jumps, as llvm-objdump and GNU objdump spell them on the kit's
# instruction sets. A jump without a relocation stays inside the routine.
CALLS = {
    "call",
    "calll",
    "callq",
    "jmp",
    "jmpl",
    "jmpq",  # x86
    "bl",
    "b",
    "blr",
    "br",  # AArch64 (ret is its own)
    "brasl",
    "jg",
    "brcl",
    "basr",  # s390x (br %r14 returns)
    "jal",
    "jalr",
    "jr",
    "tail",
}  # RISC-V
RETURNS = {"br %r14"}
# RISC-V calls further than a jal reaches are auipc and jalr, the relocation
# on the auipc.
CALL_RELOCATIONS = re.compile(r"R_RISCV_CALL(_PLT)?$|R_AARCH64_TLSDESC_CALL$")

INSTRUCTION = re.compile(r"^\s+([0-9a-f]+):\s+(?:(?:[0-9a-f]{2} )+\s*)?([a-z][\w.]*)\s*(.*?)\s*$")
RELOCATION = re.compile(r"^\s+([0-9a-f]+):\s+([A-Za-z_][\w]*)\s+(\S+)\s*$")
FUNCTION = re.compile(r"^[0-9a-f]+ <(.+)>:$")


def symbol_name(raw: str, platform: str, gnu_objdump: bool) -> str:
    """The C or C++ name behind a relocation's symbol."""
    name = re.sub(r"[+-]0x[0-9a-f]+$", "", raw)
    if platform.startswith("Windows-i686"):
        # 32-bit Windows puts an underscore before every C name, an imported
        # one's behind __imp_; GNU objdump takes one off the front itself.
        if gnu_objdump:
            name = "_" + name
        imported = name.startswith("__imp_")
        if imported:
            name = name[len("__imp_") :]
        name = ("__imp_" if imported else "") + (name[1:] if name.startswith("_") else name)
    mangled = re.fullmatch(r"_ZN5vemla(\d+)(\w+)", name)
    if mangled:
        length = int(mangled.group(1))
        name = f"vemla::{mangled.group(2)[:length]}()"
    return name


def routine_of(function: str):
    for routine in ROUTINES:
        if function in (f"vemla::{routine}()", f"vemla::{routine}(char const*)"):
            return routine
    return None


@dataclass
class RoutineCode:
    calls: list  # [(instruction, target)] for every call or jump out
    relocations: list  # ["KIND SYMBOL"], the symbol as objdump prints it
    instructions: list  # ["mnemonic operands"]


def read_routines(listing: str, platform: str, gnu_objdump: bool) -> dict:
    """{routine: RoutineCode} of every routine in an objdump -d -r listing."""
    found = {}
    current = None
    pending = None  # the last call or jump, waiting for its relocation
    riscv_call = False

    def settle():
        nonlocal pending
        if pending is not None and current is not None:
            text, target = pending
            if target is not None or not re.search(r"0x[0-9a-f]+ <", text):
                found[current].calls.append((text, target or "(indirect)"))
        pending = None

    for line in listing.splitlines():
        function = FUNCTION.match(line)
        if function and not function.group(1).startswith(".L"):  # a local label is no function
            settle()
            current = routine_of(function.group(1))
            if current is not None:
                found[current] = RoutineCode([], [], [])
            continue
        if current is None:
            continue
        relocation = RELOCATION.match(line)
        if relocation and line.startswith("\t\t"):
            kind, target = relocation.group(2), relocation.group(3)
            found[current].relocations.append(f"{kind} {target}")
            if pending is not None and pending[1] is None:
                pending = (pending[0], symbol_name(target, platform, gnu_objdump))
            elif CALL_RELOCATIONS.search(kind):
                settle()
                pending = (f"{kind}", symbol_name(target, platform, gnu_objdump))
                riscv_call = kind.startswith("R_RISCV")
            continue
        instruction = INSTRUCTION.match(line)
        if not instruction:
            continue
        mnemonic, operands = instruction.group(2), instruction.group(3)
        text = f"{mnemonic} {operands}".strip()
        found[current].instructions.append(text)
        if riscv_call and mnemonic in ("jalr", "jr"):
            riscv_call = False  # the second half of an auipc call
            continue
        riscv_call = False
        settle()
        if mnemonic in CALLS and text not in RETURNS and not (mnemonic == "br" and operands == "%r14"):
            pending = (text, None)
    settle()
    return found


def call_failure(routine: str, code: RoutineCode, accepted) -> str:
    targets = [target for _, target in code.calls]
    if targets in accepted:
        return ""
    expected = " or ".join(str(option) for option in accepted)
    return f"{routine}: calls {targets} ({[text for text, _ in code.calls]}), expected {expected}"


def load_failures(routine: str, code: RoutineCode, loads: Loads) -> list:
    """An address of the kit's own loaded first, or a slot reached otherwise
    than in the direct form."""
    failures = [
        f"{routine}: loads an address before the access: {relocation}"
        for relocation in code.relocations
        if "vemla" in relocation and re.search(loads.indirect, relocation)
    ]
    for pattern in loads.slot:
        if not any(re.search(pattern, text) for text in code.relocations + code.instructions):
            failures.append(f"{routine}: no slot access in the direct form ({pattern})")
    return failures


def main() -> int:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("platform")
    parser.add_argument("objdump")
    parser.add_argument("library")
    parser.add_argument("--scanf", required=True, help="the symbol a call of scanf reaches")
    parser.add_argument(
        "--expect-indirect-load",
        action="store_true",
        help="pass only if the library fails for an address it loads first",
    )
    parser.add_argument("--print", action="store_true", help="print each routine's calls and relocations")
    options = parser.parse_args()
    listing = subprocess.run(
        [options.objdump, "-d", "-r", "-C", "--no-show-raw-insn", options.library],
        capture_output=True,
        text=True,
        check=True,
    ).stdout
    version = subprocess.run([options.objdump, "--version"], capture_output=True, text=True).stdout
    found = read_routines(listing, options.platform, gnu_objdump="LLVM" not in version)
    if options.print:
        for routine, code in found.items():
            print(routine, [target for _, target in code.calls], code.relocations)
        return 0
    tables = call_tables(options.scanf)
    table = tables.get(options.platform)
    loads = LOADS.get(options.platform)
    if table is None:
        print(f"{options.platform}: no table of its own; holding it to glibc's calls and loads")
        table, loads = tables["Linux-x86_64-GNU"], Loads((), ELF_INDIRECT)
    failures = []
    for routine in ROUTINES:
        code = found.get(routine)
        if code is None:
            failures.append(f"{routine}: not found in {options.library}")
            continue
        failed = [
            f
            for f in [call_failure(routine, code, table[routine]), *load_failures(routine, code, loads)]
            if f
        ]
        if not failed:
            print(
                f"{routine:14} leaves by {' then '.join(t for _, t in code.calls)}; slots and strings direct"
            )
        failures += failed
    for failure in failures:
        print("FAIL", failure)
    if options.expect_indirect_load:
        caught = [f for f in failures if "loads an address" in f]
        print(
            f"{'caught' if caught else 'NOT caught'}: {options.library}, a mutant that loads an address first"
        )
        return 0 if caught else 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
