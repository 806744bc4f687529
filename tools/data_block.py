"""Reads data-block's block from the running program with gdb: as it is when
main starts, and once main has returned. A program for another instruction
set runs under its emulator's gdb stub (qemu-user's -g), a Windows program
under Wine's debugger in gdb mode (winedbg --gdb), and either is read
through gdb-multiarch."""

import os
import socket
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
READ_BLOCK_SCRIPT = os.path.join(HERE, "..", "data-block", "read-block.gdb")

# The labelled fields: (label, offset, width, what it holds at start).
LABELS = [
    ("L1", 0, 1, "byte"),
    ("L2", 1, 2, "16-bit number 1000"),
    ("L3", 3, 1, "the character '5'"),
    ("L4", 4, 1, "byte 15"),
    ("L5", 5, 4, "32-bit number 6802"),
    ("L6", 9, 1, "byte"),
    ("L7", 10, 1, "the character 'A'"),
    ("L8", 11, 4, "the bytes 0, 1, 2, 3"),
    ("L9", 15, 5, "\"word\""),
    ("L10", 20, 5, "\"word\""),
    ("L11", 25, 100, "100 zero bytes"),
]
WORD_AT_L6 = 9  # the 32-bit word main triples spans L6, L7 and L8's first two bytes

BLOCK_START = bytes.fromhex(
    "00 E8 03 35 0F 92 1A 00 00 00 41 00 01 02 03 77 6F 72 64 00 77 6F 72 64 00") + bytes(100)


class BlockReadError(Exception):
    pass


def free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def _listening(port: int) -> bool:
    # Read from the kernel's table rather than by connecting: a gdb stub takes
    # one connection only, and a probe would use it up.
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            lines = open(table).read().splitlines()[1:]
        except OSError:
            continue
        for line in lines:
            fields = line.split()
            if fields[1].endswith(f":{port:04X}") and fields[3] == "0A":
                return True
    return False


def wait_for_port(port: int, stub: subprocess.Popen, seconds: float = 60) -> None:
    """Waits until the gdb stub listens, so that gdb does not knock too early."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and stub.poll() is None and not _listening(port):
        time.sleep(0.05)


def windows_path(path: str) -> str:
    # Wine reaches the host's files through drive Z:.
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def run_gdb(command, stub, environment, timeout: float = 300) -> subprocess.CompletedProcess:
    """Runs gdb to its end, then lets the stub it spoke to end, or ends it."""
    try:
        return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              errors="replace", timeout=timeout, env=environment)
    finally:
        if stub:
            try:
                stub.wait(timeout=30)
            except subprocess.TimeoutExpired:
                stub.kill()


def start_stub(program: str, emulator, environment=None, stdin=subprocess.DEVNULL):
    """Starts program stopped under its gdb stub: the emulator's (qemu-user's
    -g) or Wine's debugger in gdb mode. Returns the stub, its port, and what
    gdb is told first to find the program's libraries."""
    port = free_port()
    if os.path.basename(emulator[0]) == "winedbg":
        command = [*emulator, "--gdb", "--no-start", "--port", str(port), windows_path(program)]
        sysroot = []
    else:
        command = [*emulator, "-g", str(port), program]
        root = emulator[emulator.index("-L") + 1] if "-L" in emulator else "/"
        sysroot = ["-ex", f"set sysroot {root}"]
    stub = subprocess.Popen(command, stdin=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env=environment)
    wait_for_port(port, stub)
    return stub, port, sysroot


def read_block(program: str, gdb: str, emulator=(), environment=None):
    """Returns (before, after, address) of the block in a run of program."""
    script = ["-x", READ_BLOCK_SCRIPT]
    emulated = None
    if emulator:
        emulated, port, sysroot = start_stub(program, emulator, environment)
        command = [gdb, "-batch", "-nx", *sysroot, program,
                   "-ex", f"target remote 127.0.0.1:{port}", "-ex", "break *main", "-ex", "continue",
                   *script]
    else:
        command = [gdb, "-batch", "-nx", "-ex", "break *main", "-ex", "run", *script, program]
    run = run_gdb(command, emulated, environment)
    found = {}
    for line in run.stdout.splitlines():
        label, _, rest = line.partition(" ")
        if label in ("before", "after", "address"):
            found[label] = rest.split()
    if not {"before", "after", "address"} <= found.keys():
        raise BlockReadError(f"gdb did not print the block:\n{run.stdout}{run.stderr}")
    before = bytes(int(b, 16) for b in found["before"])
    after = bytes(int(b, 16) for b in found["after"])
    return before, after, int(found["address"][0], 16)


def hex_bytes(block) -> str:
    return " ".join(f"{b:02x}" for b in block)


def expected_after(address: int) -> bytes:
    block = bytearray(BLOCK_START)
    block[0] = (address >> 8) & 0xFF
    block[10] = 0xC3
    block[12] = 0x03
    return bytes(block)
