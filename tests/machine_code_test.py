#!/usr/bin/env python3
"""Each routine of the built runtime, read from its machine code: it leaves by
exactly one call or jump, into the C library's printf, scanf or fgets for the
six primitives and into print_str for print_newline and print_string (or into
printf, where a compiler inlined print_str), and makes no other call: above
all none into a thread-local-storage helper. A platform whose start-up
headers or compiler add a call of their own names it in its table, so that a
change either way shows.

    machine_code_test.py PLATFORM OBJDUMP LIBRARY [--print]

PLATFORM is SYSTEM-PROCESSOR-COMPILER as CMake names them, for instance
Linux-x86_64-GNU or Windows-i686-Clang, with -PIC behind it for a runtime
built position-independent. OBJDUMP is llvm-objdump or the
target's GNU objdump; both print what is read here."""

import re
import subprocess
import sys

ROUTINES = ["print_newline", "print_string", "print_char", "print_int", "print_str",
            "read_char", "read_int", "read_str"]

# The calls each routine makes on a platform, in order. A routine with more
# than one accepted list names each.
GLIBC = {
    "print_newline": [["vemla::print_str()"], ["printf"]],
    "print_string": [["vemla::print_str()"], ["printf"]],
    "print_char": [["printf"]],
    "print_int": [["printf"]],
    "print_str": [["printf"]],
    "read_char": [["__isoc99_scanf"]],
    "read_int": [["__isoc99_scanf"]],
    "read_str": [["fgets"]],
}
# MinGW-w64's headers make stdin a call, __acrt_iob_func(0), imported from
# msvcrt.dll.
MSVCRT_NATIVE = {**GLIBC,
                 "read_char": [["scanf"]],
                 "read_int": [["scanf"]],
                 "read_str": [["__imp___acrt_iob_func", "fgets"]]}


def with_slot_helper(table, helper):
    """The calls where each slot's address is a call of its own: once per
    slot a routine touches, ahead of the C library call (read_str's
    operand and count are two)."""
    return {routine: [calls[:-1] + [helper] * (2 if routine == "read_str" else 1) + calls[-1:]
                      for calls in options]
            for routine, options in table.items()}


# MinGW-w64's GCC emulates thread-local storage: each slot's address is a call
# of libgcc's __emutls_get_address.
MSVCRT_EMULATED = with_slot_helper(MSVCRT_NATIVE, "__emutls_get_address")
# Built position-independent, for a shared object, the runtime keeps the
# default model of thread-local storage: the slot's address is a call of the
# C library's __tls_get_addr, which the linker takes out again when the
# runtime goes into an executable.
GLIBC_POSITION_INDEPENDENT = with_slot_helper(GLIBC, "__tls_get_addr")
# 32-bit x86 code built position-independent, as Debian's compilers build
# every executable, has no address relative to the instruction pointer: a
# routine that calls through the PLT first calls a thunk that returns its own
# return address, to find the GOT. It is no thread-local-storage helper, and
# it is the platform's own.
GLIBC_I686 = {routine: [["__x86.get_pc_thunk.bx", *calls] for calls in options]
              for routine, options in GLIBC.items()}

PLATFORMS = {
    "Linux-x86_64-GNU": GLIBC,
    "Linux-i686-GNU": GLIBC_I686,
    "Linux-s390x-GNU": GLIBC,
    "Linux-aarch64-GNU": GLIBC,
    "Linux-riscv64-GNU": GLIBC,
    "Windows-i686-Clang": MSVCRT_NATIVE,
    "Windows-x86_64-Clang": MSVCRT_NATIVE,
    "Windows-i686-GNU": MSVCRT_EMULATED,
    "Linux-x86_64-GNU-PIC": GLIBC_POSITION_INDEPENDENT,
    "Linux-riscv64-GNU-PIC": GLIBC_POSITION_INDEPENDENT,
}

# Calls and jumps, as llvm-objdump and GNU objdump spell them on the kit's
# instruction sets. A jump without a relocation stays inside the routine.
CALLS = {"call", "calll", "callq", "jmp", "jmpl", "jmpq",  # x86
         "bl", "b", "blr", "br",                           # AArch64 (ret is its own)
         "brasl", "jg", "brcl", "basr",                    # s390x (br %r14 returns)
         "jal", "jalr", "jr", "tail"}                      # RISC-V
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
            name = name[len("__imp_"):]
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


def calls_by_routine(listing: str, platform: str, gnu_objdump: bool):
    """{routine: [(instruction, target)]} for every call or jump out."""
    found = {}
    current = None
    pending = None  # the last call or jump, waiting for its relocation
    riscv_call = False

    def settle():
        nonlocal pending
        if pending is not None and current is not None:
            text, target = pending
            if target is not None or not re.search(r"0x[0-9a-f]+ <", text):
                found[current].append((text, target or "(indirect)"))
        pending = None

    for line in listing.splitlines():
        function = FUNCTION.match(line)
        if function and not function.group(1).startswith(".L"):  # a local label is no function
            settle()
            current = routine_of(function.group(1))
            if current is not None:
                found[current] = []
            continue
        if current is None:
            continue
        relocation = RELOCATION.match(line)
        if relocation and line.startswith("\t\t"):
            kind, target = relocation.group(2), relocation.group(3)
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
        if riscv_call and mnemonic in ("jalr", "jr"):
            riscv_call = False  # the second half of an auipc call
            continue
        riscv_call = False
        settle()
        if mnemonic in CALLS and text not in RETURNS and not (mnemonic == "br" and operands == "%r14"):
            pending = (text, None)
    settle()
    return found


def main() -> int:
    platform, objdump, library = sys.argv[1:4]
    listing = subprocess.run([objdump, "-d", "-r", "-C", "--no-show-raw-insn", library],
                             capture_output=True, text=True, check=True).stdout
    version = subprocess.run([objdump, "--version"], capture_output=True, text=True).stdout
    found = calls_by_routine(listing, platform, gnu_objdump="LLVM" not in version)
    if "--print" in sys.argv:
        for routine, calls in found.items():
            print(routine, [target for _, target in calls])
        return 0
    table = PLATFORMS.get(platform)
    if table is None:
        print(f"{platform}: no table of its own; holding it to glibc's calls")
        table = GLIBC
    failures = []
    for routine in ROUTINES:
        calls = found.get(routine)
        if calls is None:
            failures.append(f"{routine}: not found in {library}")
            continue
        targets = [target for _, target in calls]
        if targets in table[routine]:
            print(f"{routine:14} leaves by {' then '.join(targets)}")
        else:
            expected = " or ".join(str(option) for option in table[routine])
            failures.append(f"{routine}: calls {targets} ({[text for text, _ in calls]}), expected {expected}")
    for failure in failures:
        print("FAIL", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
