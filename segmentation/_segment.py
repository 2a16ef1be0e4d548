"""Segment one frame, with checked arguments and a report of the fit."""

from __future__ import annotations

import threading
from typing import TYPE_CHECKING, Any

import numpy as np

from ._memory import plan_frames
from ._pipeline import check_cancel, check_uint16, segment_frame, warn_about
from ._settings import RunSettings, takes_settings
from ._shared.switches import check_objects, check_switch

if TYPE_CHECKING:
    import numpy.typing as npt

    from ._cancel import Cancellation

__all__ = ["segment"]

# A small frame's engine arrays are kept for the thread's next segment():
# fresh pages cost a 512 x 512 fit about a fifth of its time, which a
# plate of single fields would pay once a file. A larger frame's arrays
# are not held after its call.
KEEP_PIXELS = 1 << 20
_kept = threading.local()


def _take_workspace(pixels: int) -> Any:
    """The thread's kept workspace for a frame of `pixels`, or None (allocate afresh)."""
    if pixels > KEEP_PIXELS:
        return None
    workspace = getattr(_kept, "workspace", None)
    # Out of the slot while in use: a segment() run from the progress
    # callback takes a workspace of its own.
    _kept.workspace = None
    if workspace is None:
        try:
            from .segmentation import _Workspace
        except ImportError:  # a stand-in engine without one
            return None
        workspace = _Workspace()
    return workspace


def check_frame(image: npt.ArrayLike) -> npt.NDArray[np.uint16]:
    """Return `image` as a native-order uint16 (rows, columns) array."""
    image = np.asarray(image)
    if image.ndim != 2:
        raise ValueError(
            f"image must be 2-D (rows, columns), got a {image.ndim}-D array of shape "
            f"{image.shape}; use segment_stack for a stack of frames"
        )
    check_uint16(image.dtype, "image", "image")
    if 0 in image.shape:
        raise ValueError(f"image must have at least one row and one column, got {image.shape}")
    return image.astype(np.uint16, copy=False)


@takes_settings("segment", frame="the frame")
def segment(
    image: npt.ArrayLike,
    *,
    objects: bool = False,
    return_report: bool = False,
    cancel: Cancellation | None = None,
    **settings: Any,
) -> Any:
    """Segment one frame into background, cytoplasm and nucleus.

    The model suits a channel in which nuclei are the brightest structures
    and the cytoplasm is dimmer but above the background. The fit is
    :func:`~segmentation.segmentation.mixture_model`'s; this function checks
    its arguments first, keeps a few isolated extreme pixels from setting
    the normalisation, starts the fit from the frame's own classes, and
    reports how the fit ended.

    Parameters
    ----------
    image : (rows, columns) array_like of uint16
        The frame. 8-bit images must be widened by value first, with
        ``image.astype(np.uint16)``.
    {settings}
    objects : bool, optional
        Also return the nuclei and the cells, as :func:`segmentation.objects`
        finds them with its defaults (the cells grown on `image`).
    return_report : bool, optional
        Also return the :class:`SegmentationReport` of the fit.
    cancel : Cancellation, optional
        Stops the fit within one pass over the image once set, from any
        thread (for a GUI's Cancel button or a service's time limit).
        Not for dask arrays.

    The settings default to the engine's own values; None also keeps them.

    Returns
    -------
    labels : (rows, columns) ndarray of uint8
        The class of every pixel: 0 background, 1 cytoplasm, 2 nucleus.
    nuclei, cells : (rows, columns) ndarray of int32
        Only with ``objects=True``: the nucleus and the cell of every pixel,
        numbered 1, 2, ..., 0 for none.
    report : SegmentationReport
        Only with ``return_report=True``, always last: iterations run, why
        the fit stopped, the last log-likelihood, the fitted interaction
        strength, the number of pixels with NaN posteriors, the engine's
        time and where the fit started.

    With neither flag the labels alone are returned, else a tuple in the
    order above: ``labels, nuclei, cells, report``.

    Raises
    ------
    ValueError
        If `image` is not 2-D, is not uint16, is empty, a setting is out
        of range, or `start` is another string.
    TypeError
        If a setting is unknown or of the wrong type.
    MemoryError
        If the frame cannot fit in the memory available, before anything
        is allocated.
    KeyboardInterrupt
        Once `cancel` is set; no labels are returned.

    Warns
    -----
    RuntimeWarning
        If the fit broke down (NaN posteriors; the message names the
        iteration and the share of pixels affected) or the image is
        constant (every label is then 0).
    AdviceWarning
        If the labels look like a frame the model does not suit, such as a
        nuclear stain read as a whole-cell stain (most of the foreground
        with no nucleus in it), with what to try; the report's ``advice``
        holds the same.

    See Also
    --------
    segmentation.segment_stack : segment the frames of a stack in parallel.
    segmentation.segmentation.mixture_model : the model itself.

    Examples
    --------
    >>> from segmentation import segment
    >>> from segmentation.data import synthetic_cells
    >>> image, truth = synthetic_cells((256, 256), seed=1)
    >>> labels, report = segment(image, return_report=True)
    >>> labels.shape, labels.dtype, report.stop
    ((256, 256), dtype('uint8'), 'converged')
    >>> labels, nuclei, cells = segment(image, objects=True)
    >>> int(nuclei.max()) == int(cells.max()) > 0
    True
    """
    check_cancel(cancel)
    # What is returned must be asked for plainly: objects="no" would give a
    # tuple to a caller who unpacks labels alone.
    objects = check_objects(objects)
    return_report = check_switch("return_report", return_report)
    from ._dispatch import lazy_way_in

    lazy = lazy_way_in(image)
    if lazy is not None:
        return lazy(
            image,
            settings,
            caller="segment",
            ndim=2,
            objects=objects,
            return_report=return_report,
            cancel=cancel,
        )
    frame = check_frame(image)
    run = RunSettings.checked(settings, caller="segment")
    # Refuses, before anything is allocated, a frame that cannot fit, and
    # gives a large frame the cores.
    plan = plan_frames(*frame.shape, 1, prepared=run.blur, threads=run.threads)
    workspace = _take_workspace(frame.size)
    try:
        result = segment_frame(
            frame,
            run,
            objects=objects,
            cancel=cancel,
            threads=plan.threads_per_frame,
            workspace=workspace,
        )
    finally:
        if workspace is not None:
            _kept.workspace = workspace
    warn_about([result.report], result.labels.size, frames=False)
    out: tuple[Any, ...] = (result.labels,)
    if objects:
        out += (result.nuclei, result.cells)
    if return_report:
        out += (result.report,)
    return out if len(out) > 1 else result.labels
