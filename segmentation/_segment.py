"""Segment one frame, with checked arguments and a report of the fit."""

from __future__ import annotations

from typing import TYPE_CHECKING, Any

import numpy as np

from . import _clip
from ._memory import plan_frames
from ._options import DEFAULTS, NAMES, START, check_settings, documented
from ._stack import check_cancel, check_uint16, segment_frame, warn_if_unreliable

if TYPE_CHECKING:
    import numpy.typing as npt

    from ._cancel import Cancellation

__all__ = ["segment"]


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


@documented(frame="the frame")
def segment(
    image: npt.ArrayLike,
    *,
    learning_rate: float | None = DEFAULTS["learning_rate"],
    var: float | None = DEFAULTS["var"],
    nuc_size: int | None = DEFAULTS["nuc_size"],
    cell_size: int | None = DEFAULTS["cell_size"],
    max_iter: int | None = DEFAULTS["max_iter"],
    debug: bool = DEFAULTS["debug"],
    clip_outliers: bool = True,
    start: str = START.default,
    objects: bool = False,
    return_report: bool = False,
    cancel: Cancellation | None = None,
) -> Any:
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
    {settings}
    clip_outliers : bool, optional
        Clip isolated extreme pixels before the fit (see
        :func:`segmentation._clip.clip_outliers`). False, with
        ``start="fixed"``, gives exactly the labels of
        ``mixture_model(image, ...)[0]``.
    start : {"image", "fixed"}, optional
        Where the fit starts. ``"image"``: the locations, spreads and shares
        of the three classes of a three-class multi-Otsu split of the frame
        (after clipping), so that the fit also finds classes that sit away
        from the fixed start's grey levels: a bright background, a nucleus
        barely brighter than the cytoplasm, strong noise. ``"fixed"``: the
        plain model's start (background at the dark end, cytoplasm at about
        a third of the range, nuclei near the top, their share from the
        number of spots above 110 grey levels). A frame that cannot be split
        (fewer than three grey levels) starts from the fixed values; the
        report says so.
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
        If a setting or `start` is of the wrong type.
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
    # The settings, by the table's names, as the signature spells them out.
    settings = {name: value for name, value in locals().items() if name in NAMES}
    from ._dask import is_dask_array

    check_cancel(cancel)
    if is_dask_array(image):
        from ._dask import segment_lazily

        return segment_lazily(
            image,
            "segment",
            None,
            None,
            False,
            clip_outliers,
            start,
            objects,
            return_report,
            settings,
            cancel,
        )
    frame = check_frame(image)
    options = check_settings(settings, caller="segment")
    start = START.check(start)
    # Refuses, before anything is allocated, a frame that cannot fit.
    plan_frames(*frame.shape, 1)
    fitted = _clip.clip_outliers(frame) if clip_outliers else frame
    labels, report = segment_frame(fitted, options, cancel=cancel, start=start)
    warn_if_unreliable(report, labels.size)
    result: tuple[Any, ...] = (labels,)
    if objects:
        from ._objects import objects as find_objects

        result += find_objects(labels, frame)
    if return_report:
        result += (report,)
    return result if len(result) > 1 else labels
