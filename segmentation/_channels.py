"""Nuclei from a nuclear channel, cells from a whole-cell channel, intensities from any."""

from __future__ import annotations

import contextlib
from collections.abc import Mapping
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field, replace
from typing import TYPE_CHECKING, Any

import numpy as np

from ._cancel import Cancellation
from ._memory import plan_frames
from ._pipeline import check_cancel, segment_frame, warn_if_unreliable
from ._segment import check_frame
from ._settings import RunSettings, takes_settings

if TYPE_CHECKING:
    from ._report import SegmentationReport

__all__ = ["ChannelResult", "segment_channels"]


@dataclass(frozen=True)
class ChannelResult:
    """What `segment_channels` found in one field.

    Attributes
    ----------
    labels : dict of str to (rows, columns) ndarray of uint8
        The classes of each segmented channel, ``"nuclear"`` and, when it
        was given, ``"whole_cell"``: the model's classes, as `segment` gives
        them.
    nuclei : (rows, columns) ndarray of int32
        The nuclei, numbered 1, 2, ..., found in the nuclear channel alone.
    cells : (rows, columns) ndarray of int32
        The cell of each nucleus, with its number, grown over the whole-cell
        channel's foreground; without a whole-cell channel each cell is its
        nucleus.
    table : dict of str to ndarray
        One row per cell: the shape columns of :func:`segmentation.measure`
        and, for each measured channel NAME, ``NAME_nucleus_mean``,
        ``NAME_cytoplasm_mean``, the integrated intensities,
        ``NAME_nc_ratio`` and ``NAME_background``.
    reports : dict of str to SegmentationReport
        How the fit of each segmented channel ended.
    """

    labels: dict[str, np.ndarray]
    nuclei: np.ndarray
    cells: np.ndarray
    table: dict[str, np.ndarray] = field(default_factory=dict)
    reports: dict[str, SegmentationReport] = field(default_factory=dict)


def _check_channels(
    frames: Mapping[str, Any], shape: tuple[int, ...], what: str
) -> dict[str, np.ndarray]:
    checked = {}
    for name, frame in frames.items():
        if not isinstance(name, str) or not name:
            raise TypeError(f"{what} must be named by non-empty strings, got {name!r}")
        array = np.asarray(frame)
        if array.shape != shape:
            raise ValueError(
                f"{what} {name!r} has shape {array.shape}; every channel must have the "
                f"nuclear channel's shape {shape}"
            )
        checked[name] = array
    return checked


@takes_settings("segment_channels", frame="each channel")
def segment_channels(
    nuclear: Any,
    whole_cell: Any = None,
    *,
    measure: Mapping[str, Any] | None = None,
    cancel: Cancellation | None = None,
    **settings: Any,
) -> ChannelResult:
    """Segment a field in two channels: nuclei in one, whole cells in the other.

    The nuclei come from the nuclear channel alone, read as a nuclear
    stain: every foreground object there is a nucleus, touching nuclei are
    split. The cells grow from those nuclei over the foreground of the
    whole-cell channel, meeting along its dim lines. Every cell is then
    measured in each channel of `measure`, so that a signal can be read in
    the nucleus and the cytoplasm even where the nucleus is darker than the
    cytoplasm in that channel (as for NF-κB in untreated cells), where a
    single channel could not have found it.

    Parameters
    ----------
    nuclear : (rows, columns) array_like of uint16
        The nuclear stain (DAPI, Hoechst).
    whole_cell : (rows, columns) array_like of uint16, optional
        A channel in which the whole cells show (a cytoplasmic or membrane
        stain, or a whole-cell signal); without it each cell is its nucleus.
    measure : dict of str to (rows, columns) array_like, optional
        The channels to measure the cells in, by name, e.g. ``{"nfkb":
        frame}``; the segmented channels are measured too, as
        ``"nuclear"`` and ``"whole_cell"``.
    cancel : Cancellation, optional
        Stops the fits within one pass once set, from any thread.
    {settings}

    Both channels are segmented with the same settings, at the same time
    when the memory holds both; a large field's channels share the cores
    (or the ``threads`` given) between them.

    Returns
    -------
    ChannelResult
        The classes of each channel, the nuclei, the cells, the table of
        measurements and the reports.

    Raises
    ------
    ValueError
        A channel is not 2-D uint16 (the segmented ones), the channels
        differ in shape, or a setting is out of range.
    TypeError
        A setting is unknown or of the wrong type, or a measured channel is
        not named by a string.
    MemoryError
        Not even one frame fits in the memory available.
    KeyboardInterrupt
        Once `cancel` is set.

    Examples
    --------
    >>> from segmentation import segment_channels
    >>> from segmentation.data import synthetic_cells
    >>> image = synthetic_cells((128, 128), seed=1)[0]
    >>> found = segment_channels(image, image, max_iter=20)
    >>> int(found.nuclei.max()) == int(found.cells.max()) > 0
    True
    """
    check_cancel(cancel)
    frames = {"nuclear": check_frame(nuclear)}
    if whole_cell is not None:
        frames["whole_cell"] = check_frame(whole_cell)
    shape = frames["nuclear"].shape
    frames = _check_channels(frames, shape, "channel")
    if measure is not None and not isinstance(measure, Mapping):
        raise TypeError(
            "measure must be a dict of the images to measure, by name, "
            f"got {type(measure).__name__}"
        )
    measured = _check_channels(dict(measure or {}), shape, "measured channel")
    clash = sorted(set(measured) & set(frames))
    if clash:
        raise ValueError(f"measured channel names {clash} are those of the segmented channels")
    run = RunSettings.checked(settings, caller="segment_channels")
    return segment_field(frames, measured, run, cancel=cancel)


def segment_field(
    frames: dict[str, np.ndarray],
    measured: dict[str, np.ndarray],
    run: RunSettings,
    *,
    cancel: Cancellation | None = None,
    where: str = "",
    threads: int | None = None,
) -> ChannelResult:
    """`segment_channels` of checked frames: ``"nuclear"`` and perhaps
    ``"whole_cell"`` in `frames`, the channels to measure by name in
    `measured`. Every way in that segments a field in channels comes here,
    a frame at a time; `where` (such as ``"frame 3: "``) starts its warnings.
    Each channel's fit runs on `threads` threads: by default the ``threads``
    setting, or as the memory plan shares the cores between the channels.
    """
    from ._objects.measure import measure as measure_cells
    from ._objects.objects import grow_cells

    shape = frames["nuclear"].shape
    # Each channel is read as what it shows.
    stains = {
        "nuclear": run.replace(stain="nuclear"),
        "whole_cell": run.replace(stain="whole-cell"),
    }
    at_once = plan_frames(
        *shape,
        len(frames),
        frames=len(frames),
        prepared=run.blur,
        threads=run.threads if threads is None else threads,
    )

    def one(name: str):
        return segment_frame(
            frames[name],
            stains[name],
            objects=name == "nuclear",
            cancel=cancel,
            threads=at_once.threads_per_frame,
        )

    with ThreadPoolExecutor(at_once.frames_at_once, thread_name_prefix="segment-channel") as pool:
        results = dict(zip(frames, pool.map(one, frames)))
    for name, result in results.items():
        warn_if_unreliable(result.report, result.labels.size, f"{where}{name} channel: ")
    if "whole_cell" in results:
        # Whether the whole-cell channel shows nuclei does not matter here:
        # they come from the nuclear channel.
        whole = results["whole_cell"]
        results["whole_cell"] = replace(whole, report=replace(whole.report, advice=()))
    nuclei = results["nuclear"].nuclei
    if "whole_cell" in results:
        labels = results["whole_cell"].labels
        cells = grow_cells(labels > 0, nuclei, frames["whole_cell"])
    else:
        labels = results["nuclear"].labels
        cells = nuclei.copy()
    table = measure_cells({**frames, **measured}, nuclei, cells, labels=labels)
    return ChannelResult(
        {name: result.labels for name, result in results.items()},
        nuclei,
        cells,
        table,
        {name: result.report for name, result in results.items()},
    )


# A stack of fields in channels (segment_stack and dask arrays given a
# channel axis): the channels are picked by index, then every frame goes
# through `segment_field`, as one field of segment_channels does.


def channel_axis_of(shape: tuple[int, ...], channel_axis: Any, caller: str) -> int:
    """The channel axis as a non-negative index: an integer naming an axis
    before the last two (the rows and columns of each frame)."""
    if isinstance(channel_axis, (bool, np.bool_)) or not isinstance(
        channel_axis, (int, np.integer)
    ):
        raise TypeError(f"channel_axis must be an integer axis, got {channel_axis!r}")
    ndim = len(shape)
    axis = int(channel_axis) + ndim if channel_axis < 0 else int(channel_axis)
    if not 0 <= axis < ndim - 2:
        raise ValueError(
            f"{caller}(): channel_axis {channel_axis} must name an axis before the rows and "
            f"columns of an array of shape {shape}"
        )
    return axis


def channel_picks(run: RunSettings, count: int) -> tuple[int, int | None, dict[str, int]]:
    """The nuclear channel, the whole-cell channel (or None) and the channels
    to measure by name (``chN``, the segmented ones left out, as they are
    measured anyway), checked against the `count` channels there are."""
    if run.nuclei_channel is None:
        raise TypeError("a channel axis needs nuclei_channel, the channel of the nuclear stain")
    if run.measure_channels == "all":
        wanted = list(range(count))
    elif run.measure_channels:
        wanted = [int(part) for part in run.measure_channels.split(",")]
    else:
        wanted = []
    for name, index in [
        ("nuclei_channel", run.nuclei_channel),
        ("cells_channel", run.cells_channel),
        *(("measure_channels", i) for i in wanted),
    ]:
        if index is not None and index >= count:
            raise ValueError(
                f"{name} {index} is not a channel: the channel axis holds {count} "
                f"(0 to {count - 1})"
            )
    segmented = {run.nuclei_channel, run.cells_channel}
    measured = {f"ch{index}": index for index in wanted if index not in segmented}
    return run.nuclei_channel, run.cells_channel, measured


def refuse_channel_settings(run: RunSettings, caller: str) -> None:
    """TypeError if channels are picked without a channel axis."""
    picked = [
        name
        for name in ("nuclei_channel", "cells_channel", "measure_channels")
        if getattr(run, name) is not None
    ]
    if picked:
        raise TypeError(f"{caller}(): {', '.join(picked)} needs channel_axis")


def check_stain(settings: Mapping[str, Any], caller: str) -> None:
    if settings.get("stain") is not None:
        raise TypeError(
            f"{caller}() with channel_axis takes no stain: the nuclear channel is read as a "
            "nuclear stain and the cells channel as a whole-cell one"
        )


def field_of(
    channels: np.ndarray, picks: tuple[int, int | None, dict[str, int]]
) -> tuple[dict[str, np.ndarray], dict[str, np.ndarray]]:
    """The segmented and the measured frames of one field, (channels, rows, columns)."""
    nuclear, whole, measured = picks
    frames = {"nuclear": np.asarray(channels[nuclear]).astype(np.uint16, copy=False)}
    if whole is not None:
        frames["whole_cell"] = np.asarray(channels[whole]).astype(np.uint16, copy=False)
    return frames, {name: np.asarray(channels[index]) for name, index in measured.items()}


def stacked(results: list[ChannelResult], shape: tuple[int, int]) -> ChannelResult:
    """The results of every frame as one: arrays with a frame axis first, one
    table with a ``frame`` column first, a list of reports per channel."""
    names = list(results[0].labels) if results else ["nuclear"]
    labels = {
        name: np.stack([r.labels[name] for r in results])
        if results
        else np.empty((0, *shape), np.uint8)
        for name in names
    }
    empty = np.empty((0, *shape), np.int32)
    nuclei = np.stack([r.nuclei for r in results]) if results else empty
    cells = np.stack([r.cells for r in results]) if results else empty.copy()
    table: dict[str, np.ndarray] = {}
    if results:
        frame = np.concatenate(
            [np.full(len(r.table["id"]), index, np.int64) for index, r in enumerate(results)]
        )
        table["frame"] = frame
        for column in results[0].table:
            table[column] = np.concatenate([r.table[column] for r in results])
    reports = {name: [r.reports[name] for r in results] for name in names}
    return ChannelResult(labels, nuclei, cells, table, reports)  # type: ignore[arg-type]


def stack_channels(
    stack: np.ndarray,
    axis: int,
    run: RunSettings,
    *,
    jobs_given: bool,
    cancel: Cancellation | None,
    progress: bool = False,
) -> ChannelResult:
    """segment_stack of a (frames, ..., rows, columns) array with a channel
    axis; with `progress`, a bar over the fields (tqdm, on standard error)."""
    from ._shared.environment import usable_cores

    moved = np.moveaxis(stack, axis, 1)
    if moved.ndim != 4:
        raise ValueError(
            f"segment_stack() with channel_axis needs a 4-D array (frames and channels, then "
            f"rows and columns), got shape {stack.shape}"
        )
    count, channels, rows, columns = moved.shape
    picks = channel_picks(run, channels)
    segmented = 1 + (picks[1] is not None)
    plan = plan_frames(
        rows,
        columns,
        run.jobs or usable_cores(),
        frames=count * segmented,
        jobs_given=jobs_given,
        prepared=run.blur,
        threads=run.threads,
    )
    # Each field runs its channels side by side, so fewer fields run at once.
    at_once = max(1, min(count, plan.frames_at_once // segmented))

    def one(index: int) -> ChannelResult:
        if stop.is_set():
            raise KeyboardInterrupt
        frames, measured = field_of(moved[index], picks)
        return segment_field(
            frames,
            measured,
            run,
            cancel=stop,
            where=f"frame {index}: ",
            threads=plan.threads_per_frame,
        )

    if count == 0:
        return stacked([], (rows, columns))
    # A field that fails stops the others through a token of this run's own.
    stop = Cancellation() if cancel is None else cancel.child()
    with contextlib.ExitStack() as context:
        bar = None
        if progress:
            from tqdm.auto import tqdm  # type: ignore[import-untyped]

            bar = context.enter_context(
                tqdm(total=count, desc=plan.describe("segmenting"), unit="frame")
            )
        pool = context.enter_context(
            ThreadPoolExecutor(at_once, thread_name_prefix="segment-field")
        )
        try:
            results = []
            # In order, as the results are kept: the bar moves on when the
            # next field is done.
            for result in pool.map(one, range(count)):
                results.append(result)
                if bar is not None:
                    bar.update()
        except BaseException:
            stop.set()
            raise
    return stacked(results, (rows, columns))
