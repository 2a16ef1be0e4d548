"""Segment stacks of frames in parallel on top of the native engine."""

from __future__ import annotations

import queue
import threading
from collections.abc import Iterator, Mapping
from concurrent.futures import FIRST_COMPLETED, ThreadPoolExecutor, wait
from typing import TYPE_CHECKING, Any, Callable

import numpy as np

from ._cancel import Cancellation
from ._memory import Plan, plan_frames
from ._pipeline import FrameResult, check_cancel, check_uint16, segment_frame, warn_about
from ._settings import RunSettings, takes_settings
from ._shared.environment import usable_cores
from ._shared.switches import check_objects, check_switch

if TYPE_CHECKING:
    import numpy.typing as npt

    from ._report import SegmentationReport

__all__ = ["iter_frames", "run_frames", "segment_stack"]

# Whether the frames of a run keep their working memory from one to the
# next (see `iter_frames`). False gives every frame fresh memory, as a lone
# `segment` call has; benchmarks compare the two.
KEEP_WORKSPACES = True


def check_stack(stack: npt.ArrayLike) -> npt.NDArray[np.uint16]:
    """Return `stack` as a native-order uint16 (frames, rows, columns) array."""
    stack = np.asarray(stack)
    if stack.ndim != 3:
        raise ValueError(
            f"stack must be 3-D (frames, rows, columns), got a {stack.ndim}-D array of "
            f"shape {stack.shape}; use segment for a single frame"
        )
    check_uint16(stack.dtype, "stack", "stack")
    if stack.shape[0] and 0 in stack.shape[1:]:
        raise ValueError(f"frames must have at least one row and one column, got {stack.shape}")
    # TIFF files may be big-endian; the engine reads native uint16.
    return stack.astype(np.uint16, copy=False)


def iter_frames(
    count: int,
    read: Callable[[int], np.ndarray],
    settings: RunSettings,
    *,
    plan: Plan,
    objects: bool | Mapping[str, Any] = False,
    iteration_callback: Callable[[int], Callable[[np.ndarray], None]] | None = None,
    cancel: Cancellation | None = None,
    iteration_counter: Callable[[int], np.ndarray] | None = None,
    workspaces: queue.SimpleQueue[Any] | None = None,
) -> Iterator[tuple[int, FrameResult]]:
    """Segment `count` frames on worker threads, yielding ``(index, result)`` as each ends.

    The work always runs on worker threads, even for a single frame: the
    calling thread then only waits, so Ctrl-C reaches it at once instead of
    after the engine returns (and a progress callable, which would swallow
    the interrupt, never runs on the main thread). No more frames are
    started than run at once, and `read` is called on the worker, so a
    lazy stack is read a frame at a time. Each frame running holds one of
    as many engine workspaces, which keep the working memory from one frame
    to the next (the system would otherwise fault in and zero fresh pages
    for every frame); they are freed when the generator ends. Once no frame
    is left to start, the frames still running take, between their passes,
    the cores of the workers that have none (`Plan.grow_to`): what a frame
    computes does not depend on how many threads share it.

    Parameters
    ----------
    count : int
        Number of frames.
    read : callable
        ``read(index)`` gives frame `index` as a 2-D uint16 array.
    settings : RunSettings
        The checked settings, the same for every frame.
    plan : Plan
        How many frames run at once.
    objects : bool or mapping, optional
        Also find each frame's nuclei and cells (see `segment_frame`).
    iteration_callback : callable, optional
        Called with a frame index; returns the progress callable that the
        engine calls once per iteration of that frame.
    cancel : Cancellation, optional
        Once set, the frames running stop within a pass and no other starts.
    iteration_counter : callable, optional
        Called with a frame index; returns the counter (see `segment_frame`)
        in which the engine counts that frame's iterations.
    workspaces : queue.SimpleQueue, optional
        The caller's pool of engine workspaces, kept across runs (the files
        one batch worker runs): frames take theirs from it and leave them
        in it, also those made here. By default a pool of the run's own,
        released at its end.

    Raises
    ------
    KeyboardInterrupt
        Once `cancel` is set. A frame that fails stops the others and its
        error is raised; nothing is left running when the generator ends.
    """
    if count == 0:
        return
    from .segmentation import _SpareCores, _Workspace

    # A failed frame stops the others through a token of this run's own, so
    # that the caller's `cancel` is left as the caller set it.
    stop = Cancellation() if cancel is None else cancel.child()
    at_once = min(plan.frames_at_once, count)
    # One workspace per frame at once: a frame takes a free one and gives it
    # back, so no two frames share one and the memory the plan counts for
    # each frame in flight is what they hold.
    # A caller's own pool outlives the run: its workspaces are left in it.
    kept = workspaces is not None
    workspaces = queue.SimpleQueue() if workspaces is None else workspaces
    held: list[Any] = []
    # Frames that have taken a workspace. Once no frame is left to take the
    # one a frame gives back, the run's own is freed at once, on the worker
    # that goes idle: freeing a frame's memory takes the system about as
    # long as a few frames' Python steps, and at the end of the run every
    # worker would wait for all of them.
    taken = [0]
    counting = threading.Lock()
    # The cores of workers with no frame left, for the frames still running.
    spare = _SpareCores(plan.grow_to) if plan.grow_to > plan.threads_per_frame else None

    def one(index: int) -> FrameResult:
        if stop.is_set():
            raise KeyboardInterrupt
        callback = iteration_callback(index) if iteration_callback is not None else None
        counter = iteration_counter(index) if iteration_counter is not None else None
        with counting:
            taken[0] += 1
            try:
                workspace = workspaces.get_nowait()
            except queue.Empty:
                workspace = _Workspace() if KEEP_WORKSPACES else None
                held.append(workspace)
        try:
            return segment_frame(
                read(index),
                settings,
                objects=objects,
                callback=callback,
                cancel=stop,
                counter=counter,
                workspace=workspace,
                threads=plan.threads_per_frame,
                spare=spare,
            )
        finally:
            with counting:
                wanted = kept or workspace is None or count - taken[0] > workspaces.qsize()
                if wanted:
                    workspaces.put(workspace)
            if not wanted:
                workspace.release()

    pool = ThreadPoolExecutor(max_workers=at_once, thread_name_prefix="segment-frame")
    pending: dict[Any, int] = {}
    started = 0
    try:
        while True:
            while started < count and len(pending) < at_once:
                pending[pool.submit(one, started)] = started
                started += 1
            if not pending:
                break
            done, _ = wait(pending, return_when=FIRST_COMPLETED)
            if spare is not None and started == count:
                # Their workers have no frame left: the frames still running
                # take their cores at their next pass.
                spare.give(len(done) * plan.threads_per_frame)
            for future in sorted(done, key=pending.__getitem__):
                index = pending.pop(future)
                yield index, future.result()
    except BaseException:
        # Frames in the engine stop within a pass and the rest are dropped.
        stop.set()
        raise
    finally:
        pool.shutdown(wait=True, cancel_futures=True)
        # Freed now, not when the last reference goes: a generator left
        # unfinished may live on a long time.
        for workspace in () if kept else held:
            if workspace is not None:
                workspace.release()


def run_frames(
    stack: Any,
    settings: RunSettings,
    *,
    plan: Plan | None = None,
    objects: bool | Mapping[str, Any] = False,
    iteration_callback: Callable[[int], Callable[[np.ndarray], None]] | None = None,
    frame_done: Callable[[int], None] | None = None,
    cancel: Cancellation | None = None,
    iteration_counter: Callable[[int], np.ndarray] | None = None,
    workspaces: queue.SimpleQueue[Any] | None = None,
) -> tuple[np.ndarray, list[SegmentationReport], np.ndarray | None, np.ndarray | None]:
    """Segment every frame of a checked stack on worker threads (see `iter_frames`).

    Parameters
    ----------
    stack : (frames, rows, columns) array of uint16
        Output of `check_stack`, or any stack whose frames index as 2-D
        uint16 arrays.
    settings : RunSettings
        The checked settings.
    plan : Plan, optional
        Frames to run at once; planned here from ``settings.jobs`` if not given.
    objects : bool or mapping, optional
        Also find the nuclei and cells of every frame.
    iteration_callback, cancel, iteration_counter, workspaces
        As for `iter_frames`.
    frame_done : callable, optional
        Called on the calling thread with the index of each finished frame.

    Returns
    -------
    labels : (frames, rows, columns) ndarray of uint8
    reports : list of SegmentationReport, one per frame
    nuclei, cells : (frames, rows, columns) ndarray of int32, or None without `objects`

    Raises
    ------
    MemoryError
        If not even one frame fits in the memory available, before any
        frame starts.
    KeyboardInterrupt
        Once `cancel` is set.
    """
    count, rows, columns = (int(n) for n in stack.shape)
    if plan is None:
        plan = plan_frames(
            rows,
            columns,
            settings.jobs or usable_cores(),
            frames=count,
            prepared=settings.blur,
            callback=iteration_callback is not None,
            threads=settings.threads,
            objects=bool(objects),
        )
    labels = np.empty((count, rows, columns), np.uint8)
    nuclei = np.zeros(labels.shape, np.int32) if objects else None
    cells = np.zeros(labels.shape, np.int32) if objects else None
    reports: list[SegmentationReport | None] = [None] * count
    for index, result in iter_frames(
        count,
        stack.__getitem__,
        settings,
        plan=plan,
        objects=objects,
        iteration_callback=iteration_callback,
        cancel=cancel,
        iteration_counter=iteration_counter,
        workspaces=workspaces,
    ):
        labels[index], reports[index] = result.labels, result.report
        if nuclei is not None and cells is not None:
            nuclei[index], cells[index] = result.nuclei, result.cells
        if frame_done is not None:
            frame_done(index)
    return labels, reports, nuclei, cells  # type: ignore[return-value]


@takes_settings("segment_stack", frame="each frame")
def segment_stack(
    stack: npt.ArrayLike,
    *,
    progress: bool = False,
    objects: bool = False,
    return_report: bool = False,
    cancel: Cancellation | None = None,
    channel_axis: int | None = None,
    **settings: Any,
) -> Any:
    """Segment every frame of a stack into background, cytoplasm and nucleus.

    Each frame is segmented independently, as :func:`segmentation.segment`
    does; the frames run in parallel on a pool of threads (the engine
    releases the interpreter lock while it computes). A frame whose fit
    broke down or that is constant gives a RuntimeWarning naming the frame.
    Advice on the labels (see :class:`segmentation.AdviceWarning`) is one
    warning for each kind, naming the first frame it concerns and how many
    more.

    Parameters
    ----------
    stack : (frames, rows, columns) array_like of uint16
        The frames to segment. 8-bit images must be widened by value first,
        with ``stack.astype(np.uint16)``.
    {settings}
    progress : bool, optional
        Show a progress bar over the frames (tqdm, on standard error).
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
    channel_axis : int, optional
        The axis of a 4-D stack that holds the channels of each field, such
        as 1 for (frames, channels, rows, columns). Each field is then
        segmented as :func:`segmentation.segment_channels` does: the nuclei
        in channel `nuclei_channel` (needed), the cells grown over channel
        `cells_channel` if given, and every cell measured in the channels
        of `measure_channels` (named ``chN`` in the table). The result is
        then a :class:`ChannelResult` for the whole stack (see Returns).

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

    With `channel_axis`, a :class:`ChannelResult` whose arrays have the frame
    axis first (``labels["nuclear"]``, ``labels["whole_cell"]``, ``nuclei``,
    ``cells``), whose table holds the cells of every frame with a ``frame``
    column first, and whose reports are a list per channel; `objects` and
    `return_report` do not apply.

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
    check_cancel(cancel)
    objects = check_objects(objects)
    return_report = check_switch("return_report", return_report)
    progress = check_switch("progress", progress)
    from ._dispatch import lazy_way_in

    lazy = lazy_way_in(stack)
    if lazy is not None:
        return lazy(
            stack,
            settings,
            caller="segment_stack",
            ndim=3 if channel_axis is None else 4,
            objects=objects,
            return_report=return_report,
            cancel=cancel,
            progress=progress,
            channel_axis=channel_axis,
        )
    if channel_axis is not None:
        return _stack_in_channels(
            stack, channel_axis, settings, objects, return_report, cancel, progress
        )
    stack = check_stack(stack)
    run = RunSettings.checked(settings, caller="segment_stack")
    from ._channels import refuse_channel_settings

    refuse_channel_settings(run, "segment_stack")
    plan = plan_frames(
        *stack.shape[1:],
        run.jobs or usable_cores(),
        frames=stack.shape[0],
        jobs_given=run.jobs is not None,
        prepared=run.blur,
        threads=run.threads,
        objects=objects,
    )
    if not progress:
        labels, reports, nuclei, cells = run_frames(
            stack, run, plan=plan, objects=objects, cancel=cancel
        )
    else:
        from tqdm.auto import tqdm  # type: ignore[import-untyped]

        with tqdm(total=stack.shape[0], desc=plan.describe("segmenting"), unit="frame") as bar:
            labels, reports, nuclei, cells = run_frames(
                stack,
                run,
                plan=plan,
                objects=objects,
                frame_done=lambda index: bar.update(),
                cancel=cancel,
            )
    pixels = stack.shape[1] * stack.shape[2]
    warn_about(reports, pixels)
    result: tuple[Any, ...] = (labels,)
    if objects:
        result += (nuclei, cells)
    if return_report:
        result += (reports,)
    return result if len(result) > 1 else labels


def _stack_in_channels(
    stack: Any,
    channel_axis: Any,
    settings: Mapping[str, Any],
    objects: bool,
    return_report: bool,
    cancel: Cancellation | None,
    progress: bool,
) -> Any:
    """`segment_stack` of fields in channels: a ChannelResult for the stack."""
    from ._channels import channel_axis_of, check_stain, stack_channels

    if objects or return_report:
        raise TypeError(
            "segment_stack() with channel_axis returns a ChannelResult, which holds the "
            "objects and the reports: objects= and return_report= do not apply"
        )
    check_stain(settings, "segment_stack")
    array = np.asarray(stack)
    axis = channel_axis_of(array.shape, channel_axis, "segment_stack")
    check_uint16(array.dtype, "stack", "stack")
    run = RunSettings.checked(settings, caller="segment_stack")
    return stack_channels(
        array.astype(np.uint16, copy=False),
        axis,
        run,
        jobs_given=run.jobs is not None,
        cancel=cancel,
        progress=progress,
    )
