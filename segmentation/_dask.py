"""Lazy segmentation of dask arrays: one task per frame, on any dask scheduler."""

from __future__ import annotations

import math
from collections.abc import Mapping
from typing import Any

import numpy as np

from ._settings import LAYERS, RunSettings, takes_settings
from ._shared.optional import require

__all__ = ["lazy_frames", "segment_dask", "segment_lazily"]


def _check_array(array: Any, caller: str, ndim: int | None) -> None:
    """Refuse, at call time, what no frame task could segment."""
    shape = array.shape
    if ndim is not None and array.ndim != ndim:
        what = "(frames, rows, columns)" if ndim == 3 else "(rows, columns)"
        raise ValueError(
            f"{caller}() needs a {ndim}-D dask array {what}, got {array.ndim}-D of shape {shape}"
        )
    if array.ndim < 2:
        raise ValueError(
            f"{caller}() needs a dask array of frames (..., rows, columns), got "
            f"{array.ndim}-D of shape {shape}"
        )
    from ._pipeline import check_uint16

    check_uint16(array.dtype, "the dask array", "array")
    if any(isinstance(n, float) and math.isnan(n) for n in shape):
        raise ValueError(
            f"the dask array's shape {shape} is not known; call array.compute_chunk_sizes() first"
        )
    if math.prod(shape[:-2]) and 0 in shape[-2:]:
        raise ValueError(f"frames must have at least one row and one column, got {shape}")


def _segment_block(block: np.ndarray, index: int, settings: Any) -> tuple[np.ndarray, np.ndarray]:
    """Segment the one frame of a (1, rows, columns) block.

    Returns the (1, rows, columns) labels and the report in an object array
    of shape (1,), so that both are blocks of dask arrays.
    """
    from ._pipeline import segment_frame, warn_if_unreliable

    frame = np.asarray(block[0]).astype(np.uint16, copy=False)
    result = segment_frame(frame, settings)
    warn_if_unreliable(result.report, result.labels.size, f"frame {index}: ")
    reports = np.empty(1, object)
    reports[0] = result.report
    return result.labels[None], reports


def _objects_block(
    block: np.ndarray, labels: np.ndarray, options: dict[str, Any], stain: str
) -> np.ndarray:
    """Nuclei and cells of one frame, stacked as (2, 1, rows, columns) int32."""
    from ._pipeline import frame_objects

    nuclei, cells = frame_objects(labels[0], np.asarray(block[0]), options, stain)
    return np.stack([nuclei, cells])[:, None]


@takes_settings("segment_dask", frame="each frame")
def segment_dask(
    array: Any,
    *,
    return_report: bool = False,
    return_objects: bool = False,
    objects_options: dict[str, Any] | None = None,
    _caller: str = "segment_dask",
    _ndim: int | None = None,
    **settings: Any,
) -> Any:
    """Segment every frame of a dask array, lazily.

    Each frame becomes one task, which segments it as
    :func:`segmentation.segment` does. Nothing runs until the result is
    computed, on whatever scheduler computes it: the threaded scheduler
    runs several frames at once (the engine releases the interpreter lock),
    and a ``dask.distributed`` client spreads them over its workers.

    Parameters
    ----------
    array : dask.array.Array of uint16, shape (..., rows, columns)
        The frames; every axis before the last two is an axis of frames
        (a 2-D array is a single frame). 8-bit images must be widened by
        value first, with ``array.astype(np.uint16)``.
    {settings}
    return_report : bool, optional
        Also return the reports of the fits, as a lazy dask array of
        objects with the shape of the frame axes (``array.shape[:-2]``):
        it computes to a NumPy array of :class:`SegmentationReport`, one per
        frame (``.tolist()`` makes a list of them; for a 2-D array it is
        0-D and ``.item()`` gives the report).
    return_objects : bool, optional
        Also return the nuclei and the cells of every frame (see
        :func:`segmentation.objects`), as two lazy int32 dask arrays of
        the same shape and chunks as the labels. They are computed from the
        labels and the raw frame when asked for, not before.
    objects_options : dict, optional
        Keyword arguments of :func:`segmentation.objects`, e.g.
        ``{"min_nucleus_area": 50}``.

    Returns
    -------
    labels : dask.array.Array of uint8, shape of `array`
        The class of every pixel: 0 background, 1 cytoplasm, 2 nucleus;
        one block per frame, whole along rows and columns.
    nuclei, cells : dask.array.Array of int32
        Only with ``return_objects=True``.
    reports : dask.array.Array of object, shape ``array.shape[:-2]``
        Only with ``return_report=True``; always last.

    Raises
    ------
    ValueError
        At call time, not at compute time: the array is not uint16, has
        fewer than 2 dimensions (or not the number the caller needs), has
        empty frames or unknown chunk sizes, or a setting is out of range.
    TypeError
        At call time: a setting is unknown or of the wrong type.
    ImportError
        Dask is not installed.

    Notes
    -----
    The model is fitted to a whole frame at once, so a frame is never
    split. Chunks that split a frame along rows or columns are rechunked
    first: every frame task then gathers its pieces, which costs a copy of
    the frame and, on a cluster, moving the pieces to one worker. Store
    large data with one or a few whole frames per chunk (for a zarr array,
    ``chunks=(1, rows, columns)``) to avoid it. Chunks of several whole
    frames are only sliced, which costs nothing.

    Computing the labels and the reports (or the objects) in one call of
    ``dask.compute`` segments each frame once::

        labels, reports = segment_dask(array, return_report=True)
        labels, reports = dask.compute(labels, reports)

    Computing them in two calls segments every frame twice. Every result is
    a dask array, so that any mix of them can go to one ``dask.compute``
    (or be stored with ``dask.array.store``) in any order. A frame whose
    fit broke down, or that is constant, gives a RuntimeWarning naming the
    frame in the process that segments it (a worker's log on a cluster).

    Examples
    --------
    >>> import dask.array as da  # doctest: +SKIP
    >>> from segmentation import segment_stack
    >>> labels = segment_stack(da.from_zarr("cells.zarr/0"))  # lazy
    >>> labels.to_zarr("labels.zarr")  # segments frame by frame
    """
    require("dask", "dask.array")
    _check_array(array, _caller, _ndim)
    run = RunSettings.checked(settings, caller=_caller, layers=LAYERS["segment_dask"])
    return lazy_frames(
        array,
        run,
        return_report=return_report,
        return_objects=return_objects,
        objects_options=objects_options,
    )


def lazy_frames(
    array: Any,
    run: RunSettings,
    *,
    return_report: bool = False,
    return_objects: bool = False,
    objects_options: dict[str, Any] | None = None,
) -> Any:
    """`segment_dask` of a checked array with checked settings."""
    from ._memory import plan_frames

    da = require("dask", "dask.array")
    import dask

    objects_options = dict(objects_options or {})
    if objects_options and not return_objects:
        raise TypeError("objects_options needs return_objects=True")
    if return_objects:
        from ._objects import check_area

        known = {"min_nucleus_area", "fill_holes", "split_nuclei", "declump", "dim_nuclei"}
        unknown = set(objects_options) - known
        if unknown:
            raise TypeError(f"objects_options has unknown keys: {', '.join(sorted(unknown))}")
        if "min_nucleus_area" in objects_options:
            check_area(objects_options["min_nucleus_area"])
    shape = tuple(int(n) for n in array.shape)
    rows, columns = shape[-2:]
    frames = math.prod(shape[:-2])
    if frames:
        # A frame that cannot fit even alone is refused now, not in every task.
        plan_frames(rows, columns, 1, prepared=run.blur)

    whole = array.rechunk((1,) * (array.ndim - 2) + (rows, columns))
    flat = whole.reshape((frames, rows, columns)) if array.ndim != 3 else whole
    # An array without frames still has one (empty) block.
    blocks = flat.to_delayed().ravel() if frames else []
    segment = dask.delayed(_segment_block, pure=True, nout=2)
    results = [segment(block, index, run) for index, block in enumerate(blocks)]

    def lazy(pieces: list, shape: tuple[int, ...], dtype: Any, axis: int = 0) -> Any:
        if not pieces:
            empty = (*shape[:axis], 0, *shape[axis + 1 :])
            return da.zeros(empty, dtype=dtype, chunks=(*shape[:axis], 1, *shape[axis + 1 :]))
        parts = [da.from_delayed(piece, shape=shape, dtype=dtype) for piece in pieces]
        return da.concatenate(parts, axis=axis)

    labels = lazy([result[0] for result in results], (1, rows, columns), np.uint8)
    out: list[Any] = [labels.reshape(shape)]
    if return_objects:
        found = dask.delayed(_objects_block, pure=True)
        both = lazy(
            [
                found(block, result[0], objects_options, run.stain)
                for block, result in zip(blocks, results)
            ],
            (2, 1, rows, columns),
            np.int32,
            axis=1,
        )
        out.extend(both[i].reshape(shape) for i in range(2))
    # The reports come last, as from segment and segment_stack.
    if return_report:
        reports = lazy([result[1] for result in results], (1,), object)
        out.append(reports.reshape(shape[:-2]))
    return out[0] if len(out) == 1 else tuple(out)


def segment_lazily(
    array: Any,
    settings: Mapping[str, Any],
    *,
    caller: str,
    ndim: int,
    objects: bool,
    return_report: bool,
    cancel: Any = None,
    progress: bool = False,
) -> Any:
    """`segment_stack` and `segment` given a dask array: the lazy labels (objects, reports)."""
    if cancel is not None:
        # A token cannot follow a task to another process, nor stop dask's threads.
        raise ValueError("cancel does not apply to dask arrays; stop the dask computation instead")
    settings = dict(settings)
    if settings.get("jobs") is not None:
        raise TypeError(
            f"{caller}() of a dask array takes no jobs: the scheduler that computes it "
            "decides, e.g. dask.config.set(num_workers=4) for the threaded one"
        )
    settings.pop("jobs", None)
    if progress:
        raise TypeError(
            f"{caller}() of a dask array shows no progress bar of its own: compute it "
            "inside dask.diagnostics.ProgressBar() (or watch a distributed client's dashboard)"
        )
    return segment_dask(
        array,
        return_report=return_report,
        return_objects=objects,
        _caller=caller,
        _ndim=ndim,
        **settings,
    )
