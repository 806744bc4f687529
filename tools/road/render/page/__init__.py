"""The page: the job's model drawn as one HTML file that a class can step
through, call by call. It opens from disk and fetches nothing: the style,
the script and each program's data are inside it, and its tables read
without the script. Like the text report it only draws the model, in the
text report's words; steps lays out the bytes and says what each step
holds. Every string a program gave (its bytes, its arguments, its names)
reaches the page as text, never as markup."""

import base64
import hashlib
import json
import os
import re

from road import model
from road.kit import data_block
from road.model import source_files
from road.render.page import beside, tables, steps, input_strip, console
from road.render import (
    words as render,
    block as render_block,
    machine_code as render_machine_code,
    writes as render_writes,
    text,
)

ASSETS = os.path.dirname(os.path.abspath(__file__))
# A NAME that can stand in an address and an id as it is; any other is numbered.
PLAIN_NAME = re.compile(r"^[A-Za-z0-9_.+-]+$")
PLAIN = render.Painter(False)
ROW_BYTES = 16  # a line of the bytes drawn without the script, as a hex dump
# The characters a byte cell shows under its hex: C's escapes, a space as itself.
SHOWN = {0x0A: "\\n", 0x0D: "\\r", 0x09: "\\t", 0x00: "\\0"}


def character(value) -> str:
    if value is None:
        return "?"
    return SHOWN.get(value, chr(value) if 0x20 <= value < 0x7F else "·")


# Each byte's character, for str.translate over bytes every one of which is known.
CHARACTERS = [character(value) for value in range(256)]


def characters(values) -> str:
    if isinstance(values, bytes) or None not in values:
        return bytes(values).decode("latin-1").translate(CHARACTERS)
    return "".join(character(b) for b in values)


def island(data: dict):
    """JSON for a <script type="application/json">: no <, > or & in it, so
    that a program's "</script>" cannot end the element. Its keys are
    strings. It is encoded part by part, each part let go of once it is
    JSON, the dict emptied: a long run's data, held whole as objects and
    as JSON at once, was the page's largest cost."""
    from markupsafe import Markup

    parts = []
    for key in list(data):
        value = data.pop(key)
        parts.append(
            json.dumps(key, ensure_ascii=False)
            + ":"
            + json.dumps(value, separators=(",", ":"), ensure_ascii=False)
        )
        del value
    encoded = "{" + ",".join(parts) + "}"
    del parts
    for raw, escaped in (("&", "\\u0026"), ("<", "\\u003c"), (">", "\\u003e")):
        encoded = encoded.replace(raw, escaped)
    return Markup(encoded)


def program_keys(job) -> dict:
    """The key of each program's part of the page, as its address names it:
    its NAME, or, past the first of several sections, NAME@PRESET."""
    keys, seen = {}, set()
    for number, (section, report) in enumerate(((s, p) for s in job.sections for p in s.programs), 1):
        key = report.name if PLAIN_NAME.match(report.name) else f"program-{number}"
        if console.at_terminal(report):
            key += "+terminal"  # the run at a terminal beside its run to a file
        if section is not job.sections[0]:
            key = f"{key}@{section.preset}"
        while key in seen:
            key += "+"
        seen.add(key)
        keys[id(report)] = key
    return keys


def hex_or_unknown(values) -> str:
    if isinstance(values, bytes) or None not in values:
        return bytes(values).hex()
    return "".join("??" if b is None else f"{b:02x}" for b in values)


def strip_title(strip, windows: bool) -> str:
    if strip.system:
        return f"{strip.stream} as it reached the system, WriteFile by WriteFile"
    carrier = "_write" if windows else "write(2)"
    if strip.address is not None:
        return (
            f"{strip.stream} (the FILE at {strip.address:#x}): the bytes the calls put on it, "
            f"carried to the system by {carrier}"
        )
    if not strip.calls and strip.stream not in ("stdout", "stderr"):
        return f"{strip.stream}: the bytes {carrier} carried to the system on it, no traced call's"
    return f"{strip.stream}: the bytes the calls put on it, carried to the system by {carrier}"


def added_by_text_mode(laid, strip, trace) -> tuple:
    if not strip.system or not trace.windows:
        return ()
    stream = next((s for s in laid if s.stream == strip.stream and not s.system), None)
    return steps.text_mode_added(stream, strip, trace) if stream is not None else ()


def strip_data(strip, report, laid=()) -> dict:
    trace, calls = report.trace, len(report.trace.calls)
    progress = steps.steps(strip, calls, trace.untraced_rest)
    if strip.system:
        labels = [trace.system_writes[w.number - 1].function for w in strip.writes]
    else:
        labels = ["_write" if trace.windows else "write"] * len(strip.writes)
    return {
        "s": strip.stream,
        "sys": strip.system,
        "hex": hex_or_unknown(strip.data),
        "c": [value for s in strip.calls for value in (s.number, s.start, s.length)],
        "w": [value for w in strip.writes for value in (w.number, w.start, w.length, w.written)],
        "wl": labels,
        "f": None if strip.system else [step.filled for step in progress],
        "d": [step.done for step in progress],
        "u": strip.traced,
        "nw": unknown_words(report, strip),
        "m": strip.cut,
        "tm": list(added_by_text_mode(laid, strip, trace)),
    }


FOREIGN = "bytes came on the stream that no traced call put there"
FOREIGN_WHO = "an untraced function, the program's own write(2), or another thread"


def from_step(step: int, calls: int) -> str:
    if step == 0:
        return "not known from main's start"
    return "not known at the run's end" if step > calls else f"not known from call {step} on"


def unknown_words(report, strip) -> str:
    """Why the buffer is not known from a step on, in the text report's words."""
    if strip.unknown_from < 0:
        return ""
    whys = []
    if strip.unplaced and strip.unplaced == strip.unknown_from:
        call = report.trace.calls[strip.unplaced - 1]
        whys.append(
            render.no_return_words(call, bool(report.ending.stopped_after))
            or (render.NOT_TOLD_APART if not call.told_apart else "(not read)")
        )
    if strip.foreign >= 0:
        whys.append(f"{FOREIGN} (byte {strip.foreign} on): {FOREIGN_WHO}")
    return f"{from_step(strip.unknown_from, len(report.trace.calls))}: {'; '.join(whys)}"


def cut_words(count: int) -> str:
    return f"… {render.plural(count, 'more byte')}, not shown"


def dump_lines(strip) -> list:
    """The strip as lines of a hex dump: offset, bytes, characters; then
    the bytes past those held, counted."""
    lines = []
    for at in range(0, len(strip.data), ROW_BYTES):
        row = strip.data[at : at + ROW_BYTES]
        lines.append((f"{at:06x}", steps.hex_words(row), characters(row)))
    if strip.cut:
        lines.append(("", "", cut_words(strip.cut)))
    return lines


def file_words(strip, report) -> str:
    """What the file holds besides the bytes that reached it on the strip."""
    trace = report.trace
    if trace.windows and not strip.system or strip.stream not in ("stdout", "stderr"):
        return ""
    shown = report.out if strip.stream == "stdout" else report.err
    reached = bytes(
        b for w in strip.writes for b in strip.data[w.start : w.start + w.written] if b is not None
    )
    if reached == shown or (trace.untraced_rest and shown.startswith(reached)):
        return ""
    if trace.forks:
        whose = "a child process's too" if trace.forks == 1 else "its child processes' too"
    else:
        whose = "the program's it became by exec too" if trace.executed else "bytes no traced write carried"
    return f"the file holds {render.plural(len(shown), 'byte')}, not only these: {whose}"


def offsets(start: int, end: int) -> str:
    return f"{start:06x}" if end - start == 1 else f"{start:06x}–{end - 1:06x}"


TEXT_MODE_WORDS = "put there by Windows' text mode before a line feed"


def dump_key(strip, report, added=()) -> list:
    """What the hex dump holds, exactly, run by run, as lines."""
    lines = [f"{offsets(start, end)}: {words}" for start, end, words in steps.parts(strip, report.trace)]
    if added:
        lines.append(f"the 0d at {', '.join(f'{at:06x}' for at in added)}: {TEXT_MODE_WORDS}")
    lines += ["?? a byte the tracer did not read"] if None in strip.data else []
    lines += [cut_words(strip.cut)] if strip.cut else []
    return lines + [words for words in (file_words(strip, report),) if words]


# The text report's labels of more than one word.
LONG_LABELS = ("stderr bytes", "exit status", "the traced run:")


def labelled(line: str) -> tuple:
    """A line of the text report as (its label, its words)."""
    line = line.strip()
    label = next((label for label in LONG_LABELS if line.startswith(label + " ")), line.split(" ")[0])
    return label, line[len(label) :].strip()


def rest_words(report) -> str:
    """How the run went on untraced, in the text report's words, or ""."""
    trace = report.trace
    if trace.bound:
        return labelled(text.bound_line(trace, report.ending))[1]
    return labelled(text.thread_line(trace))[1] if trace.thread_started else ""


def end_lines(report) -> list:
    """The run's end in the text report's words: how it ended, its bound,
    the job's stop, the processes that ran untraced."""
    trace = report.trace
    lines = [("exit status", text.exit_words(report.ending))]
    if trace is None:
        return lines
    if trace.bound:
        lines.append(labelled(text.bound_line(trace, report.ending)))
    if trace.thread_started:
        lines.append(labelled(text.thread_line(trace)))
    lines += [labelled(line) for line in text.how_much_lines(report)]
    lines += [labelled(line) for line in render_writes.untraced_process_lines(trace, PLAIN, indent="")]
    return lines


def block_view(report) -> dict | None:
    block = report.block
    if block is None:
        return None
    layout = data_block.layout()
    what = [row[-1] for row in render_block.block_label_rows(block, PLAIN)]
    fields = []
    for field, done in zip(layout.fields, what):
        cells = [
            {
                "offset": at,
                "before": f"{block.before[at]:02x}",
                "after": f"{block.after[at]:02x}",
                "changed": block.before[at] != block.after[at],
                "word": at in layout.word_offsets,
                # As the text report has it: a byte of the word main wrote, its value the same.
                "rewritten": at in layout.word_offsets and block.before[at] == block.after[at],
            }
            for at in range(field.offset, field.offset + field.width)
        ]
        fields.append({"label": field.label, "field": field, "what": done, "cells": cells})
    read = labelled(text.block_lines(report, PLAIN)[0])[1]
    return {"read": read, "fields": fields, "summary": render_block.block_summary(block)}


CONSOLE_WORDS = {
    False: "What had reached the system on stdout and stderr by this step, in the order it came, as a "
    "terminal shows it; the run was not at a terminal, so nothing typed is echoed.",
    True: "What the terminal showed at this step: the bytes that had reached the system on stdout and "
    "stderr, in the order they came, and each line typed, echoed when a read first took of it.",
}
INPUT_TITLE = "stdin: standard input as the job gave it, taken by the reads"


def input_view(given) -> dict:
    """Standard input's strip as the page draws it without the script."""
    key = [f"{offsets(start, end)}: {words}" for start, end, words in input_strip.parts(given)]
    key += [cut_words(given.cut)] if given.cut else []
    return {
        "index": "input",
        "title": INPUT_TITLE,
        "note": "; ".join(given.lines),
        "key": key or ["(no byte)"],
        "lines": dump_lines(given),
    }


def input_data(given) -> dict:
    """Standard input's strip for the script: its bytes, each read's run
    [number, start, length], how far the reads had taken it at each step,
    and the runs no traced read took."""
    return {
        "s": "stdin",
        "in": True,
        "sys": False,
        "hex": given.data.hex(),
        "c": [value for s in given.reads for value in (s.number, s.start, s.length)],
        "w": [],
        "wl": [],
        "f": None,
        "d": [0] * len(given.taken),
        "t": list(given.taken),
        "un": [value for start, end in given.untraced for value in (start, end)],
        "u": len(given.data),
        "nw": given.unknown_words,
        "m": given.cut,
        "tm": [],
    }


def program_view(report, key: str, code_ids: set) -> dict:
    """One program's part of the page: its run, its strips, its calls and
    writes, its end and its block, and the data its steps are drawn from."""
    view = {"key": key, "report": report, "path": text.shown_path(report.path), "run": "", "steppable": False}
    if report.not_built:
        return {**view, "not_built": report.not_built}
    view["facts"] = [labelled(line) for line in text.run_lines(report, PLAIN)[1:]]
    view["end"] = end_lines(report)
    if report.block_wanted:
        view["block"] = block_view(report)
        view["no_block"] = report.no_block
    trace = report.trace
    if trace is None or report.not_traced:
        view["not_traced"] = labelled(text.trace_lines(report, PLAIN)[0])[1]
        return view
    laid = steps.strips(report)
    calls = len(trace.calls)
    view["strips"] = [
        {
            "index": str(number),
            "title": strip_title(s, trace.windows),
            "note": unknown_words(report, s),
            "key": dump_key(s, report, added_by_text_mode(laid, s, trace)),
            "lines": dump_lines(s),
        }
        for number, s in enumerate(laid)
    ]
    view["output_strips"] = bool(laid)
    given = input_strip.input_strip(report)
    view["input"] = given is not None
    if given is not None:
        view["strips"].insert(0, input_view(given))
    found_lines = source_lines(report)
    view["sources"] = bool(found_lines["lines"]) and any(s["lines"] for s in found_lines["sources"])
    screen = console.console_data(report)
    view["console_terminal"] = screen["terminal"]
    view["console_note"] = screen["note"]
    view["console_words"] = CONSOLE_WORDS[screen["terminal"]]
    view["untraced"] = rest_words(report)
    view["unknown"] = trace.untraced_rest or any(s.unknown_from >= 0 for s in laid)
    view["text_mode"] = any(added_by_text_mode(laid, s, trace) for s in laid)
    view["text_mode_words"] = TEXT_MODE_WORDS
    view["steppable"] = bool(trace.calls or laid)
    view["calls"] = tables.call_table(report, key, code_ids) if trace.calls else None
    view["reader"] = text.reader_words(report)
    view["write_tables"] = tables.write_tables(trace)
    reads = {str(n): steps.stored_words(c) for n, c in enumerate(trace.calls, 1) if c.reads and c.returned}
    view["data"] = island(
        {
            "key": key,
            "n": calls,
            "end": text.exit_words(report.ending),
            "terminal": report.terminal,
            "rest": view["untraced"],
            "strips": [strip_data(s, report, laid) for s in laid],
            "input": input_data(given) if given is not None else None,
            "reads": reads,
            "window": tables.ROWS_DRAWN,
            # Only the island reads the table's data: it goes once encoded.
            "calls": view["calls"].pop("data") if view["calls"] else None,
            "writes": {table["kind"]: table["data"] for table in view["write_tables"]},
            "events": tables.write_events(trace),
            "console": screen,
            **found_lines,
        }
    )
    return view


def source_lines(report) -> dict:
    """Each call's line, and each source file the calls name as it is now,
    with a note where it could not be read or has changed since the program
    was built. A line is {"file": its source's index, "line": N}, each
    distinct one once in "places", and each call the index of its place, or
    None: a run of 100,000 calls holds one number a call, where an object
    a call made its page a fifth larger."""
    trace = report.trace
    names = render.source_names(trace)
    if not names:
        return {"lines": None, "sources": []}
    index = {path: number for number, path in enumerate(names)}
    places = {}
    for call in trace.calls:
        if call.line:
            places.setdefault((call.source, call.line), len(places))
    sources = []
    for path, shown in names.items():
        lines, note = source_files.source_text(path, report.path)
        sources.append({"path": path, "shown": shown, "lines": lines, "note": note})
    return {
        "lines": {
            "places": [{"file": index[path], "line": line} for path, line in places],
            "calls": [places[(c.source, c.line)] if c.line else None for c in trace.calls],
        },
        "sources": sources,
    }


def machine_code_view(job) -> tuple:
    """Each preset's routines as their machine code, in the text report's
    words, and the ids a call row links to."""
    found, ids = [], set()
    for code in getattr(job, "machine_code", ()) or ():
        routines = []
        for routine in code.routines:
            anchor = tables.code_id(code.preset, routine.routine)
            ids.add(anchor)
            broken = [f"breaks the rule: {f.removeprefix(routine.routine + ': ')}" for f in routine.findings]
            routines.append(
                {
                    "id": anchor,
                    "routine": routine,
                    "heading": render_machine_code.heading(routine),
                    "broken": broken,
                }
            )
        title = render_machine_code.lines(code, PLAIN)[0]
        found.append({"id": f"~code-{code.preset}", "code": code, "title": title, "routines": routines})
    return found, ids


def template_environment():
    # Imported here: the text and JSON reports need no template engine.
    import jinja2

    environment = jinja2.Environment(
        loader=jinja2.FileSystemLoader(ASSETS),
        autoescape=True,
        trim_blocks=True,
        lstrip_blocks=True,
        undefined=jinja2.StrictUndefined,
    )
    return environment


def asset(name: str) -> str:
    with open(os.path.join(ASSETS, name), encoding="utf-8") as stream:
        return stream.read()


def digest(content: str) -> str:
    return "sha256-" + base64.b64encode(hashlib.sha256(content.encode("utf-8")).digest()).decode("ascii")


RUNS = {False: "to a file", True: "at a terminal"}


def entries(views) -> list:
    """The programs' parts in their order, a program run twice, once to a
    file and once at a terminal, as one entry of two runs side by side on
    a switch."""
    by_name = {}
    for view in views:
        by_name.setdefault(view["report"].name, []).append(view)
    found, done = [], set()
    for view in views:
        name = view["report"].name
        twins = by_name[name]
        if sorted(console.at_terminal(v["report"]) for v in twins) != [False, True]:
            found.append({"twins": False, "views": [view]})
        elif name not in done:
            done.add(name)
            twins = sorted(twins, key=lambda v: console.at_terminal(v["report"]))
            for twin in twins:
                twin["run"] = RUNS[console.at_terminal(twin["report"])]
            found.append({"twins": True, "views": twins})
    return found


def page_title(job) -> str:
    """The page's title names its programs, so that two pages open side by
    side, or in a list of tabs, are told apart."""
    names = list(dict.fromkeys(p.name for s in job.sections for p in s.programs))
    shown = ", ".join(names[:4]) + (f" and {len(names) - 4} more" if len(names) > 4 else "")
    return f"{shown or 'no program'}: the road of every byte (vemla)"


def write(job, stream) -> None:
    """The whole job as one HTML page on stream."""
    from markupsafe import Markup

    style, script = asset("page.css"), asset("page.js")
    machine_code, code_ids = machine_code_view(job)
    keys = program_keys(job)
    sections = []
    for section in job.sections:
        views = [program_view(p, keys[id(p)], code_ids) for p in section.programs]
        sections.append(
            {
                "heading": text.section_heading(section)[0] if job.by_platform else "",
                "programs": views,
                "entries": entries(views),
            }
        )
    natives = model.first_runs(job.sections[0].programs) if job.sections else ()
    context = {
        "title": page_title(job),
        "sections": sections,
        "beside": beside.view(job.side_by_side, natives) if job.side_by_side else None,
        "machine_code": machine_code,
        "style": Markup(style),
        "script": Markup(script),
        "policy": f"default-src 'none'; script-src '{digest(script)}'; style-src '{digest(style)}'; "
        "base-uri 'none'; form-action 'none'",
    }
    for piece in template_environment().get_template("page.html.j2").generate(**context):
        stream.write(piece)
