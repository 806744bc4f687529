#!/usr/bin/env python3
"""The main job on programs whose threads share standard output, and on C++
streams: each call's bytes are its own, whatever its conversions, the rows
come in the order their bytes entered the stream, and bytes the C++ library
hands the C library are rows under the program's own call.

    road_threads_test.py FIXTURE-DIR GDB"""

import json
import sys
import unittest

import road_report

FIXTURES, GDB = sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else ""


def traced(name: str, *arguments):
    """(the text report, the JSON report's one program) of a fixture's run."""
    program = f"x={FIXTURES}/road-{name}"
    shown, _ = road_report.run_job("--gdb", GDB, program, *arguments)
    drawn, _ = road_report.run_job("--gdb", GDB, program, "--format", "json", *arguments)
    return shown, json.loads(drawn.stdout)["sections"][0]["programs"][0]


def own_text(call: dict) -> bytes:
    """The bytes a call's arguments make, as the C library formats them."""
    if call["function"] == "puts":
        return call["arguments"][0]["text"].encode() + b"\n"
    value = call["arguments"][-1]["value"]
    if call["routine"] == "print_newline":
        return b"\r\n"
    conversion = call["arguments"][0]["text"]
    if conversion == "%p\n":
        return f"{value:#x}\n".encode()
    if conversion == "%.3f\n":
        return f"{value:.3f}\n".encode()
    if conversion == "%d\n":
        return f"{value}\n".encode()
    return str(value).encode()


class EachCallItsOwnBytes(unittest.TestCase):
    """(fixture, calls, threads making them, the made-by of each call)."""

    CASES = [
        ("threads-pointer", 60, 3, {"main::{lambda()#1} called printf directly"}),
        ("threads-fixed", 60, 3, {"main::{lambda()#1} called printf directly"}),
        ("threads-4", 80, 4, {"print_int", "print_newline"}),
        ("threads-8", 160, 8, {"print_int", "print_newline"}),
        # The lambda's last printf is a jump from std::thread's indirect call: its
        # row names no function, but it has its bytes.
        (
            "tail_call",
            4,
            2,
            {
                "main called puts directly",
                "main::{lambda()#1} called puts directly",
                "reached by a tail call from a function the job cannot name",
            },
        ),
    ]

    def test_cases(self):
        for name, count, thread_count, made_by in self.CASES:
            with self.subTest(name):
                shown, program = traced(name)
                self.assertEqual(shown.returncode, 0, shown.stderr)
                calls = program["trace"]["calls"]
                self.assertEqual(len(calls), count)
                self.assertEqual(len({call["thread"] for call in calls}), thread_count)
                self.assertEqual({call["made_by"] for call in calls}, made_by)
                for call in calls:
                    self.assertIsNotNone(call["produced"], call)
                    self.assertEqual(bytes.fromhex(call["produced"]), own_text(call), call)
                in_order = b"".join(bytes.fromhex(call["produced"]) for call in calls)
                self.assertEqual(in_order, bytes.fromhex(program["out"]))


class TailCalls(unittest.TestCase):
    """Calls entered by a jump at the end of a function, as -O2 makes them:
    each row names the function that jumped where the call before the
    return address leads to it, and says so plainly where it does not."""

    UNNAMED = "reached by a tail call from a function the job cannot name"
    HANOI = "(anonymous namespace)::hanoi(int, char, char, char)"
    MADE_BY = [
        # A signal handler's printf: its return address is the C library's
        # return from the signal, where no call precedes it.
        UNNAMED,
        # The inner hanoi's jump, returning into the outer after its call of hanoi.
        f"reached by a tail call from {HANOI}",
        f"{HANOI} called printf directly",
        # The outer hanoi's last call became a jump to itself, whose printf
        # then returns into main.
        f"reached by a tail call from {HANOI}",
        # A destructor's puts, which exit's indirect call reached.
        UNNAMED,
    ]

    def test_each_reader(self):
        for reader in ("auto", "gdb"):
            with self.subTest(reader):
                shown, program = traced("tail_calls", "--reader", reader)
                self.assertEqual(shown.returncode, 0, shown.stderr)
                calls = program["trace"]["calls"]
                self.assertEqual([call["made_by"] for call in calls], self.MADE_BY)
                self.assertEqual([call["tail_call"] for call in calls], [True, True, False, True, True])


class BytesNotToldApart(unittest.TestCase):
    def test_a_stream_another_thread_holds(self):
        """main's printf waits for a thread that holds standard output. gdb
        lets both threads run on, so neither call's bytes are told apart, and
        neither is shown another's; the recorder, inside the program, holds
        the stream's lock around each call and reads each call's own."""
        cases = [
            ("gdb", [None, None]),
            ("auto", ["held 2\n", "main 1\n"]),
        ]
        for reader, produced in cases:
            with self.subTest(reader=reader):
                shown, program = traced("threads_held", "--timeout", "20", "--reader", reader)
                self.assertEqual(shown.returncode, 0, shown.stderr)
                self.assertEqual(bytes.fromhex(program["out"]), b"held 2\nmain 1\n")
                self.assertEqual(program["ending"]["status"], 0)
                calls = program["trace"]["calls"]
                self.assertEqual(
                    [
                        (call["shown"], call["produced"] and bytes.fromhex(call["produced"]).decode())
                        for call in calls
                    ],
                    [('printf("held %d\\n", 2)', produced[0]), ('printf("main %d\\n", 1)', produced[1])],
                )


class CxxStreams(unittest.TestCase):
    """std::cout and std::cerr beside the kit's routines, the C++ library
    shared and linked into the program: each piece it hands the C library
    is a row under main's call into it."""

    PATTERNS = [
        r"^ +print_int +\S+:\d+ +printf\(\"%d\", 5\) +35 +1$",
        r"^ +main called std::__ostream_insert +\S+:\d+ +"
        r"fwrite\(0x[0-9a-f]+, 1, 4, stdout\) +73 75 6d 20 +4$",
        r"^ +main called std::basic_ostream::_M_insert +\S+:\d+ +fwrite\(0x[0-9a-f]+, 1, 1, stdout\) +37 +1$",
        r"^ +main called std::basic_ostream::put +\S+:\d+ +putc\('\\n', stdout\) +0a +10$",
        r"^ +main called fwrite directly +\S+:\d+ +fwrite\(0x[0-9a-f]+, 1, 2, stdout\) +63 0a +2$",
        r"^ +main called std::__ostream_insert +\S+:\d+ +"
        r"fwrite\(0x[0-9a-f]+, 1, 5, stderr\) +6f 6f 70 73 0a +5$",
        r"^ +print_int +\S+:\d+ +printf\(\"%d\", 6\) +36 +1$",
    ]

    def test_cases(self):
        for name in ("streams", "streams-static"):
            with self.subTest(name):
                shown, program = traced(name)
                road_report.assert_shows(self, shown, self.PATTERNS)
                calls = program["trace"]["calls"]
                on_stdout = [call for call in calls if "stderr" not in call["shown"]]
                in_order = b"".join(bytes.fromhex(call["produced"]) for call in on_stdout)
                self.assertEqual(in_order, bytes.fromhex(program["out"]))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
