"""The conversions of printf's and scanf's formats, read as the C library
reads them: which arguments a format takes and in what order, how wide an
integer argument travels, how many bytes a scanf conversion stores, and the
bytes a call writes where Python's % operator writes them as C does. Pure:
nothing here reads a program. The letters and length modifiers are
recorder/core/conversions.def's, which the recorder plans a format by too."""

import functools
import re
from dataclasses import dataclass

from road.calls import recorder_tables

POSITION = r"[1-9]\d*\$"
UNSIGNED = set("ouxXbB")
INTEGER = set("diouxXbB")


def one_of(letters: str) -> str:
    return "[" + "".join(re.escape(letter) for letter in letters) + "]"


@functools.cache
def patterns() -> dict:
    """printf's and scanf's conversions, and what one the C library may not
    know spans (for saying it is not decoded), as patterns."""
    table = recorder_tables.conversions()
    letters = table.letters
    lengths = "|".join([re.escape(text) for text, _, _ in table.lengths if text] + [r"wf\d+", r"w\d+"])
    flags = "".join(re.escape(letter) for letter in letters["printf_flags"])
    return {
        "printf": re.compile(
            rf"%(?:(?P<position>{POSITION}))?(?P<flags>[{flags}]*)(?P<width>\*(?:{POSITION})?|\d+)?"
            rf"(?:\.(?P<precision>\*(?:{POSITION})?|\d*))?(?P<length>{lengths})?"
            rf"(?P<kind>{one_of(letters['printf_kinds'])})"
        ),
        "unknown": re.compile(rf"%[{flags}I*$.\d]*(?:{lengths})?.?", re.DOTALL),
        "scanf": re.compile(
            rf"%(?:(?P<position>{POSITION}))?(?P<suppress>\*)?'?(?P<width>\d+)?(?P<allocate>m)?"
            rf"(?P<length>{lengths})?"
            rf"(?P<kind>{one_of(letters['scanf_kinds'])}|\[\^?\]?[^\]]*\])"
        ),
    }


@functools.cache
def floating_letters() -> frozenset:
    return frozenset(recorder_tables.conversions().letters["floating"])


@functools.cache
def long_double_lengths() -> frozenset:
    return frozenset(text for text, _, long_double in recorder_tables.conversions().lengths if long_double)


@functools.cache
def integer_bytes_of() -> dict:
    """An integer's bytes by its length modifier; 0 for a word (long, size_t, ptrdiff_t)."""
    return {text: size for text, size, _ in recorder_tables.conversions().lengths}


@dataclass(frozen=True)
class Conversion:
    text: str  # as written, "%5ld"
    kind: str  # d, s, c, f, [...] and so on
    length: str = ""
    flags: str = ""
    width: str = ""  # digits, "*", or "" for none
    precision: str | None = None  # digits, "*", "" for a lone "." (0), None for none
    position: int = 0  # the argument of "%2$d"; 0 where the format takes its arguments in turn
    width_position: int = 0  # of "*3$"
    precision_position: int = 0
    suppressed: bool = False  # scanf's "%*d": read, not stored
    allocates: bool = False  # scanf's "%ms": stores a pointer to a string it allocates
    span: tuple = (0, 0)  # where the format holds it

    @property
    def star_width(self) -> bool:
        return self.width == "*"

    @property
    def star_precision(self) -> bool:
        return self.precision == "*"

    @property
    def takes_argument(self) -> bool:
        return self.kind not in "%m"

    @property
    def names_position(self) -> bool:
        return bool(self.position or self.width_position or self.precision_position)

    @property
    def known(self) -> bool:
        """False for a conversion this module does not read, nor any after it."""
        return self.kind != "?"

    @property
    def wide(self) -> bool:
        return self.kind in "CS" or (self.kind[0] in "cs[" and self.length == "l")

    @property
    def long_double(self) -> bool:
        return self.kind in floating_letters() and self.length in long_double_lengths()

    @property
    def floating(self) -> bool:
        return self.kind in floating_letters()


def position_of(text: str | None) -> int:
    """The argument "3$" or "*3$" names; 0 for none, and for a plain width
    or precision ("3"), which is a number and names no argument."""
    if not (text or "").endswith("$"):
        return 0
    return int(text.strip("*$"))


def printf_conversion(match) -> Conversion:
    return Conversion(
        match.group(0),
        match["kind"],
        match["length"] or "",
        flags=match["flags"],
        width="*" if (match["width"] or "").startswith("*") else match["width"] or "",
        precision="*" if (match["precision"] or "").startswith("*") else match["precision"],
        position=position_of(match["position"]),
        width_position=position_of(match["width"]),
        precision_position=position_of(match["precision"]),
        span=match.span(),
    )


def parse_printf(text: str) -> list:
    """Every conversion of a printf format, %% and %m included, up to one
    this module does not know (kind "?"), which ends the list: what the
    arguments past it are is not known."""
    found, start = [], text.find("%")
    while start >= 0:
        match = patterns()["printf"].match(text, start)
        if match is None:
            unknown = patterns()["unknown"].match(text, start)
            return found + [Conversion(unknown.group(0), "?", span=unknown.span())]
        found.append(printf_conversion(match))
        start = text.find("%", match.end())
    return found


CONVERSIONS: dict = {}  # format -> its conversions, for the formats a program uses again and again


def printf_conversions(conversion: bytes) -> list:
    """The conversions of a printf format that take an argument, in the
    format's order."""
    if conversion not in CONVERSIONS:
        found = parse_printf(conversion.decode("latin-1"))
        CONVERSIONS[conversion] = [item for item in found if item.takes_argument]
    return CONVERSIONS[conversion]


def printf_arguments(conversions: list, positions: bool = True) -> list:
    """(the conversion, "width", "precision" or "value") of each argument a
    printf format takes, in the order they are passed: in turn, a star's
    before its conversion's; or, where the first conversion names its
    argument ("%2$s"), by the positions named, each once. Where what comes
    next is not known (a conversion not known, a position no conversion
    names, one that names none among those that do), the last is
    (that conversion, "rest"): the arguments from there on are not read.
    Without positions (msvcrt's printf, MinGW's), a conversion that names
    one is not known: the C library writes it as text."""
    if positions and conversions and conversions[0].position:
        return positional_arguments(conversions)
    found = []
    for item in conversions:
        if not item.known or (not positions and item.names_position):
            return found + [(item, "rest")]
        found += [(item, "width")] if item.star_width else []
        found += [(item, "precision")] if item.star_precision else []
        found.append((item, "value"))
    return found


def positional_arguments(conversions: list) -> list:
    taken, unknown = {}, None
    for item in conversions:
        if not item.known or not item.position:
            unknown = item
            break
        for role, position in (
            ("width", item.width_position),
            ("precision", item.precision_position),
            ("value", item.position),
        ):
            if position:
                taken.setdefault(position, (item, role))
            elif role != "value" and getattr(item, f"star_{role}"):
                unknown = unknown or item  # a star without its position, among positions
    found = []
    for position in range(1, max(taken, default=0) + 1):
        if position not in taken:
            return found + [(unknown or conversions[-1], "rest")]
        found.append(taken[position])
    return found + ([(unknown, "rest")] if unknown else [])


def scanf_conversions(conversion: bytes) -> list:
    """The conversions of a scanf format, each with whether it stores."""
    return [
        Conversion(
            m.group(0),
            m["kind"],
            m["length"] or "",
            width=m["width"] or "",
            position=position_of(m["position"]),
            suppressed=bool(m["suppress"]),
            allocates=bool(m["allocate"]),
            span=m.span(),
        )
        for m in patterns()["scanf"].finditer(conversion.decode("latin-1"))
        if m["kind"] != "%"
    ]


def integer_bytes(length: str, word: int, long_bytes: int = 0) -> int:
    """An integer's bytes by its length modifier: a long's are long_bytes
    where they are not a word's (4 on 64-bit Windows)."""
    if length.startswith("w"):
        return int(length.lstrip("wf")) // 8
    if length == "l" and long_bytes:
        return long_bytes
    return integer_bytes_of().get(length, 4) or word


def argument_bits(conversion: Conversion, word: int, long_bytes: int = 0) -> int:
    """How wide a printf integer argument travels: an int at the least, as
    the default promotions pass a char or a short."""
    return 8 * max(integer_bytes(conversion.length, word, long_bytes), 4)


def stored_width(conversion: Conversion, convention, word: int) -> int:
    """How many bytes a scanf conversion stores at its destination, by the
    convention's sizes; 0 for a string, which ends at its NUL."""
    if conversion.allocates or conversion.kind in "sS" or conversion.kind.startswith("["):
        return 0
    if conversion.kind in "cC":
        return int(conversion.width or 1) * (convention.wchar_bytes if conversion.wide else 1)
    if conversion.floating:
        if conversion.length in long_double_lengths():
            return convention.long_double_stored
        return 8 if conversion.length == "l" else 4
    if conversion.kind == "p":
        return word
    return integer_bytes(conversion.length, word, convention.long_bytes)


def as_signed(value: int, bits: int = 32) -> int:
    value &= (1 << bits) - 1
    return value - (1 << bits) if value >> (bits - 1) else value
