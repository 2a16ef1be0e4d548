"""Split again, by their own brightness, the cells the fit took almost whole for nucleus.

The model labels each pixel by its grey level against the whole frame's
classes. When cells differ in brightness by more than their nucleus stands
out of their own cytoplasm (a nucleus only 1.2 to 1.4 times its cytoplasm,
cells from 0.6 to 1.4 times as bright), the cytoplasm of a bright cell is
brighter than the nucleus of a dim one: the fit then takes bright cells
whole for nucleus, and on clustered cells the bright cytoplasm between
their nuclei joins them into one. No frame-wide split can part them; within
one cell the nucleus is still its brighter part.

The rule
--------
Each connected region of foreground (cytoplasm or nucleus) of at least
`MIN_AREA` pixels whose nucleus class holds more than `LIMIT` of it (a
nucleus takes less of a cell than the cytoplasm around it) is split again
into two classes by an Otsu threshold of its own grey levels, lightly
smoothed (`SIGMA`) so that noise does not speckle the cut: the brighter part
is nucleus, the rest cytoplasm. The background is never touched, so the
cells keep their outlines. Every other region keeps its labels exactly.
"""

from __future__ import annotations

import numpy as np

from ._cancel import raise_if_set
from ._counting import bincount

__all__ = ["refine_nuclei"]

# Share of a region's pixels in the nucleus class above which it is split
# again. In the frames tried, whole cells have nucleus shares of 0.1 to 0.3
# (mitotic and small cells included); cells taken whole for nucleus, 0.7
# and more.
LIMIT = 0.5
# Regions smaller than this (a few nuclei of dim cells, specks) are left as
# they are: too few pixels for a split of their own.
MIN_AREA = 50
# Gaussian, in pixels, over the region's grey levels before its split.
SIGMA = 1.0
_PAD = 4


def refine_nuclei(frame: np.ndarray, labels: np.ndarray, cancel=None) -> tuple[np.ndarray, int]:
    """`labels` with the regions taken almost whole for nucleus split again, and how many.

    Parameters
    ----------
    frame : (rows, cols) ndarray of uint16
        The grey levels the labels were fitted to.
    labels : (rows, cols) ndarray of uint8
        The model's classes (0 background, 1 cytoplasm, 2 nucleus); not
        changed.

    Returns
    -------
    labels : ndarray of uint8
        `labels` itself when no region is split, else a copy.
    count : int
        The regions split again.
    """
    out, count, _ = refine_with_patches(frame, labels, cancel)
    return out, count


def refine_with_patches(frame, labels, cancel=None, threads=1):
    """`refine_nuclei`, and the labelled patches of foreground it split them by.

    The refinement leaves the background as it was, so the patches, an
    int32 frame of numbers, their count and the pixels of each, are those
    of the labels it returns too: the advice takes them from here rather
    than label and count the frame again. The patches are labelled on
    `threads` threads, which change none of their numbers.
    """
    from scipy import ndimage as ndi
    from skimage.filters import threshold_otsu

    from ._label import label

    regions, n = label(labels > 0, threads=threads)
    if n == 0:
        return labels, 0, (regions, n)
    area = bincount(regions, n + 1)
    patches = (regions, n, area)
    nucleus = bincount(regions[labels == 2], n + 1)
    wanted = np.flatnonzero((area >= MIN_AREA) & (nucleus > LIMIT * area))
    wanted = wanted[wanted > 0]
    if not wanted.size:
        return labels, 0, patches
    raise_if_set(cancel)
    out = labels.copy()
    boxes = ndi.find_objects(regions)
    count = 0
    for number in wanted:
        rows, cols = boxes[number - 1]
        r0, c0 = max(rows.start - _PAD, 0), max(cols.start - _PAD, 0)
        window = (slice(r0, rows.stop + _PAD), slice(c0, cols.stop + _PAD))
        inside = regions[window] == number
        grey = ndi.gaussian_filter(frame[window].astype(np.float32), SIGMA)[inside]
        if grey.min() == grey.max():
            continue
        cut = threshold_otsu(grey)
        out[window][inside] = np.where(grey > cut, 2, 1).astype(np.uint8)
        count += 1
    return out, count, patches
