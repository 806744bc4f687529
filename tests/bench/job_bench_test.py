#!/usr/bin/env python3
"""The main job's benchmark (bench/job_bench.py), its pure parts on tables of
cases: a call's cost and the job's ratios from a set of rows, the table and
the words drawn from them, and the section put between docs/performance.md's
markers with all else kept. Nothing is timed."""

import os
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "bench"))

import job_bench  # noqa: E402
from job_bench import Row  # noqa: E402

# 1,000 lines natively, every command measured; 1,000 under qemu, its two.
ROWS = [
    Row("default", 1000, "alone", "the program alone", 0.002, 1500),
    Row("default", 1000, "text", "the job, text", 0.402, 28000, job="text", short="the job's text"),
    Row("default", 1000, "json", "the job, JSON", 0.802, 56000, job="json", short="its JSON"),
    Row("default", 1000, "page", "the job, text and its page", 0.602, 56000, job="page", short="its page"),
    Row("default", 1000, "gdb", "the job, read by gdb", 1.002, 90000, job="gdb", short="the job read by gdb"),
    Row("default", 1000, "ltrace", "ltrace -e printf", 0.202, 2900, short="ltrace"),
    Row("default", 1000, "strace", "strace -e trace=write", skipped="strace is not installed"),
    Row("linux-aarch64", 1000, "alone", "qemu-aarch64 alone", 0.020, 16000),
    Row("linux-aarch64", 1000, "text", "the job, text", 0.420, 70000, job="text", short="the job's text"),
]
CONTEXT = {
    "date": "2027-01-02",
    "node": "vm",
    "machine": "x86_64",
    "nproc": 15,
    "load_start": (3.2, 2.8, 2.4),
    "load_end": (0.5, 0.4, 0.3),
    "python": "/usr/bin/python3",
    "python_version": "3.11.2",
    "tools": "ltrace version 0.7.3",
    "rounds": 3,
    "sizes": (1000,),
    "platform_sizes": (1000,),
    "quick": False,
    "note": "",
    "skipped": [("linux-s390x", "not built: cmake --preset linux-s390x")],
    "commands": [("the program alone", "PATH")],
}


class Arithmetic(unittest.TestCase):
    def test_a_calls_cost_is_the_time_beyond_the_programs_own_over_two_calls_a_line(self):
        cases = [
            ((0.402, 0.002, 1000), 200.0),
            ((1.002, 0.002, 100000), 5.0),
            ((0.002, 0.002, 1000), 0.0),
            ((0.001, 0.002, 1000), -0.5),
        ]
        for (seconds, alone, lines), expected in cases:
            with self.subTest(seconds=seconds, lines=lines):
                self.assertAlmostEqual(job_bench.per_call_us(seconds, alone, lines), expected)

    def test_a_ratio_is_the_jobs_time_over_the_rows(self):
        cases = [((0.4, 0.2), 2.0), ((0.4, 0.8), 0.5), ((None, 0.2), None), ((0.4, 0.0), None)]
        for (job, seconds), expected in cases:
            with self.subTest(job=job, seconds=seconds):
                found = job_bench.ratio(job, seconds)
                if expected is None:
                    self.assertIsNone(found)
                else:
                    self.assertAlmostEqual(found, expected)

    def test_each_row_is_figured_against_its_own_preset_and_size(self):
        found = {(row.preset, row.key): (cost, ratios) for row, cost, ratios in job_bench.figured(ROWS)}
        cases = [
            (("default", "alone"), None, {"text": 201.0, "json": 401.0, "page": 301.0, "gdb": 501.0}),
            (("default", "text"), 200.0, {}),
            (("default", "json"), 400.0, {}),
            (("default", "page"), 300.0, {}),
            (("default", "gdb"), 500.0, {}),
            (("default", "ltrace"), 100.0, {"text": 1.990, "json": 3.970, "page": 2.980, "gdb": 4.960}),
            (("default", "strace"), None, {}),
            (("linux-aarch64", "alone"), None, {"text": 21.0, "json": None, "page": None, "gdb": None}),
            (("linux-aarch64", "text"), 200.0, {}),
        ]
        for key, cost, ratios in cases:
            with self.subTest(key=key):
                got_cost, got_ratios = found[key]
                if cost is None:
                    self.assertIsNone(got_cost)
                else:
                    self.assertAlmostEqual(got_cost, cost)
                self.assertEqual(set(got_ratios), set(ratios))
                for kind, value in ratios.items():
                    if value is None:
                        self.assertIsNone(got_ratios[kind])
                    else:
                        self.assertAlmostEqual(got_ratios[kind], value, places=2)


class Section(unittest.TestCase):
    def test_the_table_has_a_line_a_row(self):
        lines = job_bench.table(ROWS).splitlines()
        self.assertEqual(len(lines), 2 + len(ROWS))
        cases = [
            (2, "| default | 1,000 | the program alone | 0.002 |  | 1,500 | 201 | 401 | 301 | 501 |"),
            (3, "| default | 1,000 | the job, text | 0.402 | 200.00 | 28,000 |  |  |  |  |"),
            (6, "| default | 1,000 | the job, read by gdb | 1.002 | 500.00 | 90,000 |  |  |  |  |"),
            (
                7,
                "| default | 1,000 | ltrace -e printf | 0.202 | 100.00 | 2,900 | 1.99 | 3.97 | 2.98 | 4.96 |",
            ),
            (
                8,
                "| default | 1,000 | strace -e trace=write "
                "| not measured: strace is not installed | | | | | | |",
            ),
            (9, "| linux-aarch64 | 1,000 | qemu-aarch64 alone | 0.020 |  | 16,000 | 21.0 |  |  |  |"),
        ]
        for index, line in cases:
            with self.subTest(index=index):
                self.assertEqual(lines[index], line)

    def test_the_summary_says_each_sizes_costs_a_call(self):
        self.assertEqual(
            job_bench.summary(ROWS).splitlines(),
            [
                "- 1,000 lines (2,000 calls) natively, a call beyond the program's own run: the job's text "
                "200.0 µs, its JSON 400.0 µs, its page 300.0 µs, the job read by gdb 500.0 µs, "
                "ltrace 100.0 µs. Read by gdb, a call costs 5.00 times ltrace's.",
                "- 1,000 lines (2,000 calls) on linux-aarch64, a call beyond the program's own run: "
                "the job's text 200.0 µs.",
            ],
        )

    def test_gdb_is_measured_up_to_its_sizes_and_further_with_full(self):
        gdb = next(command for command in job_bench.NATIVE_COMMANDS if command.key == "gdb")
        cases = [
            (1000, False, ""),
            (10000, False, ""),
            (100000, False, "the job read by gdb is measured up to 10,000 lines, 100,000 with --full"),
            (100000, True, ""),
            (1000000, True, "the job read by gdb is measured up to 100,000 lines"),
        ]
        for lines, full, why in cases:
            with self.subTest(lines=lines, full=full):
                self.assertEqual(gdb.why_not_at(lines, full), why)
        text = next(command for command in job_bench.NATIVE_COMMANDS if command.key == "text")
        self.assertEqual(text.why_not_at(1000000, False), "")

    def test_the_heading_names_the_interpreter_the_machine_and_its_load(self):
        text = job_bench.heading(CONTEXT)
        for words in (
            "/usr/bin/python3 (Python 3.11.2)",
            "nproc 15",
            "load 3.20 2.80 2.40 at the start",
            "Median of 3 rounds",
            "on the other presets 1,000",
            "the figures are noisy",
        ):
            with self.subTest(words=words):
                self.assertIn(words, text)
        idle = job_bench.heading({**CONTEXT, "load_start": (0.2, 0.2, 0.2), "quick": True, "rounds": 1})
        self.assertNotIn("noisy", idle)
        self.assertIn("One round", idle)
        self.assertIn("quick run", idle)

    def test_the_section_holds_the_table_the_commands_and_what_was_not_measured(self):
        text = job_bench.section(ROWS, CONTEXT)
        for words in (job_bench.table(ROWS), "- the program alone: `PATH`", "- linux-s390x: not built"):
            with self.subTest(words=words[:40]):
                self.assertIn(words, text)

    def test_the_section_goes_between_the_markers_and_nothing_else_changes(self):
        page = f"# Performance\n\nbefore\n\n{job_bench.BEGIN}\nold figures\n{job_bench.END}\n\nafter\n"
        once = job_bench.replaced(page, "new figures")
        self.assertEqual(
            once, f"# Performance\n\nbefore\n\n{job_bench.BEGIN}\nnew figures\n{job_bench.END}\n\nafter\n"
        )
        self.assertEqual(job_bench.replaced(once, "new figures"), once)
        with tempfile.NamedTemporaryFile("w", suffix=".md", delete=False, encoding="utf-8") as stream:
            stream.write(page)
        try:
            job_bench.update_docs("written", stream.name)
            with open(stream.name, encoding="utf-8") as written:
                self.assertEqual(written.read(), job_bench.replaced(page, "written"))
        finally:
            os.unlink(stream.name)

    def test_the_docs_have_the_markers_once_each(self):
        with open(job_bench.PAGE, encoding="utf-8") as stream:
            content = stream.read()
        self.assertEqual((content.count(job_bench.BEGIN), content.count(job_bench.END)), (1, 1))
        self.assertLess(content.index(job_bench.BEGIN), content.index(job_bench.END))

    def test_the_commands_are_shown_as_a_user_types_them(self):
        shown = {command.key: command.shown() for command in job_bench.NATIVE_COMMANDS}
        self.assertEqual(shown["alone"], "PATH")
        self.assertEqual(
            shown["text"], "python3 tools/show-programs.py x=PATH --no-platforms --max-calls 0 --timeout 3600"
        )
        self.assertTrue(shown["json"].endswith("--max-calls 0 --timeout 3600 --format json"))
        self.assertEqual(
            shown["uftrace"], "uftrace record --force -a -d DIR PATH && uftrace replay -a -d DIR"
        )
        self.assertEqual(shown["ltrace"], "ltrace -e printf PATH")
        self.assertTrue(shown["gdb"].endswith("--max-calls 0 --timeout 3600 --reader gdb"))

    def test_ratios_are_shown_to_three_figures(self):
        cases = [(None, ""), (0.123, "0.12"), (9.994, "9.99"), (12.34, "12.3"), (1991.13, "1,991")]
        for value, shown in cases:
            with self.subTest(value=value):
                self.assertEqual(job_bench.times_shown(value), shown)

    def test_sizes_are_read_with_or_without_separators(self):
        self.assertEqual(job_bench.parse_sizes("1000,10_000"), (1000, 10000))
        self.assertEqual(job_bench.parse_sizes(""), ())


if __name__ == "__main__":
    unittest.main()
