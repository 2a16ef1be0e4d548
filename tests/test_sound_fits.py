"""Frames on which the fit used to break while reporting success, the report
of how each fit ended, and the warnings that say when labels are not reliable."""

import dataclasses
import math
import subprocess
import sys
import textwrap
import warnings

import numpy as np
import pytest

import segmentation
from segmentation import SegmentationReport, _clip, segment, segment_stack
from segmentation.data import synthetic_cells
from segmentation.segmentation import mixture_model


def saturated_nuclei():
    # Nuclei clipped to one grey level, as an over-exposed camera gives them.
    image, truth = synthetic_cells((160, 192), seed=2)
    image = image.copy()
    image[truth == 2] = 250
    return image, truth, {}


def flat_blocks():
    image = np.zeros((20, 20), np.uint16)
    image[:, 7:14] = 60
    image[:, 14:] = 160
    truth = np.zeros((20, 20), np.uint8)
    truth[:, 7:14] = 1
    truth[:, 14:] = 2
    return image, truth, {"var": 1e3}


def bright_noisy_background():
    # A camera offset: the background's noise straddles the nucleus-count
    # threshold, so hundreds of specks count as nuclei and the nuclei alone
    # would fill more than nine tenths of the frame.
    _, truth = synthetic_cells((160, 192), seed=0)
    rng = np.random.default_rng(0)
    ideal = np.array([100.0, 160.0, 300.0])[truth]
    image = (ideal + rng.normal(0, 10, truth.shape)).round().astype(np.uint16)
    return image, truth, {}


@pytest.mark.parametrize("make", [saturated_nuclei, flat_blocks], ids=lambda f: f.__name__)
def test_collapsed_scales_give_the_transcriptions_labels(make, reference_model):
    image, truth, settings = make()
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a sound fit warns of nothing
        labels, _ = mixture_model(image, **settings)
    expected, _, _ = reference_model.run(image, **settings)
    np.testing.assert_array_equal(labels, expected)
    assert np.mean(labels == truth) > 0.95


def test_nuclei_filling_the_frame_start_from_the_default_fractions(reference_model):
    image, truth, _ = bright_noisy_background()
    labels, report = segment(image, clip_outliers=False, start="fixed", return_report=True)
    assert report.stop == "converged" and report.nan_pixels == 0
    # The nuclei are found; the raised background reads as cytoplasm.
    assert np.mean(labels[truth == 2] == 2) > 0.95
    assert np.mean(truth[labels == 2] == 2) > 0.95
    np.testing.assert_array_equal(labels, reference_model.run(image)[0])


CONSTANT_FRAMES = [
    pytest.param(np.zeros((8, 8), np.uint16), id="all-0"),
    pytest.param(np.full((8, 8), 65535, np.uint16), id="all-65535"),
    pytest.param(np.array([[7]], np.uint16), id="1x1"),
]


@pytest.mark.parametrize("image", CONSTANT_FRAMES)
def test_constant_frames_are_background_with_a_warning(image):
    calls = []
    with pytest.warns(RuntimeWarning, match=r"constant: no iteration ran.*100%"):
        labels, zero = mixture_model(image, intermediate_seg_callback=calls.append)
    assert zero == 0.0 and not calls
    assert labels.dtype == np.uint8 and not labels.any()
    with pytest.warns(RuntimeWarning, match="constant"):
        labels, report = segment(image, return_report=True)
    assert not labels.any()
    assert (report.iterations, report.stop, report.reliable) == (0, "constant", False)


def test_report_fields():
    image = synthetic_cells((96, 96), seed=4)[0]
    cases = {
        "converged": ({}, "converged"),
        "capped": ({"max_iter": 2}, "iteration_limit"),
        "broken": ({"var": 1.0}, "breakdown"),
    }
    reports = {}
    for name, (settings, stop) in cases.items():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            # From the fixed start, whose squared scale `var` sets.
            _, reports[name] = segment(image, start="fixed", return_report=True, **settings)
        assert reports[name].stop == stop, name
        assert reports[name].seconds > 0
    good, capped, broken = reports["converged"], reports["capped"], reports["broken"]
    assert 2 <= good.iterations < 100 and capped.iterations == 2
    for report in (good, capped):
        assert report.nan_pixels == 0 and report.reliable
        assert math.isfinite(report.log_likelihood) and report.log_likelihood < 0
        assert math.isfinite(report.interaction_strength)
    assert broken.iterations == 2 and math.isnan(broken.log_likelihood)
    assert broken.nan_pixels == image.size and not broken.reliable
    with pytest.raises(dataclasses.FrozenInstanceError):
        good.stop = "converged"


def test_a_broken_fit_warns_with_its_iteration_and_share():
    image = synthetic_cells((64, 64), seed=1)[0]
    message = r"broke down in iteration 2: the posteriors of 100\.0% of the pixels are NaN"
    with pytest.warns(RuntimeWarning, match=message):
        mixture_model(image, var=1.0)
    with pytest.warns(RuntimeWarning, match=message):
        segment(image, var=1.0, start="fixed")
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        segment_stack(np.stack([image, image]), var=1.0, start="fixed", jobs=2)
    said = sorted(str(w.message)[:30] for w in seen)
    assert said == ["frame 0: the fit broke down in", "frame 1: the fit broke down in"]


def test_the_warning_as_an_error_raises_cleanly():
    image = synthetic_cells((64, 64), seed=1)[0]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for _ in range(3):
            with pytest.raises(RuntimeWarning, match="broke down"):
                mixture_model(image, var=1.0)
            with pytest.raises(RuntimeWarning, match="constant"):
                mixture_model(np.zeros((4, 4), np.uint16))
        mixture_model(image)  # and the next call works
    script = textwrap.dedent(
        """
        import numpy as np
        from segmentation.segmentation import mixture_model
        try:
            mixture_model(np.zeros((4, 4), np.uint16))
        except RuntimeWarning as warning:
            print("raised:", warning)
        """
    )
    out = subprocess.run(
        [sys.executable, "-W", "error", "-c", script], capture_output=True, text=True, timeout=120
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("raised: the image is constant")


@pytest.mark.parametrize("seed", [0, 3])
def test_without_clipping_segment_gives_mixture_models_labels(seed, monkeypatch):
    image = synthetic_cells((128, 128), seed=seed)[0]
    image[5, 5] = 65535
    expected = mixture_model(image)[0]
    np.testing.assert_array_equal(segment(image, clip_outliers=False, start="fixed"), expected)
    stack, reports = segment_stack(
        np.stack([image, image]), clip_outliers=False, start="fixed", return_report=True, jobs=2
    )
    np.testing.assert_array_equal(stack, [expected, expected])
    assert len(reports) == 2 and all(isinstance(r, SegmentationReport) for r in reports)

    clipped = []
    monkeypatch.setattr(_clip, "clip_outliers", lambda frame, **_: clipped.append(frame) or frame)
    segment(image)
    segment_stack(np.stack([image, image]), jobs=2)
    segment(image, clip_outliers=False)
    assert len(clipped) == 3


@pytest.mark.parametrize(
    "call, error, match",
    [
        (lambda: segment(np.zeros((2, 4, 4), np.uint16)), ValueError, "2-D.*segment_stack"),
        (lambda: segment(np.zeros((4, 4), np.uint8)), ValueError, "uint8.*astype"),
        (lambda: segment(np.zeros((0, 4), np.uint16)), ValueError, "at least one row"),
        (lambda: segment(np.zeros((4, 4), np.uint16), 1e-6), TypeError, "positional"),
        (lambda: segment(np.zeros((4, 4), np.uint16), max_iter=0), ValueError, "max_iter"),
        (lambda: segment(np.zeros((4, 4), np.uint16), nuc_size="210"), TypeError, "nuc_size"),
    ],
)
def test_segment_checks_its_arguments(call, error, match):
    with pytest.raises(error, match=match):
        call()


def test_segment_is_public():
    assert {"segment", "segment_stack", "SegmentationReport"} <= set(segmentation.__all__)
