"""The kit's programs and routines, read from where the build takes them: the
programs from programs.txt, the routines from the runtime's public header."""

import functools
import os
import re
from dataclasses import dataclass

# The kit's tree: tools/road/kit/ lies three folders below it.
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
PROGRAMS_LIST = os.path.join(ROOT, "programs.txt")
HEADER = os.path.join(ROOT, "vemla", "include", "vemla", "vemla.hpp")

# A routine's declaration in the header: int print_int() noexcept;
DECLARATION = re.compile(r"^(?:int|char\*) ((?:print|read)_\w+)\(([^)]*)\) noexcept;$", re.MULTILINE)


@dataclass(frozen=True)
class Routine:
    name: str
    parameters: str  # as gdb spells them: "()" or "(char const*)"

    @property
    def symbol(self) -> str:
        return f"vemla::{self.name}{self.parameters}"


def read_programs(path: str = PROGRAMS_LIST) -> list[str]:
    with open(path, encoding="utf-8") as stream:
        lines = [line.strip() for line in stream]
    return [line for line in lines if line and not line.startswith("#")]


def gdb_parameters(declared: str) -> str:
    """The parameter list as gdb and objdump print a demangled name: "const
    char* string" is "(char const*)"."""
    types = []
    for parameter in filter(None, (p.strip() for p in declared.split(","))):
        words = parameter.replace("*", " * ").split()
        if words[-1] != "*":
            words = words[:-1]  # the parameter's name
        if words[0] == "const":
            words = [words[1], "const", *words[2:]]
        types.append(" ".join(words).replace(" *", "*"))
    return "(" + ", ".join(types) + ")"


def read_routines(path: str = HEADER) -> list[Routine]:
    with open(path, encoding="utf-8") as stream:
        text = stream.read()
    return [Routine(name, gdb_parameters(parameters)) for name, parameters in DECLARATION.findall(text)]


# The program that writes nothing and calls no routine: its block is shown instead.
BLOCK_PROGRAM = "data-block"


@functools.cache
def programs() -> tuple:
    return tuple(read_programs())


@functools.cache
def routines() -> tuple:
    return tuple(read_routines())


def __getattr__(name: str):
    # PROGRAMS and ROUTINES are read when first used, not when this is imported.
    if name == "PROGRAMS":
        return programs()
    if name == "ROUTINES":
        return routines()
    raise AttributeError(name)
