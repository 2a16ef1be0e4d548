"""The watershed of the objects: seeds grown over a mask, lowest elevation first.

It gives the labels of ``skimage.segmentation.watershed(elevation, seeds,
mask=mask, connectivity=connectivity)`` to the pixel, ties included (the
objects were tuned on those), from the engine's compiled flood, which runs
without the interpreter lock and without the set-up each call of the general
function pays: the objects flood hundreds of small windows a frame.
"""

from __future__ import annotations

import numpy as np

__all__ = ["flood"]


def flood(
    elevation: np.ndarray, seeds: np.ndarray, mask: np.ndarray, connectivity: int = 1
) -> np.ndarray:
    """The labels of `seeds` (integers, 0 for none) grown over `mask`, lowest
    `elevation` first, to side neighbours (`connectivity` 1) or to all eight
    (2); of `seeds`' dtype. Seeds outside the mask are dropped."""
    from ..segmentation import _flood

    labels = np.array(seeds, np.int32, order="C")
    _flood(
        np.ascontiguousarray(elevation, np.float64),
        labels,
        np.ascontiguousarray(mask, bool),
        connectivity,
    )
    return labels.astype(seeds.dtype, copy=False)
