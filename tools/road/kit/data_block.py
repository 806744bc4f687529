"""data-block's block: its layout, read from data-block/layout.def, the one
table that the program and its plain-C twin are built from, and what main
makes of it. The tracer reads the block from the running program when main
starts and once it has returned (road.readers.choice asks for it by SYMBOL and the
layout's size)."""

import functools
import os
import re
from dataclasses import dataclass

from road.kit import ROOT

LAYOUT = os.path.join(ROOT, "data-block", "layout.def")
# The block's symbol in the program: a variable of main's module of its own.
SYMBOL = "(anonymous namespace)::data_block"

FIELD = re.compile(
    r'^FIELD\((\w+), (\d+), (\d+), "((?:[^"\\]|\\.)*)"((?:, 0x[0-9A-Fa-f]{2})*)\)$', re.MULTILINE
)
TRIPLED_WORD = re.compile(r"^TRIPLED_WORD\((\w+)\)$", re.MULTILINE)


@dataclass(frozen=True)
class Field:
    label: str
    offset: int
    width: int
    meaning: str  # what it holds at start
    listed: bytes  # the bytes the table gives; the rest of the field is zero


@dataclass(frozen=True)
class Layout:
    fields: tuple
    tripled_word: int  # the offset of the 32-bit word main triples

    @property
    def size(self) -> int:
        last = self.fields[-1]
        return last.offset + last.width

    @property
    def start(self) -> bytes:
        """The block's bytes when the program starts."""
        block = bytearray(self.size)
        for field in self.fields:
            block[field.offset : field.offset + len(field.listed)] = field.listed
        return bytes(block)

    @property
    def word_offsets(self) -> range:
        return range(self.tripled_word, self.tripled_word + 4)

    def field(self, label: str) -> Field:
        return next(field for field in self.fields if field.label == label)

    def expected_after(self, address: int) -> bytes:
        """The block once main has returned: L1 holds bits 8 to 15 of the
        block's address, and the little-endian word triples, modulo 2^32."""
        block = bytearray(self.start)
        block[self.field("L1").offset] = address_byte(address)
        word = int.from_bytes(block[self.tripled_word : self.tripled_word + 4], "little")
        block[self.tripled_word : self.tripled_word + 4] = (word * 3 % (1 << 32)).to_bytes(4, "little")
        return bytes(block)


def address_byte(address: int) -> int:
    """What main stores at L1: bits 8 to 15 of the block's address."""
    return (address >> 8) & 0xFF


@dataclass(frozen=True)
class Block:
    before: bytes
    after: bytes
    address: int


def parse_layout(text: str) -> Layout:
    fields = tuple(
        Field(
            label,
            int(offset),
            int(width),
            meaning.replace('\\"', '"'),
            bytes(int(b, 16) for b in re.findall(r"0x([0-9A-Fa-f]{2})", listed)),
        )
        for label, offset, width, meaning, listed in FIELD.findall(text)
    )
    word = TRIPLED_WORD.search(text)
    if not fields or word is None:
        raise ValueError("layout.def holds no FIELD or no TRIPLED_WORD")
    offsets = {field.label: field.offset for field in fields}
    return Layout(fields, offsets[word.group(1)])


def read_layout(path: str = LAYOUT) -> Layout:
    with open(path, encoding="utf-8") as stream:
        return parse_layout(stream.read())


@functools.cache
def layout() -> Layout:
    return read_layout()


def __getattr__(name: str):
    # The layout is read when first used, not when this is imported.
    if name == "LAYOUT_OF_THE_BLOCK":
        return layout()
    raise AttributeError(name)


def hex_bytes(block: bytes) -> str:
    return " ".join(f"{b:02x}" for b in block)
