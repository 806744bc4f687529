"""The page's tables of calls and of writes, in the text report's words. A
long run's table holds only its first rows in the HTML, ROWS_DRAWN of
them, and a note says which and where the others are; the data the script
reads holds every row's cells, so that the script draws the rows around
any step. A run of fewer rows has them all, and no note."""

from road.model import buffering
from road.render import words, writes as render_writes

# The rows a table holds at once. A browser takes about nine seconds to lay
# out a plain table of 100,000 rows; a thousand it lays out at once.
ROWS_DRAWN = 1000
PLAIN = words.Painter(False)
EVERY = "the JSON report (--format json) has every"


def packed(rows, width: int) -> dict:
    """Rows of words as the script reads them: each distinct word once, and
    the rows' cells, row after row, as their words' places among those."""
    places, cells = {}, []
    for row in rows:
        for word in row:
            cells.append(places.setdefault(word, len(places)))
    return {"words": list(places), "cells": cells, "width": width}


def window_note(count: int, noun: str, one: str, reach: str) -> dict | None:
    """What a table of more rows than it holds says over it: which rows it
    holds, that without the script the others are not drawn here, and how
    the script draws them; None for a table that holds every row."""
    if count <= ROWS_DRAWN:
        return None
    return {
        "noun": noun.capitalize(),
        "first": 1,
        "last": ROWS_DRAWN,
        "count": count,
        "without_script": f"The others are not drawn here: {EVERY} {one}.",
        "with_script": f"{reach}; {EVERY} {one}.",
    }


def calls_reached(key: str) -> str:
    return (
        f"Stepping to a call (previous and next, the slider, the arrow keys, an address such as "
        f"#{key}/{ROWS_DRAWN + 1}), or choosing one of its bytes on a strip, draws the rows around it"
    )


WRITES_REACHED = (
    "Each step draws the rows of the writes that carried the chosen call's bytes, or else of the "
    "latest write to have come"
)


def code_id(preset: str, routine: str) -> str:
    return f"~code-{preset}-{routine}" if routine else ""


def call_table(report, key: str, code_ids: set) -> dict:
    """The calls as the text report's rows, the first ROWS_DRAWN of them
    for the HTML and every one packed for the script; the cell that names
    a routine links to its machine code where the page has it."""
    trace = report.trace
    header = words.call_header(trace)
    cells = words.call_rows(trace, PLAIN, bool(report.ending.stopped_after))
    targets = {"": 0}
    links = [targets.setdefault(link_of(report.preset, call, code_ids), len(targets)) for call in trace.calls]
    names = list(targets)
    drawn = [
        (row, names[link], call.returned) for row, link, call in zip(cells[:ROWS_DRAWN], links, trace.calls)
    ]
    data = {
        **packed(cells, len(header)),
        # Where no call links, the script is told so once, not once a call.
        "links": links if len(names) > 1 else [],
        "targets": names,
        "no_return": [number for number, call in enumerate(trace.calls, 1) if not call.returned],
    }
    return {
        "header": header,
        "made_by": len(trace.threads) > 1,
        "rows": drawn,
        "note": window_note(len(cells), "calls", "call", calls_reached(key)),
        "data": data,
    }


def link_of(preset: str, call, code_ids: set) -> str:
    target = code_id(preset, call.routine)
    return target if target in code_ids else ""


def when_words(write, calls: int) -> str:
    if write.after_main:
        return "after main had returned"
    if write.during_call:
        return f"inside call {write.calls_before + 1}"
    if write.calls_before == 0:
        return "before the first call"
    return f"after call {write.calls_before}" + (
        f", before call {write.calls_before + 1}" if write.calls_before < calls else ""
    )


def write_rows(trace) -> list:
    name = "_write" if trace.windows else "write"
    return [
        (
            str(number),
            str(write.thread),
            f"{name}({write.descriptor}, {words.plural(write.length, 'byte')})",
            when_words(write, len(trace.calls)),
            render_writes.write_outcome(write).strip(),
            words.cut_bytes(write.data, write.more, PLAIN, limit=48),
        )
        for number, write in enumerate(trace.writes, 1)
    ]


def system_write_rows(trace) -> list:
    rows = []
    for number, write in enumerate(trace.system_writes, 1):
        descriptor = f", descriptor {write.descriptor}" if write.descriptor is not None else ""
        unit = "UTF-16 bytes" if write.function == "WriteConsoleW" else "bytes"
        rows.append(
            (
                str(number),
                str(write.thread),
                f"{write.function}(handle {write.handle:#x}{descriptor}, {write.length} {unit})",
                when_words(write, len(trace.calls)),
                render_writes.system_outcome(write).strip(),
                words.cut_bytes(write.data, write.more, PLAIN, limit=48),
            )
        )
    return rows


WRITE_HEADER = ("thread", "call", "when", "outcome", "bytes")
# The columns a table of writes drops where no row says a thing in them.
DROPPED_WHEN_EMPTY = ("outcome",)


def kept_columns(rows) -> list:
    """The places of the columns worth a reader's eye: the thread only
    where more than one wrote, the outcome only where a write had one."""
    threads = {row[1] for row in rows}
    kept = [0]
    for place, name in enumerate(WRITE_HEADER, 1):
        if name == "thread" and len(threads) <= 1:
            continue
        if name in DROPPED_WHEN_EMPTY and not any(row[place] for row in rows):
            continue
        kept.append(place)
    return kept


def write_tables(trace) -> list:
    """The writes and, on Windows, the system writes: each table's kind,
    caption, header, the rows the HTML holds, its note, and every row
    packed; a column no row says a thing in is left out."""
    tables = []
    for kind, one, rows, lines in (
        ("writes", "write", write_rows(trace), render_writes.write_lines(trace, PLAIN, indent="")),
        (
            "system-writes",
            "system write",
            system_write_rows(trace),
            render_writes.system_write_lines(trace, PLAIN, indent=""),
        ),
    ):
        kept = kept_columns(rows)
        rows = [tuple(row[place] for place in kept) for row in rows]
        tables.append(
            {
                "kind": kind,
                "caption": (lines or [""])[0],
                "header": [one] + [WRITE_HEADER[place - 1] for place in kept[1:]],
                "rows": rows[:ROWS_DRAWN],
                "note": window_note(len(rows), one + "s", one, WRITES_REACHED),
                "data": packed(rows, len(kept)),
            }
        )
    return tables


def write_step(write, calls: int) -> int:
    """The step in which a write happens: the step of the call it came
    inside, or of the next call where it came between two; at the run's
    end where it came once the calls were over (steps.steps counts them so)."""
    return min(write.calls_before + 1, calls + 1)


def write_event(write, number: int, calls: int, name: str) -> str:
    """A write as the step it happens in says it, in the writes table's words."""
    when = when_words(write, calls)
    if write.error or (write.result is not None and write.result < 0):
        why = f" ({write.error})" if write.error else ""
        return f"{name} {number} failed{why} {when}: its {words.plural(write.length, 'byte')} reached nothing"
    if write.written < write.length:
        return (
            f"{name} {number} carried {write.written} of its {words.plural(write.length, 'byte')} "
            f"to the system {when}"
        )
    return f"{name} {number} carried {words.plural(write.written, 'byte')} to the system {when}"


def system_event(write, number: int, calls: int) -> str:
    when = when_words(write, calls)
    if write.failed:
        return f"{write.function} {number} failed {when}: none of its bytes reached the system"
    return f"{write.function} {number} handed the system {words.plural(write.length, 'byte')} {when}"


def write_events(trace) -> list:
    """Each write as the step it happens in says it: [step, table, number,
    its words] and its cause where the model gives one."""
    calls, name = len(trace.calls), "_write" if trace.windows else "write"
    found = []
    for number, (write, cause) in enumerate(zip(trace.writes, buffering.causes(trace)), 1):
        event = {"k": write_step(write, calls), "t": "writes", "n": number}
        event["w"] = write_event(write, number, calls, name)
        if cause.kind != "not-known":  # the step's words already say which call it came inside
            event["cause"] = cause.words
        found.append(event)
    for number, write in enumerate(trace.system_writes, 1):
        event = {"k": write_step(write, calls), "t": "system-writes", "n": number}
        event["w"] = system_event(write, number, calls)
        found.append(event)
    return found
