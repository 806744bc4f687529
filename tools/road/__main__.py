import sys

from road.cli import main

sys.exit(main())
