#!/usr/bin/env python3
"""The main job on programs that die inside a call, write on descriptors of
their own, fork or exec (tests/learner-programs/): a table of cases says what each
report must show.

    road_processes_test.py FIXTURE-DIR GDB"""

import json
import os
import shutil
import sys
import unittest

import jsonschema
import road_report

from road.render import json_report

FIXTURES, GDB = sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else ""
SKIP = 77


def fixture(name: str) -> str:
    return os.path.join(FIXTURES, f"road-{name}")


def job(*arguments):
    return road_report.run_job("--gdb", GDB, *arguments)


class Reports(unittest.TestCase):
    """(what is traced, the job's arguments, what the report must show)."""

    CASES = [
        *(
            (
                f"a timer signal gdb passes without a stop, SIG{name}, read by {reader}",
                ["x=" + fixture("timer_signal"), "--reader", reader, "--", name],
                [rf"^ +exit status +killed by SIG{name} \(shell status {128 + number}\)$"],
            )
            for name, number in (("ALRM", 14), ("VTALRM", 26), ("PROF", 27))
            for reader in ("auto", "gdb")
        ),
        (
            "scanf given the int, not its address",
            ["x=" + fixture("fatal_scanf"), "--input", "5"],
            [
                r"^ +exit status +killed by SIGSEGV \(shell status 139\)$",
                r"^ +main called printf directly +\S+:\d+ +"
                r"printf\(\"number\? \"\) +6e 75 6d 62 65 72 3f 20 +8$",
                r"^ +main called scanf directly +\S+:\d+ +scanf\(\"%d\", 0x0\) "
                r"+no return: killed by SIGSEGV inside this call$",
            ],
        ),
        (
            "printf's %s given a number",
            ["x=" + fixture("fatal_printf")],
            [
                r"^ +main called puts directly +\S+:\d+ +puts\(\"first\"\) +66 69 72 73 74 0a +6$",
                r"^ +main called printf directly +\S+:\d+ +printf\(\"%s\\n\", 0x3039 \(unreadable\)\) "
                r"+no return: killed by SIGSEGV inside this call$",
            ],
        ),
        (
            "a file, by fprintf and write, and a descriptor made by dup2",
            ["x=" + fixture("files")],
            [
                r"^ +write\(2\), read where the C library writes: 4 calls, 30 bytes, "
                r"on descriptors 1, 3 and 9$",
                # Each write with why it came: fflush, write(2) itself, the exit.
                r"^ +write\(3, 8 bytes, inside a call\) +33 20 6c 69 6e 65 73 0a\n +why +call 3, fflush, "
                r"flushed the buffer$",
                r"^ +write\(3, 4 bytes\) +72 61 77 0a\n +why +after call 3, the last traced, by a function "
                r"the job does not read",
                r"^ +write\(9, 8 bytes\) +6f 6e 20 6e 69 6e 65 0a$",
                r"^ +write\(1, 10 bytes, after main had returned\) +74 6f 20 73 74 64 6f 75 74 0a\n +why +"
                r"the C library's flush at exit",
                # tmpfile's file has no name left: the system's words for it.
                r"^  buffering +stdout fully buffered \(\d+ bytes\); /\S+ \(deleted\) fully buffered",
            ],
        ),
        (
            "the same, bounded: the bound counts what the header counts",
            ["x=" + fixture("files"), "--max-calls", "1"],
            [
                r"^ +bound +the first 1 call traced \(--max-calls\); "
                r"the program then ran untraced to its end: "
                r"4 more write\(2\) calls followed, of all the run's 30 bytes written",
            ],
        ),
        (
            "standard output closed, then printed to",
            ["x=" + fixture("closed_stdout")],
            [
                r"^ +write\(2\), read where the C library writes: 2 calls, 10 bytes$",
                r"^ +write\(1, 16 bytes, after main had returned\) failed: EBADF +77 72 69 74",
                r"^ +write\(2, 10 bytes, inside a call\) +6f 6e 20 73 74 64 65 72 72 0a$",
            ],
        ),
        *(
            (
                f"a pipe's reader gone: its last write fails and SIGPIPE ends the program, {reader}",
                ["x=" + fixture("broken_pipe"), "--reader", reader, "--max-calls", "0"],
                [
                    r"^ +exit status +killed by SIGPIPE \(shell status 141\)$",
                    r"^ +main called fprintf directly +\S+:\d+ +fprintf\(0x[0-9a-f]+, \"line %d\\n\", \d+\) "
                    r"+no return: killed by SIGPIPE inside this call$",
                    # The failed write is the last, with the bytes it was asked to write.
                    r"^ +write\(\d+, 4096 bytes, inside a call\) failed: EPIPE +[0-9a-f ]+ … "
                    r"\(\d+ more bytes\)\n +why +the buffer was full \(4096 bytes\), in call \d+, fprintf\n"
                    r" +fork +the program made 1 child process",
                ],
            )
            for reader in ("auto", "gdb")
        ),
        (
            "a fork: parent and child print",
            ["x=" + fixture("fork")],
            [
                r'^ +wrote +"parent 1\\nchild 2\\nchild again\\nchild ended 3\\n"$',
                r"^ +main called printf directly +\S+:\d+ +printf\(\"child ended %d\\n\", 3\)",
                r"^ +write\(2\), read where the C library writes: 2 calls, 23 bytes$",
                r"^ +fork +the program made 1 child process, which ran untraced: its calls are not shown$",
                r"^ +untraced +the kernel counted 1 more write\(2\) call, 20 bytes, beyond those above "
                r"\(a child's once the program has waited for it\)$",
            ],
        ),
        (
            "an exec of a shell that exits 5",
            ["x=" + fixture("exec_shell")],
            [
                r'^ +wrote +"before 1\\nhi\\n"$',
                r"^ +exit status +5$",
                r"^ +exec +the program became /\S+, which ran untraced to its end$",
                r"^ +untraced +the kernel counted 1 more write\(2\) call, 3 bytes, beyond those above$",
            ],
        ),
        (
            "an exec of /bin/echo",
            ["x=" + fixture("exec_echo")],
            [
                r'^ +wrote +"before echo\\nhello from echo\\n"$',
                r"^ +exit status +0$",
                r"^ +exec +the program became /\S*echo, which ran untraced to its end$",
                r"^ +untraced +the kernel counted 1 more write\(2\) call, 16 bytes, beyond those above$",
            ],
        ),
        *(
            (
                f"an exec with bytes still buffered, read by {reader}",
                ["x=" + fixture("exec_lost"), "--reader", reader],
                [
                    r'^ +wrote +"from echo\\n"$',
                    r"^ +write\(2\), read where the C library writes: 0 calls, 0 bytes$",
                    r"^ +lost +6 bytes on stdout still in the C library's buffer were lost "
                    r"when the program became /\S*echo +6c 6f 73 74 20 37$",
                ],
            )
            for reader in ("auto", "gdb")
        ),
        *(
            (
                f"standard output reopened by freopen, then standard error's by dup2, read by {reader}",
                ["x=" + fixture("reopened"), "--reader", reader],
                [
                    r'^ +wrote +"to the terminal\\n"$',
                    r"^ +reopened +once call 2 had returned, standard output \(descriptor 1\) went to "
                    r"another file: the 14 bytes written on it from then on are not among the bytes "
                    r'"wrote" shows$',
                    r"^ +reopened +once call 4 had returned, standard output \(descriptor 1\) went to "
                    r"standard error's file: the 10 bytes written on it from then on are among the bytes "
                    r'"stderr" shows$',
                    # stderr's file holds those bytes: none are untraced.
                    r"\A(?![\s\S]*in stderr's file)",
                ],
            )
            for reader in ("auto", "gdb")
        ),
        *(
            (
                f"standard output closed, read by {reader}",
                ["x=" + fixture("closed_stdout"), "--reader", reader],
                [
                    r"^ +reopened +before any call, standard output \(descriptor 1\) was closed: what is "
                    r"written on it from then on reaches no file$",
                ],
            )
            for reader in ("auto", "gdb")
        ),
        (
            "an address printed, read by gdb: its addresses are not a plain run's",
            ["x=" + fixture("address"), "--reader", "gdb"],
            [r"^  addresses    under gdb addresses are not randomised: a plain run prints other addresses$"],
        ),
        (
            "an address printed, read by the recorder: a plain run's",
            ["x=" + fixture("address")],
            [r"^  calls, read by the recorder", r"\A(?![\s\S]*not randomised)"],
        ),
        *(
            (
                f"{what} is no address, read by gdb: no word of addresses",
                ["x=" + fixture(name), "--reader", "gdb", "--input", "5"],
                [r"^  calls, read by gdb", r"\A(?![\s\S]*not randomised)"],
            )
            for what, name in (
                ("a number passed for a string", "fatal_printf"),
                ("a null pointer", "fatal_scanf"),
            )
        ),
        (
            "an exec that found the buffer flushed loses nothing",
            ["x=" + fixture("exec_echo"), "--reader", "gdb"],
            [r"^ +exec +the program became /\S*echo, which ran untraced to its end\n +untraced "],
        ),
        (
            "a run that ended well: every call returned, putc entered through its stub once",
            ["x=" + fixture("direct")],
            [
                r"^ +main called putc directly +\S+:\d+ +putc\('!', stdout\) +21 +33$",
                r"^ +print_newline +\S+:\d+ +printf\(\"%s\", cNewLine \"\\r\\n\"\) +0d 0a +2\n"
                r"  buffering +stdout fully buffered \(\d+ bytes\); stderr unbuffered\n  write\(2\)",
            ],
        ),
    ]

    def test_cases(self):
        for title, arguments, patterns in self.CASES:
            with self.subTest(title):
                done, _ = job(*arguments)
                road_report.assert_shows(self, done, patterns)
                self.assertNotIn(b"Traceback", done.stderr)


class Json(unittest.TestCase):
    """The same runs as one document: it validates, and holds the call that
    did not return, the failed write and the exec."""

    def test_cases(self):
        with open(json_report.SCHEMA, encoding="utf-8") as stream:
            schema = json.load(stream)
        cases = [
            (
                "fatal_scanf",
                lambda trace: [(c["returned"], c["signal"]) for c in trace["calls"]],
                [(True, ""), (False, "SIGSEGV")],
            ),
            (
                "closed_stdout",
                lambda trace: [(w["descriptor"], w["written"], w["error"]) for w in trace["writes"]],
                [(2, 10, ""), (1, 0, "EBADF")],
            ),
            ("exec_echo", lambda trace: len(trace["executed"]), 1),
        ]
        for name, read, expected in cases:
            with self.subTest(name):
                done, _ = job("x=" + fixture(name), "--input", "5", "--format", "json")
                document = json.loads(done.stdout)
                jsonschema.validate(document, schema)
                self.assertEqual(read(document["sections"][0]["programs"][0]["trace"]), expected)


if __name__ == "__main__":
    if not GDB or not shutil.which(GDB):
        print("skipped: gdb not found; install Debian's gdb package")
        sys.exit(SKIP)
    unittest.main(argv=sys.argv[:1])
