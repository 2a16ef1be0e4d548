"""Cells the fit took almost whole for nucleus, split again by their own brightness."""

from __future__ import annotations

import numpy as np
import pytest
from skimage.filters import gaussian

from segmentation import segment
from segmentation._refine import MIN_AREA, refine_nuclei
from segmentation.data import synthetic_cells


def spread_cells(seed):
    """Nuclei 1.3 times their cytoplasm, cells 0.6 to 1.4 times as bright, and the truth."""
    _, truth, _, cells = synthetic_cells((256, 256), seed=seed, return_objects=True)
    rng = np.random.default_rng(seed)
    brightness = np.concatenate([[1.0], rng.uniform(0.6, 1.4, cells.max())])
    ideal = np.array([20.0, 100.0, 130.0])[truth] * np.where(truth > 0, brightness[cells], 1.0)
    return rng.poisson(gaussian(ideal, 0.7, preserve_range=True)).astype(np.uint16), truth


@pytest.mark.parametrize("seed", [0, 1])
def test_bright_cells_get_their_nuclei_back(seed):
    im, truth = spread_cells(seed)
    plain = segment(im, refine_nuclei=False)
    labels, report = segment(im, return_report=True)
    assert report.refined > 0
    np.testing.assert_array_equal(labels > 0, plain > 0)  # the outlines stay
    cytoplasm = truth == 1
    # Bright cells' cytoplasm was nucleus, a dim cell's nucleus cytoplasm.
    assert np.mean(labels == truth) > np.mean(plain == truth) + 0.03
    assert np.mean(labels[cytoplasm] == 2) < np.mean(plain[cytoplasm] == 2)


def test_frames_whose_nuclei_are_in_proportion_keep_their_labels():
    im = synthetic_cells((256, 256), seed=3)[0]
    labels, report = segment(im, return_report=True)
    assert report.refined == 0
    np.testing.assert_array_equal(labels, segment(im, refine_nuclei=False))


def test_only_large_regions_mostly_nucleus_are_split():
    frame = np.full((40, 60), 10, np.uint16)
    labels = np.zeros(frame.shape, np.uint8)
    # A cell taken whole for nucleus: a bright core in a dimmer body.
    labels[5:25, 5:25] = 2
    frame[5:25, 5:25] = 100
    frame[11:19, 11:19] = 160
    # The same, too small to split; and a cell in proportion.
    side = int(np.sqrt(MIN_AREA)) - 1
    labels[30 : 30 + side, 5 : 5 + side] = 2
    labels[5:25, 35:55] = 1
    labels[12:18, 42:48] = 2
    before = labels.copy()
    out, count = refine_nuclei(frame, labels)
    np.testing.assert_array_equal(labels, before)  # the input is not changed
    assert count == 1
    assert set(np.unique(out[5:25, 5:25])) == {1, 2}
    assert np.all(out[13:17, 13:17] == 2) and np.all(out[5:8, 5:25] == 1)
    outside = np.ones(frame.shape, bool)
    outside[5:25, 5:25] = False
    np.testing.assert_array_equal(out[outside], labels[outside])
    same, none = refine_nuclei(frame, np.zeros_like(labels))
    assert none == 0 and not same.any()
