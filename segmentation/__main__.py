"""Run the command line: ``python -m segmentation --help``."""

import sys

from .cli import main

if __name__ == "__main__":
    sys.exit(main(prog="python -m segmentation"))
