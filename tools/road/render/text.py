"""The text report: the job's model drawn as lines for a terminal. A
program's run, its calls and writes, its block; a platform's section; the
platforms side by side. It only draws: every fact comes from the model."""

import os
import signal

from road import kit
from road.render import words, block as render_block, machine_code, taken_input, writes as render_writes
from road.render.words import plural


def shown_path(path: str) -> str:
    """A path within the kit's tree relative to it, any other as given."""
    root = kit.ROOT
    return os.path.relpath(path, root) if os.path.abspath(path).startswith(root + os.sep) else path


def shown_name(name: str, limit: int = 60) -> str:
    """A NAME as one line holds it: a character that is no letter escaped,
    a long one cut."""
    shown = "".join(c if c.isprintable() else f"\\x{ord(c):02x}" for c in name[:limit])
    return shown + (f"… ({len(name) - limit} more characters)" if len(name) > limit else "")


# The NTSTATUS codes a program's own fault ends it by, named as Windows names them.
EXCEPTIONS = {
    0xC0000005: "an access violation",
    0xC000001D: "an illegal instruction",
    0xC0000025: "a noncontinuable exception",
    0xC000008C: "an array bound exceeded",
    0xC000008E: "a floating-point division by zero",
    0xC0000094: "an integer division by zero",
    0xC0000095: "an integer overflow",
    0xC0000096: "a privileged instruction",
    0xC00000FD: "a stack overflow",
    0xC0000409: "a stack buffer overrun (fail fast)",
    0xC0000374: "a heap corruption",
}


def exception_words(code: int) -> str:
    name = EXCEPTIONS.get(code)
    return f"ended by exception {code:08x}" + (f", {name}" if name else "")


def exit_words(ending) -> str:
    if ending.exception:
        return exception_words(ending.exception)
    if ending.stopped_after:
        start = f"; its start to main, {ending.start:.1f} s, not counted" if ending.start else ""
        return (
            f"stopped by the job after {ending.stopped_after:.1f} s: the program had not ended (--timeout)"
            + start
        )
    if ending.signal:  # a run a signal ended has no status
        number = getattr(signal, ending.signal, None)
        shell = f" (shell status {128 + int(number)})" if number is not None else ""
        return f"killed by {ending.signal}{shell}"
    return str(ending.status) if ending.status is not None else "not known"


AT_TERMINAL = "at a terminal the job owns (pseudo-terminals): standard input, output and error are terminals"
ON_FILES = "standard output and error to files, standard input from a file"


def run_words(report) -> str:
    """Where the run's standard streams were: a terminal's, or files, and
    why files where a terminal was asked for."""
    if report.terminal:
        return AT_TERMINAL
    return report.no_terminal or ON_FILES


def run_lines(report, painter) -> list:
    out, err = report.out, report.err
    utf8 = getattr(painter, "utf8", False)
    # A run at a terminal is headed so, apart from the same program's run on files beside it.
    lines = [
        f"{report.name}  ({shown_path(report.path)})" + ("  at a terminal" if report.terminal else ""),
        f"  run          {run_words(report)}",
        f"  wrote        {words.cut_text(out.decode('latin-1'), limit=200, utf8=utf8)}",
        f"  bytes        {words.cut_bytes(out, 0, painter, limit=64) if out else '(none)'}  "
        f"({plural(len(out), 'byte')})",
    ]
    if err:
        lines += [
            f"  stderr       {words.cut_text(err.decode('latin-1'), limit=200, utf8=utf8)}",
            f"  stderr bytes {words.cut_bytes(err, 0, painter, limit=64)}  ({plural(len(err), 'byte')})",
        ]
    else:
        lines.append("  stderr       (none)")
    return lines + [f"  exit status  {exit_words(report.ending)}", *host_lines(report, utf8)]


def host_lines(report, utf8: bool) -> list:
    """What Wine or its debugger said during the run, apart from the program's bytes."""
    said = report.host_words
    if not said:
        return []
    return [
        f"  Wine said    {words.cut_text(said.decode('latin-1'), limit=200, utf8=utf8)}  "
        f"({plural(len(said), 'byte')}, Wine's own words: not the program's output)"
    ]


def untraced_words(trace) -> str:
    totals = trace.totals
    if totals is None:
        return ": what followed was not counted"
    writes = totals.writes - totals.writes_traced
    later = "its later calls" if wrote_past_the_buffers(trace) else "any calls after the bound"
    return (
        f": {plural(writes, 'more write(2) call')} followed, of all the run's "
        f"{plural(totals.bytes, 'byte')} written; {later} were not counted"
    )


def wrote_past_the_buffers(trace) -> bool:
    """Whether the untraced rest wrote more than the traced calls had left in
    the C library's buffers: only then did calls (or code the job does not
    read) come after the bound. A program whose last call was the bound's
    has its buffers written at exit, and nothing more."""
    writing = [call for call in trace.calls if not call.reads]
    if any(call.produced is None for call in writing):
        return True  # a call's bytes were not read: what it left is not known
    return trace.totals.bytes > sum(len(call.produced) + call.more for call in writing)


def bound_line(trace, ending) -> str:
    first = f"  bound        the first {plural(trace.bound, 'call')} traced (--max-calls); "
    if ending.stopped_after:
        return first + "the program then ran untraced until the job stopped it (--timeout)"
    return first + "the program then ran untraced to its end" + untraced_words(trace)


def thread_line(trace) -> str:
    return (
        f"  threads      the program started a thread ({trace.thread_started}) "
        + (f"after {plural(len(trace.calls), 'call')}" if trace.calls else "before its first call")
        + ": through a gdb stub a breakpoint another thread meets "
        "would end the program, so the rest of the run went untraced; the bytes and the ending "
        "above are the whole run's"
    )


def reader_words(report) -> str:
    if report.reader == "the recorder":
        return "the recorder inside the running program"
    return f"{report.reader} from the running program"


def trace_lines(report, painter) -> list:
    return list(trace_text(report, painter))


def trace_text(report, painter):
    """trace_lines' lines as they are made: the calls' table is not held whole."""
    if report.debugger_failed:
        yield f"  calls        not read: {report.reader} failed: {report.not_traced}"
        return
    if report.not_traced:
        yield f"  calls        not read: {report.not_traced}"
        return
    trace = report.trace
    if not trace.calls and trace.thread_started:
        yield "  calls        none before the program started a thread"
    elif not trace.calls:
        yield "  calls        none: the program called none of the C library's stdio functions the job reads"
    else:
        shown = any(call.line for call in trace.calls)
        yield f"  calls, read by {reader_words(report)} at each C library stdio function:"
        yield from words.call_table(trace, painter, bool(report.ending.stopped_after), lines=shown)
        if report.no_source_lines:
            yield f"  lines        no source lines: {report.no_source_lines}"
    lines = []
    if report.reader_note:
        lines.append(f"  reader       {report.reader_note}")
    if trace.unrandomised and words.shows_address(trace):
        lines.append(UNRANDOMISED_LINE)
    if trace.bound:
        lines.append(bound_line(trace, report.ending))
    if trace.thread_started:
        lines.append(thread_line(trace))
    if report.ending.stopped_after:
        lines.append(STOPPED_LINE)
    lines += render_writes.buffering_lines(trace)
    lines += render_writes.write_lines(trace, painter, indent="  ")
    lines += render_writes.others_lines(report)
    lines += taken_input.input_lines(report, painter)
    if not report.real_run:
        lines.append(CONSOLE_LINE)
    yield from lines


UNRANDOMISED_LINE = (
    "  addresses    under gdb addresses are not randomised: a plain run prints other addresses"
)
STOPPED_LINE = "  stopped      the calls above are those traced before the job stopped the program"
CONSOLE_LINE = (
    "  the traced run: Wine's debugger gave the program a console of its own, with no standard "
    "input; the bytes above come from a run of their own"
)


def how_much_lines(report) -> list:
    """trace_lines' lines on how much of the run its calls are, without the
    calls: the job's stop, a traced run not the real one."""
    if report.debugger_failed or report.not_traced:
        return []
    return [STOPPED_LINE] * bool(report.ending.stopped_after) + [CONSOLE_LINE] * (not report.real_run)


def block_lines(report, painter) -> list:
    block = report.block
    if block is None:
        return [f"  block        not read: {report.no_block}"]
    header = ("label", "offset", "width", "holds", "before", "after", "")
    return [
        f"  block        at {block.address:#x}, {len(block.before)} bytes, read by gdb when main starts and "
        "once it has returned",
        *words.table(render_block.block_label_rows(block, painter), header),
        *(f"    {line}" for line in render_block.block_summary(block)),
    ]


def program_lines(report, painter) -> list:
    """A program's whole report: its run, its calls and writes, its block;
    and the blank line that ends it."""
    return list(program_text(report, painter))


def program_text(report, painter):
    """program_lines' lines as they are made, for a stream to write as they come."""
    if report.not_built:
        yield from (f"{report.name}  ({shown_path(report.path)})", f"  not built    {report.not_built}", "")
        return
    yield from run_lines(report, painter)
    yield from trace_text(report, painter)
    if report.block_wanted:
        yield from block_lines(report, painter)
    yield ""


def section_heading(section) -> list:
    debugger = f"{section.debugger}" + (f" through {section.stub}'s gdb stub" if section.stub else "")
    return [
        f"On {section.preset}: {section.title}, read by the recorder or {debugger}, as each program says",
        "",
    ]


# The platforms side by side.


def machine_code_lines(codes, painter) -> list:
    """Each preset's routines, instruction by instruction."""
    lines = []
    for code in codes:
        lines += machine_code.lines(code, painter) + [""]
    return lines
