"""Nuclei from a nuclear channel, cells from a whole-cell channel, intensities from any."""

from __future__ import annotations

from collections.abc import Mapping
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field, replace
from typing import TYPE_CHECKING, Any

import numpy as np

from ._memory import plan_frames
from ._pipeline import check_cancel, segment_frame, warn_if_unreliable
from ._segment import check_frame
from ._settings import RunSettings, takes_settings

if TYPE_CHECKING:
    from ._cancel import Cancellation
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
    on two threads when the memory holds both.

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
    from ._objects.measure import measure as measure_cells
    from ._objects.objects import grow_cells

    check_cancel(cancel)
    frames = {"nuclear": check_frame(nuclear)}
    if whole_cell is not None:
        frames["whole_cell"] = check_frame(whole_cell)
    shape = frames["nuclear"].shape
    frames = _check_channels(frames, shape, "channel")
    measured = _check_channels(dict(measure or {}), shape, "measured channel")
    clash = sorted(set(measured) & set(frames))
    if clash:
        raise ValueError(f"measured channel names {clash} are those of the segmented channels")
    run = RunSettings.checked(settings, caller="segment_channels")
    # Each channel is read as what it shows.
    stains = {"nuclear": run.replace(stain="nuclear"), "whole_cell": run}
    at_once = plan_frames(*shape, len(frames), frames=len(frames), prepared=run.blur)

    def one(name: str):
        return segment_frame(frames[name], stains[name], objects=name == "nuclear", cancel=cancel)

    with ThreadPoolExecutor(at_once.frames_at_once, thread_name_prefix="segment-channel") as pool:
        results = dict(zip(frames, pool.map(one, frames)))
    for name, result in results.items():
        warn_if_unreliable(result.report, result.labels.size, f"{name} channel: ")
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
