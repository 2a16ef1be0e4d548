"""Operations on whole frames, in the exact forms the objects need.

The objects look at every pixel of a frame a dozen times: for the largest
value around it, whether its four neighbours are inside, the regions it
belongs to and their boxes, the holes of a mask, the smoothed grey levels,
the median of the background. SciPy's general functions handle any
footprint, dimension, border mode and data type, and pay for it on each
pixel; the engine's passes here do only the two-dimensional case the
objects take, several times faster, and give the same values to the bit.
"""

from __future__ import annotations

import numpy as np


def max_filter(values: np.ndarray, size: int) -> np.ndarray:
    """The largest value of each pixel's `size` x `size` window (`size` odd),
    as ``scipy.ndimage.maximum_filter(values, size)`` gives it.

    The window is cut off at the frame's edge: the reflected border of
    SciPy's default only repeats values of the window itself, so the result
    is the same. Masks, object numbers and grey levels go to the engine's
    pass; integers beyond 32 bits to SciPy. (Of object numbers, those that
    fit in 16 bits run several times faster as int16.)
    """
    from ..segmentation import _window_max

    if size % 2 != 1:
        raise ValueError(f"size must be odd, got {size}")
    values = np.asarray(values)
    if values.ndim != 2:
        from scipy import ndimage

        return ndimage.maximum_filter(values, size)
    if values.dtype == bool:
        out = np.empty(values.shape, bool)
        _window_max(np.ascontiguousarray(values), out, size)
        return out
    if values.dtype.kind in "iu" and values.dtype not in (np.int16, np.int32):
        wide = np.iinfo(np.int32)
        if values.size and (values.min() < wide.min or values.max() > wide.max):
            from scipy import ndimage

            return ndimage.maximum_filter(values, size)
        return max_filter(values.astype(np.int32), size).astype(values.dtype)
    if values.dtype not in (np.int16, np.int32, np.float32, np.float64):
        return max_filter(values.astype(np.float64), size).astype(values.dtype)
    out = np.empty(values.shape, values.dtype)
    _window_max(np.ascontiguousarray(values), out, size)
    return out


def find_objects(labels: np.ndarray) -> list:
    """``scipy.ndimage.find_objects(labels)`` of a 2-D image of numbers: for
    each number 1 to its largest, the slices of its bounding box, or None
    for a number without pixels."""
    from ..segmentation import _boxes

    if labels.ndim != 2 or labels.dtype != np.int32:
        from scipy import ndimage

        return ndimage.find_objects(labels)
    count = int(labels.max()) if labels.size else 0
    if count <= 0:
        return []
    found = np.empty((count, 4), np.int64)
    _boxes(np.ascontiguousarray(labels), found)
    return [
        None if top < 0 else (slice(top, bottom), slice(left, right))
        for top, bottom, left, right in found.tolist()
    ]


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


def distance(mask: np.ndarray) -> np.ndarray:
    """``scipy.ndimage.distance_transform_edt(mask)`` of a 2-D mask: the
    distance of each pixel to the nearest pixel outside it. Exact squared
    distances give the same square roots, to the bit; a mask without a pixel
    outside goes to SciPy, whose answer there is its own."""
    from ..segmentation import _distance

    mask = np.ascontiguousarray(mask, bool)
    if mask.ndim != 2 or not mask.size or mask.all():
        from scipy import ndimage

        return ndimage.distance_transform_edt(mask)
    out = np.empty(mask.shape)
    _distance(mask, out)
    return out


def renumber(table: np.ndarray, numbers: np.ndarray) -> np.ndarray:
    """``table[numbers]`` for a table and numbers that fit in int32 (else
    NumPy's indexing): the engine's pass, several times faster over a frame,
    as int32."""
    from ..segmentation import _renumber

    if numbers.dtype != np.int32 or table.ndim != 1 or table.dtype.kind not in "iu":
        return table[numbers].astype(np.int32)
    wide = np.iinfo(np.int32)
    if table.size and (table.min() < wide.min or table.max() > wide.max):
        return table[numbers].astype(np.int32)
    out = np.empty(numbers.shape, np.int32)
    _renumber(np.ascontiguousarray(numbers), np.ascontiguousarray(table, np.int32), out)
    return out


def bincount(values: np.ndarray, minlength: int = 0) -> np.ndarray:
    """``np.bincount(values.ravel(), minlength=minlength)``, counted by the
    engine for the integer types it takes."""
    from ..segmentation import _bincount

    if values.dtype not in (np.uint8, np.uint16, np.int32, np.int64):
        return np.bincount(values.ravel(), minlength=minlength)
    return _bincount(np.ascontiguousarray(values), minlength)
