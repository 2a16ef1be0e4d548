"""From the three classes to objects: the nuclei, and the cells around them."""

from __future__ import annotations

import numbers
from typing import Any

import numpy as np
import numpy.typing as npt

__all__ = ["MIN_NUCLEUS_AREA", "check_area", "check_image", "check_instances", "objects"]

# The smallest nucleus kept, in pixels. Real nuclei at the magnifications
# this package is made for cover one to several hundred pixels; the class
# image also holds specks of a few pixels (bright nucleoli of nuclei the
# model called cytoplasm, debris, hot pixels), which are not nuclei.
MIN_NUCLEUS_AREA = 30

# Touching nuclei are cut where the distance to their outline has a saddle.
# A peak of the distance transform must rise this many pixels above the
# saddle that joins it to a higher one to seed a nucleus of its own; lower
# peaks come from ragged outlines, not from a second nucleus. On MCF7 cells
# (BBBC014) one pixel cuts pairs of nuclei that meet along a short neck,
# often a bright one beside a dim one, and still leaves crescents and
# notched nuclei whole; a deeper saddle kept such pairs as one nucleus and
# a shallower one began to cut single nuclei.
_SPLIT_DEPTH = 1.0

_EIGHT = np.ones((3, 3), bool)  # 8-connectivity


def _check_labels(labels: npt.ArrayLike) -> np.ndarray:
    out = np.asarray(labels)
    if out.ndim != 2:
        raise ValueError(f"labels must be a 2-D image of classes, got {out.ndim} dimension(s)")
    if out.dtype.kind not in "iu":
        raise TypeError(
            f"labels must hold integer classes 0, 1, 2 (background, cytoplasm, nucleus), "
            f"got dtype {out.dtype}"
        )
    if out.size and (out.min() < 0 or out.max() > 2):
        raise ValueError(
            f"labels must hold the classes 0, 1, 2 (background, cytoplasm, nucleus), "
            f"found values from {out.min()} to {out.max()}"
        )
    return out


def check_image(image: npt.ArrayLike, shape: tuple[int, ...], other: str) -> np.ndarray:
    out = np.asarray(image)
    if out.ndim != 2:
        raise ValueError(f"image must be a 2-D grey-level image, got {out.ndim} dimension(s)")
    if out.dtype.kind not in "iuf":
        raise TypeError(f"image must hold real grey levels, got dtype {out.dtype}")
    if out.shape != shape:
        raise ValueError(
            f"image and {other} must have the same shape, got {out.shape} and {shape}"
        )
    if out.dtype.kind == "f" and not np.isfinite(out).all():
        raise ValueError("image must hold finite grey levels (found NaN or infinity)")
    return out


def check_instances(name: str, array: npt.ArrayLike) -> np.ndarray:
    out = np.asarray(array)
    if out.ndim != 2:
        raise ValueError(f"{name} must be a 2-D label image, got {out.ndim} dimension(s)")
    if out.dtype.kind not in "iu":
        raise TypeError(f"{name} must hold integer labels, got dtype {out.dtype}")
    if out.size and out.min() < 0:
        raise ValueError(f"{name} must hold labels >= 0 (0 for none), found {out.min()}")
    return out


def check_area(value: Any) -> float:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise TypeError(f"min_nucleus_area must be a number of pixels, got {value!r}")
    if not value >= 0 or not np.isfinite(value):
        raise ValueError(f"min_nucleus_area must be a finite number >= 0, got {value!r}")
    return float(value)


def _fill_holes(mask: np.ndarray) -> np.ndarray:
    """Fill the pixels of `mask`'s complement that cannot reach the border."""
    from skimage.measure import label

    # The complement is taken 4-connected and the nuclei are 8-connected, so
    # every hole is enclosed by one nucleus alone.
    outside, count = label(~mask, connectivity=1, return_num=True)
    if count == 0:
        return mask
    rim = np.concatenate([outside[0], outside[-1], outside[:, 0], outside[:, -1]])
    hole = np.ones(count + 1, bool)
    hole[rim] = False
    hole[0] = False
    return mask | hole[outside]


def _peaks(distance: np.ndarray, region: np.ndarray) -> tuple[np.ndarray, int]:
    """Seeds of the nuclei in one region: one per peak of its distance map
    that no saddle shallower than the split depth joins to a higher one."""
    from scipy import ndimage
    from skimage.morphology import local_maxima, reconstruction

    # Most regions are a single nucleus whose distance map has one top,
    # perhaps of a few pixels a step apart; they need no more.
    top = (distance == ndimage.maximum_filter(distance, size=3)) & region
    if np.count_nonzero(top) < 2:
        return region.astype(np.int32), 1
    near = ndimage.maximum_filter(top, size=3) & region
    if ndimage.label(near, structure=_EIGHT)[1] < 2:
        return region.astype(np.int32), 1
    # Lowering every peak by the depth and rebuilding the map under the
    # original merges the peaks that no saddle that deep separates into one
    # plateau: one seed per nucleus, whatever the shape of its top.
    level = reconstruction(np.maximum(distance - _SPLIT_DEPTH, 0.0), distance)
    return ndimage.label(local_maxima(level, connectivity=2) & region, structure=_EIGHT)


def _one_region(regions: np.ndarray, number: int, window) -> tuple[np.ndarray, int]:
    """Nuclei of one region in its window: the region's mask numbered 1 to n."""
    from scipy import ndimage

    region = regions[window] == number
    distance = ndimage.distance_transform_edt(region)
    peaks, count = _peaks(distance, region)
    if count < 2:
        return region.astype(np.int32), 1
    return _flood(distance, peaks, region), count


def _flood(distance: np.ndarray, seeds: np.ndarray, region: np.ndarray) -> np.ndarray:
    """Share a region out between its seeds, downhill on its distance map."""
    from skimage.segmentation import watershed

    grown = watershed(-distance, seeds, mask=region)
    # The flooding goes side to side, but a region holds together corner to
    # corner too: a piece hanging on by a corner joins the nucleus it touches.
    if (region & (grown == 0)).any():
        grown = watershed(-distance, grown, mask=region, connectivity=2)
    return np.where(region, grown, 0)


def _tiles(shapes: list[tuple[int, int]], width: int) -> tuple[list[tuple[int, int]], tuple]:
    """Corners of windows of the given shapes laid side by side in rows of
    about `width` columns, and the shape of the sheet holding them."""
    corners, row, column, height, widest = [], 0, 0, 0, 0
    for rows, columns in shapes:
        if column and column + columns > width:
            row, column, height = row + height, 0, 0
        corners.append((row, column))
        column += columns
        height, widest = max(height, rows), max(widest, column)
    return corners, (row + height, widest)


def _per_region(sheet: np.ndarray, found: np.ndarray, size: int) -> np.ndarray:
    """How many of the (8-connected) components `found` has in each region
    of `sheet`, each component lying within one region."""
    from scipy import ndimage

    components, count = ndimage.label(found, structure=_EIGHT)
    region_of = np.zeros(count + 1, np.int64)
    region_of[components[found]] = sheet[found]
    return components, region_of, np.bincount(region_of[1:], minlength=size)


def _split(regions: np.ndarray) -> np.ndarray:
    """Cut touching nuclei apart along the saddles of their distance map."""
    from scipy import ndimage
    from skimage.morphology import local_maxima, reconstruction

    boxes = ndimage.find_objects(regions)
    size = len(boxes) + 1
    # Each region is looked at in its own window, one pixel wider than the
    # region so that it has a rim of background: the frame's own distance map
    # and flooding would cost far more than the few pixels of nucleus. The
    # windows are laid side by side on one sheet, where each region sees only
    # itself and its rim, as it would alone, and one call serves them all.
    # Windows cut by the frame's edge have no rim there, and are done alone.
    windows, alone, tiled = {}, [], []
    for number, box in enumerate(boxes, start=1):
        if box is None:
            continue
        window = tuple(slice(b.start - 1, b.stop + 1) for b in box)
        if (
            window[0].start < 0
            or window[1].start < 0
            or any(w.stop > n for w, n in zip(window, regions.shape))
        ):
            window = tuple(slice(max(0, w.start), w.stop) for w in window)
            alone.append(number)
        else:
            tiled.append(number)
        windows[number] = window
    shapes = [tuple(w.stop - w.start for w in windows[n]) for n in tiled]
    corners, sheet_shape = _tiles(shapes, max(regions.shape[1], 256))
    sheet = np.zeros(sheet_shape, np.int32)
    places = {}
    for number, (row, column), (rows, columns) in zip(tiled, corners, shapes):
        place = np.s_[row : row + rows, column : column + columns]
        window = regions[windows[number]]
        sheet[place] = np.where(window == number, number, 0)
        places[number] = place

    parts = np.ones(size, np.int64)
    parts[0] = 0
    result = np.zeros(sheet_shape, np.int64)  # region-local numbers 1..n
    inside = sheet > 0
    distance = ndimage.distance_transform_edt(inside)
    top = (distance == ndimage.maximum_filter(distance, size=3)) & inside
    near = ndimage.maximum_filter(top, size=3) & inside
    _, _, tops = _per_region(sheet, near, size)
    highest = np.zeros(size)
    np.maximum.at(highest, sheet[inside], distance[inside])
    # Regions whose distance map has several tops are looked at closer. The
    # ones too thin to rise above the split depth anywhere have a flat
    # rebuilt map, whose maxima depend on what surrounds it: done alone.
    several = tops >= 2
    thin = several & (highest <= _SPLIT_DEPTH)
    alone.extend(np.flatnonzero(thin).tolist())
    several &= ~thin
    result[inside] = 1
    if several.any():
        # These few get a sheet of their own: rebuilding the map sorts every
        # pixel it is given.
        picked = np.flatnonzero(several)
        shapes = [tuple(w.stop - w.start for w in windows[n]) for n in picked]
        corners, close_shape = _tiles(shapes, max(regions.shape[1], 256))
        close = np.zeros(close_shape, np.int32)
        height = np.zeros(close_shape)
        spots = {}
        for number, (row, column), (rows, columns) in zip(picked, corners, shapes):
            spot = np.s_[row : row + rows, column : column + columns]
            close[spot] = sheet[places[number]]
            height[spot] = np.where(close[spot] > 0, distance[places[number]], 0.0)
            spots[number] = spot
        level = reconstruction(np.maximum(height - _SPLIT_DEPTH, 0.0), height)
        peaks, region_of, count = _per_region(
            close, local_maxima(level, connectivity=2) & (close > 0), size
        )
        # Number the seeds of each region 1, 2, ... in the order met, as
        # in the region's own window.
        order = np.argsort(region_of[1:], kind="stable")
        rank = np.zeros(region_of.size, np.int64)
        starts = np.cumsum(count) - count
        rank[order + 1] = np.arange(order.size) - starts[region_of[1:][order]] + 1
        # The flooding stays one region at a time: it breaks ties between
        # seeds by the order of its queue, which other regions would change.
        for number in np.flatnonzero(several & (count >= 2)):
            spot = spots[number]
            region = close[spot] == number
            markers = np.where(region_of[peaks[spot]] == number, rank[peaks[spot]], 0)
            result[places[number]] = _flood(height[spot], markers, region)
            parts[number] = count[number]

    local = {}
    for number in sorted(alone):
        local[number], parts[number] = _one_region(regions, number, windows[number])
    offset = np.cumsum(parts) - parts  # numbers before each region's first
    out = np.zeros(regions.shape, np.int32)
    for number in tiled:
        if number in local:
            continue
        tile = result[places[number]]
        out[windows[number]] += np.where(tile > 0, tile + offset[number], 0).astype(np.int32)
    for number, parts_ in local.items():
        out[windows[number]] += np.where(parts_ > 0, parts_ + offset[number], 0).astype(np.int32)
    return out


def _nuclei(
    labels: np.ndarray, min_area: float, fill_holes: bool, split_nuclei: bool
) -> np.ndarray:
    from skimage.measure import label

    mask = labels == 2
    if fill_holes:
        mask = _fill_holes(mask)
    regions, count = label(mask, connectivity=2, return_num=True)
    if min_area > 0 and count:
        keep = np.bincount(regions.ravel()) >= min_area
        keep[0] = False
        # Renumber the regions kept 1, 2, ... and the others 0.
        regions = np.where(keep, np.cumsum(keep), 0).astype(np.int32)[regions]
    if split_nuclei and regions.max():
        regions = _split(regions)
    return regions.astype(np.int32, copy=False)


def _cells(foreground: np.ndarray, nuclei: np.ndarray, image: np.ndarray | None) -> np.ndarray:
    from scipy import ndimage
    from skimage.measure import label
    from skimage.segmentation import watershed

    cells = np.zeros(nuclei.shape, np.int32)
    if not nuclei.any():
        return cells
    patches, count = label(foreground | (nuclei > 0), connectivity=1, return_num=True)
    # The nuclei in each patch of foreground: a patch with none gets no
    # cell, a patch with one is that nucleus's cell, and only patches with
    # several need flooding to share them out.
    inside = nuclei > 0
    span = np.int64(nuclei.max()) + 1
    pairs = np.unique(patches[inside].astype(np.int64) * span + nuclei[inside])
    patch_of, nucleus_of = np.divmod(pairs, span)
    held = np.bincount(patch_of, minlength=count + 1)
    single = held[patch_of] == 1
    owner = np.zeros(count + 1, np.int32)
    owner[patch_of[single]] = nucleus_of[single]
    cells[:] = owner[patches]
    boxes = ndimage.find_objects(patches)
    for number in np.flatnonzero(held > 1):
        box = boxes[number - 1]
        patch = patches[box] == number
        seeds = np.where(patch, nuclei[box], 0)
        if image is None:
            # Each pixel goes to the nearest nucleus it can reach.
            elevation = ndimage.distance_transform_edt(seeds == 0)
        else:
            # Cytoplasm is brightest around its nucleus and dims towards the
            # cell's edge, so neighbouring cells meet in the dark valley
            # between them. Flooding from bright to dark finds those valleys.
            elevation = -image[box].astype(np.float64)
        grown = watershed(elevation, seeds, mask=patch)
        cells[box][patch] = grown[patch]
    return cells


def objects(
    labels: npt.ArrayLike,
    image: npt.ArrayLike | None = None,
    *,
    min_nucleus_area: float = MIN_NUCLEUS_AREA,
    fill_holes: bool = True,
    split_nuclei: bool = True,
    return_unassigned: bool = False,
) -> tuple[np.ndarray, ...]:
    """Find the nuclei and the cells around them in an image of classes.

    Nuclei are the connected regions (8-connected) of class 2. Holes enclosed
    by one nucleus are filled, which also mends the saturated cores of very
    bright nuclei that come out as background. Regions smaller than
    `min_nucleus_area` are dropped, and touching nuclei are cut apart by a
    watershed on their distance transform.

    Each nucleus then seeds one cell, which grows over the foreground
    (classes 1 and 2) by a watershed: on the intensity of `image` when it is
    given, so that neighbouring cells meet along the dim line between them,
    else on the distance to the nuclei. A cell has the number of its nucleus
    and contains all of it; its cytoplasm is the cell minus its nucleus.
    Foreground that no nucleus can reach (a patch without a nucleus, or one
    whose nucleus was dropped as too small) belongs to no cell.

    Parameters
    ----------
    labels : (rows, cols) array_like of int
        Classes per pixel: 0 background, 1 cytoplasm, 2 nucleus, as returned
        by :func:`segmentation.segmentation.mixture_model`.
    image : (rows, cols) array_like of real, optional
        The grey levels the classes came from, finite. Without it the cells
        are split between nuclei by distance alone.
    min_nucleus_area : float, optional
        Smallest nucleus kept, in pixels, counted after its holes are filled
        and before touching nuclei are split. 0 keeps every region.
    fill_holes : bool, optional
        Fill the holes enclosed by a nucleus.
    split_nuclei : bool, optional
        Cut touching nuclei apart. Without it every connected region of
        nucleus is one nucleus.
    return_unassigned : bool, optional
        Also return the number of foreground pixels that belong to no cell.

    Returns
    -------
    nuclei : (rows, cols) ndarray of int32
        Nucleus of every pixel, numbered 1 to n; 0 for none.
    cells : (rows, cols) ndarray of int32
        Cell of every pixel, numbered as its nucleus; 0 for none.
    unassigned : int
        Only with `return_unassigned`: the number of pixels of class 1 or 2
        outside every cell. Not zero means some cells have no nucleus here:
        the frame cuts it off, the model took it for cytoplasm, or it was
        smaller than `min_nucleus_area`.

    Raises
    ------
    ValueError
        If `labels` is not 2-D or holds values other than 0, 1, 2, if `image`
        has another shape or non-finite values, or if `min_nucleus_area` is
        negative.
    TypeError
        If `labels` is not integer, `image` not real, or `min_nucleus_area`
        not a number.

    Examples
    --------
    >>> import numpy as np
    >>> labels = np.zeros((9, 12), np.uint8)
    >>> labels[1:8, 1:11] = 1         # one patch of cytoplasm
    >>> labels[3:6, 2:5] = 2          # with two nuclei
    >>> labels[3:6, 7:10] = 2
    >>> nuclei, cells = objects(labels, min_nucleus_area=4)
    >>> int(nuclei.max()), int(cells.max()), int(np.count_nonzero(cells))
    (2, 2, 70)
    """
    labels = _check_labels(labels)
    if image is not None:
        image = check_image(image, labels.shape, "labels")
    min_area = check_area(min_nucleus_area)
    if labels.size == 0:
        nuclei = np.zeros(labels.shape, np.int32)
        cells = nuclei.copy()
    else:
        nuclei = _nuclei(labels, min_area, bool(fill_holes), bool(split_nuclei))
        cells = _cells(labels > 0, nuclei, image)
    if return_unassigned:
        unassigned = int(np.count_nonzero((labels > 0) & (cells == 0)))
        return nuclei, cells, unassigned
    return nuclei, cells
