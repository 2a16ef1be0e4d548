"""The work behind the widget: segment frames a few at a time, stoppable
within a frame, then find the objects and measure them."""

from __future__ import annotations

import math
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np

from segmentation._cancel import Cancellation
from segmentation._report import SegmentationReport
from segmentation._settings import RunSettings

# The conversions the widget offers for layers the model cannot take as they are.
SCALE = "scale to 16 bit"
KEEP = "keep values"
_TOP = 65535


def needs_conversion(dtype: np.dtype) -> bool:
    """Whether frames of `dtype` must be converted before they can be segmented."""
    return not (dtype.kind == "u" and dtype.itemsize in (1, 2))


def conversions(dtype: np.dtype) -> tuple[str, ...]:
    """The conversions offered for a layer of `dtype`: none for 8 and 16 bit unsigned."""
    if not needs_conversion(dtype):
        return ()
    if dtype.kind in "biu":
        return (SCALE, KEEP)
    return (SCALE,)


def as_frame(frame: Any) -> np.ndarray:
    """One frame of a layer as uint16: 8-bit widened by value, others refused."""
    frame = np.asarray(frame)
    if frame.dtype.kind == "u" and frame.dtype.itemsize == 1:
        return frame.astype(np.uint16)
    if frame.dtype.kind == "u" and frame.dtype.itemsize == 2:
        return frame
    raise ValueError(
        f"the image is {frame.dtype}; only 8-bit and 16-bit unsigned images can be "
        f"segmented as they are (choose a conversion in the widget, e.g. {SCALE!r})"
    )


@dataclass(frozen=True)
class Conversion:
    """How the frames of a layer of another type become uint16.

    ``"scale to 16 bit"`` maps ``offset`` to 0 and the layer's maximum to
    65535, linearly; the offset is 0 unless the layer has negative values,
    in which case it is their minimum, so that for images of values at or
    above zero the ratios of grey levels (which the model's scale depends
    on) stay as they were. NaN becomes 0. ``"keep values"`` takes integer
    values as they are, when all of them lie in 0..65535.
    """

    method: str
    dtype: str
    offset: float = 0.0
    factor: float = 1.0

    def __call__(self, frame: Any) -> np.ndarray:
        values = np.asarray(frame)
        if self.method == KEEP:
            return values.astype(np.uint16)
        scaled = (values.astype(np.float64) - self.offset) * self.factor
        scaled = np.nan_to_num(scaled, nan=0.0)
        return np.clip(np.rint(scaled), 0, _TOP).astype(np.uint16)

    def record(self) -> dict[str, Any]:
        """What the layer's metadata keeps of the conversion."""
        if self.method == KEEP:
            return {"method": self.method, "from": self.dtype}
        return {
            "method": self.method,
            "from": self.dtype,
            "formula": "round((value - offset) * factor), NaN as 0",
            "offset": self.offset,
            "factor": self.factor,
        }


def plan_conversion(
    frames: Sequence[Any], method: str, cancelled: Cancellation | None = None
) -> Conversion:
    """The conversion of `frames` by `method`, from the range of all their values.

    Reads the frames once, one at a time. ValueError, in words a user can act
    on, when the values cannot be converted by that method.
    """
    from segmentation._cancel import raise_if_set

    low, high, dtype = math.inf, -math.inf, None
    for index in range(len(frames)):
        raise_if_set(cancelled)
        values = np.asarray(frames[index])
        dtype = values.dtype
        if values.dtype.kind == "f":
            if np.isinf(values).any():
                raise ValueError("the image holds infinite values, which cannot be scaled")
            if np.isnan(values).all():
                continue
            low, high = min(low, float(np.nanmin(values))), max(high, float(np.nanmax(values)))
        elif values.size:
            low, high = min(low, float(values.min())), max(high, float(values.max()))
    name = str(dtype)
    if not math.isfinite(low):  # no values, or NaN throughout
        return Conversion(method, name, 0.0, 0.0)
    if method == KEEP:
        if low < 0 or high > _TOP:
            raise ValueError(
                f"its values run from {low:g} to {high:g}, beyond 0..65535 of 16 bit: "
                f"choose {SCALE!r}"
            )
        return Conversion(KEEP, name)
    offset = min(low, 0.0)
    span = high - offset
    return Conversion(SCALE, name, offset, _TOP / span if span > 0 else 0.0)


def segment_frames(
    frames: Sequence[Any],
    settings: RunSettings,
    cancelled: Cancellation,
    counter: np.ndarray | None = None,
) -> Iterator[tuple[int, np.ndarray, SegmentationReport]]:
    """Segment `frames`, yielding ``(index, labels, report)`` as each frame ends.

    The frames run through the same pipeline and threads as
    ``segment_stack``'s, a few at a time (as many as there are cores and
    the memory holds), and are read one at a time, so a lazy stack is never
    loaded whole. Once `cancelled` is set no new frame starts and the
    frames running stop within a pass over the frame; the run then ends
    without yielding them. A `counter` (one uint32) counts the iterations
    of a single frame as the engine runs them, for a bar that costs the
    fit nothing.
    """
    from segmentation._memory import plan_frames
    from segmentation._shared.environment import usable_cores
    from segmentation._stack import iter_frames

    count = len(frames)
    if count == 0:
        return
    rows, cols = np.shape(frames[0])[-2:]
    plan = plan_frames(
        rows,
        cols,
        settings.jobs or usable_cores(),
        frames=count,
        prepared=settings.blur,
        threads=settings.threads,
    )
    try:
        for index, result in iter_frames(
            count,
            lambda index: as_frame(frames[index]),
            settings,
            plan=plan,
            cancel=cancelled,
            iteration_counter=None if counter is None else lambda index: counter,
        ):
            yield index, result.labels, result.report
    except KeyboardInterrupt:
        # Frames stopped by the token; anything else is a real interrupt.
        if not cancelled.is_set():
            raise


def stoppable(function: Callable[..., Any], cancelled: Cancellation, *args: Any) -> Any:
    """``function(*args)``, given up on at once when `cancelled` is set.

    The objects and their measurements do not look at the token, and take
    seconds on a large frame: a closed viewer would keep its process alive
    that long. They run on a thread of their own, which the caller stops
    waiting for once the token is set (KeyboardInterrupt); the thread then
    ends on its own, its result unused, or with the process.
    """
    import threading

    box: dict[str, Any] = {}

    def target() -> None:
        try:
            box["value"] = function(*args)
        except BaseException as error:  # handed to the caller
            box["error"] = error

    thread = threading.Thread(target=target, daemon=True, name="segment-objects")
    thread.start()
    while thread.is_alive():
        thread.join(0.05)
        if cancelled.is_set() and thread.is_alive():
            raise KeyboardInterrupt
    if "error" in box:
        raise box["error"]
    return box["value"]


def find_objects(
    image: np.ndarray, labels: np.ndarray, first_id: int = 1, stain: str = "whole-cell"
) -> tuple[np.ndarray, np.ndarray, dict[str, np.ndarray]]:
    """Nuclei, cells and their measurements for one frame, ids from `first_id`.

    The cell's id is the table's ``index`` column, which is how napari
    matches a Labels layer's features to its values (and which napari
    leaves out of the values it shows on hover, beside the id itself).
    """
    from segmentation._objects import measure
    from segmentation._pipeline import frame_objects

    nuclei, cells = frame_objects(labels, image, stain=stain)
    shift = np.int32(first_id - 1)
    nuclei = np.where(nuclei > 0, nuclei + shift, 0).astype(np.int32)
    cells = np.where(cells > 0, cells + shift, 0).astype(np.int32)
    table = dict(measure(image, nuclei, cells, labels=labels))
    return nuclei, cells, {"index": np.asarray(table.pop("id")), **table}


# The advice names what to do in the functions and on the command line; in
# the widget the same actions are its fields.
_IN_THE_WIDGET = (
    ('with stain="nuclear" (--stain nuclear)', "with stain 'nuclear'"),
    (
        "find them there with segment_channels (--nuclei-channel N)",
        "choose that channel as 'image' and this one as 'cells image'",
    ),
    (
        "find them in a nuclear stain with segment_channels (--nuclei-channel N)",
        "choose a nuclear stain as 'image' and this channel as 'cells image'",
    ),
)


def in_the_widget(line: str) -> str:
    """A line of advice in the widget's words."""
    for words, widget_words in _IN_THE_WIDGET:
        line = line.replace(words, widget_words)
    return line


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
    return [in_the_widget(line) for line in lines]
