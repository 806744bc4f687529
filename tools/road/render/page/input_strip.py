"""Standard input as the job gave it, for the page: a strip of its bytes,
each traced read's run of them, and, step by step, how far the reads had
taken it and what is left for the next read (the line break scanf leaves
for fgets). The places are the readers' (each read's input_from and
input_to); where they are not known, or not the input's, nothing is placed
from there on and the strip says so rather than guess. Pure functions of
the model."""

from dataclasses import dataclass

from road.model import input_accounting as accounting
from road.render import taken_input
from road.render.page.steps import BEYOND_TRACED, Span
from road.render.words import Painter

PLAIN = Painter(False)


@dataclass(frozen=True)
class InputStrip:
    data: bytes  # the input's bytes held on the page
    cut: int  # the input's bytes past those, counted
    reads: tuple  # Span: each traced read's run of the input, by its places
    taken: tuple  # at each step, how far the reads had taken the input; None where not known
    untraced: tuple  # (start, end) of each run no traced read took
    lines: tuple  # the text report's lines: the input no traced read took, and where not checked

    @property
    def unknown_words(self) -> str:
        """Why the reads' places are not known from a call on, or ""."""
        return next((line for line in self.lines if line.startswith("unchecked:")), "")


def read_spans(trace, account) -> tuple:
    """Each read of standard input's run, up to the first whose place is not
    known or not checked against the input."""
    spans = []
    for number, call in enumerate(trace.calls, 1):
        if not accounting.reads_stdin(call):
            continue
        if account is None or (account.unchecked_call and number >= account.unchecked_call):
            break
        if call.input_from is None or call.input_to is None:
            break
        spans.append(Span(number, call.input_from, max(call.input_to - call.input_from, 0)))
    return tuple(spans)


def taken_by_step(trace, account, spans) -> tuple:
    """How far the reads had taken the input at each step, 0 to the run's
    end: the place after the latest read; at the end the place main's
    return found, where known; None from the first call whose place is
    not known on."""
    calls = len(trace.calls)
    unknown_from = account.unchecked_call if account is not None and account.unchecked_call else None
    found, at, placed = [], 0, 0
    for step in range(calls + 2):
        while placed < len(spans) and spans[placed].number <= step:
            at = spans[placed].end
            placed += 1
        if unknown_from is not None and step >= unknown_from:
            found.append(None)
        elif step == calls + 1:
            # A run that went on untraced may have read more than its traced reads took.
            found.append(account.taken if account is not None and not trace.untraced_rest else None)
        else:
            found.append(at)
    return tuple(found)


def said(line: str) -> str:
    """A line of the text report's as "label: words", its columns' spaces closed up."""
    label, _, words = line.strip().partition(" ")
    return f"{label}: {' '.join(words.split())}"


def input_strip(report) -> InputStrip | None:
    """Standard input's strip, where the job gave input or a traced read read it."""
    trace = report.trace
    if trace is None:
        return None
    account = accounting.input_account(trace, report.input)
    if not report.input and account is None:
        return None
    spans = read_spans(trace, account)
    untraced = tuple(
        (run.start, run.end) for run in (account.untraced if account else ()) if not run.put_back
    )
    held = min(len(report.input), BEYOND_TRACED + max([s.end for s in spans] + [0]))
    return InputStrip(
        report.input[:held],
        len(report.input) - held,
        spans,
        taken_by_step(trace, account, spans),
        untraced,
        tuple(said(line) for line in taken_input.account_lines(report, PLAIN, indent="")),
    )


def parts(strip: InputStrip) -> list:
    """(start, end, words) of the input's runs as the run ended, for its dump."""
    found, at = [], 0
    for span in strip.reads:
        if span.start > at:
            found.append((at, span.start, "taken by no traced read"))
        if span.length:
            found.append((span.start, span.end, f"taken by call {span.number}"))
        at = max(at, span.end)
    end = strip.taken[-1]
    if end is None:
        found.append((at, len(strip.data), "not known whether the program read it"))
    else:
        if end > at:
            found.append((at, end, "taken by no traced read"))
        found.append((max(at, end), len(strip.data), "left unread at the end"))
    return [part for part in found if part[0] < part[1]]
