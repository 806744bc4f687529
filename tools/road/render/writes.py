"""How the text report draws what reached the system: the write(2) rows,
with their descriptors and what the kernel returned, a Windows program's
writes to the system, and the lines for processes the tracer did not
follow. Pure functions of the model."""

from road.model import accounting, buffering
from road.render.words import Painter, cut_bytes, plural

# The most write rows shown; the rest are counted.
WRITES_LIMIT = 20


def descriptors_words(writes) -> str:
    """Which descriptors the writes went to, where not only 1 and 2."""
    descriptors = sorted({w.descriptor for w in writes})
    if set(descriptors) <= {1, 2}:
        return ""
    named = [str(d) for d in descriptors]
    return ", on descriptors " + (f"{', '.join(named[:-1])} and {named[-1]}" if len(named) > 1 else named[0])


def write_outcome(write) -> str:
    if write.error:
        return f" failed: {write.error}"
    if write.result is not None:
        return f" wrote {write.result}"
    return ""


def write_lines(trace, painter: Painter, indent="    ") -> list:
    """The write(2) calls on every descriptor; the bytes counted are those
    the kernel took, none of a failed write."""
    writes = trace.writes
    total = sum(w.written for w in writes)
    where = (
        "_write, read at msvcrt's _write" if trace.windows else "write(2), read where the C library writes"
    )
    lines = [
        f"{indent}{where}: {plural(len(writes), 'call')}, {plural(total, 'byte')}{descriptors_words(writes)}"
        + (" before the rest of the run went untraced" if trace.untraced_rest else "")
    ]
    threaded = len(trace.threads) > 1
    causes = buffering.causes(trace)
    for write, cause in zip(writes[:WRITES_LIMIT], causes):
        when = (
            ", after main had returned"
            if write.after_main
            else (", inside a call" if write.during_call else "")
        )
        thread = f"thread {write.thread}: " if threaded else ""
        lines.append(
            f"{indent}  {thread}write({write.descriptor}, {plural(len(write.data) + write.more, 'byte')}"
            f"{when}){write_outcome(write)}  {cut_bytes(write.data, write.more, painter, limit=48)}"
        )
        lines.append(f"{indent}    why        {cause.words}")
    if len(writes) > WRITES_LIMIT:
        lines.append(f"{indent}  … and {plural(len(writes) - WRITES_LIMIT, 'more write')}")
    lines += redirection_lines(trace, indent)
    lines += untraced_byte_lines(trace, painter, indent)
    return lines + untraced_process_lines(trace, painter, indent) + system_write_lines(trace, painter, indent)


# Each standard descriptor's stream and the report's line of its bytes.
STANDARD = {1: ("standard output", '"wrote"'), 2: ("standard error", '"stderr"')}
# What a descriptor now holds, and so where the bytes written on it from then on went.
WENT = {
    "other": (
        "went to another file",
        "{carried} written on it from then on are not among the bytes {own} shows",
    ),
    "crossed": (
        "went to {other}'s file",
        "{carried} written on it from then on are among the bytes {theirs} shows",
    ),
    "closed": ("was closed", "what is written on it from then on reaches no file"),
    "own": ("went back to its own file", "what is written on it from then on is among the bytes {own} shows"),
}


def file_words(trace, first, address: int) -> str:
    """A FILE of the program's own, by the file its descriptor held."""
    descriptor = trace.calls[first.from_call - 1].descriptor
    path = buffering.opened_path(trace, descriptor, first.from_call)
    if path:
        return buffering.file_name(path)
    return f"descriptor {descriptor}" if descriptor is not None else f"the FILE at {address:#x}"


def buffering_lines(trace, indent="  ") -> list:
    """How each stream the calls used was buffered, as the C library set it:
    a stream whose buffering changed between calls (setvbuf) says from
    which call on."""
    found = buffering.bufferings(trace)
    if not found:
        return []
    streams: dict = {}
    for each in found:
        streams.setdefault((each.stream, each.address), []).append(each)
    parts = []
    for (stream, address), changes in streams.items():
        name = stream or file_words(trace, changes[0], address)
        shown = [buffering.buffering_words(c.buffering, c.size) for c in changes]
        if len(changes) == 1:
            parts.append(f"{name} {shown[0]}")
        else:
            parts.append(
                f"{name} " + ", then ".join(f"{s} from call {c.from_call}" for s, c in zip(shown, changes))
            )
    return [f"{indent}buffering    " + "; ".join(parts)]


def redirection_lines(trace, indent="    ") -> list:
    """Where standard output or error went once its descriptor was made to
    hold another file: its writes from then on are not the bytes it shows."""
    lines = []
    for index, change in enumerate(trace.redirections):
        descriptor = change.descriptor
        (name, own), (other, theirs) = STANDARD[descriptor], STANDARD[3 - descriptor]
        when = f"once call {change.calls_before} had returned" if change.calls_before else "before any call"
        later = next(
            (c.writes_before for c in trace.redirections[index + 1 :] if c.descriptor == descriptor),
            len(trace.writes),
        )
        written = sum(
            w.written for w in trace.writes[change.writes_before : later] if w.descriptor == descriptor
        )
        carried = f"the {plural(written, 'byte')}"
        went, what = (
            words.format(carried=carried, own=own, other=other, theirs=theirs) for words in WENT[change.now]
        )
        lines.append(f"{indent}reopened     {when}, {name} (descriptor {descriptor}) {went}: {what}")
    return lines


def place_words(run: accounting.Untraced) -> str:
    """Where a run of untraced bytes lies among the calls."""
    if run.after_call and run.before_call:
        return f"between the bytes of calls {run.after_call} and {run.before_call}"
    if run.after_call:
        return f"after call {run.after_call}'s bytes"
    if run.before_call:
        return f"before call {run.before_call}'s bytes"
    return f"in a write after call {run.written_after}" if run.written_after else "in a write before any call"


def untraced_byte_lines(trace, painter: Painter, indent="    ") -> list:
    """Each run of bytes the writes carried that no traced call put on the
    stream, and what could not be checked: every byte is a call's or said."""
    lines = []
    for account in accounting.accounts(trace):
        for run in account.untraced:
            why = (
                "once the job had let go of the run"
                if run.let_go
                else "by a function the job does not read, or before main"
            )
            shown = cut_bytes(run.data, run.more, painter, limit=48)
            lines.append(
                f"{indent}untraced     {plural(run.length, 'byte')} on {run.stream} that no traced call "
                f"put there, {place_words(run)}: made {why}  {shown}"
            )
        if account.unchecked:
            lines.append(
                f"{indent}unchecked    the last {plural(account.unchecked, 'byte')} on {account.stream} "
                f"are not checked against the calls: call {account.unread_call}'s bytes were not read"
            )
    return lines


def lost_lines(trace, painter: Painter, indent="    ") -> list:
    """The bytes an exec took away in the old program's buffer."""
    lines = []
    for lost in accounting.lost_at_exec(trace):
        if lost.unread_call:
            lines.append(
                f"{indent}lost         not known: call {lost.unread_call}'s bytes on {lost.stream} were not "
                f"read, so those still in the C library's buffer when the program became {lost.path}, "
                "which went with the old program, cannot be counted"
            )
            continue
        lines.append(
            f"{indent}lost         {plural(lost.length, 'byte')} on {lost.stream} still in the C library's "
            f"buffer were lost when the program became {lost.path}  "
            f"{cut_bytes(lost.data, lost.more, painter, limit=48)}"
        )
    return lines


def untraced_process_lines(trace, painter: Painter, indent="    ") -> list:
    """The programs the run became by exec and the children it forked, which
    ran untraced, and what the kernel counted of their writes. A bounded run's
    own line says the count."""
    lines = [
        f"{indent}exec         the program became {path}, which ran untraced to its end"
        for path in trace.executed
    ]
    lines += lost_lines(trace, painter, indent)
    if trace.forks:
        children = "1 child process" if trace.forks == 1 else f"{trace.forks} child processes"
        their = "its" if trace.forks == 1 else "their"
        lines.append(
            f"{indent}fork         the program made {children}, which ran untraced: "
            f"{their} calls are not shown"
        )
    if lines and trace.totals is not None and not trace.untraced_rest:
        writes = trace.totals.writes - len(trace.writes)
        written = trace.totals.bytes - sum(w.written for w in trace.writes)
        lines.append(
            f"{indent}untraced     the kernel counted {plural(writes, 'more write(2) call')}, "
            f"{plural(written, 'byte')}, beyond those above"
            + (" (a child's once the program has waited for it)" if trace.forks else "")
        )
    return lines


def others_lines(report, indent="  ") -> list:
    """The bytes a standard stream's file holds that no write read carried,
    where nothing else counts them."""
    return [
        f"{indent}untraced     {plural(others.length, 'byte')} in {others.stream}'s file that none of the "
        + (
            "program's writes carried: those of the processes that ran untraced (a child, the program it "
            "became), which the emulator does not count"
            if others.processes
            else "write(2) calls above carried: written by a system call the reader does not read "
            "(writev, pwrite), or by a process it did not see"
        )
        for others in accounting.others_bytes(report)
    ]


def system_write_lines(trace, painter: Painter, indent="    ") -> list:
    """What a Windows program's C library handed the system, beside what it
    held in its buffer: text mode's carriage returns show here."""
    if not trace.system_writes:
        return []
    total = sum(len(w.data) + w.more for w in trace.system_writes if not w.failed)
    failed = sum(1 for w in trace.system_writes if w.failed)
    lines = [
        f"{indent}reaching the system, read at kernelbase's WriteFile and console writes: "
        f"{plural(len(trace.system_writes), 'call')}, {plural(total, 'byte')}"
        + (f" ({failed} failed)" if failed else "")
    ]
    causes = buffering.causes(trace, trace.system_writes)
    for write, cause in zip(trace.system_writes[:WRITES_LIMIT], causes):
        when = (
            ", after main had returned"
            if write.after_main
            else (", inside a call" if write.during_call else "")
        )
        descriptor = f", descriptor {write.descriptor}" if write.descriptor is not None else ""
        unit = "UTF-16 bytes" if write.function == "WriteConsoleW" else "bytes"
        lines.append(
            f"{indent}  {write.function}(handle {write.handle:#x}{descriptor}, "
            f"{len(write.data) + write.more} {unit}{when}){system_outcome(write)}  "
            f"{cut_bytes(write.data, write.more, painter, 48)}"
        )
        lines.append(f"{indent}    why        {cause.words}")
    return lines


def system_outcome(write) -> str:
    if not write.failed:
        return ""
    code = f" (error {write.error})" if write.error else ""
    return f" failed{code}: none of its bytes reached the system"
