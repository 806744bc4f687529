#!/usr/bin/env python3
"""The main job on programs of the kind a learner writes (tests/learner-programs/), each
traced once: a table of cases says what each report must show, and every
mistake a learner makes ends with one plain line and exit status 2, never
a traceback.

    road_test.py FIXTURE-DIR GDB"""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import jsonschema
import road_report

from road.render import json_report

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES, GDB = sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else ""
SKIP = 77
# A line of 90,001 bytes, its line feed among them, as --input writes it.
LONG_LINE = "a" * 90000 + "\\n"
# The job's own, which the programs it runs are given: gdb's carries the tools besides.
PYTHON_PATH = os.environ.get("PYTHONPATH", "")


def fixture(name: str) -> str:
    return os.path.join(FIXTURES, f"road-{name}")


def job(*arguments, environment=None, given=None):
    return road_report.run_job("--gdb", GDB, *arguments, environment=environment, given=given)


class Reports(unittest.TestCase):
    """(what is traced, the job's arguments, what the report must show)."""

    CASES = [
        (
            "reads to the end of input",
            ["x=" + fixture("reads"), "--input", "12 hello\\nabc"],
            [
                r'^ +wrote +" hello\\n12\\r\\n"',
                r"^ +read_int +\S+:\d+ +scanf\(\"%d\", 0x[0-9a-f]+\) +stored 0c 00 00 00 +1$",
                r"^ +read_str +\S+:\d+ +"
                r"fgets\(0x[0-9a-f]+, 16, stdin\) +stored 20 68 65 6c 6c 6f 0a 00 +the buffer$",
                r"^ +read_char +\S+:\d+ +scanf\(\"%c\", 0x[0-9a-f]+\) +stored 63 +1$",
                r"^ +read_char +\S+:\d+ +scanf\(\"%c\", 0x[0-9a-f]+\) +nothing stored +-1$",
                r"^ +read_str +\S+:\d+ +fgets\(0x[0-9a-f]+, 16, stdin\) +nothing stored +null$",
                r"^ +print_int +\S+:\d+ +printf\(\"%d\", 12\) +31 32 +2$",
            ],
        ),
        (
            "input as UTF-8",
            ["x=" + fixture("reads"), "--input", "1 é\\n"],
            [
                r"^ +read_str .* stored 20 c3 a9 0a 00 +the buffer$",
            ],
        ),
        (
            "a scanf that matches nothing",
            ["x=" + fixture("reads"), "--input", "x"],
            [
                r"^ +read_int +\S+:\d+ +scanf\(\"%d\", 0x[0-9a-f]+\) +nothing stored +0$",
            ],
        ),
        (
            "a long line, flushed inside the call",
            ["x=" + fixture("long_line")],
            [
                r"^ +print_str +\S+:\d+ +printf\(\"%s\", text \"abcdefghij.*"
                r"\(4036 more characters, and more past those read\)\) "
                r"+61 62 63 .* \(4976 more bytes\) +5000$",
                r"^ +write\(1, 4096 bytes, inside a call\)",
                r"^ +write\(1, 906 bytes, after main had returned\)",
            ],
        ),
        *(
            (
                f"a line read past the bytes kept, {reader}",
                ["x=" + fixture("long_read"), "--input", LONG_LINE, "--reader", reader],
                [
                    r"^ +read_str +\S+:\d+ +"
                    r"fgets\(&line, 100000, stdin\) +stored (61 ){24}… \(89978 more bytes\) "
                    r"+the buffer$",
                    r"^ +print_str +\S+:\d+ +printf\(\"%s\", line .* (61 ){24}… \(89977 more bytes\) +90001$",
                    r"^ +print_int +\S+:\d+ +printf\(\"%d\", 30\) +33 30 +2$",
                    r"^ +write\(1, 4096 bytes, inside a call\)",
                ],
            )
            for reader in ("auto", "gdb")
        ),
        (
            "threads",
            ["x=" + fixture("threads")],
            [
                r"^ +thread +made by +line +the C library received",
                *(
                    rf"^ +\d +print_int +\S+:\d+ +printf\(\"%d\", {n}\) +{str(n).encode().hex(' ')} +\d$"
                    for n in (0, 1, 2, 10, 11, 12, 20, 30, 41, 42)
                ),
            ],
        ),
        (
            "the C library called directly",
            ["x=" + fixture("direct")],
            [
                r"^ +main called printf directly +\S+:\d+ +printf\(\"x=%d\\n\", 5\) +78 3d 35 0a +4$",
                r"^ +main called printf directly +\S+:\d+ +printf\(\"two %s %s\\n\", \"words\", \"here\"\) "
                r"+74 77 6f .* 15$",
                r"^ +main called printf directly +\S+:\d+ +printf\(\"%c%x %ld %p\\n\", 'h', 255, -3, 0x0\)",
                r"^ +main called puts directly +\S+:\d+ +puts\(\"a line\"\) +61 20 6c 69 6e 65 0a +7$",
                r"^ +print_int +\S+:\d+ +printf\(\"%d\", 7\) +37 +1$",
                r'^  stderr       "to stderr\\n"$',
                r"^  stderr bytes 74 6f 20 73 74 64 65 72 72 0a  \(10 bytes\)$",
                r"^ +write\(2, 10 bytes, inside a call\) +74 6f 20 73 74 64 65 72 72 0a$",
            ],
        ),
        (
            "unbuffered standard output",
            ["x=" + fixture("unbuffered")],
            [
                r"^ +print_int +\S+:\d+ +printf\(\"%d\", 42\) +34 32 +2$",
                r"^ +write\(1, 2 bytes, inside a call\) +34 32$",
                r"^ +write\(1, 2 bytes, inside a call\) +0d 0a$",
            ],
        ),
        (
            "the program's own environment, without the tracer's settings",
            ["x=" + fixture("environment")],
            [rf'^  wrote        "PYTHONPATH={re.escape(PYTHON_PATH)}\\n"$'],
        ),
        (
            "a crash",
            ["x=" + fixture("crash")],
            [
                r"^ +exit status +killed by SIGSEGV \(shell status 139\)$",
                r"^ +print_int +\S+:\d+ +printf\(\"%d\", 1\) +31 +1$",
            ],
        ),
        (
            "a null string",
            ["x=" + fixture("null_string")],
            [
                r"^ +print_str +\S+:\d+ +printf\(\"%s\", 0x0 \(unreadable\)\) +28 6e 75 6c 6c 29 +6$",
            ],
        ),
        (
            "a program that never ends",
            ["x=" + fixture("endless"), "--timeout", "2"],
            [
                r"^ +exit status +stopped by the job after 2\.\d s: the program had not ended \(--timeout\)$",
                r"^ +print_int +\S+:\d+ +printf\(\"%d\", 1\) +31 +1$",
            ],
        ),
        (
            "data-block stopped before main returned",
            ["--kit-dir", os.path.dirname(os.path.dirname(FIXTURES)), "--no-platforms", "--timeout", "0.01"],
            [
                r"^data-block  \(",
                r"^  exit status  stopped by the job after 0\.\d s: the program had not ended \(--timeout\)$",
                r"^  block        not read: the job stopped the program before main had returned "
                r"\(--timeout\)$",
            ],
        ),
        *(
            (
                f"bytes no call the job reads put on a stream, read by {reader}",
                ["x=" + fixture("untraced"), "--reader", reader],
                [
                    r"^  untraced     6 bytes on stdout that no traced call put there, before call 1's "
                    r"bytes: made by a function the job does not read, or before main  65 61 72 6c 79 0a$",
                    r"^  untraced     6 bytes on stdout that no traced call put there, between the bytes of "
                    r"calls 1 and 2: .*  74 77 6f 20 32 0a$",
                    # after call 3, fflush(stdout), which carried stdout's bytes.
                    r"^  untraced     32 bytes on stderr that no traced call put there, in a write after "
                    r"call 3: .*  66 6f 75 72 3a 20 .*$",
                    r"^ +write\(1, 22 bytes, inside a call\) .*\n +why +call 3, fflush, flushed the buffer$",
                ],
            )
            for reader in ("auto", "gdb")
        ),
        (
            "100,000 lines, bounded by the recorder",
            ["x=" + fixture("lines-100000")],
            [
                r"^ +bound +the first 100000 calls traced \(--max-calls\); "
                r"the program then ran untraced to its end: "
                r"\d+ more write\(2\) calls? followed, of all the run's 688890 bytes written",
                r"^ +wrote +\"0\\r\\n1\\r\\n.*\"… \(\d+ more characters\)$",
                r"^ +bytes +30 0d 0a 31 0d 0a .* \(688826 more bytes\)  \(688890 bytes\)$",
            ],
        ),
        (
            "100,000 lines, bounded by gdb",
            ["x=" + fixture("lines-100000"), "--reader", "gdb"],
            [
                r"^ +bound +the first 500 calls traced \(--max-calls\); "
                r"the program then ran untraced to its end: "
                r"\d+ more write\(2\) calls? followed, of all the run's 688890 bytes written",
                r"^ +wrote +\"0\\r\\n1\\r\\n.*\"… \(\d+ more characters\)$",
                r"^ +bytes +30 0d 0a 31 0d 0a .* \(688826 more bytes\)  \(688890 bytes\)$",
            ],
        ),
    ]

    def test_cases(self):
        for title, arguments, patterns in self.CASES:
            with self.subTest(title):
                done, seconds = job(*arguments)
                road_report.assert_shows(self, done, patterns)
                self.assertLess(seconds, 15)
                self.assertNotIn(b"Traceback", done.stderr)

    def test_a_debugger_that_fails_is_said_by_its_last_words(self):
        cases = [
            # (what the debugger does, the report's line)
            ("echo 'first words' >&2; echo 'last words' >&2; exit 1", "last words"),
            ("exit 3", "{gdb} ended with status 3"),
        ]
        with tempfile.TemporaryDirectory() as scratch:
            for number, (script, words) in enumerate(cases):
                with self.subTest(script=script):
                    failing = os.path.join(scratch, f"gdb-{number}")
                    with open(failing, "w", encoding="ascii") as stream:
                        stream.write(f"#!/bin/sh\n{script}\n")
                    os.chmod(failing, 0o755)
                    done, _ = road_report.run_job(
                        "--gdb", failing, "--reader", "gdb", "x=" + fixture("unbuffered")
                    )
                    shown = re.escape(words.format(gdb=failing))
                    # Nothing of the program could be read: the report says why, and so
                    # does the job's one line, with status 2.
                    self.assertEqual(done.returncode, 2, done.stderr)
                    self.assertRegex(
                        done.stdout.decode(), rf"(?m)^  calls        not read: gdb failed: {shown}$"
                    )
                    self.assertEqual(
                        done.stderr.decode(),
                        f"show-programs.py: x: nothing of it could be read: gdb failed: "
                        f"{words.format(gdb=failing)}\n",
                    )

    def test_input_from_a_file_keeps_every_byte(self):
        """A line with a NUL inside: fgets stores all of it, and its NUL."""
        with tempfile.NamedTemporaryFile() as given:
            given.write(b"5 ab\0cd\n")
            given.flush()
            for source, piped in ((given.name, None), ("-", b"5 ab\0cd\n")):
                with self.subTest(source=source):
                    done, _ = job("x=" + fixture("reads"), "--input-file", source, given=piped)
                    self.assertRegex(
                        done.stdout.decode(),
                        r"(?m)^ +read_str .* stored 20 61 62 00 63 64 0a 00 +the buffer$",
                    )

    def test_a_scratch_folder_with_a_space(self):
        with tempfile.TemporaryDirectory(prefix="with space ") as scratch:
            done, _ = job("x=" + fixture("unbuffered"), environment={**os.environ, "TMPDIR": scratch})
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(b'wrote        "42\\r\\n"', done.stdout)

    def test_a_stripped_program_s_calls_are_read_without_its_names(self):
        nameless = "  reader       the program is stripped: the kit's routines cannot be named"
        direct = r"an unnamed function called printf directly +printf\(\"n=%d\\n\", 42\) +6e 3d 34 32 0a +5$"
        kit_call = r"an unnamed function called printf directly +printf\(\"%d\", 42\) +34 32 +2$"
        untraced = (
            "  calls        not read: the program is stripped, and its routines cannot be found by name"
        )
        cases = [
            # (how it is built, the reader, what its report shows, what it does not)
            (["cc", "-s"], "auto", [direct, "^" + nameless], [untraced]),
            (["cc", "-s"], "gdb", [direct, "^" + nameless], [untraced]),
            (["cc", "-s", "-no-pie"], "gdb", [direct], [untraced]),
            (["strip"], "auto", [kit_call, "^" + nameless, "34 32 0d 0a"], ["print_int"]),
            (["strip"], "gdb", [kit_call, "^" + nameless], ["print_int"]),
            # A static program's C library lost its names too: it runs untraced.
            (["cc", "-s", "-static"], "auto", ["^" + untraced, r"wrote +\"n=42\\n\""], ["an unnamed"]),
        ]
        with tempfile.TemporaryDirectory() as scratch:
            source = os.path.join(scratch, "plain.c")
            with open(source, "w", encoding="ascii") as stream:
                stream.write('#include <stdio.h>\nint main(void) { printf("n=%d\\n", 42); return 0; }\n')
            for number, (made, reader, shown, unshown) in enumerate(cases):
                with self.subTest(made=made, reader=reader):
                    stripped = os.path.join(scratch, f"stripped-{number}")
                    if made[0] == "strip":
                        subprocess.run([*made, "-o", stripped, fixture("unbuffered")], check=True)
                    else:
                        subprocess.run([*made, "-o", stripped, source], check=True)
                    done, _ = job("x=" + stripped, "--reader", reader)
                    report = road_report.assert_shows(self, done, [f"(?m){line}" for line in shown])
                    for words in unshown:
                        self.assertNotIn(words, report)

    def test_a_closed_pipe_ends_the_job_quietly(self):
        command = [sys.executable, "-B", road_report.JOB, "--gdb", GDB, "x=" + fixture("lines-10000")]
        with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE) as process:
            process.stdout.readline()
            process.stdout.close()
            errors = process.stderr.read()
            process.wait(timeout=60)
        self.assertNotIn(b"Traceback", errors)


class JsonAgreesWithText(unittest.TestCase):
    """The same run drawn twice: the JSON document validates against its
    schema and holds the calls, bytes and writes the text shows."""

    def test_cases(self):
        with open(json_report.SCHEMA, encoding="utf-8") as stream:
            schema = json.load(stream)
        for name, given in (("reads", "12 hello\\nabc"), ("direct", ""), ("long_line", "")):
            with self.subTest(name):
                # gdb runs a program at the addresses of every run: the recorder's
                # runs, as a user's, at addresses of their own.
                arguments = ["x=" + fixture(name), "--input", given, "--reader", "gdb"]
                shown, _ = job(*arguments)
                drawn, _ = job(*arguments, "--format", "json")
                self.assertEqual(drawn.returncode, 0, drawn.stderr)
                document = json.loads(drawn.stdout)
                jsonschema.validate(document, schema)
                program = document["sections"][0]["programs"][0]
                report = shown.stdout.decode()
                self.assertIn(f"  bytes        {bytes.fromhex(program['out'])[:64].hex(' ')}", report)
                for call in program["trace"]["calls"]:
                    self.assertIsNotNone(call["line"], call)
                    made = rf"{re.escape(call['made_by'])} +{re.escape(call['line']['shown'])}"
                    self.assertRegex(report, rf"(?m)^    {made} +{re.escape(call['shown'][:60])}")
                writes = program["trace"]["writes"]
                total = sum(w["length"] for w in writes if w["descriptor"] in (1, 2))
                self.assertIn(f"{len(writes)} call{'' if len(writes) == 1 else 's'}, {total} bytes", report)


class Mistakes(unittest.TestCase):
    def test_each_mistake_is_one_plain_line_and_status_2(self):
        with tempfile.TemporaryDirectory() as scratch:
            plain = os.path.join(scratch, "plain")
            with open(plain, "w", encoding="ascii") as stream:
                stream.write("not a program\n")
            script = os.path.join(scratch, "script")
            with open(script, "w", encoding="ascii") as stream:
                stream.write("#!/bin/sh\necho hi\n")
            os.chmod(script, 0o755)
            foreign = os.path.join(scratch, "foreign")
            with open(foreign, "wb") as stream:  # the header of an ARM64 Linux program
                stream.write(b"\x7fELF\x02\x01\x01" + bytes(9) + b"\x02\x00\xb7\x00" + bytes(44))
            os.chmod(foreign, 0o755)
            source = os.path.join(scratch, "own.c")
            with open(source, "w", encoding="ascii") as stream:
                stream.write("int main(void) { return 0; }\n")
            # What the compiler's -c makes, its run bit set as a learner might.
            linkable = os.path.join(scratch, "own.o")
            subprocess.run(["cc", "-c", "-o", linkable, source], check=True)
            os.chmod(linkable, 0o755)
            cases = [
                (["x=/nonexistent/program"], "no such file"),
                ([f"x={scratch}"], "is a folder, not a program"),
                ([f"x={plain}"], "is not executable"),
                ([f"x={script}"], "is a script (/bin/sh), not a program built on the kit"),
                (
                    [f"x={foreign}"],
                    "for linux on aarch64, not for this machine; the preset linux-aarch64 runs it",
                ),
                ([f"x={linkable}"], f"{linkable} is an object file, not a program: link it"),
                (
                    # A preset's folder with no build in it, whatever the preset's own build holds.
                    ["--platform", "linux-i686", "--platform-dir", scratch, f"x={source}"],
                    "--platform linux-i686: not built: cmake --preset linux-i686 && "
                    "cmake --build --preset linux-i686, or run this with --build-platforms",
                ),
                ([fixture("reads")], "name a program as NAME=PATH"),
                (["--kit-dir", "/nonexistent"], "holds no two-numbers"),
                (["x=" + fixture("reads"), "--input", "C:\\temp\\x"], "is no escape"),
                (["x=" + fixture("reads"), "--input-file", "/nonexistent"], "--input-file: /nonexistent"),
                (
                    ["x=" + fixture("reads"), "--input-file", scratch],
                    f"--input-file: {scratch}: Is a directory",
                ),
                (["x=" + fixture("reads"), "--format", "xml"], "invalid choice: 'xml'"),
                (["x=" + fixture("reads"), "--max-calls", "-1"], "--max-calls"),
                (["--no-such-option"], "unrecognized arguments"),
            ]
            for arguments, words in cases:
                with self.subTest(arguments=arguments):
                    done, _ = job(*arguments)
                    errors = done.stderr.decode()
                    self.assertEqual(done.returncode, 2, errors)
                    self.assertEqual(len(errors.strip().splitlines()), 1, errors)
                    self.assertIn(words, errors)
        done = subprocess.run(
            [sys.executable, "-B", road_report.JOB, "--gdb", "/nonexistent/gdb", "x=/bin/true"],
            capture_output=True,
            text=True,
            check=False,
        )
        self.assertEqual((done.returncode, done.stderr.count("\n")), (2, 1), done.stderr)
        self.assertIn("--gdb: /nonexistent/gdb is no program here", done.stderr)


if __name__ == "__main__":
    if not GDB or not shutil.which(GDB):
        print("skipped: gdb not found; install Debian's gdb package")
        sys.exit(SKIP)
    unittest.main(argv=sys.argv[:1])
