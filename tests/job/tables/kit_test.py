#!/usr/bin/env python3
"""The kit as the main job knows it, on tables of cases: the platform presets
against CMakePresets.json, the programs and routines, and what a program
named is and which preset runs it, read from its header."""

import glob
import json
import os
import struct
import tempfile
import unittest
import unittest.mock

from road import kit
from road.kit import own_program, platforms
from road.binaries import executables


class Platforms(unittest.TestCase):
    def test_missing_tools_are_named(self):
        qemu = platforms.by_preset("linux-riscv64")
        self.assertEqual(qemu.missing_tools(which=lambda tool: None), ["qemu-riscv64", "gdb-multiarch"])
        self.assertEqual(
            qemu.missing_tools(which=lambda tool: None, building=True),
            ["qemu-riscv64", "gdb-multiarch", "riscv64-linux-gnu-g++"],
        )
        self.assertEqual(qemu.missing_tools(which=lambda tool: "/usr/bin/" + tool), [])

    def test_what_starts_a_program(self):
        cases = [
            ("default", ["/p"]),
            ("linux-i686", ["setarch", "i686", "/p"]),
            ("linux-s390x", ["qemu-s390x", "-L", "/usr/s390x-linux-gnu", "/p"]),
            ("windows-x86_64", ["wine", "/p"]),
        ]
        for preset, command in cases:
            with self.subTest(preset=preset):
                self.assertEqual(platforms.by_preset(preset).command("/p"), command)

    def test_a_build_in_a_folder_of_the_user_s_is_found_there(self):
        cases = [
            # (preset, what is found in the folder: its programs, the Wine prefix)
            ("windows-i686", {"program": "/b/hello/hello.exe", "WINEPREFIX": "/b/wine", "WINEARCH": "win32"}),
            ("linux-s390x", {"program": "/b/hello/hello"}),
        ]
        for preset, found in cases:
            with self.subTest(preset=preset), unittest.mock.patch.dict(platforms.MOVED, clear=True):
                platforms.use_build_dir(preset, "/b")
                platforms.use_build_dir(preset, "/b")  # told twice, as a test and its job both are
                moved = platforms.by_preset(preset)
                self.assertEqual(moved.build_dir, "/b")
                self.assertEqual(moved.program("hello"), found.pop("program"))
                for name, value in found.items():
                    self.assertEqual(dict(moved.environment)[name], value)
                others = [p for p in platforms.platforms() if p.preset != preset]
                self.assertTrue(all(p.build_dir == platforms.default_build_dir(p.preset) for p in others))
        self.assertEqual(
            platforms.by_preset("windows-i686").build_dir, os.path.join(kit.ROOT, "build", "windows-i686")
        )

    def test_the_platforms_are_the_kit_s_eight(self):
        """Written out here, not read from where the tools read them: a
        preset dropped from the tools' list fails this."""
        self.assertEqual(
            [p.preset for p in platforms.PLATFORMS],
            [
                "default",
                "linux-i686",
                "linux-s390x",
                "linux-aarch64",
                "linux-riscv64",
                "windows-i686",
                "windows-x86_64",
                "windows-i686-gcc",
            ],
        )
        self.assertEqual([p.windows for p in platforms.FOREIGN], [False] * 4 + [True] * 3)

    def test_every_platform_has_packages_and_a_program_path(self):
        for platform in platforms.PLATFORMS:
            with self.subTest(preset=platform.preset):
                self.assertTrue(platform.packages)
                path = platform.program("hello", "/src/build/x")
                self.assertEqual(path, "/src/build/x/hello/hello" + (".exe" if platform.windows else ""))


class PresetsAgree(unittest.TestCase):
    """The tools' platforms are CMakePresets.json's: each has its build and
    test presets, its toolchain, and a Windows one its Wine environment."""

    @classmethod
    def setUpClass(cls):
        with open(platforms.PRESETS_FILE, encoding="utf-8") as stream:
            cls.presets = json.load(stream)

    def names(self, kind: str) -> dict:
        return {preset["name"]: preset for preset in self.presets[kind]}

    def test_each_platform_is_configured_built_and_tested(self):
        configure, build, test = (self.names(k) for k in ("configurePresets", "buildPresets", "testPresets"))
        self.assertEqual(platforms.NATIVE.preset, "default")
        for platform in platforms.PLATFORMS:
            with self.subTest(preset=platform.preset):
                self.assertEqual(build[platform.preset]["configurePreset"], platform.preset)
                self.assertEqual(test[platform.preset]["configurePreset"], platform.preset)
                toolchain = configure[platform.preset].get("toolchainFile", "")
                self.assertEqual(bool(toolchain), platform is not platforms.NATIVE)
                self.assertEqual(platform.toolchain, platforms.expand(toolchain, platform.preset))
                if toolchain:
                    self.assertTrue(os.path.exists(platform.toolchain))
                environment = dict(platform.environment)
                self.assertEqual("WINEPREFIX" in environment, platform.windows)
                if platform.windows:
                    self.assertEqual(environment["WINEPREFIX"], os.path.join(platform.build_dir, "wine"))
                    self.assertTrue(platform.triple)
                if platform.stub == "qemu":
                    self.assertTrue(os.path.isabs(platform.sysroot))

    def test_every_vendor_block_names_only_known_facts(self):
        known = {
            "title",
            "packages",
            "compilers",
            "launcher",
            "debugger",
            "stub",
            "sysroot",
            "triple",
            "emulated-slots",
        }
        for preset in self.presets["configurePresets"]:
            facts = preset.get("vendor", {}).get(platforms.VENDOR)
            if facts is not None:
                with self.subTest(preset=preset["name"]):
                    self.assertLessEqual(set(facts), known)
                    self.assertIn(facts.get("stub", ""), ("", "qemu", "winedbg"))


class Kit(unittest.TestCase):
    def test_programs_are_the_folders_built(self):
        folders = sorted(
            os.path.basename(os.path.dirname(path))
            for path in glob.glob(os.path.join(kit.ROOT, "*", "main.cpp"))
        )
        self.assertEqual(sorted(kit.PROGRAMS), folders)

    def test_routines_are_the_headers_and_one_source_file_each(self):
        names = [routine.name for routine in kit.ROUTINES]
        self.assertEqual(len(names), 8)
        sources = {
            os.path.basename(path)[:-4] for path in glob.glob(os.path.join(kit.ROOT, "vemla", "src", "*.cpp"))
        }
        self.assertEqual(set(names), sources - {"slots", "strings"})
        self.assertEqual(
            next(r for r in kit.ROUTINES if r.name == "print_string").symbol,
            "vemla::print_string(char const*)",
        )

    def test_parameters_as_gdb_spells_them(self):
        cases = [
            ("", "()"),
            ("const char* string", "(char const*)"),
            ("int count", "(int)"),
            ("char* buffer, int size", "(char*, int)"),
        ]
        for declared, spelled in cases:
            with self.subTest(declared=declared):
                self.assertEqual(kit.gdb_parameters(declared), spelled)


def elf(wide: bool, big_endian: bool, machine: int, kinds, kind: int = 2) -> bytes:
    """An ELF header and its section table, of sections of the kinds given;
    kind, the file's type: 2 a program, 1 an object file, 3 a shared object."""
    order = ">" if big_endian else "<"
    ident = b"\x7fELF" + bytes([2 if wide else 1, 2 if big_endian else 1, 1]) + bytes(9)
    entry = 64 if wide else 40
    # e_type to e_shstrndx, the section table at 0x40; an address is 8 bytes wide or 4.
    shape = "HHIQQQIHHHHHH" if wide else "HHIIIIIHHHHHH"
    sizes = (64 if wide else 52, 0, 0, entry, len(kinds), 0)
    header = ident + struct.pack(order + shape, kind, machine, 1, 0, 0, 0x40, 0, *sizes)
    table = b"".join(
        struct.pack(order + "II", index, kind).ljust(entry, b"\0") for index, kind in enumerate(kinds)
    )
    return header.ljust(0x40, b"\0") + table


class Executables(unittest.TestCase):
    """What a program named is, from its own header."""

    def test_machine_and_symbols_from_the_elf_header(self):
        symbols, stripped = (0, 1, 2, 3), (0, 1, 3)  # SHT_SYMTAB is 2; SHT_STRTAB, 3, is not it
        cases = [
            # (64-bit, big-endian, e_machine, the sections' kinds, (machine, stripped))
            (True, False, 62, symbols, ("x86_64", False)),
            (True, False, 62, stripped, ("x86_64", True)),
            (False, False, 3, symbols, ("i686", False)),
            (False, False, 3, stripped, ("i686", True)),
            (True, True, 22, symbols, ("s390x", False)),
            (True, False, 183, stripped, ("aarch64", True)),
        ]
        with tempfile.TemporaryDirectory() as scratch:
            for number, (wide, big, machine, kinds, expected) in enumerate(cases):
                with self.subTest(wide=wide, big_endian=big, machine=machine, kinds=kinds):
                    path = os.path.join(scratch, f"program-{number}")
                    with open(path, "wb") as stream:
                        stream.write(elf(wide, big, machine, kinds))
                    os.chmod(path, 0o755)
                    found = executables.examine(path)
                    self.assertEqual((found.system, found.machine, found.stripped), ("linux", *expected))

    def test_an_object_file_is_no_program_whatever_its_mode(self):
        cases = [
            # (64-bit, big-endian, e_machine, the file's type, what examine says, or "")
            (True, False, 62, 1, "is an object file, not a program: link it"),
            (False, False, 3, 1, "is an object file, not a program: link it"),
            (True, True, 22, 1, "is an object file, not a program: link it"),
            (True, False, 62, 3, ""),  # a position-independent program is a shared object
        ]
        with tempfile.TemporaryDirectory() as scratch:
            for number, (wide, big, machine, kind, said) in enumerate(cases):
                with self.subTest(wide=wide, big_endian=big, machine=machine, kind=kind):
                    path = os.path.join(scratch, f"file-{number}.o")
                    with open(path, "wb") as stream:
                        stream.write(elf(wide, big, machine, (0, 2), kind))
                    os.chmod(path, 0o755)
                    if not said:
                        self.assertEqual(executables.examine(path).system, "linux")
                        continue
                    with self.assertRaises(executables.NotRunnable) as raised:
                        executables.examine(path)
                    self.assertEqual(str(raised.exception), f"{path} {said}")

    def test_the_preset_that_runs_a_program(self):
        cases = [
            ("linux", "i686", "linux-i686"),
            ("linux", "s390x", "linux-s390x"),
            ("linux", "aarch64", "linux-aarch64"),
            ("linux", "riscv64", "linux-riscv64"),
            ("linux", "arm", ""),
            ("windows", "x86_64", "windows-x86_64"),
            ("windows", "i686", "windows-i686"),  # not the MinGW GCC one, whose slots are emulated
        ]
        for system, machine, preset in cases:
            with self.subTest(system=system, machine=machine):
                program = executables.Executable("/p", system, machine, False)
                self.assertEqual(executables.preset_for(program, platforms.FOREIGN), preset)

    def test_source_files_by_their_names(self):
        cases = [("a.cpp", True), ("a.cc", True), ("a.cxx", True), ("a.c++", True), ("a.C", True)]
        cases += [("a.c", True), ("a.exe", False), ("cpp", False)]
        for path, source in cases:
            with self.subTest(path=path):
                self.assertEqual(own_program.is_source(path), source)


if __name__ == "__main__":
    unittest.main()
