"""Running the command line over files: one file's outputs all or nothing, a batch that goes on."""

from __future__ import annotations

import glob
import os
import sys
import time
import warnings
from dataclasses import dataclass, field
from typing import Any, Callable

import numpy as np

from . import _stack
from ._memory import plan_frames
from ._options import START
from ._outputs import OutputError, OutputSet
from ._read import ImageInfo, ReadError, read_image
from ._report import SegmentationReport
from ._tables import cell_rows, frame_rows, write_table
from ._write import package_version, write_labels, write_objects

# Files a folder given as input contributes: images this package reads.
IMAGE_SUFFIXES = (".tif", ".tiff", ".btf", ".png", ".nd2", ".czi", ".lif", ".dv", ".r3d")
# Names of the outputs of each input in batch mode, after the input's stem.
LABELS_SUFFIX = "_labels.tif"
OBJECTS_SUFFIX = "_objects.tif"
OVERLAY_SUFFIX = "_overlay.png"
_OUTPUT_SUFFIXES = (LABELS_SUFFIX, "_labels.ome.tif", OBJECTS_SUFFIX, OVERLAY_SUFFIX)
# One table for the whole batch, in the output folder unless named.
STATS_NAME = "stats.csv"
MEASUREMENTS_NAME = "cells.csv"

_CLASS_NAMES = ("background", "cytoplasm", "nucleus")


class UsageError(Exception):
    """A mistake in the command line; exit status 2."""


@dataclass
class Settings:
    """What the command line asks for, checked."""

    prog: str
    model: dict[str, Any]  # checked settings of the model
    record: dict[str, Any]  # version and every setting, for the outputs
    blur: bool = False
    clip: bool = True
    start: str = START.default
    channel: int | None = None
    jobs: int | None = None
    force: bool = False
    quiet: bool = False
    # Lines about a file name it in a batch.
    batch: bool = False

    def say(self, text: str) -> None:
        if not self.quiet:
            print(text, flush=True)

    def warn(self, text: str) -> None:
        # Shown even with --quiet: these need a look.
        print(f"{self.prog}: warning: {text}", file=sys.stderr, flush=True)


@dataclass
class Job:
    """One input and its outputs, by role (``'OUTPUT'``, ``'--overlay'``, ...)."""

    source: str
    outputs: dict[str, str]
    # Written with the outputs, for the demo's sample.
    extra: dict[str, Callable[[str], None]] = field(default_factory=dict)
    load: Callable[[], tuple[np.ndarray, ImageInfo | None]] | None = None


@dataclass
class Result:
    """What one file gave: its tables' rows."""

    stats: list[dict[str, Any]]
    cells: list[dict[str, Any]]
    nuclei: np.ndarray | None = None
    cell_labels: np.ndarray | None = None
    labels: np.ndarray | None = None


def record_of(
    model: dict[str, Any],
    blur: bool,
    clip: bool,
    channel: int | None,
    start: str = START.default,
) -> dict:
    """The version and every setting of a run, for the TIFFs and the tables."""
    from ._options import effective

    return {
        "version": package_version(),
        "blur": blur,
        "clip_outliers": clip,
        "start": start,
        "channel": "" if channel is None else channel,
        **effective(model),
    }


def frame_warning(index: int, labels: np.ndarray, report: SegmentationReport) -> str | None:
    """One line on a frame whose labels need a look, or None."""
    if report.stop == "constant":
        return f"frame {index}: the frame is constant; every label is 0 (background)"
    if report.nan_pixels:
        return (
            f"frame {index}: the fit broke down in iteration {report.iterations}; "
            "its labels are not reliable"
        )
    if report.stop == "breakdown":  # a NaN log-likelihood, the posteriors still numbers
        return (
            f"frame {index}: the fit broke down in iteration {report.iterations}; "
            "its labels may not be reliable"
        )
    present = np.flatnonzero(np.bincount(labels.ravel(), minlength=3))
    if present.size == 1:
        return (
            f"frame {index}: every pixel is labelled {_CLASS_NAMES[present[0]]}; "
            "check that the image suits the model"
        )
    return None


def _plan(stack: np.ndarray, settings: Settings, shown: set[str], prepared: bool):
    """Frames at once for this stack; a lowered --jobs is one warning line, once."""
    jobs = settings.jobs or _stack.usable_cores()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        plan = plan_frames(
            *stack.shape[1:],
            jobs,
            frames=stack.shape[0],
            jobs_given=settings.jobs is not None,
            prepared=prepared,
            callback=stack.shape[0] == 1,
        )
    for warning in caught:
        text = str(warning.message).replace(f"jobs={jobs}", f"--jobs {jobs}", 1)
        if text not in shown:
            shown.add(text)
            settings.warn(text)
    return jobs, plan


def _warm_up() -> None:
    """Load what the first frame would load, so that the time reported is the work's.

    The engine counts nuclei with scikit-image, whose first call imports
    much of SciPy: about a second, once per process.
    """
    from .segmentation import label

    label(np.zeros((2, 2), bool))


def run_job(
    job: Job, settings: Settings, shown: set[str] | None = None, tables: tuple[str, ...] = ()
) -> Result:
    """Segment one input and write every output of it, or none.

    `tables` names the tables (``'--stats'``, ``'--measurements'``) whose
    rows are made for the caller to write.

    Raises
    ------
    OutputError
        Before any work, when an output cannot be written.
    ReadError, MemoryError, OSError
        When the input cannot be read or segmented or an output written;
        nothing is left behind.
    """
    from ._progress import Progress

    shown = set() if shown is None else shown
    roles = {**job.outputs, **{f"({name})": name for name in job.extra}}
    # Checked before the input is read: a run that cannot write its outputs
    # does no work.
    outputs = OutputSet(
        roles, force=settings.force, inputs=[] if job.load is not None else [job.source]
    )
    if job.load is not None:
        stack, info = job.load()
    else:
        stack, info = read_image(job.source, channel=settings.channel)
    prepare = None
    if settings.blur:
        from .segmentation import blur_frame

        prepare = blur_frame
    jobs, plan = _plan(stack, settings, shown, prepare is not None)
    _warm_up()
    started = time.perf_counter()
    with Progress(
        settings.prog, job.source, stack.shape[0], plan.describe, settings.quiet
    ) as progress:
        labels, reports = _stack.run_frames(
            stack,
            jobs,
            settings.model,
            clip=settings.clip,
            prepare=prepare,
            iteration_callback=progress.iteration_callback,
            frame_done=progress.frame_done,
            plan=plan,
            start=settings.start,
        )
    elapsed = time.perf_counter() - started
    count = stack.shape[0]
    where = f"{job.source}: " if settings.batch else ""
    settings.say(
        f"{where}segmented {count} frame{'s' * (count != 1)} of "
        f"{stack.shape[1]}x{stack.shape[2]} in {elapsed:.2f} s"
        + (f" ({plan.describe('').strip(' ()')})" if plan.limited_by_memory else "")
    )
    for index, report in enumerate(reports):
        line = frame_warning(index, labels[index], report)
        if line is not None:
            settings.warn(f"{job.source}: {line}" if settings.batch else line)

    wanted = set(job.outputs) | set(tables)
    nuclei = cells = None
    if wanted & {"--objects", "--measurements", "--stats", "--overlay"}:
        nuclei, cells = _stack.stack_objects(labels, stack)
    result = Result([], [], nuclei, cells, labels)
    if "--stats" in wanted:
        result.stats = frame_rows(job.source, labels, nuclei, reports, settings.record)
    if "--measurements" in wanted:
        pixel = None if info is None else info.pixel_size
        unit = None if info is None else info.unit
        result.cells = cell_rows(job.source, stack, nuclei, cells, pixel, unit)

    with outputs:
        for name, write in job.extra.items():
            write(outputs.path(name))
        write_labels(outputs.path(job.outputs["OUTPUT"]), labels, info, settings.record)
        if "--overlay" in job.outputs:
            from ._overlay import write_overlay

            write_overlay(outputs.path(job.outputs["--overlay"]), stack, labels, nuclei, cells)
        if "--objects" in job.outputs:
            path = outputs.path(job.outputs["--objects"])
            write_objects(path, nuclei, cells, info, settings.record)
        if "--stats" in job.outputs:
            write_table(outputs.path(job.outputs["--stats"]), result.stats)
        if "--measurements" in job.outputs:
            write_table(outputs.path(job.outputs["--measurements"]), result.cells)
    for role in (*job.extra, *job.outputs.values()):
        settings.say(f"wrote {role}")
    return result


# Batch mode ---------------------------------------------------------------


def _has_pattern(text: str) -> bool:
    return any(c in text for c in "*?[")


def expand_inputs(items: list[str], output_dir: str) -> list[tuple[str, str | None]]:
    """The files of a batch, in order, each with a reason it cannot be used or None.

    A folder gives its image files (not those of its subfolders); a pattern
    (``'plate/*.tif'``, quoted so that we expand it) gives the files it
    matches. In the output folder our own outputs are not taken as inputs.
    """
    found: list[tuple[str, str | None]] = []

    def add_folder(folder: str) -> None:
        names = sorted(os.listdir(folder))
        own = os.path.realpath(folder) == os.path.realpath(output_dir)
        for name in names:
            path = os.path.join(folder, name)
            lower = name.lower()
            if name.startswith(".") or not os.path.isfile(path):
                continue
            if not lower.endswith(IMAGE_SUFFIXES):
                continue
            if own and lower.endswith(_OUTPUT_SUFFIXES):
                continue
            found.append((path, None))

    for item in items:
        if os.path.isdir(item):
            add_folder(item)
        elif not os.path.lexists(item) and _has_pattern(item):
            matches = sorted(glob.glob(item))
            if not matches:
                found.append((item, f"{item}: no file matches this pattern"))
            for match in matches:
                if os.path.isdir(match):
                    add_folder(match)
                else:
                    found.append((match, None))
        else:
            found.append((item, None))
    return found


def stem_of(path: str) -> str:
    """The name of an input without its folder and suffix (``.ome.tif`` as one)."""
    name = os.path.basename(path)
    lower = name.lower()
    for double in (".ome.tiff", ".ome.tif"):
        if lower.endswith(double):
            return name[: -len(double)]
    return os.path.splitext(name)[0]


def batch_outputs(source: str, output_dir: str, overlay: bool, objects: bool) -> dict[str, str]:
    """The outputs of one input of a batch, in the output folder, named after it."""
    stem = stem_of(source)
    ome = source.lower().endswith((".ome.tif", ".ome.tiff"))
    outputs = {
        "OUTPUT": os.path.join(output_dir, stem + ("_labels.ome.tif" if ome else LABELS_SUFFIX))
    }
    if overlay:
        outputs["--overlay"] = os.path.join(output_dir, stem + OVERLAY_SUFFIX)
    if objects:
        outputs["--objects"] = os.path.join(output_dir, stem + OBJECTS_SUFFIX)
    return outputs


def _failure(settings: Settings, source: str, error: BaseException) -> None:
    print(f"{settings.prog}: error: {describe_error(error, source)}", file=sys.stderr, flush=True)


def describe_error(error: BaseException, source: str | None = None) -> str:
    """One line for an error of a run."""
    text = " ".join(str(error).split())
    if isinstance(error, MemoryError):
        return "out of memory" + (f": {text}" if text else "")
    if isinstance(error, RuntimeError) and "thread" in text:
        return f"cannot start a thread (the system's limit of threads or memory): {text}"
    if isinstance(error, (ReadError, OutputError, OSError)) or source is None:
        return text or type(error).__name__
    return (
        f"{source}: {type(error).__name__}: {text}"
        if text
        else f"{source}: {type(error).__name__}"
    )


def run_batch(
    items: list[str],
    output_dir: str,
    settings: Settings,
    *,
    overlay: bool,
    objects: bool,
    stats: str | None,
    measurements: str | None,
) -> int:
    """Segment every input into `output_dir`, going on after a failed file; the exit status."""
    from ._tables import TableError, kept_rows

    settings.batch = True

    tables = {
        role: path for role, path in (("--stats", stats), ("--measurements", measurements)) if path
    }
    if not os.path.isdir(output_dir):
        try:
            os.makedirs(output_dir, exist_ok=True)
        except OSError as error:
            raise UsageError(
                f"-o {output_dir}: cannot make the folder: {error.strerror}"
            ) from None
    try:
        # The tables take the rows of files done before, so replacing them is no loss.
        OutputSet(tables, force=True)
        for path in tables.values():
            kept_rows(path, ())
    except (OutputError, TableError) as error:
        raise UsageError(str(error)) from None

    inputs = expand_inputs(items, output_dir)
    if not inputs:
        raise UsageError("no input files")
    done, skipped, failed = [], [], []
    rows: dict[str, list[dict[str, Any]]] = {role: [] for role in tables}
    claimed: dict[str, str] = {}
    shown: set[str] = set()
    for source, problem in inputs:
        if problem is not None:
            print(f"{settings.prog}: error: {problem}", file=sys.stderr, flush=True)
            failed.append(source)
            continue
        outputs = batch_outputs(source, output_dir, overlay, objects)
        first = claimed.setdefault(os.path.realpath(outputs["OUTPUT"]), source)
        if first != source:
            print(
                f"{settings.prog}: error: {source}: its outputs would be those of {first}; "
                "rename one of them",
                file=sys.stderr,
                flush=True,
            )
            failed.append(source)
            continue
        if not settings.force and all(os.path.lexists(p) for p in outputs.values()):
            skipped.append(source)
            continue
        try:
            result = run_job(Job(source, outputs), settings, shown, tables=tuple(tables))
        except KeyboardInterrupt:
            raise
        except Exception as error:  # one bad file does not stop the batch
            _failure(settings, source, error)
            failed.append(source)
            continue
        done.append(source)
        if "--stats" in tables:
            rows["--stats"] += result.stats
        if "--measurements" in tables:
            rows["--measurements"] += result.cells

    status = 1 if failed else 0
    if tables:
        try:
            with OutputSet(tables, force=True) as outputs:
                for role, path in tables.items():
                    merged = kept_rows(path, done) + rows[role]
                    write_table(outputs.path(path), merged)
                    settings.say(f"wrote {path}")
        except (OSError, TableError) as error:
            print(f"{settings.prog}: error: {describe_error(error)}", file=sys.stderr)
            status = 1
    total = len(inputs)
    settings.say(
        f"{len(done)} done, {len(skipped)} skipped (outputs exist; --force redoes them), "
        f"{len(failed)} failed, of {total} file{'s' * (total != 1)}"
    )
    return status
