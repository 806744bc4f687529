"""The calls in flight on each thread, and the scheduler locking that keeps
the program's other threads waiting while a call runs, so that the bytes its
stream's buffer gains are the call's own and the calls come back in the
order their bytes entered the stream."""

from road.binaries import architectures


def thread_pointer(gdb_name: str) -> str:
    """The register that holds a thread's own pointer, which glibc's stream
    lock keeps as its owner, on gdb's architecture of that name; "" where
    the tracer does not read one."""
    found = architectures.by_gdb_name(gdb_name)
    return found.thread_pointer if found else ""


def lock_offset(word: int) -> int:
    """Where glibc's FILE keeps its _lock pointer: past _fileno, _flags2,
    _old_offset and the three small fields after it, at the next word."""
    return 16 * word + 8


def lock_holder(memory, stream: int) -> int | None:
    """The owner (a thread pointer) of the lock of glibc's FILE at stream,
    0 for a lock no one holds, or None where it cannot be read. The lock is
    an _IO_lock_t: an int taken, an int count, then the owner."""
    if not stream:
        return 0
    lock = memory.word_at(stream + lock_offset(memory.word))
    if not lock:
        return 0
    data = memory.read(lock, 8 + memory.word)
    if data is None:
        return None
    if not int.from_bytes(data[:4], memory.order):
        return 0
    return int.from_bytes(data[8:], memory.order)


class Pending:
    """A call between its entry and its return."""

    def __init__(self, record: dict, stack: int, after):
        self.record = record  # the call's fields known at entry
        self.stack = stack  # the stack pointer the call returns with
        self.after = after  # what to read once it has returned
        self.written = bytearray()  # what it handed write(2) on its stream's descriptor, as far as read
        self.written_length = 0  # how many bytes that was, those not read among them
        self.written_known = True  # False: a write's bytes were not read, and its own are not known
        self.descriptor = None
        self.overlapped = False  # another thread ran while it was in flight


class Threads:
    """execute runs a gdb command; selected_number gives the stopped
    thread's number."""

    def __init__(self, execute, selected_number, watch=None):
        self.execute = execute
        self.selected_number = selected_number
        # Started as the other threads are held, stopped as they are let go:
        # what ends a hold that has lasted too long (see Watch).
        self.watch = watch
        self.threaded = False  # the program has started a thread of its own
        self.locked = False  # the other threads wait while a call runs
        self.pending: dict = {}  # thread -> [Pending], innermost last

    def stop_all_at_each_event(self) -> None:
        """gdb's all-stop mode on Linux runs the target in non-stop mode
        beneath: a breakpoint whose stop() lets the program go on stops
        only its own thread, and the others run whatever the scheduler
        locking says. Set before the program starts, every event stops
        every thread, and the scheduler locking then holds them."""
        self.execute("maint set target-non-stop off")

    def current(self) -> int:
        return self.selected_number() if self.threaded else 1

    def inside(self, thread: int) -> list:
        return self.pending.get(thread, [])

    def others_inside(self, thread: int) -> bool:
        return any(stack for number, stack in self.pending.items() if number != thread)

    def enter(self, thread: int, pending: Pending, stream_held: bool = False) -> None:
        """stream_held: another thread holds the call's stream, outside any
        traced call. Then, or with another thread's call in flight, this
        one must not be the only thread let run, or it could wait for the
        other for ever: all run, and no call in flight is told apart."""
        self.pending.setdefault(thread, []).append(pending)
        if not self.threaded:
            return
        if stream_held or self.others_inside(thread):
            self.let_all_run()
            return
        self.serialise()

    def leave(self, thread: int) -> Pending:
        pending = self.pending[thread].pop()
        self.release()
        return pending

    def serialise(self) -> None:
        if not self.locked:
            self.execute("set scheduler-locking on")
            self.locked = True
            if self.watch is not None:
                self.watch.start()

    def release(self) -> None:
        if self.locked and not any(self.pending.values()):
            self.unlock()

    def unlock(self) -> None:
        if self.locked:
            self.execute("set scheduler-locking off")
            self.locked = False
            if self.watch is not None:
                self.watch.stop()

    def let_all_run(self) -> None:
        """The held threads let go while calls are in flight, which are
        then not told apart: one of the others held a lock the running one
        waits for (malloc's, taken by a fork in another thread)."""
        for stack in self.pending.values():
            for other in stack:
                other.overlapped = True
        self.unlock()


class Watch:
    """While one thread runs alone, the others held, a timer that stops
    the program (interrupt) once the hold has lasted patience seconds: the
    thread that runs may wait for a lock one of the held threads holds, and
    would wait for ever. fired says it did."""

    def __init__(self, interrupt, patience: float, timer):
        self.interrupt = interrupt
        self.patience = patience
        self.timer = timer  # (seconds, function) -> a started timer with cancel()
        self.running = None
        self.fired = False

    def start(self) -> None:
        self.stop()
        self.running = self.timer(self.patience, self.ring)

    def stop(self) -> None:
        if self.running is not None:
            self.running.cancel()
            self.running = None

    def ring(self) -> None:
        self.fired = True
        self.interrupt()

    def take_fired(self) -> bool:
        fired, self.fired = self.fired, False
        return fired
