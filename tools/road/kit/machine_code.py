"""The runtime's machine code, routine by routine, from objdump's listing of
the built library: each instruction with its relocations, those that reach
the operand slots, each routine's one call or jump out and the calls its
platform adds, and what breaks the rule that a routine is its slot loads in
the direct thread-local form and one call, with no address of the kit's
loaded first. The machine-code test and the main job read through here."""

import dataclasses
import difflib
import os
import re
import shutil
import subprocess
from dataclasses import dataclass

from road import kit
from road.binaries import architectures, source_lines
from road.kit import call_rules


# Calls and jumps, as llvm-objdump and GNU objdump spell them on the kit's
# instruction sets, and the relocations that make a call of another
# instruction.
CALLS = frozenset().union(*(a.listing_calls for a in architectures.ARCHITECTURES))
RETURNS = frozenset().union(*(a.listing_returns for a in architectures.ARCHITECTURES))
CALL_RELOCATIONS = re.compile(
    "|".join(a.call_relocations for a in architectures.ARCHITECTURES if a.call_relocations)
)
INDIRECT_TARGET = "(indirect)"

INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\s+(?:(?:[0-9a-f]{2} )+\s*)?([a-z][\w.]*|<unknown>)\s*(.*?)\s*$")
RELOCATION = re.compile(r"^\s+([0-9a-f]+):\s+([A-Za-z_][\w]*)\s+(\S+)\s*$")
FUNCTION = re.compile(r"^[0-9a-f]+ <(.+)>:$")
INSIDE_JUMP = re.compile(r"0x[0-9a-f]+ <")


def demangled(name: str) -> str:
    """A name of the kit's as C++ writes it: _ZN5vemla9print_strEv is
    vemla::print_str(), _ZN5vemla6detail8cNewLineE vemla::detail::cNewLine."""
    if not name.startswith("_ZN5vemla"):
        return name
    parts, at = [], len("_ZN")
    while (length := re.match(r"\d+", name[at:])) is not None:
        at += len(length.group())
        parts.append(name[at : at + int(length.group())])
        at += int(length.group())
    return "::".join(parts) + ("()" if name[at:] == "Ev" else "")


def symbol_name(raw: str, platform: str, gnu_objdump: bool) -> str:
    """The C or C++ name behind a relocation's symbol."""
    name = re.sub(r"[+-]0x[0-9a-f]+$", "", raw)
    if platform.startswith("Windows-i686"):
        # 32-bit Windows puts an underscore before every C name, an imported
        # one's behind __imp_; GNU objdump takes one off the front itself.
        if gnu_objdump:
            name = "_" + name
        imported = name.startswith("__imp_")
        if imported:
            name = name[len("__imp_") :]
        name = ("__imp_" if imported else "") + (name[1:] if name.startswith("_") else name)
    return demangled(name)


@dataclass(frozen=True)
class Instruction:
    address: int  # its offset as objdump prints it
    text: str  # mnemonic and operands as objdump prints them: "callq 0x0 <printf>"
    role: str = ""  # "slot", "call" (the routine's own), "extra" (the platform's), "" else
    target: str = ""  # for a call or jump out: what it reaches, as the C or C++ name ("printf")
    relocations: tuple = ()  # ("R_X86_64_TPOFF32 vemla::operand", ...) on this instruction


@dataclass(frozen=True)
class LinkedInstruction:
    """An instruction of a routine as a program of the kit's has it linked:
    at its address there, its call's target resolved."""

    address: int
    text: str  # as objdump prints it: "jmp 1030 <printf@plt>"
    role: str = ""  # the library's instruction's at the same place, where it is the same instruction
    target: str = ""  # as the role
    source: str = ""  # the file of its line, as the program's debug information names it; "" for none
    line: int = 0


@dataclass(frozen=True)
class RoutineCode:
    routine: str  # "print_int"
    instructions: tuple  # Instruction, in order
    calls: tuple  # the targets it calls or jumps to, in order
    extra: str = ""  # the platform's extra call and why, in words, "" when none
    findings: tuple = ()  # what breaks the rule, () when it holds
    linked_into: str = ""  # the first of the kit's programs that links it, or "" where none does
    linked: tuple = ()  # LinkedInstruction, as linked_into has it
    no_lines: str = ""  # why linked names no source line: the program has no debug information


@dataclass(frozen=True)
class MachineCode:
    preset: str  # "linux-aarch64"; the native build's preset is "default"
    title: str
    routines: tuple = ()  # RoutineCode, in kit.ROUTINES' order
    not_read: str = ""  # why it could not be read, one line with what fixes it; "" when read


@dataclass
class Listed:
    """An instruction as the listing has it, before its roles are known."""

    address: int
    mnemonic: str
    operands: str
    relocations: list  # [(kind, symbol as objdump prints it)]

    @property
    def text(self) -> str:
        return f"{self.mnemonic} {self.operands}".strip()


def listed_routines(listing: str) -> dict:
    """{routine: [Listed]} of every routine of the kit in an objdump -d -r
    listing; a relocation belongs to the instruction above it."""
    symbols = {routine.symbol: routine.name for routine in kit.ROUTINES}
    found, current = {}, None
    for line in listing.splitlines():
        function = FUNCTION.match(line)
        if function and not function.group(1).startswith(".L"):  # a local label is no function
            current = symbols.get(function.group(1))
            if current is not None:
                found[current] = []
            continue
        if current is None:
            continue
        relocation = RELOCATION.match(line)
        if relocation and line.startswith("\t\t"):
            if found[current]:
                found[current][-1].relocations.append((relocation.group(2), relocation.group(3)))
            continue
        instruction = INSTRUCTION.match(line)
        if instruction:
            address, mnemonic, operands = instruction.groups()
            found[current].append(Listed(int(address, 16), mnemonic, operands, []))
    return found


def second_halves(relocation: str) -> tuple:
    """What may follow an instruction with this call relocation, to finish the call."""
    return next(
        (
            a.call_second_halves
            for a in architectures.ARCHITECTURES
            if a.call_relocations and re.search(a.call_relocations, relocation)
        ),
        (),
    )


def calls_in(listed: list, platform: str, gnu_objdump: bool) -> list:
    """[(positions, target)] for each call or jump out, in order: a call
    instruction's target is its first relocation's symbol, an auipc with a
    call relocation and the jalr after it are one call."""
    calls, at = [], 0
    while at < len(listed):
        instruction = listed[at]
        positions = (at,)
        calling = next((r for r in instruction.relocations if CALL_RELOCATIONS.search(r[0])), None)
        if instruction.mnemonic in CALLS and instruction.text not in RETURNS:
            symbol = instruction.relocations[0][1] if instruction.relocations else ""
            if symbol:
                calls.append((positions, symbol_name(symbol, platform, gnu_objdump)))
            elif not INSIDE_JUMP.search(instruction.text):
                calls.append((positions, INDIRECT_TARGET))
        elif calling:
            kind, symbol = calling
            following = listed[at + 1].mnemonic if at + 1 < len(listed) else ""
            if following in second_halves(kind):
                positions = (at, at + 1)
            calls.append((positions, symbol_name(symbol, platform, gnu_objdump)))
        at += len(positions)
    return calls


def extras_of(accepted) -> list:
    """The platform's own calls among a routine's accepted lists, in order."""
    return list(dict.fromkeys(target for option in accepted for target in option if target in call_rules.WHY))


def call_finding(routine: str, listed: list, calls: list, accepted) -> str:
    targets = [target for _, target in calls]
    if targets in accepted:
        return ""
    texts = ["; ".join(listed[p].text for p in positions) for positions, _ in calls]
    expected = " or ".join(str(option) for option in accepted)
    return f"{routine}: calls {targets} ({texts}), expected {expected}"


def load_findings(routine: str, instructions, rules: call_rules.Rules) -> list:
    """An address of the kit's loaded first, or a slot reached otherwise
    than in the direct form."""
    relocations = [relocation for instruction in instructions for relocation in instruction.relocations]
    texts = relocations + [instruction.text for instruction in instructions]
    findings = [
        f"{routine}: loads an address before the access: {relocation}"
        for relocation in relocations
        if "vemla" in relocation and re.search(rules.indirect, relocation)
    ]
    for pattern in rules.slot:
        if not any(re.search(pattern, text) for text in texts):
            findings.append(f"{routine}: no slot access in the direct form ({pattern})")
    return findings


def routine_code(
    routine: str, listed: list, platform: str, gnu_objdump: bool, rules, accepted
) -> RoutineCode:
    calls = calls_in(listed, platform, gnu_objdump)
    extras = extras_of(accepted)
    called = {position: target for positions, target in calls for position in positions}
    instructions = []
    for position, entry in enumerate(listed):
        relocations = tuple(f"{kind} {symbol}" for kind, symbol in entry.relocations)
        target = called.get(position, "")
        role = ("extra" if target in extras else "call") if position in called else ""
        if not role and any(re.search(p, text) for p in rules.slot for text in (entry.text, *relocations)):
            role = "slot"
        instructions.append(Instruction(entry.address, entry.text, role, target, relocations))
    findings = [call_finding(routine, listed, calls, accepted), *load_findings(routine, instructions, rules)]
    return RoutineCode(
        routine=routine,
        instructions=tuple(instructions),
        calls=tuple(target for _, target in calls),
        extra="; ".join(call_rules.WHY[name] for name in extras),
        findings=tuple(finding for finding in findings if finding),
    )


def read_listing(listing: str, platform: str, scanf: str, gnu_objdump: bool, library: str) -> tuple:
    """Each of the kit's routines, in kit.ROUTINES' order, read from an
    objdump -d -r -C listing of library and held to the platform's rules; a
    routine the listing lacks is said not to be found in library."""
    rules = call_rules.RULES.get(platform, call_rules.FALLBACK)
    table = rules.calls(scanf)
    found = listed_routines(listing)
    read = []
    for routine in (routine.name for routine in kit.ROUTINES):
        if routine in found:
            read.append(routine_code(routine, found[routine], platform, gnu_objdump, rules, table[routine]))
        else:
            extra = "; ".join(call_rules.WHY[name] for name in extras_of(table[routine]))
            read.append(RoutineCode(routine, (), (), extra, (f"{routine}: not found in {library}",)))
    return tuple(read)


# What both llvm-objdump and GNU objdump print alike.
LISTING_OPTIONS = ("-d", "-r", "-C", "--no-show-raw-insn")


# What the listing of a linked program shows besides: no relocations, for
# the linker has applied them, and each target by its name.
LINKED_OPTIONS = ("-d", "-C", "--no-show-raw-insn")
NO_DEBUG_INFORMATION = "the program has no debug information"


def linked_roles(library: list, linked: list) -> list:
    """The library's instruction whose role each linked one keeps, or None:
    the two aligned by their mnemonics, as the linker may have relaxed a
    run of the library's into fewer (RISC-V's TLS load into one, its
    auipc and jr into one j); a run of one role relaxed into one
    instruction, the last of a changed stretch, keeps that role."""
    kept = [None] * len(linked)
    ours = [i.text.split()[0] if i.text.split() else "" for i in library]
    theirs = [entry.mnemonic for entry in linked]
    matcher = difflib.SequenceMatcher(None, ours, theirs, autojunk=False)
    for tag, start, end, linked_start, linked_end in matcher.get_opcodes():
        if tag == "equal":
            for offset in range(end - start):
                kept[linked_start + offset] = library[start + offset]
        elif tag == "replace" and linked_end - linked_start < end - start:
            # The run's last instructions of one role, relaxed into the
            # linked run's last: a call's pair into one call or jump.
            role = library[end - 1].role
            run = end - 1
            while run > start and library[run - 1].role == role:
                run -= 1
            if role and end - run > 1:
                kept[linked_end - 1] = library[end - 1]
        if tag == "replace":
            # A call relaxed with what lies beside it: the stretch's one branch is it.
            calls = [i for i in library[start:end] if i.role == "call"]
            branches = [k for k in range(linked_start, linked_end) if theirs[k] in BRANCHES]
            if calls and len(branches) == 1:
                kept[branches[0]] = calls[-1]
    return kept


# The mnemonics a call may be linked as, on any of the kit's architectures.
BRANCHES = {
    "j",
    "jal",
    "jalr",
    "jr",
    "tail",
    "call",
    "callq",
    "calll",
    "bl",
    "b",
    "brasl",
    "jg",
    "jmp",
    "jmpq",
}


def linked_code(code: RoutineCode, listed: list, program: str, table) -> RoutineCode:
    """A routine's code as program links it: each instruction at its
    address there, with its line where table (the program's line table)
    names one, and the library's role where the two instructions align
    (past the routine's end, a linker's padding, none)."""
    linked = []
    for entry, library in zip(listed, linked_roles(list(code.instructions), listed)):
        found = table.at(entry.address) if table else None
        linked.append(
            LinkedInstruction(
                entry.address,
                entry.text,
                library.role if library is not None else "",
                library.target if library is not None else "",
                found.path if found else "",
                found.line if found else 0,
            )
        )
    return dataclasses.replace(
        code, linked_into=program, linked=tuple(linked), no_lines="" if table else NO_DEBUG_INFORMATION
    )


def with_linked_code(routines: tuple, programs, objdump: str) -> tuple:
    """The routines, each with its code as the first of programs (paths, in
    the kit's order) that links it has it; one that none links, as it was."""
    found = {}
    for program in programs:
        if not os.path.isfile(program) or len(found) == len(routines):
            continue
        try:
            listing = subprocess.run(
                [objdump, *LINKED_OPTIONS, program], capture_output=True, text=True, check=True
            ).stdout
        except (OSError, subprocess.CalledProcessError):
            continue
        table = source_lines.lines_of(program)
        for routine, listed in listed_routines(listing).items():
            if routine not in found and listed:
                found[routine] = (listed, program, table)
    return tuple(
        linked_code(code, *found[code.routine]) if code.routine in found else code for code in routines
    )


def run_objdump(objdump: str, library: str):
    """(its listing of library, whether it is GNU objdump); raises
    OSError or subprocess.CalledProcessError where it cannot read it."""
    command = [objdump, *LISTING_OPTIONS, library]
    listing = subprocess.run(command, capture_output=True, text=True, check=True)
    version = subprocess.run([objdump, "--version"], capture_output=True, text=True).stdout
    return listing.stdout, "LLVM" not in version


# What a preset needs, and the command that gives it.
NOT_CONFIGURED = "{where} is not configured: cmake --preset {preset} && cmake --build --preset {preset}"
# The machine code is read from a configured build, of which an installed kit keeps nothing.
INSTALLED_KIT = (
    "the installed kit keeps no build to read it from: tools/show-programs.py --machine-code "
    "in the kit's source tree reads its build's, or --kit-dir DIR a build's"
)
NOT_DESCRIBED = "{where} names no system or compiler of its own: cmake --preset {preset}"
NO_LIBRARY = "no runtime library in {where}/vemla: cmake --build --preset {preset} --target vemla"
NO_SCANF = "{where} found no scanf symbol: cmake --preset {preset}"
NO_OBJDUMP = "no objdump found: install Debian package llvm-14 or binutils"
LIBRARY_NAMES = ("libvemla.a", "vemla.lib")
# llvm-objdump reads every target here; the build's own is the next best.
OBJDUMPS = ("llvm-objdump-14", "VEMLA_OBJDUMP", "CMAKE_OBJDUMP")
TRUE = {"1", "ON", "YES", "TRUE", "Y"}


def cmake_settings(path: str) -> dict:
    """The set(NAME "VALUE") lines of a file CMake wrote when configuring."""
    try:
        with open(path, encoding="utf-8") as stream:
            return dict(re.findall(r'^set\((\w+) "([^"]*)"\)$', stream.read(), re.MULTILINE))
    except OSError:
        return {}


def platform_name(platform, build_dir: str) -> str:
    """SYSTEM-PROCESSOR-COMPILER[-PIC] of a configured build, as CMake hands
    it to the machine-code test; "" where the build does not say."""
    version = [
        platform.cached(f"CMAKE_CACHE_{part}_VERSION", build_dir) for part in ("MAJOR", "MINOR", "PATCH")
    ]
    written = os.path.join(build_dir, "CMakeFiles", ".".join(version))
    system = cmake_settings(os.path.join(written, "CMakeSystem.cmake"))
    system.update(cmake_settings(os.path.join(written, "CMakeCXXCompiler.cmake")))
    parts = [system.get(f"CMAKE_{name}") for name in ("SYSTEM_NAME", "SYSTEM_PROCESSOR", "CXX_COMPILER_ID")]
    if not all(parts):
        return ""
    pic = platform.cached("CMAKE_POSITION_INDEPENDENT_CODE", build_dir).upper() in TRUE
    return "-".join(parts) + ("-PIC" if pic else "")


def find_objdump(platform, build_dir: str, which=None) -> str:
    which = which or shutil.which
    for name in OBJDUMPS:
        command = platform.cached(name, build_dir) if name.isupper() else name
        if command and which(command):
            return which(command)
    return ""


def shown_dir(build_dir: str) -> str:
    inside = os.path.abspath(build_dir).startswith(kit.ROOT + os.sep)
    return os.path.relpath(build_dir, kit.ROOT) if inside else build_dir


def read_platform(platform, build_dir: str = "") -> MachineCode:
    """A platform preset's runtime as its build left it; never raises for a
    build or a tool that is missing: not_read says which, and what fixes it."""
    build_dir = build_dir or platform.build_dir
    unread = MachineCode(platform.preset, platform.title)
    words = {"where": shown_dir(build_dir), "preset": platform.preset}
    if platform.programs_folder and build_dir == platform.build_dir:
        return dataclasses.replace(unread, not_read=INSTALLED_KIT)
    if not os.path.isfile(os.path.join(build_dir, "CMakeCache.txt")):
        return dataclasses.replace(unread, not_read=NOT_CONFIGURED.format(**words))
    name = platform_name(platform, build_dir)
    scanf = platform.cached("VEMLA_SCANF_SYMBOL", build_dir)
    libraries = [os.path.join(build_dir, "vemla", file) for file in LIBRARY_NAMES]
    library = next((path for path in libraries if os.path.isfile(path)), "")
    objdump = find_objdump(platform, build_dir)
    needs = ((name, NOT_DESCRIBED), (scanf, NO_SCANF), (library, NO_LIBRARY), (objdump, NO_OBJDUMP))
    missing = next((why for found, why in needs if not found), "")
    if missing:
        return dataclasses.replace(unread, not_read=missing.format(**words))
    try:
        listing, gnu_objdump = run_objdump(objdump, library)
    except (OSError, subprocess.CalledProcessError) as error:
        said = (getattr(error, "stderr", "") or str(error)).strip().splitlines()
        return dataclasses.replace(
            unread, not_read=f"{objdump} could not read {library}: {said[-1] if said else error}"
        )
    routines = read_listing(listing, name, scanf, gnu_objdump, library)
    programs = [platform.program(program, build_dir) for program in kit.PROGRAMS]
    return dataclasses.replace(unread, routines=with_linked_code(routines, programs, objdump))
