"""What gdb cannot see of a run on some platforms, which the recorder sees,
for tests/road_recorder_test.py: each allowance named, by the family of
platforms it holds on, with why; where its fault shows in a run; the run's
parts both readers know, made alike; and the fixtures' known facts the
recorder is held to where gdb cannot vouch for it."""

import dataclasses
import functools
import os
import struct

from road.binaries import architectures, elf_symbols

# What gdb cannot see of a run, by the family of platforms where it cannot,
# and what the recorder is held to there instead. Each is taken for a run
# only where its fault shows in that run.
FIRST_THREAD, FORK, DESCRIPTORS = "the first thread", "fork", "descriptors"
LOGGED_BYTES, STUB_SYMBOL, LIBRARY_CALLS = "logged bytes", "stub symbol", "library calls"
EXEC_TOTALS, REOPENED = "exec totals", "reopened"
ALLOWANCES = {
    "qemu": {
        FIRST_THREAD: "through qemu's stub a breakpoint a second thread meets ends the program, and the "
        "tracer lets go of the run at the first thread's start: the recorder's calls and writes up to "
        "there are gdb's, and its whole trace holds each thread's known calls, their bytes the run's",
        FORK: "qemu's stub tells gdb of no fork: the recorder's forks are the fixture's; and qemu's log "
        "may lack the child's writes, where the recorder does not know the program's later bytes on that "
        "file and says so: those are held to their lengths",
        DESCRIPTORS: "the program finds qemu's stub's socket open, and a descriptor the kernel picks is "
        "numbered past it: past 2, the writes are held to which of them share a descriptor",
        LOGGED_BYTES: "the recorder reads writes from qemu's log of the system calls, which holds only the "
        "bytes standard output and error took (recorder.how_writes_are_known): elsewhere, the lengths",
        REOPENED: "through qemu's stub gdb sees no reopening of descriptor 1 or 2, which the recorder reads "
        "from qemu's log, and so takes standard output's and error's bytes for its files' by offset: "
        "those writes are held to their lengths, and the recorder's reopenings to the fixture's",
    },
    "stubs only": {
        STUB_SYMBOL: "gdb breaks at the program's stubs and names a call by its stub, the function's own "
        "name, the recorder by the C library's entry: the two must be one entry of the target's C library",
        LIBRARY_CALLS: "at the program's stubs gdb misses the calls a shared C++ library makes through its "
        "own: gdb's calls are the recorder's less those, and the recorder's hold the run's bytes",
    },
    "i386": {
        EXEC_TOTALS: "gdb catches exit_group by i386's number, which the 64-bit program the run becomes "
        "does not use: gdb reads no totals, and the recorder's count the run's bytes",
    },
}
# The facts of a run gdb could not read under each allowance, for which the
# fixture's known facts stand in.
FACTS_UNSEEN = {
    FORK: ("forks",),
    EXEC_TOTALS: ("totals",),
    REOPENED: ("redirections",),
}
# The fixtures' known facts, for what gdb cannot see: each thread's calls,
# the file each becomes by exec with its exit status, the forks, and the
# descriptors past 2 it writes to when run as a user runs it.
THREAD_CALLS = {
    "tail_call": {1: 2, 2: 2},
    "threads": {thread: 6 for thread in range(1, 6)},
    "threads-4": {thread: 20 for thread in range(2, 6)},
    "threads-8": {thread: 20 for thread in range(2, 10)},
    "threads-fixed": {thread: 20 for thread in range(2, 5)},
    "threads-pointer": {thread: 20 for thread in range(2, 5)},
    "threads_held": {1: 1, 2: 1},
    "threads_fork": {1: 1, 2: 3},
}
EXECS = {"exec_echo": ("/bin/echo", 0), "exec_shell": ("/bin/sh", 5), "exec_lost": ("/bin/echo", 0)}
FORKS = {"fork": 1, "threads_fork": 1}
# The bytes each fixture's children put on its standard streams.
CHILD_BYTES = {"fork": [("stdout", len(b"child 2\nchild again\n"))]}
FILE_DESCRIPTORS = {"files": [3, 9]}
# The fixtures that reopen standard output or error on another file, or close it.
REOPENING = ("reopened", "closed_stdout")
# What standard output's descriptor comes to hold, in turn, in each.
REOPENED_TO = {"reopened": [(1, "other"), (1, "crossed")], "closed_stdout": [(1, "closed")]}
DT_NEEDED = 1


def comparable_writes(writes, taken) -> tuple:
    """The writes as both readers can know them under the allowances taken:
    a descriptor past 2 by the order it first came in, a write whose bytes
    qemu did not log by its length."""
    numbers, kept = {}, []
    for write in writes:
        descriptor = write.descriptor
        if DESCRIPTORS in taken and descriptor > 2:
            descriptor = numbers.setdefault(descriptor, 3 + len(numbers))
        changed = {"descriptor": descriptor}
        if LOGGED_BYTES in taken and not logs_bytes(write) or REOPENED in taken and descriptor in (1, 2):
            changed.update(data=b"", more=write.length)
        kept.append(dataclasses.replace(write, **changed))
    return tuple(kept)


def bytes_as_known(recorded, traced):
    """gdb's trace with no bytes for the writes whose bytes the recorder does
    not know (none kept of a write of some length), each as the recorder has it."""
    writes = [
        dataclasses.replace(theirs, data=b"", more=theirs.length) if not own.data and own.length else theirs
        for own, theirs in zip(recorded.writes, traced.writes, strict=False)
    ]
    return dataclasses.replace(traced, writes=tuple(writes) + traced.writes[len(writes) :])


def logs_bytes(write) -> bool:
    """Whether qemu's log holds the write's bytes: standard output's and
    error's, where every byte went."""
    return write.descriptor in (1, 2) and write.result is None


def stream_of(call) -> str:
    """The stream a call wrote to: its stream argument's, else standard output."""
    return next((argument.name for argument in call.arguments if argument.kind == "stream"), "stdout")


def bytes_on(calls, stream: str) -> bytes:
    return b"".join(call.produced for call in calls if call.produced and stream_of(call) == stream)


@functools.cache
def entry_of(library: str, name: str):
    found = elf_symbols.symbols_for(library).named(name)
    return found.address if found else None


def stub_named(call, sysroot: str):
    """The call as gdb names it at the program's stub: by the function's own
    name, where the C library's entry of the recorder's symbol is that one."""
    library = os.path.join(sysroot, "lib", "libc.so.6")
    entry = entry_of(library, call.function)
    if call.symbol != call.function and entry is not None and entry == entry_of(library, call.symbol):
        return dataclasses.replace(call, symbol=call.function)
    return call


def shared_libraries(program: str) -> list:
    """The shared libraries the program names (DT_NEEDED)."""
    elf = elf_symbols.ElfFile(program)
    dynamic, strings = elf.section_named(".dynamic"), elf.section_named(".dynstr")
    if dynamic is None or strings is None:
        return []
    entry = struct.Struct(elf.order + ("qQ" if elf.wide else "iI"))
    names = []
    for at in range(dynamic.offset, dynamic.offset + dynamic.size, entry.size):
        tag, value = entry.unpack_from(elf.data, at)
        if tag == DT_NEEDED:
            start = strings.offset + value
            names.append(elf.data[start : elf.data.index(b"\0", start)].decode("latin-1"))
    return names


def unseen_by_gdb(recorded, traced, key) -> list:
    """The indices of the recorder's calls that gdb's, in their order, lack."""
    unseen, at = [], 0
    for index, call in enumerate(recorded):
        if at < len(traced) and key(call) == key(traced[at]):
            at += 1
        else:
            unseen.append(index)
    return unseen


def without_calls(trace, unseen):
    """The trace as gdb would have read it without the calls unseen: each
    write after as many calls as gdb saw before it, and inside a call only
    where gdb saw that call."""
    dropped = set(unseen)
    kept = [call for index, call in enumerate(trace.calls) if index not in dropped]
    writes = []
    for write in trace.writes:
        before = write.calls_before - sum(1 for index in dropped if index < write.calls_before)
        during = write.during_call and write.calls_before not in dropped
        writes.append(dataclasses.replace(write, calls_before=before, during_call=during))
    return dataclasses.replace(trace, calls=tuple(kept), writes=tuple(writes))


def families_of(platform, machine: str) -> set:
    """The families of platforms this one is of, as ALLOWANCES names them."""
    found = set()
    if platform.stub == "qemu":
        found.add("qemu")
    if architectures.by_name(machine).convention.stubs_only:
        found.add("stubs only")
    if machine == "i686" and not platform.stub:
        found.add("i386")
    return found


def in_force(platform, machine: str) -> frozenset:
    """The allowances of every family the platform is of."""
    return frozenset(
        allowance for family in families_of(platform, machine) for allowance in ALLOWANCES[family]
    )


def allowances_taken(allowed_here, name: str, traced, recorded) -> frozenset:
    """The allowances in force on the platform whose fault shows in this run."""
    gdb, own = traced.trace, recorded.trace
    shown = {
        FIRST_THREAD: bool(gdb.thread_started),
        FORK: name in FORKS and not gdb.forks,
        DESCRIPTORS: name in FILE_DESCRIPTORS,
        LOGGED_BYTES: not all(logs_bytes(write) for write in own.writes),
        STUB_SYMBOL: True,
        LIBRARY_CALLS: len(own.calls) > len(gdb.calls) and not gdb.thread_started,
        EXEC_TOTALS: bool(gdb.executed) and gdb.totals is None,
        REOPENED: name in REOPENING,
    }
    return frozenset(allowance for allowance in allowed_here if shown[allowance])
