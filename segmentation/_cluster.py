"""Batches of files on a dask.distributed cluster: one task per file, small results back."""

from __future__ import annotations

import os
import time
import warnings
from collections.abc import Iterable, Mapping
from dataclasses import dataclass, field
from typing import Any, Callable, Union

from ._dask import require

__all__ = ["FileResult", "process_file", "run_batch"]

PathLike = Union[str, "os.PathLike[str]"]
# The outputs one file can have, by role.
ROLES = ("labels", "stats")


@dataclass(frozen=True)
class FileResult:
    """What became of one file of a batch.

    Attributes
    ----------
    input : str
        The input file, as an absolute path.
    status : str
        ``"done"`` (outputs written), ``"skipped"`` (every output existed
        and `force` was not given) or ``"failed"``.
    message : str or None
        One line on why the file failed, or None.
    outputs : dict of str to str
        The outputs by role (``"labels"``, ``"stats"``), absolute paths.
    frames : list of dict
        One row per frame: ``frame``, ``iterations``, ``stop``,
        ``log_likelihood``, ``interaction_strength``, ``nan_pixels``,
        ``seconds`` and the fraction of each class.
    warnings : list of str
        Warnings raised while the file was read and segmented.
    seconds : dict of str to float
        Wall-clock time of ``read``, ``segment`` and ``write``.
    worker : str or None
        The address of the worker that ran it (None in this process).
    """

    input: str
    status: str
    message: str | None = None
    outputs: dict[str, str] = field(default_factory=dict)
    frames: list[dict[str, Any]] = field(default_factory=list)
    warnings: list[str] = field(default_factory=list)
    seconds: dict[str, float] = field(default_factory=dict)
    worker: str | None = None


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


def _frame_rows(labels, reports) -> list[dict[str, Any]]:
    import numpy as np

    rows = []
    for index, (frame, report) in enumerate(zip(labels, reports)):
        fractions = np.bincount(frame.ravel(), minlength=3)[:3] / max(frame.size, 1)
        rows.append(
            {
                "frame": index,
                "iterations": report.iterations,
                "stop": report.stop,
                "log_likelihood": report.log_likelihood,
                "interaction_strength": report.interaction_strength,
                "nan_pixels": report.nan_pixels,
                "seconds": report.seconds,
                "background_fraction": float(fractions[0]),
                "cytoplasm_fraction": float(fractions[1]),
                "nucleus_fraction": float(fractions[2]),
            }
        )
    return rows


def _write_stats(path: str, rows: list[dict[str, Any]]) -> None:
    import csv

    with open(path, "w", newline="") as file:
        writer = csv.DictWriter(file, fieldnames=list(rows[0]) if rows else ["frame"])
        writer.writeheader()
        writer.writerows(rows)


def _worker_threads() -> int | None:
    try:
        from distributed import get_worker

        return get_worker().state.nthreads
    except (ImportError, ValueError, AttributeError):
        return None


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
    itself). The outputs of the file appear together or not at all: they
    are written to hidden temporaries beside them and renamed into place
    at the end, so a worker lost mid-file leaves nothing half-written. A
    labels output ending in ``.zarr`` is an NGFF label image; an input
    ending in ``.zarr`` is an OME-Zarr image read at `level`.
    """
    from ._outputs import OutputError, OutputSet, WriteError
    from ._read import ReadError, read_image
    from ._stack import segment_stack
    from ._write import write_labels

    worker = None
    try:
        from distributed import get_worker

        worker = get_worker().address
    except (ImportError, ValueError):
        pass
    outputs = dict(outputs)
    if not force and all(os.path.lexists(path) for path in outputs.values()):
        return FileResult(input, "skipped", outputs=outputs, worker=worker)
    seconds: dict[str, float] = {}
    caught: list[str] = []
    zarr_labels = outputs["labels"].rstrip("/").lower().endswith(".zarr")
    files = {
        role: path for role, path in outputs.items() if not (zarr_labels and role == "labels")
    }

    def failed(message: str) -> FileResult:
        return FileResult(input, "failed", message, outputs, [], caught, seconds, worker)

    try:
        with warnings.catch_warnings(record=True) as seen:
            warnings.simplefilter("always")
            try:
                output_set = OutputSet(files, force=force, inputs=[input])
                if zarr_labels and os.path.lexists(outputs["labels"]) and not force:
                    raise OutputError(f"{outputs['labels']} exists; use --force to overwrite it")
                start = time.perf_counter()
                if input.rstrip("/").lower().endswith(".zarr"):
                    from ._zarr import read_zarr

                    frames, info = read_zarr(input, channel, level=level)
                else:
                    frames, info = read_image(input, channel)
                seconds["read"] = time.perf_counter() - start
                start = time.perf_counter()
                labels, reports = segment_stack(
                    frames,
                    jobs=jobs or _worker_threads(),
                    clip_outliers=clip_outliers,
                    return_report=True,
                    **dict(settings or {}),
                )
                seconds["segment"] = time.perf_counter() - start
                start = time.perf_counter()
                rows = _frame_rows(labels, reports)
                with output_set:
                    if "stats" in files:
                        _write_stats(output_set.path(files["stats"]), rows)
                    if zarr_labels:
                        from ._zarr import write_labels_zarr

                        write_labels_zarr(
                            outputs["labels"], labels, info, settings=settings, force=force
                        )
                    else:
                        write_labels(output_set.path(outputs["labels"]), labels, info, settings)
                seconds["write"] = time.perf_counter() - start
            finally:
                caught.extend(_one_line(w.message) for w in seen)
    except (ReadError, OutputError, WriteError, OSError, ValueError, TypeError) as error:
        return failed(_one_line(error))
    except MemoryError:
        return failed("not enough memory for one frame of it")
    except ImportError as error:
        return failed(_one_line(error))
    except Exception as error:  # a fault of ours; still one file's failure, not the batch's
        return failed(f"{type(error).__name__}: {_one_line(error)}")
    return FileResult(input, "done", None, outputs, rows, caught, seconds, worker)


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
    results: list[FileResult | None] = [None] * len(jobs)
    if client is None and scheduler is None and workers is None:
        for index, (input, outputs) in enumerate(jobs):
            results[index] = process(input, outputs, **options)
            if on_result is not None:
                on_result(results[index])
        return results  # type: ignore[return-value]

    distributed = require("dask", "distributed")
    cluster = None
    own = client is None
    if workers is not None:
        if isinstance(workers, bool) or not isinstance(workers, int) or workers < 1:
            raise ValueError(f"workers must be a positive integer, got {workers!r}")
        cluster = distributed.LocalCluster(
            n_workers=workers, threads_per_worker=1, processes=True, dashboard_address=None
        )
        client = distributed.Client(cluster)
    elif scheduler is not None:
        try:
            client = distributed.Client(scheduler, timeout="20s")
        except (OSError, TimeoutError) as error:
            raise OSError(f"cannot reach the dask scheduler at {scheduler}: {error}") from None
    try:
        futures = {}
        for index, (input, outputs) in enumerate(jobs):
            future = client.submit(
                process,
                input,
                outputs,
                **options,
                pure=False,
                key=f"segment-file-{index}-{os.path.basename(input)}-{time.monotonic_ns()}",
            )
            futures[future] = index
        for future in distributed.as_completed(futures):
            index = futures[future]
            try:
                result = future.result()
            except Exception as error:  # the worker running it died, or the task was lost
                input, outputs = jobs[index]
                result = FileResult(
                    input,
                    "failed",
                    f"lost while it ran ({type(error).__name__}: {_one_line(error)}); "
                    "run the batch again to resume",
                    outputs,
                )
            results[index] = result
            if on_result is not None:
                on_result(result)
    finally:
        if own:
            client.close()
        if cluster is not None:
            cluster.close()
    return results  # type: ignore[return-value]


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
