"""A platform's calls beside this machine's, compared on the records: a call
is the same where the C library received the same, produced or stored the
same and returned the same. What differs from run to run and platform to
platform by its kind is left out: the address of a string, a stream or a
destination that no symbol names (the stack's, the heap's), and the address
fgets returns, of which only whether it is null counts."""

import math
import re


def argument_key(argument) -> tuple:
    # An address is left out: a symbol's counts by its name, which the key holds.
    addressed = argument.kind in ("pointer", "string", "stream", "unreadable")
    value = None if addressed else argument.value
    if isinstance(value, float) and math.isnan(value):
        value = None  # no NaN equals another: its text holds its sign
    return (
        argument.kind,
        value,
        short_name(argument.name),
        argument.text,
        argument.cut,
        argument.bounded,
        argument.conversion,
    )


def call_key(call) -> tuple:
    result = bool(call.result) if call.function == "fgets" else call.result
    made_by = call.routine or (call.caller, call.function)
    return (
        made_by,
        call.function,
        tuple(argument_key(a) for a in call.arguments),
        result,
        call.reads,
        call.produced,
        call.more,
        call.stored,
    )


def same_calls(calls, reference) -> bool:
    return [call_key(c) for c in calls] == [call_key(c) for c in reference]


def differing(calls, reference) -> list:
    """(the row's number from 1, the platform's call or None, this
    machine's or None) for each row that is not the same."""
    rows = []
    for index in range(max(len(calls), len(reference))):
        theirs = calls[index] if index < len(calls) else None
        ours = reference[index] if index < len(reference) else None
        if theirs is None or ours is None or call_key(theirs) != call_key(ours):
            rows.append((index + 1, theirs, ours))
    return rows


def short_name(symbol) -> str:
    """vemla::detail::cNewLine is cNewLine; (anonymous namespace)::sHelloWorld
    is sHelloWorld."""
    if not symbol:
        return ""
    return re.split(r"::", symbol)[-1]
