"""The platforms side by side, in the text's words: each preset's bytes
beside this machine's with the bytes that differ marked, its calls and
writes summed up against this machine's, and the block's changes. The
page's side by side draws the same rows (page.beside)."""

from road import kit
from road.model import compare
from road.render import words, block as render_block, text
from road.render.words import plural


COLUMN = 17  # the width of a preset's column in the side by side


def side_by_side_heading(native_title: str, painter) -> list:
    return [
        "The platforms side by side: the bytes that reach a file, the calls, and the block",
        f"  marked: bytes that differ from {native_title}'s" + ("" if painter.colour else ", in [ ]"),
    ]


def not_shown_lines(columns) -> list:
    left_out = [column for column in columns if column.not_shown]
    if not left_out:
        return []
    return ["  not shown:"] + [
        f"    {column.preset:<{COLUMN}} {column.title}: {column.not_shown}" for column in left_out
    ]


def column_notes(column) -> list:
    """What could not be read of a platform: its block, then the rest."""
    block = next((p for p in column.programs if p.block_wanted), None)
    notes = [f"block not read: {block.no_block.splitlines()[0]}"] if block and block.block is None else []
    return notes + list(column.notes)


def byte_lines(side, native_reports, painter) -> list:
    lines = []
    shown = [column for column in side.columns if not column.not_shown]
    for native in native_reports:
        lines.append(f"  {native.name}")
        native_note = "" if native.not_built else ending_note(native)
        results = [(side.native, side.native_title, *built_or_not(native, native_note))]
        for column in shown:
            report = next((p for p in column.programs if p.name == native.name), None)
            if report is None:
                results.append((column.preset, column.title, None, "; ".join(column_notes(column))))
                continue
            if report.not_built:
                results.append((column.preset, column.title, *built_or_not(report, "")))
                continue
            results.append((column.preset, column.title, report.out, platform_note(column, report, native)))
        lines += words.table(
            words.platform_rows(None if native.not_built else native.out, results, painter),
            ("preset", "platform", "bytes in the file"),
            indent="    ",
        )
    return lines


def in_text_mode(report, native) -> bool:
    """Whether a Windows program's file holds what it handed the C runtime,
    each 0a become 0d 0a: its own _write calls' bytes where they were read
    whole, else this machine's bytes."""
    writes = [w for w in report.trace.writes if w.descriptor == 1] if report.trace else []
    handed = b"".join(w.data for w in writes) if writes and not any(w.more for w in writes) else native.out
    return b"\n" in handed and report.out == handed.replace(b"\n", b"\r\n")


TEXT_MODE = "text mode: each 0a reaches the file as 0d 0a"


def platform_note(column, report, native) -> str:
    """What a platform's row of bytes says beside them: how the run ended,
    where not with status 0, and Windows text mode, where it made them."""
    note = ending_note(report)
    if column.windows and in_text_mode(report, native):
        note = (note + "; " if note else "") + TEXT_MODE
    return note


def ending_note(report) -> str:
    """How a run ended, where not with status 0."""
    status = text.exit_words(report.ending)
    return "" if status == "0" else (status if report.ending.exception else f"exit status {status}")


def built_or_not(report, note: str) -> tuple:
    """(bytes, note) of a report's row: no bytes, and why, for a source that did not build."""
    if report.not_built:
        return None, f"did not build: {report.not_built}"
    return report.out, note


def call_words(call) -> str:
    """A call as the C library received it, its stack addresses left out."""
    described = words.describe_call(call, addresses=False)
    return f"{words.made_by(call)}  {described} -> {words.describe_result(call)}"


def bytes_words(call) -> str:
    """The bytes a call produced and stored: where two calls' words are the
    same, what differs is there (a line break's bytes, a byte order)."""
    produced = f", produced {call.produced.hex(' ')}" if call.produced is not None else ""
    stored = f", stored {call.stored.hex(' ')}" if call.stored is not None else ""
    return produced + stored


def both_words(theirs, ours) -> tuple:
    """The words of a platform's call and this machine's, with their bytes
    where the words alone are the same."""
    mine = call_words(theirs) if theirs else "(no call)"
    here = call_words(ours) if ours else "(no call)"
    if theirs and ours and mine == here:
        mine, here = mine + bytes_words(theirs), here + bytes_words(ours)
    return mine, here


def differing_rows(name: str, calls, reference, limit: int = 5) -> list:
    """The calls of a platform that are not this machine's, row by row."""
    lines = [
        f"{name} call {number}: {mine}; here: {here}"
        for number, mine, here in (
            (number, *both_words(theirs, ours))
            for number, theirs, ours in compare.differing(calls, reference)
        )
    ]
    return lines[:limit] + ([f"{name}: {len(lines) - limit} more calls differ"] if len(lines) > limit else [])


def traced_well(report) -> bool:
    return report is not None and report.trace is not None and report.trace.complete


def written_words(trace) -> str:
    """The writes of a run and their bytes: past a bound, the whole run's as
    the kernel counted them, or that they were not counted."""
    writes = trace.writes
    traced = f"{plural(len(writes), 'write')} of {plural(sum(w.written for w in writes), 'byte')}"
    if trace.thread_started:
        return f"{traced} traced before its first thread, the rest not counted"
    if not trace.bound:
        return traced
    if trace.totals is None:
        return f"{traced} traced (--max-calls), the rest not counted"
    return f"{plural(trace.totals.writes, 'write')} of {plural(trace.totals.bytes, 'byte')} (--max-calls)"


def joined_bytes(writes, limit: int = words.SUMMARY_BYTES_LIMIT) -> str:
    """Every write's bytes as one run, up to the first write the tracer cut:
    what follows it is counted, not shown."""
    shown = b""
    for write in writes:
        shown += write.data
        if write.more:
            break
    more = sum(w.length for w in writes) - len(shown)
    return words.cut_bytes(shown, more, words.Painter(False), limit)


def call_summary_lines(side, native_reports) -> list:
    lines = [
        "  calls and write(2), read by the recorder inside each program where it serves (natively, under "
        "qemu-user and under Wine), else by the platform's gdb; on Windows that is gdb-multiarch through "
        "Wine's debugger (winedbg --gdb)"
    ]
    natives = {report.name: report for report in native_reports if report.name != kit.BLOCK_PROGRAM}
    for column in (c for c in side.columns if not c.not_shown):
        lines += column_summary_lines(column, natives)
    return lines


def column_summary_lines(column, natives: dict) -> list:
    """A preset's programs' calls against this machine's, and on Windows
    what reached the system."""
    pad = f"    {'':<{COLUMN}} "
    reports = {report.name: report for report in column.programs}
    parts, rows = [], []
    for name, native in natives.items():
        part, differing = calls_against(name, reports.get(name), native)
        parts.append(part)
        rows += [pad + line for line in differing]
    lines = [f"    {column.preset:<{COLUMN}} " + "; ".join(parts), *rows]
    for report in (reports.get(name) for name in natives):
        if column.windows and traced_well(report) and report.trace.system_writes:
            system = [write for write in report.trace.system_writes if not write.failed]
            lines.append(
                f"{pad}{report.name}: {plural(len(system), 'write')} of "
                f"{plural(sum(w.length for w in system), 'byte')} reaching the system through "
                "kernelbase: " + joined_bytes(system)
            )
    first = reports.get(next(iter(natives), ""))
    if column.windows and first is not None and not first.real_run:
        lines.append(
            f"{pad}the traced run: Wine's debugger gives the program a console of its own, "
            "with no standard input; the bytes above come from a run of their own"
        )
    return lines


def calls_against(name: str, report, native) -> tuple:
    """(a program's calls on a preset in words, the rows where they differ
    from this machine's)."""
    if report is not None and report.not_built:
        return f"{name}: did not build", []
    if not traced_well(report):
        return f"{name}: not read", []
    if native.not_built:
        return f"{name}: {plural(len(report.trace.calls), 'call')}, " + written_words(report.trace), []
    if native.trace is None:
        return f"{name}: not read", []
    calls, reference = report.trace.calls, native.trace.calls
    if report.trace.thread_started:
        # Its calls after the first thread went untraced: only those before compare.
        alike = compare.same_calls(calls, reference[: len(calls)])
        words_of = (
            f"{name}: {plural(len(calls), 'call')} before its first thread"
            f"{', as natively' if alike else ', NOT as natively'}, the rest untraced"
        )
        return words_of, [] if alike else differing_rows(name, calls, reference[: len(calls)])
    alike = compare.same_calls(calls, reference)
    words_of = (
        f"{name}: {plural(len(calls), 'call')}{', as natively' if alike else ', NOT as natively'}, "
        + written_words(report.trace)
    )
    return words_of, [] if alike else differing_rows(name, calls, reference)


def block_change_lines(side, native_reports) -> list:
    native_block = next((p.block for p in native_reports if p.block_wanted), None)
    lines = [f"  {kit.BLOCK_PROGRAM}'s block by its labels"]
    if native_block:
        lines.append(f"    {side.native:<{COLUMN}} {render_block.block_changes(native_block)}")
    for column in (c for c in side.columns if not c.not_shown):
        block = next((p.block for p in column.programs if p.block_wanted and p.block), None)
        if block:
            lines.append(f"    {column.preset:<{COLUMN}} {render_block.block_changes(block)}")
        lines += [f"    {column.preset:<{COLUMN}} {note}" for note in column_notes(column)]
    return lines


def only_here_lines(names) -> list:
    """The named programs that are this machine's executables: no other
    platform has them, and the side by side shows the sources' alone."""
    if not names:
        return []
    return [
        f"  this machine's only: {', '.join(text.shown_name(name) for name in names)} "
        "(named as executables, not sources: no other platform has them)"
    ]


def side_by_side_lines(side, native_reports, painter) -> list:
    """Everything of the side by side after its heading and the builds."""
    lines = not_shown_lines(side.columns) + byte_lines(side, native_reports, painter)
    if any(not column.not_shown for column in side.columns):
        lines += call_summary_lines(side, native_reports)
        if side.with_block:
            lines += block_change_lines(side, native_reports)
    return lines
