"""Command line: segment image files into background, cytoplasm and nucleus."""

from __future__ import annotations

import argparse
import os
import sys
import textwrap
from collections.abc import Sequence
from typing import NoReturn

from . import _options
from ._batch import (
    MEASUREMENTS_NAME,
    STATS_NAME,
    Job,
    Settings,
    UsageError,
    _is_zarr,
    describe_error,
    record_of,
    run_batch,
    run_job,
)
from ._outputs import OutputError
from ._read import ReadError
from ._stack import usable_cores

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
missing input, output exists without --force).
"""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:  # one line, no usage block
        raise UsageError(message)


def _version() -> str:
    from ._write import package_version

    return package_version()


def build_parser(prog: str | None = None) -> argparse.ArgumentParser:
    """Return the argument parser of the command line."""
    parser = _Parser(
        prog=prog,
        description=textwrap.fill(
            "Segment fluorescence images of cells into background (0), cytoplasm (1) "
            "and nucleus (2), and find the nuclei and cells as objects. INPUT is a "
            "TIFF (ImageJ and OME included) or PNG of uint8 or uint16 grey levels: "
            "one frame, or any stack of them (time, depth, pages); OUTPUT is a label "
            "TIFF with the same frames. Options may stand anywhere.",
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
    parser.add_argument("--version", action="version", version=f"%(prog)s {_version()}")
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
    out.add_argument(
        "--overlay",
        nargs="?",
        const=True,
        metavar="FILE.png",
        help="draw the labels and the outlines of the cells over the image (a "
        "montage for stacks); in batch mode give no FILE: NAME_overlay.png",
    )
    out.add_argument(
        "--objects",
        nargs="?",
        const=True,
        metavar="FILE.tif",
        help="write the nuclei and the cells, numbered, as one int32 TIFF of two "
        "channels (0 nuclei, 1 cells); in batch mode give no FILE: NAME_objects.tif",
    )
    out.add_argument(
        "--stats",
        nargs="?",
        const=True,
        metavar="FILE.csv",
        help="per frame: nuclei found, area of each class, how the fit ended, "
        f"version and settings (batch mode: one table, default DIR/{STATS_NAME})",
    )
    out.add_argument(
        "--measurements",
        nargs="?",
        const=True,
        metavar="FILE.csv",
        help="per cell: areas, intensities, nuclear-to-cytoplasmic ratio, nucleus "
        f"shape (batch mode: one table, default DIR/{MEASUREMENTS_NAME})",
    )
    out.add_argument("--force", "-f", action="store_true", help="overwrite existing outputs")

    read = parser.add_argument_group("reading")
    read.add_argument(
        "--channel",
        type=int,
        metavar="N",
        help="segment channel N (0 is the first) of a file with several channels "
        "or colours; such files need it",
    )

    model = parser.add_argument_group("segmentation")
    model.add_argument(
        "--blur",
        action="store_true",
        help="smooth every frame (Gaussian, sigma 2) first: fewer speckles in "
        "noisy images, slightly rounder outlines",
    )
    model.add_argument(
        "--no-clip",
        action="store_true",
        help="keep isolated extreme pixels (hot pixels) as they are; by default "
        "they are clipped so that they cannot decide a frame's labels",
    )
    model.add_argument(
        _options.START.flag,
        dest=_options.START.name,
        choices=_options.START.choices,
        default=_options.START.default,
        help=_options.START.help,
    )
    tuning = parser.add_argument_group("model tuning (rarely needed)")
    running = parser.add_argument_group("running")
    for setting in _options.SETTINGS:
        group = tuning if setting.tuning else model
        if setting.kind is bool:
            running.add_argument(
                setting.flag, dest=setting.name, action="store_true", help=setting.help
            )
        else:
            group.add_argument(
                setting.flag,
                dest=setting.name,
                type=_options.argument_type(setting),
                metavar=setting.metavar,
                help=setting.help,
            )
    running.add_argument(
        "--jobs",
        "-j",
        type=_positive,
        metavar="N",
        help=f"frames segmented at once (default: all {usable_cores()} usable cores, "
        "fewer when memory is short)",
    )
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


def _check_suffix(path: object, role: str, suffixes: tuple[str, ...]) -> None:
    if isinstance(path, str) and not path.lower().endswith(suffixes):
        raise UsageError(f"{role} {path} must end in {' or '.join(suffixes)}")


_TABLE_ROLES = ("--stats", "--measurements")
_FILE_ROLES = ("--overlay", "--objects")
_SUFFIXES = {
    "--overlay": (".png",),
    "--objects": (".tif", ".tiff"),
    "--stats": (".csv",),
    "--measurements": (".csv",),
}


def _requested(args: argparse.Namespace) -> dict[str, object]:
    found = {role: getattr(args, role[2:]) for role in (*_FILE_ROLES, *_TABLE_ROLES)}
    return {role: value for role, value in found.items() if value is not None}


def _settings(args: argparse.Namespace, prog: str) -> Settings:
    model = _options.check_settings({name: getattr(args, name) for name in _options.NAMES})
    if args.channel is not None and args.channel < 0:
        raise UsageError(f"--channel must be 0 or more, got {args.channel}")
    return Settings(
        prog=prog,
        model=model,
        record=record_of(model, args.blur, not args.no_clip, args.channel, args.start),
        blur=args.blur,
        clip=not args.no_clip,
        start=args.start,
        channel=args.channel,
        jobs=args.jobs,
        force=args.force,
        quiet=args.quiet,
    )


def _demo(args: argparse.Namespace, settings: Settings) -> int:
    import numpy as np

    from .data import synthetic_cells

    if args.paths or args.output_dir:
        raise UsageError("--demo takes no INPUT, OUTPUT or -o")
    if _requested(args):
        raise UsageError(
            "--demo writes its own outputs; drop --overlay/--objects/--stats/--measurements"
        )
    os.makedirs(args.demo, exist_ok=True)
    join = os.path.join
    image, truth, true_nuclei, true_cells = synthetic_cells(return_objects=True)

    def write_sample(path: str) -> None:
        import tifffile

        tifffile.imwrite(path, image, photometric="minisblack")

    outputs = {
        "OUTPUT": join(args.demo, "labels.tif"),
        "--objects": join(args.demo, "objects.tif"),
        "--overlay": join(args.demo, "overlay.png"),
        "--stats": join(args.demo, "stats.csv"),
        "--measurements": join(args.demo, "cells.csv"),
    }
    job = Job(
        "sample",
        outputs,
        extra={join(args.demo, "sample.tif"): write_sample},
        load=lambda: (image[None], None),
    )
    try:
        result = run_job(job, settings)
    except OutputError as error:
        raise UsageError(str(error)) from None
    from ._scores import object_f1

    # The figures are the point of the demo, so they are printed even with --quiet.
    accuracy = np.mean(result.labels[0] == truth)
    print(f"pixel accuracy against the sample's truth: {100 * accuracy:.1f}%")
    nuclei_f1 = object_f1(true_nuclei, result.nuclei[0])
    cells_f1 = object_f1(true_cells, result.cell_labels[0])
    print(f"object F1 at IoU 0.5: nuclei {nuclei_f1:.3f}, cells {cells_f1:.3f}")
    return 0


def _single(args: argparse.Namespace, settings: Settings) -> int:
    if len(args.paths) != 2:
        if len(args.paths) > 2:
            raise UsageError("several inputs need an output folder: -o DIR")
        raise UsageError("give INPUT and OUTPUT, or inputs and -o DIR, or --demo DIR")
    source, output = args.paths
    # An OME-Zarr image is a folder too.
    if os.path.isdir(source) and not _is_zarr(source):
        raise UsageError(f"{source} is a folder; segment every image in it with -o DIR")
    if not os.path.lexists(source):
        raise UsageError(f"{source}: no such file")
    _check_suffix(output, "OUTPUT", (".tif", ".tiff", ".zarr"))
    outputs = {"OUTPUT": output}
    for role, value in _requested(args).items():
        if value is True:
            raise UsageError(f"{role} needs a file name here (only batch mode names it itself)")
        _check_suffix(value, role, _SUFFIXES[role])
        outputs[role] = value
    try:
        run_job(Job(source, outputs), settings)
    except OutputError as error:
        raise UsageError(str(error)) from None
    return 0


def _batch(args: argparse.Namespace, settings: Settings) -> int:
    if not args.paths:
        raise UsageError("give the inputs to segment into -o DIR")
    requested = _requested(args)
    for role in _FILE_ROLES:
        if isinstance(requested.get(role), str):
            raise UsageError(
                f"in batch mode {role} takes no file: every input gets its own in "
                f"{args.output_dir} (or {requested[role]} was meant as an input: put it "
                f"before {role})"
            )
    tables = {}
    for role, name in (("--stats", STATS_NAME), ("--measurements", MEASUREMENTS_NAME)):
        value = requested.get(role)
        if value is True:
            value = os.path.join(args.output_dir, name)
        _check_suffix(value, role, (".csv",))
        tables[role] = value
    return run_batch(
        args.paths,
        args.output_dir,
        settings,
        overlay="--overlay" in requested,
        objects="--objects" in requested,
        stats=tables["--stats"],
        measurements=tables["--measurements"],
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
    from ._dask import require

    try:
        require("dask", "distributed")
    except ImportError as error:
        option = "--workers" if args.workers is not None else "--scheduler"
        raise UsageError(f"{option}: {error}") from None
    return cluster


def _run(args: argparse.Namespace, prog: str) -> int:
    if args.output_dir is None and (args.scheduler is not None or args.workers is not None):
        raise UsageError("--scheduler and --workers run the files of a batch: give -o DIR")
    settings = _settings(args, prog)
    if args.demo is not None:
        return _demo(args, settings)
    if args.output_dir is not None:
        return _batch(args, settings)
    return _single(args, settings)


def main(argv: Sequence[str] | None = None, prog: str | None = None) -> int:
    """Run the command line with `argv` (default: ``sys.argv[1:]``); return the exit status."""
    parser = build_parser(prog)
    name = parser.prog
    try:
        # Options may stand anywhere: `segment-cells in.tif --blur out.tif`.
        args = parser.parse_intermixed_args(argv)
        return _run(args, name)
    except UsageError as error:
        print(f"{name}: error: {error} (see --help)", file=sys.stderr)
        return 2
    except (ReadError, OSError, MemoryError, RuntimeError) as error:
        if isinstance(error, RuntimeError) and "thread" not in str(error):
            raise
        print(f"{name}: error: {describe_error(error)}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        # Frames in the engine have stopped by now (within a pass), and
        # every output is written through a temporary file that is already
        # removed.
        print(f"{name}: interrupted; no output was left half-written", file=sys.stderr)
        return 130
