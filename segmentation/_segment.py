"""Segment one frame, with checked arguments and a report of the fit."""

from __future__ import annotations

from typing import TYPE_CHECKING

import numpy as np

from . import _clip
from ._memory import plan_frames
from ._report import SegmentationReport
from ._stack import check_options, segment_frame, warn_if_unreliable

if TYPE_CHECKING:
    import numpy.typing as npt

__all__ = ["segment"]


def check_frame(image: npt.ArrayLike) -> npt.NDArray[np.uint16]:
    """Return `image` as a native-order uint16 (rows, columns) array."""
    image = np.asarray(image)
    if image.ndim != 2:
        raise ValueError(
            f"image must be 2-D (rows, columns), got a {image.ndim}-D array of shape "
            f"{image.shape}; use segment_stack for a stack of frames"
        )
    if image.dtype.kind != "u" or image.dtype.itemsize != 2:
        raise ValueError(
            f"unsupported dtype {image.dtype}: image must be uint16 "
            "(widen 8-bit images by value with image.astype(np.uint16))"
        )
    if 0 in image.shape:
        raise ValueError(f"image must have at least one row and one column, got {image.shape}")
    return image.astype(np.uint16, copy=False)


def segment(
    image: npt.ArrayLike,
    *,
    learning_rate: float | None = None,
    var: float | None = None,
    nuc_size: int | None = None,
    cell_size: int | None = None,
    max_iter: int | None = None,
    debug: bool = False,
    clip_outliers: bool = True,
    return_report: bool = False,
) -> npt.NDArray[np.uint8] | tuple[npt.NDArray[np.uint8], SegmentationReport]:
    """Segment one frame into background, cytoplasm and nucleus.

    The model suits a channel in which nuclei are the brightest structures
    and the cytoplasm is dimmer but above the background. The fit is
    :func:`~segmentation.segmentation.mixture_model`'s; this function checks
    its arguments first, keeps a few isolated extreme pixels from setting
    the normalisation, and reports how the fit ended.

    Parameters
    ----------
    image : (rows, columns) array_like of uint16
        The frame. 8-bit images must be widened by value first, with
        ``image.astype(np.uint16)``.
    learning_rate : float, optional
        Step factor of the fit of the interaction strength (default 1e-6).
    var : float, optional
        Initial squared scale of the sub-distributions (default 1e8).
    nuc_size : int, optional
        Expected area of one nucleus, in pixels (default 210).
    cell_size : int, optional
        Expected cytoplasm area of one cell, in pixels (default 1900).
    max_iter : int, optional
        Upper bound on the iterations, 1 to 127 (default 100).
    debug : bool, optional
        Print the engine's line per iteration on standard output.
    clip_outliers : bool, optional
        Clip isolated extreme pixels before the fit (see
        :func:`segmentation._clip.clip_outliers`). False gives exactly the
        labels of ``mixture_model(image, ...)[0]``.
    return_report : bool, optional
        Also return the :class:`SegmentationReport` of the fit.

    Returns
    -------
    labels : (rows, columns) ndarray of uint8
        The class of every pixel: 0 background, 1 cytoplasm, 2 nucleus.
    report : SegmentationReport
        Only with ``return_report=True``: iterations run, why the fit
        stopped, the last log-likelihood, the fitted interaction strength,
        the number of pixels with NaN posteriors and the engine's time.

    Raises
    ------
    ValueError
        If `image` is not 2-D, is not uint16, is empty, or a setting is out
        of range.
    TypeError
        If a setting is of the wrong type.
    MemoryError
        If the frame cannot fit in the memory available, before anything
        is allocated.

    Warns
    -----
    RuntimeWarning
        If the fit broke down (NaN posteriors; the message names the
        iteration and the share of pixels affected) or the image is
        constant (every label is then 0).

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
    """
    from ._dask import is_dask_array

    if is_dask_array(image):
        from ._dask import segment_lazily

        settings = dict(
            learning_rate=learning_rate,
            var=var,
            nuc_size=nuc_size,
            cell_size=cell_size,
            max_iter=max_iter,
            debug=debug,
        )
        return segment_lazily(
            image, "segment", None, None, False, clip_outliers, return_report, settings
        )
    frame = check_frame(image)
    options = check_options(
        {
            "learning_rate": learning_rate,
            "var": var,
            "nuc_size": nuc_size,
            "cell_size": cell_size,
            "max_iter": max_iter,
            "debug": debug,
        },
        caller="segment",
    )
    # Refuses, before anything is allocated, a frame that cannot fit.
    plan_frames(*frame.shape, 1)
    if clip_outliers:
        frame = _clip.clip_outliers(frame)
    labels, report = segment_frame(frame, options)
    warn_if_unreliable(report, labels.size)
    return (labels, report) if return_report else labels
