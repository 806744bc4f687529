#!/usr/bin/env python3
"""The block of the real data-block program, read by gdb from the running
process, against the one table it is built from (data-block/layout.def): it
starts as laid out and, once main has returned, the word main triples is
three times what it was, offset 0 holds bits 8 to 15 of the block's
address, and every other byte is as it started.

    data_block_test.py PROGRAM PRESET

A preset that is no platform of its own (sanitize, static) runs natively."""

import sys

from road.kit import data_block, platforms
from road.model import protocol
from road.readers.gdb import runner
from road.kit.data_block import hex_bytes

SKIP = 77


def main() -> int:
    program, preset = sys.argv[1], sys.argv[2]
    try:
        platform = platforms.by_preset(preset)
    except KeyError:
        platform = platforms.NATIVE
    missing = platform.missing_tools()
    if missing:
        print(f"skipped: {' '.join(missing)} not found; install Debian's {' '.join(platform.packages)}")
        return SKIP
    layout = data_block.LAYOUT_OF_THE_BLOCK
    # Under CTest a Windows preset's Wine server is the run's own (wine.start).
    block_to_read = protocol.BlockToRead(data_block.SYMBOL, layout.size)
    traced = runner.trace_program(platform, program, timeout=300, block=block_to_read)
    block = traced.trace.block
    if block is None:
        print(f"block not read: {traced.debugger_error or traced.trace.block_error}")
        return 1
    failures = []
    if block.before != layout.start:
        failures.append(
            f"block when main starts:\n  {hex_bytes(block.before)}\nexpected\n  {hex_bytes(layout.start)}"
        )
    expected = layout.expected_after(block.address)
    if block.after != expected:
        failures.append(f"block after main:\n  {hex_bytes(block.after)}\nexpected\n  {hex_bytes(expected)}")
    print(f"block at {block.address:#x}\nbefore {hex_bytes(block.before)}\nafter  {hex_bytes(block.after)}")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
