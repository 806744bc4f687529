"""A Windows program's modules, as Wine's debugger lists them, and the
addresses of what they export, read from their PE export tables: never a
name gdb gives a Linux-side symbol of Wine's, nor a DWARF address past a
hot-patch prologue."""

import os
import re

from road.binaries import executables

# A line of "info sharedlibrary": From, To, Syms Read (and "(*)" for a module
# without debugging information), the module's path.
LIBRARY_LINE = re.compile(r"\s*(0x[0-9a-f]+)\s+0x[0-9a-f]+\s+\S+(?: \(\*\))?\s+(.+)$")
# Where Wine keeps its own modules, as builtin PE files, for each word size.
WINE_MODULES = {
    8: "/usr/lib/x86_64-linux-gnu/wine/x86_64-windows",
    4: "/usr/lib/i386-linux-gnu/wine/i386-windows",
}
TEXT = "(text)"  # pe_exports' key of the .text section's RVA


def modules_of(listing: str) -> dict:
    """{module name, lower case: (where gdb says its text starts, its file)}
    from the text of "info sharedlibrary"."""
    found = {}
    for line in listing.splitlines():
        match = LIBRARY_LINE.match(line)
        if match:
            path = match.group(2).strip()
            found[os.path.basename(path.replace("\\", "/")).lower()] = (int(match.group(1), 16), path)
    return found


class Exports:
    """The exports of the program's modules, each module's table read once."""

    def __init__(self, modules: dict, word: int, names, read_table=executables.pe_exports):
        self.modules = modules
        self.word = word
        self.names = list(names)  # the exports ever looked up
        self.read_table = read_table
        self.tables: dict = {}  # module -> {name: RVA}

    def address(self, module: str, name: str) -> int:
        """The address of a function or variable a module exports, or 0."""
        if module not in self.modules:
            return 0
        text_start, path = self.modules[module]
        if module not in self.tables:
            self.tables[module] = self.table(path, module)
        table = self.tables[module]
        if name not in table or TEXT not in table:
            return 0
        return text_start - table[TEXT] + table[name]

    def table(self, path: str, module: str) -> dict:
        candidates = [path]
        if not path.startswith("/"):
            # A Windows path: Wine's own modules are its builtin PE files.
            candidates.append(f"{WINE_MODULES[self.word]}/{module}")
        for candidate in candidates:
            try:
                return self.read_table(candidate, self.names)
            except (OSError, ValueError, IndexError):
                continue
        return {}
