#!/usr/bin/env python3
"""The job as an installed kit runs it, on tables of cases: where the
installed layout puts each file, the platform it makes of this machine,
the user's cache for the builds of sources, what only a source tree does,
the version, and the man page and bash completion made from the options."""

import gzip
import json
import os
import re
import subprocess
import tempfile
import unittest
import unittest.mock

import road.cli as road_cli
from road import kit
from road.cli import command_line, job, manual
from road.kit import machine_code, platforms
from road.readers.recorder import linux

LAYOUT = {
    "version": "4.5.6",
    "prefix": "../../../../..",
    "programs": "libexec/vemla",
    "recorder": "lib/x86_64-linux-gnu/vemla",
    "cmake_package": "lib/x86_64-linux-gnu/cmake/vemla",
    "header": "include/vemla/vemla.hpp",
}


def write_layout(root: str, layout=None) -> str:
    """installed.json where the install puts it under root/usr."""
    folder = os.path.join(root, "usr", "share", "vemla", "tools", "road", "kit")
    os.makedirs(folder)
    path = os.path.join(folder, "installed.json")
    with open(path, "w", encoding="utf-8") as stream:
        json.dump(layout or LAYOUT, stream)
    return path


class Layout(unittest.TestCase):
    def test_each_place_is_found_under_the_root_the_layout_lies_in(self):
        for root in ("/usr", "/tmp/unpacked/usr"):
            with self.subTest(root=root), tempfile.TemporaryDirectory() as scratch:
                installed = kit.read_layout(write_layout(scratch + root[:-4]))
                prefix = os.path.join(scratch + root[:-4], "usr")
                self.assertEqual(installed.prefix, prefix)
                self.assertEqual(installed.version, "4.5.6")
                for place in kit.LAYOUT_PLACES:
                    self.assertEqual(getattr(installed, place), os.path.join(prefix, LAYOUT[place]))

    def test_a_source_tree_has_no_layout(self):
        self.assertIsNone(kit.read_layout(os.path.join(kit.ROOT, "no-such-installed.json")))
        self.assertFalse(os.path.exists(kit.LAYOUT_FILE), "installed.json is the install's, never the tree's")

    def test_the_version_is_the_layout_s_installed_and_cmake_s_in_the_tree(self):
        with tempfile.TemporaryDirectory() as scratch:
            self.assertEqual(kit.version(layout=kit.read_layout(write_layout(scratch))), "4.5.6")
        configured = platforms.NATIVE.cached("CMAKE_PROJECT_VERSION")
        if not configured:
            self.skipTest("build/default is not configured")
        self.assertEqual(kit.version(), configured)


class InstalledPlatform(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.installed = kit.read_layout(write_layout(self.scratch.name))
        home = {"HOME": "/home/learner"}
        self.platform = platforms.installed_platform(platforms.NATIVE, self.installed, home)

    def tearDown(self):
        self.scratch.cleanup()

    def test_the_kit_s_programs_are_the_installed_ones_and_a_build_s_are_its_own(self):
        prefix = self.installed.prefix
        cases = [
            ("", os.path.join(prefix, "libexec", "vemla", "hello")),
            (self.installed.recorder, os.path.join(prefix, "libexec", "vemla", "hello")),
            ("/src/build/default", "/src/build/default/hello/hello"),
        ]
        for build_dir, path in cases:
            with self.subTest(build_dir=build_dir):
                self.assertEqual(self.platform.program("hello", build_dir), path)

    def test_the_recorder_and_the_cmake_package_are_the_installed_ones(self):
        library = os.path.join(self.installed.recorder, "recorder", linux.LIBRARY)
        os.makedirs(os.path.dirname(library))
        open(library, "wb").close()
        self.assertEqual(linux.library_of(self.platform), library)
        self.assertEqual(self.platform.package_dir, self.installed.cmake_package)
        self.assertEqual(platforms.NATIVE.package_dir, platforms.NATIVE.build_dir)

    def test_its_machine_code_is_said_unread_and_a_build_s_is_read(self):
        cases = [
            ("", machine_code.INSTALLED_KIT),
            (self.installed.recorder, machine_code.INSTALLED_KIT),
            ("/nowhere", machine_code.NOT_CONFIGURED.format(where="/nowhere", preset="default")),
        ]
        for build_dir, said in cases:
            with self.subTest(build_dir=build_dir):
                self.assertEqual(machine_code.read_platform(self.platform, build_dir).not_read, said)

    def test_sources_are_built_in_the_user_s_cache_a_folder_a_root(self):
        other = kit.Installed(**{**vars(self.installed), "prefix": "/tmp/elsewhere/usr"})
        theirs = platforms.installed_platform(platforms.NATIVE, other, {"HOME": "/home/learner"})
        for platform in (self.platform, theirs):
            self.assertEqual(os.path.dirname(platform.scratch_dir), "/home/learner/.cache/vemla-road")
            self.assertFalse(platform.scratch_dir.startswith(self.installed.prefix))
        self.assertNotEqual(self.platform.scratch_dir, theirs.scratch_dir)

    def test_the_user_s_cache(self):
        cases = [
            ({"XDG_CACHE_HOME": "/var/cache/me", "HOME": "/home/me"}, "/var/cache/me/vemla-road"),
            ({"XDG_CACHE_HOME": "relative", "HOME": "/home/me"}, "/home/me/.cache/vemla-road"),
            ({"HOME": "/home/me"}, "/home/me/.cache/vemla-road"),
            ({}, os.path.join(tempfile.gettempdir(), "vemla-road")),
            ({"HOME": ""}, os.path.join(tempfile.gettempdir(), "vemla-road")),
        ]
        for environment, folder in cases:
            with self.subTest(environment=environment):
                self.assertEqual(platforms.user_cache(environment), folder)


class Installed(unittest.TestCase):
    """The command line of the installed command."""

    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        layout = kit.read_layout(write_layout(self.scratch.name))
        patches = [
            unittest.mock.patch.object(kit, "installed", return_value=layout),
            unittest.mock.patch.object(
                platforms,
                "read_once",
                return_value=(platforms.installed_platform(platforms.read_platforms()[0], layout),),
            ),
        ]
        for patch in patches:
            patch.start()
            self.addCleanup(patch.stop)

    def tearDown(self):
        self.scratch.cleanup()

    def run_job(self, arguments: list) -> tuple:
        with unittest.mock.patch("sys.stderr") as stderr, unittest.mock.patch("sys.stdout"):
            status = road_cli.main(arguments)
        said = "".join(call.args[0] for call in stderr.write.call_args_list)
        return status, said

    def test_what_needs_a_source_tree_is_one_line_and_status_2(self):
        for arguments, option in [
            (["--platform", "linux-aarch64"], "--platform"),
            (["--platform", "all"], "--platform"),
            (["--build-platforms"], "--build-platforms"),
            (["--platform-dir", "/tmp"], "--platform-dir"),
            (["--build-platforms", "--platform", "linux-s390x"], "--build-platforms"),
        ]:
            with self.subTest(arguments=arguments):
                status, said = self.run_job(arguments)
                self.assertEqual(status, 2)
                self.assertEqual(said.count("\n"), 1, said)
                self.assertTrue(said.startswith(f"vemla-road: {option}: "), said)
                self.assertIn("source tree", said)
                self.assertIn("show-programs.py", said)

    def test_the_installed_programs_missing_is_said_as_the_install_s(self):
        status, said = self.run_job(["--no-platforms"])
        self.assertEqual(status, 2)
        hello = os.path.join(self.scratch.name, "usr", "libexec", "vemla", kit.PROGRAMS[0])
        self.assertEqual(
            said,
            f"vemla-road: the installed kit has no {kit.PROGRAMS[0]} at {hello}: "
            "install the vemla package again\n",
        )

    def test_a_source_without_its_build_tools_names_debian_s_packages(self):
        with tempfile.NamedTemporaryFile(suffix=".cpp") as source:
            with unittest.mock.patch(
                "shutil.which", side_effect=lambda tool: None if tool == "c++" else tool
            ):
                with self.assertRaises(job.Mistake) as raised:
                    road_cli.own_built("mine", source.name, job.Progress())
        self.assertEqual(
            str(raised.exception), f"{source.name}: c++ not found to build it; install Debian's g++"
        )

    def test_no_platform_beside_this_machine(self):
        self.assertEqual(platforms.FOREIGN, ())
        self.assertEqual(
            platforms.NATIVE.programs_folder, os.path.join(self.scratch.name, "usr/libexec/vemla")
        )


def option_names(parser) -> list:
    """Every option the command takes, as argparse holds them."""
    return [name for action in parser._actions for name in action.option_strings]


class Manual(unittest.TestCase):
    """The man page and completion, made as the build makes them."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.page = os.path.join(cls.scratch.name, "vemla-road.1.gz")
        cls.completion = os.path.join(cls.scratch.name, "vemla-road")
        manual.main(["--version", "7.8.9", "--man", cls.page, "--completion", cls.completion])
        with gzip.open(cls.page, "rt", encoding="utf-8") as stream:
            cls.roff = stream.read()
        cls.parser = command_line.parser(installed=True)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_the_page_has_every_option_and_the_version(self):
        for name in option_names(self.parser):
            with self.subTest(option=name):
                self.assertIn(f"\\fB{manual.roff_text(name)}\\fR", self.roff)
        self.assertTrue(self.roff.startswith('.TH VEMLA-ROAD 1 "" "vemla 7.8.9" "User Commands"\n'))
        self.assertIn(
            "\n.SH NAME\nvemla\\-road \\- The road of every byte, from the real programs\n", self.roff
        )
        self.assertIn("\nvemla\\-road scores=./scores ", self.roff)
        self.assertNotIn("build/default", self.roff)
        self.assertNotIn("\n\n", self.roff)

    def test_the_page_is_the_same_bytes_each_time(self):
        again = os.path.join(self.scratch.name, "again.1.gz")
        manual.main(["--version", "7.8.9", "--man", again, "--completion", os.devnull])
        with open(self.page, "rb") as first, open(again, "rb") as second:
            self.assertEqual(first.read(), second.read())

    def test_no_line_of_the_page_reads_as_a_request_it_is_not(self):
        requests = {".TH", ".SH", ".PP", ".TP", ".nf", ".fi", ".RS", ".RE"}
        for line in self.roff.splitlines():
            if line.startswith((".", "'")):
                self.assertIn(line.split()[0], requests, line)
        self.assertEqual(manual.roff_text(".x\\y-z"), "\\&.x\\ey\\-z")

    def test_man_reads_it_without_a_warning(self):
        done = subprocess.run(
            ["man", "--warnings", "-l", self.page],
            capture_output=True,
            text=True,
            env={**os.environ, "MANWIDTH": "80"},
        )
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertIn("--platform-dir DIR", done.stdout)

    def complete(self, *words: str) -> list:
        """What bash completes for the words typed, the last being completed."""
        script = (
            f"source {self.completion}; COMP_WORDS=(vemla-road {' '.join(repr(w) for w in words)}); "
            f"COMP_CWORD={len(words)}; _vemla_road; printf '%s\\n' \"${{COMPREPLY[@]}}\""
        )
        done = subprocess.run(
            ["bash", "-c", script], capture_output=True, text=True, check=True, cwd=self.scratch.name
        )
        return done.stdout.split()

    def test_bash_completes_options_values_and_presets(self):
        presets = [p.preset for p in platforms.read_platforms()[1:]]
        cases = [
            (("--pla",), ["--platform", "--platform-dir"]),
            (("--format", ""), ["text", "json", "html"]),
            (("--colour", "n"), ["never"]),
            (("--reader", ""), ["auto", "gdb"]),
            (("--platform", ""), [*presets, "all"]),
            (("--platform", "linux-a"), ["linux-aarch64"]),
            (("--timeout", ""), []),
            (("--html", "vemla-road.1"), ["vemla-road.1.gz"]),
            (("mine=vemla-road.1",), ["mine=vemla-road.1.gz"]),
        ]
        for words, completed in cases:
            with self.subTest(words=words):
                self.assertEqual(self.complete(*words), completed)

    def test_bash_completes_every_option(self):
        self.assertEqual(sorted(self.complete("-")), sorted(option_names(self.parser)))


class TreeCommand(unittest.TestCase):
    def test_the_tree_s_door_keeps_its_name_and_build(self):
        parser = command_line.parser(installed=False)
        self.assertEqual(parser.prog, "show-programs.py")
        self.assertEqual(parser.parse_args([]).kit_dir, platforms.NATIVE.build_dir)
        self.assertIn("show-programs.py scores=./scores", parser.description)
        self.assertIn("programs of build/default", parser.description)
        self.assertIn("side by side", parser.description)
        self.assertEqual(command_line.parser(installed=True).parse_args([]).kit_dir, "")

    def test_version(self):
        for installed, name in ((False, "show-programs.py"), (True, "vemla-road")):
            with self.subTest(installed=installed), unittest.mock.patch("sys.stdout") as stdout:
                with self.assertRaises(SystemExit) as ended:
                    command_line.parser(installed=installed).parse_args(["--version"])
                self.assertEqual(ended.exception.code, 0)
                said = "".join(call.args[0] for call in stdout.write.call_args_list)
                self.assertEqual(said, f"{name} {kit.version()}\n")
        self.assertRegex(kit.version(), re.compile(r"^\d+\.\d+\.\d+$"))


if __name__ == "__main__":
    unittest.main()
