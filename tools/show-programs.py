#!/usr/bin/env python3
"""Runs the kit's four programs and shows what each wrote, as text and as
bytes, and how it ended; for data-block also its block before and after main,
read from the running program by gdb."""

import argparse
import shutil
import subprocess

import data_block
from data_block import hex_bytes


def as_text(data: bytes) -> str:
    escapes = {0x0D: "\\r", 0x0A: "\\n", 0x00: "\\0", 0x5C: "\\\\"}
    return "".join(escapes.get(b, chr(b) if 0x20 <= b < 0x7F else f"\\x{b:02x}") for b in data)


def show_program(name: str, path: str) -> None:
    run = subprocess.run([path], stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    print(name)
    print(f"  text         \"{as_text(run.stdout)}\"")
    print(f"  bytes        {hex_bytes(run.stdout) or '(none)'}  ({len(run.stdout)} bytes)")
    print(f"  stderr       {hex_bytes(run.stderr) or '(none)'}")
    print(f"  exit status  {run.returncode}")


def show_block(gdb: str, path: str) -> None:
    if not gdb:
        print("  block        not shown: gdb not found (Debian package gdb)")
        return
    before, after, address = data_block.read_block(path, gdb)
    print(f"  block at     {address:#x}, {len(before)} bytes, read by gdb from the running program")
    for title, block in (("before main", before), ("after main", after)):
        for start in range(0, len(block), 25):
            label = title if start == 0 else ""
            print(f"  {label:<12} {start:3}: {hex_bytes(block[start:start + 25])}")
    for offset, (old, new) in enumerate(zip(before, after)):
        if old != new or offset == 0:
            why = " (bits 8 to 15 of the block's address)" if offset == 0 else ""
            print(f"  changed      offset {offset}: {old:02x} -> {new:02x}{why}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--gdb", default=shutil.which("gdb") or "")
    parser.add_argument("programs", nargs="+", help="NAME=PATH for each program")
    options = parser.parse_args()
    for entry in options.programs:
        name, _, path = entry.partition("=")
        show_program(name, path)
        if name == "data-block":
            show_block(options.gdb, path)
        print()


if __name__ == "__main__":
    main()
