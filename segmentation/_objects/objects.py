"""From the three classes to objects: the nuclei, and the cells around them."""

from __future__ import annotations

import numbers
from typing import Any

import numpy as np
import numpy.typing as npt

from .._shared.switches import check_switch
from .flood import flood
from .hull import square_hull_areas
from .pixels import bincount, fill_holes, find_objects, gaussian, inner, label, max_filter, median
from .pixels import distance as distance_map
from .pixels import renumber as take

__all__ = [
    "MIN_NUCLEUS_AREA",
    "check_area",
    "check_image",
    "check_instances",
    "grow_cells",
    "nuclear_objects",
    "objects",
]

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

# A nuclear stain (see `nuclear_objects`): the split depth and the seed
# distance there, and the share of its height above the background where a
# nucleus's outline lies. Set on the DSB 2018 nuclei (object F1 at IoU 0.5
# from 0.73 to 0.82) and checked on HT29 Hoechst and the translocation sample.
_NUCLEAR_DEPTH = 0.5
_NUCLEAR_REACH = 1.2
_HALF = 0.5

# Nuclei darker than their cytoplasm: in a translocation assay the stain of
# a resting cell stays in the cytoplasm, so its nucleus is a dark round hole
# in a bright cell, which the classes call cytoplasm or background. Such a
# nucleus is looked for from each darkest point of the foreground (filled),
# the grey level smoothed over 0.3 typical radii, that lies on no nucleus.
# Along 24 rays out to 3 radii, stopping where a ray leaves the foreground,
# the light must rise by at least 0.12 of the ring's height above the
# background (the median of the rays' tops) on at least 80 % of the rays: a
# nucleus is enclosed by its cytoplasm, while a gap between two cells opens
# to the background along its length. The centre stands at least a fifth of
# the ring's height above the background, which the background seen between
# cells does not. The nucleus is the pixels connected to the centre below
# the level half-way up to the lower quartile of the rays' tops; it must stay
# within the rays' reach, cover 0.6 to 4 typical discs, be as thick as a
# missed bright nucleus must be, and be convex: the junctions of three or
# four cells, dark between their nuclei, reach out along the seams between
# them and fill less of their hull. On BBBC014 (well A01, mostly stimulated)
# the three clear dark nuclei have solidities of 0.93 to 0.96 (the hull round
# the pixels' squares); the darkest junctions of cells 0.8 to 0.9.
_DARK_SMOOTH = 0.3
_DARK_RAYS = 24
_DARK_REACH = 3.0
_DARK_ENCLOSED = 0.8
_DARK_RISE = 0.12
_DARK_LOWEST = 0.2
_DARK_QUARTILE = 25
_DARK_LARGEST = 4.0
_DARK_SOLIDITY = 0.92
# The cells grow from their nuclei down the light, so a dark nucleus would
# be a valley that its neighbours' cells flood first. For that flood it is
# lit up to the height of its ring, fading to nothing this many typical
# radii out, so that its cell takes the cytoplasm around it.
_DARK_GLOW = 2.0


DECLUMP = ("intensity", "shape")

# Cutting by intensity. Lengths are in units of the typical nucleus radius of
# the frame (the median inscribed radius of its nucleus regions), areas in
# discs of that radius, valley depths in parts of the dimmer side's height
# above the background. The figures were set on MCF7 cells (BBBC014), whose
# clumps of a dozen nuclei show each nucleus as a bright oval behind a thin
# dark seam, and whose single nuclei have dark nucleoli and bright specks.
#
# The intensity is smoothed over 0.15 radii, at least a pixel: enough to quiet
# the noise and the chromatin grain, little enough to keep the seams, which are
# two or three pixels wide.
_SMOOTH = 0.15
# Seeds are the local maxima of the smoothed intensity, at least this far
# apart; two nuclei side by side have their centres two radii apart, while the
# bright parts on either side of a nucleolus are about one radius apart.
_SEED_DISTANCE = 1.5
# A piece of an intensity cut smaller than this is no nucleus but the
# bright or dim side of one: it joins its neighbour. Below six tenths of a
# disc, single nuclei were cut beside their nucleoli.
_PIECE = 0.6
# Two pieces stay apart only if the border between them runs along a valley:
# the grey level that 80 % of the border stays under must lie this far below
# the dimmer piece's peak. A noisy or grainy nucleus dips by up to a tenth
# between its bright spots; seams between nuclei dip by a fifth to a half.
_BORDER_RANK = 0.8
_VALLEY = 0.1
# A convex region shows no sign of two nuclei in its shape, so intensity alone
# must show them clearly. Pairs of nuclei pressed into an oval dip by a sixth
# or more; ovals of one nucleus with a bright speck by a ninth. (Solidity with
# the hull taken round the squares of the pixels; 0.91 is about 0.93 with the
# hull through their centres, as scikit-image's regionprops takes it.)
_CONVEX = 0.91
_VALLEY_CONVEX = 0.15
# ... unless the convex region covers this many discs: no nucleus is that
# large, so it is a colony packed into a round, and its large pairs need less,
# as elsewhere, but no less than elsewhere. On BBBC014 a bright nucleus
# pressed against a dim one in a convex colony of nine parts from it by 0.11,
# as the two halves of a large oval nucleus alone (4.6 discs) do.
_COLONY = 8.0
# Nuclei rarely reach several times the typical area, so a cut whose two sides
# together pass this many discs needs less depth: in proportion, down to half.
_LARGE = 2.5

# Nuclei the classes missed: in the cytoplasm, away from every nucleus by half
# a radius, a blob brighter than the Otsu threshold of its surroundings is a
# nucleus if it is compact (its solidity), thick (its inscribed radius, which
# sorts out the bright cortex and ruffles of actin at cell edges), at most half
# of its foreground patch (a nucleus has cytoplasm around it), and clearly
# brighter than the pixels around it (its height above the background this
# many times theirs). On BBBC014 the dim cells' nuclei are 1.3 to 2 times
# their rim, the brighter grain of plain cytoplasm (the synthetic sample's)
# at most 1.1 times.
_BLOB_MARGIN = 0.5
_BLOB_SOLIDITY = 0.86
_BLOB_THICKNESS = 0.7
_BLOB_SHARE = 0.5
_BLOB_CONTRAST = 1.25
# Blobs are judged whole first, and only those that may hold a nucleus are
# cut and judged piece by piece: the bar is lower, as a nucleus with some
# cytoplasm stuck to it outshines its rim less than the nucleus alone. On
# BBBC014 the blobs that hold nuclei outshine their rim 1.26 times or more,
# the grain of the synthetic sample's cytoplasm at most 1.16 times.
_BLOB_CONTRAST_WHOLE = 1.2
_BLOB_RIM = 3  # pixels

# Nuclei of a nuclear stain that the classes left as background: the model
# puts the edge of foreground at one grey level for the whole frame, and the
# dimmest nuclei (out of focus, or with less DNA dye) can stay below it
# whole. Such a nucleus is a blob of the background brighter than the
# background's noise allows (its grey level, smoothed as for the cuts, this
# many robust standard deviations above the background's median), away from
# the nuclei found by half a radius (where their blurred rims lie), compact
# and thick as the missed nuclei of a whole-cell stain must be, at least 0.6
# typical discs and at most this many (a larger bright patch of background
# is uneven light), and this many times as high above the background as the
# pixels within 3 of it: a nucleus's light falls off at its edge, while a
# rise of the background cut at a grey level stands about twice as high as
# the strip beside the cut. On the DSB 2018 nuclei the missed dim nucleus
# stands 4.6 deviations above the background and 2.9 times its rim; three
# deviations leave the noise alone.
_FAINT = 3.0
_FAINT_LARGEST = 4.0
_FAINT_CONTRAST = 2.5

# A bright nucleus pressed against a dim one in a nuclear stain: the light
# climbs from the dim one's plateau up the bright one's flank with no valley
# between, so the cut by intensity finds no seam, and the pair is one region
# nearly twice the size of the frame's nuclei. In a nucleus at least this
# many times the median nucleus's area, the bright one is its pixels above
# half its height (as every outline here), and what lies below that is a
# nucleus of its own where it is thick (an inscribed radius of half a typical
# radius; the blurred rim around the bright one is a thin ring) and 0.6
# discs large. Not so if the bright part lies buried inside (less than a
# fifth of its outline within 0.35 typical radii of the region's edge): that
# is a bright spot of one nucleus. The dim nucleus is the thick part: the
# rest within half a radius of where it is that thick, so that the bright
# one's rim stays with it. Of the twelve regions this large on the DSB 2018
# nuclei, most are pairs; this parts the two where a bright nucleus lies
# beside a dim one, and on HT29 Hoechst one of thirteen. (Pairs of like
# brightness with no valley between stay as they are.)
_OVERSIZED = 1.8
_NEIGHBOUR_THICKNESS = 0.5
_HALO = 0.35
_CORE_OUTLINE = 0.2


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
    # The complement is taken 4-connected and the nuclei are 8-connected, so
    # every hole is enclosed by one nucleus alone.
    return fill_holes(mask)


def _filled_regions(mask: np.ndarray) -> tuple[np.ndarray, int, list]:
    """The regions of `mask` (8-connected) with their holes filled, numbered
    1 to n in the order of their first pixels, their count and their boxes.

    A hole is enclosed by one region alone (see `_fill_holes`); a region
    inside another's hole becomes part of it, as the filled mask joins them.
    (The engine's passes fill and number a frame faster than the regions
    could be looked at one by one.)
    """
    regions, count = label(_fill_holes(mask), 2)
    return regions, count, find_objects(regions)


def _peaks(
    distance: np.ndarray, region: np.ndarray, depth: float = _SPLIT_DEPTH
) -> tuple[np.ndarray, int]:
    """Seeds of the nuclei in one region: one per peak of its distance map
    that no saddle shallower than the split depth joins to a higher one."""
    from skimage.morphology import local_maxima

    # Most regions are a single nucleus whose distance map has one top,
    # perhaps of a few pixels a step apart; they need no more.
    top = (distance == max_filter(distance, 3)) & region
    if np.count_nonzero(top) < 2:
        return region.astype(np.int32), 1
    near = max_filter(top, 3) & region
    if label(near, 2)[1] < 2:
        return region.astype(np.int32), 1
    # Lowering every peak by the depth and rebuilding the map under the
    # original merges the peaks that no saddle that deep separates into one
    # plateau: one seed per nucleus, whatever the shape of its top.
    level = _reconstruct(np.maximum(distance - depth, 0.0), distance)
    return label(local_maxima(level, connectivity=2) & region, 2)


def _one_region(
    regions: np.ndarray, number: int, window, depth: float = _SPLIT_DEPTH
) -> tuple[np.ndarray, int]:
    """Nuclei of one region in its window: the region's mask numbered 1 to n."""

    region = regions[window] == number
    distance = distance_map(region)
    peaks, count = _peaks(distance, region, depth)
    if count < 2:
        return region.astype(np.int32), 1
    return _flood(distance, peaks, region), count


def _flood(distance: np.ndarray, seeds: np.ndarray, region: np.ndarray) -> np.ndarray:
    """Share a region out between its seeds, downhill on its distance map."""
    grown = flood(-distance, seeds, region)
    # The flooding goes side to side, but a region holds together corner to
    # corner too: a piece hanging on by a corner joins the nucleus it touches.
    if (region & (grown == 0)).any():
        grown = flood(-distance, grown, region, connectivity=2)
    return np.where(region, grown, 0)


def _tiles(shapes: list[tuple[int, int]], width: int) -> tuple[list[tuple[int, int]], tuple]:
    """Corners of windows of the given shapes laid side by side in rows of
    about `width` columns, and the shape of the sheet holding them.

    The windows are laid tallest first, so that each row holds windows of
    about one height and the sheet wastes little: every pass over it costs
    in proportion to its area. (Where a window lies changes nothing of what
    is found in it.)
    """
    corners: list[tuple[int, int]] = [(0, 0)] * len(shapes)
    row, column, height, widest = 0, 0, 0, 0
    for index in sorted(range(len(shapes)), key=lambda i: -shapes[i][0]):
        rows, columns = shapes[index]
        if column and column + columns > width:
            row, column, height = row + height, 0, 0
        corners[index] = (row, column)
        column += columns
        height, widest = max(height, rows), max(widest, column)
    return corners, (row + height, widest)


def _reconstruct(seed: np.ndarray, mask: np.ndarray) -> np.ndarray:
    """The grey reconstruction by dilation of `seed` under `mask` (8-connected),
    as :func:`skimage.morphology.reconstruction` gives it.

    Each pixel rises to the highest value among itself and its eight
    neighbours, never above `mask`, until nothing rises: the engine's raster
    passes and queue, where the general method sorts every pixel of the
    sheet twice. Only maxima and minima of the given values are taken, so the
    result is the same to the bit.
    """
    from ..segmentation import _reconstruct as rebuild

    mask = np.ascontiguousarray(mask, np.float64)
    level = np.minimum(seed, mask, dtype=np.float64)
    rebuild(level, mask)
    return level


def _per_region(sheet: np.ndarray, found: np.ndarray, size: int) -> np.ndarray:
    """How many of the (8-connected) components `found` has in each region
    of `sheet`, each component lying within one region."""

    components, count = label(found, 2)
    region_of = np.zeros(count + 1, np.int64)
    region_of[components[found]] = sheet[found]
    return components, region_of, np.bincount(region_of[1:], minlength=size)


def _split(regions: np.ndarray, depth: float = _SPLIT_DEPTH, boxes=None) -> np.ndarray:
    """Cut touching nuclei apart along the saddles of their distance map
    that are at least `depth` pixels deep."""
    return _split_and_measure(regions, depth, boxes)[0]


def _split_and_measure(
    regions: np.ndarray, depth: float = _SPLIT_DEPTH, boxes=None
) -> tuple[np.ndarray, np.ndarray]:
    """:func:`_split`, and the inscribed radius of every region (0 for those
    the frame's edge cuts, which the sheet does not measure). `boxes`, if
    given, are those ``scipy.ndimage.find_objects(regions)`` gives."""
    from skimage.morphology import local_maxima

    if boxes is None:
        boxes = find_objects(regions)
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
    # A pixel of a tile lies as far from its window's corner as from the
    # tile's: the frame's place of a tile's pixel is its own plus this.
    shift = np.zeros((size, 2), np.int64)
    for number, (row, column), (rows, columns) in zip(tiled, corners, shapes):
        place = np.s_[row : row + rows, column : column + columns]
        window = regions[windows[number]]
        sheet[place] = np.where(window == number, number, 0)
        places[number] = place
        shift[number] = windows[number][0].start - row, windows[number][1].start - column

    parts = np.ones(size, np.int64)
    parts[0] = 0
    result = np.zeros(sheet_shape, np.int64)  # region-local numbers 1..n
    inside = sheet > 0
    distance = distance_map(inside)
    top = (distance == max_filter(distance, 3)) & inside
    near = max_filter(top, 3) & inside
    _, _, tops = _per_region(sheet, near, size)
    highest = np.zeros(size)
    np.maximum.at(highest, sheet[inside], distance[inside])
    # Regions whose distance map has several tops are looked at closer. The
    # ones too thin to rise above the split depth anywhere have a flat
    # rebuilt map, whose maxima depend on what surrounds it: done alone.
    several = tops >= 2
    thin = several & (highest <= depth)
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
        level = _reconstruct(np.maximum(height - depth, 0.0), height)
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
        local[number], parts[number] = _one_region(regions, number, windows[number], depth)
    offset = np.cumsum(parts) - parts  # numbers before each region's first
    out = np.zeros(regions.shape, np.int32)
    # The pieces on the sheet go back to the frame all at once.
    on_sheet = np.zeros(size, bool)
    on_sheet[tiled] = True
    on_sheet[list(local)] = False
    rows, columns = np.nonzero((result > 0) & on_sheet[sheet])
    number = sheet[rows, columns]
    out[rows + shift[number, 0], columns + shift[number, 1]] = (
        result[rows, columns] + offset[number]
    )
    for number, parts_ in local.items():
        out[windows[number]] += np.where(parts_ > 0, parts_ + offset[number], 0).astype(np.int32)
    return out, highest


def _typical_radius(heights: np.ndarray) -> float:
    """The median inscribed radius of the regions measured (those above 0)."""
    measured = heights[heights > 0]
    return float(np.median(measured)) if measured.size else 0.0


def _inscribed_radii(regions: np.ndarray) -> np.ndarray:
    """The largest distance to the outside in each region, 1 to n."""
    from scipy import ndimage

    count = int(regions.max())
    if count == 0:
        return np.zeros(0)
    distance = distance_map(regions > 0)
    return np.asarray(ndimage.maximum(distance, regions, np.arange(1, count + 1)), float)


def _background(image: np.ndarray, labels: np.ndarray) -> float:
    """The grey level of the background: the median of class 0, else the darkest pixel."""
    outside = image[labels == 0]
    return median(outside) if outside.size else float(image.min())


def _solidities(number: np.ndarray, rows: np.ndarray, columns: np.ndarray, size: int):
    """The share of its convex hull that each number fills (0 to `size` - 1,
    from its pixels' numbers and places; 0 without pixels), the hull taken
    round the squares of its pixels."""
    hull = square_hull_areas(number, rows, columns, size)
    area = np.bincount(number, minlength=size)
    return np.where(hull > 0, area / np.where(hull > 0, hull, 1.0), 0.0)


def _border_pairs(grown: np.ndarray, *images: np.ndarray):
    """The side-by-side pixel pairs of different pieces: their two pieces, and
    the values of each image at both pixels."""
    a, b, values = [], [], [[[], []] for _ in images]
    for first, second in ((np.s_[:, :-1], np.s_[:, 1:]), (np.s_[:-1, :], np.s_[1:, :])):
        one, other = grown[first], grown[second]
        border = (one != other) & (one > 0) & (other > 0)
        a.append(one[border])
        b.append(other[border])
        for image, (at_one, at_other) in zip(images, values):
            at_one.append(image[first][border])
            at_other.append(image[second][border])
    values = [(np.concatenate(x), np.concatenate(y)) for x, y in values]
    return np.concatenate(a), np.concatenate(b), values


def _merge_pieces(
    grown: np.ndarray,
    owner: np.ndarray,
    smooth: np.ndarray,
    base: float,
    rules: tuple[np.ndarray, np.ndarray, np.ndarray],
    sizes: tuple[float, float],
    stricter=None,
) -> np.ndarray:
    """Join neighbouring pieces that no clear valley parts, the worst parted
    first.

    `grown` numbers the pieces of many regions, which do not touch; `owner`
    gives the region of each piece number. `rules` is, per region, (the
    depth it needs; whether that need is relaxed for large pairs; the
    least the relaxed need may fall to):
    relaxed, pairs that together pass `_LARGE` discs need less depth, in
    proportion, down to half. `sizes` is (the smallest piece kept, the area
    of a disc). A piece
    smaller than the first joins the neighbour it is least parted from,
    before anything else in its region. Each round joins every pair it can
    that shares no piece with a worse pair, and then looks again. When no
    pair is left to join, `stricter`, if given, is called with the regions
    whose shallowest valley left is under `_VALLEY_CONVEX` and may make their
    rules stricter (in place, returning True): then the joining goes on.
    """

    need, relaxed, floor = rules
    smallest, disc = sizes
    n = int(grown.max())
    # The outermost pixels of a region are dimmed by the blur of its edge: a
    # border is judged on its inner pixels where it has any.
    within = inner(grown > 0)
    a, b, ((inner_a, inner_b), (grey_a, grey_b)) = _border_pairs(grown, within, smooth)
    grey_all, inner_all = (grey_a + grey_b) / 2, inner_a & inner_b
    # Joining only ever removes borders, and a joined piece's peak and area
    # follow from its parts': all is measured once, then renumbered.
    # (Only the pieces' own pixels: the peak of 0, no piece, is never read.)
    where = np.flatnonzero(grown)
    peak = np.zeros(n + 1)
    np.maximum.at(peak, grown.ravel()[where], smooth.ravel()[where])
    area = bincount(grown, minlength=n + 1).astype(np.float64)
    now = np.arange(n + 1)  # what each piece number has become
    while True:
        na, nb = now[a], now[b]
        apart = na != nb
        if not apart.any():
            return now[grown].astype(grown.dtype)
        na, nb = na[apart], nb[apart]
        low, high = np.minimum(na, nb), np.maximum(na, nb)
        pairs, which = np.unique(low * (n + 1) + high, return_inverse=True)
        grey, judged = grey_all[apart], inner_all[apart]
        judged = judged | (np.bincount(which, judged, minlength=pairs.size)[which] == 0)
        # The level under which 80 % of each border's judged pixels lie.
        which, grey = which[judged], grey[judged]
        order = np.lexsort((grey, which))
        counts = np.bincount(which, minlength=pairs.size)
        starts = np.cumsum(counts) - counts
        level = grey[order][starts + np.floor(_BORDER_RANK * (counts - 1)).astype(np.int64)]
        first, second = np.divmod(pairs, n + 1)
        dimmer = np.minimum(peak[first], peak[second])
        depth = (dimmer - level) / np.maximum(dimmer - base, 1e-12)
        region = owner[first]
        wanted = need[region].copy()
        easier = relaxed[region]
        together = (area[first] + area[second])[easier]
        wanted[easier] = np.maximum(
            wanted[easier] * np.clip(_LARGE * disc / together, 0.5, 1.0), floor[region][easier]
        )
        small = np.minimum(area[first], area[second]) < smallest
        # In a region with a piece too small, only those join this round.
        with_small = np.zeros(need.size, bool)
        with_small[region[small]] = True
        margin = depth - wanted
        join = np.flatnonzero(np.where(with_small[region], small, margin < 0))
        if join.size == 0:
            weakest = np.full(need.size, np.inf)
            np.minimum.at(weakest, region, depth)
            shallow = np.flatnonzero(weakest < _VALLEY_CONVEX)
            if stricter is None or not shallow.size or not stricter(shallow):
                return now[grown].astype(grown.dtype)
            stricter = None
            continue
        key = np.where(small, depth - 2.0, margin)[join]
        join = join[np.argsort(key, kind="stable")]
        # The pairs are chosen one by one on plain lists (NumPy's scalars
        # cost several times more); no piece joins twice in a round, so the
        # joined pieces' peaks and areas are then taken all at once.
        touched = bytearray(n + 1)
        keeps, gones = [], []
        for keep, gone in zip(first[join].tolist(), second[join].tolist()):
            if touched[keep] or touched[gone]:
                continue
            touched[keep] = touched[gone] = 1
            keeps.append(keep)
            gones.append(gone)
        target = np.arange(n + 1)
        target[gones] = keeps
        peak[keeps] = np.maximum(peak[keeps], peak[gones])
        area[keeps] += area[gones]
        now = target[now]


def _seeds(sheet: np.ndarray, lifted: np.ndarray, reach: float) -> tuple[np.ndarray, np.ndarray]:
    """Seeds of the nuclei of every region of `sheet`, numbered across the
    sheet: the local maxima of `lifted` (the intensity, -inf outside), the
    brightest first, each kept if no brighter seed of its region kept lies
    within `reach`; and how many each region kept."""

    inside = sheet > 0
    # Maxima over 5 x 5 pixels: a point of a slope that tops its eight
    # neighbours alone is a speck of noise, no centre.
    # (The grey levels are those of a float32 image, so the filter may run
    # in float32 and find the same maxima, faster.)
    lifted32 = lifted.astype(np.float32)
    tops, count = label(inside & (lifted32 >= max_filter(lifted32, 5)), 2)
    kept = np.zeros(int(sheet.max()) + 1, np.int64)
    if count == 0:
        return np.zeros(sheet.shape, np.int32), kept
    # One point per top (a plateau of the smoothed grey levels is rare, and
    # any of its points does): its first in the sheet's order.
    flat = np.flatnonzero(tops)
    _, first = np.unique(tops.ravel()[flat], return_index=True)
    where = np.stack(np.unravel_index(flat[first], tops.shape), axis=1)
    region = sheet[tuple(where.T)]
    # Brightest first within each region.
    order = np.lexsort((-lifted[tuple(where.T)], region))
    keep = np.zeros(count + 1, bool)
    starts = np.flatnonzero(np.r_[True, region[order][1:] != region[order][:-1]])
    # (On plain lists: a few thousand tops, each against the few kept.)
    points = [tuple(point) for point in where.tolist()]
    limit = reach**2
    tops_in_order, region_in_order = order.tolist(), region[order].tolist()
    bounds = np.r_[starts, order.size].tolist()
    for first, last in zip(bounds[:-1], bounds[1:]):
        if last - first < 2:
            continue  # one top: nothing to cut
        chosen = [tops_in_order[first]]
        places = [points[chosen[0]]]
        for top in tops_in_order[first + 1 : last]:
            row, column = points[top]
            for other_row, other_column in places:
                if (row - other_row) ** 2 + (column - other_column) ** 2 < limit:
                    break
            else:
                chosen.append(top)
                places.append((row, column))
        if len(chosen) >= 2:
            keep[np.array(chosen) + 1] = True
            kept[region_in_order[first]] = len(chosen)
    number = np.where(keep, np.cumsum(keep), 0).astype(np.int32)
    return number[tops], kept


def _cut_by_intensity(
    pieces: np.ndarray,
    smooth: np.ndarray,
    base: float,
    radius: float,
    min_area: float,
    reach: float = _SEED_DISTANCE,
    blobs_after: int | None = None,
) -> tuple[np.ndarray, np.ndarray]:
    """Cut each piece further where its intensity shows several nuclei, from
    seeds at least `reach` typical radii apart; the new nuclei are numbered
    after the others. Also gives the piece each number came from. Pieces
    numbered after `blobs_after`, if given, are blobs looked for in the
    cytoplasm (see `_keep_blobs`)."""

    disc = np.pi * radius**2
    smallest = max(min_area, _PIECE * disc, 1.0)
    area = np.bincount(pieces[pieces > 0], minlength=int(pieces.max()) + 1)
    boxes = find_objects(pieces)
    # Pieces too small to hold two nuclei are left alone.
    numbers = [n for n, box in enumerate(boxes, start=1) if box and area[n] >= 2 * smallest]
    source = np.arange(int(pieces.max()) + 1)
    if not numbers:
        return pieces, source
    # As in the shape cut, each piece is looked at in its own window, all laid
    # side by side on one sheet with a rim of background around each, so that
    # the seeds and the flooding of all take one call each.
    windows = {}
    for n in numbers:
        box = boxes[n - 1]
        windows[n] = tuple(
            slice(max(0, b.start - 1), min(m, b.stop + 1)) for b, m in zip(box, pieces.shape)
        )
    shapes = [tuple(w.stop - w.start + 2 for w in windows[n]) for n in numbers]
    corners, sheet_shape = _tiles(shapes, max(pieces.shape[1], 256))
    sheet = np.zeros(sheet_shape, np.int32)
    grey = np.zeros(sheet_shape)
    # Where each pixel of the sheet lies in the frame (as a flat index).
    origin = np.zeros(sheet_shape, np.int64)
    places = {}
    for number, (row, column), (rows, columns) in zip(numbers, corners, shapes):
        place = np.s_[row + 1 : row + rows - 1, column + 1 : column + columns - 1]
        window = windows[number]
        sheet[place] = np.where(pieces[window] == number, number, 0)
        grey[place] = smooth[window]
        origin[place] = np.arange(window[0].start, window[0].stop)[:, None] * pieces.shape[
            1
        ] + np.arange(window[1].start, window[1].stop)
        places[number] = place
    inside = sheet > 0
    lifted = np.where(inside, grey, -np.inf)
    seeds, kept = _seeds(sheet, lifted, reach * radius)
    if not (kept >= 2).any():
        return pieces, source
    # Flooding the inverted intensity from the seeds meets in the valleys.
    # The pieces of one seed count go alone: `inside` holds them all.
    cut = np.isin(sheet, np.flatnonzero(kept >= 2)) if (kept >= 2).sum() < len(numbers) else inside
    grown = flood(-grey, seeds, cut, connectivity=2)
    # Each piece of the sheet belongs to the region of its seed.
    owner = np.zeros(int(seeds.max()) + 1, np.int64)
    owner[seeds[seeds > 0]] = sheet[seeds > 0]
    need = np.full(int(sheet.max()) + 1, _VALLEY)
    relaxed = np.ones(need.size, bool)
    floor = np.zeros(need.size)
    sizes = (smallest, disc)
    strict, clumps = [], set()

    def stricter(shallow):
        # In a convex region what is still apart is judged again, more
        # strictly; measured only where it matters, as it takes longer.
        looked = [int(n) for n in shallow if n not in clumps]
        # Each region's pixels from its own window (where it lies does not
        # change its hull's area).
        found = [np.nonzero(sheet[places[n]] == n) for n in looked]
        rows = np.concatenate([r for r, _ in found] + [np.zeros(0, np.intp)])
        columns = np.concatenate([c for _, c in found] + [np.zeros(0, np.intp)])
        number = np.repeat(np.array(looked, np.int64), [r.size for r, _ in found])
        solid = _solidities(number, rows, columns, need.size)
        convex = [n for n in looked if solid[n] >= _CONVEX]
        need[convex] = _VALLEY_CONVEX
        # A convex region of a few discs may be one large nucleus as well as
        # two; one of a colony's size is nuclei packed into a round.
        relaxed[convex] = area[convex] >= _COLONY * disc
        floor[convex] = _VALLEY
        strict.extend(convex)
        return bool(convex)

    joined = _merge_pieces(grown, owner, grey, base, (need, relaxed, floor), sizes, stricter)
    # But a convex region that a valley still parts by the strict rule holds
    # two nuclei or more whatever its outline: its shape no longer speaks
    # for one nucleus, so all its valleys are judged again as elsewhere. (On
    # BBBC014 two nuclei pressed into an oval beside a third part by 0.12,
    # the third from them by 0.16.) Not so in a blob, whose pieces must each
    # pass for a nucleus on their own: a dim cell's blob cut along a seam of
    # its cytoplasm would lose both halves.
    if strict:
        left = np.bincount(owner[np.unique(joined[joined > 0])], minlength=need.size)
        clumps.update(
            n for n in strict if left[n] >= 2 and (blobs_after is None or n <= blobs_after)
        )
    if clumps:
        # Regions are joined apart from one another: these are done again
        # alone.
        again = list(clumps)
        need[again], relaxed[again], floor[again] = _VALLEY, True, 0.0
        mine = np.isin(sheet, again)
        redone = _merge_pieces(
            np.where(mine, grown, 0), owner, grey, base, (need, relaxed, floor), sizes, stricter
        )
        joined = np.where(mine, redone, joined)
    grown = joined
    # In each region the first piece keeps the region's number and the
    # others are numbered after every piece, region by region.
    flooded = grown > 0
    span = int(grown.max()) + 1
    pairs = np.unique(sheet[flooded].astype(np.int64) * span + grown[flooded])
    region, piece = np.divmod(pairs, span)
    first = np.r_[True, region[1:] != region[:-1]]
    new = ~first & (np.bincount(region, minlength=need.size)[region] >= 2)
    renumber = np.zeros(span, np.int64)
    renumber[piece[first]] = region[first]
    renumber[piece[new]] = int(pieces.max()) + 1 + np.arange(np.count_nonzero(new))
    out = pieces.copy()
    out.ravel()[origin[flooded]] = renumber[grown[flooded]]
    return out, np.concatenate([source, region[new]])


def _otsu_per_label(values: np.ndarray, number: np.ndarray, least: float) -> np.ndarray:
    """The Otsu threshold of the grey levels `values` of each label `number`
    (1 to n; over 256 bins from the label's darkest to its brightest, as
    :func:`skimage.filters.threshold_otsu` takes them), indexed by label;
    +inf for labels of fewer than `least` pixels and flat ones. The pixels
    come flat, only those of the labels: the rest of the frame plays no part."""

    count = int(number.max()) if number.size else 0
    threshold = np.full(count + 1, np.inf)
    if count == 0:
        return threshold
    from ..segmentation import _histograms

    number = np.ascontiguousarray(number, np.int64)
    values = np.ascontiguousarray(values, np.float64)
    # Each label's least and largest value, and its 256 bins between them
    # ((value - least) / span * 256, truncated), in one pass.
    low, high = np.empty(count + 1), np.empty(count + 1)
    counts = np.empty((count + 1) * 256, np.int64)
    _histograms(values, number, low, high, counts)
    counts = counts.reshape(-1, 256)
    span = np.where(high > low, high - low, 1.0)
    centres = low[:, None] + (np.arange(256) + 0.5)[None, :] * span[:, None] / 256
    # Otsu: the cut between bins that maximises the between-class variance.
    weight1 = np.cumsum(counts, axis=1)
    weight2 = weight1[:, -1:] - weight1
    mass1 = np.cumsum(counts * centres, axis=1)
    mass2 = mass1[:, -1:] - mass1
    with np.errstate(divide="ignore", invalid="ignore"):
        between = weight1 * weight2 * (mass1 / weight1 - mass2 / weight2) ** 2
    between = np.nan_to_num(between[:, :-1], nan=-1.0)
    best = np.argmax(between, axis=1)
    threshold = centres[np.arange(count + 1), best]
    usable = (weight1[:, -1] >= least) & (high > low)
    usable[0] = False
    threshold[~usable] = np.inf
    return threshold


def _blob_candidates(
    labels: np.ndarray,
    nuclei: np.ndarray,
    smooth: np.ndarray,
    base: float,
    radius: float,
    least: float,
) -> tuple[np.ndarray, np.ndarray, float]:
    """The first step towards the nuclei the classes took for cytoplasm: in
    each patch of foreground, its pixels of class 1 or 2 away from every
    nucleus that pass their Otsu threshold, as blobs numbered 1 to n of at
    least `least` pixels and 0.6 typical discs that outshine their rim
    `_BLOB_CONTRAST_WHOLE` times; the patches (numbered); and the typical
    radius, measured on the blobs if it was 0 (no nuclei)."""
    patches, count = label((labels > 0) | (nuclei > 0), 1)
    if count == 0:
        return np.zeros(labels.shape, np.int32), patches, radius
    margin = max(1, int(round(_BLOB_MARGIN * radius))) if radius else 1
    free = (labels > 0) & ~max_filter(nuclei > 0, 2 * margin + 1)
    where = np.flatnonzero(free)
    number, grey = patches.ravel()[where], smooth.ravel()[where]
    found = np.zeros(labels.shape, bool)
    found.ravel()[where[grey > _otsu_per_label(grey, number, 2 * least)[number]]] = True
    found = _fill_holes(found) & free
    parts, count = label(found, 2)
    # Only blobs that could hold a nucleus are looked at closer (and cut).
    area, patch_of, contrast = _rim_contrast(parts, patches, nuclei, smooth, base)
    keep = (area >= least) & (contrast >= _BLOB_CONTRAST_WHOLE)
    # Without nuclei, the typical radius is measured on the blobs that pass
    # for nuclei whole (not, say, the inside of a patch brighter than its
    # blurred edge).
    if not radius:
        alike = keep & (area <= _BLOB_SHARE * bincount(patches)[patch_of])
        if alike.any():
            radius = _typical_radius(_inscribed_radii(parts)[alike[1:]])
    keep &= area >= _PIECE * np.pi * radius**2
    return take(np.where(keep, np.cumsum(keep), 0), parts), patches, radius


def _rim_contrast(
    parts: np.ndarray, patches: np.ndarray, nuclei: np.ndarray, smooth: np.ndarray, base: float
) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Per blob of `parts` (numbered 1 to n): its area, its patch, and its
    height above the background over that of its rim.

    The rim of a blob is the pixels of its patch within _BLOB_RIM pixels of
    it, but for nuclei and itself; bright or not, as the bright side of a
    patch's Otsu split always outshines the dim side, while a nucleus
    outshines all around it. A pixel near several blobs counts for the one
    of highest number.
    """

    from ..segmentation import _blob_sums

    count = int(parts.max())
    # Only the pixels near a blob matter: they are summed from the frames in
    # one pass. (The maxima of 16-bit numbers run several times faster.)
    narrow = parts.astype(np.int16) if count <= np.iinfo(np.int16).max else parts
    near = max_filter(narrow, 2 * _BLOB_RIM + 1)
    frame = np.ascontiguousarray

    area, patch_of, rim_area = (np.empty(count + 1, np.int64) for _ in range(3))
    total, rim_sum = np.empty(count + 1), np.empty(count + 1)
    _blob_sums(
        near,
        frame(parts, np.int32),
        frame(patches, np.int32),
        frame(nuclei, np.int32),
        frame(smooth, np.float32),
        area,
        total,
        patch_of,
        rim_area,
        rim_sum,
    )
    height = total / np.maximum(area, 1) - base
    rim_height = rim_sum / np.maximum(rim_area, 1) - base
    # A rim as dark as the background is outshone by any blob above it.
    dark = rim_height <= 0
    contrast = np.where(
        dark, np.where(height > 0, np.inf, 0.0), height / np.where(dark, 1, rim_height)
    )
    contrast[(rim_area == 0) | (np.arange(count + 1) == 0)] = 0.0
    return area, patch_of, contrast


def _keep_blobs(
    parts: np.ndarray,
    patches: np.ndarray,
    nuclei: np.ndarray,
    smooth: np.ndarray,
    base: float,
    radius: float,
    least: float,
) -> np.ndarray:
    """The blobs (cut apart as need be) that pass for nuclei, numbered 1 to n:
    at least `least` pixels and 0.6 typical discs, compact, thick, at most
    half of their patch, and clearly brighter than their rim."""

    blobs = np.zeros(parts.shape, np.int32)
    count = int(parts.max())
    if not count:
        return blobs
    least = max(least, _PIECE * np.pi * radius**2)
    area, patch_of, contrast = _rim_contrast(parts, patches, nuclei, smooth, base)
    plausible = (
        (area >= least)
        & (area <= _BLOB_SHARE * bincount(patches)[patch_of])
        & (contrast >= _BLOB_CONTRAST)
    )
    plausible[0] = False
    # Thickness: the inscribed radius, of all the plausible blobs at once on a
    # sheet of their windows (each with a rim of background).
    numbers = np.flatnonzero(plausible)
    if not numbers.size:
        return blobs
    boxes = find_objects(parts)
    shapes = [tuple(b.stop - b.start + 2 for b in boxes[n - 1]) for n in numbers]
    corners, sheet_shape = _tiles(shapes, max(parts.shape[1], 256))
    sheet = np.zeros(sheet_shape, np.int32)
    for number, (row, column), (rows, columns) in zip(numbers, corners, shapes):
        window = parts[boxes[number - 1]]
        sheet[row + 1 : row + rows - 1, column + 1 : column + columns - 1] = np.where(
            window == number, number, 0
        )
    thickness = np.zeros(count + 1)
    inside = np.flatnonzero(sheet)
    depth = distance_map(sheet > 0).ravel()[inside]
    np.maximum.at(thickness, sheet.ravel()[inside], depth)
    thick = np.zeros(count + 1, bool)
    thick[numbers[thickness[numbers] >= _BLOB_THICKNESS * radius]] = True
    rows, columns = np.nonzero(thick[sheet])
    number = sheet[rows, columns]
    keep = thick & (_solidities(number, rows, columns, count + 1) >= _BLOB_SOLIDITY)
    return take(np.where(keep, np.cumsum(keep), 0), parts)


def _nuclei(
    labels: np.ndarray,
    image: np.ndarray | None,
    min_area: float,
    fill_holes: bool,
    split_nuclei: bool,
    declump: str,
    dim_nuclei: bool,
    depth: float = _SPLIT_DEPTH,
    reach: float = _SEED_DISTANCE,
    found: dict[str, Any] | None = None,
    measure: bool = False,
) -> np.ndarray:
    """The nuclei of an image of classes (see `objects`). `found`, if given,
    receives the smoothed grey levels, the background and the typical radius
    the cuts used (with `image`, always if `measure`), and
    the patches of foreground where the dim nuclei were looked for."""
    mask = labels == 2
    boxes = None  # of every region, when known
    if fill_holes:
        regions, count, boxes = _filled_regions(mask)
    else:
        regions, count = label(mask, 2)
    if min_area > 0 and count:
        keep = bincount(regions) >= min_area
        keep[0] = False
        # Renumber the regions kept 1, 2, ... and the others 0.
        regions = take(np.where(keep, np.cumsum(keep), 0), regions)
        if boxes is not None:
            boxes = [box for box, kept in zip(boxes, keep[1:]) if kept]
    by_intensity = image is not None and split_nuclei and declump == "intensity"
    if not (by_intensity or ((dim_nuclei or measure) and image is not None)):
        if split_nuclei and regions.max():
            regions = _split(regions, depth, boxes)
        return regions.astype(np.int32, copy=False)

    regions = regions.astype(np.int32, copy=False)
    pieces, radius = regions, 0.0
    if regions.max():
        if split_nuclei:
            pieces, heights = _split_and_measure(regions, depth, boxes)
        # The shape cut measures the regions the frame's edge leaves whole.
        if not split_nuclei or not heights.any():
            heights = _inscribed_radii(regions)
        radius = _typical_radius(heights)
    base = _background(image, labels)
    # (Three standard deviations of the kernel are plenty at this scale.)
    # The filter works in doubles whatever it is given, so grey levels of 8
    # or 16 bits, which float32 holds exactly, go in as they are.
    exact = image.dtype.kind in "ui" and image.dtype.itemsize <= 2
    smooth = gaussian(
        image if exact else image.astype(np.float32), max(1.0, _SMOOTH * radius), truncate=3.0
    )
    if found is not None:
        found.update(smooth=smooth, base=base, radius=radius)
    least = max(min_area, 1.0)
    known = int(pieces.max())
    blobs = patches = None
    if dim_nuclei:
        blobs, patches, radius = _blob_candidates(labels, pieces, smooth, base, radius, least)
        if found is not None:
            # The patches of foreground are those of the cells too: the
            # nuclei found from here on lie within the foreground.
            found.update(patches=patches)
        if not blobs.max():
            blobs = None
        elif split_nuclei and not by_intensity:
            blobs = _split(blobs, depth)
        elif by_intensity:
            # The blobs are cut with the nuclei, in one go.
            pieces = np.where(blobs > 0, blobs + known, pieces)
    if by_intensity and pieces.max():
        pieces, source = _cut_by_intensity(
            pieces, smooth, base, radius, min_area, reach, None if blobs is None else known
        )
        if blobs is not None:
            # Back apart: what came from a blob, numbered 1, 2, ..., and the
            # nuclei, numbered as the classes' ones and their cut pieces.
            from_blob = source > known
            blob_number = np.where(from_blob, np.cumsum(from_blob), 0).astype(np.int32)
            nucleus_number = np.where(from_blob, 0, np.cumsum(~from_blob) - 1).astype(np.int32)
            blobs = take(blob_number, pieces)
            pieces = take(nucleus_number, pieces)
    if blobs is not None:
        blobs = _keep_blobs(blobs, patches, pieces, smooth, base, radius, least)
        pieces = np.where(blobs > 0, blobs + pieces.max(), pieces)
    return pieces.astype(np.int32, copy=False)


def _thick_and_convex(blob: np.ndarray, radius: float, solidity: float) -> bool:
    """Whether one blob (a mask) is as thick as a missed nucleus must be and
    fills at least `solidity` of its hull (taken round its pixels' squares)."""

    blob = np.pad(blob, 1)
    if distance_map(blob).max() < _BLOB_THICKNESS * radius:
        return False
    rows, columns = np.nonzero(blob)
    return bool(_solidities(np.ones(rows.size, np.int64), rows, columns, 2)[1] >= solidity)


def _dark_nuclei(
    labels: np.ndarray,
    nuclei: np.ndarray,
    smooth: np.ndarray,
    base: float,
    radius: float,
    min_area: float,
) -> tuple[np.ndarray, np.ndarray]:
    """`nuclei` and, numbered after them, the nuclei darker than the
    cytoplasm around them (see `_DARK_SMOOTH`); and the height of each new
    one's ring (the median of its rays' highest points)."""
    from ..segmentation import _ray_tops

    count = int(nuclei.max())
    none = np.zeros(0)
    if not radius:
        return nuclei, none
    foreground = _fill_holes((labels > 0) | (nuclei > 0))
    # The dark centres are looked for at half the resolution, four times
    # cheaper and as sure at the scale of a nucleus.
    coarse = gaussian(smooth[::2, ::2], 0.5 * _DARK_SMOOTH * radius, truncate=3.0)
    inside = foreground[::2, ::2]
    size = 2 * int(round(0.5 * radius)) + 1
    lowest = -max_filter(np.where(inside, -coarse, -np.inf).astype(np.float32), size)
    centre_rows, centre_columns = np.nonzero((coarse <= lowest) & inside)
    centre_rows, centre_columns = 2 * centre_rows, 2 * centre_columns
    free = nuclei[centre_rows, centre_columns] == 0
    centre_rows, centre_columns = centre_rows[free], centre_columns[free]
    if not centre_rows.size:
        return nuclei, none
    reach = int(np.ceil(_DARK_REACH * radius))
    steps = np.arange(reach + 1, dtype=np.float64)
    angles = np.linspace(0.0, 2.0 * np.pi, _DARK_RAYS, endpoint=False)
    # The rays of every centre (rays x steps of offsets), walked in one
    # native pass: each ends where it leaves the foreground (or the frame),
    # and its top is the highest light from half a radius out.
    ray_rows = np.rint(np.sin(angles)[:, None] * steps).astype(np.int64)
    ray_columns = np.rint(np.cos(angles)[:, None] * steps).astype(np.int64)
    top = np.empty((centre_rows.size, _DARK_RAYS), np.float32)
    _ray_tops(
        np.ascontiguousarray(foreground),
        np.ascontiguousarray(smooth, np.float32),
        centre_rows.astype(np.int64),
        centre_columns.astype(np.int64),
        ray_rows,
        ray_columns,
        steps >= _BLOB_MARGIN * radius,
        top,
    )
    ends = np.isfinite(top)
    level = smooth[centre_rows, centre_columns].astype(np.float64)
    # The median of each centre's rays that end, from one sort: the rays
    # that do not (at -inf) come first.
    reached = np.count_nonzero(ends, axis=1)
    ordered = np.sort(top, axis=1)
    middle = _DARK_RAYS - reached + np.maximum(reached - 1, 0) // 2
    upper = _DARK_RAYS - reached + reached // 2
    picked = np.arange(top.shape[0])
    ring = np.where(
        reached > 0,
        0.5 * (ordered[picked, middle] + ordered[picked, np.minimum(upper, _DARK_RAYS - 1)]),
        np.inf,
    )
    rises = top - level[:, None] >= _DARK_RISE * (ring - base)[:, None]
    enclosed = (
        (reached >= _DARK_ENCLOSED * _DARK_RAYS)
        & (np.count_nonzero(rises, axis=1) >= _DARK_ENCLOSED * _DARK_RAYS)
        & (level - base >= _DARK_LOWEST * (ring - base))
    )
    # The lower quartile of each centre's rays that rise, as np.percentile
    # takes it, from one sort: those that do not (at +inf) come last.
    risen = np.sort(np.where(rises, top, np.inf), axis=1)
    at = _DARK_QUARTILE / 100 * (np.maximum(np.count_nonzero(rises, axis=1), 1) - 1)
    low = np.floor(at).astype(np.int64)
    high = np.minimum(low + 1, _DARK_RAYS - 1)
    below, above = risen[picked, low], risen[picked, high]
    quartile = below + (at - low) * np.where(at > low, above - below, 0.0)
    smallest = max(min_area, _PIECE * np.pi * radius**2, 1.0)
    largest = _DARK_LARGEST * np.pi * radius**2
    out = nuclei.copy()
    last = count
    heights = []
    tried = np.zeros(labels.shape, bool)
    # The darkest first: a centre that falls in a nucleus found is passed by.
    for k in np.flatnonzero(enclosed)[np.argsort(level[enclosed], kind="stable")].tolist():
        row, column = int(centre_rows[k]), int(centre_columns[k])
        if out[row, column] or tried[row, column]:
            continue
        edge = level[k] + 0.5 * (quartile[k] - level[k])
        top_row, left = max(0, row - reach), max(0, column - reach)
        box = (slice(top_row, row + reach + 1), slice(left, column + reach + 1))
        below = (smooth[box] <= edge) & foreground[box] & (out[box] == 0)
        parts = label(below, 1)[0]
        if not parts[row - top_row, column - left]:
            continue
        mine = parts == parts[row - top_row, column - left]
        # The other centres of a dark patch judged already (but for the
        # darkest) would find it again.
        tried[box] |= mine
        # Bright specks inside a dark nucleus are part of it, as are the
        # pixels it closes in with the nuclei beside it.
        mine = _fill_holes(mine | (out[box] > 0)) & (out[box] == 0)
        # A dark patch that runs out of the rays' reach is no nucleus.
        if mine[0].any() or mine[-1].any() or mine[:, 0].any() or mine[:, -1].any():
            continue
        area = np.count_nonzero(mine)
        if not smallest <= area <= largest:
            continue
        if not _thick_and_convex(mine, radius, _DARK_SOLIDITY):
            continue
        last += 1
        out[box][mine] = last
        heights.append(ring[k])
    return out, np.array(heights)


def _lit_dark_nuclei(
    image: np.ndarray, nuclei: np.ndarray, first: int, heights: np.ndarray, radius: float
) -> np.ndarray:
    """`image` (as floats) with each nucleus numbered from `first` on lit up
    to its ring's height (`heights`, in order), fading to nothing 2
    typical radii out (see `_DARK_GLOW`)."""

    lit = image.astype(np.float64)
    glow = _DARK_GLOW * radius
    span = int(np.ceil(glow))
    rows, columns = nuclei.shape
    boxes = find_objects(nuclei)[first - 1 :]
    for height, box in zip(heights.tolist(), boxes):
        number = first
        first += 1
        if box is None:
            continue
        window = (
            slice(max(0, box[0].start - span), min(rows, box[0].stop + span)),
            slice(max(0, box[1].start - span), min(columns, box[1].stop + span)),
        )
        distance = distance_map(nuclei[window] != number)
        cone = height * np.clip(1.0 - distance / glow, 0.0, None)
        np.maximum(lit[window], cone, out=lit[window])
    return lit


def _faint_nuclei(
    labels: np.ndarray,
    nuclei: np.ndarray,
    smooth: np.ndarray,
    base: float,
    radius: float,
    min_area: float,
) -> np.ndarray:
    """`nuclei` and, numbered after them, the nuclei the classes left as
    background (see `_FAINT`): blobs of class 0 clearly above the noise,
    compact, thick and nucleus-sized."""

    outside = labels == 0
    if not radius or not outside.any():
        return nuclei
    grey = smooth[outside]
    middle = float(np.median(grey))
    spread = 1.4826 * float(np.median(np.abs(grey - np.float32(middle))))
    if not spread > 0:
        return nuclei
    margin = max(1, int(round(_BLOB_MARGIN * radius)))
    free = outside & ~max_filter(labels > 0, 2 * margin + 1)
    bright = _fill_holes(free & (smooth >= middle + _FAINT * spread)) & free
    parts, count = label(bright, 2)
    if not count:
        return nuclei
    disc = np.pi * radius**2
    area = np.bincount(parts.ravel(), minlength=count + 1)
    sized = (area >= max(min_area, _PIECE * disc, 1.0)) & (area <= _FAINT_LARGEST * disc)
    sized[0] = False
    if not sized.any():
        return nuclei
    parts = np.where(sized, np.cumsum(sized), 0).astype(np.int32)[parts]
    _, _, contrast = _rim_contrast(parts, outside.astype(np.int32), nuclei, smooth, middle)
    keep = contrast >= _FAINT_CONTRAST
    keep[0] = False
    # The few blobs left are measured in their own windows: the distance map
    # of the whole frame would cost more than all the rest.
    for number, box in enumerate(find_objects(parts), start=1):
        if not keep[number]:
            continue
        keep[number] = _thick_and_convex(parts[box] == number, radius, _BLOB_SOLIDITY)
    parts = take(np.where(keep, np.cumsum(keep), 0), parts)
    # The blob reaches down to the noise; the nucleus, as every other, to
    # half its height (a bright one the classes missed has a wide blurred
    # rim above the noise).
    parts[smooth < _half_heights(parts, smooth, base)[parts]] = 0
    return np.where(parts > 0, parts + int(nuclei.max()), nuclei).astype(np.int32)


def _half_heights(nuclei: np.ndarray, smooth: np.ndarray, base: float) -> np.ndarray:
    """Per nucleus (0 to n), the grey level half-way from `base` to its top:
    its 95th percentile of `smooth`, so that a bright speck does not set it
    (+inf for numbers without pixels)."""
    count = int(nuclei.max())
    inside = nuclei > 0
    number = nuclei[inside]
    grey = smooth[inside].astype(np.float64)
    top = np.full(count + 1, np.inf)
    if not grey.size:
        return top
    # One sort by nucleus, then grey level: the grey levels, scaled into
    # [0, 1), added to the nucleus numbers.
    low, span = grey.min(), np.ptp(grey)
    order = np.argsort(number + (grey - low) / (span * 1.001 + 1e-30))
    counts = np.bincount(number, minlength=count + 1)
    starts = np.cumsum(counts) - counts
    present = counts[1:] > 0
    at = (starts[1:] + np.floor(0.95 * (counts[1:] - 1)).astype(np.int64))[present]
    top[1:][present] = grey[order][at]
    return base + _HALF * (top - base)


def _bright_apart_from_dim(
    nuclei: np.ndarray, smooth: np.ndarray, base: float, radius: float, min_area: float
) -> np.ndarray:
    """`nuclei` with each oversized one that holds a bright nucleus beside a
    dim one cut in two (or more), the new pieces numbered after the others
    (see `_OVERSIZED`)."""

    count = int(nuclei.max())
    if count < 2 or not radius:
        return nuclei
    area = np.bincount(nuclei.ravel(), minlength=count + 1)
    oversized = np.flatnonzero(area >= _OVERSIZED * np.median(area[1:]))
    oversized = oversized[oversized > 0]
    if not oversized.size:
        return nuclei
    boxes = find_objects(nuclei)
    thickness = _NEIGHBOUR_THICKNESS * radius
    smallest = max(min_area, _PIECE * np.pi * radius**2, 1.0)
    out = nuclei.copy()
    last = count
    for number in oversized.tolist():
        box = tuple(slice(max(0, b.start - 1), b.stop + 1) for b in boxes[number - 1])
        region = nuclei[box] == number
        # Half its height, as `_half_heights` takes it, from its own window.
        grey = smooth[box][region]
        at = int(np.floor(0.95 * (grey.size - 1)))
        half = base + _HALF * (float(np.partition(grey, at)[at]) - base)
        core = region & (smooth[box] >= half)
        rest = region & ~core
        if np.count_nonzero(core) < max(min_area, 1.0):
            continue
        outline = core & ~inner(core)
        near_edge = distance_map(region) <= _HALO * radius
        if np.count_nonzero(outline & near_edge) < _CORE_OUTLINE * np.count_nonzero(outline):
            continue
        depth = distance_map(rest)
        parts, found = label(rest, 2)
        if not found:
            continue
        sizes = np.bincount(parts.ravel(), minlength=found + 1)
        deepest = np.zeros(found + 1)
        np.maximum.at(deepest, parts[rest], depth[rest])
        pieces = region.astype(np.int32)
        cuts = 0
        for part in np.flatnonzero((deepest >= thickness) & (sizes >= smallest)).tolist():
            if part == 0:
                continue
            mine = parts == part
            kernel = mine & (depth >= thickness)
            cuts += 1
            pieces[mine & (distance_map(~kernel) <= thickness)] = cuts + 1
        if not cuts or np.bincount(pieces[region])[1:].min() < smallest:
            continue
        window = out[box]
        window[pieces > 1] = pieces[pieces > 1] - 1 + last
        last += cuts
    return out


def _outline_at_half_height(nuclei: np.ndarray, smooth: np.ndarray, base: float) -> np.ndarray:
    """Each nucleus grown out over the pixels of no other nucleus whose
    `smooth` grey level is at least half the nucleus's height above `base`
    (its 95th percentile, so that a bright speck does not set it)."""

    count = int(nuclei.max())
    if count == 0:
        return nuclei
    inside = nuclei > 0
    half = _half_heights(nuclei, smooth, base)
    # Out from the nuclei, brightest first, no further than the dimmest
    # nucleus's half height; then each pixel must pass its own nucleus's.
    reach = inside | (smooth >= half[1:].min())
    grown = flood(-smooth, nuclei, reach)
    kept = inside | (smooth >= half[grown])
    return flood(-smooth, nuclei, kept).astype(np.int32)


def grow_cells(
    foreground: np.ndarray,
    nuclei: np.ndarray,
    image: np.ndarray | None,
    patches: np.ndarray | None = None,
) -> np.ndarray:
    """The cell of each nucleus, grown over `foreground` (on `image`'s grey
    levels if given). `patches`, if given, are the side-connected patches of
    `foreground` or a nucleus, numbered 1 to n, as they were found already."""

    cells = np.zeros(nuclei.shape, np.int32)
    if not nuclei.any():
        return cells
    if patches is None:
        patches, count = label(foreground | (nuclei > 0), 1)
    else:
        count = int(patches.max())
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
    cells = take(owner, patches)
    boxes = find_objects(patches)
    for number in np.flatnonzero(held > 1):
        box = boxes[number - 1]
        patch = patches[box] == number
        seeds = np.where(patch, nuclei[box], 0)
        if image is None:
            # Each pixel goes to the nearest nucleus it can reach.
            elevation = distance_map(seeds == 0)
        else:
            # Cytoplasm is brightest around its nucleus and dims towards the
            # cell's edge, so neighbouring cells meet in the dark valley
            # between them. Flooding from bright to dark finds those valleys.
            elevation = -image[box].astype(np.float64)
        grown = flood(elevation, seeds, patch)
        cells[box][patch] = grown[patch]
    return cells


def objects(
    labels: npt.ArrayLike,
    image: npt.ArrayLike | None = None,
    *,
    min_nucleus_area: float = MIN_NUCLEUS_AREA,
    fill_holes: bool = True,
    split_nuclei: bool = True,
    declump: str = "intensity",
    dim_nuclei: bool = True,
    dark_nuclei: bool = True,
    return_unassigned: bool = False,
) -> tuple[np.ndarray, ...]:
    """Find the nuclei and the cells around them in an image of classes.

    Nuclei are the connected regions (8-connected) of class 2. Holes enclosed
    by one nucleus are filled, which also mends the saturated cores of very
    bright nuclei that come out as background. Regions smaller than
    `min_nucleus_area` are dropped, and touching nuclei are cut apart: by a
    watershed on their distance transform where the outline pinches, and,
    with `image`, where the intensity shows bright centres parted by dark
    valleys (see `declump`). With `image`, nuclei the classes took for
    cytoplasm are looked for too (see `dim_nuclei`), and nuclei darker than
    the cytoplasm around them (see `dark_nuclei`).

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
    declump : {"intensity", "shape"}, optional
        How touching nuclei are cut. ``"shape"`` cuts where a region's
        outline pinches: a watershed on its distance transform, from the
        peaks that a saddle at least a pixel deep parts from a higher one.
        ``"intensity"`` (the default) does that, then cuts each piece
        further between the bright centres of `image`, as nuclei pressed
        together in a clump show no pinch but a dark seam between each two.
        Lengths and areas here scale with the frame's typical nucleus
        radius, the median inscribed radius of its nucleus regions. The
        seeds are the local maxima of `image` smoothed over 0.15 radii (at
        least a pixel), the brightest first, each at least 1.5 radii from
        the brighter ones kept, grown by a watershed on the inverted
        intensity. A cut stays only along a valley: the grey level that
        80 % of the border between two pieces stays under must lie below
        the dimmer piece's peak by a tenth of that peak's height above the
        background (by less, down to half, for cuts whose two sides
        together pass 2.5 discs of the typical radius; by 0.15 in a convex
        region, solidity at least 0.91, whose shape shows one nucleus,
        unless a valley that deep parts it all the same), and
        no piece may be smaller than 0.6 such discs. So single nuclei with
        dark nucleoli or bright specks stay whole. Without `image`,
        ``"intensity"`` cuts as ``"shape"``.
    dim_nuclei : bool, optional
        With `image`, find the nuclei that the classes left as cytoplasm,
        such as those of dim cells: in each patch of foreground, the pixels
        of class 1 or 2 at least half a typical radius from every nucleus
        are split by their Otsu threshold, and a bright blob becomes a
        nucleus if it is compact (solidity at least 0.86, the hull taken
        round its pixels' squares), at least 0.7 typical radii thick, at
        least `min_nucleus_area` pixels and 0.6 typical discs, at most half
        of its patch, and at least 1.25 times as high above the background
        as the pixels within 3 of it (but nuclei). Blobs of touching nuclei
        are cut as `declump` says before they are judged (first judged
        whole, at 1.2 times). Such nuclei are numbered after the others
        and get cells as usual. False keeps the nuclei of class 2 only.
        (:func:`nuclear_objects` looks for those left as background
        instead.)
    dark_nuclei : bool, optional
        With `image`, also find the nuclei darker than the cytoplasm around
        them, such as those of resting cells in a translocation assay, whose
        stain stays out of the nucleus. From each darkest point of the
        foreground (the grey levels smoothed over 0.3 typical radii) that lies
        on no nucleus found, the light must rise on at least 80 % of 24 rays
        within 3 typical radii, before each ray leaves the foreground, by at
        least 0.12 of the ring's height above the background (the median of
        the rays' highest points), so that a dark gap between cells, open to
        the background, does not count; and the centre must stand at least
        a fifth of that height above the background, so that background
        seen between cells does not. The nucleus is the dark patch around the
        centre, below the level half-way up to the lower quartile of the
        rays' highest points; it is kept if it stays within the rays' reach,
        covers 0.6 to 4 typical discs and at least `min_nucleus_area`
        pixels, is 0.7 typical radii thick and convex (solidity at least
        0.92, the hull taken round its pixels' squares). Such nuclei are
        numbered after all the others. For the growth of the cells each is
        lit up to its ring's height, fading to nothing 2 typical radii out,
        so that its cell takes the cytoplasm round it instead of the cells
        of brighter neighbours flooding down into it. False looks for bright
        nuclei only.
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
        has another shape or non-finite values, if `min_nucleus_area` is
        negative, or if `declump` is not one of its choices.
    TypeError
        If `labels` is not integer, `image` not real, `min_nucleus_area`
        not a number, or a switch not True or False.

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
    labels, image, min_area = _checked(
        labels,
        image,
        min_nucleus_area,
        declump,
        fill_holes=fill_holes,
        split_nuclei=split_nuclei,
        dim_nuclei=dim_nuclei,
        dark_nuclei=dark_nuclei,
        return_unassigned=return_unassigned,
    )
    if labels.size == 0:
        nuclei = np.zeros(labels.shape, np.int32)
        cells = nuclei.copy()
    else:
        found: dict[str, Any] = {}
        nuclei = _nuclei(
            labels,
            image,
            min_area,
            bool(fill_holes),
            bool(split_nuclei),
            declump,
            bool(dim_nuclei),
            found=found,
            measure=bool(dark_nuclei),
        )
        patches = found.get("patches")
        if dark_nuclei and image is not None:
            known = int(nuclei.max())
            nuclei, heights = _dark_nuclei(
                labels, nuclei, found["smooth"], found["base"], found["radius"], min_area
            )
            if heights.size:
                # A dark nucleus may fill a hole of the foreground that no
                # patch holds.
                patches = None
                image = _lit_dark_nuclei(image, nuclei, known + 1, heights, found["radius"])
        cells = grow_cells(labels > 0, nuclei, image, patches)
    return _with_unassigned(labels, nuclei, cells, return_unassigned)


def _checked(
    labels: npt.ArrayLike,
    image: npt.ArrayLike | None,
    min_nucleus_area: Any,
    declump: Any,
    **switches: Any,
) -> tuple[np.ndarray, np.ndarray | None, float]:
    """The arguments of `objects` and `nuclear_objects` checked: the labels,
    the image (or None) and the smallest nucleus area; each of `switches`
    must be plainly on or off."""
    for name, value in switches.items():
        check_switch(name, value)
    labels = _check_labels(labels)
    if image is not None:
        image = check_image(image, labels.shape, "labels")
    min_area = check_area(min_nucleus_area)
    if declump not in DECLUMP:
        choices = ", ".join(map(repr, DECLUMP))
        raise ValueError(f"declump must be one of {choices}, got {declump!r}")
    return labels, image, min_area


def _with_unassigned(
    labels: np.ndarray, nuclei: np.ndarray, cells: np.ndarray, return_unassigned: bool
) -> tuple[np.ndarray, ...]:
    if return_unassigned:
        unassigned = int(np.count_nonzero((labels > 0) & (cells == 0)))
        return nuclei, cells, unassigned
    return nuclei, cells


def nuclear_objects(
    labels: npt.ArrayLike,
    image: npt.ArrayLike | None = None,
    *,
    min_nucleus_area: float = MIN_NUCLEUS_AREA,
    fill_holes: bool = True,
    split_nuclei: bool = True,
    declump: str = "intensity",
    dim_nuclei: bool = True,
    dark_nuclei: bool = True,
    return_unassigned: bool = False,
) -> tuple[np.ndarray, ...]:
    """:func:`objects` of a nuclear stain: every foreground object a nucleus
    and its own cell.

    The classes of a nuclear stain are no nucleus and cytoplasm: class 1 there
    is the dimmer rim of the nuclei and the dimmer nuclei, and class 2 their
    bright cores. So classes 1 and 2 together are nuclei, and touching ones
    are cut more readily than in a whole-cell stain, where a cut that is not
    needed splits a nucleus that its cytoplasm holds together: where the
    outline pinches half a pixel deep (not one), and between bright centres
    1.2 typical radii apart (not 1.5), as nuclei pressed side by side show
    no dark cytoplasm between them. With `image`, each nucleus then reaches
    out to where its light falls to half its height above the background
    (over 0.15 typical radii of smoothing, as for the cuts): the model puts
    the edge of foreground at one grey level for the whole frame, which
    leaves only the cores of the dimmest nuclei. With `image` and
    `dim_nuclei`, the nuclei that the classes left as background whole are
    looked for too: blobs of class 0, at least half a typical radius from
    every nucleus, whose smoothed grey level stands 3 robust standard
    deviations (from the median absolute deviation) above the background's
    median, compact and thick as for the nuclei :func:`objects` finds in
    cytoplasm, of 0.6 to 4 typical discs, and 2.5 times as high above the
    background as the pixels within 3 of them; each is outlined at half its
    height as the others and numbered after them. Without any nucleus of
    the classes there is no typical radius to judge them by, and none is
    looked for. With `image` and the cut by intensity, a nucleus of at least
    1.8 times the median nucleus's area that holds a bright nucleus pressed
    against a dim one, whose light climbs the bright one's flank with no
    valley between, is cut in two: below half the region's height, each
    part at least half a typical radius thick and 0.6 typical discs large
    is a nucleus of its own (its pixels within half a radius of where it is
    that thick; the rest, the bright one's blurred rim, stays with it),
    unless the bright part lies inside, less than a fifth of its outline
    within 0.35 typical radii of the region's edge, as a bright spot of one
    nucleus does. Takes the keywords of :func:`objects`; `dark_nuclei`
    changes nothing here, as no cytoplasm surrounds a nucleus to be darker
    than.
    """
    labels, image, min_area = _checked(
        labels,
        image,
        min_nucleus_area,
        declump,
        fill_holes=fill_holes,
        split_nuclei=split_nuclei,
        dim_nuclei=dim_nuclei,
        dark_nuclei=dark_nuclei,
        return_unassigned=return_unassigned,
    )
    if labels.size == 0:
        nuclei = np.zeros(labels.shape, np.int32)
        return _with_unassigned(labels, nuclei, nuclei.copy(), return_unassigned)
    found: dict[str, Any] = {}
    # No cytoplasm is left there to look for missed nuclei in: the dim ones
    # that the classes kept are foreground already; those left as
    # background are looked for below.
    nuclei = _nuclei(
        np.where(labels > 0, 2, 0).astype(np.uint8),
        image,
        min_area,
        bool(fill_holes),
        bool(split_nuclei),
        declump,
        False,
        _NUCLEAR_DEPTH,
        _NUCLEAR_REACH,
        found,
    )
    if "smooth" in found:
        if dim_nuclei:
            nuclei = _faint_nuclei(
                labels, nuclei, found["smooth"], found["base"], found["radius"], min_area
            )
        nuclei = _bright_apart_from_dim(
            nuclei, found["smooth"], found["base"], found["radius"], min_area
        )
        nuclei = _outline_at_half_height(nuclei, found["smooth"], found["base"])
    return _with_unassigned(labels, nuclei, nuclei.copy(), return_unassigned)
