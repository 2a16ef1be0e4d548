"""The built-in synthetic sample."""

import numpy as np
import pytest
from scipy import ndimage
from skimage.measure import label

from segmentation.data import synthetic_cells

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


@pytest.mark.parametrize("shape", [(0, 10), (10,), (5, 5, 5), (-1, 8)])
def test_bad_shape_is_refused(shape):
    with pytest.raises(ValueError, match="shape"):
        synthetic_cells(shape)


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
