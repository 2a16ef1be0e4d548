"""measure with several named channels, and the background column."""

import sys

import numpy as np
import pytest

from segmentation._io.tables import cell_rows
from segmentation._objects import COLUMNS, measure
from segmentation.data import synthetic_cells

GREY = [c.name for c in COLUMNS if c.per_channel]
SHAPE = [c.name for c in COLUMNS if not c.per_channel]


def test_channels_agree_with_each_channel_alone():
    image, truth, nuclei, cells = synthetic_cells((200, 200), seed=2, return_objects=True)
    # Channels of other dtypes and contrasts, one of them not even an image.
    channels = {
        "grey": image,
        "inverted": 300.0 - image,
        "noise": np.random.default_rng(0).integers(0, 1000, image.shape, np.int32),
    }
    table = measure(channels, nuclei, cells, labels=truth)
    assert list(table) == SHAPE + [f"{name}_{column}" for name in channels for column in GREY]
    for name, values in channels.items():
        alone = measure(values, nuclei, cells, labels=truth)
        for column in SHAPE:
            np.testing.assert_array_equal(table[column], alone[column])
            assert table[column].dtype == alone[column].dtype
        for column in GREY:
            np.testing.assert_array_equal(table[f"{name}_{column}"], alone[column])


# Two cells in a 2x4 frame: cell 1 on the top row with its nucleus in the
# second pixel, cell 2 on the left of the bottom row, nucleus first. The
# pixel (0, 3) is cytoplasm by class but in no cell.
CELLS = np.array([[1, 1, 1, 0], [2, 2, 0, 0]])
NUCLEI = np.array([[0, 1, 0, 0], [2, 0, 0, 0]])
LABELS = np.array([[1, 2, 1, 1], [2, 1, 0, 0]], np.uint8)
A = np.array([[10, 40, 10, 3], [8, 2, 5, 7]], np.uint16)
B = np.array([[0, 5, 15, 100], [6, 30, 1, 1]], np.float32)

# Per channel and column: the values of cells 1 and 2.
HAND_MADE = {
    "a": {
        "nucleus_mean": [40, 8],
        "nucleus_integrated": [40, 8],
        "cytoplasm_mean": [10, 2],
        "cytoplasm_integrated": [20, 2],
        "nc_ratio": [4, 4],
        "background": [5, 5],  # of 3, 5, 7: the pixels in no cell
    },
    "b": {
        "nucleus_mean": [5, 6],
        "nucleus_integrated": [5, 6],
        "cytoplasm_mean": [7.5, 30],
        "cytoplasm_integrated": [15, 30],
        "nc_ratio": [5 / 7.5, 0.2],
        "background": [1, 1],  # of 100, 1, 1: the bright stray pixel barely counts
    },
}


def test_per_channel_columns_on_a_hand_made_frame():
    table = measure({"a": A, "b": B}, NUCLEI, CELLS)
    np.testing.assert_array_equal(table["id"], [1, 2])
    np.testing.assert_array_equal(table["nucleus_area"], [1, 1])
    np.testing.assert_array_equal(table["cytoplasm_area"], [2, 1])
    for name, expected in HAND_MADE.items():
        for column, values in expected.items():
            got = table[f"{name}_{column}"]
            assert got.dtype == np.float64
            np.testing.assert_allclose(got, values, rtol=1e-6, err_msg=f"{name}_{column}")


BACKGROUND_CASES = {
    # name: image, cells, labels, expected background
    "pixels in no cell": ([[1, 2, 3, 4]], [[1, 1, 0, 0]], None, 3.5),
    "class 0, not the cytoplasm left out of the cells": (
        [[1, 2, 3, 4]],
        [[1, 1, 0, 0]],
        [[2, 1, 1, 0]],
        4.0,
    ),
    "class 0 inside a cell counts": ([[1, 2, 9, 4]], [[1, 1, 1, 0]], [[0, 0, 1, 1]], 1.5),
    "every pixel in a cell": ([[1, 2]], [[1, 1]], None, np.nan),
    "no class 0": ([[1, 2, 3]], [[1, 0, 0]], [[2, 1, 1]], np.nan),
}


@pytest.mark.parametrize("case", BACKGROUND_CASES.values(), ids=BACKGROUND_CASES.keys())
def test_background(case):
    image, cells, labels, expected = case
    cells = np.array(cells)
    nuclei = np.where(np.arange(cells.shape[1]) == 0, cells, 0)
    table = measure(np.array(image, np.uint16), nuclei, cells, labels=labels)
    assert list(table)[-1] == "background"
    np.testing.assert_array_equal(table["background"], np.full(len(table["id"]), expected))


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.int16, np.uint32, np.float32])
@pytest.mark.parametrize("outside", [999, 1000])
def test_background_is_the_median_of_any_grey_levels(dtype, outside):
    # An odd and an even count of background pixels, the integer images
    # with levels both dense and sparse, against numpy's median.
    levels = np.random.default_rng(outside).integers(0, 80, 1200)
    levels[:500] *= 3
    image = levels.astype(dtype).reshape(1, -1)
    cells = np.zeros(image.shape, np.int32)
    cells[0, outside:] = 1
    table = measure(image, cells, cells)
    assert table["background"][0] == np.median(image[0, :outside].astype(np.float64))


def test_table_rows_carry_the_new_columns():
    table = measure({"a": A, "b": B}, NUCLEI, CELLS)
    rows = cell_rows("frame.tif", [table])
    assert list(rows[0]) == ["file", "frame", *table]
    assert rows[1]["b_nc_ratio"] == "0.2" and rows[0]["a_background"] == "5"
    # A frame without background writes NaN, which the CSV spells out.
    alone = measure(np.ones((1, 2)), np.array([[1, 0]]), np.array([[1, 1]]))
    assert cell_rows("frame.tif", [alone])[0]["background"] == "nan"


def test_as_frame_with_channels():
    pytest.importorskip("pandas")
    frame = measure({"a": A, "b": B}, NUCLEI, CELLS, labels=LABELS, as_frame=True)
    assert list(frame.columns) == list(measure({"a": A, "b": B}, NUCLEI, CELLS))
    np.testing.assert_array_equal(frame["a_background"], [6, 6])  # of 5, 7: class 0


CHANNEL_ERRORS = [
    ({}, {}, ValueError, "at least one channel"),
    ({1: A}, {}, TypeError, "names must be strings"),
    ({"a": A, None: B}, {}, TypeError, "names must be strings"),
    ({"": A}, {}, ValueError, "must not be empty"),
    ({"a": A, "b": A[:, :3]}, {}, ValueError, "'b'.*same shape"),
    ({"a": A, "b": A.T}, {}, ValueError, "'b'.*same shape"),
    ({"a": A[0]}, {}, ValueError, "'a'.*2-D"),
    ({"a": A, "b": A.astype(complex)}, {}, TypeError, "'b'.*real"),
    ({"a": np.full(A.shape, np.nan)}, {}, ValueError, "'a'.*finite"),
    (A, dict(labels=LABELS[:, :3]), ValueError, "labels and cells.*same shape"),
    (A, dict(labels=LABELS + 1), ValueError, "0, 1, 2"),
    (A, dict(labels=LABELS.astype(float)), TypeError, "integer"),
]


@pytest.mark.parametrize("image, keywords, error, message", CHANNEL_ERRORS)
def test_bad_channels_and_labels_are_refused(image, keywords, error, message):
    with pytest.raises(error, match=message):
        measure(image, NUCLEI, CELLS, **keywords)


def test_names_that_would_give_a_column_twice_are_refused(monkeypatch):
    # No two string keys of a dict collide with today's columns; a column
    # added later might, and must then be refused rather than overwritten.
    module = sys.modules["segmentation._objects.measure"]
    extra = module.Column("a_background", "float64", "A column of shape that ends alike.")
    monkeypatch.setattr(module, "COLUMNS", (*COLUMNS, extra))
    with pytest.raises(ValueError, match="'a_background' twice"):
        measure({"a": A}, NUCLEI, CELLS)
