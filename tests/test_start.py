"""Starting values estimated from the image."""

from __future__ import annotations

import dataclasses

import numpy as np
import pytest
from skimage.filters import gaussian

from segmentation._start import fixed_estimates, initial_estimates
from segmentation.data import synthetic_cells

FIXED_U = (0.0, 500.0, 17500.0, 22500.0, 50000.0)


def remapped(truth, levels, seed=0):
    """A frame with the true classes at the grey `levels`, lightly blurred, Poisson noise."""
    ideal = gaussian(np.asarray(levels, np.float64)[truth], sigma=0.7, preserve_range=True)
    return np.random.default_rng(seed).poisson(ideal).astype(np.uint16)


@pytest.fixture(scope="module")
def frame():
    return synthetic_cells((128, 128), seed=4)


def check_sound(est):
    assert len(est.U) == 5 and len(est.S) == 5 and len(est.fractions) == 3
    assert all(isinstance(v, float) for v in est.U + est.S + est.fractions)
    assert all(np.isfinite(est.U + est.S + est.fractions))
    assert list(est.U) == sorted(est.U)
    assert min(est.S) > 500.0  # a scale at the floor would be pinned there
    assert min(est.fractions) > 0.0
    assert sum(est.fractions) == pytest.approx(1.0)


def test_estimates_are_sound_and_frozen(frame):
    est = initial_estimates(frame[0])
    check_sound(est)
    assert est.source == "image" and est.reason == ""
    with pytest.raises(dataclasses.FrozenInstanceError):
        est.U = FIXED_U


@pytest.mark.parametrize(
    "levels", [(20, 70, 200), (3, 60, 90), (1000, 1200, 3000), (300, 2000, 2600)]
)
def test_locations_and_fractions_follow_the_classes(frame, levels):
    truth = frame[1]
    im = remapped(truth, levels)
    est = initial_estimates(im)
    check_sound(est)
    scale = 65536.0 / im.max()
    centres = ((est.U[0] + est.U[1]) / 2, (est.U[2] + est.U[3]) / 2, est.U[4])
    for centre, level in zip(centres, levels):
        assert centre == pytest.approx(level * scale, rel=0.15, abs=1500)
    shares = np.bincount(truth.ravel(), minlength=3) / truth.size
    np.testing.assert_allclose(est.fractions, shares, atol=0.05)


@pytest.mark.parametrize(
    "im, reason",
    [
        (np.zeros((0, 5), np.uint16), "too few pixels"),
        (np.array([[7]], np.uint16), "too few pixels"),
        (np.arange(9, dtype=np.uint16).reshape(3, 3), "too few pixels"),
        (np.zeros((32, 32), np.uint16), "fewer than three"),
        (np.full((32, 32), 4000, np.uint16), "fewer than three"),
        # Two levels, bright almost everywhere: the model's own rule would
        # give the cytoplasm a negative share here.
        (np.tile(np.array([0, 255], np.uint16), (1, 40)), "fewer than three"),
    ],
    ids=["empty", "one pixel", "3x3", "black", "constant", "two levels"],
)
def test_frames_that_cannot_be_split_get_the_fixed_start(im, reason):
    est = initial_estimates(im)
    assert est.source == "fixed" and reason in est.reason
    assert est.U == FIXED_U
    assert min(est.fractions) > 0.0 and sum(est.fractions) == pytest.approx(1.0)


def test_fixed_estimates_follow_the_nucleus_count(frame, reference_model):
    im = frame[0]
    count = reference_model.count_nuclei(im)
    expected = reference_model.starting_fractions(count, 210, 1900, im.size)
    assert fixed_estimates(im).fractions == pytest.approx(expected)


def pixelwise_estimates(im):
    """The start computed pixel by pixel: a multi-Otsu split of the normalised frame."""
    from skimage.filters import threshold_multiotsu

    im_ad = np.floor(im.astype(np.float64) * (65536.0 / im.max()) + 0.5)
    t1, t2 = threshold_multiotsu(im_ad, classes=3)
    slices = (im_ad <= t1, (im_ad > t1) & (im_ad <= t2), im_ad > t2)
    return [(int(c.sum()), im_ad[c].mean(), im_ad[c].std()) for c in slices]


@pytest.mark.parametrize(
    "levels", [None, (20, 70, 200), (3, 60, 90), (1000, 1200, 3000), (500, 506, 520)]
)
def test_the_histogram_gives_the_start_of_the_pixels(frame, levels):
    im = frame[0] if levels is None else remapped(frame[1], levels, seed=3)
    est = initial_estimates(im)
    (n0, m0, s0), (n1, m1, s1), (n2, m2, s2) = pixelwise_estimates(im)
    # Equal thresholds give the same slices, hence exactly the same shares.
    shares = np.maximum(np.array([n0, n1, n2]) / im.size, 0.02)
    assert est.fractions == tuple(shares / shares.sum())
    assert (est.U[0] + est.U[1]) / 2 == pytest.approx(m0, rel=1e-12)
    assert (est.U[2] + est.U[3]) / 2 == pytest.approx(m1, rel=1e-12)
    assert est.U[4] == pytest.approx(m2, rel=1e-12)
    assert est.S[4] == pytest.approx(max(2 * s2 * s2, 1000.0), rel=1e-12)


def test_three_levels_are_enough():
    im = np.tile(np.array([0, 1, 2], np.uint16), (6, 6))
    est = initial_estimates(im)
    check_sound(est)
    assert est.source == "image"


def test_rejects_a_stack():
    with pytest.raises(ValueError, match="two-dimensional"):
        initial_estimates(np.zeros((2, 8, 8), np.uint16))


def accuracy(labels, truth):
    return float(np.mean(labels == truth))


def test_image_start_rescues_a_bright_background(frame, reference_model):
    truth = frame[1]
    im = remapped(truth, (100, 170, 350), seed=1)
    fixed = accuracy(reference_model.run(im)[0], truth)
    image = accuracy(reference_model.run_from(im, initial_estimates(im))[0], truth)
    # The fixed start labels the raised background as cytoplasm.
    assert fixed < 0.7 < 0.95 < image


def test_image_start_keeps_a_frame_the_fixed_start_handles(frame, reference_model):
    im, truth = frame
    fixed = accuracy(reference_model.run(im)[0], truth)
    image = accuracy(reference_model.run_from(im, initial_estimates(im))[0], truth)
    assert fixed > 0.97
    assert image >= fixed - 0.005


def dim_beside_bright(seed, blur=0.7):
    """Cells from 0.3 to 1.6 times as bright beside a large, narrow background, and the truth."""
    _, truth, _, cells = synthetic_cells((192, 192), seed=seed, return_objects=True)
    rng = np.random.default_rng(seed)
    brightness = np.concatenate([[1.0], rng.uniform(0.3, 1.6, cells.max())])
    ideal = np.array([20.0, 70.0, 200.0])[truth] * brightness[cells]
    return rng.poisson(gaussian(ideal, blur, preserve_range=True)).astype(np.uint16), truth


@pytest.mark.parametrize("seed", [1, 2])
def test_a_mixture_split_keeps_dim_cells_out_of_the_background(seed):
    # A threshold split cuts the dim cells into the background, the fit
    # stays there, and the mixture's cut finds them.
    from segmentation import segment

    im, truth = dim_beside_bright(seed)
    check_sound(initial_estimates(im, split="mixture"))
    labels, report = segment(im, start="mixture", return_report=True)
    assert report.start == "mixture"
    assert accuracy(labels, truth) > accuracy(segment(im, start="image"), truth) + 0.05
    # The default tries both starts and keeps the mixture's here.
    chosen, report = segment(im, return_report=True)
    assert report.start == "mixture"
    np.testing.assert_array_equal(chosen, labels)


def test_the_mixture_split_falls_back_as_the_threshold_split_does():
    est = initial_estimates(np.zeros((32, 32), np.uint16), split="mixture")
    assert est.source == "fixed" and "fewer than three" in est.reason
    with pytest.raises(ValueError, match="split"):
        initial_estimates(np.arange(1024, dtype=np.uint16).reshape(32, 32), split="x")


def test_the_mixture_leaves_a_background_piled_at_zero_out_of_its_fit():
    # Wide read noise clips a tenth of the background at 0. Fitted as a
    # narrow component of its own, that pile drags the mixture's background
    # down and its cut takes the background's upper half for cytoplasm.
    from segmentation import segment

    _, truth = synthetic_cells((192, 192), seed=1)
    rng = np.random.default_rng(1)
    ideal = gaussian(np.array([20.0, 70.0, 200.0])[truth], 0.7, preserve_range=True)
    noisy = rng.poisson(ideal) + rng.normal(0, 20, truth.shape)
    im = np.clip(noisy, 0, None).round().astype(np.uint16)
    assert np.mean(im == 0) > 0.05
    image = accuracy(segment(im, start="image"), truth)
    assert accuracy(segment(im, start="mixture"), truth) > image - 0.02


def test_the_choice_keeps_the_threshold_start_where_the_likelihood_misleads(monkeypatch):
    from segmentation import _start, segment

    # Blurred edges: the mixture's wide classes take the cells' blurred rims,
    # which the model explains better, so no trial is run.
    im, _ = dim_beside_bright(1, blur=4.0)
    assert _start.edge_blur(im) > _start._BLUR_LIMIT > _start.edge_blur(dim_beside_bright(1)[0])
    otsu, mixture = _start.start_candidates(im)
    assert mixture is not None

    def no_trial(*args):
        raise AssertionError("no trial fit expected")

    monkeypatch.setattr(_start, "_trial", no_trial)
    assert _start.choose_start(im, otsu, mixture) == (otsu, "image")
    assert segment(im, return_report=True)[1].start == "image"
    # A mixture whose nuclei would outweigh the cytoplasm around them.
    merged = dataclasses.replace(mixture, fractions=(0.5, 0.2, 0.3))
    sharp, _ = dim_beside_bright(1)
    assert _start.choose_start(sharp, otsu, merged) == (otsu, "image")
    # No other start to try, or none from the image at all.
    assert _start.choose_start(sharp, otsu, None) == (otsu, "image")
    fixed = fixed_estimates(sharp)
    assert _start.choose_start(sharp, fixed, mixture) == (fixed, "image")
