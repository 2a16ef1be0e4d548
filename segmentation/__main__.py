"""Run the command line: ``python -m segmentation --help``."""

import sys

PROG = "python -m segmentation"

if __name__ == "__main__":
    try:
        # Checked first, so that a checkout without the compiled module fails
        # with one line before the command line touches any file.
        try:
            from .segmentation import mixture_model  # noqa: F401
        except ImportError as error:
            print(f"{PROG}: error: {error}", file=sys.stderr)
            sys.exit(1)

        from .cli import main
    except KeyboardInterrupt:
        # Ctrl-C while the libraries load (a second or so): nothing is written yet.
        print(f"{PROG}: interrupted", file=sys.stderr)
        sys.exit(130)

    sys.exit(main(prog=PROG))
