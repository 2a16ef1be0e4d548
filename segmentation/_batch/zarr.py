"""OME-Zarr in place: segment an image and write its labels into the same container."""

from __future__ import annotations

import os
from typing import Any

from .._io.zarr import LABEL_NAME, label_layout, open_level, read_zarr, write_labels_zarr
from .._settings import RunSettings, takes_settings
from .._shared.optional import require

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

    The labels go to ``labels/<name>`` with the chunking of the image level
    (less the channel axis) and a pyramid by nearest-neighbour
    downsampling; their attributes record the version and the settings.
    With dask installed the frames are read, segmented and written one at
    a time, so an image larger than memory works; without it they are read
    into memory.

    Parameters
    ----------
    path : str or path-like
        The OME-Zarr container (NGFF 0.4 or 0.5).
    name : str, optional
        The name of the label image, ``"segmentation"`` by default.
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
    TypeError, ValueError
        A setting is unknown, of the wrong type or out of range.
    """
    from .._stack import check_stack, run_frames

    path = os.fspath(path)
    run = RunSettings.checked(settings, caller="segment_zarr")
    array, _, letters, _, _ = open_level(path, run.level)
    final = os.path.join(path, "labels", name)
    if os.path.lexists(final) and not force:
        raise FileExistsError(f"{final} exists; use --force to overwrite it")
    chunks = tuple(c for c, a in zip(array.chunks, letters) if a != "C")
    try:
        require("dask", "dask.array")
        lazy = True
    except ImportError:
        lazy = False
    frames, info = read_zarr(path, run.channel, level=run.level, lazy=lazy)
    layout = label_layout(info, int(frames.shape[0]))
    target_chunks = (1,) * len(layout[0]) + tuple(chunks[-2:])
    write = {
        "name": name,
        "chunks": target_chunks,
        "provenance": run.provenance(),
        "force": force,
    }
    if not lazy:
        labels, reports, _, _ = run_frames(check_stack(frames), run)
        written = write_labels_zarr(path, labels, info, **write)
        return (written, reports) if return_report else written

    import dask

    from .._dask import lazy_frames

    labels, lazy_reports = lazy_frames(frames, run, return_report=True)
    computed: list[Any] = []

    def compute(stored: Any) -> None:
        # The reports come from the same pass over the frames as the labels.
        computed.extend(dask.compute(lazy_reports, stored)[:1])

    written = write_labels_zarr(path, labels, info, compute=compute, **write)
    return (written, list(computed[0].ravel())) if return_report else written
