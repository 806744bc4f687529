"""How the text report draws the runtime's machine code on one platform: per
routine a heading that says what it reaches and calls, then its
instructions, each that loads a slot, makes the routine's call or makes the
platform's own call marked by that word, and what breaks the rule. Pure
functions of what road.kit.machine_code read."""

import re
from collections import Counter

from road.render.words import CHANGED, Painter, table

HEADER = ("address", "mark", "instruction", "reaches", "relocations")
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


def routine_lines(code, painter: Painter) -> list:
    lines = [f"  {heading(code)}"]
    if code.instructions:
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
