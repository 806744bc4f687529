"""The tracer's reading of what reaches the system: each write(2) through
the C library with its bytes and what the kernel returned, kernelbase's
writes on Windows, and the kernel's count of the whole run's writes. A part
of the tracer's event loop (road.readers.gdb.loop.Tracer), on its state."""

from road.model import protocol
from road.calls import stdio_calls
from road.calls import processes
from road.calls.memory import READ_LIMIT

# The most of one write(2) read for the call it came from: a call's own
# bytes are kept up to READ_LIMIT, but its buffer's earlier bytes come first.
WRITE_READ_LIMIT = 1 << 20


def write_seen(
    in_flight, thread: int, descriptor: int, length: int, data: bytes, known: bool = True
) -> protocol.Write:
    """A write(2) of length bytes, data those read of it, as the road records
    it whoever read it: its bytes go to each call in flight on its descriptor
    (whose buffer it emptied), and its event keeps the first READ_LIMIT.
    known is False where its bytes could not be read at all."""
    for pending in in_flight:
        if pending.descriptor == descriptor:
            pending.written += data
            pending.written_length += length
            pending.written_known = pending.written_known and known
    shown = data[:READ_LIMIT]
    return protocol.Write(
        thread=thread,
        descriptor=descriptor,
        length=length,
        data=shown,
        more=length - len(shown),
        during_call=bool(in_flight),
    )


class Writes:
    """The Tracer's handlers of the writes; the Tracer holds their state
    (bounded, threads, memory, writing, asked, writes, calls)."""

    def on_write(self) -> None:
        if self.bounded:
            return
        reader = self.argument_reader()
        descriptor = stdio_calls.as_signed(reader.integer())
        buffer, length = reader.integer(), reader.integer()
        thread = self.threads.current()
        self.writing[thread] = descriptor
        self.asked[thread] = length
        data = self.memory.readable_prefix(buffer, min(length, WRITE_READ_LIMIT))
        self.writes += 1
        self.name_descriptor(descriptor)
        self.emit(write_seen(self.threads.inside(thread), thread, descriptor, length, data))

    def on_write_return(self) -> None:
        thread = self.threads.current()
        if self.bounded or thread not in self.asked:
            return
        raw = self.view.register(self.abi.result)
        result = processes.write_result(thread, raw, self.asked.pop(thread), self.memory.word)
        if result is not None:
            self.emit(result)

    def on_system_write(self, function: str) -> bool:
        """kernelbase's WriteFile(handle, buffer, length, ...), WriteConsoleW
        (handle, buffer, characters, ...) or WriteConsoleA: the bytes as they
        reach the system, with the descriptor whose write led there; and
        whether it failed, read where it returns. True asks for a full stop,
        so that the main loop sets the breakpoint of a new return address."""
        if self.bounded:
            return False
        back = self.return_address()
        reader = self.argument_reader()
        handle, buffer, length = reader.integer(), reader.integer(), reader.integer() & 0xFFFFFFFF
        size = length * 2 if function == "WriteConsoleW" else length
        data = self.memory.readable_prefix(buffer, min(size, READ_LIMIT))
        thread = self.threads.current()
        self.emit(
            protocol.SystemWrite(
                thread=thread,
                function=function,
                handle=handle,
                descriptor=self.writing.get(thread),
                length=length,
                data=data,
                more=size - len(data),
                during_call=bool(self.threads.inside(thread)),
            )
        )
        self.system_returns[thread] = back
        if back not in self.returns and back not in self.wanted_returns:
            self.wanted_returns.append(back)
            return True
        return False

    def on_system_return(self, thread: int) -> bool:
        """Whether the thread stands where its system write returns: a FALSE
        there says none of the write's bytes reached the system."""
        if self.system_returns.get(thread) != self.view.register("pc"):
            return False
        del self.system_returns[thread]
        if self.view.register(self.abi.result) & 0xFFFFFFFF == 0:
            self.emit(protocol.SystemWriteFailed(thread=thread))
        return True

    def untraced_totals(self) -> None:
        """At the program's exit_group: the write(2) calls and bytes of the
        whole run, from the kernel's count of the process's own."""
        try:
            with open(f"/proc/{self.view.inferior.pid}/io", encoding="ascii") as stream:
                counts = dict(line.split(": ") for line in stream.read().splitlines())
        except OSError:
            return
        self.emit(
            protocol.Totals(
                writes=int(counts["syscw"]),
                bytes=int(counts["wchar"]),
                calls_traced=self.calls,
                writes_traced=self.writes,
            )
        )
