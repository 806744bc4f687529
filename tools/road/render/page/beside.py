"""The page's platforms side by side: one column a preset, this machine's
first, and a row a program: the bytes that reach the file, those that
differ from this machine's marked; then the calls against this machine's,
row by row where they differ, the block by its labels and what could not
be read. In the text report's words, from the model alone."""

from road.model import compare
from road import kit
from road.render import words as render, block as render_block
from road.render import side_by_side

BYTES_SHOWN = 512  # the most bytes a cell shows; the rest are counted
PLAIN = render.Painter(False)


def byte_cell(reference, data, note: str) -> dict:
    """A program's bytes on one platform, each marked where it is not this
    machine's; None for bytes not read, with the note that says why."""
    if data is None:
        return {"cells": None, "more": 0, "note": note}
    marked = set() if reference is None else render.changed_positions(reference, data)
    cells = [(f"{b:02x}", i in marked) for i, b in enumerate(data[:BYTES_SHOWN])]
    more = max(len(data) - BYTES_SHOWN, 0)
    return {"cells": cells, "more": more, "more_words": render.plural(more, "more byte"), "note": note}


def platform_bytes(column, native) -> dict:
    """A program's cell in a platform's column, as the text's side by side notes it."""
    reference = None if native.not_built else native.out
    report = next((p for p in column.programs if p.name == native.name), None)
    if report is None:
        return byte_cell(None, None, "; ".join(side_by_side.column_notes(column)))
    if report.not_built:
        return byte_cell(None, *side_by_side.built_or_not(report, ""))
    return byte_cell(reference, report.out, side_by_side.platform_note(column, report, native))


def platform_calls(column, native) -> tuple:
    """(words, the rows that differ) of a program's calls on a platform,
    against this machine's."""
    report = next((p for p in column.programs if p.name == native.name), None)
    if report is not None and report.not_built:
        return "did not build", [], ""
    if not side_by_side.traced_well(report) or (native.trace is None and not native.not_built):
        return "not read", [], ""
    calls, system = report.trace.calls, system_words(column, report)
    if native.not_built:
        words = f"{render.plural(len(calls), 'call')}, " + side_by_side.written_words(report.trace)
        return read_by(words, report), [], system
    # A run let go at its first thread is compared up to it.
    let_go = bool(report.trace.thread_started)
    reference = native.trace.calls[: len(calls)] if let_go else native.trace.calls
    alike = compare.same_calls(calls, reference)
    words = f"{render.plural(len(calls), 'call')}" + (" before its first thread" if let_go else "")
    words += f", {'as natively' if alike else 'NOT as natively'}, "
    words += "the rest untraced" if let_go else side_by_side.written_words(report.trace)
    rows = side_by_side.differing_rows(native.name, calls, reference, limit=len(calls) + len(reference))
    return read_by(words, report), rows, system


def read_by(words: str, report) -> str:
    """A cell's words with what read its calls: each platform's reader is its own."""
    return f"{words}; read by {report.reader}"


def system_words(column, report) -> str:
    """A Windows program's writes that reached the system, as the text's
    side by side counts them."""
    system = [write for write in report.trace.system_writes if not write.failed]
    if not column.windows or not system:
        return ""
    return (
        f"{render.plural(len(system), 'write')} of {render.plural(sum(w.length for w in system), 'byte')} "
        "reaching the system through kernelbase: " + side_by_side.joined_bytes(system)
    )


def native_calls(native) -> tuple:
    if native.not_built:
        return "did not build", [], ""
    if native.trace is None:
        return "not read", [], ""
    words = f"{render.plural(len(native.trace.calls), 'call')}, " + side_by_side.written_words(native.trace)
    return read_by(words, native), [], ""


def only_here(side, natives) -> list:
    """This machine's programs that no platform beside has: named as
    executables beside sources, which the text's side by side leaves out.
    Where a platform's programs could not all be read, none is taken for one."""
    shown = [column for column in side.columns if not column.not_shown]
    present = {report.name for column in shown for report in column.programs}
    if not present or any(column.notes for column in shown):
        return []
    return [native.name for native in natives if native.name not in present]


def block_words(programs) -> str:
    block = next((p.block for p in programs if p.block_wanted and p.block), None)
    return render_block.block_changes(block) if block else ""


def left_out(side) -> list:
    """One line for the platforms not shown, each reason once with the
    presets it holds for: a column of "not shown" would push the shown
    ones off the screen."""
    reasons = {}
    for column in side.columns:
        if column.not_shown:
            reasons.setdefault(column.not_shown, []).append(column.preset)
    return [f"not shown: {why}: {', '.join(presets)}" for why, presets in reasons.items()]


def view(side, natives) -> dict:
    """The columns, this machine's first, and the rows of bytes and of calls;
    the platforms left out named in a line, not given a column."""
    here_only = only_here(side, natives)
    natives = [native for native in natives if native.name not in here_only]
    shown = [column for column in side.columns if not column.not_shown]
    columns = [{"preset": side.native, "title": side.native_title, "not_shown": "", "notes": []}]
    columns += [
        {
            "preset": c.preset,
            "title": c.title,
            "not_shown": "",
            "notes": side_by_side.column_notes(c),
        }
        for c in shown
    ]
    columns[0]["block"] = block_words(natives)
    for entry, column in zip(columns[1:], shown):
        entry["block"] = block_words(column.programs)
    byte_rows, call_rows = [], []
    for native in natives:
        mine = byte_cell(
            None,
            *side_by_side.built_or_not(native, "" if native.not_built else side_by_side.ending_note(native)),
        )
        byte_rows.append((native.name, [mine] + [platform_bytes(c, native) for c in shown]))
        if native.name != kit.BLOCK_PROGRAM and shown:
            calls = [platform_calls(c, native) for c in shown]
            call_rows.append((native.name, [native_calls(native)] + calls))
    return {
        "heading": side_by_side.side_by_side_heading(side.native_title, PLAIN),
        "columns": columns,
        "bytes": byte_rows,
        "calls": call_rows,
        "with_block": side.with_block and bool(shown),
        "with_notes": any(column["notes"] for column in columns),
        "left_out": left_out(side),
        "only_here": (side_by_side.only_here_lines(here_only) or [""])[0].strip(),
    }
