"""gdb's entry to the tracer: gdb -batch -nx -x tools/road/tracer/gdb_main.py
PROGRAM, with the tools on gdb's PYTHONPATH and the tracer's settings in its
environment (protocol.Settings)."""

import os

import gdb  # pylint: disable=import-error

from road.model import protocol
from road.readers.gdb import loop

loop.trace(gdb, protocol.Settings.from_environment(os.environ), os.environ)
