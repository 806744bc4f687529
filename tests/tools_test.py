#!/usr/bin/env python3
"""The main job's reading and formatting, on tables of cases: the tracer's
lines as gdb prints them among its own, calls as the C library received
them, the bytes marked where a platform differs, the block by its labels,
and when colour is used; the command line's options, what a program named
is and which preset runs it, and how the job finds a debugger's stub."""

import glob
import hashlib
import itertools
import json
import os
import re
import socket
import struct
import subprocess
import tempfile
import unittest
import unittest.mock

from road import kit, model
from road.kit import data_block, own_program, platforms
from road.readers.gdb import debugger, runner
from road.binaries import executables
from road.cli import job
from road.model import protocol
from road.readers import choice
from road.render import words, block as render_block, text
from road.readers import processes
from road.cli import command_line
from road.readers.gdb import tracer_settings

LAYOUT = data_block.LAYOUT_OF_THE_BLOCK

PLAIN = words.Painter(colour=False)

FORMAT_D = {"kind": "format", "text": "%d"}


def call(function="printf", arguments=(), result=0, **fields) -> protocol.Call:
    known = {"thread": 1, "symbol": function, "routine": "", "caller": "main", **fields}
    return protocol.Call(
        function=function,
        arguments=tuple(protocol.Argument(**a) for a in arguments),
        result=result,
        **known,
    )


class DescribeCall(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("printf", [FORMAT_D, {"kind": "number", "value": -5}], 2, 'printf("%d", -5)', "2"),
            (
                "printf",
                [
                    {"kind": "format", "text": "%s"},
                    {"kind": "string", "name": "vemla::detail::cNewLine", "text": "\r\n"},
                ],
                2,
                'printf("%s", cNewLine "\\r\\n")',
                "2",
            ),
            (
                "printf",
                [
                    {"kind": "format", "text": "%s"},
                    {"kind": "string", "name": "(anonymous namespace)::sHelloWorld", "text": "Hi\n"},
                ],
                3,
                'printf("%s", sHelloWorld "Hi\\n")',
                "3",
            ),
            (
                "printf",
                [{"kind": "format", "text": "%s"}, {"kind": "string", "text": '%d "'}],
                4,
                'printf("%s", "%d \\"")',
                "4",
            ),
            (
                "printf",
                [{"kind": "format", "text": "x=%d\n"}, {"kind": "number", "value": 5}],
                4,
                'printf("x=%d\\n", 5)',
                "4",
            ),
            (
                "printf",
                [{"kind": "format", "text": "%s"}, {"kind": "unreadable", "address": 0}],
                6,
                'printf("%s", 0x0 (unreadable))',
                "6",
            ),
            (
                "printf",
                [{"kind": "format", "text": "%s"}, {"kind": "string", "text": "a" * 70}],
                70,
                'printf("%s", "' + "a" * 60 + '"… (10 more characters))',
                "70",
            ),
            ("puts", [{"kind": "string", "text": "line"}], 5, 'puts("line")', "5"),
            ("putchar", [{"kind": "char", "value": 99}], 99, "putchar('c')", "99"),
            (
                "fputs",
                [{"kind": "string", "text": "e\n"}, {"kind": "stream", "name": "stderr"}],
                1,
                'fputs("e\\n", stderr)',
                "1",
            ),
            (
                "scanf",
                [FORMAT_D, {"kind": "pointer", "value": 16, "name": "number"}],
                1,
                'scanf("%d", &number)',
                "1",
            ),
            (
                "scanf",
                [{"kind": "format", "text": "%c"}, {"kind": "pointer", "value": 0x7FFC}],
                -1,
                'scanf("%c", 0x7ffc)',
                "-1",
            ),
            (
                "fgets",
                [
                    {"kind": "pointer", "value": 0x20, "name": "line"},
                    {"kind": "number", "value": 16},
                    {"kind": "stream", "name": "stdin"},
                ],
                0x20,
                "fgets(&line, 16, stdin)",
                "the buffer",
            ),
            (
                "fgets",
                [
                    {"kind": "pointer", "value": 0x20},
                    {"kind": "number", "value": 16},
                    {"kind": "stream", "name": "stdin"},
                ],
                0,
                "fgets(0x20, 16, stdin)",
                "null",
            ),
        ]
        for function, arguments, result, described, shown_result in cases:
            with self.subTest(described=described):
                call_ = call(function, arguments, result)
                self.assertEqual(words.describe_call(call_), described)
                self.assertEqual(words.describe_result(call_), shown_result)

    def test_rows_name_the_routine_or_who_called_directly_and_the_thread(self):
        calls = [
            call(
                arguments=[FORMAT_D, {"kind": "number", "value": 1}],
                routine="print_int",
                result=1,
                produced=b"1",
            ),
            call(function="puts", arguments=[{"kind": "string", "text": "hi"}], result=3, produced=b""),
            call(
                function="scanf", arguments=[FORMAT_D, {"kind": "pointer", "value": 8}], result=-1, reads=True
            ),
        ]
        rows = words.call_rows(model.trace_of(calls), PLAIN)
        self.assertEqual(
            [row[0] for row in rows], ["print_int", "main called puts directly", "main called scanf directly"]
        )
        self.assertEqual([row[2] for row in rows], ["31", "(none)", "nothing stored"])
        threaded = model.trace_of(
            calls
            + [call(arguments=[FORMAT_D, {"kind": "number", "value": 2}], routine="print_int", thread=2)]
        )
        self.assertEqual(words.call_header(threaded)[0], "thread")

    def test_long_bytes_say_how_many_more(self):
        self.assertEqual(words.cut_bytes(b"\x01" * 30, 5, PLAIN, limit=4), "01 01 01 01 … (31 more bytes)")
        self.assertEqual(words.cut_bytes(b"\x01\x02", 0, PLAIN), "01 02")
        # None read (qemu's log of a file's write): no bytes shown to be cut.
        self.assertEqual(words.cut_bytes(b"", 14, PLAIN), "(14 bytes not read)")


class MarkedBytes(unittest.TestCase):
    def test_cases(self):
        cases = [
            # (this machine's bytes, a platform's, the positions marked)
            (b"10\r\n20\r\n", b"10\r\n20\r\n", set()),
            (b"10\r\n20\r\n", b"10\r\r\n20\r\r\n", {3, 8}),  # the carriage return text mode adds
            (b"Hello, world!\n", b"Hello, world!\r\n", {13}),
            (b"", b"", set()),
            (b"", b"ab", {0, 1}),
            (b"abc", b"axc", {1}),
            (b"abc", b"ac", set()),  # a byte missing marks nothing that is there
            (b"1\r\n" * 5000, b"1\r\r\n" * 5000, set(range(2, 20000, 4))),  # long: the same marks
            (b"ab\r\ncd", b"ab\r\r\nXd", {3, 5}),
        ]
        for reference, data, marked in cases:
            with self.subTest(reference=reference, data=data):
                self.assertEqual(words.changed_positions(reference, data), marked)

    def test_marks_without_colour_are_brackets(self):
        self.assertEqual(PLAIN.hex_bytes(b"\r\r\n", {1}), "0d [0d] 0a")

    def test_colour_marks_changed_and_line_break_bytes(self):
        painter = words.Painter(colour=True)
        self.assertEqual(painter.hex_bytes(b"1\n"), f"31 {words.LINE_BREAK}0a{words.RESET}")
        self.assertEqual(painter.hex_bytes(b"1", {0}), f"{words.CHANGED}31{words.RESET}")

    def test_columns_ignore_colour_codes(self):
        painter = words.Painter(colour=True)
        lines = words.table([(painter.hex_bytes(b"\n"), "x"), ("0a 0a", "y")], ("bytes", "z"), indent="")
        self.assertEqual(
            [line.replace(words.LINE_BREAK, "").replace(words.RESET, "") for line in lines],
            ["bytes  z", "0a     x", "0a 0a  y"],
        )


class Colour(unittest.TestCase):
    class Stream:
        def __init__(self, terminal):
            self.terminal = terminal

        def isatty(self):
            return self.terminal

    def test_cases(self):
        cases = [
            (True, {}, True),
            (True, {"NO_COLOR": ""}, False),  # set at all, whatever its value
            (True, {"NO_COLOR": "1"}, False),
            (False, {}, False),
        ]
        for terminal, environment, expected in cases:
            with self.subTest(terminal=terminal, environment=environment):
                self.assertEqual(words.use_colour(self.Stream(terminal), environment), expected)


class BlockByLabels(unittest.TestCase):
    def test_cases(self):
        cases = [
            # (the block's address, L1 afterwards, bytes kept)
            (0x555555558020, 0x80, 122),
            (0x5500020030, 0x00, 123),  # bits 8 to 15 are zero: L1 keeps its 00
            (0x403004, 0x30, 122),
        ]
        for address, first, kept in cases:
            with self.subTest(address=hex(address)):
                block = data_block.Block(LAYOUT.start, LAYOUT.expected_after(address), address)
                rows = {row[0]: row for row in render_block.block_label_rows(block, PLAIN)}
                self.assertEqual(rows["L1"][5], f"[{first:02x}]" if first else "00")
                self.assertEqual(rows["L7"][5], "[c3]")
                self.assertEqual(rows["L7"][6], "41 became c3")
                self.assertEqual(rows["L8"][5], "00 [03] 02 03")
                self.assertEqual(rows["L8"][6], "byte 1: 01 became 03; byte 0 written with the value it held")
                self.assertEqual(rows["L6"][6], "written with the value it held")
                self.assertEqual(rows["L5"][6], "kept")
                self.assertEqual(rows["L11"][5], "100 × 00")
                summary = render_block.block_summary(block)
                self.assertEqual(
                    summary[0],
                    "the 32-bit word at L6 (offsets 9 to 12, little-endian): "
                    "0x01004100 before, 0x0300c300 after, 3 times it",
                )
                self.assertEqual(summary[1], f"{kept} of 125 bytes kept their value")
                line = render_block.block_changes(block)
                self.assertIn(f"L1 {first:02x} (bits 8 to 15 of {address:#x})", line)
                self.assertIn("L7 41->c3, L8 byte 1 01->03", line)


class BlockLayout(unittest.TestCase):
    """The one table the program, its plain-C twin, the gdb reader and the
    renderer take the block from."""

    def test_the_table_gives_the_block_as_laid_out(self):
        self.assertEqual(
            LAYOUT.start,
            bytes.fromhex("00 E8 03 35 0F 92 1A 00 00 00 41 00 01 02 03 77 6F 72 64 00 77 6F 72 64 00")
            + bytes(100),
        )
        self.assertEqual([f.label for f in LAYOUT.fields], [f"L{i}" for i in range(1, 12)])
        self.assertEqual((LAYOUT.tripled_word, LAYOUT.field("L9").meaning), (9, '"word"'))
        after = LAYOUT.expected_after(0x1234)
        self.assertEqual([i for i in range(LAYOUT.size) if after[i] != LAYOUT.start[i]], [0, 10, 12])
        self.assertEqual((after[0], after[10], after[12]), (0x12, 0xC3, 0x03))

    def test_fields_follow_one_another_and_all_but_the_last_list_their_bytes(self):
        offset = 0
        for field in LAYOUT.fields:
            with self.subTest(label=field.label):
                self.assertEqual(field.offset, offset)
                if field is not LAYOUT.fields[-1]:
                    self.assertEqual(len(field.listed), field.width)
                offset += field.width
        self.assertEqual(offset, LAYOUT.size)

    def test_a_broken_table_is_refused(self):
        with self.assertRaises(ValueError):
            data_block.parse_layout('FIELD(L1, 0, 1, "byte", 0x00)\n')  # no TRIPLED_WORD

    def test_the_program_and_its_twin_read_the_table_and_write_no_offset_of_their_own(self):
        for path in ("data-block/main.cpp", "bench/plain/data-block.c"):
            with self.subTest(path=path), open(os.path.join(kit.ROOT, path), encoding="utf-8") as source:
                text = source.read()
                self.assertIn('layout.def"', text)
                self.assertIsNone(
                    re.search(r"\b(125|0x41|0xE8)\b|read_le32\(\d", text.split("layout.def")[-1])
                )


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


class MainJob(unittest.TestCase):
    """The command line's logic, importable: what is shown of a platform,
    a run's lines, the input and options as given, and whose block is read."""

    def test_an_untraced_program_s_time_and_wine_s_start(self):
        cases = [("default", 2.0, 2.0), ("linux-s390x", 2.0, 2.0), ("windows-x86_64", 0.5, 5.5)]
        for preset, timeout, allowed in cases:
            with self.subTest(preset=preset):
                self.assertEqual(choice.untraced_timeout(platforms.by_preset(preset), timeout), allowed)

    def test_a_platform_is_shown_built_or_told_how_to_build(self):
        platform = platforms.by_preset("linux-aarch64")
        with unittest.mock.patch.object(platforms.Platform, "missing_tools", return_value=[]):
            with unittest.mock.patch("os.path.exists", return_value=True):
                self.assertEqual(job.platform_state(platform, build=False), "")
            with unittest.mock.patch("os.path.exists", return_value=False):
                self.assertIn("not built: cmake --preset linux-aarch64", job.platform_state(platform, False))
                self.assertEqual(job.platform_state(platform, build=True), "")
        with unittest.mock.patch.object(platforms.Platform, "missing_tools", return_value=["qemu-aarch64"]):
            self.assertIn(
                "qemu-aarch64 not found; Debian packages: g++-aarch64-linux-gnu",
                job.platform_state(platform, build=True),
            )

    def test_a_run_as_lines(self):
        report = model.ProgramReport(
            "two", os.path.join(kit.ROOT, "build", "x", "two"), "default", b"1\r\n", ending=model.Ending(3)
        )
        self.assertEqual(
            text.run_lines(report, PLAIN),
            [
                "two  (build/x/two)",
                '  wrote        "1\\r\\n"',
                "  bytes        31 0d 0a  (3 bytes)",
                "  stderr       (none)",
                "  exit status  3",
            ],
        )

    def test_input_as_given(self):
        cases = [
            ("2\\n", b"2\n"),
            ("\\r", b"\r"),
            ("\\r\\n", b"\r\n"),
            ("é\\n", b"\xc3\xa9\n"),
            ("a\\tb\\0c\\\\d\\x41", b"a\tb\0c\\dA"),
            ("\\x0d\\xFF", b"\r\xff"),
            ("€", "€".encode()),
        ]
        for given, expected in cases:
            with self.subTest(given=given):
                self.assertEqual(command_line.decode_input(given), expected)
        for bad in ("C:\\temp\\x", "\\q", "end\\", "\\x4"):
            with self.subTest(bad=bad), self.assertRaises(job.Mistake):
                command_line.decode_input(bad)

    def test_options_as_given(self):
        cases = [
            # (the arguments, --max-calls, --timeout); None: the reader's own bound
            ([], None, 10.0),
            (["--max-calls", "0"], 0, 10.0),  # no bound
            (["--timeout", "0.5"], None, 0.5),
        ]
        for arguments, max_calls, timeout in cases:
            with self.subTest(arguments=arguments):
                options = command_line.parse_options(arguments)
                self.assertEqual((options.max_calls, options.timeout), (max_calls, timeout))
        for bad in (["--max-calls", "-1"], ["--timeout", "0"], ["--timeout", "-2"], ["--timeout", "soon"]):
            with self.subTest(bad=bad), self.assertRaises(job.Mistake):
                command_line.parse_options(bad)

    def test_an_untraced_run_s_ending(self):
        cases = [(0, model.Ending(0)), (3, model.Ending(3)), (-11, model.Ending(None, "SIGSEGV"))]
        for returncode, ending in cases:
            with self.subTest(returncode=returncode):
                self.assertEqual(choice.ending_of_status(returncode), ending)

    def test_paths_within_the_tree_are_shown_from_it(self):
        cases = [
            (os.path.join(kit.ROOT, "build", "x", "two"), "build/x/two"),
            ("/opt/x/two", "/opt/x/two"),
            (kit.ROOT + "-old/two", kit.ROOT + "-old/two"),  # beside the tree, not in it
        ]
        for path, shown in cases:
            with self.subTest(path=path):
                self.assertEqual(text.shown_path(path), shown)

    def test_only_the_kit_s_data_block_has_its_block_read(self):
        def read(platform, name, path, given, **known):
            return model.ProgramReport(name, path, platform.preset, block_wanted=known["block_wanted"])

        options = unittest.mock.Mock(given=b"", max_calls=500, timeout=10.0)
        native = platforms.NATIVE
        readers = {
            "a section": lambda names, kit_block: job.read_section(
                native, [(n, "/p/" + n) for n in names], options, job.Progress(), kit_block
            ).programs,
            "a column": lambda names, kit_block: job.read_column(
                native, {n: "/p/" + n for n in names}, options, kit_block
            ).programs,
        }
        cases = [
            # (the programs, whether they are the kit's, those whose block is read)
            (["hello", "data-block", "two-numbers"], True, ["data-block"]),
            (["data-block"], False, []),  # a program of the user's of that name
        ]
        with unittest.mock.patch.object(choice, "read_program", side_effect=read):
            for (reader, programs_of), (names, kit_block, wanted) in itertools.product(
                readers.items(), cases
            ):
                with self.subTest(reader, names=names, kit_block=kit_block):
                    reports = programs_of(names, kit_block)
                    self.assertEqual([r.name for r in reports if r.block_wanted], wanted)


def elf(wide: bool, big_endian: bool, machine: int, kinds) -> bytes:
    """An ELF header and its section table, of sections of the kinds given."""
    order = ">" if big_endian else "<"
    ident = b"\x7fELF" + bytes([2 if wide else 1, 2 if big_endian else 1, 1]) + bytes(9)
    entry = 64 if wide else 40
    # e_type to e_shstrndx, the section table at 0x40; an address is 8 bytes wide or 4.
    shape = "HHIQQQIHHHHHH" if wide else "HHIIIIIHHHHHH"
    sizes = (64 if wide else 52, 0, 0, entry, len(kinds), 0)
    header = ident + struct.pack(order + shape, 2, machine, 1, 0, 0, 0x40, 0, *sizes)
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


class Debugger(unittest.TestCase):
    def test_a_windows_path_is_on_wine_s_drive_z(self):
        self.assertEqual(processes.windows_path("/tmp/a b/x.exe"), "Z:\\tmp\\a b\\x.exe")

    def test_a_stub_s_port_is_listening_by_the_kernel_s_table(self):
        with socket.socket() as server, socket.socket() as bound:
            server.bind(("127.0.0.1", 0))
            server.listen()
            bound.bind(("127.0.0.1", 0))
            with socket.create_connection(server.getsockname()) as client:
                cases = [
                    ("listening", server.getsockname()[1], True),
                    ("bound, not listening", bound.getsockname()[1], False),
                    ("a connection's own end", client.getsockname()[1], False),
                ]
                for name, port, listening in cases:
                    with self.subTest(name):
                        self.assertEqual(debugger.listening(port), listening)


class FakeGdb:
    """A session whose "gdb" is a shell line: it writes main's event, then
    runs on until the job stops it."""

    def __init__(self, events: str, remote: str, reaches_main: bool = True):
        self.events, self.remote, self.stub, self.stub_stopped = events, remote, None, False
        self.reaches_main = reaches_main

    def start(self, arguments, environment):
        started = protocol.to_line(protocol.Started(pid=os.getpid(), word=8, windows=False))
        with open(self.events, "w", encoding="utf-8") as stream:
            stream.write(started if self.reaches_main else "")
        return subprocess.Popen(["sleep", "30"], stderr=subprocess.PIPE, text=True, start_new_session=True)

    def stop_stub(self):
        self.stub_stopped = True


class StoppingALateProgram(unittest.TestCase):
    def test_a_stub_s_process_number_is_never_killed_here(self):
        # qemu's stub says the program is process 1, Wine its Windows number:
        # neither is a process of this machine's.
        for remote, killed in (("", True), ("127.0.0.1:1234", False)):
            with self.subTest(remote=remote), tempfile.TemporaryDirectory() as scratch:
                events = os.path.join(scratch, "events")
                gdb = FakeGdb(events, remote)
                settings = tracer_settings.Settings(events=events, scanf_names=(), remote=remote)
                with unittest.mock.patch.object(processes, "kill") as kill:
                    _, _, stopped, _ = runner.run_under_gdb(gdb, settings, timeout=0.2, start_limit=5)
                self.assertGreaterEqual(stopped, 0.2)
                self.assertEqual(kill.call_args_list, [unittest.mock.call(os.getpid())] if killed else [])
                self.assertTrue(gdb.stub_stopped)

    def test_the_timeout_counts_from_main_and_the_start_has_a_limit_of_its_own(self):
        cases = [
            # (reaches main, timeout, start limit, stopped after at least, at most)
            (True, 0.3, 5.0, 0.3, 1.0),
            (False, 5.0, 0.3, 0.3, 1.0),  # never at main: stopped at the start's limit, not the timeout's
        ]
        for reaches_main, timeout, limit, least, most in cases:
            with self.subTest(reaches_main=reaches_main), tempfile.TemporaryDirectory() as scratch:
                events = os.path.join(scratch, "events")
                gdb = FakeGdb(events, "127.0.0.1:1234", reaches_main)
                settings = tracer_settings.Settings(events=events, scanf_names=(), remote=gdb.remote)
                _, _, stopped, start = runner.run_under_gdb(gdb, settings, timeout=timeout, start_limit=limit)
                self.assertTrue(least <= stopped < most, stopped)
                self.assertEqual(start > 0, reaches_main)


class TheRealRunAndItsNames(unittest.TestCase):
    """The programs' arguments after --, NAMEs made names a build takes,
    and the first line of a failed build that says what was wrong."""

    def test_arguments_after_the_double_dash(self):
        cases = [
            (["x=./p"], ["x=./p"], []),
            (["x=./p", "--", "--input", "a b", "--"], ["x=./p"], ["--input", "a b", "--"]),
            (["--", "x=./p"], [], ["x=./p"]),
        ]
        for given, own, theirs in cases:
            with self.subTest(given=given):
                self.assertEqual(command_line.split_arguments(given), (own, theirs))

    def test_a_name_for_a_build(self):
        cases = [
            ("days", "days"),
            ("a.b+c-d_e", "a.b+c-d_e"),
            ("a b/ü", "a-b-" + hashlib.sha256("a b/ü".encode()).hexdigest()[:12]),
            ("..", "program-" + hashlib.sha256(b"..").hexdigest()[:12]),
            ("n" * 300, "n" * 32 + "-" + hashlib.sha256(b"n" * 300).hexdigest()[:12]),
        ]
        for name, expected in cases:
            with self.subTest(name=name):
                self.assertEqual(own_program.target_name(name), expected)
        self.assertNotEqual(own_program.target_name("a b"), own_program.target_name("a/b"))

    def test_the_first_real_error_of_a_build(self):
        linked = (
            "[ 50%] Linking CXX executable x\n/usr/bin/ld: /usr/lib/Scrt1.o: in function `_start':\n"
            "(.text+0x17): undefined reference to `main'\ncollect2: error: ld returned 1 exit status\n"
            "gmake[2]: *** [x] Error 1\n"
        )
        compiled = "x.cpp:3:5: error: 'y' was not declared in this scope\nx.cpp:4:1: error: expected ';'\n"
        cases = [
            (linked, "(.text+0x17): undefined reference to `main'"),
            (compiled, "x.cpp:3:5: error: 'y' was not declared in this scope"),
            ("collect2: error: ld returned 1 exit status\n", "collect2: error: ld returned 1 exit status"),
            ("", "building failed"),
        ]
        for output, expected in cases:
            with self.subTest(expected=expected):
                self.assertEqual(own_program.first_error(output, "building"), expected)
        self.assertTrue(own_program.is_source("x.c") and own_program.is_source("x.cpp"))


if __name__ == "__main__":
    unittest.main()
