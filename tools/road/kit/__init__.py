"""The kit's programs and routines, read from where the build takes them: the
programs from programs.txt, the routines from the runtime's public header.

The job runs from a source tree or from an installed kit. The install puts
the tree's files the job reads in the package's private folder, at the
places they have in the tree, and writes installed.json beside this file: the
kit's version and where, from here, its other installed files lie. Found
from this file, not from a fixed /usr, it serves a kit unpacked into any
root (dpkg -x) as it serves one installed by apt."""

import functools
import json
import os
import re
from dataclasses import dataclass

HERE = os.path.dirname(os.path.abspath(__file__))
# The kit's tree, or the installed copy of its files: tools/road/kit/ lies
# three folders below it.
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
PROGRAMS_LIST = os.path.join(ROOT, "programs.txt")
# Written by the install alone; a source tree never holds it.
LAYOUT_FILE = os.path.join(HERE, "installed.json")
# The installed places, each relative to the prefix, that installed.json gives.
LAYOUT_PLACES = ("programs", "recorder", "cmake_package", "header")


@dataclass(frozen=True)
class Installed:
    """An installed kit: its version and the absolute places of its files."""

    version: str
    prefix: str
    programs: str  # the folder of the kit's programs
    recorder: str  # the folder that holds recorder/ and the recorder's library in it
    cmake_package: str  # the folder of vemla-config.cmake
    header: str


def read_layout(path: str = LAYOUT_FILE):
    """The installed kit that path describes, or None in a source tree."""
    try:
        with open(path, encoding="utf-8") as stream:
            layout = json.load(stream)
    except FileNotFoundError:
        return None
    prefix = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(path)), layout["prefix"]))
    places = {place: os.path.join(prefix, layout[place]) for place in LAYOUT_PLACES}
    return Installed(version=layout["version"], prefix=prefix, **places)


@functools.cache
def installed():
    return read_layout()


def header() -> str:
    kit = installed()
    return kit.header if kit else os.path.join(ROOT, "vemla", "include", "vemla", "vemla.hpp")


# project(vemla VERSION ...) of the top CMakeLists.txt, the one place the version is written.
PROJECT_VERSION = re.compile(r"^project\(vemla\s+VERSION\s+([0-9][0-9.]*)", re.MULTILINE)


def version(root: str = ROOT, layout=None) -> str:
    """The kit's version: the installed kit's, or the source tree's project()."""
    layout = layout if layout is not None else installed()
    if layout:
        return layout.version
    try:
        with open(os.path.join(root, "CMakeLists.txt"), encoding="utf-8") as stream:
            found = PROJECT_VERSION.search(stream.read())
    except OSError:
        found = None
    return found[1] if found else "unknown"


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


def read_routines(path: str = "") -> list[Routine]:
    with open(path or header(), encoding="utf-8") as stream:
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
    # PROGRAMS, ROUTINES and whether the kit is installed are read when
    # first used, not when this is imported.
    if name == "INSTALLED":
        return installed()
    if name == "HEADER":
        return header()
    if name == "PROGRAMS":
        return programs()
    if name == "ROUTINES":
        return routines()
    raise AttributeError(name)
