"""The engine against a plain NumPy transcription of the model.

Both run the same model on small synthetic cell images. The posteriors that
`mixture_model`'s progress callable receives must agree with the
transcription's to rounding in every iteration, and the labels and the
number of iterations must agree. The first iteration's posteriors come from
the starting values only, so they get the tight bound; later iterations
carry on the small differences of the engine's single-precision exponential
inside the gamma approximation, reassociated sums and reciprocals.
"""

import warnings

import numpy as np
import pytest
from skimage.filters import gaussian

from segmentation.data import synthetic_cells
from segmentation.segmentation import mixture_model

FIRST_ITERATION_BOUND = 1e-6
LATER_ITERATION_BOUND = 1e-4
LABEL_AGREEMENT = 0.9999


def cells(shape, seed):
    return synthetic_cells(shape, seed)[0]


def twelve_bit_cells(shape, seed):
    # A camera that uses more of the 16-bit range: every pixel is above the
    # nucleus-count threshold, so the whole frame counts as one nucleus.
    return cells(shape, seed) * np.uint16(16)


def blobs(shape, seed):
    """Irregular bright regions on a dark ground, unlike the elliptical cells."""
    rng = np.random.default_rng(seed)
    field = gaussian(rng.random(shape), sigma=4)
    field = (field - field.min()) / (field.max() - field.min())
    ideal = 15.0 + 60.0 * (field > 0.45) + 140.0 * (field > 0.7)
    ideal = gaussian(ideal, sigma=1, preserve_range=True)
    return rng.poisson(ideal).astype(np.uint16)


def two_bright_levels(shape, seed):
    """Two close bright levels on a dark ground: the brighter cytoplasm
    location overtakes the nucleus, so the ordering step swaps them."""
    rng = np.random.default_rng(seed)
    field = gaussian(rng.random(shape), sigma=3)
    field = (field - field.min()) / (field.max() - field.min())
    ideal = np.select([field > 0.9, field > 0.2], [1000.0, 850.0], 40.0)
    return rng.poisson(ideal).astype(np.uint16)


def uneven_illumination(shape, seed):
    ramp = np.linspace(0.0, 30.0, shape[1])[None, :]
    return (cells(shape, seed) + ramp).astype(np.uint16)


# (image maker, shape, seed, settings passed to both sides)
CASES = [
    pytest.param((cells, (48, 64), 0, {}), id="cells-48x64"),
    pytest.param((cells, (64, 64), 1, {}), id="cells-64x64"),
    pytest.param((cells, (37, 53), 2, {}), id="cells-37x53-odd"),
    pytest.param((cells, (160, 160), 9, {}), id="cells-160x160"),
    pytest.param((twelve_bit_cells, (64, 64), 1, {}), id="cells-12-bit"),
    pytest.param((blobs, (60, 80), 5, {}), id="blobs"),
    pytest.param((uneven_illumination, (96, 128), 4, {}), id="uneven-illumination"),
    pytest.param((two_bright_levels, (64, 80), 2, {}), id="ordering-swaps"),
    pytest.param((two_bright_levels, (48, 48), 7, {}), id="ordering-swaps-48x48"),
    pytest.param((cells, (128, 128), 6, {"learning_rate": 1e-4}), id="many-passes-fit-of-B"),
    # Steps that oscillate and never shrink to the tolerance: the fit stops
    # after its cap on passes and runs again in the next iteration.
    pytest.param((cells, (64, 64), 1, {"learning_rate": 0.05}), id="capped-fit-of-B"),
    # Steps large enough to overflow the exponentials: the fit of B must
    # stop on its own and both sides must agree how.
    pytest.param((cells, (64, 64), 1, {"learning_rate": 1.0}), id="diverging-fit-of-B"),
    # Starting scales below the floor: used once, then pinned to it.
    pytest.param((cells, (64, 64), 1, {"var": 400.0}), id="scales-at-floor"),
    pytest.param((cells, (96, 96), 8, {"var": 1e4}), id="small-starting-scale"),
    pytest.param((cells, (96, 96), 9, {"nuc_size": 100, "cell_size": 800}), id="other-sizes"),
    pytest.param((cells, (160, 160), 9, {"max_iter": 3}), id="stopped-by-max-iter"),
    # Densities underflow everywhere: NaN posteriors, labels 2, and a NaN
    # log-likelihood that ends the fit in its second iteration.
    pytest.param((cells, (64, 64), 1, {"var": 1.0}), id="breakdown-to-nan"),
]


def max_abs_difference(a, b):
    """Largest |a - b|; NaNs must sit at the same places, and are skipped."""
    nan_a, nan_b = np.isnan(a), np.isnan(b)
    if not np.array_equal(nan_a, nan_b):
        return np.inf
    if nan_a.all():
        return 0.0
    return float(np.max(np.abs(a[~nan_a] - b[~nan_b])))


@pytest.fixture(scope="module", params=CASES)
def both_runs(request, reference_model):
    make_image, shape, seed, settings = request.param
    im = make_image(shape, seed)

    engine_z = []
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        labels, second = mixture_model(
            im,
            intermediate_seg_callback=lambda z: engine_z.append(np.array(z, copy=True)),
            **settings,
        )
    # Only the case made to break down warns, and it says so.
    assert all("the fit broke down" in str(w.message) for w in seen)
    assert second == 0.0

    reference_z = []
    ref_labels, iterations, _ = reference_model.run(
        im, callback=lambda z: reference_z.append(z.copy()), **settings
    )
    return {
        "labels": labels,
        "engine_z": engine_z,
        "reference_labels": ref_labels,
        "reference_z": reference_z,
        "iterations": iterations,
    }


def test_iteration_counts_equal(both_runs):
    assert len(both_runs["engine_z"]) == both_runs["iterations"]


def test_posteriors_agree_in_every_iteration(both_runs):
    pairs = list(zip(both_runs["engine_z"], both_runs["reference_z"]))
    assert pairs
    for engine, reference in pairs:
        assert engine.shape == reference.shape
        assert engine.dtype == np.float64
    differences = [max_abs_difference(e, r) for e, r in pairs]
    bounds = [FIRST_ITERATION_BOUND] + [LATER_ITERATION_BOUND] * (len(pairs) - 1)
    assert all(d <= b for d, b in zip(differences, bounds)), (
        f"max |engine - reference| per iteration: {differences}"
    )


def test_labels_agree(both_runs):
    labels, reference = both_runs["labels"], both_runs["reference_labels"]
    assert labels.shape == reference.shape
    agreement = np.mean(labels == reference)
    assert agreement >= LABEL_AGREEMENT, f"labels agree at {agreement:.6f} of the pixels"


def test_transcription_finds_the_cells(reference_model):
    # The transcription itself must be a sound segmentation, or agreeing
    # with it proves little.
    im, truth = synthetic_cells((256, 256), seed=3)
    labels, _, _ = reference_model.run(im)
    assert np.mean(labels == truth) > 0.9
