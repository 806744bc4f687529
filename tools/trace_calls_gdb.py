"""Loaded into gdb (gdb -x tools/trace_calls_gdb.py PROGRAM) with the program
stopped nowhere yet. Runs the real, unmodified program once under
breakpoints and prints, one JSON object a line after the marker "road ",
every C library stdio call the program made, with the routine of the kit
that made it or the function that made it directly, the thread it ran on,
its arguments decoded from its conversions, the bytes it produced or stored
and its result; every write(2) through the C library with its bytes; how the
program ended; and, where asked, a block of memory when main starts and once
it has returned.

A breakpoint's work is done in its stop() method, which lets the program go
on at once: a call costs two traps, at its entry and at its return, and no
full stop of gdb's. A call site is read once, from the call instruction
before its return address, and remembered.

Settings come from the environment:
  ROAD_REMOTE     host:port of a gdb stub (qemu-user's -g, winedbg --gdb) to attach to;
                  unset, gdb starts the program itself
  ROAD_INPUT      a file to give the program as standard input
  ROAD_OUTPUT     the file its standard output goes to
  ROAD_ERRORS     the file its standard error goes to
  ROAD_SCANF      the names a call of scanf reaches in the C library, comma-separated
  ROAD_MAX_CALLS  trace this many calls, then let the program run free (0: no bound)
  ROAD_BLOCK      SYMBOL:SIZE of a block to read when main starts and once it has returned
  ROAD_EVENTS     the file the events go to; unset, standard output
  ROAD_GO         attached under Wine's debugger to a program the launcher holds: the
                  file whose creation lets the launcher resume it
"""

import functools
import json
import os
import re
import struct
import sys

import gdb  # pylint: disable=import-error

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import abi  # noqa: E402
import executables  # noqa: E402
import kit  # noqa: E402
import stdio_calls  # noqa: E402

# The longest string or byte run read at an address; longer ones are cut
# there, and the cut is said.
READ_LIMIT = 4096
PAGE = 4096


# Events go to a file of their own, or to the process's standard output:
# never through gdb's, which a breakpoint's stop() shares with the
# "continue" whose output the tracer discards.
EVENTS = open(os.environ.get("ROAD_EVENTS") or os.dup(1), "w", encoding="utf-8", buffering=1)  # noqa: SIM115


def emit(**event) -> None:
    EVENTS.write("road " + json.dumps(event) + "\n")


class Memory:
    """Reads of the program's memory that stop at its end: an unmapped page
    ends a string, and an unreadable address is said, never an error."""

    def __init__(self, inferior, word: int, big_endian: bool):
        self.constant: list = []  # (start, end) of read-only mappings
        self.strings: dict = {}  # address -> string, for those in read-only memory
        self.inferior = inferior
        self.word = word
        self.order = "big" if big_endian else "little"

    def read(self, address: int, length: int) -> bytes | None:
        if length <= 0:
            return b""
        try:
            return bytes(self.inferior.read_memory(address, length))
        except (gdb.MemoryError, gdb.error, OverflowError, ValueError):
            return None

    def readable_prefix(self, address: int, length: int) -> bytes:
        """As many of length bytes at address as can be read, page by page."""
        data = bytearray()
        while len(data) < length:
            chunk = min(length - len(data), PAGE - (address + len(data)) % PAGE)
            got = self.read(address + len(data), chunk)
            if got is None:
                break
            data += got
        return bytes(data)

    def word_at(self, address: int) -> int | None:
        data = self.read(address, self.word)
        return None if data is None else int.from_bytes(data, self.order)

    def learn_constant_memory(self, pid: int) -> None:
        """The program's read-only mappings, natively: a string there (a
        format, the kit's cNewLine) is read once and remembered."""
        try:
            with open(f"/proc/{pid}/maps", encoding="ascii") as maps:
                for line in maps:
                    span, permissions = line.split()[:2]
                    if permissions.startswith("r-"):
                        start, end = (int(part, 16) for part in span.split("-"))
                        self.constant.append((start, end))
        except OSError:
            pass

    def string(self, address: int, limit: int = READ_LIMIT):
        """(bytes up to the NUL, whether it was cut at limit) or None where
        the address cannot be read."""
        if address in self.strings:
            return self.strings[address]
        found = self.read_string(address, limit)
        if found is not None and limit == READ_LIMIT and any(a <= address < b for a, b in self.constant):
            self.strings[address] = found
        return found

    def read_string(self, address: int, limit: int):
        if address == 0:
            return None
        data = bytearray()
        while len(data) < limit:
            chunk = min(64, PAGE - (address + len(data)) % PAGE, limit - len(data))
            got = self.read(address + len(data), chunk)
            if got is None:
                if not data:
                    return None
                return bytes(data), False  # the string ran into an unmapped page
            end = got.find(b"\0")
            if end >= 0:
                return bytes(data + got[:end]), False
            data += got
        return bytes(data), True


class Streams:
    """The C library's FILE: the write and read pointers of a stream and its
    descriptor. glibc's, or msvcrt's where stdin, stdout and stderr are the
    first three FILEs of its exported _iob."""

    GLIBC = 4, 5, 1, 2, 3, 14  # words: write base and pointer, read pointer, end and base, and _fileno

    def __init__(self, memory: Memory, msvcrt_iob: int = 0):
        self.memory = memory
        self.known = {}  # FILE address -> "stdin", "stdout", "stderr"
        self.descriptors = {}  # FILE address -> its descriptor
        self.msvcrt = bool(msvcrt_iob)
        word = memory.word
        if self.msvcrt:
            # _ptr, _cnt, _base, _flag, _file, _charbuf, _bufsiz, _tmpfname
            size = 8 * 4 if word == 4 else 48
            self.known = {msvcrt_iob + i * size: name for i, name in enumerate(("stdin", "stdout", "stderr"))}
        else:
            for name in ("stdin", "stdout", "stderr"):
                address = self.variable(name)
                if address:
                    self.known[address] = name
        self.usable = bool(self.known)

    def variable(self, name: str) -> int:
        try:
            where = int(gdb.parse_and_eval(f"(unsigned long)&'{name}'"))
        except gdb.error:
            return 0
        return self.memory.word_at(where) or 0

    def named(self, name: str) -> int:
        return next((address for address, known in self.known.items() if known == name), 0)

    def words(self, stream: int, *indices):
        word = self.memory.word
        values = [self.memory.word_at(stream + index * word) for index in indices]
        return None if None in values else values

    def integer(self, stream: int, offset: int) -> int | None:
        data = self.memory.read(stream + offset, 4)
        return None if data is None else stdio_calls.as_signed(int.from_bytes(data, self.memory.order))

    def write_state(self, stream: int):
        """(where the stream's buffer starts, where its next byte goes)."""
        if not self.usable or not stream:
            return None
        word = self.memory.word
        if self.msvcrt:
            found = self.words(stream, 2, 0)  # _base, _ptr
            return None if found is None else tuple(found)
        data = self.memory.read(stream + self.GLIBC[0] * word, 2 * word)
        if data is None:
            return None
        return int.from_bytes(data[:word], self.memory.order), int.from_bytes(data[word:], self.memory.order)

    def read_state(self, stream: int):
        """(the read pointer, the end of what is read ahead, the buffer's start)."""
        if not self.usable or not stream:
            return None
        if self.msvcrt:
            pointer, base = self.words(stream, 0, 2) or (None, None)
            count = self.integer(stream, self.memory.word)
            return None if None in (pointer, base, count) else (pointer, pointer + max(count, 0), base)
        found = self.words(stream, *self.GLIBC[2:5])
        return None if found is None else tuple(found)

    def descriptor(self, stream: int) -> int | None:
        if not self.usable or not stream:
            return None
        if stream not in self.descriptors:
            word = self.memory.word
            offset = (16 if word == 4 else 28) if self.msvcrt else self.GLIBC[5] * word
            self.descriptors[stream] = self.integer(stream, offset)
        return self.descriptors[stream]


class Pending:
    """A call between its entry and its return."""

    def __init__(self, record: dict, stack: int, after):
        self.record = record
        self.stack = stack  # the stack pointer the call returns with
        self.after = after  # what to read once it has returned
        self.written = bytearray()  # what it handed write(2) on its stream's descriptor
        self.descriptor = None
        self.overlapped = False  # another thread was inside a call meanwhile


class Tracer:
    def __init__(self) -> None:
        self.remote = os.environ.get("ROAD_REMOTE", "")
        self.scanf_names = [n for n in os.environ.get("ROAD_SCANF", "__isoc99_scanf,scanf").split(",") if n]
        self.max_calls = int(os.environ.get("ROAD_MAX_CALLS", "0") or 0)
        self.block = os.environ.get("ROAD_BLOCK", "")
        self.calls = 0
        self.writes = 0
        self.bounded = False
        self.bound_said = False
        self.locked = False  # the other threads wait while a call runs
        self.threaded = False  # the program has started a thread of its own
        self.modules: dict = {}  # Windows module -> (its text's start, its file)
        self.exports: dict = {}  # Windows module -> {name: RVA}
        self.writing: dict = {}  # thread -> the descriptor of its last C library write
        self.export_names = [
            *stdio_calls.traced_functions(self.scanf_names),
            "_write",
            "_iob",
            "WriteFile",
            "WriteConsoleW",
            "WriteConsoleA",
        ]
        self.pending: dict = {}  # thread -> [Pending]
        self.sites: dict = {}  # return address -> (routine, caller)
        self.symbols: dict = {}  # address -> the data symbol there
        self.returns: dict = {}  # return address -> its breakpoint
        self.wanted_returns: list = []  # return addresses whose breakpoint the main loop sets
        self.main_returned = False
        self.signal = ""
        self.kit_ranges: list = []  # (start, end, routine)
        self.kit_code: dict = {}  # routine -> (start, its disassembly)
        self.nested_routines: set = set()  # routines other routines call, watched at entry
        self.outer: dict = {}  # thread -> the routine that called the nested one last, or ""
        self.memory = None
        self.streams = None
        self.convention = None
        self.windows = False
        self.mask = 0

    # Setting up, at main's first instruction.

    def start(self) -> None:
        for setting in (
            "pagination off",
            "confirm off",
            "breakpoint pending on",
            "breakpoint always-inserted on",
            "print thread-events off",
            "print asm-demangle on",
            "width 0",
        ):
            gdb.execute(f"set {setting}")
        if (gdb.current_progspace().filename or "").lower().endswith(".exe"):
            # The Windows modules' own symbols are not needed: their
            # functions are found in their export tables, and reading the
            # symbols of every module Wine loads costs most of a run.
            gdb.execute("set auto-solib-add off")
        gdb.execute("break *main", to_string=True)
        if self.remote:
            gdb.execute(f"target remote {self.remote}", to_string=True)
            go = os.environ.get("ROAD_GO")
            if go:
                # Attached to a program the launcher holds: past the two
                # break-ins of Wine's debugger, then let the launcher resume it.
                gdb.execute("continue", to_string=True)
                with open(go, "w", encoding="ascii"):
                    pass
            gdb.execute("continue", to_string=True)
        else:
            redirect = "".join(
                f" {sign} '{os.environ[name]}'"
                for sign, name in (("<", "ROAD_INPUT"), (">", "ROAD_OUTPUT"), ("2>", "ROAD_ERRORS"))
                if os.environ.get(name)
            )
            gdb.execute(f"run{redirect}", to_string=True)
        gdb.execute("delete")
        if not gdb.selected_inferior().threads():
            return
        self.windows = (gdb.current_progspace().filename or "").lower().endswith(".exe")
        self.convention = abi.for_architecture(gdb.selected_inferior().architecture().name(), self.windows)
        word = gdb.lookup_type("void").pointer().sizeof
        self.memory = Memory(gdb.selected_inferior(), word, self.convention.big_endian)
        if not self.remote:
            self.memory.learn_constant_memory(gdb.selected_inferior().pid)
        self.mask = (1 << (8 * word)) - 1
        self.modules = self.windows_modules() if self.windows else {}
        iob = self.export("msvcrt.dll", "_iob")
        self.streams = Streams(self.memory, iob)
        emit(kind="started", pid=gdb.selected_inferior().pid, word=word, windows=self.windows)

    def windows_modules(self) -> dict:
        """{module name, lower case: (where gdb says its text starts, its
        file)} of the Windows modules the program has loaded."""
        try:
            text = gdb.execute("info sharedlibrary", to_string=True)
        except gdb.error:
            return {}
        found = {}
        for line in text.splitlines():
            match = re.match(r"\s*(0x[0-9a-f]+)\s+0x[0-9a-f]+\s+\S+(?: \(\*\))?\s+(.+)$", line)
            if match:
                path = match.group(2).strip()
                found[os.path.basename(path.replace("\\", "/")).lower()] = (int(match.group(1), 16), path)
        return found

    def export(self, module: str, name: str) -> int:
        """The address of a function or variable a Windows module exports,
        from its PE export table: never a name gdb gives a Linux-side
        symbol of Wine's, nor a DWARF address past a hot-patch prologue."""
        if module not in self.modules:
            return 0
        text_start, path = self.modules[module]
        if module not in self.exports:
            self.exports[module] = self.read_exports(path, module)
        table = self.exports[module]
        if name not in table or "(text)" not in table:
            return 0
        return text_start - table["(text)"] + table[name]

    def read_exports(self, path: str, module: str) -> dict:
        candidates = [path]
        if not path.startswith("/"):
            # A Windows path: Wine's own modules are its builtin PE files.
            wide = self.memory.word == 8
            folder = "x86_64-linux-gnu/wine/x86_64-windows" if wide else "i386-linux-gnu/wine/i386-windows"
            candidates.append(f"/usr/lib/{folder}/{module}")
        for candidate in candidates:
            try:
                return executables.pe_exports(candidate, self.export_names)
            except (OSError, ValueError, IndexError):
                continue
        return {}

    def set_breakpoints(self) -> None:
        main_return = self.return_address()
        MainReturn(self, main_return)
        if self.block:
            self.read_block("before")
        for routine in kit.ROUTINES:
            self.read_routine(routine)
        self.watch_nested_routines()
        functions = stdio_calls.traced_functions(self.scanf_names)
        if self.windows and self.modules:
            # msvcrt's own functions at their export addresses, its _write,
            # and what reaches the system: kernelbase's WriteFile and
            # console writes.
            for symbol, function in functions.items():
                address = self.export("msvcrt.dll", symbol)
                if address:
                    Hook(address, functools.partial(self.on_call, symbol, function))
            address = self.export("msvcrt.dll", "_write")
            if address:
                Hook(address, self.on_write)
            for name in ("WriteFile", "WriteConsoleW", "WriteConsoleA"):
                address = self.export("kernelbase.dll", name)
                if address:
                    Hook(address, functools.partial(self.on_system_write, name))
            return
        for symbol, function in functions.items():
            address = self.entry_of(f"{symbol}@plt") or self.entry_of(symbol)
            if address:
                Hook(address, functools.partial(self.on_call, symbol, function))
        if self.windows:
            # Under Wine, "write" is the host's C library beneath Wine itself;
            # msvcrt writes through WriteFile, which reaches the host by Wine's
            # server, not by a write of the program's own.
            emit(
                kind="no-writes",
                why="msvcrt writes through WriteFile, inside Wine; no write(2) of the program's own",
            )
        else:
            address = self.entry_of("__libc_write") or self.entry_of("write")
            if address:
                Hook(address, self.on_write)
        if not self.remote and not self.windows:
            # The write totals of a run that went on untraced, read at its end.
            gdb.execute("catch syscall exit_group", to_string=True)

    def entry_of(self, symbol: str) -> int:
        """The first instruction of a function, where its arguments are
        still where the caller put them, or 0 where there is no such name."""
        try:
            return int(gdb.parse_and_eval(f"(unsigned long)&'{symbol}'"))
        except gdb.error:
            return 0

    def read_routine(self, routine) -> None:
        """A routine's code: where it lies, and its text, once."""
        start = self.entry_of(routine.symbol)
        if not start:
            return
        try:
            text = gdb.execute(f"disassemble {start:#x}", to_string=True)
        except gdb.error:
            text = ""
        addresses = [int(a, 16) for a in re.findall(r"^\s*(?:=> )?(0x[0-9a-f]+)", text, re.MULTILINE)]
        self.kit_ranges.append((start, (max(addresses) if addresses else start) + 1, routine.name))
        self.kit_code[routine.name] = (start, text)

    def watch_nested_routines(self) -> None:
        """A routine that other routines call (print_str, for print_newline
        and print_string) and that calls the C library rather than jumping
        to it makes calls that return into itself: an entry breakpoint tells
        which routine called it, on each thread."""
        for routine in kit.ROUTINES:
            if routine.name not in self.kit_code:
                continue
            start, text = self.kit_code[routine.name]
            called_by_routines = any(
                f"<{routine.symbol}>" in other
                for name, (_, other) in self.kit_code.items()
                if name != routine.name
            )
            calls_out = re.search(r"\s(call|calll|callq|bl|jal|jalr|brasl|basr)\s", text)
            if called_by_routines and calls_out:
                self.nested_routines.add(routine.name)
                Hook(start, self.on_routine)

    def on_routine(self) -> None:
        self.outer[self.thread()] = self.routine_at(self.return_address())

    # Reading a stopped thread.

    def register(self, name: str) -> int:
        # Through an expression, not a gdb.Frame: making a frame object runs
        # the unwinders, several times the cost of the read.
        return int(gdb.parse_and_eval(f"${name}")) & self.mask

    def stack_pointer(self) -> int:
        return self.register(self.convention.stack_pointer)

    def return_address(self) -> int:
        if self.convention.link:
            return self.register(self.convention.link)
        return self.memory.word_at(self.stack_pointer()) or 0

    def thread(self) -> int:
        return gdb.selected_thread().num if self.threaded else 1

    # Call sites.

    def is_program(self, library: str) -> bool:
        """Whether a module gdb lists among the libraries is the program
        itself, as under Wine's debugger, which lists every module so."""
        program = os.path.basename((gdb.current_progspace().filename or "").replace("\\", "/")).lower()
        return os.path.basename(library.replace("\\", "/")).lower() == program

    def routine_at(self, address: int) -> str:
        return next((name for start, end, name in self.kit_ranges if start <= address < end), "")

    def site(self, address: int):
        """(the kit's routine that made the call, the function whose code
        made it) for a call returning to address, or None for a call from
        a shared library. A routine may reach the C
        library by a jump of its last instruction, so that the call returns
        past it, into its caller: the call instruction before the return
        address then names the routine."""
        if address in self.sites:
            return self.sites[address]
        library = gdb.solib_name(address)
        if library is not None and not self.is_program(library):
            # The C library's own use of a function it exports, or another
            # library's: not a call of the program's.
            self.sites[address] = None
            return None
        routine = self.routine_at(address)
        caller = self.function_at(address)
        if not routine:
            called = self.called_before(address)
            routine = next(
                (r.name for r in kit.ROUTINES if called.startswith(r.symbol.split("(")[0] + "(")), ""
            )
        self.sites[address] = (routine, caller)
        return self.sites[address]

    def function_at(self, address: int) -> str:
        try:
            text = gdb.execute(f"info symbol {address:#x}", to_string=True).strip()
        except gdb.error:
            return ""
        if text.startswith("No symbol"):
            return ""
        return re.split(r" \+ \d+ in | in section ", text)[0]

    def called_before(self, address: int) -> str:
        """The symbol the call instruction that ends at address calls, or ""."""
        architecture = gdb.selected_inferior().architecture()
        for length in (5, 4, 6, 2, 3, 7, 8):
            try:
                instruction = architecture.disassemble(address - length, count=1)[0]
            except (gdb.error, gdb.MemoryError, IndexError):
                continue
            if instruction["length"] != length:
                continue
            mnemonic = instruction["asm"].split()[0] if instruction["asm"].split() else ""
            if mnemonic.startswith(("call", "bl", "jal", "bras", "basr")):
                found = re.search(r"<([^>+]+)(?:\+\d+)?>", instruction["asm"])
                return found.group(1) if found else ""
        return ""

    # The events.

    def argument_reader(self, stack_pointer: int | None = None) -> stdio_calls.ArgumentReader:
        """The arguments of the function the stopped thread has just entered."""
        sp = self.stack_pointer() if stack_pointer is None else stack_pointer
        return stdio_calls.ArgumentReader(
            self.convention, self.memory, self.register, sp, self.float_register
        )

    def float_register(self, name: str):
        """A floating-point register as a double, or None where this gdb
        does not read it as one."""
        try:
            if name.startswith("xmm"):
                bits = int(gdb.parse_and_eval(f"${name}.v2_int64[0]")) & ((1 << 64) - 1)
                return struct.unpack("<d", bits.to_bytes(8, "little"))[0]
            return float(gdb.parse_and_eval(f"${name}"))
        except (gdb.error, TypeError, ValueError):
            return None

    def symbol(self, address: int) -> str:
        """The data symbol exactly at address, or ""; remembered."""
        if address not in self.symbols:
            name = self.function_at(address)
            self.symbols[address] = "" if not name or "+" in name else name
        return self.symbols[address]

    def on_call(self, symbol: str, function) -> bool:
        """At a C library function's entry. True asks for a full stop, so
        that the main loop sets the breakpoint of a new return address."""
        if self.bounded:
            return False
        thread = self.thread()
        sp = self.stack_pointer()
        back = self.register(self.convention.link) if self.convention.link else self.memory.word_at(sp) or 0
        site = self.site(back)
        if site is None:
            return False
        routine, caller = site
        if routine in self.nested_routines:
            routine = self.outer.get(thread) or routine
        record = {
            "kind": "call",
            "thread": thread,
            "function": function.name,
            "symbol": symbol,
            "routine": routine,
            "caller": caller,
        }
        reader = self.argument_reader(sp)
        record["arguments"], after = function.read_entry(reader, self.memory, self.streams, self.symbol)
        # The stack pointer the call returns with: a return on x86 pops the return address.
        pending = Pending(record, sp if self.convention.link else sp + self.memory.word, after)
        pending.descriptor = self.streams.descriptor(after.get("stream") or 0)
        self.pending.setdefault(thread, []).append(pending)
        self.serialise(thread)
        if self.threaded and any(stack for number, stack in self.pending.items() if number != thread):
            for stack in self.pending.values():
                for other in stack:
                    other.overlapped = True
        if back not in self.returns and back not in self.wanted_returns:
            self.wanted_returns.append(back)
            return True
        return False

    def serialise(self, thread: int) -> None:
        """While a call runs, the program's other threads wait, so that the
        bytes its stream's buffer gains are the call's own. Not while another
        thread is inside a call: that one may hold the stream's lock."""
        if not self.threaded:
            return
        others = any(stack for number, stack in self.pending.items() if number != thread)
        if not others and not self.locked:
            gdb.execute("set scheduler-locking on", to_string=True)
            self.locked = True

    def release(self) -> None:
        if self.locked and not any(self.pending.values()):
            self.unlock()

    def unlock(self) -> None:
        if self.locked:
            gdb.execute("set scheduler-locking off", to_string=True)
            self.locked = False

    def on_return(self) -> bool:
        """At a call's return address; True once the bound is reached, for
        the main loop to take the breakpoints away."""
        stack = self.pending.get(self.thread(), [])
        if self.bounded or not stack:
            return False
        if stack[-1].stack != self.stack_pointer():
            return False
        pending = stack.pop()
        self.release()
        record = pending.record
        result = self.register(self.convention.result)
        record.update(pending.after["function"].read_return(result, pending, self.memory, self.streams))
        emit(**record)
        self.calls += 1
        if self.max_calls and self.calls >= self.max_calls:
            self.bounded = True
            return True
        return False

    def on_write(self) -> None:
        if self.bounded:
            return
        reader = self.argument_reader()
        descriptor, buffer, length = (
            stdio_calls.as_signed(reader.integer()),
            reader.integer(),
            reader.integer(),
        )
        self.writing[self.thread()] = descriptor
        data = self.memory.readable_prefix(buffer, min(length, 1 << 20))
        for pending in self.pending.get(self.thread(), []):
            if pending.descriptor == descriptor:
                pending.written += data
        self.writes += 1
        shown = data[:READ_LIMIT]
        emit(
            kind="write",
            thread=self.thread(),
            descriptor=descriptor,
            length=length,
            bytes=shown.hex(),
            more=length - len(shown),
            during=bool(any(self.pending.get(self.thread(), []))),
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
        thread = self.thread()
        emit(
            kind="system-write",
            thread=thread,
            function=function,
            handle=handle,
            descriptor=self.writing.get(thread),
            length=length,
            bytes=data.hex(),
            more=size - len(data),
            during=bool(any(self.pending.get(thread, []))),
        )

    def read_block(self, when: str) -> None:
        symbol, _, size = self.block.rpartition(":")
        try:
            address = int(gdb.parse_and_eval(f"(unsigned long)&'{symbol}'"))
        except gdb.error:
            emit(kind="block", when=when, error=f"no symbol {symbol}")
            return
        data = self.memory.read(address, int(size))
        emit(kind="block", when=when, address=address, bytes=None if data is None else data.hex())

    def untraced_totals(self) -> None:
        """At the program's exit_group: the write(2) calls and bytes of the
        whole run, from the kernel's count of the process's own."""
        try:
            with open(f"/proc/{gdb.selected_inferior().pid}/io", encoding="ascii") as stream:
                counts = dict(line.split(": ") for line in stream.read().splitlines())
        except OSError:
            return
        emit(
            kind="totals",
            writes=int(counts["syscw"]),
            bytes=int(counts["wchar"]),
            calls_traced=self.calls,
            writes_traced=self.writes,
        )

    def run_to_end(self) -> None:
        gdb.events.new_thread.connect(self.on_new_thread)
        gdb.events.stop.connect(self.on_stop)
        gdb.events.exited.connect(self.on_exit)
        while gdb.selected_inferior().threads():
            for address in self.wanted_returns:
                self.returns[address] = Hook(address, self.on_return)
            self.wanted_returns.clear()
            if self.bounded and not self.bound_said:
                self.bound_said = True
                for point in gdb.breakpoints() or ():
                    if point.type != gdb.BP_CATCHPOINT:
                        point.delete()
                emit(kind="bound", calls=self.calls)
            if not selected_thread_alive():
                # The thread that stopped last has ended: go on from another.
                self.unlock()
                gdb.selected_inferior().threads()[0].switch()
            try:
                gdb.execute("continue", to_string=True)
            except gdb.error:
                if not self.locked or not gdb.selected_inferior().threads():
                    break
                self.unlock()
        emit(kind="end")

    def on_new_thread(self, _event) -> None:
        self.threaded = True

    def on_stop(self, event) -> None:
        if isinstance(event, gdb.SignalEvent) and event.stop_signal not in ("SIGTRAP", "SIGINT"):
            self.signal = event.stop_signal
            emit(kind="signal", name=event.stop_signal)
        if isinstance(event, gdb.BreakpointEvent) and any(
            p.type == gdb.BP_CATCHPOINT for p in event.breakpoints
        ):
            self.untraced_totals()

    def on_exit(self, event) -> None:
        status = getattr(event, "exit_code", None)
        emit(kind="exit", status=status, signal=self.signal if status is None else "")


def selected_thread_alive() -> bool:
    try:
        thread = gdb.selected_thread()
    except (SystemError, gdb.error):
        return False
    return thread is not None and thread.is_valid()


class Hook(gdb.Breakpoint):
    """An internal breakpoint on an instruction whose work is handler's, in
    stop(): handler's truth asks for a full stop, None or False lets the
    program go on."""

    def __init__(self, address: int, handler):
        super().__init__(f"*{address:#x}", internal=True)
        self.handler = handler

    def stop(self) -> bool:
        return bool(self.handler())


class MainReturn(gdb.Breakpoint):
    """Where main returns to: writes made after it are the C library's exit."""

    def __init__(self, tracer: Tracer, address: int):
        super().__init__(f"*{address:#x}", internal=True)
        self.tracer = tracer

    def stop(self) -> bool:
        if not self.tracer.main_returned:
            self.tracer.main_returned = True
            emit(kind="main-returned")
            if self.tracer.block:
                self.tracer.read_block("after")
        return False


def main() -> None:
    tracer = Tracer()
    tracer.start()
    if tracer.memory is not None:
        tracer.set_breakpoints()
        tracer.run_to_end()
    else:
        emit(kind="end")


main()
