"""What the tracer asks of gdb, in one place: commands, names, registers,
instructions, threads. Takes the gdb module as an object, so that the
pieces that use this view import and are tested without gdb."""

import math
import signal
import struct

from road.binaries import source_lines
from road.calls import program_code
from road.readers.gdb import code_text

# The signals that end a program by default and that gdb passes to it
# without stopping or saying so: the tracer sees them only at the end.
PASSED_QUIETLY = ("SIGALRM", "SIGVTALRM", "SIGPROF", "SIGIO")


class Gdb:
    def __init__(self, gdb):
        self.gdb = gdb
        self.mask = (1 << 64) - 1  # an address's bits, once the word is known
        # What reading an address or a name the program lacks raises.
        self.errors = (gdb.error, gdb.MemoryError)
        self.lines = None  # (the program's line table, its load bias), or () for none; read once
        # What the call sites asked of the program's code, by its question
        # and address: a program calls from a few sites many times, and
        # gdb's disassembler and symbol lookup cost more than the rest of
        # a call's reading. Forgotten when gdb's objfiles change.
        self.code_answers: dict = {}

    def execute(self, command: str) -> str:
        return self.gdb.execute(command, to_string=True)

    @property
    def inferior(self):
        return self.gdb.selected_inferior()

    @property
    def program_path(self) -> str:
        return self.gdb.current_progspace().filename or ""

    def architecture_name(self) -> str:
        return self.inferior.architecture().name()

    def word(self) -> int:
        return self.gdb.lookup_type("void").pointer().sizeof

    def address_of(self, symbol: str) -> int:
        """Where a symbol lies (a function's first instruction, where its
        arguments are still where the caller put them), or 0 where the
        program has no such name."""
        try:
            return int(self.gdb.parse_and_eval(f"(unsigned long)&'{symbol}'"))
        except self.gdb.error:
            return 0

    def exit_signal(self) -> str:
        """The signal that ended the program, where gdb let it pass without a
        stop (PASSED_QUIETLY): its $_exitsignal, Linux's number named; "" for
        none, or any other, which gdb stops at and the tracer has seen (a
        SIGKILL is the job's own stop)."""
        try:
            number = int(self.gdb.parse_and_eval("$_exitsignal"))
        except (self.gdb.error, TypeError, ValueError):
            return ""
        try:
            name = signal.Signals(number).name
        except ValueError:
            return ""
        return name if name in PASSED_QUIETLY else ""

    def register(self, name: str) -> int:
        # Through an expression, not a gdb.Frame: making a frame object runs
        # the unwinders, several times the cost of the read.
        return int(self.gdb.parse_and_eval(f"${name}")) & self.mask

    def float_register(self, name: str):
        """A floating-point register as a double, or None where this gdb
        does not read it as one."""
        try:
            if name.startswith("xmm"):
                bits = int(self.gdb.parse_and_eval(f"${name}.v2_int64[0]")) & ((1 << 64) - 1)
                return struct.unpack("<d", bits.to_bytes(8, "little"))[0]
            value = self.gdb.parse_and_eval(f"${name}")
            number = float(value)
        except (self.gdb.error, TypeError, ValueError):
            return None
        # A NaN's sign need not survive gdb's conversion from the target's
        # format (s390x's through qemu's stub); its own words keep it.
        if number != number:
            return math.copysign(number, -1.0 if str(value).startswith("-") else 1.0)
        return number

    def instruction_at(self, address: int):
        """The one instruction gdb decodes at address, or None."""
        try:
            return self.inferior.architecture().disassemble(address, count=1)[0]
        except (*self.errors, IndexError):
            return None

    def disassembly(self, start: int) -> str:
        try:
            return self.execute(f"disassemble {start:#x}")
        except self.gdb.error:
            return ""

    def symbol_text(self, address: int) -> str:
        try:
            return self.execute(f"info symbol {address:#x}")
        except self.gdb.error:
            return ""

    # The call sites' questions (calls.program_code), each of gdb's words read once.

    def forget_code(self, _event=None) -> None:
        """Where a library is loaded or unloaded, the code at an address may
        be another's."""
        self.code_answers.clear()

    def answered(self, question: str, address: int, answer):
        key = (question, address)
        if key not in self.code_answers:
            self.code_answers[key] = answer()
        return self.code_answers[key]

    def call_ending_at(self, address: int, abi):
        def call_at(start: int):
            return code_text.call_from(self.instruction_at(start), start, abi)

        return self.answered(
            "call", address, lambda: program_code.call_ending_at(call_at, address, abi.call_lengths)
        )

    def code_of(self, start: int, abi) -> program_code.Code:
        return self.answered("code", start, lambda: code_text.code_from(self.disassembly(start), start, abi))

    def symbol_at(self, address: int):
        return self.answered(
            "symbol", address, lambda: code_text.symbol_from(self.symbol_text(address), address)
        )

    def library_of(self, address: int):
        return self.gdb.solib_name(address)

    def lines_at(self, address: int) -> list:
        """The source lines of the program's code at a run-time address,
        innermost first, from the line table the recorder's view reads too
        (not gdb's own, whose choice among a line's rows may differ), or []."""
        if self.lines is None:
            path = self.program_path
            table = source_lines.lines_of(path) if path else None
            linked = source_lines.link_address(path, "main") if table else 0
            loaded = self.address_of("main") if linked else 0
            self.lines = (table, loaded - linked) if loaded else ()
        if not self.lines:
            return []
        table, bias = self.lines
        return table.lines_at(address - bias)

    def library_listing(self) -> str:
        try:
            return self.execute("info sharedlibrary")
        except self.gdb.error:
            return ""

    def selected_number(self) -> int:
        return self.gdb.selected_thread().num

    def selected_thread_alive(self) -> bool:
        try:
            thread = self.gdb.selected_thread()
        except (SystemError, self.gdb.error):
            return False
        return thread is not None and thread.is_valid()

    def program_threads(self) -> tuple:
        return self.inferior.threads()
