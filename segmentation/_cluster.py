"""Batches of files on a dask.distributed cluster: one task per file, small results back."""

from __future__ import annotations

import functools
import os
import time
from collections.abc import Iterable, Mapping
from dataclasses import replace
from typing import Any, Callable, Union

from ._batch import FileResult
from ._dask import require

__all__ = ["FileResult", "process_file", "run_batch", "run_tasks"]

PathLike = Union[str, "os.PathLike[str]"]
# The outputs one file can have, by role, and the command line's role of each.
ROLES = {"labels": "OUTPUT", "stats": "--stats"}


def _one_line(error: BaseException) -> str:
    text = " ".join(str(error).split()) or type(error).__name__
    return text[:300]


def _outputs(outputs: PathLike | Mapping[str, PathLike]) -> dict[str, str]:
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
    return {role: os.path.abspath(path) for role, path in named.items()}


def process_file(
    input: str,
    outputs: dict[str, str],
    *,
    force: bool = False,
    channel: int | None = None,
    level: int = 0,
    clip_outliers: bool = True,
    settings: dict[str, Any] | None = None,
    jobs: int | None = None,
) -> FileResult:
    """Read, segment and write one file; never raises for a fault of the file.

    Runs wherever the task runs (a worker reads and writes the files
    itself), as the command line's batch mode does for each of its files.
    The outputs of the file appear together or not at all: they are
    written to hidden temporaries beside them and renamed into place at
    the end, so a worker lost mid-file leaves nothing half-written. A
    labels output ending in ``.zarr`` is an NGFF label image; an input
    ending in ``.zarr`` is an OME-Zarr image read at `level`. The stats
    output is the command line's table of figures per frame.
    """
    from ._batch import Job, Settings, process_job, record_of
    from ._options import check_settings

    outputs = dict(outputs)
    try:
        model = check_settings(dict(settings or {}), caller="run_batch")
    except (TypeError, ValueError) as error:
        return FileResult(input, "failed", _one_line(error), outputs)
    run = Settings(
        prog="segmentation",
        model=model,
        record=record_of(model, False, bool(clip_outliers), channel),
        clip=bool(clip_outliers),
        channel=channel,
        jobs=jobs,
        force=force,
        quiet=True,
        batch=True,
        level=level,
        said=[],
        warned=[],
    )
    job = Job(input, {ROLES[role]: path for role, path in outputs.items()})
    return replace(process_job(job, run), outputs=outputs)


def run_tasks(
    function: Callable[..., Any],
    tasks: list[tuple[tuple[Any, ...], Any]],
    *,
    lost: Callable[[Any, str], Any],
    client: Any = None,
    scheduler: str | None = None,
    workers: int | None = None,
    on_result: Callable[[Any], None] | None = None,
) -> list[Any]:
    """``function(*arguments)`` for each ``(arguments, what)`` of `tasks`, on a cluster.

    One task each, on `client`'s cluster, on the scheduler at `scheduler`,
    or on a ``LocalCluster`` of `workers` processes of one thread, closed
    at the end; with none of them one after another in this process. A
    task lost with its worker gives ``lost(what, message)`` instead.
    `on_result` is called with each result as it arrives; the results are
    returned in the order of `tasks`.
    """
    if sum(x is not None for x in (client, scheduler, workers)) > 1:
        raise ValueError("give only one of client, scheduler and workers")
    results: list[Any] = [None] * len(tasks)
    if client is None and scheduler is None and workers is None:
        for index, (arguments, _) in enumerate(tasks):
            results[index] = function(*arguments)
            if on_result is not None:
                on_result(results[index])
        return results

    distributed = require("dask", "distributed")
    cluster = None
    own = client is None
    if workers is not None:
        if isinstance(workers, bool) or not isinstance(workers, int) or workers < 1:
            raise ValueError(f"workers must be a positive integer, got {workers!r}")
        # Its web page on a free port: a second batch on this machine
        # would otherwise warn that the usual one is taken.
        cluster = distributed.LocalCluster(
            n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=":0"
        )
        client = distributed.Client(cluster)
    elif scheduler is not None:
        try:
            import dask

            # Waits as long as dask's setting distributed.comm.timeouts.connect.
            timeout = dask.config.get("distributed.comm.timeouts.connect")
            client = distributed.Client(scheduler, timeout=timeout)
        except (OSError, TimeoutError) as error:
            raise OSError(f"cannot reach the dask scheduler at {scheduler}: {error}") from None
    try:
        futures = {}
        for index, (arguments, _) in enumerate(tasks):
            future = client.submit(
                function,
                *arguments,
                pure=False,
                key=f"segment-file-{index}-{time.monotonic_ns()}",
            )
            futures[future] = index
        for future in distributed.as_completed(futures):
            index = futures[future]
            try:
                result = future.result()
            except Exception as error:  # the worker running it died, or the task was lost
                result = lost(
                    tasks[index][1],
                    f"lost while it ran ({type(error).__name__}: {_one_line(error)}); "
                    "run the batch again to resume",
                )
            results[index] = result
            if on_result is not None:
                on_result(result)
    finally:
        if own:
            client.close()
        if cluster is not None:
            cluster.close()
    return results


def run_batch(
    files: Iterable[tuple[PathLike, PathLike | Mapping[str, PathLike]]],
    *,
    client: Any = None,
    scheduler: str | None = None,
    workers: int | None = None,
    force: bool = False,
    channel: int | None = None,
    level: int = 0,
    clip_outliers: bool = True,
    settings: dict[str, Any] | None = None,
    on_result: Callable[[FileResult], None] | None = None,
    process: Callable[..., FileResult] = process_file,
) -> list[FileResult]:
    """Segment a batch of files, one task per file, here or on a dask cluster.

    Parameters
    ----------
    files : iterable of (input, outputs)
        Each input file with its outputs: the path of its labels, or a
        mapping ``{"labels": path, "stats": path}`` (stats: a CSV of one row
        per frame). Paths are made absolute here; on a cluster every worker
        must see them at the same place (a shared file system).
    client : dask.distributed.Client, optional
        Run on this client's cluster; it is left open.
    scheduler : str, optional
        The address of a running scheduler (``tcp://host:8786``) to connect
        to, as ``--scheduler`` or ``DASK_SCHEDULER_ADDRESS`` give it.
    workers : int, optional
        Start a ``LocalCluster`` of this many worker processes, one thread
        each, on this machine, and close it at the end.
    force : bool, optional
        Overwrite outputs that exist. Without it a file whose outputs all
        exist is skipped, so a rerun resumes an interrupted batch.
    channel, level : int, optional
        The channel of multichannel inputs; the resolution level of
        OME-Zarr inputs.
    clip_outliers : bool, optional
        As for :func:`segmentation.segment_stack`.
    settings : dict, optional
        Settings of the model, as keyword arguments of ``segment_stack``.
    on_result : callable, optional
        Called here with each `FileResult` as it arrives (in the order the
        files finish), e.g. to print a line per file.
    process : callable, optional
        The task run for each file, ``process(input, outputs, *, force,
        channel, level, clip_outliers, settings)``; `process_file` by
        default. It must be importable by the workers.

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
        another file's input, or both `client`/`scheduler`/`workers` are
        given.
    ImportError
        A cluster is asked for and distributed is not installed.
    OSError
        The scheduler cannot be reached.

    Notes
    -----
    With none of `client`, `scheduler` and `workers`, the files run one
    after another in this process, each on all the cores (no dask needed).
    On a cluster only the small `FileResult` of each file comes back; the
    workers read and write the files themselves. A file's outputs are
    renamed into place as soon as it is done, so a worker or client lost
    mid-run loses only the files in progress, and a rerun without `force`
    skips the finished ones.
    """
    jobs = [(os.path.abspath(os.fspath(i)), _outputs(o)) for i, o in files]
    _check_batch(jobs)
    if sum(x is not None for x in (client, scheduler, workers)) > 1:
        raise ValueError("give only one of client, scheduler and workers")
    options = {
        "force": force,
        "channel": channel,
        "level": level,
        "clip_outliers": clip_outliers,
        "settings": dict(settings or {}),
    }
    return run_tasks(
        functools.partial(process, **options),
        [((input, outputs), (input, outputs)) for input, outputs in jobs],
        lost=lambda job, message: FileResult(job[0], "failed", message, job[1]),
        client=client,
        scheduler=scheduler,
        workers=workers,
        on_result=on_result,
    )


def _check_batch(jobs: list[tuple[str, dict[str, str]]]) -> None:
    inputs = {os.path.realpath(i): i for i, _ in jobs}
    seen: dict[str, str] = {}
    for input, outputs in jobs:
        for path in outputs.values():
            real = os.path.realpath(path)
            if real in seen:
                raise ValueError(f"{path} is an output of both {seen[real]} and {input}")
            if real in inputs:
                raise ValueError(f"{path} is an output of {input} and an input of the batch")
            seen[real] = input
