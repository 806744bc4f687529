"""The calls in flight on each thread, and the scheduler locking that keeps
the program's other threads waiting while a call runs, so that the bytes its
stream's buffer gains are the call's own."""


class Pending:
    """A call between its entry and its return."""

    def __init__(self, record: dict, stack: int, after):
        self.record = record  # the call's fields known at entry
        self.stack = stack  # the stack pointer the call returns with
        self.after = after  # what to read once it has returned
        self.written = bytearray()  # what it handed write(2) on its stream's descriptor
        self.descriptor = None
        self.overlapped = False  # another thread was inside a call meanwhile


class Threads:
    """execute runs a gdb command; selected_number gives the stopped
    thread's number."""

    def __init__(self, execute, selected_number):
        self.execute = execute
        self.selected_number = selected_number
        self.threaded = False  # the program has started a thread of its own
        self.locked = False  # the other threads wait while a call runs
        self.pending: dict = {}  # thread -> [Pending], innermost last

    def current(self) -> int:
        return self.selected_number() if self.threaded else 1

    def inside(self, thread: int) -> list:
        return self.pending.get(thread, [])

    def others_inside(self, thread: int) -> bool:
        return any(stack for number, stack in self.pending.items() if number != thread)

    def enter(self, thread: int, pending: Pending) -> None:
        self.pending.setdefault(thread, []).append(pending)
        self.serialise(thread)
        if self.threaded and self.others_inside(thread):
            for stack in self.pending.values():
                for other in stack:
                    other.overlapped = True

    def leave(self, thread: int) -> Pending:
        pending = self.pending[thread].pop()
        self.release()
        return pending

    def serialise(self, thread: int) -> None:
        """Not while another thread is inside a call: that one may hold the
        stream's lock, and would never let this one go on."""
        if not self.threaded:
            return
        if not self.others_inside(thread) and not self.locked:
            self.execute("set scheduler-locking on")
            self.locked = True

    def release(self) -> None:
        if self.locked and not any(self.pending.values()):
            self.unlock()

    def unlock(self) -> None:
        if self.locked:
            self.execute("set scheduler-locking off")
            self.locked = False
