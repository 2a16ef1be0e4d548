"""Nuclei and cells from the classes, and the measurements per cell."""

import numpy as np
import pytest

from segmentation._objects import COLUMNS, measure, object_f1, objects
from segmentation.data import synthetic_cells


def frame(rows, columns, *patches):
    """A class image and a grey image: each patch is (class, grey, slices)."""
    labels = np.zeros((rows, columns), np.uint8)
    image = np.full((rows, columns), 5, np.uint16)
    for value, grey, box in patches:
        labels[box] = value
        image[box] = grey
    return labels, image


S = np.s_

# Each case: class image and grey image, the objects keywords, then per cell
# (nucleus area, cytoplasm area, N/C ratio) in order of id, and the number of
# foreground pixels in no cell.
CASES = {
    # Two 6x6 nuclei meeting corner to corner make one region of class 2,
    # cut in two at the corner. Each sits in its own 7x7 patch of cytoplasm.
    "two touching nuclei": (
        frame(
            16,
            16,
            (1, 40, S[1:8, 1:8]),
            (1, 50, S[8:15, 8:15]),
            (2, 200, S[2:8, 2:8]),
            (2, 200, S[8:14, 8:14]),
        ),
        dict(min_nucleus_area=10),
        [(36, 13, 5.0), (36, 13, 4.0)],
        0,
    ),
    # A 7x7 nucleus whose 3x3 core came out as background: the core is
    # filled, so the nucleus has 49 pixels, 40 at 200 and 9 at 5.
    "nucleus with a hole": (
        frame(11, 11, (1, 50, S[0:11, 0:11]), (2, 200, S[2:9, 2:9]), (0, 5, S[4:7, 4:7])),
        dict(min_nucleus_area=10),
        [(49, 72, (40 * 200 + 9 * 5) / 49 / 50)],
        0,
    ),
    # One cell with a 4x4 nucleus, and apart from it a 5x5 patch of
    # cytoplasm without a nucleus, which belongs to no cell.
    "cell without a nucleus": (
        frame(10, 20, (1, 30, S[1:9, 1:9]), (2, 90, S[3:7, 3:7]), (1, 30, S[2:7, 12:17])),
        dict(min_nucleus_area=10),
        [(16, 48, 3.0)],
        25,
    ),
    # A nucleus cut by the top border, its cell too.
    "nucleus at the border": (
        frame(8, 10, (1, 25, S[0:5, 0:8]), (2, 100, S[0:3, 2:6])),
        dict(min_nucleus_area=10),
        [(12, 28, 4.0)],
        0,
    ),
    # Specks of 1 and 4 pixels are no nuclei, and the patch of cytoplasm
    # that holds two of them no cell.
    "tiny specks": (
        frame(
            10,
            22,
            (1, 20, S[1:9, 1:9]),
            (2, 80, S[3:7, 3:7]),
            (1, 20, S[1:5, 12:20]),
            (2, 90, S[2, 14]),
            (2, 90, S[2:4, 17:19]),
            (2, 90, S[7, 20]),
        ),
        dict(min_nucleus_area=5),
        [(16, 48, 4.0)],
        32 + 1,
    ),
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_hand_made_objects(case):
    (labels, image), keywords, expected, unassigned = case
    nuclei, cells, left = objects(labels, image, return_unassigned=True, **keywords)
    assert nuclei.dtype == cells.dtype == np.int32
    assert left == unassigned
    ids = np.arange(1, len(expected) + 1)
    np.testing.assert_array_equal(np.unique(nuclei[nuclei > 0]), ids)
    np.testing.assert_array_equal(np.unique(cells[cells > 0]), ids)
    # Each nucleus lies in its own cell.
    np.testing.assert_array_equal(cells[nuclei > 0], nuclei[nuclei > 0])
    table = measure(image, nuclei, cells)
    np.testing.assert_array_equal(table["id"], ids)
    np.testing.assert_array_equal(table["nucleus_area"], [e[0] for e in expected])
    np.testing.assert_array_equal(table["cytoplasm_area"], [e[1] for e in expected])
    np.testing.assert_array_equal(
        table["cell_area"], table["nucleus_area"] + table["cytoplasm_area"]
    )
    np.testing.assert_allclose(table["nc_ratio"], [e[2] for e in expected], rtol=1e-12)


@pytest.mark.parametrize("with_image", [True, False])
def test_nuclei_in_one_patch_share_it(with_image):
    # Two 4x4 nuclei in one 8x17 patch of cytoplasm, which is dimmer in its
    # middle column 9: each cell gets its side of that column.
    labels, image = frame(
        10,
        19,
        (1, 40, S[1:9, 1:18]),
        (1, 10, S[1:9, 9]),
        (2, 200, S[3:7, 3:7]),
        (2, 200, S[3:7, 12:16]),
    )
    nuclei, cells = objects(labels, image if with_image else None, min_nucleus_area=10)
    assert nuclei.max() == 2
    assert np.all(cells[1:9, 1:9] == 1) and np.all(cells[1:9, 10:18] == 2)
    assert set(np.unique(cells[1:9, 9])) <= {1, 2}


@pytest.mark.parametrize("near_the_border", [False, True])
def test_piece_on_a_corner_joins_the_nucleus_it_touches(near_the_border):
    # Another nucleus first, then two 6x6 nuclei corner to corner, the second
    # with a 2x2 piece hanging on its far corner: the piece is part of that
    # nucleus, not of the first one and not lost. Cut by the border or not,
    # the region is handled the same.
    labels = np.zeros((30, 30), np.uint8)
    labels[1:6, 1:6] = 2
    labels[2:8, 12:18] = 2
    labels[8:14, 18:24] = 2
    labels[14:16, 24:26] = 2
    if near_the_border:
        labels = labels[:, :26]
    nuclei = objects(labels, min_nucleus_area=0)[0]
    assert nuclei.max() == 3
    assert np.all(nuclei[14:16, 24:26] == 3) and np.all(nuclei[8:14, 18:24] == 3)
    assert np.count_nonzero(nuclei == 1) == 25


@pytest.mark.parametrize("seed", range(3))
def test_nuclei_split_together_as_one_at_a_time(seed):
    # The regions are split side by side in one go; each must come out as
    # if it had been split in its own window.
    from scipy import ndimage

    from segmentation._objects.objects import _one_region, _split

    regions, _ = ndimage.label(ragged_nuclei(seed) > 0, structure=np.ones((3, 3)))
    expected = np.zeros(regions.shape, np.int32)
    total = 0
    for number, box in enumerate(ndimage.find_objects(regions), start=1):
        window = tuple(slice(max(0, b.start - 1), b.stop + 1) for b in box)
        parts, count = _one_region(regions, number, window)
        expected[window] += np.where(parts > 0, parts + total, 0).astype(np.int32)
        total += count
    np.testing.assert_array_equal(_split(regions), expected)


def test_switches_keep_holes_and_touching_nuclei():
    (labels, _), _, _, _ = CASES["two touching nuclei"]
    assert objects(labels, min_nucleus_area=10, split_nuclei=False)[0].max() == 1
    (labels, _), _, _, _ = CASES["nucleus with a hole"]
    nuclei = objects(labels, min_nucleus_area=10, fill_holes=False)[0]
    assert np.count_nonzero(nuclei) == 40
    assert objects(labels, min_nucleus_area=45, fill_holes=False)[0].max() == 0


def test_measure_columns_and_empty_parts():
    image = np.array([[10, 20, 30, 40], [0, 0, 7, 7]], np.float64)
    cells = np.array([[1, 1, 3, 3], [0, 0, 9, 9]])
    nuclei = np.array([[0, 1, 0, 0], [0, 0, 9, 9]])
    table = measure(image, nuclei, cells)
    assert list(table) == [column.name for column in COLUMNS]
    np.testing.assert_array_equal(table["id"], [1, 3, 9])
    np.testing.assert_allclose(table["centroid_row"], [0, 0, 1])
    np.testing.assert_allclose(table["centroid_column"], [0.5, 2.5, 2.5])
    np.testing.assert_allclose(table["nucleus_integrated"], [20, 0, 14])
    np.testing.assert_allclose(table["cytoplasm_integrated"], [10, 70, 0])
    # Cell 3 has no nucleus, cell 9 no cytoplasm: no ratio, no shape for 3.
    np.testing.assert_allclose(table["nc_ratio"], [2.0, np.nan, np.nan])
    assert np.isnan(table["nucleus_mean"][1]) and np.isnan(table["cytoplasm_mean"][2])
    assert np.isnan(table["nucleus_eccentricity"][1]) and np.isnan(table["nucleus_solidity"][1])
    # A two-pixel nucleus is a segment: eccentricity 1.
    np.testing.assert_allclose(table["nucleus_eccentricity"][[0, 2]], [0.0, 1.0])


def test_zero_cytoplasm_mean_gives_nan():
    table = measure(np.array([[0, 9]]), np.array([[0, 1]]), np.array([[1, 1]]))
    assert np.isnan(table["nc_ratio"][0])


def test_measure_agrees_with_regionprops_on_the_sample():
    from skimage.measure import regionprops_table

    image, _, nuclei, cells = synthetic_cells((200, 200), seed=2, return_objects=True)
    table = measure(image, nuclei, cells)
    cell = regionprops_table(cells, image, properties=("label", "centroid", "area"))
    nucleus = regionprops_table(
        nuclei, image, properties=("label", "intensity_mean", "eccentricity", "solidity")
    )
    np.testing.assert_array_equal(table["id"], cell["label"])
    np.testing.assert_allclose(table["centroid_row"], cell["centroid-0"])
    np.testing.assert_allclose(table["cell_area"], cell["area"])
    np.testing.assert_allclose(table["nucleus_mean"], nucleus["intensity_mean"])
    np.testing.assert_allclose(table["nucleus_eccentricity"], nucleus["eccentricity"])
    np.testing.assert_allclose(table["nucleus_solidity"], nucleus["solidity"])


def ragged_nuclei(seed):
    """Nuclei of awkward shapes: ragged, thin, single pixels, in several
    pieces, with empty rows between the pieces, and cut by the border."""
    from scipy import ndimage

    rng = np.random.default_rng(seed)
    noise = ndimage.gaussian_filter(rng.normal(size=(120, 150)), 1.5 + seed % 3)
    nuclei, _ = ndimage.label(noise > 0.3 * noise.std())
    nuclei[rng.random(nuclei.shape) < 0.1] = 0
    nuclei[nuclei % 7 == 3] = 1  # one nucleus in many pieces
    nuclei[5, 60:100] = nuclei.max() + 1  # a line
    nuclei[110:119, 3] = nuclei.max() + 1
    nuclei[-1, -1] = nuclei.max() + 1  # a single pixel in the corner
    return nuclei


@pytest.mark.parametrize("seed", range(4))
def test_solidity_agrees_with_regionprops_on_awkward_shapes(seed):
    from skimage.measure import regionprops_table

    nuclei = ragged_nuclei(seed)
    cells = nuclei.copy()
    cells[(cells == 0) & (np.arange(150) % 2 == 0)] = 1  # cell 1 has cytoplasm
    table = measure(np.ones(nuclei.shape), nuclei, cells)
    shape = regionprops_table(nuclei, properties=("label", "solidity", "eccentricity"))
    np.testing.assert_array_equal(table["id"], shape["label"])
    np.testing.assert_array_equal(table["nucleus_solidity"], shape["solidity"])
    np.testing.assert_allclose(table["nucleus_eccentricity"], shape["eccentricity"], atol=1e-12)


def test_as_frame():
    pandas = pytest.importorskip("pandas")
    image, _, nuclei, cells = synthetic_cells((128, 128), seed=1, return_objects=True)
    frame_ = measure(image, nuclei, cells, as_frame=True)
    assert isinstance(frame_, pandas.DataFrame)
    assert list(frame_.columns) == [c.name for c in COLUMNS] and len(frame_) == cells.max()


def test_as_frame_without_pandas(monkeypatch):
    import sys

    monkeypatch.setitem(sys.modules, "pandas", None)
    with pytest.raises(ImportError, match="pandas"):
        measure(np.zeros((2, 2)), np.zeros((2, 2), int), np.zeros((2, 2), int), as_frame=True)


@pytest.mark.parametrize("shape", [(0, 0), (0, 5), (5, 0)])
def test_empty_frames(shape):
    nuclei, cells, left = objects(np.zeros(shape, np.uint8), return_unassigned=True)
    assert nuclei.shape == cells.shape == shape and left == 0
    table = measure(np.zeros(shape), nuclei, cells)
    assert all(column.size == 0 for column in table.values())


def test_no_nucleus_no_cell():
    labels = np.ones((6, 6), np.uint8)
    nuclei, cells, left = objects(labels, np.ones((6, 6)), return_unassigned=True)
    assert not nuclei.any() and not cells.any() and left == 36


GOOD = np.zeros((4, 4), np.uint8)

OBJECT_ERRORS = [
    (dict(labels=np.zeros(4, np.uint8)), ValueError, "2-D"),
    (dict(labels=np.zeros((2, 2, 2), np.uint8)), ValueError, "2-D"),
    (dict(labels=np.zeros((4, 4))), TypeError, "integer"),
    (dict(labels=np.full((4, 4), 3, np.uint8)), ValueError, "0, 1, 2"),
    (dict(labels=np.full((4, 4), -1)), ValueError, "0, 1, 2"),
    (dict(labels=GOOD, image=np.zeros((4, 5))), ValueError, "same shape"),
    (dict(labels=GOOD, image=np.zeros(16)), ValueError, "2-D"),
    (dict(labels=GOOD, image=np.full((4, 4), np.nan)), ValueError, "finite"),
    (dict(labels=GOOD, image=np.zeros((4, 4), complex)), TypeError, "real"),
    (dict(labels=GOOD, min_nucleus_area=-1), ValueError, "min_nucleus_area"),
    (dict(labels=GOOD, min_nucleus_area=float("nan")), ValueError, "min_nucleus_area"),
    (dict(labels=GOOD, min_nucleus_area="30"), TypeError, "min_nucleus_area"),
    (dict(labels=GOOD, min_nucleus_area=True), TypeError, "min_nucleus_area"),
    # bool("no") is True: the holes would be filled after all.
    (dict(labels=GOOD, fill_holes="no"), TypeError, "fill_holes must be True or False"),
    (dict(labels=GOOD, dark_nuclei=2), TypeError, "dark_nuclei must be True or False"),
]


@pytest.mark.parametrize("arguments, error, message", OBJECT_ERRORS)
def test_objects_refuses_bad_arguments(arguments, error, message):
    labels = arguments.pop("labels")
    with pytest.raises(error, match=message):
        objects(labels, **arguments)


LABELS = np.zeros((3, 3), np.int32)

MEASURE_ERRORS = [
    ((np.zeros((3, 4)), LABELS, LABELS), ValueError, "same shape"),
    ((np.zeros((3, 3)), LABELS, np.zeros((3, 4), np.int32)), ValueError, "same shape"),
    ((np.zeros((3, 3)), LABELS, np.zeros((3, 3))), TypeError, "cells.*integer"),
    ((np.zeros((3, 3)), np.full((3, 3), -2), LABELS), ValueError, "nuclei.*>= 0"),
    ((np.zeros(9), LABELS, LABELS), ValueError, "2-D"),
    ((np.full((3, 3), np.inf), LABELS, LABELS), ValueError, "finite"),
]


@pytest.mark.parametrize("arguments, error, message", MEASURE_ERRORS)
def test_measure_refuses_bad_arguments(arguments, error, message):
    with pytest.raises(error, match=message):
        measure(*arguments)


@pytest.mark.parametrize("seed", [0, 3])
def test_object_f1_on_the_sample(seg, seed):
    image, _, true_nuclei, true_cells = synthetic_cells(seed=seed, return_objects=True)
    labels = seg.mixture_model(image)[0]
    nuclei, cells = objects(labels, image)
    assert object_f1(true_nuclei, nuclei) >= 0.95
    assert object_f1(true_cells, cells) >= 0.9
    assert object_f1(true_cells, objects(labels)[1]) >= 0.9


F1_CASES = [
    ([[1, 1, 0, 2, 2]], [[1, 1, 0, 0, 3]], 0.5, 1.0),
    ([[1, 1, 0, 2, 2]], [[1, 1, 0, 0, 3]], 0.6, 0.5),
    ([[0, 0]], [[0, 0]], 0.5, 1.0),
    ([[1, 0]], [[0, 0]], 0.5, 0.0),
    # One true object split in two halves matches neither at IoU > 1/2.
    ([[1, 1, 1, 1]], [[1, 1, 2, 2]], 0.51, 0.0),
    # Numbers need not be consecutive nor the same on both sides.
    ([[7, 7, 0, 9]], [[4, 4, 0, 2]], 0.5, 1.0),
]


@pytest.mark.parametrize("truth, predicted, threshold, f1", F1_CASES)
def test_object_f1(truth, predicted, threshold, f1):
    assert object_f1(np.array(truth), np.array(predicted), threshold) == pytest.approx(f1)


def test_object_f1_refuses_bad_arguments():
    with pytest.raises(ValueError, match="same shape"):
        object_f1(np.zeros((2, 2), int), np.zeros((2, 3), int))
    with pytest.raises(ValueError, match="threshold"):
        object_f1(np.zeros((2, 2), int), np.zeros((2, 2), int), threshold=0)
    with pytest.raises(TypeError, match="integer"):
        object_f1(np.zeros((2, 2)), np.zeros((2, 2), int))


@pytest.mark.parametrize("shape", [(1, 1), (2, 9), (9, 2), (40, 33)])
def test_window_operations_agree_with_scipy(shape):
    # The objects' own maxima over square windows, inner pixels and hulls
    # stand in for SciPy's filters and Qhull; they must give the same values.
    from scipy import ndimage
    from scipy.spatial import ConvexHull
    from skimage.measure import label

    from segmentation._objects import pixels
    from segmentation._objects.hull import square_hull_areas
    from segmentation._objects.pixels import inner, max_filter

    rng = np.random.default_rng(shape[0] * 100 + shape[1])
    grey = np.where(rng.random(shape) < 0.2, -np.inf, rng.random(shape)).astype(np.float32)
    mask = rng.random(shape) < 0.6
    numbers = rng.integers(0, 5, shape).astype(np.int32)
    for values in (
        grey,
        grey.astype(np.float64),
        mask,
        numbers.astype(np.int16),
        numbers,
        numbers.astype(np.int64) - 2,
    ):
        for size in (1, 3, 5, 7, 11):
            assert np.array_equal(max_filter(values, size), ndimage.maximum_filter(values, size))
    assert np.array_equal(inner(mask), ndimage.binary_erosion(mask))
    # Numbering, holes and smoothing: the same numbers in the same order,
    # the same bits.
    for connectivity in (1, 2):
        for given in (mask, ~mask, rng.random(shape) < 0.3):
            ours, count = pixels.label(given, connectivity)
            theirs, expected = label(given, connectivity=connectivity, return_num=True)
            assert count == expected and np.array_equal(ours, theirs)
            assert np.array_equal(pixels.fill_holes(given), ndimage.binary_fill_holes(given))
        numbers_found = pixels.label(given, connectivity)[0]
        assert pixels.find_objects(numbers_found) == ndimage.find_objects(numbers_found)
    levels = rng.integers(0, 4096, shape).astype(np.uint16)
    # (Arrays read from files often state their byte order, either.)
    stated = (levels.astype("<u2"), levels.astype(">u2"))
    for image in (levels, levels.astype(np.float32) / 7, levels.astype(np.uint8), *stated):
        for sigma in (0.4, 1.0, 2.3, 12.0):
            assert np.array_equal(
                pixels.gaussian(image, sigma, truncate=3.0),
                ndimage.gaussian_filter(image, sigma, output=np.float32, truncate=3.0),
            )
    regions = label(mask, connectivity=2)
    rows, columns = np.nonzero(regions)
    hulls = square_hull_areas(regions[rows, columns], rows, columns, int(regions.max()) + 1)
    for number in range(1, int(regions.max()) + 1):
        r, c = np.nonzero(regions == number)
        corners = np.concatenate(
            [np.stack([r + dr, c + dc], 1) for dr in (-0.5, 0.5) for dc in (-0.5, 0.5)]
        )
        assert hulls[number] == pytest.approx(ConvexHull(corners).volume, rel=1e-12)


def _rings():
    # Rings within rings: the inner ones fill into the outer, a dot at the
    # corner and a bar on the edge stay apart.
    mask = np.zeros((30, 30), bool)
    mask[2:28, 2:28] = True
    mask[4:26, 4:26] = False
    mask[8:22, 8:22] = True
    mask[10:20, 10:20] = False
    mask[13:16, 13:16] = True
    mask[0, 0] = True
    mask[29, 5:9] = True
    return mask


@pytest.mark.parametrize(
    "mask",
    [_rings(), np.random.default_rng(5).random((37, 23)) < 0.55, np.zeros((4, 6), bool)],
    ids=["rings", "noise", "empty"],
)
def test_regions_filled_and_numbered_as_scipy_and_skimage_do(mask):
    import importlib

    from scipy import ndimage
    from skimage.measure import label

    module = importlib.import_module("segmentation._objects.objects")
    expected, count = label(ndimage.binary_fill_holes(mask), connectivity=2, return_num=True)
    regions, found, boxes = module._filled_regions(mask)
    assert boxes == ndimage.find_objects(expected)
    assert found == count
    np.testing.assert_array_equal(regions, expected)


@pytest.mark.parametrize(
    "name, arguments, error",
    [
        ("_label", (np.ones((2, 2), bool), np.zeros((2, 2), np.int64), 1), TypeError),
        ("_label", (np.ones((2, 2), bool), np.zeros((2, 3), np.int32), 1), ValueError),
        ("_label", (np.ones((2, 2), bool), np.zeros((2, 2), np.int32), 3), ValueError),
        ("_fill_holes", (np.ones(4, bool), np.zeros(4, bool)), TypeError),
        ("_gaussian", (np.ones((2, 2)), np.zeros((2, 2), np.float32), np.ones(3)), TypeError),
        (
            "_gaussian",
            (np.ones((2, 2), np.float32), np.zeros((2, 2), np.float32), np.ones(2)),
            TypeError,
        ),
        (
            "_gaussian",
            (np.ones((2, 2), np.uint16), np.zeros((3, 2), np.float32), np.ones(3)),
            ValueError,
        ),
        ("_distance", (np.ones((2, 2), bool), np.zeros((2, 2), np.float32)), TypeError),
        # Numbers past the bins given would be written out of bounds.
        (
            "_blob_sums",
            (np.array([[3]], np.int32), *[np.array([[0]], np.int32)] * 3)
            + (np.zeros((1, 1), np.float32), np.zeros(2, np.int64), np.zeros(2))
            + (*[np.zeros(2, np.int64)] * 2, np.zeros(2)),
            ValueError,
        ),
        (
            "_histograms",
            (np.zeros(1), np.array([5]), np.zeros(2), np.zeros(2), np.zeros(512, np.int64)),
            ValueError,
        ),
        (
            "_histograms",
            (np.zeros(1), np.array([1]), np.zeros(2), np.zeros(2), np.zeros(500, np.int64)),
            TypeError,
        ),
        (
            "_ray_tops",
            (np.ones((2, 2), bool), np.ones((2, 2), np.float32), np.array([2]), np.array([0]))
            + (np.zeros((1, 2), np.int64),) * 2
            + (np.ones(2, bool), np.zeros((1, 1), np.float32)),
            ValueError,
        ),
        (
            "_renumber",
            (np.array([[0, 3]], np.int32), np.arange(3, dtype=np.int32), np.zeros(2, np.int32)),
            ValueError,
        ),
    ],
)
def test_native_passes_refuse_what_they_cannot_take(seg, name, arguments, error):
    with pytest.raises(error):
        getattr(seg, name)(*arguments)
