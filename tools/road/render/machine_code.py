"""How the text report draws the runtime's machine code on one platform: per
routine a heading that says what it reaches and calls, then its
instructions, each that loads a slot, makes the routine's call or makes the
platform's own call marked by that word, and what breaks the rule. Pure
functions of what road.kit.machine_code read."""

import os
import re
from collections import Counter

from road import kit
from road.model import source_files
from road.render.words import CHANGED, Painter, table

HEADER = ("address", "mark", "instruction", "reaches", "relocations")
LINKED_HEADER = ("address", "mark", "instruction", "reaches")
UNLINKED = (
    "linked into none of the kit's programs built: the library's code, from its address 0, "
    "its calls not yet resolved"
)
TIMES = {1: "", 2: " twice"}


def extra_targets(code) -> list:
    return list(dict.fromkeys(i.target for i in code.instructions if i.role == "extra"))


def heading(code) -> str:
    """print_int: its slot loads, then printf; the platform's own calls
    named after it, with how many times where more than once."""
    if not code.instructions:
        return f"{code.routine}: not found"
    extras = extra_targets(code)
    own = [target for target in code.calls if target not in extras]
    said = " then ".join(own) if own else "no call of its own"
    if any(i.role == "slot" for i in code.instructions):
        said = f"its slot loads, then {said}"
    if extras:
        counted = Counter(target for target in code.calls if target in extras)
        named = " and ".join(f"{t}{TIMES.get(counted[t], f' {counted[t]} times')}" for t in extras)
        said += f", with the platform's own {named}"
    return f"{code.routine}: {said}"


def instruction_rows(code) -> list:
    return [
        (
            f"{instruction.address:x}",
            instruction.role,
            re.sub(r"\s+", " ", instruction.text),
            instruction.target,
            ", ".join(instruction.relocations),
        )
        for instruction in code.instructions
    ]


def in_the_kit(path: str) -> str:
    """A path within the kit's tree relative to it, any other as given."""
    inside = os.path.abspath(path).startswith(kit.ROOT + os.sep)
    return os.path.relpath(path, kit.ROOT) if inside else path


def source_line_words(instruction, program: str, texts: dict) -> str:
    """The line an instruction's code comes from, and its text where the
    file can be read as the program was built from it."""
    if instruction.source not in texts:
        texts[instruction.source] = source_files.source_text(instruction.source, program)
    lines, note = texts[instruction.source]
    shown = f"{in_the_kit(instruction.source)}:{instruction.line}"
    if note or instruction.line > len(lines):
        return f"{shown}  ({note or 'the file has fewer lines now'})"
    return f"{shown}  {lines[instruction.line - 1].strip()}"


def linked_lines(code) -> list:
    """The routine as its program links it, each new source line before
    the instructions of its code."""
    rows = [(f"{i.address:x}", i.role, re.sub(r"\s+", " ", i.text), i.target) for i in code.linked]
    drawn = table(rows, LINKED_HEADER, indent="      ")
    lines = [
        f"      as linked into {in_the_kit(code.linked_into)}"
        + (f": no source lines, {code.no_lines}" if code.no_lines else ""),
        drawn[0],
    ]
    texts, last = {}, None
    for instruction, line in zip(code.linked, drawn[1:]):
        place = (instruction.source, instruction.line)
        if instruction.line and place != last:
            lines.append("        " + source_line_words(instruction, code.linked_into, texts))
        last = place if instruction.line else last
        lines.append(line)
    return lines


def routine_lines(code, painter: Painter) -> list:
    lines = [f"  {heading(code)}"]
    if code.linked:
        lines += linked_lines(code)
    elif code.instructions:
        lines.append(f"      {UNLINKED}")
        lines += table(instruction_rows(code), HEADER, indent="      ")
    if code.extra:
        lines.append(f"      the platform's own: {code.extra}")
    for finding in code.findings:
        said = finding.removeprefix(f"{code.routine}: ")
        lines.append("      " + painter.paint(f"breaks the rule: {said}", CHANGED))
    return lines


def lines(code, painter: Painter) -> list:
    """A platform's runtime, routine by routine, or why it was not read."""
    shown = [f"The runtime's machine code on {code.preset}: {code.title}"]
    if code.not_read:
        return shown + [f"  not read: {code.not_read}"]
    for routine in code.routines:
        shown += routine_lines(routine, painter)
    return shown
