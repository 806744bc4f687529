"""The tracer's run of the real, unmodified program, once, under breakpoints:
every C library stdio call the program made, with the routine of the kit
that made it or the function that made it directly, the thread it ran on,
its arguments decoded from its conversions, the bytes it produced or stored
and its result; every write(2) through the C library with its bytes; how the
program ended; and, where asked, a block of memory when main starts and once
it has returned. Each is a protocol record, one line of the events file.

A breakpoint's work is done in its stop() method, which lets the program go
on at once: a call costs two traps, at its entry and at its return, and no
full stop of gdb's. A call site is read once, from the call instruction
before its return address, and remembered."""

import functools

from .. import abi, executables, kit, protocol, stdio_calls
from . import inside_gdb, launch, memory, sites, streams, threads, windows
from .memory import READ_LIMIT

# The most of one write(2) read for the call it came from: a call's own
# bytes are kept up to READ_LIMIT, but its buffer's earlier bytes come first.
WRITE_READ_LIMIT = 1 << 20
SYSTEM_WRITES = ("WriteFile", "WriteConsoleW", "WriteConsoleA")
WINDOWS_EXPORTS = ("_write", "_iob", *SYSTEM_WRITES)


def hook_class(gdb):
    class Hook(gdb.Breakpoint):
        """An internal breakpoint on an instruction whose work is handler's,
        in stop(): handler's truth asks for a full stop, None or False lets
        the program go on."""

        def __init__(self, address: int, handler):
            super().__init__(f"*{address:#x}", internal=True)
            self.handler = handler

        def stop(self) -> bool:
            return bool(self.handler())

    return Hook


def call_record(entry: dict, returned: dict) -> protocol.Call:
    """The Call of a call's fields at its entry and those its return read
    (result, reads, produced, more, stored)."""
    return protocol.Call(**{**entry, "arguments": tuple(entry["arguments"])}, **returned)


class Tracer:
    def __init__(self, gdb, settings: protocol.Settings, events, environment=()):
        self.gdb = gdb
        self.view = inside_gdb.Gdb(gdb)
        self.settings = settings
        self.events = events  # the events file, line-buffered
        # The tracer's own variables in gdb's environment, which the program inherits.
        self.tracer_variables = sorted(
            name for name in environment if name.startswith(protocol.Settings.PREFIX)
        )
        self.Hook = hook_class(gdb)
        self.calls = 0
        self.writes = 0
        self.bounded = False
        self.bound_said = False
        self.threads = threads.Threads(self.view.execute, self.view.selected_number)
        self.writing: dict = {}  # thread -> the descriptor of its last C library write
        self.returns: dict = {}  # return address -> its breakpoint
        self.wanted_returns: list = []  # return addresses whose breakpoint the main loop sets
        self.main_returned = False
        self.signal = ""
        self.functions = stdio_calls.traced_functions(settings.scanf_names)
        self.windows = False
        self.abi = None
        self.memory = None
        self.streams = None
        self.sites = None
        self.exports = None

    def emit(self, record) -> None:
        self.events.write(protocol.to_line(record))

    # Setting up, at main's first instruction.

    def start(self) -> bool:
        """Runs the program to main; False where it ended before."""
        self.windows = executables.is_windows_name(self.view.program_path)
        if not launch.reach_main(self.view, self.settings, self.tracer_variables, self.windows):
            return False
        self.learn_program()
        self.emit(protocol.Started(pid=self.view.inferior.pid, word=self.memory.word, windows=self.windows))
        return True

    def learn_program(self) -> None:
        self.abi = abi.for_architecture(self.view.architecture_name(), self.windows)
        word = self.view.word()
        self.view.mask = (1 << (8 * word)) - 1
        self.memory = memory.Memory(self.view.inferior, word, self.abi.big_endian, self.view.errors)
        if not self.settings.remote:
            self.memory.learn_constant_memory(f"/proc/{self.view.inferior.pid}/maps")
        modules = windows.modules_of(self.view.library_listing()) if self.windows else {}
        self.exports = windows.Exports(modules, word, [*self.functions, *WINDOWS_EXPORTS])
        iob = self.exports.address("msvcrt.dll", "_iob")
        if iob:
            self.streams = streams.Streams(self.memory, streams.msvcrt_streams(iob, word), "msvcrt")
        else:
            self.streams = streams.Streams(self.memory, self.glibc_streams(), "glibc")
        self.sites = sites.Sites(self.abi, self.view, kit.ROUTINES)

    def glibc_streams(self) -> dict:
        known = {}
        for name in streams.STANDARD_STREAMS:
            variable = self.view.address_of(name)
            address = (self.memory.word_at(variable) or 0) if variable else 0
            if address:
                known[address] = name
        return known

    def set_breakpoints(self) -> None:
        self.Hook(self.return_address(), self.on_main_return)
        if self.settings.block:
            self.read_block("before")
        for routine in kit.ROUTINES:
            start = self.view.address_of(routine.symbol)
            if start:
                self.sites.learn_routine(routine, start)
        for start, _ in self.sites.routines_to_watch():
            self.Hook(start, self.on_routine)
        if self.windows and self.exports.modules:
            self.hook_msvcrt()
            return
        for symbol, function in self.functions.items():
            address = self.view.address_of(f"{symbol}@plt") or self.view.address_of(symbol)
            if address:
                self.Hook(address, functools.partial(self.on_call, symbol, function))
        if self.windows:
            # Under Wine, "write" is the host's C library beneath Wine itself;
            # msvcrt writes through WriteFile, which reaches the host by Wine's
            # server, not by a write of the program's own: none is read.
            return
        address = self.view.address_of("__libc_write") or self.view.address_of("write")
        if address:
            self.Hook(address, self.on_write)
        if not self.settings.remote:
            # The write totals of a run that went on untraced, read at its end.
            self.view.execute("catch syscall exit_group")

    def hook_msvcrt(self) -> None:
        """msvcrt's own functions at their export addresses, its _write, and
        what reaches the system: kernelbase's WriteFile and console writes."""
        for symbol, function in self.functions.items():
            address = self.exports.address("msvcrt.dll", symbol)
            if address:
                self.Hook(address, functools.partial(self.on_call, symbol, function))
        address = self.exports.address("msvcrt.dll", "_write")
        if address:
            self.Hook(address, self.on_write)
        for name in SYSTEM_WRITES:
            address = self.exports.address("kernelbase.dll", name)
            if address:
                self.Hook(address, functools.partial(self.on_system_write, name))

    # Reading a stopped thread.

    def stack_pointer(self) -> int:
        return self.view.register(self.abi.stack_pointer)

    def return_address(self, stack_pointer: int | None = None) -> int:
        if not self.abi.return_pops_link:
            return self.view.register(self.abi.link)
        sp = self.stack_pointer() if stack_pointer is None else stack_pointer
        return self.memory.word_at(sp) or 0

    def argument_reader(self, stack_pointer: int | None = None) -> stdio_calls.ArgumentReader:
        """The arguments of the function the stopped thread has just entered."""
        sp = self.stack_pointer() if stack_pointer is None else stack_pointer
        return stdio_calls.ArgumentReader(
            self.abi, self.memory, self.view.register, sp, self.view.float_register
        )

    # The events.

    def on_routine(self) -> None:
        self.sites.entered(self.threads.current(), self.return_address())

    def on_main_return(self) -> None:
        """Where main returns to: writes made after it are the C library's exit."""
        if self.main_returned:
            return
        self.main_returned = True
        self.emit(protocol.MainReturned())
        if self.settings.block:
            self.read_block("after")

    def on_call(self, symbol: str, function) -> bool:
        """At a C library function's entry. True asks for a full stop, so
        that the main loop sets the breakpoint of a new return address."""
        if self.bounded:
            return False
        thread = self.threads.current()
        sp = self.stack_pointer()
        back = self.return_address(sp)
        site = self.sites.site(back)
        if site is None:
            return False
        routine, caller = site
        entry = {
            "thread": thread,
            "function": function.name,
            "symbol": symbol,
            "routine": self.sites.routine_for(routine, thread),
            "caller": caller,
        }
        reader = self.argument_reader(sp)
        entry["arguments"], after = function.read_entry(reader, self.memory, self.streams, self.sites.symbol)
        # The stack pointer the call returns with: a return that pops its
        # address leaves it a word higher than at entry.
        returns_with = sp + self.memory.word if self.abi.return_pops_link else sp
        pending = threads.Pending(entry, returns_with, after)
        pending.descriptor = self.streams.descriptor(after.get("stream") or 0)
        self.threads.enter(thread, pending)
        if back not in self.returns and back not in self.wanted_returns:
            self.wanted_returns.append(back)
            return True
        return False

    def on_return(self) -> bool:
        """At a call's return address; True once the bound is reached, for
        the main loop to take the breakpoints away."""
        thread = self.threads.current()
        stack = self.threads.inside(thread)
        if self.bounded or not stack:
            return False
        if stack[-1].stack != self.stack_pointer():
            return False
        pending = self.threads.leave(thread)
        result = self.view.register(self.abi.result)
        returned = pending.after["function"].read_return(result, pending, self.memory, self.streams)
        self.emit(call_record(pending.record, returned))
        self.calls += 1
        if self.settings.max_calls and self.calls >= self.settings.max_calls:
            self.bounded = True
            return True
        return False

    def on_write(self) -> None:
        if self.bounded:
            return
        reader = self.argument_reader()
        descriptor = stdio_calls.as_signed(reader.integer())
        buffer, length = reader.integer(), reader.integer()
        thread = self.threads.current()
        self.writing[thread] = descriptor
        data = self.memory.readable_prefix(buffer, min(length, WRITE_READ_LIMIT))
        for pending in self.threads.inside(thread):
            if pending.descriptor == descriptor:
                pending.written += data
        self.writes += 1
        shown = data[:READ_LIMIT]
        self.emit(
            protocol.Write(
                thread=thread,
                descriptor=descriptor,
                length=length,
                data=shown,
                more=length - len(shown),
                during_call=bool(self.threads.inside(thread)),
            )
        )

    def on_system_write(self, function: str) -> None:
        """kernelbase's WriteFile(handle, buffer, length, ...), WriteConsoleW
        (handle, buffer, characters, ...) or WriteConsoleA: the bytes as they
        reach the system, with the descriptor whose write led there."""
        if self.bounded:
            return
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

    def read_block(self, when: str) -> None:
        symbol = self.settings.block.symbol
        address = self.view.address_of(symbol)
        if not address:
            self.emit(protocol.Block(when=when, error=f"no symbol {symbol}"))
            return
        data = self.memory.read(address, self.settings.block.size)
        self.emit(protocol.Block(when=when, address=address, data=data))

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

    # To the end.

    def run_to_end(self) -> None:
        self.gdb.events.new_thread.connect(self.on_new_thread)
        self.gdb.events.stop.connect(self.on_stop)
        self.gdb.events.exited.connect(self.on_exit)
        while self.view.program_threads():
            for address in self.wanted_returns:
                self.returns[address] = self.Hook(address, self.on_return)
            self.wanted_returns.clear()
            if self.bounded and not self.bound_said:
                self.bound_said = True
                self.take_breakpoints_away()
                self.emit(protocol.Bound(calls=self.calls))
            if not self.view.selected_thread_alive():
                # The thread that stopped last has ended: go on from another.
                self.threads.unlock()
                self.view.program_threads()[0].switch()
            try:
                self.view.execute("continue")
            except self.gdb.error:
                if not self.threads.locked or not self.view.program_threads():
                    break
                self.threads.unlock()
        self.emit(protocol.End())

    def take_breakpoints_away(self) -> None:
        """All but the catchpoint of exit_group, whose totals count the run."""
        for point in self.gdb.breakpoints() or ():
            if point.type != self.gdb.BP_CATCHPOINT:
                point.delete()

    def on_new_thread(self, _event) -> None:
        self.threads.threaded = True

    def on_stop(self, event) -> None:
        gdb = self.gdb
        if isinstance(event, gdb.SignalEvent) and event.stop_signal not in ("SIGTRAP", "SIGINT"):
            self.signal = event.stop_signal
            self.emit(protocol.Signal(name=event.stop_signal))
        if isinstance(event, gdb.BreakpointEvent) and any(
            p.type == gdb.BP_CATCHPOINT for p in event.breakpoints
        ):
            self.untraced_totals()

    def on_exit(self, event) -> None:
        status = getattr(event, "exit_code", None)
        self.emit(protocol.Exit(status=status, signal=self.signal if status is None else ""))


def trace(gdb, settings: protocol.Settings, environment) -> None:
    """The whole run, its events to the file settings name. They go to a file
    of their own, never through gdb's output, which a breakpoint's stop()
    shares with the "continue" whose output the tracer discards. environment
    is gdb's own, the tracer's settings in it."""
    with open(settings.events, "w", encoding="utf-8", buffering=1) as events:
        tracer = Tracer(gdb, settings, events, environment)
        if tracer.start():
            tracer.set_breakpoints()
            tracer.run_to_end()
        else:
            tracer.emit(protocol.End())
