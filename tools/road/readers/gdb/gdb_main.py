"""gdb's entry to the tracer: gdb -batch -nx -x tools/road/tracer/gdb_main.py
PROGRAM, with the tools on gdb's PYTHONPATH and the tracer's settings in its
environment (tracer_settings.Settings)."""

import os

import gdb  # pylint: disable=import-error

from road.readers.gdb import loop
from road.readers.gdb import tracer_settings

loop.trace(gdb, tracer_settings.Settings.from_environment(os.environ), os.environ)
