#!/usr/bin/env python3
"""The block of the real data-block program, read by gdb from the running
process: it starts as laid out and, once main has returned, offsets 10 and
12 hold C3 and 03, offset 0 bits 8 to 15 of the block's address, and every
other byte is as it started."""

import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
import data_block  # noqa: E402
from data_block import hex_bytes  # noqa: E402

SKIP = 77


def main() -> int:
    program, gdb, emulator = sys.argv[1], sys.argv[2], [w for w in sys.argv[3].split("|") if w]
    if not shutil.which(gdb):
        package = "gdb-multiarch" if emulator else "gdb"
        print(f"skipped: {gdb} not found; install Debian's {package} package")
        return SKIP
    before, after, address = data_block.read_block(program, gdb, emulator)
    failures = []
    if before != data_block.BLOCK_START:
        failures.append(f"block when main starts:\n  {hex_bytes(before)}\nexpected\n  {hex_bytes(data_block.BLOCK_START)}")
    expected = data_block.expected_after(address)
    if after != expected:
        failures.append(f"block after main:\n  {hex_bytes(after)}\nexpected\n  {hex_bytes(expected)}")
    print(f"block at {address:#x}\nbefore {hex_bytes(before)}\nafter  {hex_bytes(after)}")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
