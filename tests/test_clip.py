"""Clipping of isolated extreme pixels before segmentation."""

from __future__ import annotations

import numpy as np
import pytest
from scipy import ndimage as ndi

from segmentation._clip import clip_outliers
from segmentation.data import synthetic_cells

SEEDS = (0, 1, 2)
SHAPE = (256, 256)


@pytest.fixture(scope="module")
def samples(seg):
    """Synthetic frames by seed, with their truth and their labels, read-only."""
    found = {}
    for seed in SEEDS:
        image, truth = synthetic_cells(SHAPE, seed=seed)
        labels = seg.mixture_model(image)[0]
        for array in (image, truth, labels):
            array.flags.writeable = False
        found[seed] = image, truth, labels
    return found


def with_hot_pixels(frame, count, seed, value=65535):
    rng = np.random.default_rng(seed)
    corrupted = frame.copy()
    corrupted.flat[rng.choice(frame.size, count, replace=False)] = value
    return corrupted


@pytest.mark.parametrize("seed", SEEDS)
def test_clean_frames_keep_their_labels(seg, samples, seed):
    image, _, labels = samples[seed]
    clipped = clip_outliers(image)
    assert np.mean(seg.mixture_model(clipped)[0] == labels) >= 0.999


# 60 and 200 are more than the 32 a 256 x 256 frame may clip by the quantile
# rule: those are found one by one, standing alone, and the few that land side
# by side then go by the quantile rule.
@pytest.mark.parametrize("count", [1, 5, 20, 60, 200])
@pytest.mark.parametrize("seed", SEEDS)
def test_hot_pixels_do_not_decide_the_labels(seg, samples, seed, count):
    image, _, labels = samples[seed]
    corrupted = with_hot_pixels(image, count, seed + 10)
    # Without clipping a single hot pixel ruins the frame.
    assert np.mean(seg.mixture_model(corrupted)[0] == labels) < 0.9
    assert np.mean(seg.mixture_model(clip_outliers(corrupted))[0] == labels) >= 0.99


def test_many_bright_specks_that_do_not_stand_alone_are_kept(samples):
    # Past the budget only pixels brighter than all their neighbours go: 2x2
    # specks (debris, or the smallest structures worth keeping) stay.
    image = samples[0][0].copy()
    rng = np.random.default_rng(5)
    for r, c in rng.integers(1, SHAPE[0] - 2, (50, 2)):
        image[r : r + 2, c : c + 2] = 4000
    assert clip_outliers(image) is image


@pytest.mark.parametrize("level", [255, 4095, 65535])
def test_saturated_plateau_is_untouched(samples, level):
    image, truth, _ = samples[0]
    saturated = image.copy()
    saturated[truth == 2] = level  # thousands of saturated nucleus pixels
    assert clip_outliers(saturated) is saturated
    # A hot pixel above a plateau is clipped to the plateau, which stays.
    if level < 65535:
        saturated[3, 4] = 65535
        clipped = clip_outliers(saturated)
        assert clipped.max() == level
        assert np.count_nonzero(clipped != saturated) == 1


@pytest.mark.parametrize("layout", ["read-only", "strided", "big-endian"])
def test_input_is_never_modified(samples, layout):
    image = with_hot_pixels(samples[1][0], 5, 0)
    expected = clip_outliers(image)
    frame = {
        "read-only": image.copy(),
        "strided": np.asfortranarray(image),
        "big-endian": image.astype(">u2"),
    }[layout]
    frame.flags.writeable = layout != "read-only"
    before = frame.copy()
    clipped = clip_outliers(frame)
    np.testing.assert_array_equal(frame, before)
    assert clipped is not frame
    assert clipped.dtype.kind == "u" and clipped.dtype.itemsize == 2
    np.testing.assert_array_equal(clipped, expected)


def _synthetic(seed=4, shape=(96, 96)):
    return synthetic_cells(shape, seed=seed)[0]


HOT_SPOTS = {
    "one pixel": np.s_[10, 10],
    "2x2 cluster": np.s_[40:42, 50:52],
    "on the border": np.s_[0, 30:32],
    "in the corner": np.s_[-1, -1],
}


@pytest.mark.parametrize("bits", [8, 16])
@pytest.mark.parametrize("spot", HOT_SPOTS.values(), ids=HOT_SPOTS.keys())
def test_hot_pixels_take_the_level_of_their_surroundings(spot, bits):
    clean = _synthetic()
    if bits == 8:
        clean = (clean // 2).astype(np.uint8).astype(np.uint16)  # widened by value
    hot = clean.copy()
    hot[spot] = 65535
    clipped = clip_outliers(hot)
    changed = hot == 65535
    np.testing.assert_array_equal(clipped[~changed], clean[~changed])
    # Each hot pixel lies between the darkest and the brightest ordinary pixel
    # around the spot, so it is neither a dark hole nor a bright speck.
    ring = ndi.binary_dilation(changed, np.ones((3, 3), bool)) & ~changed
    assert clean[ring].min() <= clipped[changed].min()
    assert clipped[changed].max() <= clean[ring].max()


def _frame(shape, fill=0, *pixels):
    """A frame of `fill` with each (index, value) of `pixels` set."""
    frame = np.full(shape, fill, np.uint16)
    for index, value in pixels:
        frame[index] = value
    return frame


def _tail(factor):
    # A flat bright region of 400 pixels with one brighter pixel above it.
    return _frame((64, 64), 10, (np.s_[:20, :20], 200), ((30, 30), int(200 * factor)))


def _block_of_outliers():
    # A 3x3 block of outliers: the centre has no ordinary neighbour and takes
    # the largest ordinary value of the frame.
    frame = _frame((32, 32), 10, (np.s_[:8, :8], 200), (np.s_[20:23, 20:23], 60000))
    expected = _frame((32, 32), 10, (np.s_[:8, :8], 200), ((21, 21), 200))
    return frame, expected


# (frame, expected): expected None means the frame comes back as it is.
EDGE_CASES = {
    "1x1": (_frame((1, 1), 65535), None),
    "1x2, one bright pixel": (np.array([[0, 65535]], np.uint16), None),
    "2x2, one bright pixel": (_frame((2, 2), 0, ((1, 1), 65535)), _frame((2, 2))),
    "constant": (_frame((16, 16), 7), None),
    "all zero": (_frame((16, 16)), None),
    "all saturated": (_frame((16, 16), 65535), None),
    "zero with one hot pixel": (_frame((64, 64), 0, ((3, 9), 65535)), _frame((64, 64))),
    "dark with faint specks": (_frame((64, 64), 0, (np.s_[3:5, 9], 16)), None),
    "two values with one hot pixel": (
        _frame((32, 32), 0, (np.s_[:, 16:], 100), ((5, 5), 65535)),
        _frame((32, 32), 0, (np.s_[:, 16:], 100)),
    ),
    "block of outliers": _block_of_outliers(),
    "bright tail within the gap": (_tail(1.4), None),
    "value beyond the gap": (
        _tail(1.6),
        _frame((64, 64), 10, (np.s_[:20, :20], 200)),
    ),
    "clean synthetic": (_synthetic(), None),
}


@pytest.mark.parametrize(("frame", "expected"), EDGE_CASES.values(), ids=EDGE_CASES.keys())
def test_edge_cases(frame, expected):
    before = frame.copy()
    clipped = clip_outliers(frame)
    np.testing.assert_array_equal(frame, before)
    if expected is None:
        assert clipped is frame
    else:
        assert clipped.dtype == np.uint16 and clipped.shape == frame.shape
        np.testing.assert_array_equal(clipped, expected)


@pytest.mark.parametrize(
    ("frame", "error"),
    [
        (np.zeros((4, 4, 2), np.uint16), ValueError),
        (np.zeros(16, np.uint16), ValueError),
        (np.zeros((4, 4), np.uint8), TypeError),
        (np.zeros((4, 4), np.float64), TypeError),
        ([[0, 1], [2, 3]], TypeError),
    ],
    ids=["3-D", "1-D", "uint8", "float", "list"],
)
def test_rejects_what_is_not_a_uint16_frame(frame, error):
    with pytest.raises(error, match="frame must"):
        clip_outliers(frame)


def test_empty_frame_comes_back_as_it_is():
    frame = np.zeros((0, 5), np.uint16)
    assert clip_outliers(frame) is frame
