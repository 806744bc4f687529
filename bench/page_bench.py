"""The page's own cost: for the kit's programs, a run of 10,000 calls
(road-lines-10000 with --max-calls 10000) and one of 100,000 (road-lines-100000
with --max-calls 100000), the page's size, the job's time to make it beside
its time to draw the text report of the same run, and the page's time to
first paint and to its load event when headless Chromium opens it from
disk. Run alone, it prints its rows; bench/run.py puts them beside the main
job's.

    python3 bench/page_bench.py [--quick]
    python3 bench/page_bench.py --screenshot docs/page.png

Headless Chromium is driven through Selenium (Debian's chromium,
chromium-driver and python3-selenium); without them the browser's times
are said not to be measured. With --screenshot it measures nothing and
makes the picture of docs/page.md instead: a prompting program's page, run
to a file and at a terminal, at the terminal run's second read, where its
second prompt has reached the screen, as a window of 1000 by 1150 shows it."""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
JOB = os.path.join(ROOT, "tools", "show-programs.py")
FIXTURES = os.path.join(ROOT, "build", "default", "tests", "learner-programs")


def lines(count: int) -> list:
    name = f"road-lines-{count}"
    return ["lines=" + os.path.join(FIXTURES, name), "--max-calls", str(count), "--no-platforms"]


CASES = {
    "the kit's four programs": ["--no-platforms"],
    "10,000 calls": lines(10000),
    "100,000 calls": lines(100000),
}
# Each case's targets: the page's size, its first paint and its load.
TARGETS = {
    "the kit's four programs": {"size_mb": 5.0, "first_paint_ms": 2000.0, "load_ms": 2000.0},
    "10,000 calls": {"size_mb": 5.0, "first_paint_ms": 2000.0, "load_ms": 2000.0},
    "100,000 calls": {"size_mb": 10.0, "first_paint_ms": 2000.0, "load_ms": 2000.0},
}
SCREENSHOT_SIZE = (1000, 1150)
# The first contentful paint's time, once the browser has recorded it.
FIRST_PAINT = """
var done = arguments[arguments.length - 1];
new PerformanceObserver(function (list) {
  var paint = list.getEntriesByName("first-contentful-paint")[0];
  if (paint) done(paint.startTime);
}).observe({type: "paint", buffered: true});
"""
# The end of the load event, every script of the page run and its handlers done.
LOADED = """
var done = arguments[arguments.length - 1];
(function wait() {
  var timing = performance.getEntriesByType("navigation")[0];
  if (timing && timing.loadEventEnd > 0) done(timing.loadEventEnd);
  else setTimeout(wait, 20);
})();
"""


def job_seconds(arguments, repetitions: int) -> float:
    """The median wall time of the job with these arguments, its output thrown away."""
    times = []
    for _ in range(repetitions):
        started = time.monotonic()
        subprocess.run([sys.executable, "-B", JOB, *arguments], stdout=subprocess.DEVNULL, check=True)
        times.append(time.monotonic() - started)
    return statistics.median(times)


def browser(size=(1280, 1600)):
    """Headless Chromium, or None where Selenium or Chromium is missing."""
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        return None
    driver = shutil.which("chromedriver")
    if not driver or not shutil.which("chromium"):
        return None
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--hide-scrollbars"):
        options.add_argument(argument)
    chromium = webdriver.Chrome(service=Service(driver), options=options)
    chromium.set_window_rect(width=size[0], height=size[1])
    return chromium


def open_times(chromium, path: str, repetitions: int) -> tuple:
    """The median times to first contentful paint and to the end of the
    load event of the page opened from disk, in ms."""
    painted, loaded = [], []
    chromium.set_script_timeout(120)
    for _ in range(repetitions):
        chromium.get("about:blank")
        chromium.get("file://" + path)
        painted.append(chromium.execute_async_script(FIRST_PAINT))
        loaded.append(chromium.execute_async_script(LOADED))
    return statistics.median(painted), statistics.median(loaded)


# Debian installs Selenium for its own interpreter (python3-selenium); where
# another python3 runs the benchmark, the paint is measured by that one.
SELENIUM_PYTHONS = ("/usr/bin/python3",)


def has_selenium(python: str) -> bool:
    found = subprocess.run([python, "-c", "import selenium"], capture_output=True, check=False)
    return found.returncode == 0


def selenium_python():
    """An interpreter of Debian's that has Selenium, or None."""
    return next((p for p in SELENIUM_PYTHONS if os.path.exists(p) and has_selenium(p)), None)


def times_elsewhere(path: str, repetitions: int):
    """The first paint and the load, measured by an interpreter that has Selenium, or None."""
    python = selenium_python()
    if python is None:
        return None
    done = subprocess.run(
        [python, "-B", os.path.abspath(__file__), "--paint", path, str(repetitions)],
        capture_output=True,
        text=True,
        check=False,
    )
    return (
        tuple(float(t) for t in done.stdout.split()) if done.returncode == 0 and done.stdout.strip() else None
    )


def measure(quick: bool) -> list:
    """A row a case: (case, page bytes, job's page s, job's text s, (first paint ms, load ms) or None)."""
    repetitions = 1 if quick else 3
    rows = []
    chromium = browser()
    try:
        with tempfile.TemporaryDirectory(prefix="page-bench-") as scratch:
            for case, arguments in CASES.items():
                path = os.path.join(scratch, "page.html")
                page = job_seconds([*arguments, "--format", "text", "--html", path], repetitions)
                text = job_seconds([*arguments, "--format", "text"], repetitions)
                if chromium:
                    opened = open_times(chromium, path, repetitions * 3)
                else:
                    opened = times_elsewhere(path, repetitions * 3)
                rows.append((case, os.path.getsize(path), page, text, opened))
    finally:
        if chromium:
            chromium.quit()
    return rows


def table(rows) -> str:
    lines = [
        "The page (`--html FILE`): its size, the job that makes it beside the job that draws the text "
        "report alone, and its first paint and load (the load event's end) in headless Chromium, opened "
        "from disk; median times.",
        "",
        "| Run | Page MB | Job with the page s | Job, text alone s | First paint ms | Load ms | Target |",
        "|---|---|---|---|---|---|---|",
    ]
    for case, size, page, text, opened in rows:
        unmeasured = "not measured: no Selenium or Chromium"
        painted, loaded = (unmeasured, unmeasured) if opened is None else (f"{t:.0f}" for t in opened)
        target = TARGETS[case]
        lines.append(
            f"| {case} | {size / 1e6:.2f} | {page:.2f} | {text:.2f} | {painted} | {loaded} | first paint at "
            f"most {target['first_paint_ms']:g} ms, load at most {target['load_ms']:g} ms, at most "
            f"{target['size_mb']:g} MB{over(case, size, opened)} |"
        )
    return "\n".join(lines)


def missed(case: str, size: int, opened) -> list:
    """The targets a case missed, by what it measured."""
    target, found = TARGETS[case], []
    if opened is not None and opened[0] > target["first_paint_ms"]:
        found.append(f"first paint {opened[0]:.0f} ms")
    if opened is not None and opened[1] > target["load_ms"]:
        found.append(f"load {opened[1]:.0f} ms")
    if size / 1e6 > target["size_mb"]:
        found.append(f"{size / 1e6:.2f} MB")
    return found


def over(case: str, size: int, opened) -> str:
    found = missed(case, size, opened)
    return f" (missed: {', '.join(found)})" if found else ""


def misses(rows) -> list:
    return [
        f"the page of {case}: {', '.join(missed(case, size, opened))}"
        for case, size, _, _, opened in rows
        if missed(case, size, opened)
    ]


# The program of the picture, its input and its runs.
PICTURED = ["prompt=" + os.path.join(FIXTURES, "road-prompt"), "--input", "3\\n4\\n", "--file-and-terminal"]


def screenshot(path: str, address: str = "#prompt+terminal/4") -> None:
    """The prompting program's page at a step, as a window shows it, into path (PNG)."""
    chromium = browser(SCREENSHOT_SIZE)
    if chromium is None:
        raise SystemExit("page_bench.py: --screenshot needs python3-selenium, chromium and chromium-driver")
    try:
        with tempfile.TemporaryDirectory(prefix="page-bench-") as scratch:
            page = os.path.join(scratch, "page.html")
            made = [sys.executable, "-B", JOB, "--no-platforms", *PICTURED, "--html", page]
            subprocess.run(made, stdout=subprocess.DEVNULL, check=True)
            chromium.get("file://" + page + address)
            chromium.execute_async_script(FIRST_PAINT)
            chromium.save_screenshot(path)
    finally:
        chromium.quit()


def main() -> int:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--quick", action="store_true", help="one repetition: check that it runs")
    parser.add_argument("--screenshot", metavar="FILE", help="measure nothing: save the kit's page's picture")
    parser.add_argument("--paint", nargs=2, metavar=("PAGE", "TIMES"), help=argparse.SUPPRESS)
    options = parser.parse_args()
    if options.paint:
        chromium = browser()
        if chromium is None:
            return 1
        try:
            print(*open_times(chromium, options.paint[0], int(options.paint[1])))
        finally:
            chromium.quit()
        return 0
    if options.screenshot:
        python = selenium_python()
        if python and python != sys.executable and not has_selenium(sys.executable):
            os.execv(python, [python, "-B", os.path.abspath(__file__), "--screenshot", options.screenshot])
        screenshot(options.screenshot)
        return 0
    rows = measure(options.quick)
    print(table(rows))
    missed = misses(rows)
    print("\nTargets: " + ("all met" if not missed else "missed: " + "; ".join(missed)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
