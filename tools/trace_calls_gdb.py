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
"""

import json
import os

import gdb  # pylint: disable=import-error

ROUTINES = ["print_newline", "print_string", "print_char", "print_int", "print_str",
            "read_char", "read_int", "read_str"]
C_FUNCTIONS = {"printf": "printf", "__isoc99_scanf": "scanf", "scanf": "scanf", "fgets": "fgets"}

# Where each ABI puts the first three integer arguments and the result, and
# where a function finds its return address on entry: a register, or None
# for the top of the stack.
ABIS = {
    "i386:x86-64": (["rdi", "rsi", "rdx"], "rax", None),
    "aarch64": (["x0", "x1", "x2"], "x0", "x30"),
    "riscv:rv64": (["a0", "a1", "a2"], "a0", "ra"),
    "s390:64-bit": (["r2", "r3", "r4"], "r2", "r14"),
    "i386": (None, "eax", None),  # arguments on the stack
}
# 64-bit Windows passes its first arguments elsewhere than System V.
WINDOWS_ABIS = {"i386:x86-64": (["rcx", "rdx", "r8"], "rax", None)}
SYSCALL_ARGUMENTS = {"i386:x86-64": ["rdi", "rsi", "rdx"], "i386": ["ebx", "ecx", "edx"]}


def is_windows():
    return (gdb.current_progspace().filename or "").lower().endswith(".exe")


def abi():
    name = architecture()
    if is_windows() and name in WINDOWS_ABIS:
        return WINDOWS_ABIS[name]
    return ABIS.get(name, (None, "eax", None))


def emit(**event):
    print("road " + json.dumps(event), flush=True)


def architecture():
    return gdb.selected_frame().architecture().name()


def pointer_size():
    return gdb.lookup_type("void").pointer().sizeof


def register(name):
    return int(gdb.selected_frame().read_register(name)) & ((1 << (8 * pointer_size())) - 1)


def arguments(count=3):
    names, _, _ = abi()
    if names:
        return [register(name) for name in names[:count]]
    stack = register("esp")
    return [read_word(stack + 4 * (i + 1)) for i in range(count)]


def result():
    _, name, _ = abi()
    return register(name)


def as_int(value, bits=32):
    value &= (1 << bits) - 1
    return value - (1 << bits) if value >> (bits - 1) else value


def read_word(address):
    data = bytes(gdb.selected_inferior().read_memory(address, pointer_size()))
    order = "big" if "s390" in architecture() else "little"
    return int.from_bytes(data, order)


def read_bytes(address, length):
    if length <= 0:
        return b""
    return bytes(gdb.selected_inferior().read_memory(address, length))


def read_string(address, limit=4096):
    data = bytearray()
    while len(data) < limit:
        chunk = read_bytes(address + len(data), 64)
        end = chunk.find(b"\0")
        if end >= 0:
            return bytes(data + chunk[:end])
        data += chunk
    return bytes(data)


def symbol_at(address):
    try:
        text = gdb.execute(f"info symbol {address:#x}", to_string=True).strip()
    except gdb.error:
        return None
    if text.startswith("No symbol"):
        return None
    name = text.split(" in section")[0]
    return None if "+" in name else name


def stdout_buffer():
    """glibc's stdout: (_IO_write_base, _IO_write_ptr), the fifth and sixth
    words of its FILE, or None where that cannot be read."""
    if is_windows():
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


def routine_name(frame):
    name = frame.name() or ""
    for routine in ROUTINES:
        if name.startswith(f"vemla::{routine}("):
            return routine
    return None


def return_address():
    _, _, link = abi()
    if link:
        return register(link)
    return read_word(register("rsp" if architecture() == "i386:x86-64" else "esp"))


# What each breakpoint of this script stands for, by number, and the
# breakpoints of the last stop.
ROLES = {}
LAST_STOP = []


def remember_stop(event):
    LAST_STOP[:] = [point.number for point in getattr(event, "breakpoints", [])]


def stopped_for():
    for number in LAST_STOP:
        if number in ROLES:
            return ROLES[number]
    return None


def finish():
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
            role = stopped_for()
            if role is None or role[0] != "syscall":
                break
            on_syscall_stop()
    finally:
        for point in breakpoints:
            point.enabled = True


def on_c_call(function):
    first, second, third = arguments(3)
    record = {"kind": "call", "function": function}
    if function == "printf":
        conversion = read_string(first)
        record["conversion"] = conversion.decode("latin-1")
        if conversion == b"%s":
            record["argument"] = {"address": second, "name": symbol_at(second),
                                  "text": read_string(second).decode("latin-1")}
        else:
            record["argument"] = {"number": as_int(second)}
        before = stdout_buffer()
        finish()
        data = produced(before, stdout_buffer())
        record["result"] = as_int(result())
        if data is not None:
            record["bytes"] = data.hex()
    elif function == "scanf":
        record["conversion"] = read_string(first).decode("latin-1")
        record["argument"] = {"address": second, "name": symbol_at(second)}
        finish()
        record["result"] = as_int(result())
        width = 4 if record["conversion"] == "%d" else 1
        record["stored"] = read_bytes(second, width).hex()
    else:
        record["argument"] = {"address": first, "name": symbol_at(first), "capacity": as_int(second)}
        finish()
        address = result()
        record["result"] = address
        if address:
            record["stored"] = read_string(address).hex()
    emit(**record)


SYSCALL_ENTRY = [True]


def on_syscall_stop():
    """A catchpoint stops at a system call's entry and again at its return."""
    if SYSCALL_ENTRY[0]:
        on_write(True)
    SYSCALL_ENTRY[0] = not SYSCALL_ENTRY[0]


def on_write(system_call):
    names = SYSCALL_ARGUMENTS.get(architecture()) if system_call else None
    if names:
        descriptor, buffer, length = (register(name) for name in names)
    else:
        descriptor, buffer, length = arguments(3)
    emit(kind="write", via="system call" if system_call else "C library write",
         descriptor=as_int(descriptor), bytes=read_bytes(buffer, length).hex())


def main():
    remote = os.environ.get("ROAD_REMOTE")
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
            redirect += f" < {os.environ['ROAD_INPUT']}"
        if os.environ.get("ROAD_OUTPUT"):
            redirect += f" > {os.environ['ROAD_OUTPUT']}"
        gdb.execute(f"run{redirect}", to_string=True)
    gdb.execute("delete")
    gdb.events.stop.connect(remember_stop)
    # Where main returns to: writes made after it are the C library's exit.
    gdb.execute(f"break *{return_address():#x}", to_string=True)
    ROLES[gdb.breakpoints()[-1].number] = ("main-returned", None)

    def role_of_new_breakpoint(role):
        ROLES[gdb.breakpoints()[-1].number] = role

    # On the first instruction, where the arguments are still where the
    # caller put them: a breakpoint by name alone goes behind the prologue.
    def break_at_entry(symbol, role):
        try:
            gdb.execute(f"break *'{symbol}'", to_string=True)
        except gdb.error:
            return False  # a name this program or C library does not have
        role_of_new_breakpoint(role)
        return True

    for routine in ROUTINES:
        signature = "(char const*)" if routine == "print_string" else "()"
        break_at_entry(f"vemla::{routine}{signature}", ("routine", routine))
    # The C library's functions where the program's code calls them: its
    # PLT entry, whatever version of the function the C library binds it
    # to; a statically linked program calls the function itself.
    for symbol, function in C_FUNCTIONS.items():
        if not break_at_entry(f"{symbol}@plt", ("c", function)):
            break_at_entry(symbol, ("c", function))
    if is_windows():
        # Under Wine, "write" is the host's C library beneath Wine itself;
        # msvcrt writes through WriteFile, which reaches the host by Wine's
        # server, not by a write of the program's own.
        emit(kind="no-writes", why="msvcrt writes through WriteFile, inside Wine; no write(2) of the program's own")
    elif not remote and architecture() in SYSCALL_ARGUMENTS:
        gdb.execute("catch syscall write", to_string=True)
        role_of_new_breakpoint(("syscall", None))
    else:
        break_at_entry("write", ("write", None))
    while True:
        try:
            gdb.execute("continue", to_string=True)
        except gdb.error:
            break
        if not gdb.selected_inferior().threads():
            break  # the program has ended
        role = stopped_for()
        if role is None:
            continue
        kind, what = role
        if kind == "routine":
            caller = gdb.selected_frame().older()
            if caller is None or routine_name(caller) is None:
                emit(kind="routine", routine=what)
        elif kind == "c":
            on_c_call(what)
        elif kind == "syscall":
            on_syscall_stop()
        elif kind == "main-returned":
            emit(kind="main-returned")
        else:
            on_write(False)
    emit(kind="end")


main()
