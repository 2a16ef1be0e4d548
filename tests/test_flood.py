"""The objects' compiled flood gives scikit-image's watershed to the pixel.

The objects were tuned on scikit-image's labels, ties included: of equal
elevations its queue takes the seeds in the order of its heap. Random frames
of few grey levels are nearly all ties.
"""

import numpy as np
import pytest
from skimage.segmentation import watershed

from segmentation._objects.flood import flood


def _case(seed, levels, share, connectivity):
    rng = np.random.default_rng(seed)
    rows, columns = rng.integers(1, 40, 2)
    if levels:
        elevation = rng.integers(0, levels, (rows, columns)).astype(float)
        # Negated whole numbers (a flood from bright to dark) hold -0.0 too.
        elevation = -elevation if seed % 2 else elevation
    else:
        elevation = rng.random((rows, columns))
    mask = rng.random((rows, columns)) < rng.choice([0.6, 1.0])
    seeds = rng.random((rows, columns)) < share
    markers = np.where(seeds, rng.integers(1, 6, (rows, columns)), 0)
    return elevation, markers.astype(rng.choice([np.int32, np.int64])), mask, connectivity


@pytest.mark.parametrize("connectivity", [1, 2])
@pytest.mark.parametrize("levels", [1, 2, 5, 0])
@pytest.mark.parametrize("share", [0.02, 0.3])
def test_flood_gives_the_watershed(connectivity, levels, share):
    for seed in range(60):
        elevation, markers, mask, conn = _case(seed, levels, share, connectivity)
        expected = watershed(elevation, markers, mask=mask, connectivity=conn)
        got = flood(elevation, markers, mask, conn)
        assert got.dtype == expected.dtype
        np.testing.assert_array_equal(got, expected)


def test_flood_leaves_its_arguments_and_takes_any_layout():
    rng = np.random.default_rng(3)
    elevation = rng.integers(0, 3, (30, 40)).astype(np.float32)[:, ::2]
    markers = np.where(rng.random((30, 40)) < 0.05, 7, 0).astype(np.int64).T.copy().T[:, ::2]
    mask = (rng.random((30, 40)) < 0.9)[:, ::2]
    before = markers.copy()
    got = flood(elevation, markers, mask)
    np.testing.assert_array_equal(markers, before)
    np.testing.assert_array_equal(got, watershed(elevation, markers, mask=mask))


@pytest.mark.parametrize(
    "arguments, error",
    [
        (
            (np.zeros((2, 2), np.float32), np.zeros((2, 2), np.int32), np.ones((2, 2), bool), 1),
            TypeError,
        ),
        ((np.zeros((2, 2)), np.zeros((2, 3), np.int32), np.ones((2, 2), bool), 1), ValueError),
        ((np.zeros((2, 2)), np.zeros((2, 2), np.int32), np.ones((2, 2), bool), 3), ValueError),
        ((np.zeros(4), np.zeros(4, np.int32), np.ones(4, bool), 1), TypeError),
    ],
)
def test_native_flood_refuses_what_it_cannot_take(seg, arguments, error):
    with pytest.raises(error):
        seg._flood(*arguments)
