#!/usr/bin/env python3
"""The recorder's tables as the compiler laid them out in its C++ (the facts
tests/recorder_tables_probe.cpp prints) against the same tables as
road.calls.recorder_tables reads them for the runner and the tracer: each field's
offset and width, each number, each letter.

    recorder_tables_test.py PROBE"""

import itertools
import struct
import subprocess
import sys
import unittest

from road.calls import recorder_tables
from road.calls import conversions, streams

PROBE = ""
WORD = struct.calcsize("P")  # the probe's word and its long's width: it is built for this machine


# Formats whose arguments the recorder must take as the decoder reads them:
# widths and precisions, plain and by a star, in turn and among positions.
PLANNED = [
    "%2$3d|%1$d",  # a plain width is no position
    "%1$.2f|%1$5.1f %2$-10s",
    "%1$*2$d|%3$.*2$s|%4$*5$.*6$Lf",
    "%*.*s|%-5.3d %.0s",
    "%2$lld %1$.4s %3$ls",
    "%1$d %3$d",  # a position no conversion names: the rest are not known
    "%2$d %d",
    "%1$*d %2$d",
]


def probed() -> set:
    """The facts as the probe prints them, one a line: "kind entry 6"."""
    done = subprocess.run([PROBE, *PLANNED], check=True, capture_output=True, text=True)
    return set(done.stdout.splitlines())


def log_facts() -> list:
    layout = recorder_tables.log()
    facts = [f"magic {layout.magic.decode('ascii')}"]
    facts += [f"number {name} {value}" for name, value in layout.numbers.items()]
    for part in ("header", "record_head", "span_head"):
        packed = getattr(layout, part)
        for field, letter in zip(packed.fields, packed.letters):
            facts.append(f"{part} {field} {packed.offset(field)} {struct.calcsize('<' + letter)}")
        facts.append(f"size {part} {packed.size}")
    facts += [f"kind {name.replace('-', '_')} {number}" for number, name in layout.kinds.items()]
    facts += [f"item {name} {tag}" for name, tag in layout.items.items()]
    facts += [f"span_end {name} {number}" for name, number in layout.span_ends.items()]
    return facts


def file_facts() -> list:
    facts = []
    for library, word in itertools.product(("glibc", "msvcrt"), (4, 8)):
        layout = streams.layout(library, word)
        facts += [
            f"file {library} {word} {field} {getattr(layout, field)}"
            for field in recorder_tables.file_fields(library)
        ]
    for library in ("glibc", "msvcrt"):
        facts += [f"flag {library} {name} {bit}" for name, bit in recorder_tables.file_flags(library).items()]
    return facts


# What the probe adds to the table's length modifiers: exact widths, and a
# letter that is none.
MORE_LENGTHS = ("w8", "w16", "wf32", "w64", "k")


def conversion_facts() -> list:
    """What the tracer makes of each letter after a "%" and of each length
    modifier, in the probe's words for what the recorder's plans make of them."""
    facts = []
    for letter in map(chr, range(ord("!"), ord("~") + 1)):
        taken = conversions.printf_arguments(conversions.printf_conversions(f"%{letter}%d".encode()))
        known = bool(taken) and taken[0][1] != "rest"
        floating = known and taken[0][1] == "value" and taken[0][0].floating
        facts.append(f"printf {letter} {'known' if known else 'not known'}{' floating' if floating else ''}")
        stores = any(not item.suppressed for item in conversions.scanf_conversions(f"%{letter}".encode()))
        facts.append(f"scanf {letter} {'stores' if stores else 'stores nothing'}")
    for length in [text for text, _, _ in recorder_tables.conversions().lengths] + list(MORE_LENGTHS):
        stored = conversions.scanf_conversions(f"%{length}d".encode())
        width = conversions.integer_bytes(stored[0].length, WORD) if stored else 0
        taken = conversions.printf_arguments(conversions.printf_conversions(f"%{length}f".encode()))
        long_double = bool(taken) and taken[0][1] == "value" and taken[0][0].long_double
        facts.append(f'length "{length}" {width}{" long double" if long_double else ""}')
    return facts


def take_of(item, role: str) -> str:
    """The recorder's word for how the decoder reads one argument."""
    if role != "value" or item.kind in "pncC":
        return "word"
    if item.floating:
        return "long_double" if item.long_double else "floating"
    if item.kind in "sS":
        return "wide_string" if item.wide else "string"
    return "two_words" if conversions.argument_bits(item, WORD) > 8 * WORD else "word"


def plan_facts() -> list:
    facts = []
    for index, text in enumerate(PLANNED):
        taken = conversions.printf_arguments(conversions.printf_conversions(text.encode()))
        facts.append(
            " ".join([f"plan {index}", *(take_of(item, role) for item, role in taken if role != "rest")])
        )
    return facts


def setting_facts() -> list:
    return [f"setting {name} {variable}" for name, variable in recorder_tables.settings().items()]


class TablesAsCompiled(unittest.TestCase):
    TABLES = [
        ("the log", log_facts),
        ("the FILE layouts", file_facts),
        ("printf's and scanf's letters and length modifiers", conversion_facts),
        ("the recorder's settings", setting_facts),
        ("the arguments the recorder takes of a format", plan_facts),
    ]

    def test_each_fact_as_the_compiler_has_it(self):
        compiled = probed()
        for table, facts_of in self.TABLES:
            with self.subTest(table):
                read = set(facts_of())
                named = {fact.split(" ")[0] for fact in read}
                self.assertEqual(read, {fact for fact in compiled if fact.split(" ")[0] in named})


if __name__ == "__main__":
    PROBE = sys.argv.pop(1)
    unittest.main()
