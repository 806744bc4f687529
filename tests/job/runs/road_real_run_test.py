#!/usr/bin/env python3
"""The traced run is the real run: the program runs in the job's folder (or
--cwd's) with the job's environment exactly and the arguments after --;
the job told to end by a signal leaves nothing running; NAMEs and sources
of every kind build or say in one line why not; a gdb that fails is
status 2.

    road_real_run_test.py FIXTURE-DIR GDB"""

import json
import os
import pty
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import road_report

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCES = os.path.join(HERE, "..", "..", "learner-programs")
FIXTURES, GDB = os.path.abspath(sys.argv[1]), sys.argv[2] if len(sys.argv) > 2 else ""
SKIP = 77
# The variables gdb would add, absent unless a case sets them.
SCREEN = ("LINES", "COLUMNS")


def fixture(name: str) -> str:
    return os.path.join(FIXTURES, f"road-{name}")


def job(*arguments, environment=None, cwd=None):
    """The finished job, run in the folder cwd."""
    command = [sys.executable, "-B", road_report.JOB, "--gdb", GDB, "--no-platforms", *arguments]
    return subprocess.run(command, capture_output=True, env=environment, cwd=cwd, check=False)


def plain_environment(**more) -> dict:
    return {**{k: v for k, v in os.environ.items() if k not in SCREEN}, **more}


def scores_folder(parent: str, name: str) -> str:
    folder = os.path.join(parent, name)
    os.makedirs(folder)
    with open(os.path.join(folder, "scores.txt"), "w", encoding="utf-8") as stream:
        stream.write(f"scores of {name}\n")
    return folder


class TheRealRun(unittest.TestCase):
    """(what is run, the job's arguments, where the job runs, its
    environment, what the report must show)."""

    def test_cases(self):
        with tempfile.TemporaryDirectory() as scratch:
            here = scores_folder(scratch, "here")
            there = scores_folder(scratch, "there ünï")
            program_folder = scores_folder(scratch, "prögram folder")
            moved = os.path.join(program_folder, "road-cwd")
            shutil.copy(fixture("cwd"), moved)
            cases = [
                (
                    "a relative path from the job's folder",
                    ["x=" + fixture("cwd")],
                    here,
                    {},
                    [r'^ +wrote +"scores of here\\n"$', r"^ +exit status +0$"],
                ),
                (
                    "a relative path from --cwd's",
                    ["x=" + fixture("cwd"), "--cwd", there],
                    here,
                    {},
                    [r'^ +wrote +"scores of there \\xc3\\xbcn\\xc3\\xaf\\n"$'],
                ),
                (
                    "a relative --cwd",
                    ["x=" + fixture("cwd"), "--cwd", "../there ünï"],
                    here,
                    {},
                    [r'^ +wrote +"scores of there \\xc3\\xbcn\\xc3\\xaf\\n"$'],
                ),
                (
                    "a program in a non-ASCII folder",
                    ["x=road-cwd"],
                    program_folder,
                    {},
                    [
                        r'^ +wrote +"scores of pr\\xc3\\xb6gram folder\\n"$',
                        r"^ +main called fputs directly +\S+:\d+ +fputs\(\"scores of pr\\xc3\\xb6gram "
                        r"folder\\n\", stdout\)",
                    ],
                ),
                (
                    "arguments of every kind",
                    [
                        "x=" + fixture("args"),
                        "--",
                        "two words",
                        "it's",
                        '"q"',
                        "$HOME",
                        "ünï",
                        "",
                        "-- x",
                        "\\n",
                    ],
                    here,
                    {},
                    [
                        r'^ +wrote +"9\\n\[two words\]\\n\[it\'s\]\\n\[\\"q\\"\]\\n\[\$HOME\]\\n'
                        r'\[\\xc3\\xbcn\\xc3\\xaf\]\\n\[\]\\n\[-- x\]\\n\[\\\\n\]\\n"$',
                        r'^ +main called printf directly +\S+:\d+ +printf\("\[%s\]\\n", "\$HOME"\)',
                    ],
                ),
                (
                    "a program in a non-ASCII folder, the job in the C locale",
                    ["x=road-cwd"],
                    program_folder,
                    {"LC_ALL": "C", "LANG": "C"},
                    [r'^ +wrote +"scores of pr\\xc3\\xb6gram folder\\n"$', r"^ +exit status +0$"],
                ),
                ("no arguments", ["x=" + fixture("args")], here, {}, [r'^ +wrote +"1\\n"$']),
                (
                    "the environment, nothing added",
                    ["x=" + fixture("env")],
                    here,
                    {"ROAD_TEST_VALUE": "a value with  spaces"},
                    [
                        r'^ +wrote +"LINES=\(unset\)\\nCOLUMNS=\(unset\)\\n'
                        r'ROAD_TEST_VALUE=a value with  spaces\\n"$'
                    ],
                ),
                (
                    "the environment's own screen",
                    ["x=" + fixture("env")],
                    here,
                    {"LINES": "50", "COLUMNS": "7"},
                    [r'^ +wrote +"LINES=50\\nCOLUMNS=7\\nROAD_TEST_VALUE=\(unset\)\\n"$'],
                ),
                (
                    "stopped by --timeout past the bound",
                    ["x=" + fixture("endless"), "--max-calls", "1", "--timeout", "1"],
                    here,
                    {},
                    [
                        r"^ +bound +the first 1 call traced \(--max-calls\); the program then ran untraced "
                        r"until the job stopped it \(--timeout\)$"
                    ],
                ),
                (
                    "standard error as text and bytes",
                    ["x=" + fixture("direct")],
                    here,
                    {},
                    [
                        r'^  stderr       "to stderr\\n"$',
                        r"^  stderr bytes 74 6f 20 73 74 64 65 72 72 0a  \(10 bytes\)$",
                    ],
                ),
                ("no standard error", ["x=" + fixture("args")], here, {}, [r"^  stderr       \(none\)$"]),
            ]
            for title, arguments, cwd, environment, patterns in cases:
                with self.subTest(title):
                    done = job(*arguments, environment=plain_environment(**environment), cwd=cwd)
                    road_report.assert_shows(self, done, patterns)
                    self.assertNotIn(b"Traceback", done.stderr)

    def test_the_environment_is_the_jobs_exactly(self):
        """Every variable the program sees is the job's, with its value."""
        environment = plain_environment(ROAD_TEST_VALUE="mine", ROAD_MAX_CALLS="the user's own")
        with tempfile.TemporaryDirectory() as scratch:
            printer = os.path.join(scratch, "environment")
            with open(printer + ".c", "w", encoding="ascii") as stream:
                stream.write(
                    "#include <stdio.h>\nextern char** environ;\n"
                    'int main(void) { for (char** e = environ; *e; ++e) fprintf(stderr, "%s\\n", *e); }\n'
                )
            subprocess.run(["cc", "-g", "-o", printer, printer + ".c"], check=True)
            done = job("x=" + printer, "--format", "json", environment=environment, cwd=scratch)
        self.assertEqual(done.returncode, 0, done.stderr)
        program = json.loads(done.stdout)["sections"][0]["programs"][0]
        seen = bytes.fromhex(program["err"]).decode("utf-8", "surrogateescape").splitlines()
        expected = {**environment, "PWD": environment.get("PWD", scratch)}
        if os.path.realpath(expected["PWD"]) != os.path.realpath(scratch):
            expected["PWD"] = scratch  # the shell that starts a program says where it is
        self.assertEqual(sorted(seen), sorted(f"{k}={v}" for k, v in expected.items()))


class UTF8Terminal(unittest.TestCase):
    """A program's UTF-8 output as letters where the job writes to a UTF-8
    terminal; escaped where it writes to a pipe."""

    def test_cases(self):
        arguments = ["x=" + fixture("args"), "--", "é ü", b"\xff"]
        reader, writer = pty.openpty()
        command = [sys.executable, "-B", road_report.JOB, "--gdb", GDB, "--no-platforms", *arguments]
        environment = plain_environment(LC_ALL="C.UTF-8", PYTHONIOENCODING="utf-8")
        with subprocess.Popen(command, stdout=writer, stderr=subprocess.DEVNULL, env=environment) as process:
            os.close(writer)
            shown = b""
            while True:
                try:
                    chunk = os.read(reader, 65536)
                except OSError:  # the terminal's other end closed
                    break
                if not chunk:
                    break
                shown += chunk
            process.wait(timeout=60)
        os.close(reader)
        self.assertIn('  wrote        "3\\n[é ü]\\n[\\xff]\\n"', shown.decode("utf-8"))
        piped = job(*arguments, environment=environment)
        self.assertIn(b'  wrote        "3\\n[\\xc3\\xa9 \\xc3\\xbc]\\n[\\xff]\\n"', piped.stdout)


def running_with(path: str) -> list:
    """The processes alive whose command line holds path: gdb and the program."""
    found = []
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as stream:
                command = stream.read()
            with open(f"/proc/{entry}/stat", "rb") as stream:
                state = stream.read().rpartition(b")")[2].split()[0]
        except (OSError, IndexError):
            continue
        if path.encode() in command and state != b"Z":
            found.append(int(entry))
    return found


def on_terminal():
    """The job made the leader of a session whose terminal is a new pty,
    so that SIGINT to its group is a Ctrl-C's."""
    import fcntl
    import termios

    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


class NothingLeftRunning(unittest.TestCase):
    """Each signal that ends a job, to its process or its group, with and
    without a terminal: gdb and the program end with it, and the job says so
    in one line, with status 128 + the signal's number."""

    def test_cases(self):
        cases = [
            (signal.SIGTERM, "process", False),
            (signal.SIGINT, "group", False),
            (signal.SIGHUP, "process", False),
            (signal.SIGINT, "group", True),
            (signal.SIGTERM, "group", True),
        ]
        with tempfile.TemporaryDirectory() as scratch:
            endless = os.path.join(scratch, "road-endless")
            shutil.copy(fixture("endless"), endless)  # a path no other test's processes hold
            for number, to, terminal in cases:
                with self.subTest(signal=number.name, to=to, terminal=terminal):
                    self.check(endless, number, to, terminal)

    def check(self, endless, number, to, terminal):
        reader, writer = pty.openpty() if terminal else (None, None)
        command = [sys.executable, "-B", road_report.JOB, "--gdb", GDB, "--no-platforms", "--timeout", "120"]
        with subprocess.Popen(
            [*command, "x=" + endless],
            stdin=writer if terminal else subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            start_new_session=True,
            preexec_fn=on_terminal if terminal else None,
        ) as process:
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and len(running_with(endless)) < 2:
                time.sleep(0.1)
            started = running_with(endless)
            self.assertGreaterEqual(len(started), 2, "gdb and the program never ran")
            time.sleep(0.5)  # the program is at its loop, traced
            if to == "group":
                os.killpg(process.pid, number)
            else:
                process.send_signal(number)
            _, errors = process.communicate(timeout=60)
        for end in (reader, writer):
            if end is not None:
                os.close(end)
        time.sleep(0.2)
        self.assertEqual([pid for pid in started if pid in running_with(endless)], [])
        self.assertEqual(process.returncode, 128 + number, errors)
        self.assertEqual(
            errors.decode(),
            f"show-programs.py: ended by {number.name}; gdb and the programs it ran are ended\n",
        )


class StoppedWithItsChildren(unittest.TestCase):
    def test_a_program_stopped_by_the_timeout_leaves_no_child_running(self):
        """A program that forks and never ends, stopped by --timeout: the
        child it made ends with it, whichever reader read it."""
        with tempfile.TemporaryDirectory() as scratch:
            program = os.path.join(scratch, "road-fork_endless")
            shutil.copy(fixture("fork_endless"), program)  # a path no other test's processes hold
            for reader in ("auto", "gdb"):
                with self.subTest(reader=reader):
                    done = job("x=" + program, "--reader", reader, "--timeout", "1")
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertIn(b"stopped by the job after 1.0 s", done.stdout)
                    time.sleep(0.2)
                    self.assertEqual(running_with(program), [])


class NamesAndBuilds(unittest.TestCase):
    """NAMEs of any characters and sources of C and C++: built apart and
    run, or one line that says what was wrong, with status 2."""

    def test_sources_that_build(self):
        cases = [
            ("a C source", "c=" + os.path.join(SOURCES, "plain.c"), r"^c  \("),
            (
                "a NAME with a space, a slash and a letter past ASCII",
                'a b/ü"$=' + os.path.join(SOURCES, "plain.c"),
                r'^a b/ü"\$  \(',
            ),
            (
                "a NAME of 300 characters",
                "n" * 300 + "=" + os.path.join(SOURCES, "plain.c"),
                rf"^{'n' * 300}  \(",
            ),
        ]
        for title, named, heading in cases:
            with self.subTest(title):
                done = job(named)
                road_report.assert_shows(
                    self, done, [heading, r'^  wrote        "\'a\' is 4 bytes\\n"$', r"^  exit status  0$"]
                )

    def test_a_source_changed_to_an_older_time_is_built_again(self):
        # Copied with its time kept (cp -p): older than the program built from the first.
        with tempfile.TemporaryDirectory() as scratch:
            source = os.path.join(scratch, "edited.c")
            name = f"edited-{os.getpid()}"
            for count, when in ((1, None), (22, 946684800)):
                with self.subTest(count=count):
                    with open(source, "w", encoding="ascii") as stream:
                        stream.write(
                            f'#include <stdio.h>\nint main(void) {{ printf("{count}\\n"); return 0; }}\n'
                        )
                    if when:
                        os.utime(source, (when, when))
                    done = job(f"{name}={source}")
                    road_report.assert_shows(self, done, [rf'^  wrote        "{count}\\n"$'])

    def test_each_mistake_is_one_line_and_status_2(self):
        with tempfile.TemporaryDirectory() as scratch:
            cases = [
                (["x=" + fixture("args"), "x=" + fixture("env")], "x names two programs"),
                (["x=" + os.path.join(SOURCES, "no_main.cpp")], "undefined reference to `main'"),
                (["--", "an argument"], "-- ARGUMENT ...: the arguments go to programs named as NAME=PATH"),
                (
                    ["x=" + fixture("args"), "--", "a\nb"],
                    "an argument with a line break cannot go through gdb's run",
                ),
                (["x=" + fixture("cwd"), "--cwd", os.path.join(scratch, "none")], "is no folder here"),
                (
                    ["x=" + fixture("args"), "--gdb", "/bin/false", "--reader", "gdb"],
                    "x: nothing of it could be read: gdb failed: /bin/false ended with status 1",
                ),
                # The page's file is checked before any program runs: no report comes first.
                (["x=" + fixture("args"), "--html", os.path.join(scratch, "none", "p.html")], "no folder"),
                (["x=" + fixture("args"), "--html", scratch], "is a folder; give the page's file"),
            ]
            for arguments, words in cases:
                with self.subTest(arguments=arguments):
                    done = job(*arguments)
                    errors = done.stderr.decode()
                    if "--html" in arguments:
                        self.assertEqual(done.stdout, b"")
                    self.assertEqual(done.returncode, 2, errors)
                    self.assertEqual(len(errors.strip().splitlines()), 1, errors)
                    self.assertIn(words, errors)
                    self.assertNotIn("collect2", errors)

    def test_a_failed_gdb_says_so_in_the_report(self):
        done = job("x=" + fixture("args"), "--gdb", "/bin/false", "--reader", "gdb")
        self.assertRegex(done.stdout.decode(), r"(?m)^  calls        not read: gdb failed: /bin/false ended")


class SourcesAndExecutablesTogether(unittest.TestCase):
    def test_the_sources_are_shown_side_by_side(self):
        command = [sys.executable, "-B", road_report.JOB, "--gdb", GDB]
        done = subprocess.run(
            [*command, "c=" + os.path.join(SOURCES, "plain.c"), "y=" + fixture("args")],
            capture_output=True,
            check=False,
        )
        report = road_report.assert_shows(
            self,
            done,
            [
                r"^The platforms side by side",
                r"^  this machine's only: y \(named as executables, not sources: "
                r"no other platform has them\)$",
                r"^  c$",
                r"^    default +this machine +27 61 27 20 69 73 20 34",
            ],
        )
        self.assertNotRegex(report, r"(?m)^  y$")


if __name__ == "__main__":
    if not GDB or not shutil.which(GDB):
        print("skipped: gdb not found; install Debian's gdb package")
        sys.exit(SKIP)
    unittest.main(argv=sys.argv[:1] + sys.argv[3:])  # past FIXTURE-DIR and GDB, a test to run
