"""The stdio functions traced, as recorder/core/functions.def lists them: the
one table the recorder's interposers on both C libraries and the tracer's
functions (road.calls.stdio_calls) are made from. Read when first asked
for, not when this is imported."""

import functools
import os
import re
from dataclasses import dataclass

from road.kit import ROOT

TABLE = os.path.join(ROOT, "recorder", "core", "functions.def")

KINDS = ("print", "scan", "write", "read", "buffer")
# The letters of a shape, as stdio_calls.fixed_argument and read_entry read them.
SHAPE_LETTERS = "FXSCBNZT"
STREAMS = {"stdout": "stdout", "stdin": "stdin", "passed": ""}

STRING = r'"([^"\\]*)"'
ROW = re.compile(
    r"^(TRACED|TRACED_GLIBC)\((\w+), (\w+), (\w+), (\w+), (\w+), "
    + STRING
    + ", "
    + STRING
    + r"(?:, "
    + STRING
    + ", "
    + STRING
    + r")?\)$",
    re.MULTILINE,
)
# Any line that opens a row: each must be one ROW reads.
OPENED = re.compile(r"^TRACED\w*\(.*$", re.MULTILINE)


@dataclass(frozen=True)
class Row:
    id: str  # the recorder's Function, whose place in the table is its id in the log
    name: str  # the function the program meant: printf for __printf_chk
    shape: str  # stdio_calls.Function's letters; "" for none
    kind: str  # one of KINDS
    stream: str  # the stream it implies, "stdout" or "stdin"; "" where it takes one
    glibc: str
    glibc_real: str
    msvcrt: str = ""  # "" where msvcrt exports no such function
    msvcrt_real: str = ""

    @property
    def reads(self) -> bool:
        return self.kind in ("scan", "read")

    @property
    def symbols(self) -> tuple:
        """The names a program reaches it by, glibc's first."""
        return tuple(dict.fromkeys(name for name in (self.glibc, self.msvcrt) if name))


def parse_table(text: str) -> tuple:
    """The rows of a table in functions.def's form, in order; a ValueError
    names the first line that is not a row the recorder could be built from."""
    rows = []
    for line in OPENED.finditer(text):
        found = ROW.fullmatch(line.group(0))
        # TRACED names msvcrt's export, TRACED_GLIBC none.
        if found is None or (found.group(1) == "TRACED") != bool(found.group(9)):
            raise ValueError(f"not a row of functions.def: {line.group(0)}")
        _, function, name, shape, kind, stream, *names = found.groups()
        shape = "" if shape == "void" else shape
        if kind not in KINDS or stream not in STREAMS or shape.strip(SHAPE_LETTERS):
            raise ValueError(f"no such kind, stream or shape: {line.group(0)}")
        if ("T" in shape) != (stream == "passed"):
            raise ValueError(f"a stream is implied or taken, not both nor neither: {line.group(0)}")
        rows.append(Row(function, name, shape, kind, STREAMS[stream], *(found or "" for found in names)))
    if not rows:
        raise ValueError("functions.def holds no row")
    ids = [row.id for row in rows]
    if len(set(ids)) != len(ids):
        raise ValueError("an id is given twice")
    return tuple(rows)


def read_table(path: str = TABLE) -> tuple:
    with open(path, encoding="utf-8") as stream:
        return parse_table(stream.read())


@functools.cache
def rows() -> tuple:
    return read_table()
