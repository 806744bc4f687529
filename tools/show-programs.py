#!/usr/bin/env python3
"""The main job's command: the road of every byte, from the real programs
(tools/main_job.py)."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import main_job  # noqa: E402

if __name__ == "__main__":
    sys.exit(main_job.main())
