"""What the road tests share: the main job run as a user runs it, a
report held to the patterns a table of cases gives, and a folder for a run."""

import contextlib
import os
import re
import subprocess
import sys
import tempfile
import time

JOB = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "show-programs.py")


def run_job(*arguments, environment=None, given=None):
    """(the finished job, its wall time in seconds)."""
    started = time.monotonic()
    done = subprocess.run(
        [sys.executable, "-B", JOB, *arguments],
        capture_output=True,
        input=given,
        env=environment,
        check=False,
    )
    return done, time.monotonic() - started


def assert_shows(test, done, patterns) -> str:
    """The job ended well and its report shows every pattern; the report."""
    report = done.stdout.decode("utf-8", "replace")
    test.assertEqual(done.returncode, 0, report + done.stderr.decode())
    for pattern in patterns:
        found = re.search(pattern, report, re.MULTILINE)
        test.assertTrue(found, f"{pattern!r} not in the report:\n{report[:4000]}")
    return report


@contextlib.contextmanager
def folder_with(held):
    """A folder to run in, holding the file held names, if any: (name, bytes)."""
    with tempfile.TemporaryDirectory() as folder:
        if held:
            with open(os.path.join(folder, held[0]), "wb") as stream:
                stream.write(held[1])
        yield folder
