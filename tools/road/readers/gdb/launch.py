"""Bringing the program to main's first instruction under gdb: started by gdb
itself, with the job's standard input and output files and the environment
it would have had untraced, or attached to through a gdb stub (qemu-user's
-g, Wine's debugger). A stripped program's main has no name: it is found
where the C library's start is handed it."""

import contextlib
import os
import re

GDB_SETTINGS = (
    "pagination off",
    "confirm off",
    "breakpoint pending on",
    "breakpoint always-inserted on",
    "print thread-events off",
    "print asm-demangle on",
    "width 0",
)


def environment_commands(settings, tracer_variables) -> list:
    """The gdb commands that give a program gdb starts its own environment:
    gdb's carries the tracer's settings and the tools on its Python path."""
    commands = [f"unset environment {name}" for name in tracer_variables]
    if settings.program_python_path is None:
        commands.append("unset environment PYTHONPATH")
    else:
        commands.append(f"set environment PYTHONPATH={settings.program_python_path}")
    for name, value in settings.program_variables:
        commands.append(f"unset environment {name}" if value is None else f"set environment {name}={value}")
    return commands


@contextlib.contextmanager
def folder_of_program(cwd: str):
    """gdb in the program's folder while it starts the program, which
    inherits it, and back in its own after: gdb's set cwd takes a name as
    text, and a folder's name is any bytes."""
    if not cwd:
        yield
        return
    own = os.getcwd()
    os.chdir(os.fsencode(cwd))
    try:
        yield
    finally:
        os.chdir(own)


def redirections(settings) -> str:
    """run's redirections of the program's standard input, output and error."""
    return "".join(
        f" {sign} {quoted(path)}"
        for sign, path in (("<", settings.input), (">", settings.output), ("2>", settings.errors))
        if path
    )


def run_command(settings, command: str = "run") -> str:
    """run (or starti) with the program's arguments, each quoted for the shell
    gdb starts it by (the runner has it be /bin/sh), and its redirections."""
    return "".join([command, *(" " + quoted(argument) for argument in settings.arguments)]) + redirections(
        settings
    )


def quoted(word: str) -> str:
    """A word as /bin/sh reads it back whole, whatever its characters: between
    single quotes, each of its own single quotes closed, escaped, reopened;
    a byte that is no UTF-8 (held as a lone surrogate) made by printf, for
    gdb takes a command as text."""
    parts = []
    for piece in re.split("([\udc80-\udcff])", word):
        if len(piece) == 1 and "\udc80" <= piece <= "\udcff":
            parts.append(f"\"$(printf '\\{ord(piece) - 0xDC00:03o}')\"")
        elif piece:
            parts.append("'" + piece.replace("'", "'\\''") + "'")
    return "".join(parts) or "''"


def attach(view, settings, to_main: bool = True) -> None:
    view.execute(f"target remote {settings.remote}")
    if settings.go:
        # Attached to a program the launcher holds: past the two break-ins
        # of Wine's debugger, then let the launcher resume it.
        view.execute("continue")
        with open(settings.go, "w", encoding="ascii"):
            pass
    if to_main:
        view.execute("continue")


# The C library's start of a dynamic program, which the program's entry
# calls with main as its first argument: a stripped program's main is found
# there, as the recorder, which stands in front of it, finds it.
LIBC_START = "__libc_start_main"
ENTRY_POINT = re.compile(r"Entry point: (0x[0-9a-f]+)")


def continue_to(view, address: int) -> bool:
    """The program run on to address, the breakpoint there gone; False where
    it ended before."""
    view.execute(f"break *{address:#x}")
    view.execute("continue")
    view.execute("delete")
    return bool(view.program_threads())


def main_by_its_caller(view, first_argument) -> bool:
    """From the program's first instruction to main's, where main has no
    name: to the program's entry, where its libraries are loaded, on to the
    C library's start, and to the main it was handed. False where the
    program ended before, or has no such start."""
    entry = ENTRY_POINT.search(view.execute("info files"))
    if not entry or not continue_to(view, int(entry.group(1), 16)):
        return False
    start = view.address_of(LIBC_START)
    if not start or not continue_to(view, start):
        return False
    return continue_to(view, first_argument())


def reach_main(view, settings, tracer_variables, windows: bool, first_argument=None) -> bool:
    """The program stopped at main's first instruction, its breakpoint gone;
    False where it ended before. first_argument reads the integer argument a
    function just entered was given, for a program whose main has no name."""
    for setting in GDB_SETTINGS:
        view.execute(f"set {setting}")
    if windows:
        # The Windows modules' own symbols are not needed: their functions
        # are found in their export tables, and reading the symbols of
        # every module Wine loads costs most of a run.
        view.execute("set auto-solib-add off")
    named = windows or bool(view.address_of("main")) or first_argument is None
    if named:
        view.execute("break *main")
    if settings.remote:
        attach(view, settings, to_main=named)
    else:
        for command in environment_commands(settings, tracer_variables):
            view.execute(command)
        with folder_of_program(settings.cwd):
            view.execute(run_command(settings, "run" if named else "starti"))
    if not named:
        return main_by_its_caller(view, first_argument)
    view.execute("delete")
    return bool(view.program_threads())
