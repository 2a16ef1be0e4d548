"""Keep a few isolated hot or saturated pixels from setting a frame's normalisation.

The model divides every frame by its maximum before fitting, and its starting
locations are fixed on that normalised scale (the nuclei start near three
quarters of the maximum). The fit is therefore very sensitive to the one
brightest value: a single pixel at 1.5 times the true maximum can already
change a tenth of the labels or more, and one pixel at 65535 turns a frame
into all background or all nucleus. Clipping the natural brightest pixels is
harmful too: removing just the five brightest pixels of a real nuclear stain
changes almost 1% of its labels. So the rule below acts only on values that
stand far above the rest of the frame, and leaves every other frame as it is.

The rule
--------
1. The reference level ``r`` is the ``(k + 1)``-th largest value of the frame,
   with ``k = max(32, ceil(1e-4 * N))`` for a frame of ``N`` pixels (but at
   most ``(N - 1) // 2``, so that tiny frames keep a reference inside the
   bulk of their values). Hot pixels, cosmic-ray hits and small specks of
   debris number a few to a few tens per frame; they cannot reach the
   reference, while any real bright structure worth keeping (a nucleus is
   about 200 pixels, a saturated region many more) does.
2. A value is an outlier when it exceeds both ``1.5 * r`` and ``r + 16``. On
   clean frames, real and synthetic, 8-bit and 16-bit, the maximum lies
   within 1.25 times ``r``, so the factor leaves a margin above any natural
   bright tail. The model's normalisation is a ratio to zero, which is why
   the gap is a ratio too. The additional 16 grey levels matter only in dark
   frames, where a count or two of noise can double a value and a ratio
   says little.
3. Each outlier takes the level of its surroundings: the lower median of the
   ordinary values in its 3x3 window (a 2x2 cluster of hot pixels still has
   five ordinary neighbours per pixel). An outlier with no ordinary
   neighbour, inside a larger bright speck, takes the largest ordinary value
   of the frame. Either way no value exceeds the largest ordinary one, so
   the frame's scale is set by its real content. Setting every outlier to
   that largest value instead would leave each hot pixel as a speck at
   nucleus brightness: it would be labelled nucleus, and every speck above
   the nucleus-count threshold would count as one more nucleus, which on a
   256x256 frame with 20 hot pixels swings the starting fractions so far
   that nearly two thirds of the labels change.

4. A camera can have more hot pixels than ``k``; then the reference is one
   of them and step 2 finds nothing. So when more than ``k`` pixels, but at
   most 1% of the frame, reach the level that would make the maximum an
   outlier, each of them is looked at alone: one above both 1.5 times and
   16 more than the brightest of its 8 neighbours is a hot pixel (light
   through a microscope's optics never rises that steeply within one
   pixel), and takes the lower median of its 8 neighbours. Steps 1 to 3 then
   run on the repaired frame. Specks of two pixels or more are never taken
   by this step.

Because at most ``k`` pixels lie above the reference, a plateau of saturated
pixels larger than that is never touched, whatever its level; a frame whose
values all lie within the gap is returned as it is.
"""

from __future__ import annotations

import math

import numpy as np

from ._cancel import raise_if_set

__all__ = ["clip_outliers"]

# At most this many pixels (or this share of a large frame) can be outliers.
_MIN_OUTLIERS = 32
_OUTLIER_SHARE = 1e-4

# A value is far above the reference when it exceeds it by this factor and by
# this many grey levels.
_GAP_NUMERATOR, _GAP_DENOMINATOR = 3, 2  # a ratio of 1.5, in integers
_MIN_GAP = 16
# When more pixels than the budget reach the maximum's level, they are looked
# at one by one for isolated hot pixels only if they are at most this share
# of the frame; a frame with more bright pixels than that has real bright
# structures that set its scale.
_CANDIDATE_SHARE = 0.01


def _outlier_budget(n_pixels: int) -> int:
    """Most pixels the rule may clip in a frame of `n_pixels` pixels."""
    budget = max(_MIN_OUTLIERS, math.ceil(_OUTLIER_SHARE * n_pixels))
    return min(budget, (n_pixels - 1) // 2)


def _outlier_threshold(reference: int) -> int:
    """Largest value that is not an outlier, given the reference level."""
    return max(reference * _GAP_NUMERATOR // _GAP_DENOMINATOR, reference + _MIN_GAP)


def _lowest_reference_for(maximum: int) -> int:
    """Smallest reference level under which `maximum` is not an outlier."""
    by_ratio = -(-maximum * _GAP_DENOMINATOR // _GAP_NUMERATOR)  # ceiling division
    return max(0, min(by_ratio, maximum - _MIN_GAP))


def _bright_pixels(frame: np.ndarray) -> tuple[int, int]:
    """The lowest reference that would admit the maximum, and how many pixels reach it.

    The threshold grows with the reference, so the maximum is an outlier
    exactly when at most the budget of pixels reach that level. Two passes
    over the frame settle the common, clean case.
    """
    lowest = _lowest_reference_for(int(frame.max()))
    return lowest, int(np.count_nonzero(frame >= lowest))


def _repair_isolated(frame: np.ndarray, lowest: int) -> np.ndarray:
    """`frame`, or a copy with its isolated hot pixels among the brightest replaced.

    A pixel at or above `lowest` is an isolated hot pixel when it is above
    both 1.5 times and 16 more than the brightest of its 8 neighbours: light
    through a microscope's optics never rises that steeply within one pixel.
    It takes the lower median of its 8 neighbours.
    """
    rows, cols = np.nonzero(frame >= lowest)
    steps = np.arange(-1, 2)
    window_rows = np.clip(rows[:, None, None] + steps[None, :, None], 0, frame.shape[0] - 1)
    window_cols = np.clip(cols[:, None, None] + steps[None, None, :], 0, frame.shape[1] - 1)
    windows = frame[window_rows, window_cols].reshape(len(rows), 9).astype(np.int64)
    # The centre is dropped, and so are the places of a window clamped at the
    # border that fall back onto the centre.
    shape = (len(rows), 3, 3)
    own = (np.broadcast_to(window_rows, shape) == rows[:, None, None]) & (
        np.broadcast_to(window_cols, shape) == cols[:, None, None]
    )
    own = own.reshape(len(rows), 9)
    neighbours = np.where(own, -1, windows)
    brightest = neighbours.max(axis=1)
    values = frame[rows, cols].astype(np.int64)
    isolated = (brightest >= 0) & (
        values > np.maximum(brightest * _GAP_NUMERATOR // _GAP_DENOMINATOR, brightest + _MIN_GAP)
    )
    if not isolated.any():
        return frame
    ordered = np.sort(neighbours[isolated], axis=1)  # the dropped ones (-1) first
    counts = np.count_nonzero(ordered >= 0, axis=1)
    first = 9 - counts
    medians = ordered[np.arange(len(ordered)), first + (counts - 1) // 2]
    repaired = frame.copy()
    repaired[rows[isolated], cols[isolated]] = medians.astype(frame.dtype)
    return repaired


def _neighbour_levels(frame: np.ndarray, rows, cols, threshold: int, ceiling: int) -> np.ndarray:
    """Lower median of the ordinary values in the 3x3 window of each given pixel.

    Windows are clamped at the border. A pixel whose whole window is made of
    outliers gets `ceiling`.
    """
    steps = np.arange(-1, 2)
    window_rows = np.clip(rows[:, None, None] + steps[None, :, None], 0, frame.shape[0] - 1)
    window_cols = np.clip(cols[:, None, None] + steps[None, None, :], 0, frame.shape[1] - 1)
    windows = frame[window_rows, window_cols].reshape(len(rows), 9).astype(np.int32)
    ordinary = windows <= threshold
    # Outliers sort after every ordinary value, so the ordinary ones come first.
    windows[~ordinary] = np.iinfo(np.int32).max
    windows.sort(axis=1)
    counts = ordinary.sum(axis=1)
    medians = windows[np.arange(len(rows)), np.maximum(counts - 1, 0) // 2]
    return np.where(counts > 0, medians, ceiling)


def _replace_outliers(frame: np.ndarray, threshold: int, ceiling: int) -> np.ndarray:
    """A copy of `frame` with every value above `threshold` replaced by its surroundings' level."""
    rows, cols = np.nonzero(frame > threshold)
    repaired = frame.copy()
    repaired[rows, cols] = _neighbour_levels(frame, rows, cols, threshold, ceiling)
    return repaired


def _check_frame(frame: np.ndarray) -> None:
    if not isinstance(frame, np.ndarray):
        raise TypeError(f"frame must be a NumPy array, got {type(frame).__name__}")
    if frame.ndim != 2:
        raise ValueError(f"frame must be two-dimensional, got {frame.ndim} dimensions")
    if frame.dtype.kind != "u" or frame.dtype.itemsize != 2:
        raise TypeError(f"frame must hold uint16 values, got {frame.dtype}")


def clip_outliers(frame: np.ndarray, *, cancel=None) -> np.ndarray:
    """Replace a few isolated extreme pixels by the level of their surroundings.

    The segmentation scales every frame by its maximum, so one hot or
    saturated pixel far above the rest would decide the labels of the whole
    frame. Only values far above a high quantile of the frame are replaced: a
    natural bright tail and a plateau of many saturated pixels are left as
    they are.

    Parameters
    ----------
    frame : (rows, cols) ndarray of uint16
        The frame. It is never modified.
    cancel : Cancellation, optional
        Looked at between the passes over the frame.

    Returns
    -------
    (rows, cols) ndarray of uint16
        `frame` itself when it has no outliers, else a copy in which every
        outlier is replaced by the lower median of the ordinary values in its
        3x3 window, or, when all of them are outliers, by the largest ordinary
        value of the frame.

    Raises
    ------
    TypeError
        If `frame` is not a NumPy array of uint16 values.
    ValueError
        If `frame` is not two-dimensional.
    KeyboardInterrupt
        Once `cancel` is set.

    Notes
    -----
    Let ``k = max(32, ceil(1e-4 N))`` (at most ``(N - 1) // 2``) for a frame
    of ``N`` pixels, and let ``r`` be its ``(k + 1)``-th largest value. A
    value is an outlier when it is above both ``1.5 r`` and ``r + 16``. So at
    most ``k`` pixels are ever replaced, and frames whose brightest pixels
    stay within 1.5 times ``r``, as clean microscope frames do, come back
    unchanged. More isolated hot pixels than ``k`` are found one by one: a
    pixel among the brightest that is above both 1.5 times and 16 more than
    every one of its 8 neighbours takes their lower median first. A clean
    frame costs two to three passes over its values; a frame with outliers,
    one partial sort and two more passes.

    Examples
    --------
    >>> import numpy as np
    >>> frame = np.full((64, 64), 100, np.uint16)
    >>> frame[:8] = 200
    >>> frame[5, 7] = 65535
    >>> frame[20, 30] = 65535
    >>> clipped = clip_outliers(frame)
    >>> int(clipped[5, 7]), int(clipped[20, 30])
    (200, 100)
    >>> clean = frame[32:]
    >>> clip_outliers(clean) is clean  # nothing to clip, no copy
    True
    """
    _check_frame(frame)
    budget = _outlier_budget(frame.size)
    raise_if_set(cancel)
    if budget < 1:
        return frame
    lowest, bright = _bright_pixels(frame)
    if bright > budget:
        # More pixels reach the maximum's level than may be clipped: either
        # a real bright structure or more hot pixels than the budget. Hot
        # pixels stand alone, so when few enough pixels are that bright to
        # look at, the isolated ones are repaired and the rule runs again.
        if bright > _CANDIDATE_SHARE * frame.size:
            return frame
        raise_if_set(cancel)
        repaired = _repair_isolated(frame, lowest)
        if repaired is frame:
            return frame
        lowest, bright = _bright_pixels(repaired)
        if bright > budget:
            return repaired
        frame = repaired
    raise_if_set(cancel)
    # After the partial sort the top `budget + 1` values sit at the end, the
    # reference first; every outlier is among them.
    top = np.partition(frame, frame.size - 1 - budget, axis=None)[-budget - 1 :]
    threshold = _outlier_threshold(int(top[0]))
    ceiling = int(top[top <= threshold].max())
    raise_if_set(cancel)
    return _replace_outliers(frame, threshold, ceiling)
