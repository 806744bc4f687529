"""The recorder's log (recorder/core/log.hpp), made for a run and read back: its
header and zones, written before the program starts, and its records, read
once it has ended, as the raw values the recorder took inside the program.
events and decoder turn those into the gdb tracer's events. Its numbers and
layout are recorder/core/log.def's, which log.hpp is made of too."""

import dataclasses
import functools
import os
import re
import struct
from dataclasses import dataclass

from road.calls import recorder_tables

table = recorder_tables.log


def records_offset() -> int:
    return table().numbers["records_offset"]


class LogError(ValueError):
    pass


def capacity_for(word: int) -> int:
    """The log's size: sparse, so only what is written takes room; as much as
    the program's address space spares."""
    return (1 << 33) if word == 8 else (1 << 29)


def make_log(descriptor: int, word: int, big_endian: bool, max_calls: int, zones) -> None:
    """The log's header and zones, in the program's byte order, written to an
    empty file the runner hands the recorder. The file is sparse and no page
    of it is made here: the recorder makes its pages a stretch ahead of its
    records as it goes (make_log_pages), so a run pays for the pages it
    fills, not for a size made up front that a short run never touches."""
    order = ">" if big_endian else "<"
    numbers = table().numbers
    zones_offset = numbers["zones_offset"]
    zones = list(zones)[: (numbers["records_offset"] - zones_offset) // 16]
    capacity = capacity_for(word)
    os.ftruncate(descriptor, capacity)
    header = struct.pack(
        order + table().header.format,
        table().magic,
        numbers["version"],
        len(zones),
        capacity,
        max_calls,
        numbers["records_offset"],
        0,
        0,
    )
    os.pwrite(descriptor, header, 0)
    pairs = b"".join(struct.pack(order + "QQ", start, end) for start, end in zones)
    os.pwrite(descriptor, pairs, zones_offset)


class Span:
    """Memory a record kept: at address, a run of total bytes of which data
    holds those from offset on (all of them, but for a window). One is read
    for each call: a plain class, which is made fastest."""

    __slots__ = ("address", "total", "offset", "data", "end")

    def __init__(self, address: int, total: int, offset: int, data: bytes, end: int):
        self.address = address
        self.total = total
        self.offset = offset
        self.data = data
        self.end = end

    def contents(self) -> bytes:
        if self.end != table().span_ends["window"]:
            return self.data
        return bytes(self.offset) + self.data + bytes(max(self.total - self.offset - len(self.data), 0))


@dataclass(frozen=True)
class Log:
    data: bytes  # the records, one after another
    order: str  # the program's byte order, for struct
    loaded: bool  # the recorder took the log
    full: bool  # a record did not fit: the run went on unrecorded

    @property
    def pid(self) -> int:
        """The program's process id, from its start record; 0 where none."""
        start_kind = table().kind("start")
        for kind, _, _, _, start, _ in record_starts(self.data, self.order):
            if kind == start_kind:
                return struct.unpack_from(self.order + "Q", self.data, start)[0]
        return 0

    @property
    def records(self) -> list:
        return list(records_of(self.data, self.order))


@functools.cache
def span_head(order: str) -> struct.Struct:
    return struct.Struct(order + table().span_head.format)


def spans_at(body, at: int, count: int, order: str) -> list:
    """count spans of a body from at on."""
    head = span_head(order)
    found = []
    for _ in range(count):
        address, total, offset, length, end = head.unpack_from(body, at)
        at += head.size
        found.append(Span(address, total, offset, body[at : at + length], end))
        at += (length + 7) & ~7
    return found


def log_taken(descriptor: int, big_endian: bool) -> bool:
    """Whether the recorder has taken the log: the program is at main, or
    on Windows about to start."""
    flag = os.pread(descriptor, 4, table().header.offset("loaded"))
    return len(flag) == 4 and struct.unpack((">" if big_endian else "<") + "I", flag)[0] != 0


def read_log(descriptor: int, big_endian: bool) -> Log:
    order = ">" if big_endian else "<"
    header, records = table().header.format, records_offset()
    head = os.pread(descriptor, struct.calcsize(order + header), 0)
    magic, version, _, capacity, _, end, full, loaded = struct.unpack(order + header, head)
    if magic != table().magic or version != table().numbers["version"]:
        raise LogError("the recorder's log has no header of this version")
    end = min(end, capacity)
    data = os.pread(descriptor, end - records, records) if end > records else b""
    return Log(data, order, bool(loaded), bool(full))


def record_starts(data: bytes, order: str):
    """(kind, function, thread, count, where its body starts, where it ends) of
    each whole record, in the order they were reserved; one a killed program
    had not finished (its kind not yet stored) is left out, and so is all
    after a head it had not written."""
    head = struct.Struct(order + table().record_head.format)
    kinds = table().kinds
    at, end = 0, len(data)
    while at + head.size <= end:
        size, kind, function, _, thread, count = head.unpack_from(data, at)
        if size < head.size or at + size > end:
            return
        if kind in kinds:
            yield kind, function, thread, count, at + head.size, at + size
        at += size


def records_of(data: bytes, order: str):
    """(kind's name, function, thread, count, body) of each whole record."""
    view = memoryview(data)
    kinds = table().kinds
    for kind, function, thread, count, start, end in record_starts(data, order):
        yield kinds[kind], function, thread, count, view[start:end]


class Body:
    """A record's body, read word by word in the program's byte order."""

    def __init__(self, body, order: str):
        self.body = body
        self.order = order
        self.at = 0

    def words(self, count: int) -> tuple:
        found = struct.unpack_from(f"{self.order}{count}Q", self.body, self.at)
        self.at += 8 * count
        return found

    def word(self) -> int:
        return self.words(1)[0]

    def signed(self) -> int:
        value = self.word()
        return value - (1 << 64) if value >> 63 else value

    def text(self) -> str:
        raw = bytes(self.body[self.at :])
        return raw.split(b"\0", 1)[0].decode("utf-8", "surrogateescape")

    def bytes(self, length: int) -> bytes:
        data = bytes(self.body[self.at : self.at + length])
        self.at += (length + 7) & ~7
        return data

    def span(self) -> Span:
        head = span_head(self.order)
        address, total, offset, length, end = head.unpack_from(self.body, self.at)
        self.at += head.size
        return Span(address, total, offset, self.bytes(length), end)

    def spans(self, count: int) -> list:
        return [self.span() for _ in range(count)]

    def rest(self) -> bytes:
        return bytes(self.body[self.at :])


# A line of qemu-user's log of the program's system calls (-d strace):
# "4397 write(1,0x212a0,5) = 5", "4397 close(-90) = -1 errno=9 (...)".
SYSTEM_CALL = re.compile(rb"^(\d+) (\w+)\(([^)]*)\) = (-?\d+|0x[0-9a-f]+)(?: errno=(\d+))?", re.MULTILINE)
WRITES = (b"write", b"pwrite64", b"writev", b"pwritev", b"pwritev2")
FORKS = (b"fork", b"vfork", b"clone", b"clone3")


@dataclass(frozen=True)
class LoggedWrite:
    descriptor: int
    length: int | None  # None where the call gathers vectors, whose lengths qemu does not log
    result: int
    data: bytes | None  # None where what it wrote cannot be known


@dataclass(frozen=True)
class LoggedChange:
    """Standard output's or error's descriptor made to hold another file,
    none, the other's, or its own again (protocol.REDIRECTED_TO)."""

    descriptor: int
    now: str


OPENS = (b"open", b"openat", b"creat", b"openat2")
DUPS = (b"dup2", b"dup3")
DUPLICATING_FCNTL = (b"F_DUPFD", b"F_DUPFD_CLOEXEC")


class HeldFiles:
    """Which of the run's two output files each of the program's
    descriptors holds (1 standard output's, 2 standard error's, 0 another),
    as its opens, dups and closes in qemu's log change them."""

    def __init__(self):
        self.held = {1: 1, 2: 2}

    def follow(self, name: bytes, arguments, result: int) -> list:
        """The standard descriptors whose file the call changed."""
        before = {descriptor: self.held.get(descriptor) for descriptor in (1, 2)}
        if result >= 0 and name in OPENS:
            self.held[result] = 0
        elif result >= 0 and name == b"dup":
            self.copy(arguments[0], result)
        elif result >= 0 and name in DUPS:
            self.copy(arguments[0], int(arguments[1]))
        elif (
            result >= 0 and name.startswith(b"fcntl") and arguments[1:2] and arguments[1] in DUPLICATING_FCNTL
        ):
            self.copy(arguments[0], result)
        elif result == 0 and name == b"close":
            self.held.pop(int(arguments[0]), None)
        return [descriptor for descriptor in (1, 2) if self.held.get(descriptor) != before[descriptor]]

    def copy(self, source: bytes, descriptor: int) -> None:
        self.held[descriptor] = self.held.get(int(source), 0)

    def now(self, descriptor: int) -> str:
        held = self.held.get(descriptor)
        if held is None:
            return "closed"
        if held == descriptor:
            return "own"
        return "crossed" if held else "other"


def logged_writes(log: bytes, pid: int, outputs: dict) -> dict:
    """{the log offset of the record a mark named: the writes after it, and
    the standard descriptors' changes, up to the next mark} from qemu's log
    of a run's system calls. The bytes of a write to a descriptor that holds
    one of the files outputs holds ({1: the standard output's file's bytes,
    2: ...}) are those it put there, in turn, every process's writes
    counted; another's cannot be known."""
    found: dict = {}
    current = None  # before the start's mark, the program had not reached main
    written = dict.fromkeys(outputs, 0)
    files = HeldFiles()
    # Once another process runs, its writes to the same file may be missing
    # from the log (a child's last lines): the program's later bytes are then
    # known only where every byte of the file is accounted for.
    others = False
    unsure = []  # (mark, index) of the program's writes read from a file after another process ran
    program, first = b"%d" % pid, records_offset()
    # A mark a call, and few other lines: each mark read with no more than it needs.
    for process, name, arguments, result, error in SYSTEM_CALL.findall(log):
        if name == b"close" and arguments.startswith(b"-") and process == program:
            marked = (-int(arguments.split(b",", 1)[0]) - 2) * 8
            if marked >= first:  # else the program's own close of a negative number
                current = marked
                found.setdefault(current, [])
                continue
        elif name == b"close" and arguments.startswith(b"-"):
            continue  # a child's mark
        process, arguments = int(process), arguments.split(b",")
        result = -int(error) if error else int(result, 0)  # a failure as the kernel returns it
        others = others or (process != pid and name in WRITES) or (name in FORKS and result > 0)
        if name not in WRITES:
            if process == pid:
                for descriptor in files.follow(name, arguments, result):
                    if current is not None:
                        found[current].append(LoggedChange(descriptor, files.now(descriptor)))
            continue
        descriptor = int(arguments[0])
        gathers = name.endswith(b"v") or name.endswith(b"v2")
        length = None if gathers else int(arguments[2], 0)
        data = None
        held = files.held.get(descriptor) if process == pid else descriptor
        if held in outputs and result >= 0:
            data = outputs[held][written[held] : written[held] + result]
            written[held] += result
        if process == pid and current is not None:
            found[current].append(LoggedWrite(descriptor, length, result, data))
            if others and data is not None:
                unsure.append((current, len(found[current]) - 1))
    short = {descriptor for descriptor, data in outputs.items() if written[descriptor] != len(data)}
    for mark, index in unsure:
        if found[mark][index].descriptor in short:
            found[mark][index] = dataclasses.replace(found[mark][index], data=None)
    return found
