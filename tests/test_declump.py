"""Nuclei cut where the intensity shows several, and nuclei found in cytoplasm."""

import numpy as np
import pytest

from segmentation._objects import object_f1, objects

BACKGROUND, CYTOPLASM = 10.0, 50.0


def gaussian_nuclei(shape, centres, peaks, sigma=4.5):
    """Grey levels of round nuclei: the brightest of one Gaussian per nucleus,
    so that two touching nuclei meet in a dark seam."""
    rows, columns = np.indices(shape)
    grey = np.zeros(shape)
    for (row, column), peak in zip(centres, peaks):
        dome = peak * np.exp(-((rows - row) ** 2 + (columns - column) ** 2) / (2 * sigma**2))
        grey = np.maximum(grey, dome)
    return grey


def clump(rows, columns, peaks, spacing=14, margin=6):
    """Nuclei side by side on a grid of `rows` x `columns`, spacing pixels
    apart, all in one rectangle of class 2 (a shape with no pinch), inside a
    patch of cytoplasm; below it, apart, three lone nuclei of the same size,
    as a frame has, which set the typical size. The true nuclei are the
    squares of the grid and the lone ones."""
    shape = (rows * spacing + 2 * margin + spacing + 4, max(columns, 3) * spacing + 2 * margin)
    labels = np.zeros(shape, np.uint8)
    labels[2 : rows * spacing + 2 * margin - 2, 2 : columns * spacing + 2 * margin - 2] = 1
    truth = np.zeros(shape, np.int32)
    centres = []

    def nucleus(top, left):
        truth[top : top + spacing, left : left + spacing] = len(centres) + 1
        centres.append((top + (spacing - 1) / 2, left + (spacing - 1) / 2))

    for row in range(rows):
        for column in range(columns):
            nucleus(margin + row * spacing, margin + column * spacing)
    for column in range(3):
        top, left = rows * spacing + 2 * margin, margin + column * spacing
        labels[top : top + spacing, left + 1 : left + spacing - 1] = 1
        nucleus(top, left + 2)
        truth[truth == len(centres)] = 0
        truth[top + 2 : top + spacing - 2, left + 3 : left + spacing - 3] = len(centres)
    labels[truth > 0] = 2
    grey = np.where(labels == 1, CYTOPLASM, BACKGROUND)
    peaks = np.r_[np.resize(peaks, rows * columns), [200] * 3]
    grey = np.maximum(grey, gaussian_nuclei(shape, centres, peaks))
    noise = np.random.default_rng(0).normal(0, 2, shape)
    return labels, grey + noise, truth


def pressed(case, depth=0.12):
    """`case` (three in a row) with the seam between its last two nuclei
    filled up to `depth` below their peaks: a faint seam, as between two
    nuclei pressed together, that a convex region alone does not show."""
    labels, grey, truth = case
    rows, columns = np.indices(grey.shape)
    second, third = truth == 2, truth == 3
    across = np.abs(rows - rows[second].mean()) <= 4
    between = (columns > columns[second].mean()) & (columns < columns[third].mean())
    level = BACKGROUND + (1 - depth) * (200 - BACKGROUND)
    grey = np.where(across & between, np.maximum(grey, level), grey)
    return labels, grey, truth


CLUMPS = {
    "three in a row": clump(1, 3, [200]),
    # The clear seam shows a clump: the faint one is cut too, as elsewhere.
    "two pressed together beside a third": pressed(clump(1, 3, [200])),
    "two by two": clump(2, 2, [200]),
    "a bright one beside a dim one": clump(1, 2, [220, 110]),
    # Cut by the frame's edge, so that the region's window has no rim there.
    "three in a row at the border": tuple(a[:, 3:] for a in clump(1, 3, [200])),
}


@pytest.mark.parametrize("case", CLUMPS.values(), ids=CLUMPS.keys())
def test_clump_cut_along_its_dark_seams(case):
    labels, grey, truth = case
    count = int(truth.max())
    # The rectangle has no pinch: the shape alone keeps it whole, as it does
    # without the intensity (beside the three lone nuclei).
    for nuclei in (objects(labels, grey, declump="shape")[0], objects(labels)[0]):
        assert nuclei.max() == 1 + 3
    nuclei, cells, unassigned = objects(labels, grey, return_unassigned=True)
    assert nuclei.max() == count
    assert object_f1(truth, nuclei, 0.7) == 1.0
    assert cells.max() == count and unassigned == 0
    np.testing.assert_array_equal(cells[nuclei > 0], nuclei[nuclei > 0])


def single_nucleus(texture, seed=0):
    """One large elliptic nucleus (about five times the typical area) beside
    three small ones of the typical size, each in a patch of cytoplasm, one
    of them with a texture; and the textured nucleus's mask."""
    shape = (50, 120)
    rows, columns = np.indices(shape)
    labels = np.zeros(shape, np.uint8)
    labels[2:48, 2:58] = 1
    for left in (64, 80, 96):
        labels[2:48, left - 7 : left + 8] = 1
    grey = np.where(labels == 1, CYTOPLASM, BACKGROUND)
    large = ((rows - 25) / 12) ** 2 + ((columns - 30) / 16) ** 2 <= 1
    labels[large] = 2
    grey[large] = 150
    textured = large
    for index, left in enumerate((64, 80, 96)):
        small = (rows - (12 + 12 * index)) ** 2 + (columns - left) ** 2 <= 36
        labels[small] = 2
        grey[small] = 150
        if index == 0 and texture == "groove across a small one":
            # A dark groove parts two bright halves, each too small to be a
            # nucleus of its own.
            grey[small & (np.abs(rows - 12) <= 1)] = 90
            textured = small
    rng = np.random.default_rng(seed)
    if texture == "two nucleoli":
        for column in (24, 36):
            grey[(rows - 25) ** 2 + (columns - column) ** 2 <= 6] = 90
    elif texture == "bright speck near the edge":
        grey[(rows - 33) ** 2 + (columns - 38) ** 2 <= 6] = 200
    elif texture == "grain":
        from scipy import ndimage

        # Chromatin grain of 7 % of the nucleus's height.
        grain = ndimage.gaussian_filter(rng.normal(0, 1, shape), 1.5)
        grey[large] += 10 * grain[large] / grain[large].std()
    elif texture == "brighter on one side":
        grey[large] += 40 * (columns[large] - 30) / 16
    return labels, grey + rng.normal(0, 2, shape), textured


TEXTURES = [
    "two nucleoli",
    "bright speck near the edge",
    "grain",
    "brighter on one side",
    "groove across a small one",
]


@pytest.mark.parametrize("texture", TEXTURES)
def test_single_textured_nucleus_stays_whole(texture):
    labels, grey, textured = single_nucleus(texture)
    nuclei = objects(labels, grey)[0]
    assert nuclei.max() == 4
    assert np.unique(nuclei[textured]).size == 1


def dim_cell(blob, with_nucleus=True):
    """A cell whose nucleus the classes saw (left; without it, cytoplasm
    only), and a patch of cytoplasm of class 1 only (right) painted with
    `blob`: (labels, grey, the blob's mask, the right patch's mask, the left
    patch's)."""
    shape = (44, 84)
    rows, columns = np.indices(shape)
    labels = np.zeros(shape, np.uint8)
    grey = np.full(shape, BACKGROUND)
    left, right = np.zeros(shape, bool), np.zeros(shape, bool)
    left[8:36, 4:32] = True
    right[6:38, 46:78] = True
    labels[left | right] = 1
    grey[left | right] = CYTOPLASM
    if with_nucleus:
        labels[16:28, 12:24] = 2
        grey[16:28, 12:24] = 160
    mask = np.zeros(shape, bool)
    if blob == "round":
        mask = (rows - 22) ** 2 + (columns - 62) ** 2 <= 42
        grey[mask] = 100
    elif blob == "faint":
        mask = (rows - 22) ** 2 + (columns - 62) ** 2 <= 42
        grey[mask] = 55
    elif blob == "band":
        mask = right & (np.abs(columns - 62) <= 2)
        grey[mask] = 100
    elif blob == "L":
        mask = right & (((columns >= 52) & (columns < 61)) | ((rows >= 27) & (rows < 36)))
        mask &= (rows >= 10) & (columns < 74)
        grey[mask] = 100
    elif blob == "filling the patch":
        mask = right & ((rows - 22) ** 2 + (columns - 62) ** 2 <= 196)
        grey[mask] = 100
    rng = np.random.default_rng(1)
    return labels, grey + rng.normal(0, 2, shape), mask, right, left


@pytest.mark.parametrize("with_nucleus", [True, False])
def test_dim_cell_gets_its_bright_blob_as_nucleus(with_nucleus):
    # Without the nucleus on the left, no nucleus of class 2 sets the
    # typical size: the blob does. The left patch, plain cytoplasm then, is
    # in no cell either way.
    labels, grey, blob, patch, left = dim_cell("round", with_nucleus)
    outside = 0 if with_nucleus else np.count_nonzero(left)
    nuclei, cells, unassigned = objects(labels, grey, return_unassigned=True)
    assert nuclei.max() == 1 + with_nucleus
    found = nuclei == nuclei.max()
    assert np.count_nonzero(found & blob) / np.count_nonzero(found | blob) >= 0.7
    # The patch is that nucleus's cell.
    assert unassigned == outside
    np.testing.assert_array_equal(np.unique(cells[patch]), [nuclei.max()])
    # Without the search the patch is left in no cell, as the classes say.
    nuclei, cells, unassigned = objects(labels, grey, dim_nuclei=False, return_unassigned=True)
    assert nuclei.max() == with_nucleus
    assert unassigned == outside + np.count_nonzero(patch)


@pytest.mark.parametrize("blob", [None, "faint", "band", "L", "filling the patch"])
def test_no_nucleus_made_of_what_is_no_nucleus(blob):
    # Plain grainy cytoplasm, a blob hardly brighter than it, a thin bright
    # band (as the cortex of an actin stain), a bright L of two thick bars and
    # a bright part that is most of its patch: none is a nucleus, and the
    # patch stays in no cell.
    labels, grey, _, patch, _ = dim_cell(blob)
    nuclei, _, unassigned = objects(labels, grey, return_unassigned=True)
    assert nuclei.max() == 1
    assert unassigned == np.count_nonzero(patch)


def test_found_nuclei_are_cut_like_the_others():
    # Two dim nuclei touching in a patch of class 1 only: the blob they make
    # is cut along its seam into two nuclei, each with its cell.
    labels, grey, truth = clump(1, 2, [100])
    pair = (truth == 1) | (truth == 2)
    labels[pair] = 1
    nuclei, cells, unassigned = objects(labels, grey, return_unassigned=True)
    assert nuclei.max() == 2 + 3 and cells.max() == 2 + 3 and unassigned == 0
    # Two found nuclei there, each within one of the true ones.
    found = np.setdiff1d(nuclei[pair], [0])
    assert found.size == 2
    assert {tuple(np.unique(truth[nuclei == number])) for number in found} == {(1,), (2,)}


def test_declump_refuses_other_choices():
    labels, grey, _ = clump(1, 2, [200])
    with pytest.raises(ValueError, match="declump"):
        objects(labels, grey, declump="distance")


@pytest.mark.parametrize("seed", range(3))
def test_reconstruction_is_the_general_one(seed):
    # The cut by shape rebuilds distance maps by a dilation of its own; it
    # must give skimage's reconstruction to the bit, on ridges, plateaus and
    # maps that touch the edge.
    from scipy import ndimage
    from skimage.morphology import reconstruction

    from segmentation._objects.objects import _reconstruct

    rng = np.random.default_rng(seed)
    blobs = ndimage.gaussian_filter(rng.random((60, 80)), 3) > 0.5
    distance = ndimage.distance_transform_edt(blobs)
    # Grey levels of a few values are nearly all plateaus.
    steps = rng.integers(0, 4, (30, 50)).astype(float)
    for mask in (distance, steps):
        for depth in (0.5, 1.0, 2.0):
            seed_map = np.maximum(mask - depth, 0.0)
            np.testing.assert_array_equal(
                _reconstruct(seed_map, mask), reconstruction(seed_map, mask)
            )


def test_a_nuclear_stain_outlines_dim_nuclei_at_half_their_height():
    # Four nuclei of one size in a nuclear stain; the model's foreground ends
    # at one grey level, which takes in the bright ones whole but only the
    # core of the dim one. Its nucleus reaches out to its true outline.
    from scipy import ndimage

    from segmentation._objects.objects import nuclear_objects

    rows, columns = np.indices((72, 72))
    truth = np.zeros((72, 72), np.int32)
    peaks = {1: 200.0, 2: 200.0, 3: 200.0, 4: 50.0}
    for number, (row, column) in enumerate([(18, 18), (18, 52), (52, 18), (52, 52)], start=1):
        truth[(rows - row) ** 2 + (columns - column) ** 2 <= 64] = number
    grey = BACKGROUND + ndimage.gaussian_filter(np.vectorize(peaks.get)(truth, 0.0), 1.5)
    grey += np.random.default_rng(0).normal(0, 1, grey.shape)
    labels = np.where(grey > 58, 1, 0).astype(np.uint8)
    labels[grey > 120] = 2
    assert np.count_nonzero(labels[truth == 4]) < 0.5 * np.count_nonzero(truth == 4)
    nuclei, cells = nuclear_objects(labels, grey)
    assert object_f1(truth, nuclei) == 1.0
    np.testing.assert_array_equal(cells, nuclei)
    # Without the image there is nothing to reach out on: the core alone.
    assert object_f1(truth, nuclear_objects(labels)[0]) < 1.0


def faint_frame(extra):
    """A nuclear stain of three bright nuclei of radius 8 that the classes
    found, and `extra` (its grey levels above the background) that they left
    as background, with the noise of a camera."""
    from scipy import ndimage

    rows, columns = np.indices((80, 80))
    grey = np.zeros((80, 80))
    for row, column in [(16, 16), (16, 60), (60, 16)]:
        grey[(rows - row) ** 2 + (columns - column) ** 2 <= 64] = 150.0
    grey = ndimage.gaussian_filter(grey, 1.5)
    labels = np.where(grey > 40, 1, 0).astype(np.uint8)
    labels[grey > 100] = 2
    grey = BACKGROUND + grey + extra(rows, columns)
    grey += np.random.default_rng(1).normal(0, 2, grey.shape)
    return labels, grey


FAINT = {
    # A dim nucleus, 8 above a background whose noise is 2 (about 1 after
    # smoothing): as clear to the eye as the bright ones.
    "dim nucleus": (lambda r, c: 8.0 * ((r - 60) ** 2 + (c - 60) ** 2 <= 64), 4),
    "none": (lambda r, c: 0.0 * r, 3),
    # Uneven light: a broad rise over a corner of the frame.
    "uneven light": (lambda r, c: 8.0 * np.clip((r + c - 100) / 40, 0, 1), 3),
    # Thin and long: a fibre or a scratch.
    "streak": (lambda r, c: 8.0 * ((np.abs(r - 60) <= 1) & (c > 40)), 3),
}


@pytest.mark.parametrize("extra, count", FAINT.values(), ids=FAINT.keys())
def test_a_nuclear_stain_finds_the_nuclei_left_as_background(extra, count):
    from segmentation._objects.objects import nuclear_objects

    labels, grey = faint_frame(extra)
    nuclei = nuclear_objects(labels, grey)[0]
    assert nuclei.max() == count
    assert nuclear_objects(labels, grey, dim_nuclei=False)[0].max() == 3
    if count == 4:
        # The found one is outlined as the others are, at half its height.
        found = nuclei == 4
        assert abs(np.count_nonzero(found) - 201) < 40
        assert found[60, 60] and not found[labels > 0].any()


def pressed_pair(kind):
    """A nuclear stain of four lone nuclei of radius 7, which set the typical
    size, and an oversized region of foreground: a bright nucleus (200) of
    that radius pressed against a dim one (70) of radius 9, 10 pixels apart,
    with hardly a pinch; or a large dim nucleus with a bright spot buried at
    its centre; or a large bright nucleus alone, its blurred rim around it.
    The true nuclei, and the grey levels."""
    from scipy import ndimage

    rows, columns = np.indices((96, 96))
    truth = np.zeros((96, 96), np.int32)
    level = np.zeros((96, 96))

    def disc(number, row, column, grey, radius=7.0):
        inside = (rows - row) ** 2 + (columns - column) ** 2 <= radius**2
        truth[inside & (truth == 0)] = number
        level[inside] = np.maximum(level[inside], grey)

    for number, (row, column) in enumerate([(14, 14), (14, 46), (14, 78), (46, 14)], start=1):
        disc(number, row, column, 150.0)
    if kind == "dim beside bright":
        disc(5, 70, 46, 200.0)
        disc(6, 70, 56, 70.0, radius=9.0)
    elif kind == "bright spot inside":
        disc(5, 70, 56, 70.0, radius=13.0)
        level[(rows - 70) ** 2 + (columns - 56) ** 2 <= 20] = 200.0
    else:
        disc(5, 70, 56, 200.0, radius=10.0)
    grey = BACKGROUND + ndimage.gaussian_filter(level, 1.5)
    grey += np.random.default_rng(2).normal(0, 1, grey.shape)
    return truth, grey


@pytest.mark.parametrize(
    "kind, count",
    [("dim beside bright", 6), ("bright spot inside", 5), ("large bright alone", 5)],
)
def test_a_bright_nucleus_pressed_against_a_dim_one_is_cut_from_it(kind, count):
    from segmentation._objects.objects import nuclear_objects

    truth, grey = pressed_pair(kind)
    labels = np.where(grey > BACKGROUND + 20, 1, 0).astype(np.uint8)
    nuclei = nuclear_objects(labels, grey)[0]
    assert nuclei.max() == count
    assert object_f1(truth, nuclei) == 1.0
