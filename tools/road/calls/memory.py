"""Reads of the traced program's memory that stop at its end: an unmapped page
ends a string, and an unreadable address is said, never an error. Works on
anything with read_memory(address, length), as gdb's inferior has."""

# The longest string or byte run read at an address; longer ones are cut
# there, and the cut is said.
READ_LIMIT = 4096
PAGE = 4096
# A string is read in pieces this long, so that a short one costs one read.
STRING_PIECE = 64


def read_only_spans(lines) -> list:
    """(start, end) of each read-only mapping among the lines of a
    /proc/PID/maps file."""
    spans = []
    for line in lines:
        parts = line.split()
        if len(parts) < 2:
            continue
        span, permissions = parts[:2]
        if permissions.startswith("r-"):
            start, end = (int(part, 16) for part in span.split("-"))
            spans.append((start, end))
    return spans


class Memory:
    """The program's memory, word by word, byte run by byte run, string by
    string; strings in its read-only mappings are read once."""

    def __init__(self, inferior, word: int, big_endian: bool, read_errors=()):
        self.inferior = inferior
        self.word = word
        self.order = "big" if big_endian else "little"
        # What a read of an unmapped or impossible address raises: the
        # debugger's own errors, and Python's for an address out of range.
        self.read_errors = (*read_errors, OverflowError, ValueError)
        self.constant: list = []  # (start, end) of read-only mappings
        self.strings: dict = {}  # address -> string, for those in read-only memory

    def read(self, address: int, length: int) -> bytes | None:
        if length <= 0:
            return b""
        try:
            return bytes(self.inferior.read_memory(address, length))
        except self.read_errors:
            return None

    def readable_prefix(self, address: int, length: int) -> bytes:
        """As many of length bytes at address as can be read, page by page."""
        data = bytearray()
        while len(data) < length:
            chunk = min(length - len(data), PAGE - (address + len(data)) % PAGE)
            got = self.read(address + len(data), chunk)
            if got is None:
                break
            data += got
        return bytes(data)

    def word_at(self, address: int) -> int | None:
        data = self.read(address, self.word)
        return None if data is None else int.from_bytes(data, self.order)

    def learn_constant_memory(self, maps_path: str) -> None:
        """The read-only mappings a maps file lists (natively /proc/PID/maps):
        a string there (a format, the kit's cNewLine) is read once and
        remembered. A mapping's path may hold any bytes, a letter of any
        language among them: only the span and permissions are read."""
        try:
            with open(maps_path, encoding="ascii", errors="surrogateescape") as maps:
                self.constant += read_only_spans(maps)
        except OSError:
            pass

    def string(self, address: int, limit: int = READ_LIMIT):
        """(bytes up to the NUL, whether it was cut at limit) or None where
        the address cannot be read."""
        if address in self.strings:
            return self.strings[address]
        found = self.read_string(address, limit)
        if found is not None and limit == READ_LIMIT and self.is_constant(address):
            self.strings[address] = found
        return found

    def string_length(self, address: int, limit: int) -> int | None:
        """The length of the string at address, its NUL not counted, where
        the NUL lies within limit bytes; None where it does not, or memory
        ends first. Read in pages past the first piece, for a string of many
        thousand bytes whose count is all that is kept of it."""
        at, piece = 0, STRING_PIECE
        while at < limit:
            chunk = min(piece, PAGE - (address + at) % PAGE, limit - at)
            got = self.read(address + at, chunk)
            if got is None:
                return None
            end = got.find(b"\0")
            if end >= 0:
                return at + end
            at, piece = at + chunk, PAGE
        return None

    def is_constant(self, address: int) -> bool:
        return any(start <= address < end for start, end in self.constant)

    def read_string(self, address: int, limit: int):
        if address == 0:
            return None
        data = bytearray()
        while len(data) < limit:
            chunk = min(STRING_PIECE, PAGE - (address + len(data)) % PAGE, limit - len(data))
            got = self.read(address + len(data), chunk)
            if got is None:
                if not data:
                    return None
                return bytes(data), False  # the string ran into an unmapped page
            end = got.find(b"\0")
            if end >= 0:
                return bytes(data + got[:end]), False
            data += got
        return bytes(data), True
