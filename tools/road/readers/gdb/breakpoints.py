"""The tracer's breakpoints: on the C library's stdio functions where the
program reaches them (natively by their names or stubs, under Wine at
msvcrt's exports), on write(2) and what the kernel returned, on the kit's
routines that call others, on main's return, and through a gdb stub on a
thread's start, where the tracer lets go of the run."""

import functools

from road import kit
from road.calls import processes, stdio_calls

SYSTEM_WRITES = ("WriteFile", "WriteConsoleW", "WriteConsoleA")
# Where a program starts a thread: glibc's, and kernelbase's, which every
# Windows C runtime's _beginthreadex and kernel32's CreateThread reach.
THREAD_STARTS = ("pthread_create",)
WINDOWS_THREAD_STARTS = ("CreateRemoteThreadEx",)


class Breakpoints:
    """The Tracer's breakpoints, set once the program is at main."""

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
        if self.settings.remote:
            self.hook_thread_starts()
            if not self.windows:
                self.hook_exec()
        if self.windows and self.exports.modules:
            self.hook_msvcrt()
            return
        hooked = set()
        for symbol, function in self.functions.items():
            if self.windows and not function.windows:
                continue
            # The C library's own entry, which the program's calls reach
            # through its stubs and the C++ library's through its own; putc
            # and _IO_putc are one function: one call, one entry. Where the
            # name finds another version than the stubs reach, the stubs.
            stub = self.view.address_of(f"{symbol}@plt")
            address = stub if self.abi.stubs_only else self.view.address_of(symbol) or stub
            if address and address not in hooked:
                hooked.add(address)
                self.Hook(address, functools.partial(self.on_call, symbol, function))
        if self.windows:
            # Under Wine, "write" is the host's C library beneath Wine itself;
            # msvcrt writes through WriteFile, which reaches the host by Wine's
            # server, not by a write of the program's own: none is read.
            return
        address = self.view.address_of("__libc_write") or self.view.address_of("write")
        if address:
            self.Hook(address, self.on_write)
            # What the kernel returned, read where write(2) comes back from it.
            for after in processes.after_system_calls(self.view.disassembly(address)):
                self.Hook(after, self.on_write_return)
                self.write_returns.add(after)
        if not self.settings.remote:
            # The write totals of a run that went on untraced, read at its end;
            # the forks and execs that take the run out of the tracer's sight.
            self.catchpoints.catch()

    def hook_thread_starts(self) -> None:
        """Through a gdb stub (qemu's, Wine's), a breakpoint that a second
        thread meets ends the program: the tracer lets go of the run at the
        first thread's start, and the program runs on untraced."""
        for name in THREAD_STARTS:
            address = self.view.address_of(name)
            if address:
                self.Hook(address, functools.partial(self.on_thread_start, name))
        for name in WINDOWS_THREAD_STARTS if self.windows else ():
            address = self.exports.address("kernelbase.dll", name)
            if address:
                self.Hook(address, functools.partial(self.on_thread_start, name))

    def hook_exec(self) -> None:
        """Through qemu's stub gdb is told of no exec: the run ends for it
        where the program becomes another. execve's entry says which."""
        address = self.view.address_of("execve")
        if address:
            self.Hook(address, self.on_exec_entry)

    def on_exec_entry(self) -> bool:
        found = self.memory.string(self.argument_reader().integer())
        self.exec_path = found[0].decode("utf-8", "replace") if found else "?"
        return False

    def on_thread_start(self, function: str) -> bool:
        """True, for the main loop to take the breakpoints away."""
        if self.bounded:
            return False
        self.bounded = True
        self.thread_start = function
        return True

    def hook_msvcrt(self) -> None:
        """msvcrt's own functions at their export addresses, its _write, and
        what reaches the system: kernelbase's WriteFile and console writes."""
        for symbol, function in self.functions.items():
            address = self.exports.address("msvcrt.dll", symbol) if function.windows else 0
            if address:
                self.Hook(address, functools.partial(self.on_call, symbol, function))
        for symbol, function in stdio_calls.LINKED_IN.items():
            address = self.view.address_of(symbol)
            if address:
                self.Hook(address, functools.partial(self.on_call, symbol, function))
        address = self.exports.address("msvcrt.dll", "_write")
        if address:
            self.Hook(address, self.on_write)
        for name in SYSTEM_WRITES:
            address = self.exports.address("kernelbase.dll", name)
            if address:
                self.Hook(address, functools.partial(self.on_system_write, name))

    def take_breakpoints_away(self) -> None:
        """All but the catchpoints: exit_group's totals count the run."""
        for point in self.gdb.breakpoints() or ():
            if point.type != self.gdb.BP_CATCHPOINT:
                point.delete()
