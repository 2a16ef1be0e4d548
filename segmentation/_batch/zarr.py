"""OME-Zarr in place: segment an image and write its labels into the same container."""

from __future__ import annotations

import os
from typing import Any

from .._io.zarr import (
    LABEL_NAME,
    ZarrFrames,
    finish_in_container,
    image_label_pyramid,
    raise_named,
)
from .._settings import RunSettings, takes_settings
from .._shared.switches import check_switch

__all__ = ["segment_zarr"]


@takes_settings("segment_zarr", frame="each frame")
def segment_zarr(
    path: str | os.PathLike,
    *,
    name: str = LABEL_NAME,
    force: bool = False,
    return_report: bool = False,
    **settings: Any,
) -> Any:
    """Segment an OME-Zarr image and write its labels into the same container.

    The labels go to ``labels/<name>``, with a level for each level of the
    image, of the same size and coordinate transformations (less the
    channel axis): labels of a coarser `level` are drawn at the finer
    levels by nearest neighbour, and at the coarser ones by taking the
    nearest pixel, so that each level of the labels lies over the same
    level of the image. Their attributes record the version and the
    settings. The frames are read, segmented and written one at a time, as
    many at once as the memory available allows (see
    :func:`segment_stack`), so an image larger than memory works.

    Parameters
    ----------
    path : str or path-like
        The OME-Zarr container (NGFF 0.4 or 0.5).
    name : str, optional
        The name of the label image, ``"segmentation"`` by default: one
        entry of the labels group, no path.
    force : bool, optional
        Replace a label image of that name.
    return_report : bool, optional
        Also return the list of :class:`SegmentationReport`, one per frame.
    {settings}

    Returns
    -------
    str or (str, list of SegmentationReport)
        The path of the label image written.

    Raises
    ------
    ReadError
        Not an OME-Zarr image, a missing level, not uint8 or uint16, or
        several channels and no `channel`.
    FileExistsError
        The label image exists and `force` is not given.
    MemoryError
        Not even one frame fits in the memory available, before any frame
        starts.
    TypeError, ValueError
        A setting is unknown, of the wrong type or out of range; `name` is
        not one entry of the labels group; `force` is not True or False.

    Warns
    -----
    RuntimeWarning, AdviceWarning
        As :func:`segment_stack` says them, once the labels are written.
    """
    from .._memory import plan_frames
    from .._pipeline import warn_about
    from .._shared.environment import usable_cores
    from .._stack import iter_frames

    path = os.fspath(path)
    _check_name(name)
    force = check_switch("force", force)
    return_report = check_switch("return_report", return_report)
    run = RunSettings.checked(settings, caller="segment_zarr")
    frames = ZarrFrames(path, run.channel, run.level)
    final = os.path.join(path, "labels", name)
    if os.path.lexists(final) and not force:
        raise FileExistsError(f"{final} exists; use --force to overwrite it")
    # The labels go to the container as each frame ends, so only the frames
    # in flight are held; the plan's labels of the whole stack are a margin.
    plan = plan_frames(
        frames.rows,
        frames.columns,
        run.jobs or usable_cores(),
        frames=frames.count,
        jobs_given=run.jobs is not None,
        prepared=run.blur,
        threads=run.threads,
    )
    pyramid = image_label_pyramid(
        path, name, frames.info, level=run.level, provenance=run.provenance(), force=force
    )
    reports: list[Any] = [None] * frames.count
    try:
        for index, result in iter_frames(frames.count, frames.read, run, plan=plan):
            pyramid.write(index, result.labels)
            reports[index] = result.report
    except BaseException as error:
        pyramid.discard()
        raise_named(error, final)
        raise
    written = finish_in_container(path, pyramid)
    pixels = frames.rows * frames.columns
    warn_about(reports, pixels)
    return (written, reports) if return_report else written


def _check_name(name: Any) -> None:
    """A label image's name must be one entry of the labels group.

    A path would put the labels elsewhere in the container, or outside it;
    with `force`, ``../0`` would replace the image itself.
    """
    if not isinstance(name, str):
        raise TypeError(f"name must be a string, got {name!r}")
    if name in ("", ".", "..") or any(c in name for c in "/\\"):
        raise ValueError(f"name must name one label image, with no folder in it, got {name!r}")
