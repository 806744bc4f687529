#!/usr/bin/env python3
"""Each routine of the built runtime, read from its machine code: it leaves by
exactly one call or jump, into the C library's printf, scanf or fgets for the
six primitives and into print_str for print_newline and print_string (or into
printf, where a compiler inlined print_str), and makes no other call: above
all none into a thread-local-storage helper. A platform whose start-up
headers or compiler add a call of their own names it in its row of
road.machine_code.RULES, so that a change either way shows. Each routine also reaches the slots in the
platform's direct thread-local form, and neither the slots nor the private
strings through an address loaded first (a GOT entry, MinGW's .refptr).

    machine_code_test.py PLATFORM OBJDUMP LIBRARY --scanf SYMBOL [--expect-indirect-load] [--print]

PLATFORM is SYSTEM-PROCESSOR-COMPILER as CMake names them, for instance
Linux-x86_64-GNU or Windows-i686-Clang, with -PIC behind it for a runtime
built position-independent. OBJDUMP is llvm-objdump or the target's GNU
objdump; both print what road.machine_code reads. SYMBOL is the name a call of scanf
reaches in the C library, as the build found it. With
--expect-indirect-load the test passes only if the library fails it for
an address it loads first: a mutant that must not get through."""

import argparse
import sys

from road.kit import machine_code
from road.kit import call_rules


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
    listing, gnu_objdump = machine_code.run_objdump(options.objdump, options.library)
    found = machine_code.read_listing(listing, options.platform, options.scanf, gnu_objdump, options.library)
    if options.print:
        for code in found:
            relocations = [
                relocation for instruction in code.instructions for relocation in instruction.relocations
            ]
            print(code.routine, list(code.calls), relocations)
        return 0
    if options.platform not in call_rules.RULES:
        print(f"{options.platform}: no table of its own; holding it to glibc's calls and loads")
    failures = []
    for code in found:
        if not code.findings:
            print(f"{code.routine:14} leaves by {' then '.join(code.calls)}; slots and strings direct")
        failures += code.findings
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
