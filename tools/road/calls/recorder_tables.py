"""The recorder's tables, as its C++ is built from them: the rows of the .def
files in recorder/core/, read when one is first asked for and never on
import (a module of the tracer imports this inside gdb). log.def holds the
log's layout and numbers, files.def the C libraries' FILE layouts,
conversions.def printf's and scanf's letters and length modifiers,
settings.def the variables the runner hands the recorder. Each reader here
makes one table what its Python readers need, and nothing more."""

import functools
import os
import re
import struct
from dataclasses import dataclass

from road.kit import ROOT

TABLES = os.path.join(ROOT, "recorder", "core")

ROW = re.compile(r"^([A-Z][A-Z_]*)\((.*)\)$", re.MULTILINE)
ARGUMENT = re.compile(r'\s*("(?:[^"\\]|\\.)*"|[^,]+?)\s*(?:,|$)')
COMMENT = re.compile(r"/\*.*?\*/|//[^\n]*", re.DOTALL)


def value_of(text: str):
    """A row's argument: a string's text, a number, or a name as written."""
    if text.startswith('"'):
        return re.sub(r"\\(.)", r"\1", text[1:-1])
    if re.fullmatch(r"-?(?:0x[0-9A-Fa-f]+|\d+)", text):
        return int(text, 0)
    return text


def parse_rows(text: str) -> tuple:
    """(macro, its arguments) of each row of a table, in order: a line that
    is one macro's use, outside comments and the preprocessor's lines."""
    text = COMMENT.sub("", text)
    found = []
    for match in ROW.finditer(text):
        arguments = tuple(value_of(item) for item in ARGUMENT.findall(match[2]))
        found.append((match[1], arguments))
    return tuple(found)


@functools.cache
def rows(name: str) -> tuple:
    with open(os.path.join(TABLES, f"{name}.def"), encoding="utf-8") as stream:
        return parse_rows(stream.read())


def of(table: tuple, macro: str) -> list:
    return [arguments for found, arguments in table if found == macro]


# The log: log.def.

STRUCT_LETTERS = {1: "B", 2: "H", 4: "I", 8: "Q"}


@dataclass(frozen=True)
class Packed:
    """One of the log's structs: its fields in order and the struct format
    (without the byte order) that reads them packed."""

    fields: tuple
    format: str

    @property
    def size(self) -> int:
        return struct.calcsize("<" + self.format)

    def offset(self, field: str) -> int:
        """Where a field lies, from the struct's start."""
        index = self.fields.index(field)
        return struct.calcsize("<" + "".join(self.letters[:index]))

    @property
    def letters(self) -> list:
        return re.findall(r"\d*[a-zA-Z]", self.format)


@dataclass(frozen=True)
class LogTable:
    magic: bytes
    numbers: dict  # version, zones_offset, records_offset
    header: Packed
    record_head: Packed
    span_head: Packed
    kinds: dict  # number -> the runner's name of it, "write-result"
    items: dict  # name -> tag
    span_ends: dict  # name -> number

    def kind(self, name: str) -> int:
        return next(number for number, known in self.kinds.items() if known == name)


def packed(table: tuple, macro: str, types: dict) -> Packed:
    fields = of(table, macro)
    letters = []
    for _, type_name in fields:
        width = types[type_name.removeprefix("atomic_")]
        letters.append(f"{width}s" if type_name.startswith("chars") else STRUCT_LETTERS[width])
    return Packed(tuple(name for name, _ in fields), "".join(letters))


def log_table(table: tuple) -> LogTable:
    types = dict(of(table, "LOG_TYPE"))
    (magic,) = of(table, "LOG_MAGIC")[0]
    return LogTable(
        magic=magic.encode("ascii"),
        numbers=dict(of(table, "LOG_NUMBER")),
        header=packed(table, "HEADER_FIELD", types),
        record_head=packed(table, "RECORD_FIELD", types),
        span_head=packed(table, "SPAN_FIELD", types),
        kinds={number: name.replace("_", "-") for name, number in of(table, "RECORD_KIND")},
        items=dict(of(table, "ITEM_TAG")),
        span_ends=dict(of(table, "SPAN_END")),
    )


@functools.cache
def log() -> LogTable:
    return log_table(rows("log"))


# The C libraries' FILE: files.def.


@functools.cache
def file_fields(library: str) -> dict:
    """{a field of the library's FILE: (words, bytes past them)}."""
    found = of(rows("files"), "FILE_FIELD")
    return {field: (words, extra) for owner, field, words, extra in found if owner == library}


@functools.cache
def file_flags(library: str) -> dict:
    """{a bit of the library's FILE flags, by name: its value}."""
    return {name: bit for owner, name, bit in of(rows("files"), "FILE_FLAG") if owner == library}


# printf's and scanf's conversions: conversions.def.


@dataclass(frozen=True)
class ConversionTable:
    letters: dict  # name -> its letters, "printf_kinds": "diou..."
    lengths: tuple  # (text, an integer's bytes or 0 for a word's, makes a long double) in the order tried


@functools.cache
def conversions() -> ConversionTable:
    table = rows("conversions")
    return ConversionTable(
        letters=dict(of(table, "CONVERSION_LETTERS")),
        lengths=tuple((text, size, bool(long_double)) for _, text, size, long_double in of(table, "LENGTH")),
    )


# The runner's settings of the recorder: settings.def.


@functools.cache
def settings() -> dict:
    """{a setting's name: the variable of the program's environment it is}."""
    return dict(of(rows("settings"), "SETTING"))
