"""Batches of files: each file's work as one task, here one after another or on a cluster."""

from __future__ import annotations

import functools
import os
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import replace
from typing import Any, Callable, Union

from .._io.formats import OUTPUTS, output_for
from .._settings import RunSettings
from .._shared.switches import check_switch
from .files import FileResult, Job, Messages, _warm_up, process_file

__all__ = ["file_task", "run_batch", "schedule"]

PathLike = Union[str, "os.PathLike[str]"]
# The roles a file of `run_batch` can have outputs of; a "labels" path
# ending in .zarr is an NGFF label image.
ROLES = ("labels", *(o.role for o in OUTPUTS if o.flag != "OUTPUT"))
# Files of a batch run side by side here; False runs them one after
# another, each on all the cores, as the benchmarks compare.
SIDE_BY_SIDE = True


def file_task(
    input: str,
    outputs: dict[str, str],
    channels: dict[str, str] | None = None,
    journal: str | None = None,
    redo: bool = False,
    *,
    settings: RunSettings,
    force: bool = False,
    tables: tuple[str, ...] = (),
    messages: Messages | None = None,
) -> FileResult:
    """The task of one file of a batch, wherever it runs: `process_file` of its `Job`.

    `channels` are the other files of a field stored a file per channel;
    `journal` and `redo` are the `Job`'s, in a batch with tables.
    """
    job = Job(input, outputs, channels=dict(channels or {}), journal=journal, redo=redo)
    return process_file(job, settings, force=force, tables=tables, messages=messages)


def schedule(
    jobs: Sequence[Job],
    settings: RunSettings,
    *,
    force: bool = False,
    tables: tuple[str, ...] = (),
    messages: Messages | None = None,
    cluster: Mapping[str, Any] | None = None,
    on_result: Callable[[FileResult], None] | None = None,
    process: Callable[..., FileResult] = file_task,
) -> list[FileResult]:
    """Run `process` for every job: here, one after another, or one task each on a cluster.

    `cluster` holds the keywords of `run_tasks` (``client``, ``scheduler``
    or ``workers``). On a cluster the lines of each file are kept and come
    back in its result; here they go to `messages` as they come.
    """
    from .cluster import run_tasks

    messages = Messages(quiet=True, named=True, keep=True) if messages is None else messages
    here = not cluster
    if not here:
        messages = replace(messages, keep=True)
    elif len(jobs) > 1 and SIDE_BY_SIDE:
        # Files side by side: their bars would be drawn over each other, and
        # the lines of each are printed together once it ends, here.
        messages = replace(messages, bars=False, keep=True)
    task = functools.partial(
        process, settings=settings, force=force, tables=tables, messages=messages
    )
    if here and len(jobs) > 1 and SIDE_BY_SIDE:
        return _side_by_side(task, jobs, settings, on_result)
    running: list[Job] = []

    def one(*arguments: Any) -> FileResult:
        # One after another here: the file a stop lands in is known.
        running[:] = [arguments[-1]]
        result = task(*arguments[:-1])
        running.clear()
        return result

    try:
        return run_tasks(
            one if here else task,
            [((*_arguments(job), job) if here else _arguments(job), job) for job in jobs],
            lost=_lost,
            on_result=on_result,
            **dict(cluster or {}),
        )
    except KeyboardInterrupt:
        if running and on_result is not None:
            on_result(_stopped(running[0]))
        raise


def _lost(job: Job, message: str) -> FileResult:
    return FileResult(job.source, "failed", f"{job.source}: {message}", job.outputs)


def _stopped(job: Job) -> FileResult:
    return FileResult(job.source, "stopped", outputs=job.outputs)


def _side_by_side(
    task: Callable[..., FileResult],
    jobs: Sequence[Job],
    settings: RunSettings,
    on_result: Callable[[FileResult], None] | None,
) -> list[FileResult]:
    """The files side by side here, as many at once as the cores and the memory allow."""
    from .._memory import available_memory, usable
    from .._shared.environment import usable_cores
    from .parallel import Budget, can_fork, run_side_by_side

    available = available_memory()
    # What the first file would load, loaded once before the workers are
    # forked, so that none of them loads it again.
    _warm_up()
    return run_side_by_side(
        task,
        [(_arguments(job), job) for job in jobs],
        jobs=settings.jobs or usable_cores(),
        budget=Budget(None if available is None else usable(available), processes=can_fork()),
        on_result=on_result,
        stopped=_stopped,
        lost=_lost,
    )


def _arguments(job: Job) -> tuple[Any, ...]:
    """The positional arguments of a job's task; the record's only where there is one."""
    if job.journal is None and not job.redo:
        return (job.source, job.outputs, job.channels)
    return (job.source, job.outputs, job.channels, job.journal, job.redo)


def _roles(outputs: PathLike | Mapping[str, PathLike]) -> dict[str, str]:
    """The outputs of one file by role, absolute, a .zarr labels path as an NGFF label image."""
    if isinstance(outputs, Mapping):
        named = {str(role): os.fspath(path) for role, path in outputs.items()}
    else:
        named = {"labels": os.fspath(outputs)}
    unknown = set(named) - set(ROLES)
    if unknown:
        raise ValueError(
            f"unknown output roles {', '.join(sorted(unknown))}; known are {', '.join(ROLES)}"
        )
    if "labels" not in named:
        raise ValueError("every file needs a 'labels' output")
    roles = {}
    for role, path in named.items():
        if role == "labels":
            role = output_for("OUTPUT", path).role
        elif not output_for(role).accepts(path):
            raise ValueError(f"{role} {path} must end in {' or '.join(output_for(role).suffixes)}")
        roles[role] = os.path.abspath(path)
    return roles


def _check_batch(jobs: list[Job]) -> None:
    inputs = {os.path.realpath(job.source): job.source for job in jobs}
    seen: dict[str, str] = {}
    for job in jobs:
        for path in job.outputs.values():
            real = os.path.realpath(path)
            if real in seen:
                raise ValueError(f"{path} is an output of both {seen[real]} and {job.source}")
            if real in inputs:
                raise ValueError(f"{path} is an output of {job.source} and an input of the batch")
            seen[real] = job.source


def run_batch(
    files: Iterable[tuple[PathLike, PathLike | Mapping[str, PathLike]]],
    *,
    settings: RunSettings | Mapping[str, Any] | None = None,
    force: bool = False,
    measurements: bool = False,
    client: Any = None,
    scheduler: str | None = None,
    workers: int | None = None,
    on_result: Callable[[FileResult], None] | None = None,
    process: Callable[..., FileResult] = file_task,
) -> list[FileResult]:
    """Segment a batch of files, one task per file, here or on a dask cluster.

    Each file is read, segmented frame by frame and written as the command
    line's batch mode does it (``segment-cells FILES -o DIR``), by the same
    function; its outputs appear together or not at all.

    Parameters
    ----------
    files : iterable of (input, outputs)
        Each input file with its outputs: the path of its labels, or a
        mapping of roles to paths, ``"labels"`` required: ``{"labels":
        "a_labels.tif", "overlay": "a.png", "objects": "a_objects.tif",
        "stats": "a_stats.csv", "measurements": "a_cells.csv"}`` (the
        tables hold the file's own rows). A labels path ending in ``.zarr``
        is written as an NGFF label image; an input ending in ``.zarr`` is
        an OME-Zarr image. Paths are made absolute here; on a cluster every
        worker must see them at the same place (a shared file system).
    settings : RunSettings or dict, optional
        The settings of the run, as keywords of
        :func:`segmentation.segment_stack` plus ``channel`` (of inputs with
        several channels) and ``level`` (of OME-Zarr inputs); checked
        before anything runs.
    force : bool, optional
        Overwrite outputs that exist. Without it a file whose outputs all
        exist is skipped, so a rerun resumes an interrupted batch.
    measurements : bool, optional
        Also return the measurements of every cell in each result's
        ``cells`` (the rows of the command line's ``cells.csv``).
    client : dask.distributed.Client, optional
        Run on this client's cluster; it is left open.
    scheduler : str, optional
        The address of a running scheduler (``tcp://host:8786``) to connect
        to, as ``--scheduler`` or ``DASK_SCHEDULER_ADDRESS`` give it.
    workers : int, optional
        Start a ``LocalCluster`` of this many worker processes, one thread
        each, on this machine, and close it at the end.
    on_result : callable, optional
        Called here with each `FileResult` as it arrives (in the order the
        files finish), e.g. to print a line per file.
    process : callable, optional
        The task run for each file, ``process(input, outputs, *, settings,
        force, tables, messages)``; `file_task` by default. It must be
        importable by the workers.

    Returns
    -------
    list of FileResult
        One per file, in the order given. Faults of single files (a
        damaged input, an output that exists, a worker lost while running
        it) are ``status == "failed"`` with a one-line message; they do not
        stop the others.

    Raises
    ------
    ValueError
        Before anything runs: two files share an output, an output is
        another file's input, an output role or setting is unknown or out
        of range, or more than one of `client`, `scheduler` and `workers`
        is given.
    TypeError
        Before anything runs: a setting of the wrong type, or `force` or
        `measurements` not True or False.
    ImportError
        A cluster is asked for and distributed is not installed.
    OSError
        The scheduler cannot be reached.

    Notes
    -----
    With none of `client`, `scheduler` and `workers`, the files run side
    by side on this machine (no dask needed): in worker processes forked
    from this one on Linux while no other thread runs here, else on
    threads of this process; as many frames at once, over the files, as
    ``settings["jobs"]`` (by default the cores), and no more files at once
    than the memory available holds. The outputs are the same, byte for
    byte, as one file after another. A KeyboardInterrupt stops the files
    running too; each leaves all its outputs or none, and its result is
    ``status == "stopped"`` for `on_result`.
    On a cluster only the small `FileResult` of each file comes back; the
    workers read and write the files themselves. A file's outputs are
    renamed into place as soon as it is done, so a worker or client lost
    mid-run loses only the files in progress, and a rerun without `force`
    skips the finished ones.

    Examples
    --------
    >>> from segmentation import run_batch  # doctest: +SKIP
    >>> results = run_batch(
    ...     [("a.tif", "a_labels.tif"), ("b.tif", {"labels": "b_labels.tif", "overlay": "b.png"})],
    ...     settings={"max_iter": 50, "blur": True},
    ...     workers=4,
    ... )
    >>> [r.status for r in results]
    ['done', 'done']
    """
    run = RunSettings.checked(settings, caller="run_batch")
    force = check_switch("force", force)
    measurements = check_switch("measurements", measurements)
    given = [(os.path.abspath(os.fspath(i)), o) for i, o in files]
    jobs = [Job(source, _roles(outputs)) for source, outputs in given]
    _check_batch(jobs)
    if sum(x is not None for x in (client, scheduler, workers)) > 1:
        raise ValueError("give only one of client, scheduler and workers")
    cluster = {
        name: value
        for name, value in (("client", client), ("scheduler", scheduler), ("workers", workers))
        if value is not None
    }
    named = {job.source: outputs for job, (_, outputs) in zip(jobs, given)}

    def as_given(result: FileResult) -> FileResult:
        # The outputs by the roles the caller gave them.
        outputs = named.get(result.input)
        if not isinstance(outputs, Mapping):
            outputs = {"labels": outputs}
        shown = {role: os.path.abspath(os.fspath(path)) for role, path in outputs.items()}
        return replace(result, outputs=shown)

    results = schedule(
        jobs,
        run,
        force=force,
        tables=("measurements",) if measurements else (),
        cluster=cluster,
        on_result=None if on_result is None else (lambda result: on_result(as_given(result))),
        process=process,
    )
    return [as_given(result) for result in results]
