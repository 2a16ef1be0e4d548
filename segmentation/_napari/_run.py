"""The work behind the widget: segment frames a few at a time, stoppable
within a frame, then find the objects and measure them."""

from __future__ import annotations

from collections.abc import Iterator, Sequence
from concurrent.futures import FIRST_COMPLETED, ThreadPoolExecutor, wait
from typing import Any

import numpy as np

from segmentation._cancel import Cancellation
from segmentation._report import SegmentationReport

_CLASS_NAMES = ("background", "cytoplasm", "nucleus")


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
    frames: Sequence[Any],
    settings: dict[str, Any],
    cancelled: Cancellation,
    *,
    blur: bool = False,
    clip_outliers: bool = True,
    jobs: int | None = None,
) -> Iterator[tuple[int, np.ndarray, SegmentationReport]]:
    """Segment `frames`, yielding ``(index, labels, report)`` as each frame ends.

    Frames run a few at a time on worker threads (as many as there are
    cores and the memory holds) and are read one at a time, so a lazy
    stack is never loaded whole. Once `cancelled` is set no new frame
    starts and the frames running stop within a pass over the frame; the
    run then ends without yielding them.

    Clipping comes before the blur, which would otherwise spread a hot
    pixel over its neighbours.
    """
    from segmentation import segment
    from segmentation._clip import clip_outliers as clip
    from segmentation._memory import plan_frames
    from segmentation._stack import usable_cores

    count = len(frames)
    if count == 0:
        return
    rows, cols = np.shape(frames[0])[-2:]
    at_once = plan_frames(
        rows, cols, jobs or usable_cores(), frames=count, prepared=blur
    ).frames_at_once

    def one(index: int) -> tuple[np.ndarray, SegmentationReport]:
        frame = as_frame(frames[index])
        if not blur:
            return segment(
                frame,
                clip_outliers=clip_outliers,
                return_report=True,
                cancel=cancelled,
                **settings,
            )
        from segmentation.segmentation import blur_frame

        if clip_outliers:
            frame = clip(frame)
        return segment(
            blur_frame(frame),
            clip_outliers=False,
            return_report=True,
            cancel=cancelled,
            **settings,
        )

    pool = ThreadPoolExecutor(max_workers=at_once, thread_name_prefix="segment-cells")
    pending: dict[Any, int] = {}
    started = 0
    try:
        while True:
            while started < count and len(pending) < at_once and not cancelled.is_set():
                pending[pool.submit(one, started)] = started
                started += 1
            if not pending:
                return
            finished, _ = wait(pending, return_when=FIRST_COMPLETED)
            for future in sorted(finished, key=pending.__getitem__):
                index = pending.pop(future)
                try:
                    labels, report = future.result()
                except KeyboardInterrupt:
                    # A frame stopped by the token; anything else is a real
                    # interrupt.
                    if cancelled.is_set():
                        continue
                    raise
                yield index, labels, report
    finally:
        pool.shutdown(wait=True, cancel_futures=True)


def find_objects(
    image: np.ndarray, labels: np.ndarray, first_id: int = 1
) -> tuple[np.ndarray, np.ndarray, dict[str, np.ndarray]]:
    """Nuclei, cells and their measurements for one frame, ids from `first_id`.

    The table has an ``index`` column equal to the cell's id, which is how
    napari matches a Labels layer's features to its values.
    """
    from segmentation import measure, objects

    nuclei, cells = objects(labels, image)[:2]
    shift = np.int32(first_id - 1)
    nuclei = np.where(nuclei > 0, nuclei + shift, 0).astype(np.int32)
    cells = np.where(cells > 0, cells + shift, 0).astype(np.int32)
    table = measure(image, nuclei, cells)
    return nuclei, cells, {"index": np.asarray(table["id"]), **table}


def frame_warnings(labels: np.ndarray, reports: Sequence[SegmentationReport | None]) -> list[str]:
    """One line per frame whose labels need a look; frames are named in stacks."""
    lines = []
    stack = len(reports) > 1
    for index, report in enumerate(reports):
        if report is None:
            continue
        where = f"frame {index}: " if stack else ""
        problem = report.problem(labels[index].size)
        if problem is None and report.stop == "breakdown":
            problem = (
                f"the fit broke down in iteration {report.iterations}; "
                "its labels may not be reliable"
            )
        if problem is None:
            present = np.flatnonzero(np.bincount(labels[index].ravel(), minlength=3))
            if present.size == 1:
                problem = (
                    f"every pixel is labelled {_CLASS_NAMES[present[0]]}; "
                    "check that the image suits the model"
                )
        if problem is not None:
            lines.append(where + problem)
    return lines
