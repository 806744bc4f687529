#!/usr/bin/env python3
"""The main job's command: the road of every byte, from the real programs.
The job is the package road beside this file (python3 -m road, with tools/
on the path, is the same)."""

import sys

from road.cli import main

if __name__ == "__main__":
    sys.exit(main())
