"""What a recorded run is on either platform: the run waited for, timed
from the recorder's taking the log as gdb's is from main; the kit's
routines learnt over a view of the program's files, and the code where a
call's return address needs the frames outside it; the run's failure in
words; and the decoding, with Python's collector held off."""

import contextlib
import gc
import os
import time
from dataclasses import dataclass

from road import kit, model
from road.calls import sites
from road.readers import processes, program_run
from road.readers.recorder.log import log_taken


def sites_over(view, convention) -> sites.Sites:
    """calls.sites over a view of the program's files, the kit's routines learnt."""
    found = sites.Sites(convention, view, kit.ROUTINES)
    for routine in kit.ROUTINES:
        start = view.address_of(routine.symbol)
        if start:
            found.learn_routine(routine, start)
    found.routines_to_watch()
    return found


def zones_in(known: sites.Sites, symbols) -> list:
    """zones_of's spans, merged: the kit's routines known's sites hold (a
    nested one's frames name the routine that called it; every routine's,
    the program's line that called the routine) and the linked libraries'
    functions among symbols."""
    spans = [(start, end) for start, end, _ in known.ranges]
    for symbol in symbols.symbols:
        if symbol.size and symbol.name.startswith(sites.LINKED_LIBRARIES):
            spans.append((symbol.address, symbol.address + symbol.size))
    merged = []
    for start, end in sorted(spans):
        if merged and start <= merged[-1][1]:
            merged[-1] = (merged[-1][0], max(merged[-1][1], end))
        else:
            merged.append((start, end))
    return merged


@contextlib.contextmanager
def no_collection():
    """Python's cyclic collector held off: a run's events are hundreds of
    thousands of objects, none of them garbage, which it would scan again
    and again as they are made."""
    enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            gc.enable()


def last_line(err: bytes) -> str:
    lines = [line for line in err.decode("utf-8", "replace").splitlines() if line.strip()]
    return lines[-1] if lines else "no word of why"


def failed_run(out: bytes, err: bytes, why: str):
    return program_run.TracedRun(model.Trace(), out, err, model.Ending(), real_run=True, debugger_error=why)


@dataclass(frozen=True)
class Ran:
    returncode: int | None
    stopped: float  # the seconds from main after which the job stopped it, or 0
    totals: tuple | None  # the kernel's (write calls, bytes written) of a run that exited
    out: bytes
    err: bytes
    start: float = 0.0  # where the job stopped it, its start to main
    said: bytes = b""  # Wine's and the launcher's words, apart from the program's


def waited(process, descriptor: int, big_endian: bool, timeout: float) -> tuple:
    """Waits for the process to end, leaving it unreaped: timeout seconds
    from the recorder's taking the log, as the tracer counts them from main,
    and before that program_run.START_LIMIT. (Whether it ended; where it did
    not, the seconds from main it had, and its start to main.)"""
    started = time.monotonic()
    at_main = None
    pause = 0.0002
    while True:
        now = time.monotonic()
        if at_main is None and log_taken(descriptor, big_endian):
            at_main = now
        if os.waitid(os.P_PID, process.pid, os.WEXITED | os.WNOWAIT | os.WNOHANG):
            return True, 0.0, 0.0
        deadline = started + program_run.START_LIMIT if at_main is None else at_main + timeout
        if now >= deadline:
            from_main = started if at_main is None else at_main
            return False, now - from_main, from_main - started
        time.sleep(pause)
        pause = min(pause * 2, 0.01)


def library_in(platform, program: str, library: str) -> str:
    """The platform's build of the recorder's library: that of the build the
    program lies in, else the preset's own; "" where neither has one."""
    for tree in dict.fromkeys(filter(None, (processes.build_tree_of(program), platform.build_dir))):
        path = os.path.join(tree, "recorder", library)
        if os.path.exists(path):
            return path
    return ""


def failure_of(log, decoder, program: str, err: bytes) -> str:
    """Why the run's calls are not all read, in one line; "" where they are."""
    if not log.loaded:
        return f"the recorder did not load into {os.path.basename(program)}: {last_line(err)}"
    if log.full:
        return f"the recorder's log filled after {decoder.calls} calls; the rest of the run went unrecorded"
    return decoder.failure
