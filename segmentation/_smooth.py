"""Smooth a frame only when its noise would swamp the classes, and only as much as that needs.

The model labels each pixel by its grey level and a 7x7 average of its
neighbours' posteriors. When a camera's read noise dominates (an offset of
some hundreds, a few photons a pixel), the background and the cytoplasm
overlap so much pixel by pixel that the fit takes the whole background for
cytoplasm, and even a fit started from the true classes loses the nuclei.
Averaging neighbours first brings the classes apart again. Smoothing every
frame would cost the rest: a blur widens the edges of small nuclei into the
cytoplasm and merges close ones. So the frame is smoothed only when the
noise is large against the gap between its classes.

The rule
--------
1. The noise is estimated from the differences of horizontally neighbouring
   pixels (every other row): their median absolute value is robust to the
   edges of cells, and for independent noise of standard deviation ``s``
   equals ``0.6745 * sqrt(2) * s``. Grey levels are integers, so the median
   is interpolated within its level, as the median of grouped data.
2. The gap between the classes is the smaller distance between the means of
   neighbouring classes of the three-class split the start is taken from.
   On a frame whose noise dominates, that split cuts the noise itself and
   its gap says little, so when the gap is under `TRIGGER` noise deviations
   the gap is measured again on the means of 4x4 blocks of the frame, whose
   noise is four times smaller while the classes keep their levels.
3. When the gap is below `TRIGGER` noise deviations, the frame is smoothed
   by the narrowest Gaussian of `SIGMAS` that brings it to at least
   `TARGET` deviations of the smoothed noise (the widest one when none
   does). Every other frame is left exactly as it is.

On clean frames the cost is one pass of differences over half the rows.
"""

from __future__ import annotations

import math

import numpy as np

from ._cancel import raise_if_set
from ._counting import bincount

__all__ = ["noise_level", "smooth", "smoothing_sigma"]

# Gap between neighbouring classes, in noise deviations, below which the
# frame is smoothed. Frames the model labels well without help have gaps of
# 2.5 and more (a few photons a pixel without read noise, a noise of a third
# of the cytoplasm's level); a read-noise-dominated frame, about 1.
TRIGGER = 2.0
# Gap the smoothing aims for. Below about 3 the fit still takes background
# for cytoplasm; each step wider than needed softens the edges of small
# nuclei, and on the read-noise frames tried a Gaussian of 1.4 pixels
# instead of 1 was less accurate and took the fit 5 to 24 rounds instead
# of 4 to 6.
TARGET = 3.5
# The Gaussians on offer, narrowest first, in pixels.
SIGMAS = (0.5, 0.7, 1.0, 1.4, 2.0, 2.8)
# Side of the blocks whose means re-measure the gap.
_BLOCK = 4
# Median absolute difference of two independent normal values, in standard
# deviations of one: 0.6745 * sqrt(2).
# Fewest rows or columns a thread of the smoothing takes: on smaller
# frames the threads' set-up costs more than they save.
_BAND = 256
_MAD_OF_DIFFERENCES = 0.6744897501960817 * math.sqrt(2.0)
_NORMALISED_MAX = 65536.0


# Pixels of a band of rows of `noise_level`.
_BAND_PIXELS = 1 << 20


def _added(total: np.ndarray, part: np.ndarray) -> np.ndarray:
    """The counts `total` and `part` added, as long as the longer."""
    if part.size > total.size:
        total, part = part, total
    total[: part.size] += part
    return total


def noise_level(frame: np.ndarray) -> float:
    """Robust standard deviation of the pixel noise of `frame`, in grey levels.

    From the differences of horizontal neighbours on every other row; 0.0
    for a frame too small to have any.
    """
    rows = frame[::2]
    if rows.shape[1] < 2 or rows.size == 0:
        return 0.0
    # Band by band, so that the 32-bit differences of a large frame stay in
    # the cache while they are counted: the same counts as in one go.
    band = max(1, _BAND_PIXELS // rows.shape[1])
    counts = np.zeros(0, np.int64)
    for start in range(0, rows.shape[0], band):
        steps = np.abs(np.diff(rows[start : start + band].astype(np.int32), axis=1))
        counts = _added(counts, bincount(steps))
    half = rows.shape[0] * (rows.shape[1] - 1) / 2.0
    below = np.cumsum(counts)
    level = int(np.searchsorted(below, half, side="right"))
    if level >= counts.size:  # pragma: no cover - the median lies within the counts
        level = counts.size - 1
    before = float(below[level - 1]) if level else 0.0
    # Level 0 stands for [0, 0.5), level k for [k - 0.5, k + 0.5).
    low, width = (0.0, 0.5) if level == 0 else (level - 0.5, 1.0)
    median = low + width * (half - before) / counts[level]
    return float(median / _MAD_OF_DIFFERENCES)


def _gain(sigma: float) -> float:
    """How many times a Gaussian of `sigma` pixels shrinks independent pixel noise."""
    from scipy import ndimage as ndi

    reach = int(math.ceil(4 * sigma)) + 1
    delta = np.zeros((2 * reach + 1,) * 2)
    delta[reach, reach] = 1.0
    kernel = ndi.gaussian_filter(delta, sigma, truncate=4.0)
    return float(1.0 / math.sqrt(np.sum(kernel * kernel)))


_GAINS = None


def _gains() -> tuple[float, ...]:
    global _GAINS
    if _GAINS is None:
        _GAINS = tuple(_gain(s) for s in SIGMAS)
    return _GAINS


def _class_gap(means) -> float:
    return float(min(means[1] - means[0], means[2] - means[1]))


def _block_gap(frame: np.ndarray) -> float:
    """Gap between the class means of a three-class split of the frame's 4x4 block means."""
    from skimage.filters import threshold_multiotsu

    rows, cols = (s // _BLOCK * _BLOCK for s in frame.shape)
    if rows == 0 or cols == 0:
        return 0.0
    blocks = (
        frame[:rows, :cols]
        .reshape(rows // _BLOCK, _BLOCK, cols // _BLOCK, _BLOCK)
        .mean(axis=(1, 3), dtype=np.float64)
    )
    try:
        thresholds = threshold_multiotsu(blocks, classes=3)
    except ValueError:  # too few levels to split
        return 0.0
    parts = np.digitize(blocks, thresholds, right=True)
    means = [blocks[parts == k].mean() if np.any(parts == k) else np.nan for k in range(3)]
    gap = _class_gap(means)
    return gap if math.isfinite(gap) else 0.0


def smoothing_sigma(frame: np.ndarray, estimates, cancel=None) -> float:
    """The Gaussian, in pixels, that `frame` needs before the fit; 0.0 for none.

    Parameters
    ----------
    frame : (rows, cols) ndarray of uint16
        The frame as the engine would see it (clipped).
    estimates : StartingEstimates
        The start estimated from `frame`; its class locations give the gap
        between the classes. A fixed start (the frame could not be split)
        gives no smoothing.
    """
    if estimates.source != "image" or frame.size == 0:
        return 0.0
    noise = noise_level(frame)
    raise_if_set(cancel)
    if noise <= 0.0:
        return 0.0
    U = estimates.U
    scale = float(frame.max()) / _NORMALISED_MAX
    gap = _class_gap(((U[0] + U[1]) / 2 * scale, (U[2] + U[3]) / 2 * scale, U[4] * scale))
    if gap >= TRIGGER * noise:
        return 0.0
    gap = _block_gap(frame)
    raise_if_set(cancel)
    if gap >= TRIGGER * noise:
        return 0.0
    for sigma, gain in zip(SIGMAS, _gains()):
        if gap * gain >= TARGET * noise:
            return sigma
    return SIGMAS[-1]


def smooth(frame: np.ndarray, sigma: float, threads: int = 1) -> np.ndarray:
    """`frame` blurred by a Gaussian of `sigma` pixels, rounded back to uint16.

    On `threads` threads, which change no bit of it: the Gaussian is one
    pass down the columns and one along the rows, each column and each row
    filtered on its own, so that bands of them can be shared out.
    """
    from scipy import ndimage as ndi

    grey = frame.astype(np.float32)
    bands = min(threads, frame.shape[0] // _BAND, frame.shape[1] // _BAND)
    if bands < 2:
        blurred = ndi.gaussian_filter(grey, sigma, mode="reflect")
        return np.rint(blurred).astype(np.uint16)
    from concurrent.futures import ThreadPoolExecutor

    down = np.empty_like(grey)
    blurred = np.empty_like(grey)

    def columns(part: slice) -> None:
        ndi.gaussian_filter1d(grey[:, part], sigma, axis=0, mode="reflect", output=down[:, part])

    def rows(part: slice) -> None:
        ndi.gaussian_filter1d(down[part], sigma, axis=1, mode="reflect", output=blurred[part])

    # scipy's filters let go of the interpreter while they run.
    with ThreadPoolExecutor(bands) as pool:
        list(pool.map(columns, _slices(frame.shape[1], bands)))
        list(pool.map(rows, _slices(frame.shape[0], bands)))
    return np.rint(blurred).astype(np.uint16)


def _slices(length: int, parts: int) -> list[slice]:
    edges = np.linspace(0, length, parts + 1).astype(int)
    return [slice(a, b) for a, b in zip(edges[:-1], edges[1:])]
