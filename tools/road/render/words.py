"""How the main job shows what it read: bytes as text and as hex, calls as the
C library received them, the platforms' bytes side by side with what
differs marked, and data-block's block by its labels. Pure functions of what
was read, so that they are tested on tables of cases."""

import os
import re

from road import kit
from road.model import compare


RESET = "\033[0m"
CHANGED = "\033[1;33m"  # a byte that differs, or a field main changed
LINE_BREAK = "\033[36m"  # carriage return and line feed


def use_colour(stream, environment=os.environ) -> bool:
    """Colour only on a terminal, and never with NO_COLOR set, whatever its value."""
    if "NO_COLOR" in environment:
        return False
    return hasattr(stream, "isatty") and stream.isatty()


def use_utf8(stream) -> bool:
    """A program's UTF-8 text shown as its letters: on a UTF-8 terminal only."""
    encoding = (getattr(stream, "encoding", "") or "").lower().replace("-", "").replace("_", "")
    return hasattr(stream, "isatty") and stream.isatty() and encoding == "utf8"


class Painter:
    def __init__(self, colour: bool, utf8: bool = False):
        self.colour = colour
        self.utf8 = utf8  # a program's UTF-8 text shown as its letters, not escaped

    def paint(self, text: str, style: str) -> str:
        return f"{style}{text}{RESET}" if self.colour and text else text

    def byte(self, value: int, changed: bool = False) -> str:
        text = f"{value:02x}"
        if changed:
            return self.paint(text, CHANGED) if self.colour else f"[{text}]"
        if value in (0x0D, 0x0A):
            return self.paint(text, LINE_BREAK)
        return text

    def hex_bytes(self, data: bytes, changed=()) -> str:
        if changed:
            return " ".join(self.byte(b, i in changed) for i, b in enumerate(data))
        shown = data.hex(" ")
        if self.colour and (0x0D in data or 0x0A in data):
            # Every byte is two digits between single spaces, so "0d" and
            # "0a" match whole bytes only.
            shown = shown.replace("0d", self.paint("0d", LINE_BREAK)).replace(
                "0a", self.paint("0a", LINE_BREAK)
            )
        return shown


ESCAPES = {0x0D: "\\r", 0x0A: "\\n", 0x00: "\\0", 0x5C: "\\\\", 0x22: '\\"'}
# A character of two to four bytes, well formed (no overlong form, no surrogate).
UTF8_LETTER = re.compile(
    rb"[\xc2-\xdf][\x80-\xbf]|\xe0[\xa0-\xbf][\x80-\xbf]|[\xe1-\xec\xee\xef][\x80-\xbf]{2}"
    rb"|\xed[\x80-\x9f][\x80-\xbf]|\xf0[\x90-\xbf][\x80-\xbf]{2}|[\xf1-\xf3][\x80-\xbf]{3}"
    rb"|\xf4[\x80-\x8f][\x80-\xbf]{2}"
)


# Each byte, as a latin-1 character, as C source writes it: one pass of
# str.translate for text with no UTF-8 letter to keep.
AS_C = [ESCAPES.get(b, chr(b) if 0x20 <= b < 0x7F else f"\\x{b:02x}") for b in range(256)]


def as_text(data: bytes, utf8: bool = False) -> str:
    """Bytes as C source writes them; with utf8, a printable character of
    UTF-8 as itself."""
    if not utf8 or data.isascii():
        return data.decode("latin-1").translate(AS_C)
    shown, at = [], 0
    while at < len(data):
        letter = UTF8_LETTER.match(data, at) if utf8 and data[at] >= 0x80 else None
        if letter and letter.group().decode("utf-8").isprintable():
            shown.append(letter.group().decode("utf-8"))
            at = letter.end()
            continue
        b = data[at]
        shown.append(ESCAPES.get(b, chr(b) if 0x20 <= b < 0x7F else f"\\x{b:02x}"))
        at += 1
    return "".join(shown)


# The most shown of a string or of a call's bytes; the rest is counted.
TEXT_LIMIT = 60
BYTES_LIMIT = 24


def cut_text(text: str, cut_by_tracer: bool = False, limit: int = TEXT_LIMIT, utf8: bool = False) -> str:
    """A string as C source writes it, cut for display with a mark that says
    how much more there is; with utf8, its UTF-8 characters as themselves,
    none cut in two."""
    if utf8:
        while limit < len(text) and 0x80 <= ord(text[limit]) < 0xC0 and ord(text[limit - 1]) >= 0x80:
            limit += 1
    part = text[:limit]
    shown = part.translate(AS_C) if not utf8 or part.isascii() else as_text(part.encode("latin-1"), utf8)
    if len(text) > limit:
        more = f"{len(text) - limit} more characters" + (
            ", and more past those read" if cut_by_tracer else ""
        )
        return f'"{shown}"… ({more})'
    return f'"{shown}"' + ("… (longer than the tracer reads)" if cut_by_tracer else "")


def universal_name(character: str) -> str:
    code = ord(character)
    if code < 0x80:
        return as_text(bytes([code]))
    return f"\\u{code:04x}" if code <= 0xFFFF else f"\\U{code:08x}"


def wide_text(text: str, cut_by_tracer: bool = False, limit: int = TEXT_LIMIT) -> str:
    """A wide string as C source writes it, L"…", a letter past ASCII by its
    universal character name, cut as cut_text cuts."""
    shown = "".join(map(universal_name, text[:limit]))
    if len(text) > limit:
        more = f"{len(text) - limit} more characters" + (", and more past those read" * cut_by_tracer)
        return f'L"{shown}"… ({more})'
    return f'L"{shown}"' + ("… (longer than the tracer reads)" if cut_by_tracer else "")


def char_text(value: int) -> str:
    """The int a %c or putchar received as the character it writes, its
    unsigned char; with the int where that is not the character itself."""
    byte = value & 0xFF
    shown = "'\\''" if byte == 0x27 else f"'{as_text(bytes([byte]))}'"
    return shown if value == byte else f"{value} ({shown})"


def wide_char_text(value: int) -> str:
    if value > 0x10FFFF or 0xD800 <= value <= 0xDFFF:
        return f"{value} (not a character)"
    quoted = {0x27: "\\'", 0x22: '"'}.get(value) or wide_text(chr(value))[2:-1]
    return f"L'{quoted}'"


def describe_one(argument, addresses: bool = True) -> str:
    """An argument as C source would write it; without addresses, an
    address that no symbol names is "0x…", for comparing across runs."""
    name = compare.short_name(argument.name)
    if argument.kind == "format":
        return cut_text(argument.text or "", argument.cut)
    if argument.kind in ("string", "wide-string"):
        text = (cut_text if argument.kind == "string" else wide_text)(argument.text or "", argument.cut)
        text += f" (as far as {argument.conversion} reads)" if argument.bounded else ""
        return f"{name} {text}" if name else text
    if argument.kind == "unreadable":
        return f"{argument.address or 0:#x} (unreadable)" if addresses else "0x… (unreadable)"
    if argument.kind == "char":
        return char_text(argument.value or 0)
    if argument.kind == "wide-char":
        return wide_char_text(argument.value or 0)
    if argument.kind == "long-double":
        text = argument.text or ""
        return text + "L" if text[-1:].isdigit() else text
    if argument.kind == "errno-message":
        return "%m (errno's message)"
    if argument.kind == "not-decoded":
        return f"(not decoded: {argument.conversion})"
    if argument.kind == "pointer":
        return f"&{name}" if name else (f"{argument.value or 0:#x}" if addresses else "0x…")
    if argument.kind == "stream":
        return name or (f"{argument.address or 0:#x}" if addresses else "0x…")
    if argument.kind == "double":
        if argument.value is None:
            return "(a double not read here)"
        return argument.text or repr(argument.value)
    if argument.kind == "number" and argument.name:
        return argument.name  # a constant by its name: setvbuf's _IOLBF
    return str(argument.value)


def shows_address(trace) -> bool:
    """A call's argument is shown as an address in the program's memory,
    which moves from run to run, or its bytes print one (%p); not a number
    the program passed where an address was wanted, which shows unreadable."""
    return any(
        argument.kind in ("pointer", "stream")
        and (argument.value or argument.address)
        and (argument.conversion.endswith("p") or describe_one(argument) != describe_one(argument, False))
        for call in trace.calls
        for argument in call.arguments
    )


def describe_call(call, addresses: bool = True) -> str:
    return f"{call.function}({', '.join(describe_one(a, addresses) for a in call.arguments)})"


def describe_result(call) -> str:
    if not call.returned:
        return "no return"
    if call.function == "fgets":
        return "the buffer" if call.result else "null"
    return str(call.result)


def cut_bytes(data: bytes, more: int, painter: "Painter", limit: int = BYTES_LIMIT) -> str:
    if not data and more > 0:
        return f"({plural(more, 'byte')} not read)"  # none kept: not a long run cut short
    shown = painter.hex_bytes(data[:limit])
    rest = len(data) - limit + more if len(data) > limit else more
    return shown + (f" … ({plural(rest, 'more byte')})" if rest > 0 else "")


def made_by(call) -> str:
    """The kit's routine that made a call, or who called the C library directly."""
    if call.routine:
        return call.routine
    if call.tail_call:
        return f"reached by a tail call from {call.caller or 'a function the job cannot name'}"
    if call.through:
        return f"{call.caller or 'an unnamed function'} called {call.through}"
    return f"{call.caller or 'an unnamed function'} called {call.function} directly"


def changed_positions(reference: bytes, data: bytes, lookahead: int = 8):
    """The positions in data of the bytes that are not reference's. Walks
    both in step; where they part, takes the shortest run of bytes inserted
    into data, or missing from it, that brings them back in step within a
    few bytes, and marks a byte that is neither as replaced. A carriage
    return put before a line feed is the one marked (0d 0a becomes
    0d [0d] 0a), and a long output is marked in time linear in its length."""
    changed, i, j = set(), 0, 0
    while j < len(data):
        if i < len(reference) and reference[i] == data[j]:
            i, j = i + 1, j + 1
            continue
        inserted = next(
            (
                k
                for k in range(1, lookahead + 1)
                if i < len(reference) and j + k < len(data) and data[j + k] == reference[i]
            ),
            0,
        )
        missing = next(
            (k for k in range(1, lookahead + 1) if i + k < len(reference) and reference[i + k] == data[j]), 0
        )
        if inserted and (not missing or inserted <= missing):
            changed.update(range(j, j + inserted))
            j += inserted
        elif missing:
            i += missing
        else:
            changed.add(j)
            i, j = i + 1, j + 1
    return changed


def no_return_words(call, stopped_by_job: bool = False) -> str:
    """Why a call that did not return never did; "" for one that returned.
    The job's stop comes first: its SIGKILL is no stop gdb sees, and the
    signal the tracer last saw may be one the program had caught."""
    if call.returned:
        return ""
    if stopped_by_job:
        return "no return: the job stopped the program inside this call"
    if call.signal:
        return f"no return: killed by {call.signal} inside this call"
    return "no return: the program ended inside this call"


# A call whose thread could not run alone: its bytes are among others'.
NOT_TOLD_APART = "bytes not told apart: another thread's call ran at once"


def source_names(trace) -> dict:
    """Each source file the calls name, as a line of the report shows it:
    one of the kit's tree relative to it, any other relative to the folder
    that holds all the program's own (a.cpp, include/a.hpp)."""
    return source_names_of(trace.calls)


def source_names_of(calls) -> dict:
    paths = sorted({call.source for call in calls if call.line})
    root = kit.ROOT + os.sep
    own = [path for path in paths if not path.startswith(root) and os.path.isabs(path)]
    folder = os.path.commonpath([os.path.dirname(path) for path in own]) if own else ""
    names = {}
    for path in paths:
        if path.startswith(root):
            names[path] = os.path.relpath(path, kit.ROOT)
        elif folder and path in own:
            names[path] = os.path.relpath(path, folder)
        else:
            names[path] = path
    return names


def line_of(call, names: dict) -> str:
    """A call's line as the report shows it, main.cpp:7; "" for none."""
    return f"{names.get(call.source, call.source)}:{call.line}" if call.line else ""


class Described:
    """describe_call, each argument shown once however many calls share it
    (a conversion string's): keyed by id(), for the drawing of one trace,
    which holds every argument while it is drawn."""

    LIMIT = 4096

    def __init__(self):
        self.shown: dict = {}  # id(argument) -> the argument as C source writes it

    def described(self, call) -> str:
        shown = self.shown
        parts = [
            str(argument.value)
            if argument.kind == "number" and not argument.name
            else shown.get(id(argument)) or self.shown_once(argument)
            for argument in call.arguments
        ]
        return f"{call.function}({', '.join(parts)})"

    def shown_once(self, argument) -> str:
        if len(self.shown) >= self.LIMIT:
            self.shown.clear()
        text = self.shown[id(argument)] = describe_one(argument)
        return text

    def width(self, call) -> int:
        """The width of described(call) on the screen, its text not made: a
        number's digits, and each other argument's text as shown once."""
        shown, arguments = self.shown, call.arguments
        width = len(call.function) + 2 + 2 * max(len(arguments) - 1, 0)
        for argument in arguments:
            if argument.kind == "number" and not argument.name:
                width += len(str(argument.value))
            else:
                width += shown_length(shown.get(id(argument)) or self.shown_once(argument))
        return width


class CallCells:
    """Each call's row of the calls table, its work done once a distinct call
    and once a distinct part: the decoder gives calls alike in everything
    one record, and calls alike in all but their values share who made
    them, their line and their unchanged arguments. The caches are keyed
    by id(), which stays an object's own while the trace that holds it is
    drawn, and each is emptied when full, so that they hold a few shapes'
    worth, however long the run."""

    LIMIT = 4096

    def __init__(self, trace, painter: Painter, stopped_by_job: bool = False, lines: bool = False):
        self.painter = painter
        self.stopped_by_job = stopped_by_job
        self.lines = lines
        self.threaded = len(trace.threads) > 1
        self.names = source_names(trace) if lines else {}
        self.rows: dict = {}  # id(call) -> its row
        described = Described()
        self.described, self.described_width = described.described, described.width
        self.made: dict = {}  # who made a call and its line -> those cells
        self.made_widths: dict = {}  # those cells -> their widths on the screen

    def row(self, call) -> tuple:
        rows = self.rows
        found = rows.get(id(call))
        if found is None:
            if len(rows) >= self.LIMIT:
                rows.clear()
            found = rows[id(call)] = self.new_row(call)
        return found

    def made_cells(self, call) -> tuple:
        key = (call.routine, call.tail_call, call.caller, call.through, call.function, call.source, call.line)
        made = self.made.get(key)
        if made is None:
            if len(self.made) >= self.LIMIT:
                self.made.clear()
            made = (made_by(call), line_of(call, self.names)) if self.lines else (made_by(call),)
            self.made[key] = made
        return made

    def widths(self, call) -> list:
        """The widths on the screen of a call's row, without making the
        row where its bytes are short enough to show whole (most calls):
        the digits of its hex and of its result counted, not shown. Colour
        codes take no width: a painted row measures as a plain one."""
        produced = call.produced
        if (
            produced is None
            or call.more
            or len(produced) > BYTES_LIMIT
            or call.reads
            or not call.returned
            or not call.told_apart
        ):
            return [shown_length(cell) for cell in self.new_row(call)]
        made = self.made_cells(call)
        made_widths = self.made_widths.get(made)
        if made_widths is None:
            if len(self.made_widths) >= self.LIMIT:
                self.made_widths.clear()
            made_widths = self.made_widths[made] = [shown_length(cell) for cell in made]
        shown = 3 * len(produced) - 1 if produced else len("(none)")
        widths = [*made_widths, self.described_width(call), shown, len(describe_result(call))]
        return [len(str(call.thread)), *widths] if self.threaded else widths

    def new_row(self, call) -> tuple:
        made = self.made_cells(call)
        if not call.returned:
            row = (*made, self.described(call), no_return_words(call, self.stopped_by_job), "")
            return (str(call.thread), *row) if self.threaded else row
        painter = self.painter
        if call.reads:
            shown = (
                "nothing stored"
                if call.stored is None
                else "stored " + cut_bytes(call.stored, call.more, painter)
            )
            if call.function in ("getchar", "getc", "fgetc"):  # the byte read is the result
                shown = "returned EOF" if call.result < 0 else f"returned {call.result & 0xFF:02x}"
        elif not call.told_apart:
            shown = NOT_TOLD_APART
        elif call.produced is None:
            shown = "(not read)"
        elif call.produced or call.more:
            produced = call.produced
            shown = (
                painter.hex_bytes(produced)
                if not call.more and len(produced) <= BYTES_LIMIT
                else cut_bytes(produced, call.more, painter)
            )
        else:
            shown = "(none)"
        row = (*made, self.described(call), shown, describe_result(call))
        return (str(call.thread), *row) if self.threaded else row


def call_rows(trace, painter: Painter, stopped_by_job: bool = False, lines: bool = False):
    """One row a C library call: the routine that made it, or who called the
    C library directly, the call as the C library received it, the bytes it
    produced or stored, and its result; with its thread first where the
    program ran more than one, and with lines, its source line after who
    made it. A call the program never returned from says why in place of
    its bytes and result."""
    cells = CallCells(trace, painter, stopped_by_job, lines)
    return [cells.row(call) for call in trace.calls]


def call_table(trace, painter: Painter, stopped_by_job: bool = False, lines: bool = False, indent="    "):
    """The lines of table(call_rows(...), call_header(...)), made as they
    are wanted: the columns' widths are found in a first pass over the
    calls, which keeps the rows of the first HELD calls, and each later
    call's row is made again as its line is, so that the rows of a long
    run are never held together."""
    cells = CallCells(trace, painter, stopped_by_job, lines)
    header = call_header(trace, lines, cells.threaded)
    widths = [shown_length(cell) for cell in header]
    rows, new_row, limit, held = cells.rows, cells.new_row, cells.LIMIT, []
    measured: dict = {}  # id(call) -> None, for the records many calls share past the rows held
    for call in trace.calls:
        if len(held) >= HELD:
            # Its row is made again in the second pass: here only its widths.
            if id(call) not in measured and id(call) not in rows:
                if len(measured) >= limit:
                    measured.clear()
                measured[id(call)] = None
                widths = list(map(max, widths, cells.widths(call)))
            continue
        found = rows.get(id(call))
        if found is None:
            if len(rows) >= limit:
                rows.clear()
            found = rows[id(call)] = new_row(call)
            lengths = map(shown_length, found) if "\033" in "".join(found) else map(len, found)
            widths = list(map(max, widths, lengths))
        held.append(found)
    yield table_line(header, widths, indent)
    # Every cell but the last padded to its column's width, in one format:
    # the last one's padding would be stripped with the line's end.
    shape = indent + "  ".join([*(f"{{:<{width}}}" for width in widths[:-1]), "{}"])
    lines_of: dict = {}  # id(call) -> its line, for the records many calls share
    for index, call in enumerate(trace.calls):
        line = lines_of.get(id(call))
        if line is None:
            if len(lines_of) >= limit:
                lines_of.clear()
            found = held[index] if index < HELD else new_row(call)
            if "\033" in "".join(found):
                line = table_line(found, widths, indent)
            else:
                line = shape.format(*found).rstrip()
            lines_of[id(call)] = line
        yield line


# The rows the calls table's first pass keeps for its second: a run's first
# calls, the whole of most runs, in a few MB at most.
HELD = 20000


COLOUR_CODE = re.compile(r"\033\[[0-9;]*m")


def shown_length(cell: str) -> int:
    """A cell's width on the screen: colour codes take none."""
    return len(COLOUR_CODE.sub("", cell)) if "\033" in cell else len(cell)


def table_line(row, widths, indent="    ") -> str:
    """A row with each cell but the last padded to its column's width: the
    last one's padding would be stripped with the line's end. Cells past
    the columns are not shown."""
    row = row[: len(widths)]
    cells = [
        cell if length == width else cell + " " * (width - length)
        for cell, width, length in zip(row[:-1], widths, map(shown_length, row[:-1]))
    ]
    cells.append(row[-1])
    return (indent + "  ".join(cells)).rstrip()


def call_header(trace, lines: bool = False, threaded=None) -> tuple:
    """threaded: whether the trace ran more than one thread, where known
    already (finding it out walks every call)."""
    header = ("made by", "line", "the C library received", "bytes", "result")
    header = header if lines else header[:1] + header[2:]
    threaded = len(trace.threads) > 1 if threaded is None else threaded
    return ("thread", *header) if threaded else header


def table(rows, header, indent="    ") -> list:
    """Columns as wide as their widest cell, colour codes not counted."""
    widths = [max(shown_length(row[i]) for row in [header, *rows]) for i in range(len(header))]
    return [table_line(row, widths, indent) for row in [header, *rows]]


def plural(count: int, noun: str) -> str:
    return f"{count} {noun}{'' if count == 1 else 's'}"


# The most bytes a line of the side by side shows; the rest are counted.
SUMMARY_BYTES_LIMIT = 64


def platform_rows(reference: bytes, results, painter: Painter, limit: int = SUMMARY_BYTES_LIMIT):
    """results: [(preset, title, bytes or None, note)]. Bytes that are not
    the reference's are marked (none where there is no reference); past
    limit, counted."""
    rows = []
    for preset, title, data, note in results:
        if data is None:
            rows.append((preset, title, note))
            continue
        shown = "(nothing)"
        if data:
            rest = len(data) - limit
            marked = set() if reference is None else changed_positions(reference, data)
            shown = painter.hex_bytes(data[:limit], marked)
            shown += f" … ({plural(rest, 'more byte')})" if rest > 0 else ""
        rows.append((preset, title, shown + (f"  {note}" if note else "")))
    return rows
