"""Each architecture's record held to what knows it without the record: the
headers of the programs each built preset made, gdb-multiarch's own names of
architectures and of their registers, and the GNU objdump of each
instruction set, which disassembles its calls and branches from their bytes.
A tool or a build that is not here skips its part."""

import os
import re
import shutil
import struct
import subprocess
import tempfile
import unittest

from road.binaries import architectures, executables
from road.kit import machine_code, platforms

TRACED = [a for a in architectures.ARCHITECTURES if a.traced]

# Instructions as an assembler encodes them, a direct one's target 16 bytes
# on from its own address: (gdb's name of the architecture, the bytes in
# hex, "call" direct, "indirect", "branch", or "other": no call at all).
ENCODINGS = [
    ("i386:x86-64", "e80b000000", "call"),
    ("i386:x86-64", "ffd0", "indirect"),
    ("i386:x86-64", "ff1500000000", "indirect"),
    ("i386:x86-64", "41ffd3", "indirect"),
    ("i386:x86-64", "e90b000000", "branch"),
    ("i386", "e80b000000", "call"),
    ("i386", "ffd0", "indirect"),
    ("i386", "ff5508", "indirect"),
    ("i386", "e90b000000", "branch"),
    ("i386", "41ffd3", "other"),  # on x86-64 a prefix, here an instruction of its own
    ("aarch64", "04000094", "call"),
    ("aarch64", "00003fd6", "indirect"),
    ("aarch64", "04000014", "branch"),
    ("aarch64", "00001fd6", "other"),
    ("riscv:rv64", "ef000001", "call"),
    ("riscv:rv64", "e7800000", "indirect"),
    ("riscv:rv64", "0295", "indirect"),
    ("riscv:rv64", "6f000001", "branch"),
    ("riscv:rv64", "01a8", "branch"),  # c.j, a tail call's jump
    ("riscv:rv64", "67800500", "other"),
    ("riscv:rv64", "0285", "other"),
    ("s390:64-bit", "c0e500000008", "call"),
    ("s390:64-bit", "a7e50008", "call"),
    ("s390:64-bit", "0de1", "indirect"),
    ("s390:64-bit", "4de01000", "indirect"),
    ("s390:64-bit", "c0f400000008", "branch"),
    ("s390:64-bit", "07fe", "other"),
]


def gdb(*commands: str) -> subprocess.CompletedProcess:
    arguments = [item for command in commands for item in ("-ex", command)]
    return subprocess.run(["gdb-multiarch", "-batch", "-nx", *arguments], capture_output=True, text=True)


def objdump_of(architecture) -> str:
    """The binutils objdump of the architecture's Linux preset: its compiler's
    prefix (i686-linux-gnu-, riscv64-linux-gnu-), which Debian's names need
    not share with the kit's; the kit's name and -linux-gnu- where no preset
    names one."""
    for platform in platforms.PLATFORMS:
        if platform.preset == f"linux-{architecture.name}" and platform.compilers:
            prefix = platform.compilers[0].rsplit("-", 1)[0]
            return shutil.which(f"{prefix}-objdump") or ""
    return shutil.which(f"{architecture.name}-linux-gnu-objdump") or ""


def disassembled(objdump: str, architecture, code: bytes, scratch: str):
    """(mnemonic, operands, length) of the one instruction code holds, as objdump reads it."""
    path = os.path.join(scratch, "code")
    with open(path, "wb") as stream:
        stream.write(code)
    command = [objdump, "-b", "binary", "-m", architecture.gdb, "-D", path]
    listing = subprocess.run(command, capture_output=True, text=True, check=True).stdout
    line = next(line for line in listing.splitlines() if line.strip().startswith("0:"))
    _, raw, text = line.split("\t", 2)
    mnemonic, *operands = text.split(None, 1)
    return mnemonic, "".join(operands).strip(), len(bytes.fromhex(raw.replace(" ", "")))


def header_facts(path: str):
    """(system, e_machine or Machine, address bytes, big-endian) from a built program's own header."""
    with open(path, "rb") as stream:
        header = stream.read(4096)
    if header.startswith(b"\x7fELF"):
        order = "<" if header[5] == 1 else ">"
        return "linux", struct.unpack_from(order + "H", header, 18)[0], 4 * header[4], order == ">"
    pe = struct.unpack_from("<I", header, 0x3C)[0]
    machine, magic = struct.unpack_from("<H", header, pe + 4)[0], struct.unpack_from("<H", header, pe + 24)[0]
    return "windows", machine, 8 if magic == 0x20B else 4, False


class Names(unittest.TestCase):
    def test_each_record_is_found_by_each_of_its_names_and_no_other_has_them(self):
        for architecture in architectures.ARCHITECTURES:
            lookups = [
                (architectures.by_name, architecture.name),
                (architectures.by_gdb_name, architecture.gdb),
                (architectures.by_elf_machine, architecture.elf_machine),
                *((architectures.by_host_name, host) for host in (architecture.name, *architecture.hosts)),
            ]
            if architecture.pe_machine:
                lookups.append((architectures.by_pe_machine, architecture.pe_machine))
            for lookup, name in lookups:
                with self.subTest(architecture=architecture.name, lookup=lookup.__name__, name=name):
                    self.assertIs(lookup(name), architecture)
                    others = [a for a in architectures.ARCHITECTURES if a is not architecture]
                    self.assertNotIn(
                        name, [n for a in others for n in (a.name, a.gdb, a.elf_machine, *a.hosts)]
                    )

    def test_the_recorders_view_names_calls_as_the_call_sites_read_them(self):
        for architecture in TRACED:
            with self.subTest(architecture=architecture.name):
                for mnemonic in architecture.gdb_calls:
                    self.assertIn(mnemonic, architecture.convention.call_mnemonics)


class BuiltPresets(unittest.TestCase):
    def test_a_built_programs_header_is_its_architectures(self):
        seen = 0
        for platform in platforms.platforms():
            build = platform.build_dir
            program = os.path.join(build, "hello", executables.file_name("hello", platform.windows))
            described = machine_code.platform_name(platform, build) if os.path.isdir(build) else ""
            if not described or not os.path.isfile(program):
                continue
            seen += 1
            system, processor = described.split("-")[:2]
            architecture = architectures.by_name(processor)
            with self.subTest(preset=platform.preset, processor=processor):
                self.assertIsNotNone(architecture)
                number = architecture.pe_machine if platform.windows else architecture.elf_machine
                expected = (system.lower(), number, architecture.word, architecture.big_endian)
                self.assertEqual(header_facts(program), expected)
        if not seen:
            self.skipTest("no preset is built")


@unittest.skipUnless(shutil.which("gdb-multiarch"), "gdb-multiarch is not installed")
class Gdb(unittest.TestCase):
    def test_gdb_knows_each_architecture_by_its_name(self):
        self.assertIn("Undefined item", gdb("set architecture no-such-machine").stderr)
        for architecture in TRACED:
            with self.subTest(architecture=architecture.gdb):
                ran = gdb(f"set architecture {architecture.gdb}")
                self.assertEqual(ran.stderr, "")
                self.assertIn(f'set to "{architecture.gdb}"', ran.stdout)

    def test_the_thread_pointer_is_a_register_of_its_architecture(self):
        for architecture in (a for a in TRACED if a.thread_pointer):
            with self.subTest(architecture=architecture.gdb):
                listing = gdb(f"set architecture {architecture.gdb}", "maint print registers").stdout
                names = {line.split()[0] for line in listing.splitlines()[1:] if line.split()}
                self.assertIn(architecture.thread_pointer, names)


class Encodings(unittest.TestCase):
    def test_each_call_and_branch_as_objdump_reads_it(self):
        with tempfile.TemporaryDirectory() as scratch:
            for name, raw, kind in ENCODINGS:
                architecture = architectures.by_gdb_name(name)
                objdump = objdump_of(architecture)
                with self.subTest(architecture=name, code=raw, kind=kind):
                    if not objdump:
                        self.skipTest(f"no objdump for {architecture.name}")
                    code = bytes.fromhex(raw)
                    mnemonic, operands, length = disassembled(objdump, architecture, code, scratch)
                    self.check(architecture, code, kind, (mnemonic, operands, length))

    def check(self, architecture, code: bytes, kind: str, read) -> None:
        mnemonic, operands, length = read
        at = 0x1000
        target = at + 16 if kind in ("call", "branch") else None
        if target is not None:
            self.assertEqual(re.search(r"0x([0-9a-f]+)", operands).group(1), "10", "objdump's own target")
        if kind == "branch":
            self.assertEqual(architecture.direct_branch(code, at), (mnemonic, target))
            return
        convention = architecture.convention
        if kind == "other":
            self.assertNotIn(mnemonic, convention.call_mnemonics)
            self.assertIsNone(architecture.decode_call(code, at), f"{mnemonic} {operands}")
            return
        self.assertIn(mnemonic, convention.call_mnemonics)
        self.assertIn(length, convention.call_lengths)
        decoded = architecture.decode_call(code, at)
        self.assertIsNotNone(decoded, f"{mnemonic} {operands}")
        self.assertEqual(decoded[:2], (length, target))


if __name__ == "__main__":
    unittest.main()
