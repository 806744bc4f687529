"""Loaded into gdb (gdb -x tools/trace_calls_gdb.py PROGRAM) with the program
stopped nowhere yet. Runs the real, unmodified program under breakpoints and
prints, one JSON object a line after the marker "road ", every call of a
kit routine made from outside the kit, every C library call of printf, scanf
or fgets with its arguments, the bytes it produced or stored and its result,
and every write(2) with its bytes.

Settings come from the environment:
  ROAD_REMOTE   host:port of a gdb stub (qemu-user's -g, winedbg --gdb) to attach to;
                unset, gdb starts the program itself
  ROAD_INPUT    a file to give the program as standard input
  ROAD_OUTPUT   the file its standard output goes to
  ROAD_SCANF    the names a call of scanf reaches in the C library, comma-separated
"""

import json
import os
import sys

import gdb  # pylint: disable=import-error

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import abi  # noqa: E402
import kit  # noqa: E402

# Longest string read at an address: a conversion or a %s argument.
STRING_LIMIT = 4096


def emit(**event) -> None:
    print("road " + json.dumps(event), flush=True)


def as_int(value: int, bits: int = 32) -> int:
    value &= (1 << bits) - 1
    return value - (1 << bits) if value >> (bits - 1) else value


def windows() -> bool:
    return (gdb.current_progspace().filename or "").lower().endswith(".exe")


def convention() -> abi.Abi:
    return abi.for_architecture(gdb.selected_frame().architecture().name(), windows())


def pointer_size() -> int:
    return gdb.lookup_type("void").pointer().sizeof


def register(name: str) -> int:
    return int(gdb.selected_frame().read_register(name)) & ((1 << (8 * pointer_size())) - 1)


def read_word(address: int) -> int:
    data = bytes(gdb.selected_inferior().read_memory(address, pointer_size()))
    return int.from_bytes(data, "big" if convention().big_endian else "little")


def read_bytes(address: int, length: int) -> bytes:
    if length <= 0:
        return b""
    return bytes(gdb.selected_inferior().read_memory(address, length))


def read_string(address: int, limit: int = STRING_LIMIT) -> bytes:
    data = bytearray()
    while len(data) < limit:
        chunk = read_bytes(address + len(data), 64)
        end = chunk.find(b"\0")
        if end >= 0:
            return bytes(data + chunk[:end])
        data += chunk
    return bytes(data)


def arguments(count: int = 3) -> list:
    """The first integer arguments, on a function's first instruction."""
    calling = convention()
    if calling.arguments:
        return [register(name) for name in calling.arguments[:count]]
    stack = register(calling.stack_pointer)
    return [read_word(stack + calling.stack_argument(i, pointer_size())) for i in range(count)]


def result() -> int:
    return register(convention().result)


def return_address() -> int:
    calling = convention()
    if calling.link:
        return register(calling.link)
    return read_word(register(calling.stack_pointer))


def symbol_at(address: int) -> str:
    try:
        text = gdb.execute(f"info symbol {address:#x}", to_string=True).strip()
    except gdb.error:
        return ""
    if text.startswith("No symbol"):
        return ""
    name = text.split(" in section")[0]
    return "" if "+" in name else name


def stdout_buffer():
    """glibc's stdout: (_IO_write_base, _IO_write_ptr), the fifth and sixth
    words of its FILE, or None where that cannot be read."""
    if windows():
        return None  # msvcrt's FILE is another
    try:
        mask = (1 << (8 * pointer_size())) - 1
        stream = read_word(int(gdb.parse_and_eval("(unsigned long)&stdout")) & mask)
        size = pointer_size()
        return read_word(stream + 4 * size), read_word(stream + 5 * size)
    except (gdb.error, gdb.MemoryError, OverflowError):
        return None


def produced(before, after):
    if before is None or after is None:
        return None
    base, pointer = after
    start = before[1] if before[0] == base and before[1] else base
    return read_bytes(start, pointer - start) if base and pointer >= start else None


def routine_name(frame) -> str:
    name = frame.name() or ""
    for routine in kit.ROUTINES:
        if name.startswith(f"vemla::{routine.name}("):
            return routine.name
    return ""


class Tracer:
    """The breakpoints of one traced run and what each stands for."""

    def __init__(self) -> None:
        self.roles: dict = {}  # breakpoint number -> (kind, what)
        self.last_stop: list = []  # the breakpoints of the last stop
        self.syscall_entry = True  # a catchpoint stops at a system call's entry and again at its return

    def remember_stop(self, event) -> None:
        self.last_stop = [point.number for point in getattr(event, "breakpoints", [])]

    def stopped_for(self):
        for number in self.last_stop:
            if number in self.roles:
                return self.roles[number]
        return None

    def role_of_new_breakpoint(self, role) -> None:
        self.roles[gdb.breakpoints()[-1].number] = role

    def break_at_entry(self, symbol: str, role) -> bool:
        """On the first instruction, where the arguments are still where the
        caller put them: a breakpoint by name alone goes behind the prologue."""
        try:
            gdb.execute(f"break *'{symbol}'", to_string=True)
        except gdb.error:
            return False  # a name this program or C library does not have
        self.role_of_new_breakpoint(role)
        return True

    def finish(self) -> None:
        """Runs, from a function's first instruction, to its return, without
        stopping on the way at the breakpoints this script set; a system call
        met on the way is still recorded."""
        address = return_address()
        breakpoints = [point for point in gdb.breakpoints() if point.type == gdb.BP_BREAKPOINT]
        for point in breakpoints:
            point.enabled = False
        try:
            gdb.execute(f"tbreak *{address:#x}", to_string=True)
            while True:
                gdb.execute("continue", to_string=True)
                role = self.stopped_for()
                if role is None or role[0] != "syscall":
                    break
                self.on_syscall_stop()
        finally:
            for point in breakpoints:
                point.enabled = True

    def on_c_call(self, function: str) -> None:
        first, second, _ = arguments(3)
        record: dict = {"kind": "call", "function": function}
        if function == "printf":
            conversion = read_string(first)
            record["conversion"] = conversion.decode("latin-1")
            if conversion == b"%s":
                record["argument"] = {
                    "address": second,
                    "name": symbol_at(second),
                    "text": read_string(second).decode("latin-1"),
                }
            else:
                record["argument"] = {"number": as_int(second)}
            before = stdout_buffer()
            self.finish()
            data = produced(before, stdout_buffer())
            record["result"] = as_int(result())
            if data is not None:
                record["bytes"] = data.hex()
        elif function == "scanf":
            record["conversion"] = read_string(first).decode("latin-1")
            record["argument"] = {"address": second, "name": symbol_at(second)}
            self.finish()
            record["result"] = as_int(result())
            width = 4 if record["conversion"] == "%d" else 1
            record["stored"] = read_bytes(second, width).hex()
        else:
            record["argument"] = {"address": first, "name": symbol_at(first), "capacity": as_int(second)}
            self.finish()
            address = result()
            record["result"] = address
            if address:
                record["stored"] = read_string(address).hex()
        emit(**record)

    def on_syscall_stop(self) -> None:
        if self.syscall_entry:
            self.on_write(True)
        self.syscall_entry = not self.syscall_entry

    def on_write(self, system_call: bool) -> None:
        names = convention().syscall_arguments if system_call else ()
        if names:
            descriptor, buffer, length = (register(name) for name in names)
        else:
            descriptor, buffer, length = arguments(3)
        emit(
            kind="write",
            via="system call" if system_call else "C library write",
            descriptor=as_int(descriptor),
            bytes=read_bytes(buffer, length).hex(),
        )

    def start(self, remote: str) -> None:
        gdb.execute("set pagination off")
        gdb.execute("set confirm off")
        gdb.execute("set breakpoint pending on")
        gdb.execute("set print thread-events off")
        gdb.execute("break *main")
        if remote:
            gdb.execute(f"target remote {remote}", to_string=True)
            gdb.execute("continue", to_string=True)
        else:
            redirect = ""
            if os.environ.get("ROAD_INPUT"):
                redirect += f" < '{os.environ['ROAD_INPUT']}'"
            if os.environ.get("ROAD_OUTPUT"):
                redirect += f" > '{os.environ['ROAD_OUTPUT']}'"
            gdb.execute(f"run{redirect}", to_string=True)
        gdb.execute("delete")
        gdb.events.stop.connect(self.remember_stop)

    def set_breakpoints(self, remote: str, scanf_names: list) -> None:
        # Where main returns to: writes made after it are the C library's exit.
        gdb.execute(f"break *{return_address():#x}", to_string=True)
        self.role_of_new_breakpoint(("main-returned", None))
        for routine in kit.ROUTINES:
            self.break_at_entry(routine.symbol, ("routine", routine.name))
        # The C library's functions where the program's code calls them: its
        # PLT entry, whatever version of the function the C library binds it
        # to; a statically linked program calls the function itself.
        for symbol, function in kit.c_functions(scanf_names).items():
            if not self.break_at_entry(f"{symbol}@plt", ("c", function)):
                self.break_at_entry(symbol, ("c", function))
        if windows():
            # Under Wine, "write" is the host's C library beneath Wine itself;
            # msvcrt writes through WriteFile, which reaches the host by Wine's
            # server, not by a write of the program's own.
            emit(
                kind="no-writes",
                why="msvcrt writes through WriteFile, inside Wine; no write(2) of the program's own",
            )
        elif not remote and convention().syscall_arguments:
            gdb.execute("catch syscall write", to_string=True)
            self.role_of_new_breakpoint(("syscall", None))
        else:
            self.break_at_entry("write", ("write", None))

    def run_to_end(self) -> None:
        while True:
            try:
                gdb.execute("continue", to_string=True)
            except gdb.error:
                break
            if not gdb.selected_inferior().threads():
                break  # the program has ended
            role = self.stopped_for()
            if role is None:
                continue
            kind, what = role
            if kind == "routine":
                caller = gdb.selected_frame().older()
                if caller is None or not routine_name(caller):
                    emit(kind="routine", routine=what)
            elif kind == "c":
                self.on_c_call(what)
            elif kind == "syscall":
                self.on_syscall_stop()
            elif kind == "main-returned":
                emit(kind="main-returned")
            else:
                self.on_write(False)
        emit(kind="end")


def main() -> None:
    remote = os.environ.get("ROAD_REMOTE", "")
    scanf_names = [name for name in os.environ.get("ROAD_SCANF", "__isoc99_scanf,scanf").split(",") if name]
    tracer = Tracer()
    tracer.start(remote)
    tracer.set_breakpoints(remote, scanf_names)
    tracer.run_to_end()


main()
