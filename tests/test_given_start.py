"""The fit from a start estimated from the image: engine, binding and the functions above."""

from __future__ import annotations

import csv

import numpy as np
import pytest
from skimage.filters import gaussian

from segmentation import segment, segment_stack
from segmentation import segmentation as native
from segmentation._start import initial_estimates
from segmentation.cli import main
from segmentation.data import synthetic_cells


def flat(estimates):
    return estimates.U + estimates.S + estimates.fractions


def remapped(shape, seed, levels):
    """Synthetic cells with their classes at other grey levels, Poisson noise."""
    _, truth = synthetic_cells(shape, seed=seed)
    ideal = gaussian(np.asarray(levels, np.float64)[truth], sigma=0.7, preserve_range=True)
    return np.random.default_rng(seed).poisson(ideal).astype(np.uint16), truth


@pytest.mark.parametrize(
    "im",
    [
        pytest.param(synthetic_cells((64, 80), seed=1)[0], id="cells"),
        pytest.param(remapped((72, 72), 2, (3, 60, 90))[0], id="nucleus-1.5x-cytoplasm"),
        pytest.param(remapped((64, 64), 3, (1000, 1200, 3000))[0], id="bright-background"),
        pytest.param(remapped((48, 96), 4, (20, 70, 200))[0] * np.uint16(9), id="16-bit"),
    ],
)
def test_engine_agrees_with_the_transcription_from_the_same_start(im, reference_model):
    estimates = initial_estimates(im)
    assert estimates.source == "image"
    engine_z = []
    labels, info = native._segment(
        im,
        start=flat(estimates),
        intermediate_seg_callback=lambda z: engine_z.append(np.array(z, copy=True)),
    )
    ref_z = []
    ref_labels, iterations, _ = reference_model.run_from(
        im, estimates, callback=lambda z: ref_z.append(z.copy())
    )
    assert info["iterations"] == iterations == len(engine_z) == len(ref_z)
    differences = [float(np.max(np.abs(e - r))) for e, r in zip(engine_z, ref_z)]
    assert differences[0] <= 1e-6 and max(differences) <= 1e-4, differences
    assert np.mean(labels == ref_labels) >= 0.9999


def test_start_forms_and_what_they_change():
    im = synthetic_cells((96, 96), seed=2)[0]
    estimates = initial_estimates(im)
    given = native._segment(im, start=flat(estimates))[0]
    for form in (
        np.array(flat(estimates)),
        [list(estimates.U), list(estimates.S), list(estimates.fractions)],
    ):
        np.testing.assert_array_equal(native._segment(im, start=form)[0], given)
    # None is the built-in start; the built-in start written out is too.
    np.testing.assert_array_equal(native._segment(im, start=None)[0], native.mixture_model(im)[0])
    fixed = (0.0, 500.0, 17500.0, 22500.0, 50000.0) + (1e8,) * 5 + (0.7, 0.2, 0.1)
    np.testing.assert_array_equal(native._segment(im, start=fixed)[0], native._segment(im)[0])


GOOD = [0.0, 500.0, 17500.0, 22500.0, 50000.0] + [1e8] * 5 + [0.7, 0.2, 0.1]


@pytest.mark.parametrize(
    ("start", "kind", "match"),
    [
        (3.0, TypeError, "start must be 13 numbers"),
        ("0123456789abc", TypeError, "start must be 13 numbers"),
        (GOOD[:12], ValueError, "got 12 numbers"),
        ([GOOD[:5], GOOD[5:10], GOOD[10:12]], ValueError, "group 2 has 2"),
        (["1"] * 13, TypeError, "real numbers, got str"),
        ([True] + GOOD[1:], TypeError, "real numbers, got bool"),
        ([float("nan")] + GOOD[1:], ValueError, "finite numbers, got nan"),
        (GOOD[:9] + [float("inf")] + GOOD[10:], ValueError, "finite numbers, got inf"),
        (GOOD[:5] + [0.0] + GOOD[6:], ValueError, "squared scales must be positive, got 0.0"),
        (GOOD[:10] + [0.8, 0.3, -0.1], ValueError, "fractions must be positive, got -0.1"),
        (GOOD[:10] + [0.7, 0.2, 0.2], ValueError, "sum to 1, got a sum of 1.09"),
    ],
)
def test_bad_starts_are_refused(start, kind, match):
    im = synthetic_cells((32, 32), seed=1)[0]
    with pytest.raises(kind, match=match):
        native._segment(im, start=start)


def test_mixture_model_takes_no_start():
    with pytest.raises(TypeError, match="unexpected keyword argument 'start'"):
        native.mixture_model(synthetic_cells((32, 32))[0], start=GOOD)


# ---------------------------------------------------------------------------
# segment, segment_stack, the command line


def test_fixed_start_without_clipping_is_the_plain_model():
    im = synthetic_cells((128, 128), seed=5)[0]
    im[40, 40] = 4000  # a hot pixel, so that clipping would matter
    plain = native.mixture_model(im)[0]
    np.testing.assert_array_equal(segment(im, start="fixed", clip_outliers=False), plain)
    stacked = segment_stack(np.stack([im, im]), start="fixed", clip_outliers=False, jobs=1)
    np.testing.assert_array_equal(stacked, np.stack([plain, plain]))


def test_image_start_mends_a_bright_background_and_says_where_it_started():
    im, truth = remapped((192, 192), 6, (1000, 1200, 3000))
    fixed, fixed_report = segment(im, start="fixed", return_report=True)
    image, image_report = segment(im, start="image", return_report=True)
    chosen, chosen_report = segment(im, return_report=True)  # the default
    assert fixed_report.start == "fixed" and image_report.start == "image"
    assert chosen_report.start in ("image", "mixture")
    assert np.mean(fixed == truth) < 0.8 < 0.95 < np.mean(image == truth)
    assert np.mean(chosen == truth) > 0.95


def test_a_frame_that_cannot_be_split_falls_back_and_the_report_says_so():
    im = np.zeros((32, 32), np.uint16)
    im[8:24, 8:24] = 200  # two grey levels
    labels, report = segment(im, return_report=True)
    assert report.start == "fixed (fallback: fewer than three distinct grey levels)"
    np.testing.assert_array_equal(labels, segment(im, start="fixed"))


@pytest.mark.parametrize(
    ("start", "kind"), [("Image", ValueError), ("otsu", ValueError), (3, TypeError)]
)
def test_bad_start_choices_are_refused(start, kind):
    im = synthetic_cells((32, 32))[0]
    with pytest.raises(kind, match="start must be one of 'image', 'fixed'"):
        segment(im, start=start)
    with pytest.raises(kind, match="start must be one of"):
        segment_stack(im[None], start=start)


def test_the_start_is_taken_from_the_blurred_frame(monkeypatch):
    from segmentation import _pipeline

    seen = []
    original = _pipeline.starting_values

    def spy(frame, settings, *rest):
        seen.append(frame.copy())
        return original(frame, settings, *rest)

    monkeypatch.setattr(_pipeline, "starting_values", spy)
    frame = synthetic_cells((64, 64), seed=3)[0]
    blurred = native.blur_frame(frame)
    segment_stack(frame[None], blur=True, clip_outliers=False, jobs=1)
    np.testing.assert_array_equal(seen[0], blurred)


def test_command_line_start_flag_and_stats_column(tmp_path, capsys):
    im = synthetic_cells((96, 96), seed=2)[0]
    import tifffile

    source = tmp_path / "cells.tif"
    tifffile.imwrite(source, im)
    for start in ("image", "fixed"):
        out, stats = tmp_path / f"{start}.tif", tmp_path / f"{start}.csv"
        assert main([str(source), str(out), "--start", start, "--stats", str(stats), "-q"]) == 0
        with open(stats, newline="") as f:
            (row,) = csv.DictReader(f)
        assert row["start"] == start and row["start_used"] == start
        expected = segment(im, start=start)
        np.testing.assert_array_equal(tifffile.imread(out), expected)
    assert main([str(source), str(tmp_path / "x.tif"), "--start", "otsu"]) == 2
    assert "--start" in capsys.readouterr().err
