"""Neighbourhood operations on whole frames, in the exact forms the objects need.

The objects look at every pixel of a frame a dozen times: for the largest
value around it, whether its four neighbours are inside, the median of the
background. SciPy's general filters handle any footprint, border mode and
data type, and pay for it on each pixel; the square windows here are a few
shifted maxima of whole arrays, which NumPy runs several times faster, and
give the same values to the bit (maxima and minima only pick values).
"""

from __future__ import annotations

import numpy as np


def max_filter(values: np.ndarray, size: int) -> np.ndarray:
    """The largest value of each pixel's `size` x `size` window (`size` odd),
    as ``scipy.ndimage.maximum_filter(values, size)`` gives it.

    The window is cut off at the frame's edge: the reflected border of
    SciPy's default only repeats values of the window itself, so the result
    is the same.
    """
    if size % 2 != 1:
        raise ValueError(f"size must be odd, got {size}")
    if values.dtype.kind in "iu" and values.dtype.itemsize > 2:
        # Object numbers: NumPy's maxima of wide integers run several times
        # slower than of 16-bit ones, and the numbers of a frame's objects
        # fit in 16 bits.
        if values.size and (values.min() < 0 or values.max() > np.iinfo(np.uint16).max):
            from scipy import ndimage

            return ndimage.maximum_filter(values, size)
        return max_filter(values.astype(np.uint16), size).astype(values.dtype)
    out = values
    for axis in (0, 1):
        source = out
        out = source.copy()
        for step in range(1, size // 2 + 1):
            if step >= source.shape[axis]:
                break
            ahead = [slice(None)] * 2
            behind = [slice(None)] * 2
            ahead[axis], behind[axis] = slice(step, None), slice(None, -step)
            ahead, behind = tuple(ahead), tuple(behind)
            np.maximum(out[ahead], source[behind], out=out[ahead])
            np.maximum(out[behind], source[ahead], out=out[behind])
    return out


def inner(mask: np.ndarray) -> np.ndarray:
    """The pixels of `mask` whose four side neighbours are all in it, the
    outside of the frame not: ``scipy.ndimage.binary_erosion(mask)``."""
    out = mask.copy()
    out[1:] &= mask[:-1]
    out[:-1] &= mask[1:]
    out[:, 1:] &= mask[:, :-1]
    out[:, :-1] &= mask[:, 1:]
    out[0] = out[-1] = False
    out[:, 0] = out[:, -1] = False
    return out


def median(values: np.ndarray) -> float:
    """Median of `values` as np.median gives it; NaN if there are none."""
    if not values.size:
        return np.nan
    if values.dtype.kind != "u" or values.dtype.itemsize > 2:
        return float(np.median(values))
    # Counts over the few grey levels of 8- or 16-bit images find the middle
    # in one pass, about twice as fast as the partition of np.median.
    below = np.cumsum(np.bincount(values))
    middle = np.searchsorted(below, [(values.size - 1) // 2, values.size // 2], side="right")
    return float(middle.mean())


def label(mask: np.ndarray, connectivity: int = 1) -> tuple[np.ndarray, int]:
    """The regions of `mask` numbered 1 to n (int32) with side neighbours
    (`connectivity` 1) or all eight (2), and n: the numbers, in the order of
    the regions' first pixels, of ``skimage.measure.label(mask,
    connectivity=connectivity, return_num=True)``, from the engine's pass
    over runs of pixels."""
    from ..segmentation import _label

    mask = np.ascontiguousarray(mask, bool)
    if mask.ndim != 2:
        raise ValueError(f"mask must be 2-D, got {mask.ndim} dimension(s)")
    out = np.empty(mask.shape, np.int32)
    return out, int(_label(mask, out, connectivity))


def fill_holes(mask: np.ndarray) -> np.ndarray:
    """`mask` with the pixels of its complement that cannot reach the frame's
    edge by side neighbours set: ``scipy.ndimage.binary_fill_holes(mask)``."""
    from ..segmentation import _fill_holes

    mask = np.ascontiguousarray(mask, bool)
    out = np.empty(mask.shape, bool)
    if mask.size:
        _fill_holes(mask, out)
    return out


def gaussian(image: np.ndarray, sigma: float, truncate: float) -> np.ndarray:
    """``scipy.ndimage.gaussian_filter(image, sigma, output=np.float32,
    truncate=truncate)`` of a 2-D image of grey levels, to the bit.

    Grey levels of uint16 and float32 go to the engine's pass as they are;
    others that float32 holds exactly (8 bits, signed 16) go as float32, and
    the rest to SciPy. The weights are SciPy's own, read off its filter of
    a single bright pixel.
    """
    from scipy import ndimage

    from ..segmentation import _gaussian

    if image.dtype.kind in "ui" and image.dtype.itemsize <= 2 and image.dtype != np.uint16:
        image = image.astype(np.float32)
    if image.dtype not in (np.uint16, np.float32) or image.ndim != 2 or not sigma > 1e-15:
        return ndimage.gaussian_filter(image, sigma, output=np.float32, truncate=truncate)
    radius = int(truncate * float(sigma) + 0.5)
    single = np.zeros(2 * radius + 1)
    single[radius] = 1.0
    weights = ndimage.gaussian_filter1d(single, sigma, truncate=truncate, mode="constant")
    out = np.empty(image.shape, np.float32)
    _gaussian(np.ascontiguousarray(image), out, weights)
    return out
