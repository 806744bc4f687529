#!/usr/bin/env python3
"""The main job under --platform checks what it is given as the native job
does: a program it cannot run, or one of another platform, is one line and
status 2 naming the preset that runs it, never traced as this preset's; a
source is built for the preset named, and a source that builds only for
some presets says so on the others.

    road_platforms_test.py

Skipped (77) where linux-aarch64 or windows-x86_64 is not built: CI runs it
once every preset is."""

import dataclasses
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import road_report

from road.cli import job
from road.readers import processes
from road.kit import platforms

SKIP = 77
ARM, WINDOWS = "linux-aarch64", "windows-x86_64"
WINDOWS_SOURCE = b'#include <windows.h>\n#include <cstdio>\nint main() { std::printf("%d\\n", MAX_PATH); }\n'
THREADS_SOURCE = b"""#include <thread>
#include <vemla/vemla.hpp>
void work(int n) {
    vemla::operand = n;
    vemla::print_int();
    vemla::print_newline();
}
int main() {
    std::thread a(work, 1), b(work, 2), c(work, 3);
    a.join();
    b.join();
    c.join();
}
"""
ENDLESS_SOURCE = b"""#include <vemla/vemla.hpp>
int main() {
    vemla::operand = 1;
    vemla::print_int();
    vemla::print_newline();
    for (volatile int spin = 0;; spin = spin + 1) {
    }
}
"""
PLAIN_SOURCE = b'#include <cstdio>\nint main() { std::printf("%d\\n", 42); }\n'


def hello(preset: str) -> str:
    return platforms.by_preset(preset).program("hello")


def scratch_file(folder: str, name: str, data: bytes, mode: int = 0o644) -> str:
    path = os.path.join(folder, name)
    with open(path, "wb") as stream:
        stream.write(data)
    os.chmod(path, mode)
    return path


class Mistakes(unittest.TestCase):
    def test_each_mistake_is_one_line_naming_the_preset_that_runs_it(self):
        with tempfile.TemporaryDirectory() as folder:
            script = scratch_file(folder, "run.sh", b"#!/bin/sh\necho hi\n", 0o755)
            missing = os.path.join(folder, "nothing")
            cases = [
                (ARM, missing, f"--platform {ARM}: {missing}: no such file"),
                (WINDOWS, folder, f"--platform {WINDOWS}: {folder} is a folder, not a program"),
                (
                    ARM,
                    script,
                    f"--platform {ARM}: {script} is a script \\(/bin/sh\\), not a program built on the kit",
                ),
                (
                    ARM,
                    hello(WINDOWS),
                    f"--platform {ARM}: {hello(WINDOWS)} is a program for windows on x86_64, "
                    f"not for .*; the preset {WINDOWS} runs it: --platform {WINDOWS} shows it$",
                ),
                (
                    WINDOWS,
                    hello(ARM),
                    f"--platform {WINDOWS}: {hello(ARM)} is a program for linux on aarch64, "
                    f"not for .*; the preset {ARM} runs it: --platform {ARM} shows it$",
                ),
                (
                    "windows-i686",
                    hello(WINDOWS),
                    "--platform windows-i686: .* is a program for windows on x86_64, "
                    f".*; the preset {WINDOWS} runs it: --platform {WINDOWS} shows it$",
                ),
                (
                    "linux-i686",
                    hello("default"),
                    "--platform linux-i686: .* is a program for linux on x86_64, .*; "
                    "it runs without --platform$",
                ),
                ("", hello(ARM), "--platform: give a preset; the presets are "),
                ("", None, "--platform: give a preset; the presets are "),
            ]
            for preset, path, line in cases:
                with self.subTest(preset=preset, path=path):
                    named = [f"x={path}"] if path else []
                    done, _ = road_report.run_job(f"--platform={preset}", *named)
                    self.assertEqual((done.returncode, done.stdout), (2, b""))
                    said = done.stderr.decode().splitlines()
                    self.assertEqual(len(said), 1, said)
                    self.assertRegex(said[0], "^show-programs.py: " + line)

    def test_a_windows_program_named_natively_names_the_platform_that_shows_it(self):
        done, _ = road_report.run_job(f"x={hello(WINDOWS)}")
        self.assertEqual(done.returncode, 2)
        self.assertRegex(
            done.stderr.decode(), f"; the preset {WINDOWS} runs it: --platform {WINDOWS} shows it\n$"
        )

    def test_the_launcher_is_the_programs_own_builds_or_the_command_that_builds_it(self):
        platform = platforms.by_preset(WINDOWS)
        # A preset of no build folder here: only the program's own build can hold a launcher.
        unbuilt = dataclasses.replace(platform, preset="windows-nowhere")
        with tempfile.TemporaryDirectory() as folder:
            own_tree, bare_tree = os.path.join(folder, "own"), os.path.join(folder, "bare")
            for tree in (own_tree, bare_tree):
                os.makedirs(os.path.join(tree, "tools"))
                os.makedirs(os.path.join(tree, "hello"))
                scratch_file(tree, "CMakeCache.txt", b"")
            own_launcher = scratch_file(own_tree, "tools/road-launcher.exe", b"MZ", 0o755)
            copied = shutil.copy(hello(WINDOWS), os.path.join(own_tree, "hello"))
            bare = shutil.copy(hello(WINDOWS), os.path.join(bare_tree, "hello"))
            cases = [
                (platform, copied, own_launcher),
                (unbuilt, copied, own_launcher),
                (platform, bare, os.path.join(platform.build_dir, "tools", "road-launcher.exe")),
                (unbuilt, bare, ""),
                (unbuilt, "", ""),
            ]
            for each, program, launcher in cases:
                with self.subTest(preset=each.preset, program=program):
                    self.assertEqual(processes.launcher_of(each, program), launcher)
            with self.assertRaisesRegex(
                job.Mistake,
                "^--platform windows-nowhere: windows-nowhere's launcher is not built: "
                "cmake --build --preset windows-nowhere --target road-launcher$",
            ):
                job.checked_for(unbuilt, bare)
            self.assertEqual(job.checked_for(unbuilt, copied), copied)


class Wine(unittest.TestCase):
    def test_two_jobs_in_one_prefix_and_neither_ends_the_other(self):
        platform = platforms.by_preset(WINDOWS)
        environment = platform.environment_with()
        # No server yet: the first job starts the prefix's own.
        subprocess.run(["wineserver", "-k"], env=environment, check=False, capture_output=True)
        subprocess.run(["wineserver", "-w"], env=environment, check=False, capture_output=True)
        with tempfile.TemporaryDirectory() as folder:
            endless = scratch_file(folder, "endless.cpp", ENDLESS_SOURCE)
            road_report.run_job("--platform", WINDOWS, f"own={endless}", "--timeout", "0.1")  # built once
            first = subprocess.Popen(
                [sys.executable, "-B", road_report.JOB, "--platform", WINDOWS, f"x={hello(WINDOWS)}"],
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
            )
            time.sleep(0.5)
            second, _ = road_report.run_job("--platform", WINDOWS, f"own={endless}", "--timeout", "6")
            first.communicate()
        self.assertEqual(first.returncode, 0)
        shown = second.stdout.decode()
        self.assertEqual(second.returncode, 0, second.stderr)
        self.assertRegex(
            shown, r"(?m)^  exit status  stopped by the job after 6\.\d s: the program had not ended"
        )


class MachineCode(unittest.TestCase):
    def test_each_preset_s_routines_follow_its_report(self):
        cases = [
            # (arguments, the presets whose code is shown, print_int's heading)
            (["--platform", ARM], [ARM], "  print_int: its slot loads, then printf"),
            (
                ["--platform", "windows-i686-gcc"],
                ["windows-i686-gcc"],
                "  print_int: its slot loads, then printf, with the platform's own __emutls_get_address",
            ),
            (["--no-platforms"], ["default"], "  print_int: its slot loads, then printf"),
        ]
        for arguments, presets, heading in cases:
            with self.subTest(arguments=arguments):
                done, _ = road_report.run_job(*arguments, "--machine-code")
                shown = done.stdout.decode().splitlines()
                self.assertEqual(done.returncode, 0, done.stderr)
                titles = [line for line in shown if line.startswith("The runtime's machine code on ")]
                self.assertEqual([t.split()[5].rstrip(":") for t in titles], presets)
                self.assertIn(heading, shown)


class Sources(unittest.TestCase):
    def test_a_source_is_built_for_the_preset_named(self):
        with tempfile.TemporaryDirectory() as folder:
            plain = scratch_file(folder, "plain.cpp", PLAIN_SOURCE)
            windows = scratch_file(folder, "uses_windows.cpp", WINDOWS_SOURCE)
            cases = [
                (ARM, plain, 0, r'^  wrote +"42\\n"$'),
                (WINDOWS, plain, 0, r'^  wrote +"42\\r\\n"$'),
                (WINDOWS, windows, 0, r'^  wrote +"260\\r\\n"$'),
                (
                    ARM,
                    windows,
                    2,
                    r"^show-programs.py: --platform linux-aarch64: the program did not build: "
                    r".*uses_windows.cpp:1:10: fatal error: windows.h: No such file or directory$",
                ),
            ]
            for preset, source, status, pattern in cases:
                with self.subTest(preset=preset, source=os.path.basename(source)):
                    done, _ = road_report.run_job("--platform", preset, f"own={source}")
                    shown = (done.stdout + done.stderr).decode()
                    self.assertEqual(done.returncode, status, shown)
                    self.assertTrue(re.search(pattern, shown, re.MULTILINE), shown)
                    self.assertNotIn("On linux-aarch64" if status else "did not build", shown)

    def test_a_source_is_shown_where_it_builds_and_said_not_built_where_it_does_not(self):
        with tempfile.TemporaryDirectory() as folder:
            windows = scratch_file(folder, "uses_windows.cpp", WINDOWS_SOURCE)
            broken = scratch_file(folder, "broken.cpp", b"int main() { return nothing; }\n")
            not_here = r"^  not built +.*uses_windows.cpp:1:10: fatal error: windows.h: No such file"
            cases = [
                # (arguments, status, lines that must be there)
                (
                    [f"own={windows}"],
                    0,
                    [
                        not_here,
                        r"^    default +this machine +did not build: .*windows.h: No such file",
                        r"^    linux-aarch64 +ARM64 Linux +did not build: .*windows.h",
                        r"^    windows-x86_64 +64-bit Windows, clang +32 36 30 0d 0a  text mode",
                        r"^    linux-aarch64 +own: did not build$",
                        r"^    windows-x86_64 +own: 1 call, 1 write of 4 bytes$",
                    ],
                ),
                (
                    ["--platform", "all", f"own={windows}"],
                    0,
                    [r"^On linux-aarch64: ", not_here, r"^On windows-x86_64: ", r'^  wrote +"260\\r\\n"$'],
                ),
                (
                    [f"own={windows}", "--no-platforms"],
                    2,
                    [r"^show-programs.py: .*uses_windows.cpp did not build: "],
                ),
                (
                    [f"own={broken}"],
                    2,
                    [
                        r"^show-programs.py: .*broken.cpp did not build on any platform: "
                        r".*broken.cpp:1:.*error"
                    ],
                ),
            ]
            for arguments, status, patterns in cases:
                with self.subTest(arguments=arguments[:-1]):
                    done, _ = road_report.run_job(*arguments)
                    shown = (done.stdout + done.stderr).decode()
                    self.assertEqual(done.returncode, status, shown)
                    for pattern in patterns:
                        self.assertTrue(re.search(pattern, shown, re.MULTILINE), (pattern, shown))

    def test_threads_through_a_gdb_stub_run_whole_and_untraced_from_the_first(self):
        with tempfile.TemporaryDirectory() as folder:
            threads = scratch_file(folder, "threads.cpp", THREADS_SOURCE)
            done, _ = road_report.run_job("--platform", "all", "--format", "json", f"own={threads}")
            self.assertEqual(done.returncode, 0, done.stderr)
            sections = json.loads(done.stdout)["sections"]
            # The recorder reads every preset's.
            self.assertEqual(
                {s["preset"]: s["programs"][0]["reader"] for s in sections},
                {s["preset"]: "the recorder" for s in sections},
            )
            # And gdb through qemu's stub and Wine's, where it reads the calls.
            for stubbed in (ARM, WINDOWS):
                done, _ = road_report.run_job(
                    "--platform", stubbed, "--reader", "gdb", "--format", "json", f"own={threads}"
                )
                self.assertEqual(done.returncode, 0, done.stderr)
                sections += json.loads(done.stdout)["sections"]
            for section in sections:
                with self.subTest(preset=section["preset"]):
                    program = section["programs"][0]
                    self.assertEqual(program["ending"]["status"], 0)
                    newline = b"\r\r\n" if section["preset"].startswith("windows") else b"\r\n"
                    # Each thread's number and line break, in whatever order the threads met.
                    out = bytes.fromhex(program["out"])
                    self.assertEqual(
                        (sorted(out.replace(newline, b"")), out.count(newline)), (list(b"123"), 3)
                    )
                    trace = program["trace"]
                    if program["reader"] == "gdb" and section["stub"]:
                        # Through a gdb stub: let go where the first thread starts, before any call.
                        self.assertIn(trace["thread_started"], ("pthread_create", "CreateRemoteThreadEx"))
                        self.assertEqual(trace["calls"], [])
                    else:
                        # gdb natively, or the recorder inside the program, under qemu too.
                        self.assertEqual(trace["thread_started"], "")
                        self.assertEqual(len({call["thread"] for call in trace["calls"]}), 3)
                        self.assertEqual(len(trace["calls"]), 6)

    def test_descriptors_shifted_by_qemu_s_stub_are_said(self):
        files = os.path.join(platforms.by_preset(ARM).build_dir, "tests", "learner-programs", "road-files")
        cases = [
            # (reader, the descriptor the file's write shows, whether the shift is said)
            ("gdb", 5, True),
            ("auto", 3, False),
        ]
        for reader, descriptor, said in cases:
            with self.subTest(reader=reader):
                done, _ = road_report.run_job("--platform", ARM, "--reader", reader, f"files={files}")
                shown = done.stdout.decode()
                self.assertEqual(done.returncode, 0, done.stderr)
                # fflush's write, on the file's descriptor
                self.assertRegex(shown, rf"(?m)^    write\({descriptor}, 8 bytes, inside a call\)")
                self.assertEqual(
                    "descriptors the program opens are above those of a plain run" in shown, said
                )

    def test_timeout_is_the_program_s_time_from_main_the_start_counted_apart(self):
        with tempfile.TemporaryDirectory() as folder:
            endless = scratch_file(folder, "endless.cpp", ENDLESS_SOURCE)
            done, _ = road_report.run_job(
                "--platform", "all", "--timeout", "2", "--format", "json", f"own={endless}"
            )
            self.assertEqual(done.returncode, 0, done.stderr)
            for section in json.loads(done.stdout)["sections"]:
                with self.subTest(preset=section["preset"]):
                    program = section["programs"][0]
                    ending = program["ending"]
                    self.assertEqual((ending["status"], ending["signal"], ending["exception"]), (None, "", 0))
                    self.assertGreaterEqual(ending["stopped_after"], 2.0)
                    self.assertLess(ending["stopped_after"], 2.5)
                    # Counted apart where an emulator starts the program (qemu, Wine), from
                    # main's first call traced or the recorder's taking its log; a
                    # program of this machine starts at once.
                    self.assertEqual(ending["start"] > 0.0, bool(section["stub"]))
                    # Killed with its bytes still in the C library's buffer: the calls made them.
                    produced = [bytes.fromhex(call["produced"]) for call in program["trace"]["calls"]]
                    self.assertEqual((program["out"], produced), ("", [b"1", b"\r\n"]))

    def test_every_preset_named_has_its_section_in_the_json_report(self):
        with tempfile.TemporaryDirectory() as folder:
            windows = scratch_file(folder, "uses_windows.cpp", WINDOWS_SOURCE)
            done, _ = road_report.run_job("--platform", "all", "--format", "json", f"own={windows}")
            self.assertEqual(done.returncode, 0, done.stderr)
            document = json.loads(done.stdout)
            built = {
                section["preset"]: not section["programs"][0]["not_built"] for section in document["sections"]
            }
            chosen = [p.preset for p in job.chosen_platforms("all")]
            self.assertEqual(list(built), chosen)
            self.assertEqual(
                {p for p, b in built.items() if b}, {p for p in chosen if p.startswith("windows")}
            )


if __name__ == "__main__":
    unbuilt = [p for p in (ARM, WINDOWS) if job.platform_state(platforms.by_preset(p), build=False)]
    if unbuilt:
        print(f"skipped: {' '.join(unbuilt)} not built")
        sys.exit(SKIP)
    unittest.main(argv=sys.argv[:1])
