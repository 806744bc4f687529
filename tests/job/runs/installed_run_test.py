#!/usr/bin/env python3
"""The installed command, run as a user runs it: the build installed into a
scratch root as the .deb lays it out, vemla-road started from there in a
folder outside the tree, with no PYTHONPATH, on the kit's installed
programs and on a learner's source built against the installed runtime.

    installed_run_test.py BUILD-DIR"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

BUILD = os.path.abspath(sys.argv[1])
TREE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
SKIP = 77
PROMPT = os.path.join(TREE, "tests", "learner-programs", "prompt.cpp")
# prompt.cpp's output when the second number never comes.
PROMPT_OUT = b"First number? Second number? Sum: 7\r\n"
RECORDED = "calls, read by the recorder inside the running program"


def cached(name: str) -> str:
    with open(os.path.join(BUILD, "CMakeCache.txt"), encoding="utf-8") as cache:
        for line in cache:
            key, _, value = line.rstrip("\n").partition("=")
            if key.split(":")[0] == name:
                return value
    return ""


def snapshot(root: str) -> dict:
    """Every file and folder under root, with its size and time."""
    found = {}
    for folder, folders, files in os.walk(root):
        for name in folders + files:
            path = os.path.join(folder, name)
            status = os.lstat(path)
            found[os.path.relpath(path, root)] = (status.st_size, status.st_mtime_ns)
    return found


class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        cls.root = os.path.join(cls.scratch.name, "root")
        subprocess.run(
            ["cmake", "--install", BUILD, "--prefix", "/usr"],
            env={**os.environ, "DESTDIR": cls.root},
            check=True,
            stdout=subprocess.DEVNULL,
        )
        cls.usr = os.path.join(cls.root, "usr")
        cls.command = os.path.join(cls.usr, "bin", "vemla-road")
        cls.learner = os.path.join(cls.scratch.name, "learner")
        os.makedirs(cls.learner)
        shutil.copy(PROMPT, cls.learner)
        # The command finds its package itself: nothing of the tree's on the path.
        cls.environment = {
            **{key: value for key, value in os.environ.items() if key != "PYTHONPATH"},
            "XDG_CACHE_HOME": os.path.join(cls.scratch.name, "cache"),
        }
        cls.before = snapshot(cls.root)

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def job(self, *arguments):
        return subprocess.run(
            [self.command, *arguments],
            cwd=self.learner,
            env=self.environment,
            capture_output=True,
            text=True,
            timeout=600,
        )

    def test_the_kit_s_installed_programs_read_by_the_recorder(self):
        done = self.job()
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        programs = os.path.join(self.usr, "libexec", "vemla")
        with open(os.path.join(TREE, "programs.txt"), encoding="utf-8") as listed:
            names = [line.strip() for line in listed if line.strip() and not line.startswith("#")]
        for name in names:
            with self.subTest(program=name):
                self.assertIn(f"{name}  ({os.path.join(programs, name)})\n", done.stdout)
        self.assertIn(RECORDED, done.stdout)
        self.assertNotIn("side by side", done.stdout)

    def test_a_learner_s_source_built_against_the_installed_runtime(self):
        done = self.job("prompt=prompt.cpp", "--input", "7\\n", "--format", "json")
        self.assertEqual(done.returncode, 0, done.stderr)
        (program,) = json.loads(done.stdout)["sections"][0]["programs"]
        self.assertEqual(bytes.fromhex(program["out"]), PROMPT_OUT)
        self.assertEqual(program["reader"], "the recorder")
        self.assertTrue(program["path"].startswith(self.environment["XDG_CACHE_HOME"]), program["path"])
        configured = os.path.join(
            os.path.dirname(os.path.dirname(program["path"])), "build", "CMakeCache.txt"
        )
        with open(configured, encoding="utf-8") as cache:
            self.assertIn(f"vemla_DIR:UNINITIALIZED={self.usr}/", cache.read())

    def test_a_page_is_written_where_asked(self):
        page = os.path.join(self.learner, "prompt.html")
        done = self.job("prompt=prompt.cpp", "--input", "7\\n", "--html", page)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(RECORDED, done.stdout)
        with open(page, encoding="utf-8") as stream:
            self.assertIn("<html", stream.read())

    def test_its_version_is_the_project_s(self):
        done = self.job("--version")
        self.assertEqual(
            (done.returncode, done.stdout), (0, f"vemla-road {cached('CMAKE_PROJECT_VERSION')}\n")
        )

    def test_what_needs_a_source_tree_is_one_line(self):
        done = self.job("--platform", "linux-aarch64")
        self.assertEqual((done.returncode, done.stdout), (2, ""))
        self.assertRegex(done.stderr, r"^vemla-road: --platform: [^\n]*source tree[^\n]*\n$")

    def test_the_package_holds_every_file_of_the_job_and_its_page(self):
        package = os.path.join(TREE, "tools", "road")
        for folder, folders, files in os.walk(package):
            folders[:] = [name for name in folders if name != "__pycache__"]
            for name in files:
                path = os.path.relpath(os.path.join(folder, name), TREE)
                with self.subTest(file=path):
                    self.assertTrue(os.path.isfile(os.path.join(self.usr, "share", "vemla", path)))
        for path in ("share/man/man1/vemla-road.1.gz", "share/bash-completion/completions/vemla-road"):
            with self.subTest(file=path):
                self.assertTrue(os.path.isfile(os.path.join(self.usr, path)))

    def test_zz_nothing_is_written_into_the_installed_folders(self):
        # Named to run last: after every other run of the command.
        self.assertEqual(snapshot(self.root), self.before)


if __name__ == "__main__":
    if not shutil.which("gdb"):
        print("installed_run_test: gdb not found", file=sys.stderr)
        sys.exit(SKIP)
    unittest.main(argv=sys.argv[:1])
