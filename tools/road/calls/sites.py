"""Call sites: for a C library call, the instruction that made it (the call
instruction before its return address), the kit's routine it came from and
the function whose code made it; and the routines other routines call, whose
calls are told apart by the routine that entered them last.

Reads the program through a view that either reader gives, in the records
of program_code: gdb's, which reads its own output into them once, or the
recorder's, which reads the program's files."""

import os
import re

from road.binaries import source_lines


def name_at(view, address: int) -> str:
    """The function or object an address falls in, or ""."""
    symbol = view.symbol_at(address)
    return symbol.name if symbol else ""


# A lambda's name inside the standard library's wrappers of a thread's entry:
# "std::thread::_State_impl<...<main::{lambda()#1}> > >::_M_run()", as GCC
# names it, or "...<main::$_0> > >::_M_run()", as clang does.
LAMBDA = re.compile(r"(?:[A-Za-z_]\w*::)*(?:\{lambda\([^)]*\)#\d+\}|\$_\d+)")
OPERATOR = re.compile(r"operator(?:<<=?|>>=?|<=>|<=|>=|<|>|\(\)|\[\])")


# The libraries' own functions, where they are linked into the program: the
# C++ library's, and MinGW's printf and the formatting beneath it, which
# writes a character at a time through msvcrt.
LINKED_LIBRARIES = ("std::", "__gnu_cxx::", "__cxxabiv1::", "__pformat", "__mingw_", "mingw_")
# What a Windows program's import slot of a function is named by.
IMPORT_SLOT = "__imp_"


def made_by_a_library(site) -> bool:
    """Whether a site is a library's code, shared (None) or linked in."""
    return site is None or site[1].startswith(LINKED_LIBRARIES)


# A data symbol a reader can name: identifiers joined by ::, an anonymous
# namespace among them. A string literal's address may fall on a compiler's
# own label ("$_0> > >" of a lambda's wrapper), which names nothing written.
IDENTIFIER = r"(?:[A-Za-z_]\w*|\(anonymous namespace\))"
IDENTIFIER_PATH = re.compile(rf"{IDENTIFIER}(?:::{IDENTIFIER})*")


def short_caller(name: str) -> str:
    """A function as a learner wrote it: a lambda by its own name, whether
    gdb names it itself or the thread wrapper it was inlined into."""
    found = LAMBDA.search(name)
    return found.group(0) if found else name


def short_function(name: str) -> str:
    """A library function without its parameters or template arguments:
    "std::__ostream_insert<char, ...>(std::ostream&, char const*, long)" is
    std::__ostream_insert, "std::ostream::operator<<(int)" std::ostream::operator<<."""
    shortened, depth, index = "", 0, 0
    while index < len(name):
        operator = OPERATOR.match(name, index) if depth == 0 else None
        if operator:
            shortened += operator.group(0)
            index = operator.end()
            continue
        letter = name[index]
        if letter in "<(":
            if depth == 0 and letter == "(":
                break
            depth += 1
        elif letter in ">)":
            depth -= 1
        elif depth == 0:
            shortened += letter
        index += 1
    # A template's name begins with its return type: "std::ostream& std::endl".
    return shortened.strip().split(" ")[-1] or name


# The C library's own files: its calls of what it exports are its own.
C_LIBRARIES = ("libc.", "libc-", "msvcrt", "ucrtbase")


def file_name(path: str) -> str:
    return os.path.basename(path.replace("\\", "/")).lower()


class Sites:
    """Each return address's site, read once: (the kit's routine, the caller)."""

    def __init__(self, abi, view, routines):
        self.abi = abi
        self.view = view
        self.routines = routines  # kit.Routine
        self.sites: dict = {}  # return address -> (routine, caller), or None for a library's own call
        self.targets: dict = {}  # return address -> the symbol its call instruction names
        self.symbols: dict = {}  # address -> the data symbol there
        self.ranges: list = []  # (start, end, routine)
        self.code: dict = {}  # routine -> its program_code.Code
        self.nested: set = set()  # routines other routines call, watched at entry
        self.outer: dict = {}  # thread -> the routine that called the nested one last, or ""
        self.jumping: dict = {}  # a function's start -> its program_code.Code, for its jumps
        self.lines: dict = {}  # return address -> (the file, the line) of the program's call there

    def learn_routine(self, routine, start: int) -> None:
        """A routine's code: where it lies, and what it names, once."""
        code = self.view.code_of(start, self.abi)
        self.ranges.append((code.start, code.end, routine.name))
        self.code[routine.name] = code

    def routines_to_watch(self) -> list:
        """(entry, routine) of each routine that other routines call (print_str,
        for print_newline and print_string) and that calls the C library
        rather than jumping to it: its calls return into itself, and an entry
        breakpoint tells which routine called it, on each thread."""
        watched = []
        for routine in self.routines:
            if routine.name not in self.code:
                continue
            code = self.code[routine.name]
            called_by_routines = any(
                routine.symbol in other.named for name, other in self.code.items() if name != routine.name
            )
            if called_by_routines and code.calls:
                self.nested.add(routine.name)
                watched.append((code.start, routine.name))
        return watched

    def entered(self, thread: int, return_address: int) -> None:
        """A watched routine entered: remember which routine called it."""
        self.outer[thread] = self.routine_at(return_address)

    def routine_for(self, routine: str, thread: int) -> str:
        """The routine a call is shown under: a nested routine's caller."""
        if routine in self.nested:
            return self.outer.get(thread) or routine
        return routine

    def routine_at(self, address: int) -> str:
        return next((name for start, end, name in self.ranges if start <= address < end), "")

    def routine_called(self, symbol: str) -> str:
        return next((r.name for r in self.routines if symbol.startswith(r.symbol.split("(")[0] + "(")), "")

    def is_program(self, library: str) -> bool:
        """Whether a module gdb lists among the libraries is the program
        itself, as under Wine's debugger, which lists every module so."""
        return file_name(library) == file_name(self.view.program_path)

    def in_library(self, address: int) -> bool:
        """Whether address lies in a module that is not the program."""
        library = self.view.library_of(address)
        return library is not None and not self.is_program(library)

    def site(self, address: int):
        """(the kit's routine that made the call, the function whose code
        made it) for a call returning to address, or None for a call from
        a shared library. A routine may reach the C library by a jump of its
        last instruction, so that the call returns past it, into its caller:
        the call instruction before the return address then names the
        routine."""
        if address in self.sites:
            return self.sites[address]
        if self.in_library(address):
            # The C library's own use of a function it exports, or another
            # library's: not a call of the program's.
            self.sites[address] = None
            return None
        routine = self.routine_at(address)
        caller = short_caller(name_at(self.view, address))
        if not routine:
            routine = self.routine_called(self.called_before(address))
        self.sites[address] = (routine, caller)
        return self.sites[address]

    def jumped_from(self, address: int, site, any_library: bool = False):
        """Where the call returning to address did not reach the traced
        function itself, which was entered by a jump at the end of other
        code, whose frame is gone: the function that jumped, or "" for one
        the job cannot name; None where the call before address made it,
        or the program's code cannot tell (an indirect call of its own).
        A library's call before address is of the program's code where it is
        indirect and names nothing (exit's of a destructor), and none at all
        precedes a signal handler's return: for the C library, whose frames
        below would name the program's code that entered it (main called
        raise); for another only where any_library asks, as the C++
        library's own jumps (its stdio buffer's fwrite) are its calls for
        the program."""
        call = self.view.call_ending_at(address, self.abi)
        if made_by_a_library(site):
            library = self.view.library_of(address)
            if library is None or self.is_program(library):
                return None
            if not (file_name(library).startswith(C_LIBRARIES) or any_library):
                return None
            return "" if call is None or (call.target is None and not call.called) else None
        if call is None or call.target is None or call.called.endswith("@plt"):
            return None
        if self.view.library_of(call.target) is not None:
            return None
        jumpers = self.jumping_to_libraries(call.target)
        if jumpers is not None and not jumpers:
            return None
        return short_caller(name_at(self.view, jumpers[0])) if jumpers and len(jumpers) == 1 else ""

    def placed(self, address: int, site, outer_frames) -> tuple:
        """(the site, the library function the program called, whether a
        tail call reached the traced function, the return address of the
        program's own call that made it) of a call returning to address,
        whose site() is site; outer_frames gives the return addresses of the
        frames beneath, newest first, address the first. The last is 0 where
        no frame is the program's own."""
        jumped = None if site and site[0] else self.jumped_from(address, site)
        if jumped is not None:
            return ("", jumped), "", True, address if not made_by_a_library(site) else 0
        if not made_by_a_library(site):
            if not site[0] or not self.routine_at(address):
                return site, "", False, address
            # A kit routine's call: the line is that of the program's call of
            # the routine, in the first frame outside the routines.
            own, _ = self.own_frame(outer_frames, past_routines=True)
            return site, "", False, own
        own, called = self.own_frame(outer_frames)
        if own:
            return self.site(own), short_function(name_at(self.view, called)) if called else "", False, own
        if self.jumped_from(address, None, any_library=True) is not None:
            # A library's indirect call of the program's code (std::thread's
            # of a lambda), which jumped to the C library: its row, by no
            # name, rather than its bytes with none.
            return ("", ""), "", True, 0
        return site, "", False, 0

    def source_line(self, address: int) -> tuple:
        """(the file, the line) of the program's call returning to address,
        by the line table of the program's debug information (the call's
        own line, or where it lies in a library's inlined function, the
        program's line that called that); ("", 0) for none, or where it has
        none."""
        if address not in self.lines:
            found = source_lines.own_line(self.view.lines_at(address - 1)) if address else None
            self.lines[address] = (found.path, found.line) if found else ("", 0)
        return self.lines[address]

    def jumping_to_libraries(self, start: int, most: int = 16):
        """The functions that a call of the one at start reaches by jumps
        alone, itself among them, that jump to a library's stub; None where
        more than most functions are reached so, and so not all are read."""
        seen, waiting, found = set(), [start], []
        while waiting and len(seen) < most:
            at = waiting.pop(0)
            if at in seen:
                continue
            seen.add(at)
            if at not in self.jumping:
                self.jumping[at] = self.view.code_of(at, self.abi)
            code = self.jumping[at]
            if code.stub_jump:
                found.append(at)
            waiting.extend(sorted(code.jumps))
        return None if set(waiting) - seen else found

    def called_at(self, address: int) -> str:
        """The symbol the call returning to address named ("fgetc@plt"),
        read once a site."""
        if address not in self.targets:
            self.targets[address] = self.called_before(address)
        return self.targets[address]

    def called_before(self, address: int) -> str:
        """The symbol the call instruction that ends at address names, or ""."""
        call = self.view.call_ending_at(address, self.abi)
        return call.called if call else ""

    def through_library(self, outer_frames, unknown=None, checked=False) -> tuple:
        """(the site, the library function the program called) of a call a
        library made for the program, std::cout's fwrite: the first of the
        outer frames' addresses, newest first (the traced call's own return
        address the first), in the program's own code names the site, the
        frame before it the function; (unknown, "") where no frame is the
        program's."""
        own, called = self.own_frame(outer_frames, checked=checked)
        if not own:
            return unknown, ""
        return self.site(own), short_function(name_at(self.view, called)) if called else ""

    def own_frame(self, outer_frames, checked: bool = True, past_routines: bool = False) -> tuple:
        """(the return address of the first of the outer frames, newest
        first, in the program's own code, and of the frame before it), or
        (0, 0) where none is; past_routines: outside the kit's routines too.

        checked: frames found by scanning the stack (32-bit Windows keeps no
        frame pointers; gdb through Wine's stub unwinds none) may hold older
        calls' return addresses, left behind: a direct call's return
        address is a frame's only where its call reaches the function of one
        of the frames above, and those between were left behind."""
        chain = []
        for address in outer_frames:
            reached = self.frame_reached(address, chain) if checked and chain else None
            if reached == -1:
                continue
            if reached is not None:
                del chain[reached + 1 :]
            chain.append(address)
            if made_by_a_library(self.site(address)) or past_routines and self.routine_at(address):
                continue
            return address, chain[-2] if len(chain) > 1 else 0
        return 0, 0

    def frame_reached(self, address: int, chain) -> int | None:
        """The index in chain (return addresses, newest last) of the frame
        whose function the call returning to address reaches, directly or
        where its target jumps; -1 where it reaches none, None where that
        cannot be told: an indirect call, a stub's, another module's."""
        call = self.view.call_ending_at(address, self.abi)
        if call is not None and call.target is None and call.called.startswith(IMPORT_SLOT):
            # A call through a Windows import slot reaches another module,
            # none of whose frames the program's stack scan holds.
            return -1 if not any(self.in_library(frame) for frame in chain) else None
        if call is None or call.target is None or self.in_library(call.target):
            return None
        target = self.view.symbol_at(call.target)
        if target is None or "@" in target.name:
            return None
        if target.start not in self.jumping:
            self.jumping[target.start] = self.view.code_of(target.start, self.abi)
        reached = {target.start, *self.jumping[target.start].jumps}
        for index in range(len(chain) - 1, -1, -1):
            if self.in_library(chain[index]):
                return None
            holder = self.view.symbol_at(chain[index])
            if holder is None:
                return None
            if holder.start in reached:
                return index
        return -1

    def symbol(self, address: int) -> str:
        """The data symbol exactly at address, or ""; remembered."""
        if address not in self.symbols:
            name = name_at(self.view, address)
            self.symbols[address] = name if IDENTIFIER_PATH.fullmatch(name) else ""
        return self.symbols[address]
