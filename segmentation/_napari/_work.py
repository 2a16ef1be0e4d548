"""The work behind the widget: segment frames a few at a time, stoppable
within a frame, then find the objects and measure them."""

from __future__ import annotations

from collections.abc import Iterator, Sequence
from typing import Any

import numpy as np

from segmentation._cancel import Cancellation
from segmentation._report import SegmentationReport
from segmentation._settings import RunSettings


def as_frame(frame: Any) -> np.ndarray:
    """One frame of a layer as uint16: 8-bit widened by value, others refused."""
    frame = np.asarray(frame)
    if frame.dtype.kind == "u" and frame.dtype.itemsize == 1:
        return frame.astype(np.uint16)
    if frame.dtype.kind == "u" and frame.dtype.itemsize == 2:
        return frame
    raise ValueError(
        f"the image is {frame.dtype}; only 8-bit and 16-bit unsigned images can be "
        "segmented (convert the layer, e.g. with Layers > Convert data type)"
    )


def segment_frames(
    frames: Sequence[Any], settings: RunSettings, cancelled: Cancellation
) -> Iterator[tuple[int, np.ndarray, SegmentationReport]]:
    """Segment `frames`, yielding ``(index, labels, report)`` as each frame ends.

    The frames run through the same pipeline and threads as
    ``segment_stack``'s, a few at a time (as many as there are cores and
    the memory holds), and are read one at a time, so a lazy stack is never
    loaded whole. Once `cancelled` is set no new frame starts and the
    frames running stop within a pass over the frame; the run then ends
    without yielding them.
    """
    from segmentation._memory import plan_frames
    from segmentation._shared.environment import usable_cores
    from segmentation._stack import iter_frames

    count = len(frames)
    if count == 0:
        return
    rows, cols = np.shape(frames[0])[-2:]
    plan = plan_frames(
        rows, cols, settings.jobs or usable_cores(), frames=count, prepared=settings.blur
    )
    try:
        for index, result in iter_frames(
            count,
            lambda index: as_frame(frames[index]),
            settings,
            plan=plan,
            cancel=cancelled,
        ):
            yield index, result.labels, result.report
    except KeyboardInterrupt:
        # Frames stopped by the token; anything else is a real interrupt.
        if not cancelled.is_set():
            raise


def find_objects(
    image: np.ndarray, labels: np.ndarray, first_id: int = 1, stain: str = "whole-cell"
) -> tuple[np.ndarray, np.ndarray, dict[str, np.ndarray]]:
    """Nuclei, cells and their measurements for one frame, ids from `first_id`.

    The table has an ``index`` column equal to the cell's id, which is how
    napari matches a Labels layer's features to its values.
    """
    from segmentation._objects import measure
    from segmentation._pipeline import frame_objects

    nuclei, cells = frame_objects(labels, image, stain=stain)
    shift = np.int32(first_id - 1)
    nuclei = np.where(nuclei > 0, nuclei + shift, 0).astype(np.int32)
    cells = np.where(cells > 0, cells + shift, 0).astype(np.int32)
    table = measure(image, nuclei, cells, labels=labels)
    return nuclei, cells, {"index": np.asarray(table["id"]), **table}


def frame_warnings(labels: np.ndarray, reports: Sequence[SegmentationReport | None]) -> list[str]:
    """One line per frame whose labels need a look; frames are named in stacks.

    Advice on whether the image suits the model comes once per kind, for the
    first frame it concerns, with the number of other frames it also fits.
    """
    from segmentation._suitability import grouped

    lines = []
    stack = len(reports) > 1
    for index, report in enumerate(reports):
        if report is None:
            continue
        problem = report.warning(labels[index])
        if problem is not None:
            lines.append((f"frame {index}: " if stack else "") + problem)
    lines.extend(grouped([r.advice if r is not None else () for r in reports]))
    return lines
