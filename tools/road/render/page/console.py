"""What the screen shows, for the page's console pane: the bytes that
reached the system on standard output and error, in the order they came,
each at the step its write happened (on Windows, the writes that reached
the system); and, for a run at a terminal, each line of the input echoed
at the step of the read that first took of it, as a terminal echoes what
is typed. The script draws them as a terminal would, obeying only line
breaks, carriage returns and tabs. Pure functions of the model."""

from road.model import input_accounting
from road.render.page import steps, tables

# The most bytes the pane is given, from the run's start; past them the
# pane says how many more came, as a strip counts those it does not hold.
HELD = 64 * 1024
STANDARD = {1: "o", 2: "e"}  # the descriptors a terminal shows: stdout, stderr


def at_terminal(report) -> bool:
    """Whether the run's standard streams were a terminal; False where the
    model does not say."""
    return bool(getattr(report, "terminal", False))


def system_pieces(trace) -> list:
    """Windows: what reached the system on stdout's and stderr's handles."""
    found = []
    kinds = {name: kind for name, kind in (("stdout", "o"), ("stderr", "e"))}
    for name, _, numbers in steps.system_groups(trace):
        if name not in kinds:
            continue
        for number in numbers:
            write = trace.system_writes[number - 1]
            if write.failed:
                continue
            encoding = "utf-16le" if write.function == "WriteConsoleW" else "utf-8"
            step = tables.write_step(write, len(trace.calls))
            found.append((number, [step, kinds[name], write.data.hex(), write.more, encoding]))
    return [piece for _, piece in sorted(found, key=lambda pair: pair[0])]


def write_pieces(trace) -> list:
    found = []
    for write in trace.writes:
        if write.descriptor not in STANDARD or not write.written:
            continue
        data = write.data[: write.written]
        more = write.written - len(data)
        step = tables.write_step(write, len(trace.calls))
        found.append([step, STANDARD[write.descriptor], data.hex(), more, "utf-8"])
    return found


def echoed(report) -> tuple:
    """([step, "i", hex, 0, "utf-8"] of each line of the input, at the step
    of the first read that took of it; the words for what could not be
    echoed, or "")."""
    trace, given = report.trace, report.input
    lines, start = [], 0
    while start < len(given):
        end = given.find(b"\n", start)
        end = len(given) if end < 0 else end + 1
        lines.append((start, end))
        start = end
    found, echoed_to = [], 0
    for number, call in enumerate(trace.calls, 1):
        if not input_accounting.reads_stdin(call):
            continue
        if call.input_from is None or call.input_to is None:
            if echoed_to < len(given):
                return (
                    found,
                    f"what was typed is not shown from call {number} on: its place in the input is not known",
                )
            break
        for line_start, line_end in lines:
            if line_end > echoed_to and line_start < call.input_to and line_end > call.input_from:
                found.append([number, "i", given[line_start:line_end].hex(), 0, "utf-8"])
                echoed_to = line_end
    return found, ""


def console_data(report) -> dict:
    """The pane's data: its pieces in the order they reached the screen, at
    their steps; whether the run was at a terminal; what is not shown."""
    trace = report.trace
    pieces = system_pieces(trace) if trace.windows else write_pieces(trace)
    note = ""
    terminal = at_terminal(report)
    if terminal and report.input:
        typed, note = echoed(report)
        # Within a read's step the echo comes last: the C library writes what
        # stdout holds before it reads from a terminal, and the line is typed
        # after the prompt.
        pieces = sorted(pieces + typed, key=lambda piece: (piece[0], piece[1] == "i"))
    held, kept = 0, []
    for piece in pieces:
        if held >= HELD:
            break
        kept.append(piece)
        held += len(piece[2]) // 2
    rest = pieces[len(kept) :]
    return {
        "p": kept,
        # From this step on the screen shows more than the page holds: said, not drawn.
        "cut_step": rest[0][0] if rest else None,
        "cut": sum(len(piece[2]) // 2 + piece[3] for piece in rest),
        "terminal": terminal,
        "note": note,
    }
