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
    """Segment the one frame of a (1, ..., 1, rows, columns) block.

    Returns the labels in the block's shape and the report in an object
    array of the block's frame shape (1, ..., 1), so that both are blocks
    of dask arrays.
    """
    from ._pipeline import segment_frame, warn_if_unreliable

    frame = np.asarray(block).reshape(block.shape[-2:]).astype(np.uint16, copy=False)
    result = segment_frame(frame, settings)
    warn_if_unreliable(result.report, result.labels.size, f"frame {index}: ")
    reports = np.empty(block.shape[:-2], object)
    reports[...] = None
    reports.reshape(-1)[0] = result.report
    return result.labels.reshape(block.shape), reports


def _objects_block(
    block: np.ndarray,
    segmented: tuple[np.ndarray, np.ndarray],
    options: dict[str, Any],
    stain: str,
) -> np.ndarray:
    """Nuclei and cells of one frame, stacked along a new first axis, int32."""
    from ._pipeline import frame_objects

    labels = segmented[0]
    found = frame_objects(
        labels.reshape(labels.shape[-2:]),
        np.asarray(block).reshape(labels.shape[-2:]),
        options,
        stain,
    )
    return np.stack([part.reshape(labels.shape) for part in found])


@takes_settings("segment_dask", frame="each frame")
def segment_dask(
    array: Any,
    *,
    return_report: bool = False,
    return_objects: bool = False,
    objects_options: dict[str, Any] | None = None,
    channel_axis: int | None = None,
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
    channel_axis : int, optional
        The axis that holds the channels of each field, before the rows and
        columns. Each field is then one task that segments it as
        :func:`segmentation.segment_channels` does, with the channels
        picked by `nuclei_channel` (needed), `cells_channel` and
        `measure_channels`, and the result is a :class:`ChannelResult` of
        lazy arrays with the shape of the frame axes (the channel axis
        left out): ``labels`` of each segmented channel, ``nuclei`` and
        ``cells`` as dask arrays like the labels; ``table`` and each entry
        of ``reports`` as dask arrays of objects, one table or report per
        frame. The return flags and `objects_options` do not apply.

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
    What the labels suggest about the image (a nuclear stain read as
    whole-cell, say) is in each report's ``advice`` and gives no
    :class:`~segmentation.AdviceWarning`: the frames end in separate tasks,
    so it could only be said once a frame, which on a long stack drowns
    the rest of the log.

    Examples
    --------
    >>> import dask.array as da  # doctest: +SKIP
    >>> from segmentation import segment_stack
    >>> labels = segment_stack(da.from_zarr("cells.zarr/0"))  # lazy
    >>> labels.to_zarr("labels.zarr")  # segments frame by frame
    """
    require("dask", "dask.array")
    if channel_axis is not None:
        return _lazy_channels(
            array,
            channel_axis,
            settings,
            _caller,
            return_report or return_objects,
            objects_options,
        )
    _check_array(array, _caller, _ndim)
    run = RunSettings.checked(settings, caller=_caller, layers=LAYERS["segment_dask"])
    from ._channels import refuse_channel_settings

    refuse_channel_settings(run, _caller)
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

    require("dask", "dask.array")
    objects_options = dict(objects_options or {})
    if objects_options and not return_objects:
        raise TypeError("objects_options needs return_objects=True")
    if return_objects:
        from ._objects import check_area

        known = {
            "min_nucleus_area",
            "fill_holes",
            "split_nuclei",
            "declump",
            "dim_nuclei",
            "dark_nuclei",
        }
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
    else:
        return _without_frames(shape, return_report, return_objects)

    whole = array.rechunk((1,) * (array.ndim - 2) + (rows, columns))
    return _frame_graph(whole, run, return_report, return_objects, objects_options)


def _without_frames(shape: tuple[int, ...], return_report: bool, return_objects: bool) -> Any:
    """The results of an array with no frames: empty arrays of the right shapes."""
    da = require("dask", "dask.array")
    # One chunk each: dask cannot size chunks of objects by itself.
    out: list[Any] = [da.zeros(shape, dtype=np.uint8, chunks=shape)]
    if return_objects:
        out.extend(da.zeros(shape, dtype=np.int32, chunks=shape) for _ in range(2))
    if return_report:
        out.append(da.zeros(shape[:-2], dtype=object, chunks=shape[:-2]))
    return out[0] if len(out) == 1 else tuple(out)


def _frame_graph(
    whole: Any,
    run: RunSettings,
    return_report: bool,
    return_objects: bool,
    objects_options: dict[str, Any],
) -> Any:
    """One segmentation task per block of `whole` (one frame each), and its results.

    The graph is written out as plain task tuples, one entry per frame and
    result, instead of a delayed object per frame joined by concatenation:
    building it then costs about what ``map_blocks`` costs, tens of
    thousands of frames in a fraction of a second.
    """
    import operator

    import dask.array as da
    from dask.base import tokenize
    from dask.highlevelgraph import HighLevelGraph

    token = tokenize(whole, run, return_objects, objects_options)
    segmented, labels_name = f"segment-frame-{token}", f"segment-labels-{token}"
    found, nuclei_name = f"segment-objects-{token}", f"segment-nuclei-{token}"
    cells_name, reports_name = f"segment-cells-{token}", f"segment-reports-{token}"
    grid = whole.numblocks[:-2]
    tasks: dict[Any, Any] = {}
    for index, where in enumerate(np.ndindex(*grid)):
        block = (whole.name, *where, 0, 0)
        tasks[(segmented, *where)] = (_segment_block, block, index, run)
        tasks[(labels_name, *where, 0, 0)] = (operator.getitem, (segmented, *where), 0)
        if return_objects:
            tasks[(found, *where)] = (
                _objects_block,
                block,
                (segmented, *where),
                objects_options,
                run.stain,
            )
            tasks[(nuclei_name, *where, 0, 0)] = (operator.getitem, (found, *where), 0)
            tasks[(cells_name, *where, 0, 0)] = (operator.getitem, (found, *where), 1)
        if return_report:
            tasks[(reports_name, *where)] = (operator.getitem, (segmented, *where), 1)
    graph = HighLevelGraph.from_collections(labels_name, tasks, dependencies=[whole])

    def result(name: str, dtype: Any, chunks: tuple) -> Any:
        return da.Array(graph, name, chunks=chunks, dtype=dtype)

    out: list[Any] = [result(labels_name, np.uint8, whole.chunks)]
    if return_objects:
        out.extend(result(n, np.int32, whole.chunks) for n in (nuclei_name, cells_name))
    # The reports come last, as from segment and segment_stack.
    if return_report:
        out.append(result(reports_name, object, whole.chunks[:-2]))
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
    channel_axis: int | None = None,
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
        channel_axis=channel_axis,
        _caller=caller,
        _ndim=ndim,
        **settings,
    )


def _field_block(block: np.ndarray, index: int, run: Any, picks: Any) -> Any:
    """Segment the one field of a block holding all its channels (the channel
    axis first, then rows and columns, every other axis of length 1)."""
    from ._channels import field_of, segment_field

    channels = np.asarray(block).reshape(block.shape[-3:])
    frames, measured = field_of(channels, picks)
    return segment_field(frames, measured, run, where=f"frame {index}: ")


def _part(result: Any, what: str, name: str | None, frame_axes: int) -> Any:
    """One array of a field's ChannelResult, as a block of a dask array (a
    leading axis of length 1 for each frame axis)."""
    if what in ("table", "reports"):
        value = result.table if what == "table" else result.reports[name]
        holder = np.empty((1,) * frame_axes, object)
        holder.reshape(-1)[0] = value
        return holder
    value = getattr(result, what)
    value = value if name is None else value[name]
    return value.reshape((1,) * frame_axes + value.shape)


def _lazy_channels(
    array: Any,
    channel_axis: Any,
    settings: Mapping[str, Any],
    caller: str,
    flags: bool,
    objects_options: Any,
) -> Any:
    """`segment_dask` of fields in channels: a ChannelResult of lazy arrays."""
    from ._channels import ChannelResult, channel_axis_of, channel_picks, check_stain
    from ._memory import plan_frames

    da = require("dask", "dask.array")
    from dask.base import tokenize
    from dask.highlevelgraph import HighLevelGraph

    if flags or objects_options:
        raise TypeError(
            f"{caller}() with channel_axis returns a ChannelResult, which holds the objects "
            "and the reports: return_report=, return_objects= (objects=) and "
            "objects_options= do not apply"
        )
    check_stain(settings, caller)
    axis = channel_axis_of(tuple(array.shape), channel_axis, caller)
    _check_array(array, caller, None)
    run = RunSettings.checked(dict(settings), caller=caller, layers=LAYERS["segment_dask"])
    picks = channel_picks(run, int(array.shape[axis]))
    moved = da.moveaxis(array, axis, -3)
    shape = tuple(int(n) for n in moved.shape)
    rows, columns = shape[-2:]
    frame_shape = shape[:-3]
    frames = math.prod(frame_shape)
    if frames:
        plan_frames(rows, columns, 1, prepared=run.blur)
    whole = moved.rechunk((1,) * len(frame_shape) + shape[-3:])
    # Plain task tuples, one per field and result, as `_frame_graph` writes
    # those of plain stacks: a delayed object per field joined by
    # concatenation costs seconds for thousands of fields.
    token = tokenize(whole, run, picks)
    fields = f"segment-field-{token}"
    tasks: dict[Any, Any] = {}
    for index, where in enumerate(np.ndindex(*whole.numblocks[:-3])):
        block = (whole.name, *where, 0, 0, 0)
        tasks[(fields, *where)] = (_field_block, block, index, run, picks)
    depth = len(frame_shape)
    chunks = whole.chunks[:-3]

    def lazy(what: str, name: str | None, image: bool, dtype: Any) -> Any:
        if not frames:
            block_shape = (*frame_shape, rows, columns) if image else frame_shape
            # One chunk: dask cannot size chunks of objects by itself.
            return da.zeros(block_shape, dtype=dtype, chunks=block_shape)
        out = f"segment-{what}-{name or ''}-{token}"
        tail = (0, 0) if image else ()
        parts = {
            (out, *where, *tail): (_part, (fields, *where), what, name, depth)
            for where in np.ndindex(*whole.numblocks[:-3])
        }
        graph = HighLevelGraph.from_collections(out, {**tasks, **parts}, dependencies=[whole])
        full = (*chunks, (rows,), (columns,)) if image else chunks
        return da.Array(graph, out, chunks=full, dtype=dtype)

    names = ["nuclear"] + (["whole_cell"] if picks[1] is not None else [])
    return ChannelResult(
        {name: lazy("labels", name, True, np.uint8) for name in names},
        lazy("nuclei", None, True, np.int32),
        lazy("cells", None, True, np.int32),
        lazy("table", None, False, object),
        {name: lazy("reports", name, False, object) for name in names},
    )
