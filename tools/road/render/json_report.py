"""The JSON report: the job's model as one document, for a page or another
tool to read. Its shape is report.schema.json beside this file, versioned by
SCHEMA_VERSION; bytes are lowercase hex strings, so that every byte a program
wrote survives as it was. Like the text report, it only draws the model."""

import json
import math
import operator
import os
import re
from dataclasses import fields

from road import model
from road.model import accounting, buffering, compare, protocol
from road.render import taken_input, words

SCHEMA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "report.schema.json")
SCHEMA_VERSION = 1


def hex_or_none(data):
    return None if data is None else data.hex()


def record(value) -> dict:
    """A dataclass record as JSON values: bytes as hex, nested records and
    tuples of them in turn."""
    found = {}
    for item in fields(value):
        member = getattr(value, item.name)
        if isinstance(member, bytes):
            member = member.hex()
        elif isinstance(member, tuple):
            member = [record(m) if hasattr(m, "__dataclass_fields__") else m for m in member]
        elif hasattr(member, "__dataclass_fields__"):
            member = record(member)
        found[item.name] = member
    return found


def argument(value: protocol.Argument) -> dict:
    found = {
        "kind": value.kind,
        "value": value.value,
        "address": value.address,
        "name": value.name,
        "text": value.text,
        "cut": value.cut,
        "bounded": value.bounded,
        "conversion": value.conversion,
        "shown": words.describe_one(value),
    }
    if isinstance(value.value, float) and not math.isfinite(value.value):
        found["value"] = None  # JSON has no NaN or infinity: "shown" says which it was
    return found


def source_line(value: protocol.Call, names: dict) -> dict | None:
    if not value.line:
        return None
    return {"path": value.source, "line": value.line, "shown": words.line_of(value, names)}


def call(value: protocol.Call, stopped_by_job: bool = False, names=None) -> dict:
    return {
        "thread": value.thread,
        "made_by": words.made_by(value),
        "routine": value.routine,
        "caller": value.caller,
        "function": value.function,
        "symbol": value.symbol,
        "arguments": [argument(a) for a in value.arguments],
        "shown": words.describe_call(value),
        "result": value.result,
        "reads": value.reads,
        "produced": hex_or_none(value.produced),
        "more": value.more,
        "stored": hex_or_none(value.stored),
        "returned": value.returned,
        "signal": value.signal,
        "no_return": words.no_return_words(value, stopped_by_job),
        "told_apart": value.told_apart,
        "through": value.through,
        "tail_call": value.tail_call,
        "input_from": value.input_from,
        "input_to": value.input_to,
        "buffering": value.buffering,
        "buffer_size": value.buffer_size,
        "line": source_line(value, words.source_names_of([value]) if names is None else names),
    }


def trace(value, stopped_by_job: bool = False, calls=None) -> dict | None:
    """The trace's record; calls, where given, stands in the place of its
    calls, for a writer that writes them one by one."""
    if value is None:
        return None
    names = words.source_names(value)
    return {
        "complete": value.complete,
        "windows": value.windows,
        "pid": value.pid,
        "threads": value.threads,
        "bound": value.bound,
        "thread_started": value.thread_started,
        "totals": None if value.totals is None else record(value.totals),
        "input_at_main_return": value.input_at_main_return,
        "calls": [call(c, stopped_by_job, names) for c in value.calls] if calls is None else calls,
        "writes": [
            {**record(w), "length": w.length, "written": w.written, "cause": record(cause)}
            for w, cause in zip(value.writes, buffering.causes(value))
        ],
        "buffering": [
            {**record(found), "shown": buffering.buffering_words(found.buffering, found.size)}
            for found in buffering.bufferings(value)
        ],
        "system_writes": [
            {**record(w), "length": w.length, "cause": record(cause)}
            for w, cause in zip(value.system_writes, buffering.causes(value, value.system_writes))
        ],
        "forks": value.forks,
        "executed": list(value.executed),
        "exec_calls": list(value.exec_calls),
        "redirections": [record(change) for change in value.redirections],
        "openings": [record(opening) for opening in value.openings],
        "lost_at_exec": [
            {**record(lost), "data": lost.data.hex(), "length": lost.length}
            for lost in accounting.lost_at_exec(value)
        ],
        "unrandomised": value.unrandomised,
        **accounted(value),
    }


def accounted(value) -> dict:
    """The runs of bytes no traced call put on a stream, and those that
    cannot be checked: with the calls' bytes, every byte the writes carried."""
    found = accounting.accounts(value)
    return {
        "untraced_bytes": [
            {**record(run), "data": run.data.hex(), "length": run.length}
            for account in found
            for run in account.untraced
        ],
        "unchecked_bytes": [
            {"stream": a.stream, "length": a.unchecked, "unread_call": a.unread_call}
            for a in found
            if a.unchecked
        ],
    }


def block(value) -> dict | None:
    if value is None:
        return None
    return {"address": value.address, "before": value.before.hex(), "after": value.after.hex()}


def program(report, reference=None, calls=None) -> dict:
    """One program's report; beside this machine's (reference), whether its
    calls are the same. calls: as trace's, called with the trace and
    whether the job stopped the program."""
    found = {
        "name": report.name,
        "path": report.path,
        "preset": report.preset,
        "out": report.out.hex(),
        "err": report.err.hex(),
        "host_words": report.host_words.hex(),
        "ending": record(report.ending),
        "real_run": report.real_run,
        "not_traced": report.not_traced,
        "debugger_failed": report.debugger_failed,
        "trace": trace(
            report.trace,
            bool(report.ending.stopped_after),
            None
            if calls is None or report.trace is None
            else calls(report.trace, bool(report.ending.stopped_after)),
        ),
        "block_wanted": report.block_wanted,
        "block": block(report.block),
        "no_block": report.no_block,
        "not_built": report.not_built,
        "reader": report.reader,
        "reader_note": report.reader_note,
        "terminal": report.terminal,
        "no_terminal": report.no_terminal,
        "no_source_lines": report.no_source_lines,
        **taken_input.input_record(report),
        "others_bytes": [record(others) for others in accounting.others_bytes(report)],
    }
    if reference is not None:
        both = report.trace is not None and reference.trace is not None
        found["calls_as_natively"] = (
            compare.same_calls(report.trace.calls, reference.trace.calls) if both else None
        )
    return found


def side_by_side(value, natives, calls=None) -> dict | None:
    if value is None:
        return None
    by_name = {report.name: report for report in natives}
    return {
        "native": value.native,
        "native_title": value.native_title,
        "with_block": value.with_block,
        "columns": [
            {
                "preset": column.preset,
                "title": column.title,
                "windows": column.windows,
                "not_shown": column.not_shown,
                "notes": list(column.notes),
                "programs": [program(p, by_name.get(p.name), calls) for p in column.programs],
            }
            for column in value.columns
        ],
    }


def document(job, calls=None) -> dict:
    """The whole document; calls: as program's."""
    return {
        "schema": "vemla-road-report",
        "version": SCHEMA_VERSION,
        "by_platform": job.by_platform,
        "sections": [
            {
                "preset": section.preset,
                "title": section.title,
                "debugger": section.debugger,
                "stub": section.stub,
                "programs": [program(p, calls=calls) for p in section.programs],
            }
            for section in job.sections
        ],
        "side_by_side": side_by_side(
            job.side_by_side, model.first_runs(job.sections[0].programs) if job.sections else (), calls
        ),
        "machine_code": [record(code) for code in job.machine_code],
    }


def compact_encoder():
    """A value as compact JSON by the C encoder, made once: json.dumps makes
    one a call, which costs as much as a small record's encoding."""
    encoder = json.JSONEncoder(allow_nan=False, separators=(",", ":"))
    if json.encoder.c_make_encoder is None:
        return encoder.encode
    made = json.encoder.c_make_encoder(
        None, encoder.default, json.encoder.encode_basestring_ascii, None, ":", ",", False, False, False
    )
    return lambda value: "".join(made(value, 0))


# Where a trace's calls go in the document written: a string no record
# holds, since a name or a text holds no NUL and bytes are hex.
CALLS_MARK = "\0calls {}\0"
MARKED = re.compile(r'"\\u0000calls (\d+)\\u0000"')


# The fields of a call's record that differ between calls alike in all
# else, in the record's order: a record is made once for its other fields,
# these written into it.
VALUES = ("arguments", "shown", "result", "produced", "more", "stored", "input_from", "input_to")
VALUE_MARK = "\0value\0"
ARGUMENT_VALUES = ("value", "shown")


def null_or(value) -> str:
    return "null" if value is None else str(value)


def hex_or_null(data) -> str:
    return "null" if data is None else f'"{data.hex()}"'


# A call's fields but VALUES, as one tuple, gathered in C: the key of the
# calls whose records share their encoding.
shape_of = operator.attrgetter(
    "thread",
    "routine",
    "caller",
    "function",
    "symbol",
    "reads",
    "returned",
    "signal",
    "told_apart",
    "through",
    "tail_call",
    "buffering",
    "buffer_size",
    "source",
    "line",
)

# An int argument's fields but ARGUMENT_VALUES, the key of those that share their encoding.
argument_shape_of = operator.attrgetter("kind", "address", "name", "text", "cut", "bounded", "conversion")


class CallsWritten:
    """Each trace's calls, encoded one by one as they are written, so that
    the document never holds them whole. A call the decoder gave the same
    record as one before (print_newline's) is encoded once; calls alike in
    all but their values (print_int's) share their record's encoding, their
    values written into it. Caches are keyed by id(), which the trace's
    records keep while it is written, and emptied when full."""

    LIMIT = 4096

    def __init__(self):
        self.traces: list = []
        self.encode = compact_encoder()

    def mark(self, value, stopped_by_job: bool) -> str:
        self.traces.append((value, stopped_by_job))
        return CALLS_MARK.format(len(self.traces) - 1)

    def parts(self, record: dict, values) -> list:
        """The record's encoding cut where each of values goes."""
        for key in values:
            record[key] = VALUE_MARK
        parts = self.encode(record).split(self.encode(VALUE_MARK))
        if len(parts) != len(values) + 1:
            raise ValueError("a record's text holds the mark of a value")
        return parts

    def write(self, number: int, stream) -> None:
        value, stopped_by_job = self.traces[number]
        self.traces[number] = None  # written: the trace's part of this is done
        names = words.source_names(value)
        described = words.Described().described
        encoded: dict = {}  # id(call) -> its record's encoding
        shapes: dict = {}  # a call's fields but VALUES -> its record's parts
        arguments: dict = {}  # id(argument), or an int argument's fields but its value -> its encoding
        escape = json.encoder.encode_basestring_ascii
        chunk, before = [], "\n"
        for each in value.calls:
            found = encoded.get(id(each))
            if found is None:
                key = shape_of(each)
                parts = shapes.get(key)
                if parts is None:
                    if len(shapes) >= self.LIMIT:
                        shapes.clear()
                    parts = shapes[key] = self.parts(call(each, stopped_by_job, names), VALUES)
                shown = [arguments.get(id(a)) or self.argument(a, arguments) for a in each.arguments]
                found = "".join(
                    (
                        parts[0],
                        "[",
                        ",".join(shown),
                        "]",
                        parts[1],
                        escape(described(each)),
                        parts[2],
                        null_or(each.result),
                        parts[3],
                        hex_or_null(each.produced),
                        parts[4],
                        str(each.more),
                        parts[5],
                        hex_or_null(each.stored),
                        parts[6],
                        null_or(each.input_from),
                        parts[7],
                        null_or(each.input_to),
                        parts[8],
                    )
                )
                if len(encoded) >= self.LIMIT:
                    encoded.clear()
                encoded[id(each)] = found
            chunk.append(found)
            if len(chunk) >= 1024:
                stream.write(before + ",\n".join(chunk))
                chunk, before = [], ",\n"
        if chunk:
            stream.write(before + ",\n".join(chunk))
        stream.write("]")

    def argument(self, value, arguments: dict) -> str:
        """An argument's encoding: an int's from its fields but its value,
        made once, any other's whole."""
        if len(arguments) >= self.LIMIT:
            arguments.clear()
        if type(value.value) is not int:
            found = arguments[id(value)] = self.encode(argument(value))
            return found
        key = argument_shape_of(value)
        parts = arguments.get(key)
        if parts is None:
            parts = arguments[key] = self.parts(argument(value), ARGUMENT_VALUES)
        if value.kind == "number" and not value.name:
            digits = str(value.value)  # shown as itself, and no digit needs escaping
            return f'{parts[0]}{digits}{parts[1]}"{digits}"{parts[2]}'
        shown = words.describe_one(value)
        return f"{parts[0]}{value.value}{parts[1]}{json.encoder.encode_basestring_ascii(shown)}{parts[2]}"


def write(job, stream) -> None:
    """The document, compact, each call on a line of its own: written as it
    is made, its calls never held whole."""
    calls = CallsWritten()
    envelope = calls.encode(document(job, calls.mark))
    at = 0
    for found in MARKED.finditer(envelope):
        stream.write(envelope[at : found.start()] + "[")
        calls.write(int(found.group(1)), stream)
        at = found.end()
    stream.write(envelope[at:] + "\n")
