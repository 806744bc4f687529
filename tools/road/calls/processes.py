"""What the tracer reads of how the program's calls, writes and process
end: a call still in flight when the program died, what a write(2) returned
where it was not every byte, and the program's forks and execs, caught by
gdb's catchpoints. Takes gdb's view as an object, so that its pieces are
tested without gdb."""

import errno
import re

from road.model import protocol
from road.calls.conversions import as_signed

# The instructions that enter the kernel, as gdb writes them: the result is
# in the result register, a negative errno where the call failed. i386's C
# library enters it through the vDSO's entry, whose address it keeps at
# %gs:0x10.
SYSTEM_CALLS = frozenset({"syscall", "svc", "ecall"})
VDSO_ENTRY = ("call", "*%gs:0x10")
INSTRUCTION = re.compile(r"^\s*(?:=>\s*)?(0x[0-9a-f]+)(?:\s+<[^>]*>)?:\s+(\S+)[ \t]*([^\n]*)", re.MULTILINE)


def after_system_calls(disassembly: str) -> list:
    """The address of each instruction that follows one entering the kernel,
    in gdb's disassembly of a function."""
    found = [
        (int(address, 16), mnemonic, operands.strip())
        for address, mnemonic, operands in INSTRUCTION.findall(disassembly)
    ]
    return [
        found[i + 1][0]
        for i in range(len(found) - 1)
        if found[i][1] in SYSTEM_CALLS or found[i][1:] == VDSO_ENTRY
    ]


def write_result(thread: int, raw: int, asked: int, word: int):
    """The WriteResult of a write(2) whose kernel result is raw (a negative
    errno where it failed), or None where it wrote every byte asked."""
    result = as_signed(raw, 8 * word)
    if result == asked:
        return None
    if result < 0:
        return protocol.WriteResult(
            thread=thread, result=-1, error=errno.errorcode.get(-result, f"errno {-result}")
        )
    return protocol.WriteResult(thread=thread, result=result)


def unreturned(pending_by_thread: dict, signal: str) -> list:
    """The calls still in flight as the program ended, outermost first, each
    with the signal that ended it, or none."""
    return [
        protocol.Call(
            **{**pending.record, "arguments": tuple(pending.record["arguments"])},
            result=None,
            returned=False,
            signal=signal,
        )
        for _, stack in sorted(pending_by_thread.items())
        for pending in stack
    ]


DESCRIPTOR_CALLS = ("close", "dup2", "dup3", "open", "openat")
STANDARD_DESCRIPTORS = (1, 2)
# The personality flag gdb starts a program with (its disable-randomization),
# and where the system says whether it moves a plain run's addresses.
ADDR_NO_RANDOMIZE = 0x0040000
RANDOMISED = "/proc/sys/kernel/randomize_va_space"


def addresses_unmoved(read, pid: int) -> bool:
    """The program runs with its addresses unmoved where the system moves a
    plain run's; read(path) gives a file's text, "" where it cannot."""
    try:
        personality = int(read(f"/proc/{pid}/personality").strip(), 16)
        return bool(personality & ADDR_NO_RANDOMIZE) and int(read(RANDOMISED).strip()) > 0
    except ValueError:
        return False


class StandardDescriptors:
    """What standard output's and error's descriptors hold, against what they
    held when main started: identity(descriptor) gives the file's (device,
    inode), None where the descriptor is closed."""

    def __init__(self, identity):
        self.identity = identity
        self.own = {d: identity(d) for d in STANDARD_DESCRIPTORS}
        self.now = dict(self.own)

    def changes(self) -> list:
        """A Redirected of each that holds another than when last asked."""
        found = []
        for descriptor in STANDARD_DESCRIPTORS:
            held = self.identity(descriptor)
            if held == self.now[descriptor]:
                continue
            self.now[descriptor] = held
            found.append(protocol.Redirected(descriptor=descriptor, now=self.what(descriptor, held)))
        return found

    def what(self, descriptor: int, held) -> str:
        if held is None:
            return "closed"
        if held == self.own[descriptor]:
            return "own"
        crossed = [d for d in STANDARD_DESCRIPTORS if d != descriptor and self.own[d] == held]
        return "crossed" if crossed else "other"


class Catchpoints:
    """gdb's catchpoints of the program's exit_group (where the kernel's write
    totals are read), its forks and its execs. execute runs a gdb command;
    newest gives the number of the breakpoint it made last."""

    def __init__(self, execute, newest):
        self.execute = execute
        self.newest = newest
        self.kinds: dict = {}  # catchpoint number -> "exit", "fork", "exec" or "descriptors"

    def catch(self) -> None:
        for command, kind in (
            ("catch syscall exit_group", "exit"),
            ("catch fork", "fork"),
            ("catch vfork", "fork"),
            ("catch exec", "exec"),
            # What can make standard output's or error's descriptor hold
            # another file: freopen's dup3, a dup2 of the program's, a close
            # and the open that takes the number; rare, and so cheap to stop at.
            (f"catch syscall {' '.join(DESCRIPTOR_CALLS)}", "descriptors"),
        ):
            self.execute(command)
            self.kinds[self.newest()] = kind

    def kind_of(self, breakpoints) -> str:
        """What a stop at these breakpoints caught, or ""."""
        return next((self.kinds[p.number] for p in breakpoints if p.number in self.kinds), "")
