"""The page's own cost: for the kit's programs and for a run of 10,000
calls (road-lines-10000 with --max-calls 10000), the page's size, the job's
time to make it beside its time to draw the text report of the same run,
and the page's time to first paint when headless Chromium opens it from
disk. Run alone, it prints its rows; bench/run.py puts them beside the
main job's.

    python3 bench/page_bench.py [--quick]
    python3 bench/page_bench.py --screenshot docs/page.png

Headless Chromium is driven through Selenium (Debian's chromium,
chromium-driver and python3-selenium); without them the paint times are
said not to be measured. With --screenshot it measures nothing and makes
the picture of docs/page.md instead: the kit's page at two-numbers' third
step, as a window of 1000 by 1150 shows it."""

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
FIXTURES = os.path.join(ROOT, "build", "default", "tests", "road")
CASES = {
    "the kit's four programs": ["--no-platforms"],
    "10,000 calls": [
        "lines=" + os.path.join(FIXTURES, "road-lines-10000"),
        "--max-calls",
        "10000",
        "--no-platforms",
    ],
}
TARGETS = {"first_paint_ms": 2000.0, "size_mb": 5.0}
SCREENSHOT_SIZE = (1000, 1150)
# The first contentful paint's time, once the browser has recorded it.
FIRST_PAINT = """
var done = arguments[arguments.length - 1];
new PerformanceObserver(function (list) {
  var paint = list.getEntriesByName("first-contentful-paint")[0];
  if (paint) done(paint.startTime);
}).observe({type: "paint", buffered: true});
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


def first_paint_ms(chromium, path: str, repetitions: int) -> float:
    """The median time to first contentful paint of the page opened from disk."""
    times = []
    for _ in range(repetitions):
        chromium.get("about:blank")
        chromium.get("file://" + path)
        times.append(chromium.execute_async_script(FIRST_PAINT))
    return statistics.median(times)


# Debian installs Selenium for its own interpreter (python3-selenium); where
# another python3 runs the benchmark, the paint is measured by that one.
SELENIUM_PYTHONS = ("/usr/bin/python3",)


def has_selenium(python: str) -> bool:
    found = subprocess.run([python, "-c", "import selenium"], capture_output=True, check=False)
    return found.returncode == 0


def selenium_python():
    """An interpreter of Debian's that has Selenium, or None."""
    return next((p for p in SELENIUM_PYTHONS if os.path.exists(p) and has_selenium(p)), None)


def paint_elsewhere(path: str, repetitions: int):
    """The first paint, measured by an interpreter that has Selenium, or None."""
    python = selenium_python()
    if python is None:
        return None
    done = subprocess.run(
        [python, "-B", os.path.abspath(__file__), "--paint", path, str(repetitions)],
        capture_output=True,
        text=True,
        check=False,
    )
    return float(done.stdout) if done.returncode == 0 and done.stdout.strip() else None


def measure(quick: bool) -> list:
    """A row a case: (case, page bytes, job's page s, job's text s, first paint ms or None)."""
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
                    painted = first_paint_ms(chromium, path, repetitions * 3)
                else:
                    painted = paint_elsewhere(path, repetitions * 3)
                rows.append((case, os.path.getsize(path), page, text, painted))
    finally:
        if chromium:
            chromium.quit()
    return rows


def table(rows) -> str:
    lines = [
        "The page (`--html FILE`): its size, the job that makes it beside the job that draws the text "
        "report alone, and its first paint in headless Chromium, opened from disk; median times.",
        "",
        "| Run | Page MB | Job with the page s | Job, text alone s | First paint ms | Target |",
        "|---|---|---|---|---|---|",
    ]
    for case, size, page, text, painted in rows:
        shown = "not measured: no Selenium or Chromium" if painted is None else f"{painted:.0f}"
        lines.append(
            f"| {case} | {size / 1e6:.2f} | {page:.2f} | {text:.2f} | {shown} | first paint at most "
            f"{TARGETS['first_paint_ms']:g} ms, at most {TARGETS['size_mb']:g} MB{over(size, painted)} |"
        )
    return "\n".join(lines)


def over(size: int, painted) -> str:
    missed = []
    if painted is not None and painted > TARGETS["first_paint_ms"]:
        missed.append(f"{painted:.0f} ms")
    if size / 1e6 > TARGETS["size_mb"]:
        missed.append(f"{size / 1e6:.2f} MB")
    return f" (missed: {', '.join(missed)})" if missed else ""


def misses(rows) -> list:
    return [
        f"the page of {case}: first paint or size"
        for case, size, _, _, painted in rows
        if over(size, painted)
    ]


def screenshot(path: str, address: str = "#two-numbers/3") -> None:
    """The kit's page at a step, as a window shows it, into path (PNG)."""
    chromium = browser(SCREENSHOT_SIZE)
    if chromium is None:
        raise SystemExit("page_bench.py: --screenshot needs python3-selenium, chromium and chromium-driver")
    try:
        with tempfile.TemporaryDirectory(prefix="page-bench-") as scratch:
            page = os.path.join(scratch, "page.html")
            made = [sys.executable, "-B", JOB, "--no-platforms", "--html", page]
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
            print(first_paint_ms(chromium, options.paint[0], int(options.paint[1])))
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
