"""Standard input's account as lines and as JSON: the runs of it no traced
read took, the bytes put back by no traced call, and from where it is not
checked, and why."""

from road.model import input_accounting as accounting
from road.render.words import Painter, cut_bytes, plural

UNCHECKED_WHY = {
    accounting.NO_PLACE: "the reader found no place for it in standard input",
    accounting.TEXT_MODE: "Windows' text mode takes each \\r out of the input and ends it at a ^Z",
    accounting.DISAGREES: "what it stored is not the input's bytes where it read",
}
# A terminal has no offset: a read's place is known there only where the job
# typed the whole input ahead, which a terminal holds up to a few KB of.
AT_TERMINAL_WHY = (
    "standard input is a terminal, which has no offset, and the input was more than the terminal "
    "holds at once, so no read's place in it is known"
)


def place_words(run: accounting.UntracedInput) -> str:
    if run.after_call and run.before_call:
        return f"between calls {run.after_call} and {run.before_call}"
    if run.after_call:
        return f"after call {run.after_call}, before main returned"
    if run.before_call:
        return f"before call {run.before_call}"
    return "before main returned"


def unchecked_words(report, why: str) -> str:
    if getattr(report, "terminal", False) and why == accounting.NO_PLACE:
        return AT_TERMINAL_WHY
    return UNCHECKED_WHY[why]


def input_lines(report, painter: Painter, indent="  ") -> list:
    """The input given, each traced read's part of it, and each byte the
    reads took that is no traced read's, said."""
    if report.trace is None or accounting.input_account(report.trace, report.input) is None:
        return []
    return reads_lines(report, painter, indent) + account_lines(report, painter, indent)


def reads_lines(report, painter: Painter, indent="  ") -> list:
    """The input given, and what each traced read took of it and left."""
    lines = [
        f"{indent}input        {plural(len(report.input), 'byte')} given  "
        f"{cut_bytes(report.input, 0, painter, limit=48) if report.input else '(none)'}"
    ]
    for read in accounting.reads_of(report.trace, report.input):
        call = report.trace.calls[read.call - 1]
        took = cut_bytes(read.taken, 0, painter, limit=24) if read.taken else "nothing"
        left = cut_bytes(read.left, 0, painter, limit=24) if read.left else "nothing"
        lines.append(
            f"{indent}  read       call {read.call}, {call.function}, took {took} "
            f"(bytes {read.start} to {read.end}); left {left}"
        )
    return lines


def account_lines(report, painter: Painter, indent="  ") -> list:
    """Each byte of standard input the reads took that is no traced read's,
    said, and from where it is not checked."""
    account = None if report.trace is None else accounting.input_account(report.trace, report.input)
    if account is None:
        return []
    lines = []
    for run in account.untraced:
        if run.put_back:
            lines.append(
                f"{indent}put back     {plural(run.length, 'byte')} on standard input by a function the "
                f"job does not read (ungetc), {place_words(run)}"
            )
            continue
        lines.append(
            f"{indent}untraced     {plural(run.length, 'byte')} of standard input that no traced read took, "
            f"{place_words(run)}: taken by a function the job does not read  "
            f"{cut_bytes(run.data, 0, painter, limit=48)}"
        )
    if account.unchecked_call:
        lines.append(
            f"{indent}unchecked    standard input from call {account.unchecked_call} on is not checked "
            f"against the reads: {unchecked_words(report, account.why)}"
        )
    return lines


def input_record(report) -> dict:
    """The input given and its account, for the JSON report."""
    account = None if report.trace is None else accounting.input_account(report.trace, report.input)
    found = {"input": report.input.hex(), "untraced_input": [], "input_unchecked": None, "reads": []}
    if account is None:
        return found
    found["untraced_input"] = [
        {
            "start": run.start,
            "end": run.end,
            "length": run.length,
            "put_back": run.put_back,
            "data": run.data.hex(),
            "after_call": run.after_call,
            "before_call": run.before_call,
        }
        for run in account.untraced
    ]
    if account.unchecked_call:
        found["input_unchecked"] = {"call": account.unchecked_call, "why": account.why}
    found["reads"] = [
        {
            "call": read.call,
            "start": read.start,
            "end": read.end,
            "taken": read.taken.hex(),
            "left": len(read.left),
        }
        for read in accounting.reads_of(report.trace, report.input)
    ]
    return found
