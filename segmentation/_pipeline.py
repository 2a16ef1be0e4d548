"""The per-frame pipeline of every way in: clip, blur, smooth, start, engine, refine, objects.

The report also says what in the labels suggests the frame does not suit the
model (`segmentation._suitability`).

`segment_frame` is the one place these steps are put together, so that a
setting means the same whether the frame came through ``segment``, a thread
of ``segment_stack``, a dask block, a cluster's task, an OME-Zarr container
or the napari widget.
"""

from __future__ import annotations

import warnings
from collections.abc import Mapping
from dataclasses import dataclass, replace
from typing import TYPE_CHECKING, Any, Callable

import numpy as np

from . import _clip
from ._cancel import Cancellation, raise_if_set
from ._report import SegmentationReport
from ._suitability import AdviceWarning, advise, grouped

if TYPE_CHECKING:
    import numpy.typing as npt

    from ._settings import RunSettings

__all__ = [
    "FrameResult",
    "check_cancel",
    "check_uint16",
    "frame_objects",
    "prepare",
    "segment_frame",
    "warn_about",
    "warn_if_unreliable",
]


def check_uint16(dtype: np.dtype, name: str, variable: str) -> None:
    """ValueError unless `dtype` is uint16, saying how to widen 8-bit images."""
    if dtype.kind != "u" or dtype.itemsize != 2:
        raise ValueError(
            f"unsupported dtype {dtype}: {name} must be uint16 "
            f"(widen 8-bit images by value with {variable}.astype(np.uint16))"
        )


def check_cancel(cancel: Any) -> None:
    """TypeError unless `cancel` is a `Cancellation` or None."""
    if cancel is not None and not isinstance(cancel, Cancellation):
        raise TypeError(
            f"cancel must be a segmentation.Cancellation or None, got {type(cancel).__name__}"
        )


def prepare(
    frame: np.ndarray, settings: RunSettings, cancel: Cancellation | None = None
) -> np.ndarray:
    """The frame as the engine sees it: clipped, then blurred, as `settings` ask.

    Clipping comes first: a blur would spread a hot pixel over its
    neighbours, where it no longer stands out.
    """
    if settings.clip_outliers:
        frame = _clip.clip_outliers(frame, cancel=cancel)
    raise_if_set(cancel)
    if settings.blur:
        from .segmentation import blur_frame

        frame = blur_frame(frame)
        raise_if_set(cancel)
    return frame


def smoothing(
    frame: np.ndarray,
    settings: RunSettings,
    cancel: Cancellation | None = None,
    threads: int = 1,
) -> tuple[np.ndarray, float, Any]:
    """The frame smoothed as far as its noise needs, the Gaussian used, and its start.

    Returns `frame` itself and 0.0 when smoothing is off or not needed; the
    start estimated on the way (None when there is none yet) saves the start
    a second estimate from the same frame: the multi-Otsu estimates, or
    with ``start="auto"`` the pair of `start_candidates`. The Gaussian
    runs on `threads` threads, as the fit, which change no bit of it.
    """
    if not settings.smooth:
        return frame, 0.0, None
    from ._smooth import smooth, smoothing_sigma
    from ._start import initial_estimates, start_candidates

    sizes = {"nuc_size": settings.nuc_size, "cell_size": settings.cell_size, "cancel": cancel}
    if settings.start == "auto":
        estimates = start_candidates(frame, **sizes)
        sigma = smoothing_sigma(frame, estimates[0], cancel)
    else:
        estimates = initial_estimates(frame, **sizes)
        sigma = smoothing_sigma(frame, estimates, cancel)
    if not sigma:
        return frame, 0.0, estimates
    raise_if_set(cancel)
    return smooth(frame, sigma, threads), sigma, None


def starting_values(
    frame: np.ndarray,
    settings: RunSettings,
    cancel: Cancellation | None = None,
    estimates: Any = None,
    threads: int = 1,
    workspace: Any = None,
) -> tuple[Any, str]:
    """The engine's ``start`` argument for `frame` and how the report names it.

    Estimated from the frame exactly as the engine will see it (clipped,
    blurred, smoothed), unless `estimates` of that frame are given (as
    `smoothing` gives them). With ``start="auto"`` the start is the one
    `choose_start` picks, named ``"image"`` or ``"mixture"``. A frame that
    cannot be split into three classes gets the plain model's start,
    counted by the engine itself. The trial fits of ``"auto"`` run on
    `threads` threads, as the fit itself, in `workspace` when given.
    """
    if settings.start == "fixed":
        return None, "fixed"
    from ._start import choose_start, initial_estimates, start_candidates

    sizes = {"nuc_size": settings.nuc_size, "cell_size": settings.cell_size, "cancel": cancel}
    used = settings.start
    if settings.start == "auto":
        otsu, mixture = estimates if estimates is not None else start_candidates(frame, **sizes)
        estimates, used = choose_start(frame, otsu, mixture, cancel, threads, workspace)
    # The smoothing's estimates are of the multi-Otsu split.
    elif estimates is None or settings.start != "image":
        split = "mixture" if settings.start == "mixture" else "otsu"
        estimates = initial_estimates(frame, split=split, **sizes)
    if estimates.source != "image":
        return None, f"fixed (fallback: {estimates.reason})"
    return (estimates.U, estimates.S, estimates.fractions), used


def frame_objects(
    labels: np.ndarray,
    image: np.ndarray,
    options: Mapping[str, Any] | None = None,
    stain: str = "whole-cell",
) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.int32]]:
    """The nuclei and cells of one frame, grown on its grey levels as given (not blurred).

    With a nuclear stain the whole foreground is nuclei: the cytoplasm class
    there is the dimmer rim and the dimmer nuclei, which the model takes for
    a band of its own. Each nucleus is then its own cell.
    """
    from ._objects import objects
    from ._objects.objects import nuclear_objects

    if stain == "nuclear":
        nuclei, cells = nuclear_objects(labels, image, **dict(options or {}))
        return nuclei, cells
    nuclei, cells = objects(labels, image, **dict(options or {}))
    return nuclei, cells


@dataclass(frozen=True)
class FrameResult:
    """What the pipeline gives for one frame.

    Attributes
    ----------
    labels : (rows, columns) ndarray of uint8
    report : SegmentationReport
    nuclei, cells : (rows, columns) ndarray of int32 or None
        When the objects were asked for.
    """

    labels: np.ndarray
    report: SegmentationReport
    nuclei: np.ndarray | None = None
    cells: np.ndarray | None = None


def segment_frame(
    frame: np.ndarray,
    settings: RunSettings,
    *,
    objects: bool | Mapping[str, Any] = False,
    callback: Callable[[np.ndarray], None] | None = None,
    cancel: Cancellation | None = None,
    counter: np.ndarray | None = None,
    workspace: Any = None,
    threads: int | None = None,
    spare: Any = None,
) -> FrameResult:
    """Run every step of the pipeline on one checked 2-D uint16 frame.

    Parameters
    ----------
    frame : (rows, columns) ndarray of uint16
        The frame as read, in native byte order.
    settings : RunSettings
        The checked settings of the run.
    objects : bool or mapping, optional
        Also find the nuclei and cells; a mapping gives the keywords of
        :func:`segmentation.objects`.
    callback : callable, optional
        The engine's progress callable, called with the posteriors at every
        iteration.
    cancel : Cancellation, optional
        Stops the fit within one pass once set.
    counter : (1,) ndarray of uint32, optional
        The engine stores the number of iterations finished here as it
        goes, for a progress bar read from another thread; unlike
        `callback` it costs the fit nothing.
    workspace : segmentation.segmentation._Workspace, optional
        Working memory to take the engine's arrays from and leave them in
        for the next frame, for a worker that runs frame after frame; one
        frame at a time.
    threads : int, optional
        Threads that share the fit, as the caller planned them; by default
        ``settings.threads``, or 1.
    spare : segmentation.segmentation._SpareCores, optional
        Cores of other frames' workers that the fit may take more threads
        from between its passes; they change no result.

    Raises
    ------
    KeyboardInterrupt
        Once `cancel` is set; no labels are made.
    """
    from .segmentation import _segment

    fitted = prepare(frame, settings, cancel)
    raise_if_set(cancel)
    # The engine reads every frame as one dense row-major block.
    fitted = np.ascontiguousarray(fitted)
    threads = threads or settings.threads or 1
    fitted, sigma, estimates = smoothing(fitted, settings, cancel, threads)
    values, used = starting_values(fitted, settings, cancel, estimates, threads, workspace)
    labels, info = _segment(
        fitted,
        intermediate_seg_callback=callback,
        cancel=None if cancel is None else cancel.buffer,
        start=values,
        # Only when given, so that a stand-in engine need not know them.
        **({} if counter is None else {"progress": counter}),
        **({} if workspace is None else {"workspace": workspace}),
        **({} if threads == 1 else {"threads": threads}),
        **({} if spare is None else {"spare": spare}),
        **settings.engine_options(),
    )
    refined, patches = 0, None
    # A fit from the fixed start keeps the plain model's labels.
    if settings.refine_nuclei and not used.startswith("fixed"):
        from ._refine import refine_with_patches

        raise_if_set(cancel)
        labels, refined, patches = refine_with_patches(fitted, labels, cancel, threads)
    report = SegmentationReport(
        **info, start=used, smoothing=sigma, refined=refined, settings=settings
    )
    nuclei = cells = None
    if objects:
        # Not held through the objects' own larger working memory.
        patches = None
        raise_if_set(cancel)
        options = objects if isinstance(objects, Mapping) else None
        nuclei, cells = frame_objects(labels, frame, options, settings.stain)
    # A fit that broke down has been warned of already; what its labels
    # look like says nothing of whether the image suits the model.
    advice = advise(labels, nuclei, settings.stain, patches, threads) if report.reliable else ()
    if advice:
        report = replace(report, advice=advice)
    return FrameResult(labels, report, nuclei, cells)


def warn_if_unreliable(
    report: SegmentationReport, pixels: int, where: str = "", stacklevel: int = 3
) -> None:
    """A RuntimeWarning, as `mixture_model` gives, when the labels cannot be trusted."""
    problem = report.problem(pixels)
    if problem is not None:
        warnings.warn(where + problem, RuntimeWarning, stacklevel=stacklevel)


def warn_about(reports: list[SegmentationReport], pixels: int, frames: bool = True) -> None:
    """The warnings of a call's frames: each unreliable frame's, then the advice.

    The advice is an `AdviceWarning` said once for each kind, naming the
    first frame it concerns and how many more (see `grouped`), so that a
    long stack of frames alike gives one line and not one per frame.
    `frames` False (the frame of ``segment``) names no frame.
    """
    for index, report in enumerate(reports):
        warn_if_unreliable(report, pixels, f"frame {index}: " if frames else "", stacklevel=4)
    for line in grouped([report.advice for report in reports]):
        warnings.warn(line, AdviceWarning, stacklevel=3)
