"""The C libraries' FILE as the tracer reads it: the write and read pointers of
a stream, its descriptor and how it is buffered, at the byte offsets each
library and word size lays them, recorder/core/files.def's, which the
recorder reads too. glibc's
stdin, stdout and stderr are variables holding FILE addresses; msvcrt's are
the first three FILEs of its exported _iob."""

import functools
from dataclasses import dataclass

from road.calls import recorder_tables
from road.calls import stdio_calls

STANDARD_STREAMS = ("stdin", "stdout", "stderr")


@dataclass(frozen=True)
class Layout:
    """Byte offsets of a FILE's fields; None where the library has none."""

    write_base: int  # where the buffer of bytes waiting to be written starts
    write_pointer: int  # where the next byte written goes
    read_pointer: int  # the next byte a read takes
    read_base: int  # where the read buffer starts
    descriptor: int  # the 32-bit descriptor (_fileno, _file)
    read_end: int | None = None  # the end of what is read ahead (glibc)
    count: int | None = None  # the bytes left in the buffer, a 32-bit int (msvcrt's _cnt)
    size: int = 0  # sizeof(FILE), where FILEs lie in an array (msvcrt's _iob)
    # The whole buffer, which the recorder reads and the tracer does not.
    buffer_start: int | None = None
    buffer_end: int | None = None
    buffer_size: int | None = None  # a 32-bit int (msvcrt's _bufsiz)
    # glibc's: a 32-bit int whose IN_BACKUP bit says an ungetc holds the read
    # pointers in the backup area, the main area's unread bytes then lying
    # from save_base to save_end.
    flags: int | None = None
    save_base: int | None = None
    save_end: int | None = None


@functools.cache
def layout(library: str, word: int) -> Layout:
    """A library's FILE for programs of that word size."""
    fields = recorder_tables.file_fields(library)
    return Layout(**{field: words * word + extra for field, (words, extra) in fields.items()})


# How a stream is buffered, as the C library set it: "full", "line" or
# "none"; "" while it has no buffer yet (its first use makes one).
BUFFERINGS = ("full", "line", "none", "")


def buffering(library: str, flags: int, size: int) -> tuple:
    """(how the stream is buffered, its buffer's size or 0) from its FILE's
    flags and the size of the buffer it has, 0 for none yet."""
    bits = recorder_tables.file_flags(library)
    if flags & bits["unbuffered"]:
        return "none", size
    if flags & bits.get("line_buffered", 0):
        return "line", size
    owned = bits.get("own_buffer", 0) | bits.get("given_buffer", 0)
    if size and (not owned or flags & owned):
        return "full", size
    return "", 0


def msvcrt_streams(iob: int, word: int) -> dict:
    """{FILE address: name} of msvcrt's standard streams, from _iob's address."""
    size = layout("msvcrt", word).size
    return {iob + index * size: name for index, name in enumerate(STANDARD_STREAMS)}


class Streams:
    """The streams the tracer knows by name, and the state of any stream:
    what stdio_calls reads before and after a call."""

    def __init__(self, memory, known: dict, library: str, offset_of=None, variables=None):
        self.memory = memory
        self.variables = variables or {}  # name -> the address of the variable that holds its FILE
        # descriptor -> its offset in its file, or None: how far a stream's
        # reads have taken is that less the bytes read ahead.
        self.offset_of = offset_of or (lambda _descriptor: None)
        self.known = known  # FILE address -> "stdin", "stdout", "stderr"
        self.library = library
        self.layout = layout(library, memory.word)
        self.descriptors: dict = {}  # FILE address -> its descriptor
        self.usable = bool(known)

    def named(self, name: str) -> int:
        """The FILE a standard stream's name stands for now: glibc's
        variable's value, which the program may change (stdout = stderr)."""
        variable = self.variables.get(name)
        if variable:
            now = self.memory.word_at(variable)
            if now:
                return now
        return next((address for address, known in self.known.items() if known == name), 0)

    def fields(self, stream: int, offsets) -> list | None:
        """The words at offsets in the FILE at stream, from one read of the
        span that holds them all."""
        word, order = self.memory.word, self.memory.order
        low = min(offsets)
        data = self.memory.read(stream + low, max(offsets) + word - low)
        if data is None:
            return None
        return [int.from_bytes(data[offset - low : offset - low + word], order) for offset in offsets]

    def integer(self, stream: int, offset: int) -> int | None:
        data = self.memory.read(stream + offset, 4)
        return None if data is None else stdio_calls.as_signed(int.from_bytes(data, self.memory.order))

    def write_state(self, stream: int):
        """(where the stream's buffer starts, where its next byte goes)."""
        if not self.usable or not stream:
            return None
        found = self.fields(stream, (self.layout.write_base, self.layout.write_pointer))
        return None if found is None else tuple(found)

    def read_state(self, stream: int):
        """(the read pointer, the end of what is read ahead, the buffer's
        start, the stream's place in its file or None)."""
        if not self.usable or not stream:
            return None
        layout = self.layout
        if layout.read_end is not None:
            offsets = (
                layout.read_pointer,
                layout.read_end,
                layout.read_base,
                layout.save_base,
                layout.save_end,
            )
            found = self.fields(stream, offsets)
            flags = self.integer(stream, layout.flags)
            if found is None or flags is None:
                return None
            pointer, end, base, save_base, save_end = found
            in_backup = recorder_tables.file_flags(self.library)["in_backup"]
            unread = max(end - pointer, 0) + (max(save_end - save_base, 0) if flags & in_backup else 0)
        else:
            found = self.fields(stream, (layout.read_pointer, layout.read_base))
            count = self.integer(stream, layout.count)
            if found is None or count is None:
                return None
            (pointer, base), unread = found, max(count, 0)
            end = pointer + unread
        return pointer, end, base, self.place(stream, unread)

    def buffering(self, stream: int):
        """(how the stream is buffered, its buffer's size), or None where
        its FILE cannot be read."""
        if not self.usable or not stream:
            return None
        layout = self.layout
        flags = self.integer(stream, layout.flags)
        if layout.buffer_size is not None:
            start = self.fields(stream, (layout.buffer_start,))
            size = self.integer(stream, layout.buffer_size)
            found = None if start is None or size is None else (start[0], start[0] + max(size, 0))
        else:
            found = self.fields(stream, (layout.buffer_start, layout.buffer_end))
        if flags is None or found is None:
            return None
        start, end = found
        return buffering(self.library, flags, end - start if start and end >= start else 0)

    def place(self, stream: int, unread: int):
        descriptor = self.descriptor(stream)
        offset = None if descriptor is None or descriptor < 0 else self.offset_of(descriptor)
        return offset - unread if offset is not None and offset >= unread else None

    def descriptor(self, stream: int) -> int | None:
        if not self.usable or not stream:
            return None
        if stream not in self.descriptors:
            self.descriptors[stream] = self.integer(stream, self.layout.descriptor)
        return self.descriptors[stream]
