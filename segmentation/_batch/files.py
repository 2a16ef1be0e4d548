"""The work on one file: read it, segment every frame, write every output of it or none.

`segment_file` is the one function behind the command line's single mode,
its batches (here or on a cluster), `segmentation.run_batch` and the demo;
`process_file` wraps it for a batch, where a file's fault is a line in its
`FileResult` rather than an error that stops the others.
"""

from __future__ import annotations

import os
import sys
import time
from collections.abc import Iterator
from contextlib import contextmanager, nullcontext
from dataclasses import dataclass, field, replace
from typing import TYPE_CHECKING, Any, Callable

import numpy as np

from .._cancel import raise_if_set
from .._io.atomic import OutputError, OutputSet, make_temporary_folder, release
from .._io.formats import Output, Products, input_for, output_for, recorded_provenance
from .._io.frames import ImageInfo, ReadError
from .._io.tables import cell_rows, frame_rows, with_positions, write_record
from .._memory import frame_threads, plan_frames
from .._settings import taken
from .._shared.environment import usable_cores
from .._stack import run_frames
from .._suitability import grouped
from .parallel import (
    caught_warnings,
    file_bytes,
    file_cancel,
    file_share,
    file_workspaces,
    holding,
)

# The settings a frame in channels is segmented with; the channels are chosen here.
_CHANNEL_SETTINGS = tuple(s.name for s in taken("segment_channels"))

if TYPE_CHECKING:
    from .._settings import RunSettings

__all__ = ["FileResult", "Job", "Messages", "describe_error", "process_file", "segment_file"]


@dataclass
class Messages:
    """Where the lines of a run go: printed as they come, or kept for a batch to print.

    Attributes
    ----------
    prog : str
        The program's name, before warnings.
    quiet : bool
        No progress and no summary lines; warnings stay.
    named : bool
        Lines about a file name it (in a batch).
    keep : bool
        Keep the lines in `said` and `warned` instead of printing them, as
        on a cluster's worker, whose output nobody sees; Python's warnings
        are kept too, and no progress is shown.
    bars : bool
        Show the progress of each file (not when files run side by side).
    """

    prog: str = "segmentation"
    quiet: bool = False
    named: bool = False
    keep: bool = False
    bars: bool = True
    said: list[str] = field(default_factory=list)
    warned: list[str] = field(default_factory=list)
    # Lines that are the same for every file (memory, say), shown once.
    shown: set[str] = field(default_factory=set)

    def say(self, text: str) -> None:
        if self.keep:
            self.said.append(text)
        elif not self.quiet:
            print(text, flush=True)

    def warn(self, text: str) -> None:
        if self.keep:
            self.warned.append(text)
        else:
            # Shown even with --quiet: these need a look.
            print(f"{self.prog}: warning: {text}", file=sys.stderr, flush=True)

    def once(self, text: str) -> None:
        """`warn`, unless the same line was shown before."""
        if text not in self.shown:
            self.shown.add(text)
            self.warn(text)

    def about(self, source: str, text: str) -> str:
        """`text` on `source`, naming it in a batch."""
        return f"{source}: {text}" if self.named else text

    def for_file(self) -> Messages:
        """The same, with lists of one file's own when the lines are kept."""
        return replace(self, said=[], warned=[]) if self.keep else self


@dataclass
class Job:
    """One input and its outputs, by role (``"labels"``, ``"overlay"``, ...; see `OUTPUTS`)."""

    source: str
    outputs: dict[str, str]
    # Written with the outputs, for the demo's sample.
    extra: dict[str, Callable[[str], None]] = field(default_factory=dict)
    load: Callable[[], tuple[np.ndarray, ImageInfo | None]] | None = None
    # The other files of a field stored a channel per file, by name:
    # "whole_cell" for the cells, any other for a channel to measure. The
    # source is then the field's nuclear channel.
    channels: dict[str, str] = field(default_factory=dict)
    # Where the record of the file's rows goes (`record_path`), written with
    # its outputs, in a batch whose tables are made from the records.
    journal: str | None = None
    # Segmented again although its outputs exist: its rows are in no table.
    redo: bool = False
    # Roles whose outputs exist and are left as they are: the batch grows
    # by the others.
    keep: tuple[str, ...] = ()
    # Its batch has already removed the stale temporaries of every output
    # in one look at each folder, so that its own output set need not list
    # the folder again (once per file, in a folder of thousands).
    swept: bool = False


@dataclass(frozen=True)
class FileResult:
    """What became of one file of a batch; small, so that a cluster sends it back.

    Attributes
    ----------
    input : str
        The input file.
    status : str
        ``"done"`` (outputs written), ``"added"`` (some outputs existed:
        the others were made, with the settings those record, and the
        existing ones left as they were), ``"skipped"`` (every output
        existed and `force` was not given), ``"failed"``, or ``"stopped"``
        (the batch was stopped while it ran; none of its outputs written).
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


def _plan(images: np.ndarray, settings: RunSettings, messages: Messages):
    """Frames at once for this stack; a lowered --jobs is one warning line, once."""
    # In a batch of files side by side, its share of the frames at once.
    share = file_share()
    jobs = share or settings.jobs or usable_cores()
    count, rows, columns = (int(n) for n in images.shape)
    threads = settings.threads
    if threads is None and share is not None:
        # Beside other files, a large frame shares only this file's cores.
        threads = frame_threads(rows * columns, min(share, count), count, share)
    with caught_warnings() as caught:
        plan = plan_frames(
            rows,
            columns,
            jobs,
            frames=count,
            jobs_given=settings.jobs is not None and share is None,
            prepared=settings.blur,
            threads=threads,
        )
    for warning in caught:
        messages.once(str(warning.message).replace(f"jobs={jobs}", f"--jobs {jobs}", 1))
    return plan


def _warm_up() -> None:
    """Load what the first frame would load, so that the time reported is the work's.

    The engine counts nuclei with scikit-image, whose first call imports
    much of SciPy: about a second, once per process.
    """
    from ..segmentation import label

    label(np.zeros((2, 2), bool))


def _checked_outputs(
    job: Job, force: bool
) -> tuple[dict[str, Output], OutputSet, list[tuple[str, str]]]:
    """The rows of the job's outputs and their `OutputSet`; OutputError before any work.

    Folders (an NGFF label image) are written by their own writers, which
    make them whole or not at all, so they are checked here by hand: like
    a file, one may not replace the input, nor exist without `force`.
    """
    rows = {role: output_for(role) for role in job.outputs if role not in job.keep}
    folders = [
        (role, path) for role, path in job.outputs.items() if role in rows and rows[role].folder
    ]
    source = None if job.load is not None else os.path.realpath(job.source)
    _check_extras(job, folders)
    inputs = [] if source is None else [source, *map(os.path.realpath, job.channels.values())]
    for role, path in job.outputs.items():
        real = os.path.realpath(path)
        for given in inputs:
            # An output inside an input (an OME-Zarr image is a folder), or
            # a folder output holding an input, would write into it.
            if real == given or _inside(real, given) or _inside(given, real):
                raise OutputError(f"{rows[role].flag} {path} would overwrite the input")
    for role, path in folders:
        if os.path.lexists(path) and not force:
            raise OutputError(f"{path} exists; use --force to overwrite it")
        _check_folder(rows[role].flag, path)
    files = {
        rows[role].flag: path
        for role, path in job.outputs.items()
        if role in rows and not rows[role].folder
    }
    files.update({f"({name})": name for name in job.extra})
    if job.journal is not None:
        files["(rows)"] = job.journal
    outputs = OutputSet(
        files,
        force=force,
        inputs=[] if source is None else [job.source],
        # A file redone replaces the record of its last run.
        replace=[] if job.journal is None else [job.journal],
        sweep=not job.swept,
    )
    return rows, outputs, folders


def _inside(path: str, folder: str) -> bool:
    return path.startswith(folder.rstrip(os.sep) + os.sep)


def _check_extras(job: Job, folders: list[tuple[str, str]]) -> None:
    """An OME-Zarr input or output without zarr installed: one line, before any work."""
    if not folders and (job.load is not None or not input_for(job.source).folder):
        return
    from .._shared.optional import require

    try:
        require("zarr", "zarr")
    except ImportError as error:
        what = folders[0][1] if folders else job.source
        raise OutputError(f"{what}: {error}") from None


def _check_folder(flag: str, path: str) -> None:
    """That a folder output can be made where it goes, before the work."""
    directory = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(directory):
        raise OutputError(f"{flag} {path}: folder {directory} does not exist")
    try:
        probe, hold = make_temporary_folder(path)
        os.rmdir(probe)
        release(hold)
    except OSError as error:
        reason = error.strerror or type(error).__name__
        raise OutputError(f"{flag} {path}: cannot write in folder {directory}: {reason}") from None


def _read(job: Job, settings: RunSettings) -> tuple[np.ndarray, ImageInfo | None]:
    """The frames of the job's input, by the reader of its kind."""
    if job.load is not None:
        return job.load()
    channel = settings.channel if settings.nuclei_channel is None else settings.nuclei_channel
    flag = "--channel" if settings.nuclei_channel is None else "--nuclei-channel"
    with _named_by(flag):
        if input_for(job.source).folder:
            # An OME-Zarr image is read a frame at a time, as segment_zarr
            # reads it, so that only the frames in flight are held.
            from .._io.zarr import ZarrFrames

            frames = ZarrFrames(job.source, channel, settings.level)
            return frames, frames.info
        return input_for(job.source).read(job.source, channel, settings.level)


@contextmanager
def _named_by(flag: str) -> Iterator[None]:
    """A channel that does not exist, named by the option that asked for it.

    The readers know only the channel's number and say ``--channel N``.
    """
    try:
        yield
    except ReadError as error:
        if flag == "--channel" or "--channel " not in str(error):
            raise
        raise ReadError(str(error).replace("--channel ", f"{flag} ", 1)) from None


def _other_channels(
    job: Job, settings: RunSettings, info: ImageInfo | None, shape: tuple[int, ...]
) -> tuple[np.ndarray | None, dict[str, np.ndarray]]:
    """The whole-cell channel and the channels to measure, as their frames.

    Read as the nuclear channel was, one channel at a time; the channels to
    measure leave out the segmented ones, which are measured anyway.
    """
    if job.channels:
        return _channel_files(job, settings, shape)
    reader = input_for(job.source).read

    def channel(index: int, flag: str = "--measure-channels") -> np.ndarray:
        with _named_by(flag):
            if input_for(job.source).folder:
                # An OME-Zarr image: a frame at a time, as its first channel.
                from .._io.zarr import ZarrFrames

                return ZarrFrames(job.source, index, settings.level)
            frames, _ = reader(job.source, index, settings.level)
            return frames

    cells = settings.cells_channel
    whole = None if cells is None else channel(cells, "--cells-channel")
    wanted: list[int] = []
    if settings.measure_channels == "all":
        if info is None or info.channel_axis is None:
            raise ReadError(
                f"{job.source}: has a single channel; --measure-channels all needs several"
            )
        wanted = list(range(info.shape[info.axes.index(info.channel_axis)]))
    elif settings.measure_channels:
        wanted = [int(part) for part in settings.measure_channels.split(",")]
    segmented = {settings.nuclei_channel, settings.cells_channel}
    measured = {f"ch{index}": channel(index) for index in wanted if index not in segmented}
    return whole, measured


def _channel_files(
    job: Job, settings: RunSettings, shape: tuple[int, ...]
) -> tuple[np.ndarray | None, dict[str, np.ndarray]]:
    """The whole-cell channel and the channels to measure of a field stored a file each."""
    read = {}
    for name, path in job.channels.items():
        frames, _ = input_for(path).read(path, settings.channel, settings.level)
        if frames.shape != shape:
            raise ReadError(
                f"{path}: its frames ({frames.shape[0]} of {frames.shape[1]}x{frames.shape[2]}) "
                f"are not those of {job.source} ({shape[0]} of {shape[1]}x{shape[2]})"
            )
        read[name] = frames
    whole = read.pop("whole_cell", None)
    return whole, read


def _warn_frames(job: Job, labels: np.ndarray, reports: list, messages: Messages) -> None:
    """A line per frame whose labels need a look, then the advice, each kind once."""
    for index, report in enumerate(reports):
        line = report.warning(labels[index])
        if line is not None:
            messages.warn(messages.about(job.source, f"frame {index}: {line}"))
    for line in grouped([report.advice for report in reports]):
        messages.warn(messages.about(job.source, line))


def _segment_channels(
    job: Job,
    images: np.ndarray,
    info: ImageInfo | None,
    settings: RunSettings,
    messages: Messages,
) -> tuple[np.ndarray, list, np.ndarray, np.ndarray, list[dict[str, np.ndarray]], Any]:
    """Every frame of a file in channels: nuclei from one, cells from another, measured in all.

    The labels are the nuclear channel's classes; also returned are the
    measurements of each frame and, with a whole-cell channel, its frames
    and classes for the overlay.
    """
    from .._channels import segment_channels

    whole, measured = _other_channels(job, settings, info, images.shape)
    # Each frame's two fits run side by side; the frames one after another.
    given = {k: v for k, v in settings.given().items() if k in _CHANNEL_SETTINGS}
    count = images.shape[0]
    share = file_share()
    if settings.threads is None and share is not None:
        # Beside other files, a large field shares only this file's cores.
        given["threads"] = frame_threads(images.shape[1] * images.shape[2], 2, 2, share)
    labels = np.empty(images.shape, np.uint8)
    nuclei = np.zeros(images.shape, np.int32)
    cells = np.zeros(images.shape, np.int32)
    whole_labels = None if whole is None else np.empty(images.shape, np.uint8)
    reports, tables = [], []
    started = time.perf_counter()
    for index in range(count):
        found = segment_channels(
            images[index],
            None if whole is None else whole[index],
            measure={name: frames[index] for name, frames in measured.items()},
            cancel=file_cancel(),
            **given,
        )
        labels[index], nuclei[index], cells[index] = (
            found.labels["nuclear"],
            found.nuclei,
            found.cells,
        )
        if whole_labels is not None:
            whole_labels[index] = found.labels["whole_cell"]
        reports.append(found.reports["nuclear"])
        tables.append(found.table)
    elapsed = time.perf_counter() - started
    messages.say(
        messages.about(job.source, "")
        + f"segmented {count} frame{'s' * (count != 1)} of {images.shape[1]}x{images.shape[2]} "
        f"in {2 if whole is not None else 1} channels in {elapsed:.2f} s"
    )
    _warn_frames(job, labels, reports, messages)
    second = None if whole is None else (whole, whole_labels)
    return labels, reports, nuclei, cells, tables, second


def _segment(
    job: Job, images: np.ndarray, settings: RunSettings, messages: Messages, objects: bool
) -> tuple[np.ndarray, list, np.ndarray | None, np.ndarray | None]:
    """Every frame through the pipeline, with progress, a summary line and warnings."""
    from .progress import Progress

    plan = _plan(images, settings, messages)
    _warm_up()
    started = time.perf_counter()
    quiet = messages.quiet or messages.keep or not messages.bars
    with Progress(messages.prog, job.source, images.shape[0], plan.describe, quiet) as progress:
        segmented = run_frames(
            images,
            settings,
            plan=plan,
            objects=objects,
            iteration_counter=progress.iteration_counter,
            frame_done=progress.frame_done,
            # Beside other files, a stop of the batch stops this one's frames.
            cancel=file_cancel(),
            workspaces=file_workspaces(*images.shape[1:]),
        )
    elapsed = time.perf_counter() - started
    count = images.shape[0]
    messages.say(
        messages.about(job.source, "") + f"segmented {count} frame{'s' * (count != 1)} of "
        f"{images.shape[1]}x{images.shape[2]} in {elapsed:.2f} s"
        + (f" ({plan.describe('').strip(' ()')})" if plan.limited_by_memory else "")
    )
    labels, reports = segmented[:2]
    _warn_frames(job, labels, reports, messages)
    return segmented


def _measurements(
    source: str,
    images: np.ndarray,
    labels: np.ndarray,
    nuclei: np.ndarray,
    cells: np.ndarray,
    info: Any,
) -> list[dict[str, Any]]:
    """The rows of the measurements per cell of every frame."""
    from .._objects import measure

    measured = [
        measure(images[i], nuclei[i], cells[i], labels=labels[i]) for i in range(images.shape[0])
    ]
    pixel, unit = (None, None) if info is None else (info.pixel_size, info.unit)
    return cell_rows(source, measured, pixel, unit)


def segment_file(
    job: Job,
    settings: RunSettings,
    *,
    force: bool = False,
    messages: Messages | None = None,
    tables: tuple[str, ...] = (),
) -> Products:
    """Segment one input and write every output of it, or none.

    `tables` names the tables (``"stats"``, ``"measurements"``) whose rows
    are made for the caller to write, besides the job's own outputs.

    Raises
    ------
    OutputError
        Before any work, when an output cannot be written.
    ReadError, MemoryError, OSError
        When the input cannot be read or segmented or an output written;
        nothing is left behind.
    """
    messages = Messages() if messages is None else messages
    # Checked before the input is read: a run that cannot write its outputs
    # does no work.
    rows, outputs, folders = _checked_outputs(job, force)
    wanted = [*rows.values(), *(output_for(role) for role in tables)]
    seconds: dict[str, float] = {}
    started = time.perf_counter()
    images, info = _read(job, settings)
    seconds["read"] = time.perf_counter() - started
    objects = any(output.objects for output in wanted)
    # Beside other files, it waits for its share of the memory.
    held = file_bytes(images, file_share() or 1, prepared=settings.blur, objects=objects)
    with holding(held):
        return _segment_and_write(
            job, settings, images, info, rows, outputs, folders, wanted, seconds, force, messages
        )


def _segment_and_write(
    job, settings, images, info, rows, outputs, folders, wanted, seconds, force, messages
) -> Products:
    """`segment_file` once the input is read: segment, then write every output or none."""
    started = time.perf_counter()
    second = None
    measured = any(output.measurements for output in wanted)
    if settings.nuclei_channel is not None or job.channels:
        labels, reports, nuclei, cells, tables, second = _segment_channels(
            job, images, info, settings, messages
        )
        pixel, unit = (None, None) if info is None else (info.pixel_size, info.unit)
        per_cell = cell_rows(job.source, tables, pixel, unit) if measured else []
    else:
        objects = any(output.objects for output in wanted)
        labels, reports, nuclei, cells = _segment(job, images, settings, messages, objects)
        per_cell = (
            _measurements(job.source, images, labels, nuclei, cells, info) if measured else []
        )
    seconds["segment"] = time.perf_counter() - started
    provenance = settings.provenance()
    made = Products(
        job.source,
        images,
        info,
        labels,
        nuclei,
        cells,
        provenance,
        # Without the objects the rows leave out the count of nuclei.
        with_positions(frame_rows(job.source, labels, nuclei, reports, provenance), info),
        with_positions(per_cell, info),
        seconds,
        second,
    )
    # A batch stopped while this file was segmented writes none of it.
    raise_if_set(file_cancel())
    started = time.perf_counter()
    with outputs:
        for name, write in job.extra.items():
            write(outputs.path(name))
        if job.journal is not None:
            write_record(
                outputs.path(job.journal),
                labels_of(job),
                made.stats,
                made.measurements if measured else None,
            )
        for role, path in job.outputs.items():
            if role in rows and not rows[role].folder:
                rows[role].write(outputs.path(path), made, force)
        # Last, so that a failed folder removes every file's temporary.
        for role, path in folders:
            rows[role].write(path, made, force)
    seconds["write"] = time.perf_counter() - started
    for written in (*job.extra, *(p for r, p in job.outputs.items() if r not in job.keep)):
        messages.say(f"wrote {written}")
    return made


def labels_of(job: Job) -> str:
    """The labels of a job, which name its record."""
    return job.outputs.get("labels") or job.outputs.get("labels_zarr") or job.source


def _worker() -> tuple[str | None, int | None]:
    """The address and threads of the dask worker running this, or None, None."""
    if "distributed" not in sys.modules:
        # Not on a dask worker, which has it loaded; importing it only to
        # ask cost each worker of a batch here most of a second.
        return None, None
    try:
        from distributed import get_worker

        worker = get_worker()
    except (ImportError, ValueError):
        return None, None
    return worker.address, getattr(getattr(worker, "state", None), "nthreads", None)


def settings_differ(job: Job, existing: tuple[str, ...], settings: RunSettings) -> str | None:
    """One line if the existing outputs of `job` record other settings than `settings`; else None.

    The settings are compared as every output records them; an output that
    records none (a table, a file of an older version) is not compared.
    """
    import json

    asked = json.loads(json.dumps(settings.provenance()["settings"], default=str))
    for role in existing:
        # Any container at the place of labels counts, not only a label image.
        recorded = recorded_provenance(job.outputs[role], label_image=False)
        if not recorded or not isinstance(recorded.get("settings"), dict):
            continue
        had = recorded["settings"]
        changed = [
            f"{name} {had[name]!r}, not {asked[name]!r}"
            for name in asked
            if name in had and had[name] != asked[name]
        ]
        if changed:
            return (
                f"{job.outputs[role]} was made with other settings ({'; '.join(changed[:3])}"
                f"{'; ...' if len(changed) > 3 else ''}); give those to add its missing "
                "outputs, or --force to make them all again"
            )
    return None


def process_file(
    job: Job,
    settings: RunSettings,
    *,
    force: bool = False,
    tables: tuple[str, ...] = (),
    messages: Messages | None = None,
) -> FileResult:
    """Segment one file of a batch and write its outputs, here or on a cluster worker.

    Never raises for a fault of the file: a file whose outputs all exist
    (without `force`) is skipped, and a failure is one line in the result.
    With ``messages.keep`` the lines of the run are kept in the result
    instead of printed, as on a worker; Python's warnings are then kept too.
    """
    messages = Messages(quiet=True, named=True, keep=True) if messages is None else messages
    worker, threads = _worker()
    existing = () if force else tuple(r for r, p in job.outputs.items() if os.path.lexists(p))
    if len(existing) == len(job.outputs) and not job.redo:
        return FileResult(job.source, "skipped", outputs=job.outputs, worker=worker)
    status = "done"
    if existing:
        # The batch grows: the missing outputs (or the rows of the tables)
        # are made with the settings the existing ones record, which must be
        # those asked for; the existing ones stay as they are.
        differ = settings_differ(job, existing, settings)
        if differ is not None:
            return FileResult(job.source, "failed", differ, job.outputs, worker=worker)
        job, status = replace(job, keep=existing), "added"
    if worker is not None and settings.jobs is None and threads:
        # Each worker segments as many frames at once as it has threads.
        settings = settings.replace(jobs=threads)
    messages = messages.for_file()
    caught: list[str] = []
    try:
        with caught_warnings() if messages.keep else nullcontext() as seen:
            try:
                made = segment_file(job, settings, force=force, messages=messages, tables=tables)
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
            warnings=[*messages.warned, *caught],
            worker=worker,
            said=list(messages.said),
        )
    return FileResult(
        job.source,
        status,
        None,
        job.outputs,
        made.stats,
        [*messages.warned, *caught],
        made.seconds,
        worker,
        list(messages.said),
        made.measurements,
    )


def describe_error(error: BaseException, source: str | None = None) -> str:
    """One line for an error of a run; naming `source` (in a batch) if it does not already."""
    text = " ".join(str(error).split())
    if isinstance(error, MemoryError):
        line = "out of memory" + (f": {text}" if text else "")
    elif isinstance(error, RuntimeError) and "thread" in text:
        line = f"cannot start a thread (the system's limit of threads or memory): {text}"
    elif isinstance(error, (ReadError, OutputError, OSError)) or source is None:
        line = text or type(error).__name__
    else:
        line = f"{type(error).__name__}: {text}" if text else type(error).__name__
    if source is not None and source not in line:
        line = f"{source}: {line}"
    return line
