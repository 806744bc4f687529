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

import fcntl
import functools
import os
import re
import signal
import struct
import termios
import threading


from road.binaries import architectures, executables
from road import kit
from road.model import protocol
from road.calls import stdio_calls
from road.readers.gdb import inside_gdb, launch, windows
from road.calls import memory, processes, sites, streams, threads
from road.calls.writes import Writes
from road.readers.gdb import tracer_settings
from road.readers.gdb.breakpoints import SYSTEM_WRITES, WINDOWS_THREAD_STARTS, Breakpoints

WINDOWS_EXPORTS = ("_write", "_iob", *SYSTEM_WRITES, *WINDOWS_THREAD_STARTS)
# How long one thread may run alone, the others held by the scheduler
# locking, before they are all let run: a traced call takes microseconds.
HOLD_PATIENCE = 2.0
# How much of a Windows program's stack is scanned for its frames, and how
# far below main its image's header is looked for.
SCANNED_STACK = 4096
IMAGE_REACH = 64 << 20
# An instruction of an x86 listing (AT&T's order, the destination last) after
# which a function's frame may not keep one size at each of its return
# addresses: a frame pointer set from the stack pointer, a "leave", or the
# stack pointer moved by other than a constant (alloca's, a realignment).
MOVES_THE_FRAME = re.compile(
    r"^\s*(?:=> )?0x[0-9a-f]+ <\+\d+>:\s+(?:"
    r"leave\w*\b"
    r"|(?!(?:sub|add)\w*\s+\$0x[0-9a-f]+,%[re]sp\s*(?:#.*)?$)\S+\s+\S*,%[re]sp\s*(?:#.*)?$"
    r"|\S+\s+\S*%[re]sp\S*,%[re]bp\s*(?:#.*)?$"
    r")",
    re.MULTILINE,
)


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


class Tracer(Breakpoints, Writes):
    def __init__(self, gdb, settings: tracer_settings.Settings, events, environment=()):
        self.gdb = gdb
        self.view = inside_gdb.Gdb(gdb)
        self.settings = settings
        self.events = events  # the events file, line-buffered
        # The tracer's own variables in gdb's environment, which the program inherits.
        self.tracer_variables = sorted(
            name for name in environment if name.startswith(tracer_settings.Settings.PREFIX)
        )
        self.Hook = hook_class(gdb)
        self.calls = 0
        self.writes = 0
        self.bounded = False
        self.bound_said = False
        self.thread_start = ""  # what started the thread a gdb stub cannot follow
        self.threads = threads.Threads(self.view.execute, self.view.selected_number, self.watch())
        self.writing: dict = {}  # thread -> the descriptor of its last C library write
        self.returns: dict = {}  # return address -> its breakpoint
        # Return address -> the size of its frame there (the stack pointer
        # its caller returns with, less the one it had there), where that is
        # one size whatever the call (fixed_frame); None once gdb's frames
        # are found to lie otherwise than this reads them.
        self.frame_sizes: dict | None = {}
        self.fixed_frames: dict = {}  # a function's start -> whether fixed_frame holds
        self.wanted_returns: list = []  # return addresses whose breakpoint the main loop sets
        self.main_returned = False
        self.signal = ""
        self.asked: dict = {}  # thread -> the bytes its last write(2) asked to write
        self.system_returns: dict = {}  # thread -> where its system write in flight returns, on Windows
        self.image = None  # [start, end) of a Windows program's image, once read
        self.write_returns: set = set()  # where write(2) comes back from the kernel
        self.catchpoints = processes.Catchpoints(self.view.execute, lambda: int(gdb.parse_and_eval("$bpnum")))
        self.left_program = False  # it became another program, which runs untraced
        # Through qemu's stub: the program an execve entered was to run,
        # until the program goes on (the exec failed) or the stub ends.
        self.exec_path = ""
        self.descriptors = None  # processes.StandardDescriptors, natively
        self.named: dict = {}  # a descriptor past the standard ones -> the (device, inode) last named
        self.functions = stdio_calls.traced_functions(settings.scanf_names)
        self.windows = False
        self.abi = None
        self.memory = None
        self.streams = None
        self.sites = None
        self.exports = None

    def watch(self):
        """What ends a hold of the other threads that lasts too long: an
        interrupt of the program, which gdb stops at, by this machine's
        kill. Through a stub the tracer follows no second thread."""
        if self.settings.remote:
            return None

        def interrupt():
            pid = self.view.inferior.pid
            if pid:
                os.kill(pid, signal.SIGINT)

        return threads.Watch(interrupt, HOLD_PATIENCE, started_timer)

    def emit(self, record) -> None:
        self.events.write(protocol.to_line(record))

    # Setting up, at main's first instruction.

    def start(self) -> bool:
        """Runs the program to main; False where it ended before."""
        self.windows = executables.is_windows_name(self.view.program_path)
        if not self.settings.remote:
            self.threads.stop_all_at_each_event()
        if not launch.reach_main(
            self.view, self.settings, self.tracer_variables, self.windows, self.first_argument
        ):
            return False
        self.learn_program()
        pid = self.view.inferior.pid
        unmoved = not self.settings.remote and processes.addresses_unmoved(text_of, pid)
        self.emit(
            protocol.Started(pid=pid, word=self.memory.word, windows=self.windows, unrandomised=unmoved)
        )
        if not self.settings.remote:
            self.descriptors = processes.StandardDescriptors(functools.partial(file_held, pid))
        return True

    def name_descriptor(self, descriptor: int) -> None:
        """A descriptor past the standard ones, by the path of the file it
        holds, once for each file it comes to hold: the system's own words
        for it, where the program runs on this machine."""
        if descriptor <= 2 or self.windows or self.settings.remote:
            return
        pid = self.view.inferior.pid
        held = file_held(pid, descriptor)
        if held is None or self.named.get(descriptor) == held:
            return
        self.named[descriptor] = held
        try:
            path = os.readlink(f"/proc/{pid}/fd/{descriptor}")
        except OSError:
            return
        self.emit(protocol.Opened(descriptor=descriptor, path=path))

    def first_argument(self) -> int:
        """The first integer argument of the function the stopped thread has
        just entered, read before the program is learnt."""
        convention = architectures.for_architecture(self.view.architecture_name(), self.windows)
        word = self.view.word()
        self.view.mask = (1 << (8 * word)) - 1
        if convention.arguments:
            return self.view.register(convention.arguments[0])
        at = self.view.register(convention.stack_pointer) + convention.stack_offset
        data = bytes(self.view.inferior.read_memory(at, word))
        return int.from_bytes(data, "big" if convention.big_endian else "little")

    def learn_program(self) -> None:
        self.abi = architectures.for_architecture(self.view.architecture_name(), self.windows)
        word = self.view.word()
        self.view.mask = (1 << (8 * word)) - 1
        self.memory = memory.Memory(self.view.inferior, word, self.abi.big_endian, self.view.errors)
        if not self.settings.remote:
            self.memory.learn_constant_memory(f"/proc/{self.view.inferior.pid}/maps")
        modules = windows.modules_of(self.view.library_listing()) if self.windows else {}
        self.exports = windows.Exports(modules, word, [*self.functions, *WINDOWS_EXPORTS])
        iob = self.exports.address("msvcrt.dll", "_iob")
        # A stub's process number is not this machine's; an emulator's
        # descriptors are its program's.
        pid = self.settings.emulator_pid if self.settings.remote else self.view.inferior.pid
        typed = (self.settings.input, self.settings.typed_input) if self.settings.typed_input >= 0 else None
        offset_of = DescriptorOffsets(pid, typed) if pid else None
        if iob:
            known = streams.msvcrt_streams(iob, word)
            self.streams = streams.Streams(self.memory, known, "msvcrt", offset_of)
        else:
            variables = {name: self.view.address_of(name) for name in streams.STANDARD_STREAMS}
            self.streams = streams.Streams(self.memory, self.glibc_streams(), "glibc", offset_of, variables)
        self.sites = sites.Sites(self.abi, self.view, kit.ROUTINES)

    def glibc_streams(self) -> dict:
        known = {}
        for name in streams.STANDARD_STREAMS:
            variable = self.view.address_of(name)
            address = (self.memory.word_at(variable) or 0) if variable else 0
            if address:
                known[address] = name
        return known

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
        state = self.streams.read_state(self.streams.named("stdin"))
        self.emit(protocol.MainReturned(input_place=None if state is None else state[3]))
        if self.settings.block:
            self.read_block("after")

    def on_call(self, symbol: str, function) -> bool:
        """At a C library function's entry. True asks for a full stop, so
        that the main loop sets the breakpoint of a new return address."""
        if self.bounded:
            return False
        self.exec_path = ""  # an exec before failed: the program goes on
        thread = self.threads.current()
        sp = self.stack_pointer()
        # The stack pointer the call returns with: a return that pops its
        # address leaves it a word higher than at entry.
        returns_with = sp + self.memory.word if self.abi.return_pops_link else sp
        inside = self.threads.inside(thread)
        if inside and inside[-1].stack == returns_with:
            # The entry of the call in flight met again: gdb reports a
            # breakpoint once more where an interrupt came as it was hit.
            return False
        back = self.return_address(sp)
        site, through = self.sites.site(back), ""
        if self.threads.inside(thread) and (
            sites.made_by_a_library(site) or any(p.after["function"].linked_in for p in inside)
        ):
            # The library's own call inside one already traced (MinGW's
            # printf's fputc, its scanf's getc from in_ch): its bytes are that call's.
            return False
        # A library's call for the program (std::cout's, the C++ library
        # shared or linked in) is placed by the frames beneath.
        site, through, tail_call, own = self.sites.placed(back, site, self.outer_frames(sp))
        if site is None:
            return False
        routine, caller = site
        if any(function.name in names for names in stdio_calls.ONE_ENTRY):
            # getc and fgetc share an entry: named as the program called it.
            function = stdio_calls.as_called(function, self.sites.called_at(back))
        entry = {
            "thread": thread,
            "function": function.name,
            "symbol": symbol,
            "routine": self.sites.routine_for(routine, thread),
            "caller": caller,
        }
        if through:
            entry["through"] = through
        if tail_call:
            entry["tail_call"] = True
        source, line = self.sites.source_line(own)
        if line:
            entry["source"], entry["line"] = source, line
        reader = self.argument_reader(sp)
        entry["arguments"], after = function.read_entry(reader, self.memory, self.streams, self.sites.symbol)
        pending = threads.Pending(entry, returns_with, after)
        pending.descriptor = self.streams.descriptor(after.get("stream") or 0)
        self.threads.enter(thread, pending, self.stream_held_elsewhere(after.get("stream") or 0))
        if back not in self.returns and back not in self.wanted_returns:
            self.wanted_returns.append(back)
            return True
        return False

    def outer_frames(self, stack_pointer: int):
        """The return addresses of the frames outside the function just
        entered, at stack_pointer, newest first."""
        if self.windows:
            yield from self.scanned_frames()
            return
        known = 0
        if self.abi.return_pops_link and self.frame_sizes is not None:
            known = yield from self.frames_known(stack_pointer)
        yield from self.gdb_frames(stack_pointer, known)

    def frames_known(self, stack_pointer: int):
        """The frames' return addresses, read from the stack by the frame
        sizes learnt from gdb's frames, as far as those go: making gdb's
        frames costs more than the rest of a call's reading. Returns how
        many it gave."""
        word = self.memory.word
        returns_with, count = stack_pointer + word, 0
        while True:
            back = self.memory.word_at(returns_with - word)
            size = self.frame_sizes.get(back)
            # The first, where gdb's frames were once read back from the
            # stack at this return address; each after it, where the frame
            # before has a size learnt there.
            if back is None or size is None and not count:
                return count
            yield back
            count += 1
            if size is None:
                return count
            returns_with += size

    def gdb_frames(self, stack_pointer: int, skip: int):
        """The return addresses of gdb's frames outside the newest, past the
        first skip of them; the size of each of the program's frames learnt
        on the way, where gdb unwound it from its stack by one size."""
        # The frames a debugger makes up from debug information, of a function
        # inlined or one that left by a tail call, are none of the stack's:
        # the recorder, which unwinds the stack, has them not.
        virtual = (getattr(self.gdb, "INLINE_FRAME", None), getattr(self.gdb, "TAILCALL_FRAME", None))
        normal = getattr(self.gdb, "NORMAL_FRAME", None)
        learning = self.abi.return_pops_link and self.frame_sizes is not None
        # (return address, the stack pointer it returns with) of the frame
        # before, where it is a normal one, unwound as its code says.
        before = (None, stack_pointer) if learning else None
        try:
            frame = self.gdb.newest_frame().older()
            while frame is not None:
                kind = frame.type()
                if kind not in virtual:
                    back = frame.pc()
                    if before is not None:
                        before = self.learn_frame(before, back, frame, kind == normal)
                    if skip:
                        skip -= 1
                    else:
                        yield back
                frame = frame.older()
        except self.gdb.error:
            return

    def learn_frame(self, before: tuple, back: int, frame, normal: bool):
        """What the frame before says of the frame returning to back, which
        gdb found: the frame size at the return address before, where it
        holds for every call (fixed_frame); (back, its stack pointer) for
        the next, or None where gdb unwound it by other words than a frame's
        own (a signal's)."""
        previous, previous_stack = before
        try:
            stack = int(frame.read_register(self.abi.stack_pointer)) & self.view.mask
        except (self.gdb.error, ValueError):
            return None
        # Where a return leaves its address, beneath the stack pointer it
        # returns with: gdb's frame is read back from there, or not at all.
        if self.memory.word_at(stack - self.memory.word) != back:
            return None
        if previous is None:
            # The traced function's own frame, at its first instruction.
            if stack != previous_stack + self.memory.word:
                self.frame_sizes = None
                return None
        elif self.fixed_frame(previous):
            self.frame_sizes[previous] = stack - previous_stack
        return (back, stack) if normal else None

    def fixed_frame(self, address: int) -> bool:
        """Whether the function whose code is at address keeps its frame one
        size at each instruction, whatever the call: one with no frame
        pointer nor a stack pointer moved by other than a constant, whose
        frame gdb unwinds by its stack pointer plus a constant at each
        instruction."""
        symbol = self.view.symbol_at(address)
        if symbol is None:
            return False
        if symbol.start not in self.fixed_frames:
            listing = self.view.disassembly(symbol.start)
            self.fixed_frames[symbol.start] = bool(listing) and not MOVES_THE_FRAME.search(listing)
        return self.fixed_frames[symbol.start]

    def scanned_frames(self):
        """Through Wine's stub gdb unwinds none of the program's frames: the
        return address, then the words on the stack past it that lie in the
        program's image and follow a call instruction there, as the
        recorder finds them on 32-bit Windows. Older calls' return addresses
        left on the stack are among them, which the sites drop."""
        if self.image is None:
            self.image = self.program_image()
        low, high = self.image
        word, order = self.memory.word, "big" if self.abi.big_endian else "little"
        data = self.memory.readable_prefix(self.stack_pointer(), SCANNED_STACK)
        yield int.from_bytes(data[:word], order)  # the return address, as gdb's own frames begin
        for at in range(word, len(data) - word + 1, word):
            value = int.from_bytes(data[at : at + word], order)
            if low <= value < high and self.view.call_ending_at(value, self.abi) is not None:
                yield value

    def program_image(self) -> tuple:
        """[start, end) of the program's image in memory, from its PE header
        (SizeOfImage), found at the 64 KB boundary at or below main that
        starts one; or an empty range."""
        main = self.view.address_of("main")
        base = main & ~0xFFFF
        while main and base > 0 and main - base < IMAGE_REACH:
            header = self.memory.read(base, 0x40)
            if header is not None and header[:2] == b"MZ":
                nt = base + int.from_bytes(header[0x3C:0x40], "little")
                if self.memory.read(nt, 4) == b"PE\0\0":
                    size = self.memory.read(nt + 0x50, 4)
                    return (base, base + int.from_bytes(size, "little")) if size else (0, 0)
            base -= 0x10000
        return 0, 0

    def stream_held_elsewhere(self, stream: int) -> bool:
        """Whether another thread holds glibc's lock of stream (this one's
        own hold, by flockfile, is no bar); unknown counts as held."""
        if not self.threads.threaded or self.windows:
            return False
        holder = threads.lock_holder(self.memory, stream)
        if not holder:
            return holder is None
        register = threads.thread_pointer(self.view.architecture_name())
        return not register or holder != self.view.register(register)

    def on_return(self) -> bool:
        """At a call's return address; True once the bound is reached, for
        the main loop to take the breakpoints away."""
        thread = self.threads.current()
        if self.system_returns and self.on_system_return(thread):
            return False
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

    def read_block(self, when: str) -> None:
        symbol = self.settings.block.symbol
        address = self.view.address_of(symbol)
        if not address:
            self.emit(protocol.Block(when=when, error=f"no symbol {symbol}"))
            return
        data = self.memory.read(address, self.settings.block.size)
        self.emit(protocol.Block(when=when, address=address, data=data))

    # To the end.

    def run_to_end(self) -> None:
        self.gdb.events.new_thread.connect(self.on_new_thread)
        self.gdb.events.stop.connect(self.on_stop)
        self.gdb.events.exited.connect(self.on_exit)
        for change in ("new_objfile", "free_objfile", "clear_objfiles"):
            if hasattr(self.gdb.events, change):
                getattr(self.gdb.events, change).connect(self.forget_code)
        if not self.settings.remote:
            self.gdb.events.clear_objfiles.connect(self.on_program_cleared)
        while self.view.program_threads():
            for address in self.wanted_returns:
                self.returns[address] = self.Hook(address, self.on_return)
            self.wanted_returns.clear()
            if self.bounded and not self.bound_said:
                self.bound_said = True
                self.take_breakpoints_away()
                if self.thread_start:
                    self.emit(protocol.ThreadStarted(function=self.thread_start, calls=self.calls))
                else:
                    self.emit(protocol.Bound(calls=self.calls))
            if self.left_program:
                self.take_breakpoints_away()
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
            if self.threads.watch is not None and self.threads.watch.take_fired():
                self.threads.let_all_run()
        self.emit(protocol.End())

    def forget_code(self, _event=None) -> None:
        self.view.forget_code()
        if self.frame_sizes is not None:
            self.frame_sizes.clear()
        self.fixed_frames.clear()

    def on_program_cleared(self, _event) -> None:
        """At an exec, before gdb puts the breakpoints back: their addresses
        were the old program's, and would abort the run in the new one."""
        for point in self.gdb.breakpoints() or ():
            if point.type != self.gdb.BP_CATCHPOINT:
                point.enabled = False

    def on_new_thread(self, _event) -> None:
        self.threads.threaded = True

    def on_stop(self, event) -> None:
        gdb = self.gdb
        if isinstance(event, gdb.SignalEvent) and event.stop_signal not in ("SIGTRAP", "SIGINT"):
            if self.view.register("pc") in self.write_returns:
                # The write that raised the signal (SIGPIPE) stops here, as
                # the kernel returns, before its own breakpoint is reached.
                self.on_write_return()
            self.signal = event.stop_signal
            self.emit(protocol.Signal(name=event.stop_signal))
        caught = self.catchpoints.kind_of(event.breakpoints) if isinstance(event, gdb.BreakpointEvent) else ""
        if caught == "exit":
            self.untraced_totals()
        elif caught == "descriptors" and self.descriptors is not None and not self.left_program:
            for change in self.descriptors.changes():
                self.emit(change)
        elif caught == "fork":
            self.emit(protocol.Forked())
        elif caught == "exec":
            # The program's calls in flight end with it; the new one runs free.
            self.end_calls_in_flight("")
            self.left_program = True
            self.emit(protocol.Executed(path=self.view.program_path))

    def emit_exec(self) -> None:
        self.end_calls_in_flight("")
        self.left_program = True
        self.emit(protocol.Executed(path=self.exec_path))
        self.exec_path = ""

    def end_calls_in_flight(self, signal: str) -> None:
        for call in processes.unreturned(self.threads.pending, signal):
            self.emit(call)
        self.threads.pending.clear()

    def on_exit(self, event) -> None:
        status = getattr(event, "exit_code", None)
        if status is None and not self.signal:
            self.signal = self.view.exit_signal()
        if status is None and not self.signal and self.exec_path:
            # The stub ended with no word of how: the exec was made, and the
            # run gdb could follow ended there.
            self.emit_exec()
        if not self.bounded:
            self.end_calls_in_flight(self.signal if status is None else "")
        self.emit(protocol.Exit(status=status, signal=self.signal if status is None else ""))


def started_timer(seconds: float, function):
    timer = threading.Timer(seconds, function)
    timer.daemon = True
    timer.start()
    return timer


def text_of(path: str) -> str:
    try:
        with open(path, encoding="ascii") as stream:
            return stream.read()
    except (OSError, UnicodeDecodeError):
        return ""


def file_held(pid: int, descriptor: int):
    """(device, inode) of the file the program's descriptor holds, or None."""
    try:
        found = os.stat(f"/proc/{pid}/fd/{descriptor}")
    except OSError:
        return None
    return found.st_dev, found.st_ino


class DescriptorOffsets:
    """The offset in its file of each of the program's descriptors, or None,
    as read at every call that reads a stream: from the descriptor's fdinfo
    file, held open and read again from its start, as the kernel writes it
    anew for the descriptor of that number the program holds then. typed:
    (the terminal the runner typed the input into, its bytes), where it did;
    a terminal has no offset, and standard input's there is those bytes
    less what the terminal still queues, as the recorder finds it."""

    def __init__(self, pid: int, typed=None):
        self.pid = pid
        self.typed = typed
        self.held: dict = {}  # descriptor -> its fdinfo file, open

    def __call__(self, descriptor: int):
        if self.typed is not None and descriptor == 0:
            return typed_offset(self.pid, *self.typed)
        found = self.fdinfo(descriptor)
        position = next((line[4:].strip() for line in found.splitlines() if line.startswith(b"pos:")), b"")
        return int(position) if position.isdigit() else None

    def fdinfo(self, descriptor: int) -> bytes:
        """Its text, or b"" where the program holds no such descriptor."""
        for _ in range(2):
            if descriptor not in self.held:
                try:
                    self.held[descriptor] = os.open(f"/proc/{self.pid}/fdinfo/{descriptor}", os.O_RDONLY)
                except OSError:
                    return b""
            try:
                return os.pread(self.held[descriptor], 4096, 0)
            except OSError:
                # The program has closed the descriptor: opened again at
                # the next read, where the number may be held anew.
                os.close(self.held.pop(descriptor))
        return b""


def typed_offset(pid: int, terminal: str, typed: int):
    """How far the reads of the typed terminal have taken, where the
    program's standard input is still that terminal; else None."""
    try:
        if os.stat(f"/proc/{pid}/fd/0").st_rdev != os.stat(terminal).st_rdev:
            return None
        held = os.open(terminal, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
    except OSError:
        return None
    try:
        queued = struct.unpack("i", fcntl.ioctl(held, termios.FIONREAD, b"\0" * 4))[0]
    except OSError:
        return None
    finally:
        os.close(held)
    return typed - queued if 0 <= queued <= typed else None


def trace(gdb, settings: tracer_settings.Settings, environment) -> None:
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
