#!/usr/bin/env python3
"""The page in headless Chromium, opened from disk, as the job makes it from
real runs: the kit's programs (two-numbers and data-block among them), a
threaded fixture, a run of 10,000 calls and a program whose output is
markup; and of a hand-built run of more calls and writes than a table
holds. Choosing a call marks exactly its bytes and the writes that carried
them; the arrow keys step call by call and the step shows what stdout's
buffer holds and what has reached the system, as the JSON report of the
same run says; a step past a table's window of rows, by the buttons, the
keys, the address or a byte, draws the rows that hold it as the text
report words them, the step's alone marked; the block's changed cells are
those the text report marks; the markup adds no element and runs nothing;
a call that never returned and a run that went on untraced are worded as
the text report words them; without the script the dumps show and the
legend does not; nothing is fetched and nothing is logged as an error.
A write is marked in the step it happens and said there; standard
input's strip leaves scanf's line break for fgets; a file's strip marks
its writes at their step; the console draws a terminal's screen, obeying
only line breaks, carriage returns and tabs; the source pane marks the
step's line; a program's two runs switch by their tabs; the dump is a
line each 16 bytes without the script and in print; the page never
scrolls sideways at 390, 1366 or 1920 pixels, and its first screen leads
with the console, the strips and the source.
Each test leaves a screenshot behind.

    road_page_browser_test.py FIXTURE-DIR GDB [SCREENSHOT-DIR]

FIXTURE-DIR is build/default/tests/learner-programs; the kit's programs are those of
the build two folders up. The screenshots go to SCREENSHOT-DIR, by default
page-screenshots beside the fixtures."""

import dataclasses
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from dataclasses import replace

from road import model
from road.render.page import tables
from road.model import protocol
from road.render.page import write as write_page

FIXTURES = os.path.abspath(sys.argv[1]) if len(sys.argv) > 1 else ""
GDB = sys.argv[2] if len(sys.argv) > 2 else ""
SHOTS = sys.argv[3] if len(sys.argv) > 3 else os.path.join(FIXTURES, "page-screenshots")
KIT = os.path.dirname(os.path.dirname(FIXTURES))
JOB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "show-programs.py")
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
CHROMEDRIVER = shutil.which("chromedriver") or "/usr/bin/chromedriver"
SKIP = 77
DRAWN = tables.ROWS_DRAWN

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    webdriver = None

# What each page is made of: the job's arguments after the gdb and the build.
PAGES = {
    "kit": ["--no-platforms"],
    "threads": ["threads=" + os.path.join(FIXTURES, "road-threads"), "--no-platforms"],
    "lines": [
        "lines=" + os.path.join(FIXTURES, "road-lines-10000"),
        "--max-calls",
        "10000",
        "--no-platforms",
    ],
    "injection": ["injection=" + os.path.join(FIXTURES, "road-injection"), "--no-platforms"],
    "fatal": ["fatal=" + os.path.join(FIXTURES, "road-fatal_printf"), "--no-platforms"],
    "bound": [
        "lines=" + os.path.join(FIXTURES, "road-lines-10000"),
        "--max-calls",
        "50",
        "--no-platforms",
    ],
    "reads": ["c=" + os.path.join(FIXTURES, "road-conversions"), "--input", "12 hello\\n", "--no-platforms"],
    "closed": ["closed=" + os.path.join(FIXTURES, "road-closed_stdout"), "--no-platforms"],
    "files": ["files=" + os.path.join(FIXTURES, "road-files"), "--no-platforms"],
    "scanf": ["scanf=" + os.path.join(FIXTURES, "road-reads"), "--input", "41\\nBob\\n", "--no-platforms"],
}
# The first contentful paint's time, once the browser has recorded it.
FIRST_PAINT = """
var done = arguments[arguments.length - 1];
new PerformanceObserver(function (list) {
  var paint = list.getEntriesByName("first-contentful-paint")[0];
  if (paint) done(paint.startTime);
}).observe({type: "paint", buffered: true});
"""
MADE = {}  # page -> (its file, the JSON report of the same run)
TOLD = {}  # page -> the calls' rows of the text report of the same run
BROWSER = []


def job(*arguments) -> subprocess.CompletedProcess:
    done = subprocess.run(
        [sys.executable, "-B", JOB, "--gdb", GDB, "--kit-dir", KIT, *arguments],
        capture_output=True,
        check=False,
    )
    if done.returncode != 0:
        raise AssertionError(f"the job failed: {done.stderr.decode(errors='replace')}")
    return done


def made(name: str) -> tuple:
    """The page's file and the JSON report of the run it draws, made once."""
    if name not in MADE:
        path = os.path.join(SCRATCH.name, f"{name}.html")
        done = job(*PAGES[name], "--format", "json", "--html", path)
        MADE[name] = (path, json.loads(done.stdout))
    return MADE[name]


def program(document, name: str) -> dict:
    return next(p for p in document["sections"][0]["programs"] if p["name"] == name)


def on_stdout(call) -> bool:
    streams = [a["name"] for a in call["arguments"] if a["kind"] == "stream"]
    return not call["reads"] and (
        streams == ["stdout"] or (not streams and call["function"] in ("printf", "puts", "putchar"))
    )


def expected_buffer(report, step: int) -> str:
    """What the JSON report says stdout's C library held once call `step`
    had returned: the bytes the calls had put on stdout that no write
    before that step had carried."""
    calls = report["trace"]["calls"][:step]
    stream = bytes.fromhex("".join(c["produced"] for c in calls if on_stdout(c)))
    writes = [w for w in report["trace"]["writes"] if w["descriptor"] == 1 and w["calls_before"] < step]
    return stream[sum(w["written"] for w in writes) :].hex(" ")


def text_marks(report_text: str) -> set:
    """The offsets of the block's bytes the text report marks changed, [xx]."""
    marked = set()
    for line in report_text.splitlines():
        columns = line.strip().split("  ")
        columns = [c.strip() for c in columns if c.strip()]
        if len(columns) >= 6 and columns[0][:1] == "L" and columns[0][1:].isdigit() and columns[1].isdigit():
            after = columns[5].split()
            marked |= {int(columns[1]) + i for i, token in enumerate(after) if token.startswith("[")}
    return marked


class Page(unittest.TestCase):
    def open(self, name: str, address: str = ""):
        path, document = made(name)
        self.browser.get("file://" + path + address)
        self.browser.get_log("browser")  # the loads' own, read in test_nothing_fetched
        return document

    @property
    def browser(self):
        return BROWSER[0]

    def shoot(self, name: str):
        os.makedirs(SHOTS, exist_ok=True)
        self.browser.save_screenshot(os.path.join(SHOTS, f"{name}.png"))

    def section(self, key: str):
        return self.browser.find_element(By.ID, key)

    def script(self, code: str, *arguments):
        return self.browser.execute_script(code, *arguments)

    def wait_for(self, check):
        return WebDriverWait(self.browser, 10).until(lambda _: check())


class ChoosingACall(Page):
    """(page, program, the step the address shows first, call, the offsets
    of its bytes on stdout's strip, the writes that happen in its step):
    a write that carried the call's bytes later is not marked yet."""

    CASES = [
        ("kit", "two-numbers", 0, 3, range(4, 6), set()),
        ("kit", "two-numbers", 0, 2, range(2, 4), set()),
        ("threads", "threads", 0, 25, range(48, 49), set()),
        ("injection", "injection", 0, 1, range(0, 82), set()),
        # A full buffer written inside the call: the rest of its bytes went out later.
        ("lines", "lines", 1680, 1683, range(4095, 4098), {"1"}),
    ]

    def chosen(self, key: str) -> tuple:
        section = self.section(key)
        cells = section.find_elements(By.CSS_SELECTOR, '.strip[data-strip="0"] .cell.k')
        rows = section.find_elements(By.CSS_SELECTOR, "table.writes tr.marked")
        return sorted(int(c.get_attribute("data-i")) for c in cells), {
            r.get_attribute("data-write") for r in rows
        }

    def test_cases(self):
        for page, key, first, call, offsets, writes in self.CASES:
            with self.subTest(f"{key}: call {call}"):
                self.open(page, f"#{key}/{first}")
                row = self.section(key).find_element(
                    By.XPATH, f".//table[@class='calls']/tbody/tr[td[1]='{call}']"
                )
                self.script("arguments[0].scrollIntoView({block: 'center'})", row)
                row.find_elements(By.TAG_NAME, "td")[0].click()
                self.wait_for(lambda: self.chosen(key)[0] == list(offsets))
                self.assertEqual(self.chosen(key), (list(offsets), writes))
                self.assertEqual(row.get_attribute("aria-current"), "step")
                self.assertTrue(self.browser.current_url.endswith(f"#{key}/{call}"))
                self.shoot(f"{key}-call-{call}")

    def test_choosing_a_byte_chooses_its_call(self):
        self.open("kit", "#two-numbers/0")
        cell = self.section("two-numbers").find_element(By.CSS_SELECTOR, '.strip .cell[data-i="7"]')
        cell.click()
        self.assertEqual(self.chosen("two-numbers"), ([6, 7], set()))
        self.assertTrue(self.browser.current_url.endswith("#two-numbers/4"))

    def test_the_strip_s_keys_move_the_chosen_byte(self):
        """On a strip, the arrows move the chosen byte a byte left or
        right, Home and End to the first and the last; its call is chosen."""
        self.open("kit", "#two-numbers/0")
        box = self.section("two-numbers").find_element(By.CSS_SELECTOR, '.strip[data-strip="0"]')
        box.find_element(By.CSS_SELECTOR, '.cell[data-i="2"]').click()
        cases = [
            (Keys.ARROW_RIGHT, [2, 3], 2),
            (Keys.ARROW_RIGHT, [4, 5], 3),
            (Keys.ARROW_LEFT, [2, 3], 2),
            (Keys.END, [6, 7], 4),
            (Keys.HOME, [0, 1], 1),
        ]
        for key, offsets, step in cases:
            box.send_keys(key)
            self.wait_for(lambda: self.chosen("two-numbers")[0] == offsets)
            self.assertTrue(self.browser.current_url.endswith(f"#two-numbers/{step}"))


STRIP_CELLS = """
return Array.prototype.map.call(arguments[0].querySelectorAll('.strip[data-strip="0"] .cell'), function (c) {
  return [Number(c.dataset.i), c.classList.contains("q")];
});
"""


class TheWritesOfAStep(Page):
    """(page, program, step, the writes marked on the table, the offsets
    under a thick bracket on stdout's strip, what the step says happened):
    a write is marked in the step it happens, and said."""

    CASES = [
        ("kit", "two-numbers", 1, set(), set(), ""),
        ("kit", "two-numbers", 4, set(), set(), ""),
        (
            "kit",
            "two-numbers",
            5,
            {"1"},
            set(range(8)),
            "Write 1 carried 8 bytes to the system after main had returned: the C library's flush at exit "
            "wrote out what the buffer still held.",
        ),
        (
            "lines",
            "lines",
            1683,
            {"1"},
            list(range(4096)),
            "Write 1 carried 4096 bytes to the system inside call 1683: the buffer was full (4096 bytes), in "
            "call 1683, printf.",
        ),
        # The step after: the write that came in the step before is marked no longer.
        ("lines", "lines", 1684, set(), [], ""),
    ]

    def test_cases(self):
        for page, key, step, writes, thick, words in self.CASES:
            with self.subTest(f"{key}/{step}"):
                self.open(page, f"#{key}/{step}")
                section = self.section(key)
                rows = section.find_elements(By.CSS_SELECTOR, "table.writes tr.marked")
                self.assertEqual({r.get_attribute("data-write") for r in rows}, writes)
                # The cells drawn, those in view: each under a thick bracket or not.
                cells = self.script(STRIP_CELLS, section)
                self.assertTrue(cells)
                self.assertEqual([i for i, bold in cells if bold], [i for i, _ in cells if i in thick])
                said = section.find_element(By.CSS_SELECTOR, ".step-writes").get_attribute("textContent")
                self.assertEqual(said, words)


@dataclasses.dataclass(frozen=True)
class CausedWrite(model.Write):
    """A write as the model will give it, with why it came."""

    cause: str = ""


def hand_made_page(name: str, reports) -> str:
    path = os.path.join(SCRATCH.name, f"{name}.html")
    with open(path, "w", encoding="utf-8") as stream:
        write_page(
            model.JobReport((model.Section("default", "this machine", "gdb", "", tuple(reports)),)), stream
        )
    return path


class TheCauseOfAWrite(Page):
    def test_the_step_says_why_its_write_came_where_the_data_has_it(self):
        call = protocol.Call(
            1,
            "printf",
            "printf",
            "print_str",
            "main",
            (),
            4,
            produced=b"abcd",
            buffering="full",
            buffer_size=4,
        )
        writes = (
            model.Write(1, b"abcd", 0, 1, True, False, calls_before=0),
            model.Write(1, b"e", 0, 1, False, True, calls_before=2),
        )
        calls = (call, replace(call, produced=b"e", result=1))
        trace = model.Trace(calls=calls, writes=writes, complete=True, status=0)
        found = model.ProgramReport("caused", "/tmp/caused", "default", b"abcde", b"", model.Ending(0), trace)
        path = hand_made_page("caused", [found])
        for step, said in (
            (
                1,
                "Write 1 carried 4 bytes to the system inside call 1: the buffer was full (4 bytes), "
                "in call 1, printf.",
            ),
            (2, ""),
            (
                3,
                "Write 2 carried 1 byte to the system after main had returned: the C library's flush at exit "
                "wrote out what the buffer still held.",
            ),
        ):
            with self.subTest(step=step):
                self.browser.get("about:blank")
                self.browser.get(f"file://{path}#caused/{step}")
                words = self.section("caused").find_element(By.CSS_SELECTOR, ".step-writes")
                self.assertEqual(words.get_attribute("textContent"), said)


# Each drawn cell of standard input's strip: its offset and its marks.
INPUT_CELLS = """
var cells = arguments[0].querySelectorAll('.strip[data-strip="input"] .cell');
return Array.prototype.map.call(cells, function (c) {
  var marks = ["ta", "le", "k", "n"].filter(function (name) { return c.classList.contains(name); });
  return [Number(c.dataset.i), marks.join(" ")];
});
"""


class TheInputStrip(Page):
    """(step, each byte of standard input's marks, what the state says is
    left): reads.cpp given "41\\nBob\\n": scanf's %d takes 41 and leaves the
    line break, fgets takes it at the next step, then %c a byte a step."""

    CASES = [
        (0, ["le"] * 7, "7 bytes: 34 31 0a 42 6f 62 0a"),
        (1, ["ta k", "ta k"] + ["le"] * 5, "5 bytes: 0a 42 6f 62 0a"),
        (2, ["ta", "ta", "ta k"] + ["le"] * 4, "4 bytes: 42 6f 62 0a"),
        (4, ["ta"] * 3 + ["ta k"] + ["le"] * 3, "3 bytes: 6f 62 0a"),
        (12, ["ta"] * 7, "none"),
    ]

    def test_cases(self):
        for step, marks, left in self.CASES:
            with self.subTest(step=step):
                self.browser.get("about:blank")
                self.open("scanf", f"#scanf/{step}")
                section = self.section("scanf")
                self.assertEqual([m for _, m in self.script(INPUT_CELLS, section)], marks)
                state = section.find_element(By.CSS_SELECTOR, 'dd.input[data-stream="stdin"]')
                self.assertEqual(state.get_attribute("textContent"), left)
                self.shoot(f"scanf-input-{step}")

    def test_choosing_the_left_line_break_steps_to_the_read_that_takes_it(self):
        self.open("scanf", "#scanf/1")
        self.section("scanf").find_element(
            By.CSS_SELECTOR, '.strip[data-strip="input"] .cell[data-i="2"]'
        ).click()
        self.assertTrue(self.browser.current_url.endswith("#scanf/2"))
        words = self.section("scanf").find_elements(By.CSS_SELECTOR, ".byte-words")[0].text
        self.assertEqual(words, "stdin byte 2: 0a \\n; taken by call 2")


# Each drawn cell of a strip: its offset and whether it is in the buffer, has
# reached the system, or is under a thick bracket.
CELLS_OF = """
var cells = arguments[0].querySelectorAll('.strip[data-strip="' + arguments[1] + '"] .cell');
return Array.prototype.map.call(cells, function (c) {
  return ["b", "r", "q"].filter(function (name) { return c.classList.contains(name); }).join(" ");
});
"""


class AFilesStrip(Page):
    """(step, descriptor 3's cells' marks, its buffer line): files.cpp's
    fprintf to a tmpfile, its fflush, whose write is marked at its step,
    and its own write(2) on its descriptor, which comes after the last
    call: marked at the run's end, never before."""

    CASES = [
        (1, [""] * 12, "empty"),
        (2, ["b"] * 8 + [""] * 4, "8 bytes: 33 20 6c 69 6e 65 73 0a"),
        # The 4 bytes of write(2) no traced call put there may have entered
        # the buffer any time after the fprintf: from fflush's step on, the
        # buffer is not known.
        (3, ["r q"] * 8 + [""] * 4, "not known"),
        (4, ["r"] * 8 + ["r q"] * 4, "not known"),
    ]

    def test_cases(self):
        for step, marks, buffer in self.CASES:
            with self.subTest(step=step):
                self.browser.get("about:blank")
                self.open("files", f"#files/{step}")
                section = self.section("files")
                caption = section.find_elements(By.TAG_NAME, "figcaption")[1].text
                # tmpfile's file, named as the system names it, which has no name left
                self.assertRegex(caption, r"^/\S+ \(deleted\) \(the FILE at 0x")
                self.assertEqual(self.script(CELLS_OF, section, "1"), marks)
                line = section.find_element(By.CSS_SELECTOR, 'dd.buffer[data-stream$="(deleted)"]')
                self.assertTrue(line.get_attribute("textContent").startswith(buffer), line.text)
                self.shoot(f"files-{step}")


def console_page() -> str:
    """A run whose bytes a terminal would obey: an escape sequence, a
    carriage return, a tab, markup, and standard error's bytes between."""
    err = protocol.Argument("stream", address=0x1000, name="stderr")
    out = b"\x1b[31mred\x1b[0m <b>x</b>\nabc\rX\tY\n"
    calls = (
        protocol.Call(1, "fputs", "fputs", "", "main", (err,), 1, produced=b"oops\n"),
        protocol.Call(1, "printf", "printf", "print_str", "main", (), len(out), produced=out),
    )
    writes = (
        model.Write(2, b"oops\n", 0, 1, True, False, calls_before=0),
        model.Write(1, out, 0, 1, False, True, calls_before=2),
    )
    trace = model.Trace(calls=calls, writes=writes, complete=True, status=0)
    return hand_made_page(
        "console",
        [model.ProgramReport("console", "/tmp/console", "default", out, b"oops\n", model.Ending(0), trace)],
    )


@dataclasses.dataclass(frozen=True)
class AtATerminal(model.ProgramReport):
    """A report as the model will give a run at a terminal."""

    terminal: bool = True


def terminal_page() -> str:
    """A prompt, then a line typed at it, read by scanf's %d then fgets."""
    stdin = protocol.Argument("stream", address=0x1000, name="stdin")
    calls = (
        protocol.Call(1, "printf", "printf", "print_str", "main", (), 5, produced=b"Age? "),
        protocol.Call(
            1,
            "scanf",
            "scanf",
            "read_int",
            "main",
            (),
            1,
            reads=True,
            stored=b"\x29\0\0\0",
            input_from=0,
            input_to=2,
        ),
        protocol.Call(
            1,
            "fgets",
            "fgets",
            "read_str",
            "main",
            (stdin,),
            1,
            reads=True,
            stored=b"\n\0",
            input_from=2,
            input_to=3,
        ),
    )
    writes = (model.Write(1, b"Age? ", 0, 1, True, False, calls_before=1),)
    trace = model.Trace(calls=calls, writes=writes, complete=True, status=0)
    found = AtATerminal(
        "typed", "/tmp/typed", "default", b"Age? ", b"", model.Ending(0), trace, input=b"41\n"
    )
    return hand_made_page("typed", [found])


class TheConsole(Page):
    """(page, program, step, the console's text): as a terminal draws it,
    obeying only line breaks, carriage returns and tabs."""

    CASES = [
        ("kit", "two-numbers", 4, ""),
        ("kit", "two-numbers", 5, "10\n20\n"),
        ("console", "console", 1, "oops\n"),
        ("console", "console", 3, "oops\n\u241b[31mred\u241b[0m <b>x</b>\nXbc     Y\n"),
        ("typed", "typed+terminal", 1, ""),
        ("typed", "typed+terminal", 2, "Age? 41\n"),
        ("typed", "typed+terminal", 3, "Age? 41\n"),
    ]

    def test_cases(self):
        pages = {"console": console_page(), "typed": terminal_page()}
        for page, key, step, shown in self.CASES:
            with self.subTest(f"{key}/{step}"):
                self.browser.get("about:blank")
                self.browser.get(f"file://{pages[page] if page in pages else made(page)[0]}#{key}/{step}")
                screen = self.section(key).find_element(By.CSS_SELECTOR, "pre.console")
                self.assertEqual(screen.get_attribute("textContent"), shown)
                tags = self.script(
                    "return Array.prototype.map.call(arguments[0].querySelectorAll('*'), function (e) {"
                    " return e.tagName; })",
                    screen,
                )
                self.assertEqual(set(tags) - {"SPAN"}, set())
                self.shoot(f"console-{key}-{step}")


SOURCE_LINES = [
    "int main() {",
    '    print_str(); // </script><img src=x onerror="window.injected=3">',
    "    print_str();",
    "}",
]


def source_page(lined: bool = True) -> str:
    """A program of four calls, three of which name their line of
    lined.cpp; with lined False, none does."""
    source = os.path.join(SCRATCH.name, "lined.cpp")
    with open(source, "w", encoding="utf-8") as stream:
        stream.write("\n".join(SOURCE_LINES) + "\n")
    call = protocol.Call(1, "printf", "printf", "print_str", "main", (), 1, produced=b"a")
    lines = (2, 3, 0, 3) if lined else (0, 0, 0, 0)
    calls = tuple(replace(call, source=source if line else "", line=line) for line in lines)
    writes = (model.Write(1, b"aaaa", 0, 1, False, True, calls_before=4),)
    trace = model.Trace(calls=calls, writes=writes, complete=True, status=0)
    name = "lined" if lined else "unlined"
    found = model.ProgramReport(name, f"/tmp/{name}", "default", b"aaaa", b"", model.Ending(0), trace)
    return hand_made_page(name, [found])


# The source pane's lines: each one's text, whether it is marked, its button's words.
SOURCE_ROWS = """
return Array.prototype.map.call(arguments[0].querySelectorAll(".source li"), function (row) {
  var button = row.querySelector("button");
  var text = row.querySelector("code").textContent;
  return [text, row.classList.contains("now"), button ? button.textContent : ""];
});
"""


class TheSourcePane(Page):
    """(step, the line marked): the step's call's line, none where the call has none."""

    CASES = [(0, None), (1, 2), (2, 3), (3, None), (4, 3), (5, None)]

    def test_cases(self):
        path = source_page()
        for step, line in self.CASES:
            with self.subTest(step=step):
                self.browser.get("about:blank")
                self.browser.get(f"file://{path}#lined/{step}")
                rows = self.script(SOURCE_ROWS, self.section("lined"))
                self.assertEqual([text for text, _, _ in rows], SOURCE_LINES)
                self.assertEqual([n for n, (_, now, _) in enumerate(rows, 1) if now], [line] if line else [])
                self.assertEqual([button for _, _, button in rows], ["", "call 1", "2 calls from 2", ""])
        self.assertEqual(self.script("return typeof window.injected"), "undefined")
        self.section("lined").find_elements(By.CSS_SELECTOR, ".source button")[1].click()
        self.assertTrue(self.browser.current_url.endswith("#lined/2"))
        self.shoot("source-pane")

    def test_a_page_of_no_source_says_so_in_one_line(self):
        self.browser.get(f"file://{source_page(lined=False)}#unlined/1")
        self.assertEqual(
            self.section("unlined").find_element(By.CSS_SELECTOR, ".source-pane .no-source").text,
            "no source lines",
        )


def twins_page() -> str:
    """hello run twice: to a file, where its write comes at the end, and at
    a terminal, where the line break writes it inside its call."""
    call = protocol.Call(1, "puts", "puts", "print_str", "main", (), 3, produced=b"hi\n")
    to_file = model.Trace(
        calls=(call,),
        writes=(model.Write(1, b"hi\n", 0, 1, False, True, calls_before=1),),
        complete=True,
        status=0,
    )
    at_terminal = model.Trace(
        calls=(call,),
        writes=(model.Write(1, b"hi\n", 0, 1, True, False, calls_before=0),),
        complete=True,
        status=0,
    )
    file_run = model.ProgramReport("hello", "/tmp/hello", "default", b"hi\n", b"", model.Ending(0), to_file)
    terminal_run = AtATerminal("hello", "/tmp/hello", "default", b"hi\n", b"", model.Ending(0), at_terminal)
    return hand_made_page("twins", [file_run, terminal_run])


class TwoRunsOfOneProgram(Page):
    """A program run to a file and at a terminal: one run shown at a time
    behind its tab, each stepping on its own, each with its address."""

    def shown(self) -> list:
        return [
            s.get_attribute("id")
            for s in self.browser.find_elements(By.CSS_SELECTOR, "section.program")
            if s.is_displayed()
        ]

    def test_the_tabs_switch_the_runs_and_keep_each_step(self):
        path = twins_page()
        self.browser.get("about:blank")
        self.browser.get(f"file://{path}#hello+terminal/1")
        self.assertEqual(self.shown(), ["hello+terminal"])
        words = self.section("hello+terminal").find_element(By.CSS_SELECTOR, ".step-writes").text
        self.assertEqual(words, "Write 1 carried 3 bytes to the system inside call 1.")
        tab = self.browser.find_element(By.ID, "~tab-hello")
        tab.click()
        self.assertEqual(self.shown(), ["hello"])
        self.assertTrue(self.browser.current_url.endswith("#hello/0"), self.browser.current_url)
        self.section("hello").find_element(By.CSS_SELECTOR, ".next").click()
        self.assertEqual(self.section("hello").find_element(By.CSS_SELECTOR, ".step-writes").text, "")
        tab.send_keys(Keys.ARROW_RIGHT)
        self.assertEqual(self.shown(), ["hello+terminal"])
        self.assertEqual(self.script("return document.activeElement.id"), "~tab-hello+terminal")
        self.assertTrue(self.browser.current_url.endswith("#hello+terminal/1"), self.browser.current_url)
        self.shoot("two-runs")

    def test_without_the_script_both_runs_show(self):
        path = twins_page()
        self.browser.execute_cdp_cmd("Emulation.setScriptExecutionDisabled", {"value": True})
        try:
            self.browser.get("about:blank")
            self.browser.get(f"file://{path}#hello")
            self.assertEqual(self.shown(), ["hello", "hello+terminal"])
        finally:
            self.browser.execute_cdp_cmd("Emulation.setScriptExecutionDisabled", {"value": False})


class SteppingWithTheArrowKeys(Page):
    """(page, program, the step the address shows, the arrow presses, right
    1 and left -1): at each step, stdout's buffer as the JSON report of the
    run says."""

    CASES = [
        ("kit", "two-numbers", 0, [1] * 5 + [-1] * 2),
        ("threads", "threads", 22, [1] * 9),
        # Across the write inside call 1683, and back.
        ("lines", "lines", 1680, [1] * 5 + [-1]),
        # Out of the first window of rows, and back.
        ("lines", "lines", 998, [1] * 4 + [-1] * 3),
    ]

    def shown(self, key: str, kind: str) -> str:
        found = self.section(key).find_elements(
            By.CSS_SELECTOR, f'dl.state dd.{kind}[data-stream="stdout"] .bytes'
        )
        return found[0].get_attribute("textContent") if found else ""

    def test_cases(self):
        for page, key, first, presses in self.CASES:
            with self.subTest(key):
                document = self.open(page, f"#{key}/{first}")
                report = program(document, key)
                last = len(report["trace"]["calls"]) + 1
                step = first
                self.assertEqual(self.shown(key, "buffer"), expected_buffer(report, step))
                body = self.browser.find_element(By.TAG_NAME, "body")
                for press in presses:
                    body.send_keys(Keys.ARROW_RIGHT if press > 0 else Keys.ARROW_LEFT)
                    step = max(0, min(last, step + press))
                    expected = "" if step == last else expected_buffer(report, step)
                    self.assertEqual(self.shown(key, "buffer"), expected, f"step {step}")
                    self.assertTrue(self.browser.current_url.endswith(f"#{key}/{step}"))
                self.shoot(f"{key}-step-{step}")

    def test_a_failed_write_s_bytes_are_painted_lost(self):
        """Standard output closed: at the run's end the write at the exit
        failed, and its 16 bytes are lost, none reached."""
        self.open("closed", "#closed/3")
        strip = self.section("closed").find_element(By.CSS_SELECTOR, '.strip[data-strip="0"]')
        lost = strip.find_elements(By.CSS_SELECTOR, ".cell.x")
        reached = strip.find_elements(By.CSS_SELECTOR, ".cell.r")
        self.assertEqual((len(lost), len(reached)), (16, 0))

    def test_the_run_s_end_shows_what_reached_the_system(self):
        document = self.open("kit", "#two-numbers/5")
        out = bytes.fromhex(program(document, "two-numbers")["out"])
        self.assertEqual(
            (self.shown("two-numbers", "reached"), out), ("31 30 0d 0a 32 30 0d 0a", b"10\r\n20\r\n")
        )
        self.assertEqual(self.shown("two-numbers", "buffer"), "")


def untraced_words(report) -> str:
    """The bound's words at the run's end, from the kernel's count in the JSON report."""
    trace = report["trace"]
    totals = trace["totals"]
    return (
        f"not known: the first {trace['bound']} calls traced (--max-calls); the program then ran untraced to "
        f"its end: {totals['writes'] - totals['writes_traced']} more write(2) calls followed, of all the "
        f"run's {totals['bytes']} bytes written; its later calls were not counted"
    )


class TheStepsWords(Page):
    """(page, program, step, the step's words, the words of stdout's buffer
    at it, or None where any): as the text report words the call or the end."""

    CASES = [
        ("kit", "two-numbers", 5, "Step 5 of 5: the run's end; exit status: 0.", "empty"),
        (
            "fatal",
            "fatal",
            2,
            'Step 2 of 3: call 2 did not return: main called printf directly, printf("%s\\n", 0x3039 '
            "(unreadable)): killed by SIGSEGV inside this call",
            None,
        ),
        (
            "reads",
            "c",
            12,
            "Step 12 of 16: call 12 has returned: main called fgetc directly, fgetc(stdin) \u2192 49",
            None,
        ),
        (
            "reads",
            "c",
            10,
            "Step 10 of 16: call 10 has returned: print_char, printf(\"%c\", 321 ('A')) \u2192 1",
            None,
        ),
        (
            "bound",
            "lines",
            51,
            "Step 51 of 51: the run's end, past the traced calls: the run went on untraced; exit status: 0.",
            untraced_words,
        ),
    ]

    def test_cases(self):
        for page, key, step, words, buffer in self.CASES:
            with self.subTest(f"{key} at step {step}"):
                document = self.open(page, f"#{key}/{step}")
                section = self.section(key)
                self.assertEqual(section.find_element(By.CSS_SELECTOR, ".step-words").text, words)
                state = section.find_element(By.CSS_SELECTOR, 'dl.state dd.buffer[data-stream="stdout"]')
                if callable(buffer):
                    buffer = buffer(program(document, key))
                if buffer is not None:
                    self.assertEqual(state.get_attribute("textContent"), buffer)
                label = self.script("return arguments[0].previousElementSibling.textContent", state)
                self.assertEqual(label, "stdout's buffer", "nothing is said left in the buffer")
                self.shoot(f"{key}-words-{step}")

    def test_a_threaded_call_is_worded_as_its_row_with_its_thread(self):
        document = self.open("threads", "#threads/0")
        calls = program(document, "threads")["trace"]["calls"]
        for step in (1, 7, 25):
            with self.subTest(step):
                self.open("threads", f"#threads/{step}")
                section = self.section("threads")
                row = section.find_element(By.XPATH, f".//table[@class='calls']/tbody/tr[{step}]")
                cells = [cell.get_attribute("textContent") for cell in row.find_elements(By.TAG_NAME, "td")]
                self.assertEqual(
                    section.find_element(By.CSS_SELECTOR, ".step-words").text,
                    f"Step {step} of {len(calls) + 1}: call {step} has returned: {cells[2]}, {cells[3]} "
                    f"\u2192 {cells[5]} (thread {calls[step - 1]['thread']})",
                )


class WithoutTheScript(Page):
    """(what, the page, a selector, whether the page without its script shows it)."""

    CASES = [
        ("the hex dumps", "kit", "section.program .dump", True),
        ("what each run of a dump's bytes is", "kit", "section.program .dump-key", True),
        ("the strips, drawn by the script", "kit", "section.program .strip", False),
        ("the strips' legend", "kit", "section.program .legend", False),
        ("the stepping", "kit", "section.program .stepper", False),
        ("that the rows past a table's are not drawn", "lines", ".rows-note .rows-without-script", True),
        ("how the script draws them", "lines", ".rows-note .rows-with-script", False),
        ("that choosing a call steps to it", "kit", "table.calls caption .with-script", False),
    ]

    def test_cases(self):
        self.browser.execute_cdp_cmd("Emulation.setScriptExecutionDisabled", {"value": True})
        try:
            for what, page, selector, shown in self.CASES:
                with self.subTest(what):
                    self.open(page, "#" + ("two-numbers" if page == "kit" else page))
                    found = self.browser.find_elements(By.CSS_SELECTOR, selector)
                    self.assertTrue(found, selector)
                    self.assertEqual({element.is_displayed() for element in found}, {shown})
                    self.shoot(f"no-script-{page}")
        finally:
            self.browser.execute_cdp_cmd("Emulation.setScriptExecutionDisabled", {"value": False})


# The hex dump's lines as the browser lays them out: its text, line by line.
DUMP_LINES = "return arguments[0].innerText.split('\\n').filter(function (line) { return line; })"


def dump_lines_of(report) -> int:
    """The lines of a stream's dump: one each 16 bytes."""
    return -(-len(bytes.fromhex(report["out"])) // 16)


# Where the program's parts stand in the window, and whether the long words are folded.
FIRST_SCREEN = """
var section = document.getElementById(arguments[0]);
function top(selector) { return section.querySelector(selector).getBoundingClientRect().top; }
return {
  console: top(".console-pane"), source: top(".source-pane"), strip: top(".strip-box"),
  calls: top("table.calls"), height: window.innerHeight,
  intro: document.querySelector("details.intro").open,
  legend: section.querySelector("details.legend-box").open
};
"""


class TheFirstScreen(Page):
    def test_the_console_the_strips_and_the_source_lead(self):
        """At 1366 by 768 the step's console, its source and the first
        strip are on the program's first screen; the introduction and the
        legend are folded, the calls below them."""
        self.browser.set_window_size(1366, 768)
        try:
            self.browser.get("about:blank")
            self.open("scanf", "#scanf/1")
            found = self.script(FIRST_SCREEN, "scanf")
            self.assertEqual((found["intro"], found["legend"]), (False, False))
            for pane in ("console", "source", "strip"):
                self.assertLess(found[pane], found["height"], (pane, found))
            self.assertGreater(found["calls"], found["strip"])
            self.shoot("first-screen")
        finally:
            self.browser.set_window_size(1280, 1600)


class TheDumpLineByLine(Page):
    """(what, how the page is shown): the dump is sixteen bytes a line, as
    the page without its script and its print show it."""

    CASES = [
        ("without the script", "Emulation.setScriptExecutionDisabled", {"value": True}, {"value": False}),
        ("in print", "Emulation.setEmulatedMedia", {"media": "print"}, {"media": ""}),
    ]

    def test_cases(self):
        for what, command, on, off in self.CASES:
            with self.subTest(what):
                self.browser.execute_cdp_cmd(command, on)
                try:
                    document = self.open("lines", "#lines")
                    dump = self.section("lines").find_element(By.CSS_SELECTOR, ".dump")
                    self.assertTrue(dump.is_displayed())
                    lines = self.script(DUMP_LINES, dump)
                    self.assertEqual(len(lines), dump_lines_of(program(document, "lines")))
                    self.assertEqual(lines[1][:22], "000010  0d 0a 36 0d 0a")
                    self.assertLessEqual(max(len(line) for line in lines), 6 + 2 + 47 + 2 + 32)
                finally:
                    self.browser.execute_cdp_cmd(command, off)


class TheAddress(Page):
    """(what, the address, the step shown, the address it becomes)."""

    CASES = [
        ("a step past the end is the end, and the address says so", "#two-numbers/99", 5, "#two-numbers/5"),
        ("an address that is no URI's escapes is left as it is", "#%E0%A4%A", 0, "#%E0%A4%A"),
        ("the address's step", "#two-numbers/3", 3, "#two-numbers/3"),
    ]

    def test_cases(self):
        for what, address, step, becomes in self.CASES:
            with self.subTest(what):
                self.browser.get("about:blank")  # a page opened anew, not only its address changed
                self.open("kit", address)
                words = self.section("two-numbers").find_element(By.CSS_SELECTOR, ".step-words").text
                self.assertTrue(words.startswith(f"Step {step} of 5"), words)
                self.assertTrue(self.browser.current_url.endswith(becomes), self.browser.current_url)
                errors = [e for e in self.browser.get_log("browser") if e["level"] in ("SEVERE", "WARNING")]
                self.assertEqual(errors, [])


class TheKeyboard(Page):
    def test_the_focus_stays_on_a_button_at_either_end(self):
        """A button that goes disabled under the focus hands it to the other."""
        self.open("kit", "#two-numbers/3")
        section = self.section("two-numbers")
        for button, other in ((".next", "previous"), (".previous", "next")):
            with self.subTest(button):
                control = section.find_element(By.CSS_SELECTOR, button)
                for _ in range(7):
                    if control.is_enabled():
                        control.send_keys(Keys.ENTER)
                self.assertEqual(self.script("return document.activeElement.className"), other)

    def test_tab_reaches_every_control_of_a_program(self):
        self.open("kit", "#two-numbers/2")
        reached = set()
        body = self.browser.find_element(By.TAG_NAME, "body")
        body.send_keys(Keys.TAB)
        for _ in range(60):
            reached.add(
                self.script(
                    "var e = document.activeElement; var s = e.closest('section.program');"
                    " return (s ? s.id : '') + ' ' + e.tagName + '.' + e.className"
                )
            )
            self.browser.switch_to.active_element.send_keys(Keys.TAB)
        wanted = {"two-numbers BUTTON.previous", "two-numbers INPUT.slider", "two-numbers BUTTON.next"}
        wanted |= {"two-numbers DIV.strip", "two-numbers TR.", "two-numbers A."}
        self.assertEqual(wanted - reached, set())


class TheBlock(Page):
    def test_its_changed_cells_are_those_the_text_report_marks(self):
        self.open("kit", "#data-block")
        cells = self.section("data-block").find_elements(By.CSS_SELECTOR, "li.block-cell.changed")
        shown = {int(cell.get_attribute("data-offset")) for cell in cells}
        report = job("--no-platforms", "--colour", "never").stdout.decode()
        self.assertEqual(shown, text_marks(report))
        self.assertTrue(shown, "main changes the block")
        word = self.section("data-block").find_elements(By.CSS_SELECTOR, "li.block-cell.word")
        self.assertEqual([int(c.get_attribute("data-offset")) for c in word], [9, 10, 11, 12])
        self.script(
            "arguments[0].scrollIntoView()",
            self.section("data-block").find_element(By.CSS_SELECTOR, ".block"),
        )
        self.shoot("data-block")


class TheMachineCode(Page):
    def test_a_call_links_to_its_routine_s_code(self):
        self.open("kit", "#two-numbers/0")
        link = self.section("two-numbers").find_element(By.CSS_SELECTOR, "table.calls tbody tr a")
        link.click()
        self.assertTrue(self.browser.current_url.endswith("#~code-default-print_int"))
        target = self.script("return document.querySelector(':target')")
        self.assertEqual(target.get_attribute("id"), "~code-default-print_int")
        self.assertTrue(target.find_elements(By.CSS_SELECTOR, "tr.call"))
        self.shoot("machine-code")


class Markup(Page):
    def test_it_adds_no_element_and_runs_nothing(self):
        self.open("injection", "#injection/0")
        body = self.browser.find_element(By.TAG_NAME, "body")
        for _ in range(7):
            body.send_keys(Keys.ARROW_RIGHT)
        self.section("injection").find_element(By.CSS_SELECTOR, '.strip .cell[data-i="1"]').click()
        found = self.script(
            "return [typeof window.injected, document.images.length, document.scripts.length,"
            " document.querySelectorAll('[onerror], [onload], iframe, object, embed').length,"
            " document.body.innerText.indexOf('</script><script>window.injected=1</script>') >= 0]"
        )
        self.assertEqual(found, ["undefined", 0, 2, 0, True])
        self.shoot("injection")


class NothingFetched(Page):
    def test_no_request_and_no_console_error(self):
        for name in PAGES:
            with self.subTest(name):
                path, _ = made(name)
                self.browser.get_log("performance")
                self.browser.get("file://" + path)
                self.browser.find_element(By.TAG_NAME, "body").send_keys(Keys.ARROW_RIGHT)
                requested = set()
                for entry in self.browser.get_log("performance"):
                    message = json.loads(entry["message"])["message"]
                    if message["method"] == "Network.requestWillBeSent":
                        requested.add(message["params"]["request"]["url"].split("#")[0])
                self.assertEqual(requested, {"file://" + path})
                self.assertEqual(self.script("return performance.getEntriesByType('resource').length"), 0)
                errors = [e for e in self.browser.get_log("browser") if e["level"] in ("SEVERE", "WARNING")]
                self.assertEqual(errors, [])


class TenThousandCalls(Page):
    def test_it_opens_and_steps_drawing_only_the_bytes_in_view(self):
        path, document = made("lines")
        self.browser.get("file://" + path)
        painted = self.browser.execute_async_script(FIRST_PAINT)
        loaded = self.script("return performance.getEntriesByType('navigation')[0].loadEventEnd")
        size = os.path.getsize(path)
        print(
            f"\nthe 10,000-call page: {size / 1e6:.2f} MB, first paint after {painted:.0f} ms, "
            f"loaded after {loaded:.0f} ms",
            file=sys.stderr,
        )
        rows = self.script("return document.querySelectorAll('#lines table.calls tbody tr').length")
        self.assertEqual(rows, DRAWN, "the calls table holds a window of its rows")
        strip = len(program(document, "lines")["out"]) // 2
        drawn = self.script("return document.querySelectorAll('#lines .strip .cell').length")
        self.assertLess(drawn, strip / 4, "the byte cells are drawn as they come into view")
        self.section("lines").find_element(By.CSS_SELECTOR, ".next").click()
        self.assertTrue(self.browser.current_url.endswith("#lines/1"))
        self.shoot("lines")


# Each drawn row of a program's calls: its class, its cells' words, its
# links, whether it is the step's, and whether Tab reaches it.
DRAWN_ROWS = """
return Array.prototype.map.call(arguments[0].querySelectorAll("table.calls tbody tr"), function (row) {
  var words = Array.prototype.map.call(row.cells, function (cell) { return cell.textContent; });
  var links = Array.prototype.map.call(row.querySelectorAll("a"), function (a) {
    return a.getAttribute("href");
  });
  return [row.className, words, links, row.getAttribute("aria-current"), row.tabIndex === 0];
});
"""


def told_rows(name: str, key: str) -> list:
    """The calls' rows of the text report of a page's run, as their cells."""
    if name not in TOLD:
        lines = job(*PAGES[name], "--colour", "never").stdout.decode().splitlines()
        at = next(i for i, line in enumerate(lines) if line.split()[:2] == ["made", "by"])
        calls = len(program(made(name)[1], key)["trace"]["calls"])
        rows = [re.split(r" {2,}", line.strip()) for line in lines[at : at + 1 + calls]]
        # The page's table has the text's cells but the source line, which
        # its data holds apart.
        line = rows[0].index("line") if "line" in rows[0] else None
        TOLD[name] = [row[:line] + row[line + 1 :] if line is not None else row for row in rows[1:]]
    return TOLD[name]


class TheWindowOfRows(Page):
    """(how the step is reached, the address the page opens at, what is
    done then, the step reached): a table holds a window of
    page_tables.ROWS_DRAWN rows, and the window that holds the step is
    drawn, each row as the text report words its call and as the page
    was made with its rows, the step's row alone marked and reached by Tab."""

    CASES = [
        ("next, past the first window", "#lines/1000", ("next",), 1001),
        ("previous, back into the first", "#lines/1001", ("previous",), 1000),
        ("by its address", "#lines/5000", (), 5000),
        ("by choosing its byte", "#lines/0", ("byte", 7001), 7001),
        ("by the arrow keys in the table", "#lines/2000", ("row down",), 2001),
        # At the run's end Tab reaches the first row drawn.
        ("by Enter on the row Tab reaches", "#lines/1500", ("end, then enter",), 1001),
    ]

    def rows(self) -> list:
        return self.script(DRAWN_ROWS, self.section("lines"))

    def act(self, document, action):
        section = self.section("lines")
        if action[0] in ("next", "previous"):
            section.find_element(By.CSS_SELECTOR, "." + action[0]).click()
        elif action[0] == "row down":
            self.script("arguments[0].querySelector('tr[aria-current]').focus()", section)
            self.browser.switch_to.active_element.send_keys(Keys.ARROW_DOWN)
        elif action[0] == "end, then enter":
            section.find_element(By.CSS_SELECTOR, ".slider").send_keys(Keys.END)
            self.wait_for(lambda: self.browser.current_url.endswith("#lines/10001"))
            self.script("arguments[0].querySelector('table.calls tr[tabindex=\"0\"]').focus()", section)
            self.browser.switch_to.active_element.send_keys(Keys.ENTER)
        else:
            calls = program(document, "lines")["trace"]["calls"][: action[1] - 1]
            offset = sum(len(c["produced"]) // 2 for c in calls if on_stdout(c))
            box = section.find_element(By.CSS_SELECTOR, '.strip[data-strip="0"]')
            self.script(
                "arguments[0].scrollTop = arguments[0].children[arguments[1]].offsetTop", box, offset // 1024
            )
            cell = self.wait_for(lambda: box.find_elements(By.CSS_SELECTOR, f'.cell[data-i="{offset}"]'))[0]
            self.script("arguments[0].scrollIntoView({block: 'center'})", cell)
            cell.click()

    NOTE = (
        "Calls {} to {} of the 10000 traced are drawn here. Stepping to a call (previous and next, the "
        "slider, the arrow keys, an address such as #lines/1001), or choosing one of its bytes on a strip, "
        "draws the rows around it; the JSON report (--format json) has every call."
    )

    def test_cases(self):
        self.open("lines", "#lines")
        made_with = self.rows()
        told = told_rows("lines", "lines")
        for how, address, action, step in self.CASES:
            with self.subTest(how):
                document = self.open("lines", address)
                if action:
                    self.act(document, action)
                self.wait_for(lambda: self.browser.current_url.endswith(f"#lines/{step}"))
                first = (step - 1) // DRAWN * DRAWN + 1
                self.check_rows(self.rows(), first, step, told, made_with)
                section = self.section("lines")
                note = section.find_element(By.CSS_SELECTOR, ".rows-note").text
                self.assertEqual(note, self.NOTE.format(first, first + DRAWN - 1))
                made_by, received, _, result = told[step - 1]
                self.assertEqual(
                    section.find_element(By.CSS_SELECTOR, ".step-words").text,
                    f"Step {step} of 10001: call {step} has returned: {made_by}, {received} \u2192 {result}",
                )
                self.shoot(f"lines-window-{step}")

    def check_rows(self, rows, first: int, step: int, told, made_with):
        """The window from first, as the text report words its calls and
        the page was made with the first; the step's row alone marked."""
        links = {cells[1]: hrefs for _, cells, hrefs, _, _ in made_with}
        self.assertEqual([int(cells[0]) for _, cells, _, _, _ in rows], list(range(first, first + DRAWN)))
        self.assertEqual([cells[1:] for _, cells, _, _, _ in rows], told[first - 1 : first - 1 + DRAWN])
        self.assertEqual([hrefs for _, _, hrefs, _, _ in rows], [links[c[1]] for _, c, _, _, _ in rows])
        self.assertEqual({mark for mark, _, _, _, _ in rows}, {""})
        if first == 1:
            self.assertEqual([row[:3] for row in rows], [row[:3] for row in made_with])
        current = step - first
        self.assertEqual([(i, row[3]) for i, row in enumerate(rows) if row[3]], [(current, "step")])
        self.assertEqual([i for i, row in enumerate(rows) if row[4]], [current], "Tab reaches its row")


def long_run_killed() -> str:
    """A page of more calls and writes than a table holds: each call's
    byte written inside it, the last call killed inside it. Its no-return
    row and the rows of the writes past the first are drawn only by the
    script."""
    call = protocol.Call(1, "printf", "printf", "print_int", "main", (), 1, produced=b"7")
    calls = [call] * (DRAWN + 1) + [
        replace(call, returned=False, result=None, produced=None, signal="SIGSEGV")
    ]
    writes = [model.Write(1, b"7", 0, 1, True, False, calls_before=n) for n in range(DRAWN + 1)]
    trace = model.Trace(calls=tuple(calls), writes=tuple(writes), complete=True, status=None)
    out = b"7" * len(writes)
    found = model.ProgramReport(
        "killed", "/tmp/killed", "default", out, b"", model.Ending(signal="SIGSEGV"), trace
    )
    path = os.path.join(SCRATCH.name, "killed.html")
    with open(path, "w", encoding="utf-8") as stream:
        write_page(model.JobReport((model.Section("default", "this machine", "gdb", "", (found,)),)), stream)
    return path


# The numbers of the drawn rows of a table of writes, and of those marked.
WRITE_ROWS = """
var rows = arguments[0].querySelectorAll("table.writes tbody tr");
return [Array.prototype.map.call(rows, function (row) { return Number(row.dataset.write); }),
        Array.prototype.filter.call(rows, function (row) { return row.classList.contains("marked"); })
          .map(function (row) { return Number(row.cells[0].textContent); })];
"""


class ALongRunKilled(Page):
    """(the step the address shows, the presses of next (1) and previous
    (-1), the step reached, the writes drawn, the one marked): the call
    killed inside it, past the first window, is marked so wherever its row
    is drawn, and no other; the write that carried the step's byte is
    drawn and marked, or where none did, the latest to have come is drawn."""

    KILLED = DRAWN + 2
    CASES = [
        (KILLED, [], KILLED, [DRAWN + 1], []),
        (KILLED, [-1], DRAWN + 1, [DRAWN + 1], [DRAWN + 1]),
        (KILLED, [-1, -1], DRAWN, range(1, DRAWN + 1), [DRAWN]),
        (DRAWN, [1, 1], KILLED, [DRAWN + 1], []),
    ]

    def test_cases(self):
        path = long_run_killed()
        for first, presses, step, writes, marked in self.CASES:
            with self.subTest(f"from step {first}, {presses}"):
                self.browser.get(f"file://{path}#killed/{first}")
                section = self.section("killed")
                for press in presses:
                    section.find_element(By.CSS_SELECTOR, ".next" if press > 0 else ".previous").click()
                self.assertTrue(self.browser.current_url.endswith(f"#killed/{step}"))
                rows = self.script(DRAWN_ROWS, section)
                numbers = [int(cells[0]) for _, cells, _, _, _ in rows]
                marks = [(int(cells[0]), mark) for mark, cells, _, _, _ in rows if mark]
                self.assertEqual(marks, [(self.KILLED, "no-return")] if self.KILLED in numbers else [])
                self.assertEqual([int(cells[0]) for _, cells, _, current, _ in rows if current], [step])
                self.assertEqual(self.script(WRITE_ROWS, section), [list(writes), marked])
                if step == self.KILLED:
                    self.assertEqual(
                        section.find_element(By.CSS_SELECTOR, ".step-words").text,
                        f"Step {step} of {step + 1}: call {step} did not return: print_int, printf(): "
                        "killed by SIGSEGV inside this call",
                    )
                self.shoot(f"killed-{first}-{len(presses)}")


MARKUP = b"<img src=x onerror=document.title='run'><b>bold</b>\n"


def long_run_of_markup() -> str:
    """A page of more calls than a table holds, each a puts of markup: the
    rows past the first window are drawn only by the script."""
    argument = protocol.Argument("string", text=MARKUP[:-1].decode())
    call = protocol.Call(1, "puts", "puts", "", "main", (argument,), len(MARKUP), produced=MARKUP)
    calls = [call] * (DRAWN + 10)
    out = MARKUP * len(calls)
    writes = (model.Write(1, out, 0, 1, False, True, calls_before=len(calls)),)
    trace = model.Trace(calls=tuple(calls), writes=writes, complete=True, status=0)
    found = model.ProgramReport("markup", "/tmp/markup", "default", out, b"", model.Ending(0), trace)
    path = os.path.join(SCRATCH.name, "markup.html")
    with open(path, "w", encoding="utf-8") as stream:
        write_page(model.JobReport((model.Section("default", "this machine", "gdb", "", (found,)),)), stream)
    return path


def platforms_page() -> str:
    """A page of one program on this machine beside eight presets, five of
    them not built, as a --platform all run on a machine of few toolchains."""
    call = protocol.Call(1, "printf", "printf", "print_int", "main", (), 2, produced=b"10")
    writes = (model.Write(1, b"10", 0, 1, False, True, calls_before=1),)
    trace = model.Trace(calls=(call,), writes=writes, complete=True, status=0)
    native = model.ProgramReport(
        "two-numbers", "/tmp/two-numbers", "default", b"10", b"", model.Ending(0), trace
    )
    shown = ("linux-i686", "linux-aarch64", "windows-i686")
    left_out = ("linux-riscv64", "linux-s390x", "linux-armhf", "windows-x64", "linux-ppc64le")
    columns = [
        model.PlatformColumn(preset, preset, preset.startswith("windows"), (replace(native, preset=preset),))
        for preset in shown
    ]
    columns += [model.PlatformColumn(preset, preset, False, not_shown="not built") for preset in left_out]
    side = model.SideBySide("default", "this machine", tuple(columns), with_block=False)
    job_report = model.JobReport(
        (model.Section("default", "this machine", "gdb", "", (native,)),), side_by_side=side
    )
    path = os.path.join(SCRATCH.name, "platforms.html")
    with open(path, "w", encoding="utf-8") as stream:
        write_page(job_report, stream)
    return path


# How wide the page and the side by side are, and where the names' column stands.
LAYOUT = """
var scroll = document.querySelector(".beside-scroll");
var stepper = document.querySelector(".stepper");
scroll.scrollLeft = scroll.scrollWidth;
var name = scroll.querySelector("tbody th[scope=row]");
return {
  page: document.documentElement.scrollWidth - document.documentElement.clientWidth,
  columns: scroll.querySelectorAll("thead th").length,
  beside: scroll.scrollWidth - scroll.clientWidth,
  name: Math.round(name.getBoundingClientRect().left - scroll.getBoundingClientRect().left),
  stepper: stepper.getBoundingClientRect().height
};
"""


class TheScreensWidths(Page):
    """(the window's width and height, the most of the window's height the
    stepping may hold at the top, whether the side by side fits): the
    page never scrolls sideways; the programs' names stay in view."""

    CASES = [(390, 844, 0.17, False), (1366, 768, 0.4, True), (1920, 1080, 0.3, True)]

    def test_cases(self):
        path = platforms_page()
        try:
            for width, height, stepper, fits in self.CASES:
                with self.subTest(width=width):
                    self.browser.set_window_size(width, height)
                    self.browser.execute_cdp_cmd(
                        "Emulation.setDeviceMetricsOverride",
                        {"width": width, "height": height, "deviceScaleFactor": 1, "mobile": width < 800},
                    )
                    self.browser.get("file://" + path + "#two-numbers/1")
                    found = self.script(LAYOUT)
                    self.assertEqual((found["page"], found["columns"]), (0, 5), found)
                    self.assertEqual(found["beside"] <= 0, fits, found)
                    self.assertLessEqual(abs(found["name"]), 1, "the names' column stays in view")
                    self.assertLess(found["stepper"], stepper * height, found)
                    self.assertIn(
                        "not shown: not built: linux-riscv64, linux-s390x, linux-armhf, windows-x64, "
                        "linux-ppc64le",
                        self.section("~beside").text,
                    )
                    self.shoot(f"width-{width}")
        finally:
            self.browser.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
            self.browser.set_window_size(1280, 1600)


class MarkupPastTheFirstWindow(Page):
    def test_the_rows_the_script_draws_show_it_as_text(self):
        """The program's output is words on the page wherever its rows are
        drawn: none of it becomes an element or runs."""
        step = DRAWN + 5
        self.browser.get(f"file://{long_run_of_markup()}#markup/{step}")
        section = self.section("markup")
        rows = self.script(DRAWN_ROWS, section)
        self.assertEqual([int(cells[0]) for _, cells, _, current, _ in rows if current], [step])
        shown = [cells[2] for _, cells, _, _, _ in rows]
        self.assertTrue(all("<img src=x onerror=" in words for words in shown), shown[:2])
        elements = self.script("return arguments[0].querySelectorAll('img, table.calls b').length", section)
        self.assertEqual((elements, self.browser.title == "run"), (0, False))


def setUpModule():
    global SCRATCH
    SCRATCH = tempfile.TemporaryDirectory(prefix="road-page-")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1280,1600"):
        options.add_argument(argument)
    options.add_argument(f"--user-data-dir={os.path.join(SCRATCH.name, 'profile')}")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    BROWSER.append(webdriver.Chrome(service=Service(CHROMEDRIVER), options=options))


def tearDownModule():
    for browser in BROWSER:
        browser.quit()
    SCRATCH.cleanup()


if __name__ == "__main__":
    missing = [
        what
        for what, there in (
            ("python3-selenium", webdriver is not None),
            ("chromium", os.path.exists(CHROMIUM)),
            ("chromium-driver", os.path.exists(CHROMEDRIVER)),
            ("gdb", bool(GDB) and bool(shutil.which(GDB))),
        )
        if not there
    ]
    if missing:
        print(f"skipped: {', '.join(missing)} not found; install Debian's {' and '.join(missing)}")
        sys.exit(SKIP)
    unittest.main(argv=sys.argv[:1])
