"""Segment stacks of frames in parallel on top of the native engine."""

from __future__ import annotations

import numbers
import os
import warnings
from concurrent.futures import FIRST_COMPLETED, ThreadPoolExecutor, wait
from typing import TYPE_CHECKING, Any, Callable

import numpy as np

from . import _clip
from ._cancel import Cancellation
from ._memory import Plan, plan_frames
from ._options import DEFAULTS, NAMES, START, check_settings, documented
from ._report import SegmentationReport

if TYPE_CHECKING:
    import numpy.typing as npt

__all__ = ["segment_stack", "usable_cores"]


def usable_cores() -> int:
    """Number of cores this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not offered on macOS and Windows
        return os.cpu_count() or 1


def check_uint16(dtype: np.dtype, name: str, variable: str) -> None:
    """ValueError unless `dtype` is uint16, saying how to widen 8-bit images."""
    if dtype.kind != "u" or dtype.itemsize != 2:
        raise ValueError(
            f"unsupported dtype {dtype}: {name} must be uint16 "
            f"(widen 8-bit images by value with {variable}.astype(np.uint16))"
        )


def check_stack(stack: npt.ArrayLike) -> npt.NDArray[np.uint16]:
    """Return `stack` as a native-order uint16 (frames, rows, columns) array."""
    stack = np.asarray(stack)
    if stack.ndim != 3:
        raise ValueError(
            f"stack must be 3-D (frames, rows, columns), got a {stack.ndim}-D array of "
            f"shape {stack.shape}; use mixture_model for a single frame"
        )
    check_uint16(stack.dtype, "stack", "stack")
    if stack.shape[0] and 0 in stack.shape[1:]:
        raise ValueError(f"frames must have at least one row and one column, got {stack.shape}")
    # TIFF files may be big-endian; the engine reads native uint16.
    return stack.astype(np.uint16, copy=False)


def check_jobs(jobs: int | None) -> int:
    if jobs is None:
        return usable_cores()
    if isinstance(jobs, bool) or not isinstance(jobs, numbers.Integral):
        raise TypeError(f"jobs must be a positive integer or None, got {jobs!r}")
    if jobs < 1:
        raise ValueError(f"jobs must be a positive integer or None, got {jobs}")
    return int(jobs)


def starting_values(frame: np.ndarray, options: dict[str, Any]) -> tuple[Any, str]:
    """The engine's ``start`` argument for `frame` and how the report names it.

    Estimated from the frame exactly as the engine will see it (clipped,
    blurred). A frame that cannot be split into three classes gets the
    plain model's start, counted by the engine itself.
    """
    from ._start import initial_estimates

    estimates = initial_estimates(
        frame,
        nuc_size=options.get("nuc_size", DEFAULTS["nuc_size"]),
        cell_size=options.get("cell_size", DEFAULTS["cell_size"]),
    )
    if estimates.source != "image":
        return None, f"fixed (fallback: {estimates.reason})"
    return (estimates.U, estimates.S, estimates.fractions), "image"


def check_cancel(cancel: Any) -> None:
    """TypeError unless `cancel` is a `Cancellation` or None."""
    if cancel is not None and not isinstance(cancel, Cancellation):
        raise TypeError(
            f"cancel must be a segmentation.Cancellation or None, got {type(cancel).__name__}"
        )


def segment_frame(
    frame: np.ndarray,
    options: dict[str, Any],
    callback: Callable[[np.ndarray], None] | None = None,
    cancel: Cancellation | None = None,
    start: str = "fixed",
) -> tuple[np.ndarray, SegmentationReport]:
    """Segment one checked 2-D uint16 frame; return its labels and report.

    `start` is ``"image"`` or ``"fixed"`` (see `segmentation._options.START`).
    Raises KeyboardInterrupt, with no labels, once `cancel` is set.
    """
    from .segmentation import _segment

    # The engine reads every frame as one dense row-major block.
    frame = np.ascontiguousarray(frame)
    flag = None if cancel is None else cancel.buffer
    values, used = starting_values(frame, options) if start == "image" else (None, "fixed")
    labels, info = _segment(
        frame, intermediate_seg_callback=callback, cancel=flag, start=values, **options
    )
    return labels, SegmentationReport(**info, start=used)


def warn_if_unreliable(report: SegmentationReport, pixels: int, where: str = "") -> None:
    """A RuntimeWarning, as `mixture_model` gives, when the labels cannot be trusted."""
    problem = report.problem(pixels)
    if problem is not None:
        warnings.warn(where + problem, RuntimeWarning, stacklevel=3)


def run_frames(
    stack: np.ndarray,
    jobs: int,
    options: dict[str, Any],
    *,
    clip: bool = False,
    prepare: Callable[[np.ndarray], np.ndarray] | None = None,
    iteration_callback: Callable[[int], Callable[[np.ndarray], None]] | None = None,
    frame_done: Callable[[int], None] | None = None,
    plan: Plan | None = None,
    start: str = "fixed",
    cancel: Cancellation | None = None,
) -> tuple[np.ndarray, list[SegmentationReport]]:
    """Segment the frames of a checked stack on `jobs` worker threads.

    The work always runs on worker threads, even for a single frame: the
    main thread then only waits, so Ctrl-C reaches it at once instead of
    after the engine returns (and a progress callable, which would swallow
    the interrupt, never runs on the main thread).

    Parameters
    ----------
    stack : (frames, rows, columns) ndarray of uint16
        Output of `check_stack`.
    jobs : int
        Number of worker threads.
    options : dict
        Output of `segmentation._options.check_settings`.
    clip : bool, optional
        Clip isolated extreme pixels of each frame first (`clip_outliers`).
    prepare : callable, optional
        Applied to each frame before segmentation (for example a blur).
    iteration_callback : callable, optional
        Called with a frame index; returns the progress callable that the
        engine calls once per iteration of that frame.
    frame_done : callable, optional
        Called on the calling thread with the index of each finished frame.
    plan : Plan, optional
        Frames to run at once; planned here from `jobs` if not given.
    start : {"fixed", "image"}, optional
        Where each frame's fit starts (see `segmentation._options.START`),
        estimated from the frame after clipping and `prepare`.
    cancel : Cancellation, optional
        Once set, the frames running stop within a pass and no other starts.

    Returns
    -------
    labels : (frames, rows, columns) ndarray of uint8
    reports : list of SegmentationReport, one per frame

    Raises
    ------
    MemoryError
        If not even one frame fits in the memory available, before any
        frame starts.
    KeyboardInterrupt
        Once `cancel` is set.
    """
    if plan is None:
        plan = plan_frames(
            *stack.shape[1:],
            jobs,
            frames=stack.shape[0],
            prepared=prepare is not None,
            callback=iteration_callback is not None,
        )
    labels = np.empty(stack.shape, np.uint8)
    reports: list[SegmentationReport | None] = [None] * stack.shape[0]

    def one(index: int) -> int:
        if stop.is_set():
            raise KeyboardInterrupt
        frame = stack[index]
        if clip:
            # Before any blur, which would spread a hot pixel over its neighbours.
            frame = _clip.clip_outliers(frame)
        if prepare is not None:
            frame = prepare(frame)
        callback = iteration_callback(index) if iteration_callback is not None else None
        labels[index], reports[index] = segment_frame(frame, options, callback, stop, start)
        return index

    if stack.shape[0] == 0:
        return labels, []
    # A failed frame stops the others through a token of this run's own, so
    # that the caller's `cancel` is left as the caller set it.
    stop = Cancellation() if cancel is None else cancel.child()
    pool = ThreadPoolExecutor(max_workers=min(plan.frames_at_once, stack.shape[0]))
    pending = {pool.submit(one, index) for index in range(stack.shape[0])}
    try:
        while pending:
            done, pending = wait(pending, return_when=FIRST_COMPLETED)
            for future in done:
                index = future.result()
                if frame_done is not None:
                    frame_done(index)
    except BaseException:
        # Frames in the engine stop within a pass and the rest are dropped;
        # nothing is left running when this returns.
        stop.set()
        pool.shutdown(wait=True, cancel_futures=True)
        raise
    pool.shutdown()
    return labels, reports  # type: ignore[return-value]


def stack_objects(
    labels: np.ndarray, stack: np.ndarray
) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.int32]]:
    """The nuclei and cells of every frame (:func:`segmentation.objects`), numbered per frame."""
    from ._objects import objects

    nuclei = np.zeros(labels.shape, np.int32)
    cells = np.zeros(labels.shape, np.int32)
    for index in range(labels.shape[0]):
        nuclei[index], cells[index] = objects(labels[index], stack[index])
    return nuclei, cells


@documented(frame="each frame")
def segment_stack(
    stack: npt.ArrayLike,
    *,
    learning_rate: float | None = DEFAULTS["learning_rate"],
    var: float | None = DEFAULTS["var"],
    nuc_size: int | None = DEFAULTS["nuc_size"],
    cell_size: int | None = DEFAULTS["cell_size"],
    max_iter: int | None = DEFAULTS["max_iter"],
    debug: bool = DEFAULTS["debug"],
    jobs: int | None = None,
    progress: bool = False,
    clip_outliers: bool = True,
    start: str = START.default,
    objects: bool = False,
    return_report: bool = False,
    cancel: Cancellation | None = None,
) -> Any:
    """Segment every frame of a stack into background, cytoplasm and nucleus.

    Each frame is segmented independently, as :func:`segmentation.segment`
    does; the frames run in parallel on a pool of threads (the engine
    releases the interpreter lock while it computes). A frame whose fit
    broke down or that is constant gives a RuntimeWarning naming the frame.

    Parameters
    ----------
    stack : (frames, rows, columns) array_like of uint16
        The frames to segment. 8-bit images must be widened by value first,
        with ``stack.astype(np.uint16)``.
    {settings}
    jobs : int, optional
        Most frames segmented at the same time. The default is the number
        of cores this process may use. Fewer run at once when the memory
        available cannot hold that many frames (a given `jobs` is then
        lowered with a RuntimeWarning); the progress bar shows it.
    progress : bool, optional
        Show a progress bar over the frames (tqdm, on standard error).
    clip_outliers : bool, optional
        Clip isolated extreme pixels of each frame before the fit, as
        :func:`segmentation.segment` does. False, with ``start="fixed"``,
        gives exactly the labels of
        :func:`~segmentation.segmentation.mixture_model`.
    start : {"image", "fixed"}, optional
        Where each frame's fit starts, as for :func:`segmentation.segment`.
    objects : bool, optional
        Also return the nuclei and cells of every frame, as
        :func:`segmentation.objects` finds them with its defaults (the cells
        grown on the frame's intensity).
    return_report : bool, optional
        Also return a :class:`SegmentationReport` per frame.
    cancel : Cancellation, optional
        Stops the run once set, from any thread: the frames running stop
        within one pass over the frame and no other starts. Not for dask
        arrays.

    The settings default to the engine's own values; None also keeps them.

    Returns
    -------
    labels : (frames, rows, columns) ndarray of uint8
        The class of every pixel: 0 background, 1 cytoplasm, 2 nucleus.
    nuclei, cells : (frames, rows, columns) ndarray of int32
        Only with ``objects=True``: the nucleus and the cell of every pixel,
        numbered 1, 2, ... in each frame, 0 for none.
    reports : list of SegmentationReport
        Only with ``return_report=True``, always last: how the fit of each
        frame ended.

    With neither flag the labels alone are returned, else a tuple in the
    order above: ``labels, nuclei, cells, reports``.

    Raises
    ------
    ValueError
        If `stack` is not 3-D, is not uint16, has empty frames, or a setting
        or `jobs` is out of range.
    TypeError
        If a setting or `jobs` is of the wrong type.
    MemoryError
        If not even one frame fits in the memory available.
    KeyboardInterrupt
        Once `cancel` is set; no labels are returned.

    All arguments are checked before the first frame is segmented.

    See Also
    --------
    segmentation.segmentation.mixture_model : segment one frame.
    segmentation.objects : nuclei and cells from the labels.
    segmentation.data.synthetic_cells : a sample frame with its truth.

    Examples
    --------
    >>> import numpy as np
    >>> from segmentation import segment_stack
    >>> from segmentation.data import synthetic_cells
    >>> frames = [synthetic_cells((256, 256), seed=s)[0] for s in range(4)]
    >>> labels, nuclei, cells = segment_stack(np.stack(frames), jobs=2, objects=True)
    >>> labels.shape, labels.dtype, nuclei.dtype
    ((4, 256, 256), dtype('uint8'), dtype('int32'))
    """
    # The settings, by the table's names, as the signature spells them out.
    settings = {name: value for name, value in locals().items() if name in NAMES}
    from ._dask import is_dask_array

    check_cancel(cancel)
    if is_dask_array(stack):
        from ._dask import segment_lazily

        return segment_lazily(
            stack,
            "segment_stack",
            3,
            jobs,
            progress,
            clip_outliers,
            start,
            objects,
            return_report,
            settings,
            cancel,
        )
    stack = check_stack(stack)
    jobs_given = jobs is not None
    jobs = check_jobs(jobs)
    options = check_settings(settings)
    start = START.check(start)
    clip = bool(clip_outliers)
    plan = plan_frames(*stack.shape[1:], jobs, frames=stack.shape[0], jobs_given=jobs_given)
    if not progress:
        labels, reports = run_frames(
            stack, jobs, options, clip=clip, plan=plan, start=start, cancel=cancel
        )
    else:
        from tqdm.auto import tqdm  # type: ignore[import-untyped]

        with tqdm(total=stack.shape[0], desc=plan.describe("segmenting"), unit="frame") as bar:
            labels, reports = run_frames(
                stack,
                jobs,
                options,
                clip=clip,
                frame_done=lambda index: bar.update(),
                plan=plan,
                start=start,
                cancel=cancel,
            )
    pixels = stack.shape[1] * stack.shape[2]
    for index, report in enumerate(reports):
        warn_if_unreliable(report, pixels, f"frame {index}: ")
    result: tuple[Any, ...] = (labels,)
    if objects:
        result += stack_objects(labels, stack)
    if return_report:
        result += (reports,)
    return result if len(result) > 1 else labels
