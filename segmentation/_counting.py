"""Counts of whole numbers that let other threads run while they are made.

NumPy's ``bincount`` keeps the interpreter lock for the whole count, so
while one frame of a stack counts its pixels, every other frame's Python
steps wait; the engine's `_bincount` counts with the lock released.
"""

from __future__ import annotations

import numpy as np

__all__ = ["bincount"]

# The element types the engine's count takes, in native byte order.
_COUNTED = frozenset(np.dtype(t) for t in (np.uint8, np.uint16, np.int32, np.int64))


def bincount(values: np.ndarray, minlength: int = 0) -> np.ndarray:
    """``np.bincount(values.ravel(), minlength=minlength)``, without the interpreter lock.

    The same counts, of the same type, for any array of whole numbers;
    those of other types than 8- and 16-bit unsigned and 32- and 64-bit
    signed integers, and values not aligned in memory, are counted by NumPy.
    """
    values = np.asarray(values)
    if values.dtype not in _COUNTED or not values.flags.aligned:
        return np.bincount(values.ravel(), minlength=minlength)
    from .segmentation import _bincount

    return _bincount(np.ascontiguousarray(values), minlength)
