#!/usr/bin/env python3
"""The main job's command, on tables of cases: the command line's options and
mistakes, how the job finds a debugger's stub, a late program stopped, and
the real run's folder, arguments and names."""

import hashlib
import itertools
import os
import socket
import subprocess
import tempfile
import unittest
import unittest.mock
from dataclasses import replace

import road.cli as road_cli
from road import kit, model
from road.kit import own_program, platforms
from road.readers.gdb import debugger, runner
from road.cli import job
from road.model import protocol
from road.readers import choice, program_run
from road.render import text, words
from road.readers import processes
from road.cli import command_line
from road.readers.gdb import tracer_settings

PLAIN = words.Painter(colour=False)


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

    def test_a_preset_not_built_is_said_so_before_a_source_is_built_for_it(self):
        not_built = (
            "--platform linux-aarch64: not built: cmake --preset linux-aarch64 && "
            "cmake --build --preset linux-aarch64, or run this with --build-platforms"
        )
        cases = [
            # (programs of the user's named, sources among them, what the job says, or "")
            (False, False, not_built),
            (True, True, not_built),
            (True, False, ""),  # a program built elsewhere needs no kit of the preset's
        ]
        for named, sources, said in cases:
            with self.subTest(named=named, sources=sources):
                with unittest.mock.patch.object(platforms.Platform, "missing_tools", return_value=[]):
                    with unittest.mock.patch("os.path.exists", return_value=False):
                        if not said:
                            self.assertEqual(len(job.chosen_platforms("linux-aarch64", named, sources)), 1)
                            continue
                        with self.assertRaises(job.Mistake) as raised:
                            job.chosen_platforms("linux-aarch64", named, sources)
                self.assertEqual(str(raised.exception), said)

    def test_build_platforms_builds_what_the_default_road_reads_by(self):
        cases = [
            ("default", {"road-recorder"}),
            ("linux-s390x", {"road-recorder"}),
            ("windows-x86_64", {"road-recorder", "road-launcher"}),
            ("windows-i686-gcc", {"road-recorder", "road-launcher"}),
        ]
        for preset, readers in cases:
            with self.subTest(preset=preset):
                targets = set(job.targets_of(platforms.by_preset(preset)))
                self.assertEqual(targets - set(kit.PROGRAMS), readers)

    def test_a_build_without_its_recorder_is_built_again(self):
        platform = platforms.by_preset("windows-x86_64")
        # (what the build holds, whether --build-platforms builds it)
        cases = [
            (("programs", "launcher", "recorder"), False),
            (("programs", "launcher"), True),
            (("programs", "recorder"), True),
            ((), True),
        ]

        def holds(parts):
            def exists(path):
                if path.endswith(".dll"):
                    return "recorder" in parts
                if "road-launcher" in path:
                    return "launcher" in parts
                return "programs" in parts

            return exists

        for parts, building in cases:
            with self.subTest(parts=parts), unittest.mock.patch("shutil.which", return_value="/bin/true"):
                with unittest.mock.patch("os.path.exists", holds(parts)):
                    self.assertEqual(job.wants_building(platform), building)

    def test_a_run_as_lines(self):
        report = model.ProgramReport(
            "two", os.path.join(kit.ROOT, "build", "x", "two"), "default", b"1\r\n", ending=model.Ending(3)
        )
        self.assertEqual(
            text.run_lines(report, PLAIN),
            [
                "two  (build/x/two)",
                "  run          standard output and error to files, standard input from a file",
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
        bad_ones = [
            ["--max-calls", "-1"],
            ["--timeout", "0"],
            ["--timeout", "-2"],
            ["--timeout", "soon"],
            ["--platform-dir", kit.ROOT],  # with no --platform
            ["--platform", "all", "--platform-dir", kit.ROOT],
            ["--platform", "windows-i686", "--platform-dir", os.path.join(kit.ROOT, "no-such-folder")],
        ]
        for bad in bad_ones:
            with self.subTest(bad=bad), self.assertRaises(job.Mistake):
                command_line.parse_options(bad)

    def test_an_untraced_run_s_ending(self):
        cases = [(0, model.Ending(0)), (3, model.Ending(3)), (-11, model.Ending(None, "SIGSEGV"))]
        for returncode, ending in cases:
            with self.subTest(returncode=returncode):
                self.assertEqual(choice.ending_of_status(returncode), ending)

    def test_a_program_nothing_of_which_was_read_names_the_reader_that_failed(self):
        cases = [
            ("gdb", "Remote connection closed", "x: nothing of it could be read: gdb failed: Remote"),
            ("the recorder", "no log", "x: nothing of it could be read: the recorder failed: no log"),
        ]
        for reader, why, line in cases:
            with self.subTest(reader=reader):
                failed = model.ProgramReport("x", "/x", "default", not_traced=why, debugger_failed=True)
                sections = (
                    model.Section("default", "this machine", "gdb", "", (replace(failed, reader=reader),)),
                )
                self.assertEqual(
                    [shown[: len(line)] for shown in road_cli.unread_lines(model.JobReport(sections))], [line]
                )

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

        options = unittest.mock.Mock(
            given=b"", max_calls=500, timeout=10.0, terminal=False, file_and_terminal=False
        )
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


class WhatGdbThroughTheStubCannotSee(unittest.TestCase):
    def test_cases(self):
        def run(out, *writes):
            events = [protocol.Write(1, d, len(data), data, 0, False) for d, data in writes]
            return program_run.TracedRun(model.trace_of(events), out, b"", model.Ending(0), real_run=True)

        qemu, native = platforms.by_preset("linux-aarch64"), platforms.by_preset("default")
        reopened = "of the 12 bytes written on descriptor 1, standard output's file holds 6"
        cases = [
            (
                "a reopened stdout",
                qemu,
                choice.GDB,
                run(b"hello\n", (1, b"hello\n"), (1, b"there\n")),
                [reopened],
            ),
            ("every byte in the file", qemu, choice.GDB, run(b"hello\n", (1, b"hello\n")), []),
            (
                "a file of its own: descriptors shifted",
                qemu,
                choice.GDB,
                run(b"", (5, b"x")),
                ["write(5, …)"],
            ),
            ("natively gdb sees all", native, choice.GDB, run(b"", (1, b"hello\n")), []),
            ("the recorder reads qemu's log", qemu, choice.RECORDER, run(b"", (1, b"hello\n")), []),
            (
                "Windows: either reader",
                platforms.by_preset("windows-x86_64"),
                choice.RECORDER,
                run(b"hello\r\n", (1, b"hello\n"), (1, b"there\n")),
                ["on Windows the recorder sees no reopening"],
            ),
        ]
        for name, platform, chosen, traced, expected in cases:
            with self.subTest(name):
                note = choice.stub_note(platform, chosen, traced)
                self.assertEqual(bool(note), bool(expected), note)
                for words_expected in expected:
                    self.assertIn(words_expected, note)


class AnEmulatorsEnd(unittest.TestCase):
    """Where gdb lost the run through qemu's stub (an exec, which the stub
    does not tell), the stub's own end is the program's."""

    def test_cases(self):
        started = protocol.Started(pid=1, word=8, windows=False)
        cases = [
            # (the tracer's events, the stub's return code, stopped, (status, signal))
            ("an exec gdb lost: the stub's status", (protocol.Exit(None, ""),), 5, 0.0, (5, "")),
            ("the stub killed by a signal", (protocol.Exit(None, ""),), -11, 0.0, (None, "SIGSEGV")),
            ("gdb saw the exit", (protocol.Exit(0, ""),), 5, 0.0, (0, "")),
            ("gdb saw the signal", (protocol.Exit(None, "SIGABRT"),), 5, 0.0, (None, "SIGABRT")),
            ("no stub, or it did not end by itself", (protocol.Exit(None, ""),), None, 0.0, (None, "")),
            ("the job stopped the program", (), 5, 2.0, (None, "")),
        ]
        platform = platforms.by_preset("linux-aarch64")
        for name, events, emulator, stopped, expected in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                settings = tracer_settings.Settings(events=os.path.join(folder, "events"), scanf_names=())
                with open(settings.events, "w", encoding="utf-8") as stream:
                    stream.writelines(protocol.to_line(e) for e in (started, *events, protocol.End()))
                found = runner.traced_run(platform, settings, None, ("", 0, stopped, 0.0), False, emulator)
                self.assertEqual((found.ending.status, found.ending.signal), expected)
                if not stopped:
                    self.assertEqual((found.trace.status, found.trace.signal), expected)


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
