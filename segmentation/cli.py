"""Command line: segment image files into background, cytoplasm and nucleus."""

from __future__ import annotations

import argparse
import os
import signal
import sys
import textwrap
import threading
from collections.abc import Iterator, Sequence
from contextlib import contextmanager
from dataclasses import replace
from typing import NoReturn

from ._batch.files import Job, Messages, describe_error, segment_file
from ._batch.folders import UsageError, run_folder_batch
from ._io.atomic import OutputError
from ._io.formats import OUTPUTS, output_for
from ._io.frames import ReadError
from ._settings import SETTINGS, RunSettings, argument_type
from ._shared.environment import package_version, usable_cores

_EXAMPLES = """\
examples:
  %(prog)s --demo out/
      segment the built-in synthetic sample; writes out/sample.tif,
      out/labels.tif, out/objects.tif, out/overlay.png, out/stats.csv and
      out/cells.csv and prints how well it found the sample's cells
  %(prog)s cells.tif labels.tif
      segment one frame or every frame of a stack
  %(prog)s stack.tif labels.tif --blur --overlay check.png --stats stats.csv
      blur first, and write a picture and figures per frame
  %(prog)s 'plate/*.tif' -o results/ --overlay --measurements
      batch: every file the quoted pattern matches (or every image of a
      folder: %(prog)s plate/ -o results/) into results/NAME_labels.tif
      and results/NAME_overlay.png, with one table results/cells.csv of
      every cell; run it again to resume, --force redoes finished files
  %(prog)s plate/ -o results/ --workers 4
      the same batch on 4 worker processes (or on a dask cluster:
      --scheduler tcp://host:8786, or the variable DASK_SCHEDULER_ADDRESS)

labels: 0 background, 1 cytoplasm, 2 nucleus. Label TIFFs keep the input's
frame axes, pixel size and unit, show the classes in colour in Fiji, and
record the version and settings; names ending in .ome.tif are OME-TIFF.
In the overlay the cytoplasm is green, the nuclei magenta, and yellow lines
part touching cells.

exit status: 0 done, 1 the run (or a file of a batch) failed (unreadable or
unsupported input, not enough memory, write error), 2 bad usage (bad option,
missing input, output exists without --force), 130, 143 or 129 stopped by
Ctrl-C, SIGTERM or SIGHUP (no output is left half-written, the tables hold
every file done; run it again to resume). A path that starts with a dash
goes after --.
"""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:  # one line, no usage block
        raise UsageError(message)


def build_parser(prog: str | None = None) -> argparse.ArgumentParser:
    """Return the argument parser of the command line."""
    parser = _Parser(
        prog=prog,
        description=textwrap.fill(
            "Segment fluorescence images of cells into background (0), cytoplasm (1) "
            "and nucleus (2), and find the nuclei and cells as objects. INPUT is a "
            "TIFF (ImageJ and OME included), PNG or JPEG of uint8 or uint16 grey levels "
            "(a colour image with --channel), or an OME-Zarr image: one frame, or any "
            "stack of them (time, depth, pages); OUTPUT is a label TIFF with the same "
            "frames. Options may stand anywhere.",
            width=79,
        ),
        epilog=_EXAMPLES,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument(
        "paths",
        nargs="*",
        metavar="INPUT [OUTPUT]",
        help="the image and the label TIFF to write; with -o, any number of "
        "images, folders or quoted patterns",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {package_version()}")
    parser.add_argument(
        "--demo",
        metavar="DIR",
        help="segment the built-in sample and write every output into DIR",
    )
    out = parser.add_argument_group("outputs")
    out.add_argument(
        "-o",
        "--output-dir",
        metavar="DIR",
        help="batch mode: write NAME_labels.tif (and the other outputs) of every "
        "input into DIR; files whose outputs exist are skipped",
    )
    for output in OUTPUTS:
        if output.flag != "OUTPUT":
            out.add_argument(
                output.flag,
                dest=output.role,
                nargs="?",
                const=True,
                metavar="FILE" + output.suffixes[0],
                help=output.help,
            )
    out.add_argument("--force", "-f", action="store_true", help="overwrite existing outputs")

    groups = {
        "input": parser.add_argument_group("reading"),
        "frame": parser.add_argument_group("segmentation"),
        "model": None,
        "tuning": parser.add_argument_group("model tuning (rarely needed)"),
        "run": parser.add_argument_group("running"),
    }
    groups["model"] = groups["frame"]
    groups["channels"] = groups["pairing"] = groups["input"]
    for setting in SETTINGS:
        group = groups["tuning" if setting.tuning and setting.kind is not bool else setting.layer]
        if setting.kind is bool:
            group = groups["run"] if setting.tuning else group
            group.add_argument(
                setting.flag,
                dest=setting.name,
                action="store_false" if setting.negated else "store_true",
                default=None,
                help=setting.help,
            )
            continue
        names = [setting.flag, "-j"] if setting.name == "jobs" else [setting.flag]
        group.add_argument(
            *names,
            dest=setting.name,
            type=argument_type(setting),
            metavar=setting.metavar if not setting.choices else None,
            choices=setting.choices or None,
            help=setting.help_text(cores=usable_cores()),
        )
    running = groups["run"]
    running.add_argument(
        "--scheduler",
        metavar="ADDRESS",
        help="batch mode: send each file to the dask.distributed scheduler at ADDRESS "
        "(tcp://host:8786; default: the variable DASK_SCHEDULER_ADDRESS); its workers "
        "read and write the files, so they must see the same paths",
    )
    running.add_argument(
        "--workers",
        type=_positive,
        metavar="N",
        help="batch mode: start a dask cluster of N worker processes on this machine, "
        "one file each at a time",
    )
    running.add_argument(
        "--quiet", "-q", action="store_true", help="no progress and no summary; warnings stay"
    )
    return parser


def _positive(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected an integer, got {text!r}") from None
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be positive, got {text}")
    return value


def _requested(args: argparse.Namespace) -> dict[str, object]:
    """The outputs asked for besides the labels, by role: a file name, or True for none."""
    found = {o.role: getattr(args, o.role) for o in OUTPUTS if o.flag != "OUTPUT"}
    return {role: value for role, value in found.items() if value is not None}


def _output(flag: str, path: str) -> str:
    """The role of the output that `flag` writes to `path`; UsageError for a wrong ending."""
    try:
        return output_for(flag, path).role
    except ValueError as error:
        raise UsageError(str(error)) from None


def _settings(args: argparse.Namespace) -> RunSettings:
    values = {s.name: getattr(args, s.name) for s in SETTINGS}
    try:
        return RunSettings.checked(values, caller="command line")
    except (TypeError, ValueError) as error:
        raise UsageError(str(error)) from None


def _demo_outputs_only(job: Job, image) -> bool:
    """Whether every output of the demo that exists was written by an earlier demo.

    The images record this package's provenance, the sample is the sample,
    and the tables hold the sample's rows alone; anything else is left for
    --force.
    """
    import numpy as np
    import tifffile

    from ._io.formats import written_here
    from ._io.tables import TableError, kept_rows

    for path in [*job.outputs.values(), *job.extra]:
        if not os.path.lexists(path):
            continue
        try:
            if path.endswith(".csv"):
                # Every row of a table the demo wrote is of its sample.
                rows = kept_rows(path, ())
                if not rows or any(row["file"] != job.source for row in rows):
                    return False
            elif path in job.extra:
                if not np.array_equal(tifffile.imread(path), image):
                    return False
            elif not written_here(path):
                return False
        except (OSError, ValueError, TableError, tifffile.TiffFileError):
            return False
    return True


def _demo(args: argparse.Namespace, settings: RunSettings, messages: Messages) -> int:
    import numpy as np

    from .data import synthetic_cells

    if args.paths or args.output_dir:
        raise UsageError("--demo takes no INPUT, OUTPUT or -o")
    if _requested(args):
        flags = "/".join(o.flag for o in OUTPUTS if o.flag != "OUTPUT")
        raise UsageError(f"--demo writes its own outputs; drop {flags}")
    try:
        os.makedirs(args.demo, exist_ok=True)
    except OSError as error:  # a file of that name, a read-only disk
        raise UsageError(f"--demo {args.demo}: cannot make the folder: {error.strerror}") from None
    join = os.path.join
    image, truth, true_nuclei, true_cells = synthetic_cells(return_objects=True)

    def write_sample(path: str) -> None:
        import tifffile

        tifffile.imwrite(path, image, photometric="minisblack")

    outputs = {
        "labels": join(args.demo, "labels.tif"),
        "objects": join(args.demo, "objects.tif"),
        "overlay": join(args.demo, "overlay.png"),
        "stats": join(args.demo, "stats.csv"),
        "measurements": join(args.demo, "cells.csv"),
    }
    job = Job(
        "sample",
        outputs,
        extra={join(args.demo, "sample.tif"): write_sample},
        load=lambda: (image[None], None),
    )
    # A demo run again replaces its own earlier outputs, and only those.
    force = args.force or _demo_outputs_only(job, image)
    try:
        made = segment_file(job, settings, force=force, messages=messages)
    except OutputError as error:
        raise UsageError(str(error)) from None
    from ._objects import object_f1

    # The figures are the point of the demo, so they are printed even with --quiet.
    accuracy = np.mean(made.labels[0] == truth)
    print(f"pixel accuracy against the sample's truth: {100 * accuracy:.1f}%")
    nuclei_f1 = object_f1(true_nuclei, made.nuclei[0])
    cells_f1 = object_f1(true_cells, made.cells[0])
    print(f"object F1 at IoU 0.5: nuclei {nuclei_f1:.3f}, cells {cells_f1:.3f}")
    return 0


def _single(args: argparse.Namespace, settings: RunSettings, messages: Messages) -> int:
    if len(args.paths) != 2:
        if len(args.paths) > 2:
            raise UsageError("several inputs need an output folder: -o DIR")
        raise UsageError("give INPUT and OUTPUT, or inputs and -o DIR, or --demo DIR")
    source, output = args.paths
    from ._io.formats import input_for

    # An OME-Zarr image is a folder too.
    if os.path.isdir(source) and not input_for(source).folder:
        raise UsageError(f"{source} is a folder; segment every image in it with -o DIR")
    if not os.path.lexists(source):
        raise UsageError(f"{source}: no such file")
    outputs = {_output("OUTPUT", output): output}
    for role, value in _requested(args).items():
        flag = output_for(role).flag
        if value is True:
            raise UsageError(f"{flag} needs a file name here (only batch mode names it itself)")
        outputs[_output(flag, str(value))] = str(value)
    try:
        segment_file(Job(source, outputs), settings, force=args.force, messages=messages)
    except OutputError as error:
        raise UsageError(str(error)) from None
    return 0


def _batch(args: argparse.Namespace, settings: RunSettings, messages: Messages) -> int:
    if not args.paths:
        raise UsageError("give the inputs to segment into -o DIR")
    requested = _requested(args)
    roles, tables = [], {}
    for role, value in requested.items():
        output = output_for(role)
        if not output.table:
            if isinstance(value, str):
                raise UsageError(
                    f"in batch mode {output.flag} takes no file: every input gets its own in "
                    f"{args.output_dir} (or {value} was meant as an input: put it "
                    f"before {output.flag})"
                )
            roles.append(role)
            continue
        path = os.path.join(args.output_dir, output.batch_name) if value is True else str(value)
        _output(output.flag, path)
        tables[role] = path
    return run_folder_batch(
        args.paths,
        args.output_dir,
        settings,
        roles=tuple(roles),
        tables=tables,
        force=args.force,
        messages=replace(messages, named=True),
        cluster=_cluster(args),
    )


def _cluster(args: argparse.Namespace) -> dict[str, object] | None:
    """Where the files of a batch run: None here, else `run_tasks`'s keywords."""
    if args.scheduler is not None and args.workers is not None:
        raise UsageError("give --scheduler or --workers, not both")
    if args.workers is not None:
        cluster: dict[str, object] = {"workers": args.workers}
    else:
        address = args.scheduler or os.environ.get("DASK_SCHEDULER_ADDRESS") or None
        if address is None:
            return None
        cluster = {"scheduler": address}
    from ._shared.optional import require

    try:
        require("dask", "distributed")
    except ImportError as error:
        option = "--workers" if args.workers is not None else "--scheduler"
        raise UsageError(f"{option}: {error}") from None
    return cluster


# Settings that need another: the cells and the channels to measure need the nuclei's.
_NEEDS = {
    "cells_channel": "nuclei_channel",
    "measure_channels": "nuclei_channel",
    "cells_files": "nuclei_files",
    "measure_files": "nuclei_files",
}


def _check_channels(args: argparse.Namespace, settings: RunSettings) -> None:
    from ._settings import BY_NAME

    for name, needed in _NEEDS.items():
        if getattr(settings, name) is not None and getattr(settings, needed) is None:
            raise UsageError(f"{BY_NAME[name].flag} needs {BY_NAME[needed].flag}")
    if settings.nuclei_files is not None and args.output_dir is None:
        raise UsageError("--nuclei-files pairs the files of a batch: give -o DIR")
    if settings.nuclei_files is not None and settings.nuclei_channel is not None:
        raise UsageError("give --nuclei-files or --nuclei-channel, not both")
    if settings.channel is not None and settings.nuclei_channel is not None:
        # --channel would be dropped without a word: the nuclei's channel is read.
        raise UsageError("give --channel or --nuclei-channel, not both")


def _run_mode(args: argparse.Namespace, prog: str) -> int:
    if args.output_dir is None and (args.scheduler is not None or args.workers is not None):
        raise UsageError("--scheduler and --workers run the files of a batch: give -o DIR")
    settings = _settings(args)
    _check_channels(args, settings)
    messages = Messages(prog=prog, quiet=args.quiet)
    if args.demo is not None:
        return _demo(args, settings, messages)
    if args.output_dir is not None:
        return _batch(args, settings, messages)
    return _single(args, settings, messages)


class Stopped(KeyboardInterrupt):
    """SIGTERM or SIGHUP: stops the run as Ctrl-C does, everything the same but the status."""

    def __init__(self, number: int) -> None:
        super().__init__(number)
        self.number = number


def _stop(number: int, frame: object) -> None:
    raise Stopped(number)


@contextmanager
def _stopping() -> Iterator[None]:
    """SIGTERM (a scheduler, `kill`) and SIGHUP (a closed terminal) stop like Ctrl-C.

    By default they end the process at once, leaving temporaries; raised
    as an interrupt, the outputs are rolled back and the tables kept.
    """
    previous = {}
    if threading.current_thread() is threading.main_thread():
        for number in (getattr(signal, n, None) for n in ("SIGTERM", "SIGHUP")):
            if number is not None and signal.getsignal(number) in (signal.SIG_DFL, None):
                previous[number] = signal.signal(number, _stop)
    try:
        yield
    finally:
        for number, handler in previous.items():
            signal.signal(number, handler)


def main(argv: Sequence[str] | None = None, prog: str | None = None) -> int:
    """Run the command line with `argv` (default: ``sys.argv[1:]``); return the exit status."""
    with _stopping():
        return _main(argv, prog)


def _main(argv: Sequence[str] | None, prog: str | None) -> int:
    parser = build_parser(prog)
    name = parser.prog
    try:
        # Options may stand anywhere: `segment-cells in.tif --blur out.tif`;
        # after `--` every word is a path, even one that starts with a dash.
        words = list(sys.argv[1:] if argv is None else argv)
        rest: list[str] = []
        if "--" in words:
            at = words.index("--")
            words, rest = words[:at], words[at + 1 :]
        args = parser.parse_intermixed_args(words)
        args.paths = [*args.paths, *rest]
        return _run_mode(args, name)
    except UsageError as error:
        print(f"{name}: error: {error} (see --help)", file=sys.stderr)
        return 2
    except (ReadError, OSError, MemoryError, RuntimeError) as error:
        if isinstance(error, RuntimeError) and "thread" not in str(error):
            raise
        print(f"{name}: error: {describe_error(error)}", file=sys.stderr)
        return 1
    except KeyboardInterrupt as error:
        # Frames in the engine have stopped by now (within a pass), and
        # every output is written through a temporary file that is already
        # removed.
        print(f"{name}: interrupted; no output was left half-written", file=sys.stderr)
        return 128 + (error.number if isinstance(error, Stopped) else signal.SIGINT)
