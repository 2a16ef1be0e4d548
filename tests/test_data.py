"""The built-in synthetic samples."""

import numpy as np
import pytest
from scipy import ndimage
from skimage.measure import label

from segmentation import measure
from segmentation.data import synthetic_cells, translocation_cells

THRESHOLD = 110  # the engine's nucleus-count threshold


@pytest.fixture(scope="module")
def sample():
    return synthetic_cells()


def test_types_and_shape():
    image, truth = synthetic_cells((200, 300), seed=4)
    assert image.dtype == np.uint16 and truth.dtype == np.uint8
    assert image.shape == truth.shape == (200, 300)
    assert set(np.unique(truth)) == {0, 1, 2}


def test_same_seed_same_sample_other_seed_other_sample():
    a, ta = synthetic_cells((128, 128), seed=7)
    b, tb = synthetic_cells((128, 128), seed=7)
    c, tc = synthetic_cells((128, 128), seed=8)
    np.testing.assert_array_equal(a, b)
    np.testing.assert_array_equal(ta, tb)
    assert not np.array_equal(ta, tc)


def test_cells_have_the_default_areas_and_one_nucleus_each(sample):
    _, truth = sample
    cells = label(truth > 0, connectivity=1)
    count = cells.max()
    assert count >= 30
    cytoplasm = np.bincount(cells[truth == 1], minlength=count + 1)[1:]
    nucleus = np.bincount(cells[truth == 2], minlength=count + 1)[1:]
    assert np.all(nucleus > 0), "a cell without a nucleus"
    assert label(truth == 2, connectivity=1).max() == count, "a cell with two nuclei"
    assert abs(np.median(cytoplasm) - 1900) < 0.1 * 1900
    assert abs(np.median(nucleus) - 210) < 0.1 * 210


def test_nuclei_above_the_count_threshold_everything_else_below(sample):
    image, truth = sample
    assert np.mean(image[truth == 2] > THRESHOLD) > 0.99
    assert np.mean(image[truth == 1] <= THRESHOLD) > 0.99
    assert np.all(image[truth == 0] <= THRESHOLD)
    # So the engine's threshold-and-label count finds about one region per cell.
    regions = label(image > THRESHOLD, return_num=True)[1]
    assert abs(regions - label(truth == 2).max()) <= 2
    # Background darker than cytoplasm darker than nuclei.
    means = [image[truth == k].mean() for k in range(3)]
    assert means[0] < means[1] < means[2]


def test_noise_is_poisson(sample):
    image, truth = sample
    # Away from the cells the ideal image is flat, so the variance of the
    # noise equals its mean.
    away = ~ndimage.binary_dilation(truth > 0, iterations=4)
    values = image[away].astype(float)
    assert values.size > 1000
    assert values.var() == pytest.approx(values.mean(), rel=0.1)


@pytest.mark.parametrize("make", [synthetic_cells, translocation_cells])
@pytest.mark.parametrize("shape", [(0, 10), (10,), (5, 5, 5), (-1, 8)])
def test_bad_shape_is_refused(make, shape):
    with pytest.raises(ValueError, match="shape"):
        make(shape)


@pytest.mark.parametrize("seed", [0, 3])
def test_true_objects_match_the_classes_and_leave_the_sample_unchanged(seed):
    image, truth = synthetic_cells((256, 256), seed=seed)
    same_image, same_truth, nuclei, cells = synthetic_cells(
        (256, 256), seed=seed, return_objects=True
    )
    np.testing.assert_array_equal(image, same_image)
    np.testing.assert_array_equal(truth, same_truth)
    assert nuclei.dtype == cells.dtype == np.int32
    np.testing.assert_array_equal(nuclei > 0, truth == 2)
    np.testing.assert_array_equal(cells > 0, truth > 0)
    # One nucleus per cell, numbered as its cell, each cell in one piece.
    inside = nuclei > 0
    np.testing.assert_array_equal(nuclei[inside], cells[inside])
    ids = np.unique(cells[cells > 0])
    np.testing.assert_array_equal(ids, np.arange(1, cells.max() + 1))
    np.testing.assert_array_equal(np.unique(nuclei[inside]), ids)
    assert label(cells > 0, connectivity=1).max() == ids.size


CHANNELS = ("nuclear", "whole_cell", "measured")
READ_NOISE = 1.6  # grey levels


@pytest.fixture(scope="module")
def assay():
    return translocation_cells()


def test_translocation_sample_types_and_truth():
    sample = translocation_cells((200, 300), seed=4)
    for name in CHANNELS:
        image = getattr(sample, name)
        assert image.dtype == np.uint16 and image.shape == (200, 300), name
    assert sample.truth.dtype == np.uint8
    assert sample.nuclei.dtype == sample.cells.dtype == np.int32
    assert list(sample.channels) == list(CHANNELS)
    # The cells, nuclei and classes of synthetic_cells with the same seed.
    _, truth, nuclei, cells = synthetic_cells((200, 300), seed=4, return_objects=True)
    np.testing.assert_array_equal(sample.truth, truth)
    np.testing.assert_array_equal(sample.nuclei, nuclei)
    np.testing.assert_array_equal(sample.cells, cells)
    count = int(cells.max())
    assert count > 5
    assert sample.nc_ratio.dtype == np.float64 and sample.nc_ratio.shape == (count,)
    assert sample.translocated.dtype == bool and sample.translocated.shape == (count,)


@pytest.mark.parametrize("shape", [(1, 1), (10, 10)])
def test_translocation_sample_too_small_for_a_cell(shape):
    sample = translocation_cells(shape)
    assert not sample.cells.any()
    assert sample.nc_ratio.size == sample.translocated.size == 0


def test_translocation_sample_same_seed_same_sample_other_seed_other_sample():
    a, b, c = (translocation_cells((128, 160), seed=s) for s in (7, 7, 8))
    for name in (*CHANNELS, "truth", "nuclei", "cells", "nc_ratio", "translocated"):
        np.testing.assert_array_equal(getattr(a, name), getattr(b, name), err_msg=name)
    assert not np.array_equal(a.measured, c.measured)


def test_translocation_channels(assay):
    table = measure(assay.channels, assay.nuclei, assay.cells, labels=assay.truth)
    count = assay.nc_ratio.size
    # Half the cells, as the seed chose them, have the protein out of the
    # nucleus, which is then darker than its cytoplasm.
    darker = table["measured_nucleus_mean"] < table["measured_cytoplasm_mean"]
    assert darker.sum() == count // 2
    np.testing.assert_array_equal(darker, ~assay.translocated)
    np.testing.assert_array_equal(assay.nc_ratio < 1, ~assay.translocated)
    # The stain marks the nuclei; its cytoplasm sits near the background.
    background = table["nuclear_background"][0]
    assert np.all(table["nuclear_nucleus_mean"] > 20 * background)
    assert np.all(table["nuclear_cytoplasm_mean"] < 2 * background)
    # Both parts show in the whole-cell channel.
    assert np.all(table["whole_cell_cytoplasm_mean"] > 2 * table["whole_cell_background"])
    assert np.all(table["whole_cell_nucleus_mean"] > 2 * table["whole_cell_cytoplasm_mean"])


def test_translocation_noise_and_range(assay):
    away = ~ndimage.binary_dilation(assay.truth > 0, iterations=4)
    for name in CHANNELS:
        image = getattr(assay, name)
        assert image.max() < 5000, name
        values = image[away].astype(float)
        # A dark background, with the photon noise of its level plus the
        # camera's read noise (and a rounding).
        assert 10 < values.mean() < 30, name
        expected = values.mean() + READ_NOISE**2 + 1 / 12
        assert values.var() == pytest.approx(expected, rel=0.05), name


def test_measure_recovers_the_true_ratio(assay):
    table = measure(assay.measured, assay.nuclei, assay.cells)
    error = np.abs(table["nc_ratio"] / assay.nc_ratio - 1)
    assert np.median(error) < 0.05
    assert error.max() < 0.05
