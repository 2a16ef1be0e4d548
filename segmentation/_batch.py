"""Running the command line over files: one file's outputs all or nothing, a batch that goes on."""

from __future__ import annotations

import glob
import os
import sys
import time
import warnings
from dataclasses import dataclass, field, replace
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
    # The resolution level of OME-Zarr inputs.
    level: int = 0
    # On a cluster worker the lines are kept here, to be printed where the
    # batch was started; no progress is shown.
    said: list[str] | None = None
    warned: list[str] | None = None

    def say(self, text: str) -> None:
        if self.said is not None:
            self.said.append(text)
        elif not self.quiet:
            print(text, flush=True)

    def warn(self, text: str) -> None:
        if self.warned is not None:
            self.warned.append(text)
        else:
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
    seconds: dict[str, float] = field(default_factory=dict)


@dataclass(frozen=True)
class FileResult:
    """What became of one file of a batch; small, so that a cluster sends it back.

    Attributes
    ----------
    input : str
        The input file.
    status : str
        ``"done"`` (outputs written), ``"skipped"`` (every output existed
        and `force` was not given) or ``"failed"``.
    message : str or None
        One line on why the file failed, or None.
    outputs : dict of str to str
        The outputs by role.
    frames : list of dict
        One row per frame, as in the table of figures per frame (``--stats``):
        ``file``, ``frame``, the fraction of each class, ``iterations``,
        ``stop``, ``log_likelihood``, ``interaction_strength``, the version
        and every setting.
    warnings : list of str
        Warnings about the file (frames whose labels need a look, and those
        Python raised while it was read and segmented).
    seconds : dict of str to float
        Wall-clock time of ``read``, ``segment`` and ``write``.
    worker : str or None
        The address of the worker that ran it (None in this process).
    said : list of str
        The lines of the run's summary, for standard output.
    cells : list of dict
        The rows of the measurements per cell, when asked for.
    """

    input: str
    status: str
    message: str | None = None
    outputs: dict[str, str] = field(default_factory=dict)
    frames: list[dict[str, Any]] = field(default_factory=list)
    warnings: list[str] = field(default_factory=list)
    seconds: dict[str, float] = field(default_factory=dict)
    worker: str | None = None
    said: list[str] = field(default_factory=list)
    cells: list[dict[str, Any]] = field(default_factory=list)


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
    # A labels output ending in .zarr is an NGFF label image: a folder,
    # written by its own writer after the files.
    zarr_output = _is_zarr(job.outputs["OUTPUT"])
    roles = {**job.outputs, **{f"({name})": name for name in job.extra}}
    if zarr_output:
        del roles["OUTPUT"]
        if os.path.lexists(job.outputs["OUTPUT"]) and not settings.force:
            raise OutputError(f"{job.outputs['OUTPUT']} exists; use --force to overwrite it")
    # Checked before the input is read: a run that cannot write its outputs
    # does no work.
    outputs = OutputSet(
        roles, force=settings.force, inputs=[] if job.load is not None else [job.source]
    )
    seconds: dict[str, float] = {}
    started = time.perf_counter()
    if job.load is not None:
        stack, info = job.load()
    elif _is_zarr(job.source):
        from ._zarr import read_zarr

        stack, info = read_zarr(job.source, settings.channel, level=settings.level)
        stack = np.asarray(stack)
    else:
        stack, info = read_image(job.source, channel=settings.channel)
    seconds["read"] = time.perf_counter() - started
    prepare = None
    if settings.blur:
        from .segmentation import blur_frame

        prepare = blur_frame
    jobs, plan = _plan(stack, settings, shown, prepare is not None)
    _warm_up()
    started = time.perf_counter()
    quiet = settings.quiet or settings.said is not None
    with Progress(settings.prog, job.source, stack.shape[0], plan.describe, quiet) as progress:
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
    elapsed = seconds["segment"] = time.perf_counter() - started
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
    result = Result([], [], nuclei, cells, labels, seconds)
    # Without the objects the rows leave out the count of nuclei.
    result.stats = frame_rows(job.source, labels, nuclei, reports, settings.record)
    if "--measurements" in wanted:
        pixel = None if info is None else info.pixel_size
        unit = None if info is None else info.unit
        result.cells = cell_rows(job.source, stack, nuclei, cells, pixel, unit)

    started = time.perf_counter()
    with outputs:
        for name, write in job.extra.items():
            write(outputs.path(name))
        if not zarr_output:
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
        if zarr_output:
            from ._zarr import write_labels_zarr

            write_labels_zarr(
                job.outputs["OUTPUT"], labels, info, settings=settings.record, force=settings.force
            )
    seconds["write"] = time.perf_counter() - started
    for role in (*job.extra, *job.outputs.values()):
        settings.say(f"wrote {role}")
    return result


def _is_zarr(path: str) -> bool:
    return path.rstrip("/").lower().endswith(".zarr")


def _worker() -> tuple[str | None, int | None]:
    """The address and threads of the dask worker running this, or None, None."""
    try:
        from distributed import get_worker

        worker = get_worker()
    except (ImportError, ValueError):
        return None, None
    return worker.address, getattr(getattr(worker, "state", None), "nthreads", None)


def process_job(
    job: Job, settings: Settings, tables: tuple[str, ...] = (), shown: set[str] | None = None
) -> FileResult:
    """Segment one file of a batch and write its outputs, here or on a cluster worker.

    Never raises for a fault of the file: a file whose outputs all exist
    (without --force) is skipped, and a failure is one line in the result.
    With ``settings.said``/``settings.warned`` set to lists, the lines of
    the run are kept in the result instead of printed, as on a worker,
    whose output nobody sees; Python's warnings are then kept too.
    """
    worker, threads = _worker()
    if not settings.force and all(os.path.lexists(p) for p in job.outputs.values()):
        return FileResult(job.source, "skipped", outputs=job.outputs, worker=worker)
    if worker is not None and settings.jobs is None and threads:
        # Each worker segments as many frames at once as it has threads.
        settings = replace(settings, jobs=threads)
    keep = settings.warned is not None
    if keep:  # lists of this file's own, however the settings came
        settings = replace(settings, said=[], warned=[])
    caught: list[str] = []
    try:
        with warnings.catch_warnings(record=keep) as seen:
            if keep:
                warnings.simplefilter("always")
            try:
                result = run_job(job, settings, shown, tables=tables)
            finally:
                caught = [" ".join(str(w.message).split()) for w in seen or ()]
    except KeyboardInterrupt:
        raise
    except Exception as error:  # one bad file does not stop the batch
        return FileResult(
            job.source,
            "failed",
            describe_error(error, job.source),
            job.outputs,
            warnings=[*(settings.warned or ()), *caught],
            worker=worker,
            said=list(settings.said or ()),
        )
    return FileResult(
        job.source,
        "done",
        None,
        job.outputs,
        result.stats,
        [*(settings.warned or ()), *caught],
        result.seconds,
        worker,
        list(settings.said or ()),
        result.cells,
    )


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
    cluster: dict[str, Any] | None = None,
) -> int:
    """Segment every input into `output_dir`, going on after a failed file; the exit status.

    With `cluster` (``{"scheduler": ADDRESS}`` or ``{"workers": N}``) each
    file is one task on a dask.distributed cluster, run by `process_job`
    as here; the workers read and write the files themselves.
    """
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
    work: list[Job] = []
    claimed: dict[str, str] = {}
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
        work.append(Job(source, outputs))

    shown: set[str] = set()
    results: dict[str, FileResult] = {}

    def report(result: FileResult) -> None:
        # Lines a worker kept are printed here; a warning the same for
        # every file (memory, say) once.
        for line in result.said:
            settings.say(line)
        for line in result.warnings:
            if line not in shown:
                shown.add(line)
                settings.warn(line)
        if result.status == "failed":
            print(f"{settings.prog}: error: {result.message}", file=sys.stderr, flush=True)
        results[result.input] = result

    if cluster is None:
        for job in work:
            report(process_job(job, settings, tuple(tables), shown))
    else:
        from ._cluster import run_tasks

        remote = replace(settings, said=[], warned=[])
        run_tasks(
            process_job,
            [((job, remote, tuple(tables)), job) for job in work],
            lost=lambda job, message: FileResult(job.source, "failed", message, job.outputs),
            on_result=report,
            **cluster,
        )
    rows: dict[str, list[dict[str, Any]]] = {role: [] for role in tables}
    for job in work:  # in the order of the inputs, however the files finished
        result = results[job.source]
        {"done": done, "skipped": skipped, "failed": failed}[result.status].append(job.source)
        if result.status == "done":
            if "--stats" in tables:
                rows["--stats"] += result.frames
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
