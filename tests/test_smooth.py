"""Smoothing only the frames whose noise swamps their classes."""

from __future__ import annotations

import numpy as np
import pytest

import segmentation as seg
from segmentation._smooth import noise_level, smooth, smoothing_sigma
from segmentation._start import initial_estimates
from segmentation.data import synthetic_cells


def camera_frame(truth, photons, *, offset=0.0, read_noise=0.0, seed=0):
    """The true classes at `photons`, light blur, Poisson noise, then an offset and read noise."""
    from scipy import ndimage as ndi

    rng = np.random.default_rng(seed)
    ideal = ndi.gaussian_filter(np.asarray(photons, np.float64)[truth], 0.7)
    counts = rng.poisson(ideal) + offset + rng.normal(0.0, read_noise, truth.shape)
    return np.clip(np.rint(counts), 0, 65535).astype(np.uint16)


@pytest.fixture(scope="module")
def truth():
    return synthetic_cells((192, 192), seed=3)[1]


@pytest.fixture(scope="module")
def read_noise_frame(truth):
    # A few photons over a camera offset of 500 with four grey levels of read noise.
    return camera_frame(truth, (1, 6, 18), offset=500, read_noise=4.0)


@pytest.mark.parametrize("sigma", [1.5, 4.0, 20.0])
def test_noise_level_ignores_the_edges_of_cells(truth, sigma):
    # Bright cells on a dark background: the edges must not count as noise.
    rng = np.random.default_rng(1)
    ideal = np.array([100.0, 400.0, 1200.0])[truth]
    im = np.clip(np.rint(ideal + rng.normal(0, sigma, truth.shape)), 0, None).astype(np.uint16)
    assert noise_level(im) == pytest.approx(sigma, rel=0.1)


def test_noise_level_is_the_same_counted_band_by_band(read_noise_frame, monkeypatch):
    # A large frame's differences are counted a band of rows at a time: a
    # band of one row, of a few, and the whole frame give the same level.
    import segmentation._smooth as smooth_module

    whole = noise_level(read_noise_frame)
    for pixels in (1, 3 * read_noise_frame.shape[1] + 5):
        monkeypatch.setattr(smooth_module, "_BAND_PIXELS", pixels)
        assert noise_level(read_noise_frame) == whole


def test_noise_level_of_frames_without_neighbours():
    assert noise_level(np.zeros((5, 1), np.uint16)) == 0.0
    assert noise_level(np.zeros((0, 4), np.uint16)) == 0.0


@pytest.mark.parametrize(
    "photons, read_noise",
    [((20, 70, 200), 0.0), ((2, 7, 20), 0.0), ((20, 70, 200), 20.0), ((1000, 1200, 3000), 0.0)],
    ids=["clean", "few photons", "noise a third of the cytoplasm", "bright background"],
)
def test_frames_the_model_labels_well_are_left_alone(truth, photons, read_noise):
    im = camera_frame(truth, photons, read_noise=read_noise, offset=3 * read_noise)
    assert smoothing_sigma(im, initial_estimates(im)) == 0.0
    labels, report = seg.segment(im, return_report=True)
    assert report.smoothing == 0.0
    np.testing.assert_array_equal(labels, seg.segment(im, smooth=False))


def test_a_read_noise_frame_is_smoothed_and_its_classes_found(truth, read_noise_frame):
    im = read_noise_frame
    sigma = smoothing_sigma(im, initial_estimates(im))
    assert 0.5 <= sigma <= 2.0
    labels, report = seg.segment(im, return_report=True)
    assert report.smoothing == sigma
    assert report.settings.provenance()["settings"]["smooth"] is True
    assert np.mean(labels == truth) >= 0.95
    # Without it the background is taken for cytoplasm.
    plain, plain_report = seg.segment(im, smooth=False, return_report=True)
    assert plain_report.smoothing == 0.0
    assert np.mean(plain == truth) < 0.8


def test_smoothing_off_is_the_plain_model(read_noise_frame):
    im = read_noise_frame
    from segmentation.segmentation import mixture_model

    expected = mixture_model(im)[0]
    plain = seg.segment(im, start="fixed", clip_outliers=False, smooth=False)
    np.testing.assert_array_equal(plain, expected)


def test_the_objects_are_found_on_the_frame_as_given(read_noise_frame):
    labels, nuclei, cells = seg.segment(read_noise_frame, objects=True)
    expected = seg.objects(labels, read_noise_frame)
    np.testing.assert_array_equal(nuclei, expected[0])
    np.testing.assert_array_equal(cells, expected[1])


def test_smooth_keeps_the_type_and_a_flat_frame():
    flat = np.full((16, 16), 321, np.uint16)
    out = smooth(flat, 1.0)
    assert out.dtype == np.uint16 and out.shape == flat.shape
    np.testing.assert_array_equal(out, flat)


def test_a_frame_that_cannot_be_split_is_not_smoothed():
    im = np.tile(np.array([500, 520], np.uint16), (32, 16))
    assert smoothing_sigma(im, initial_estimates(im)) == 0.0


def test_the_command_line_records_the_smoothing(tmp_path, read_noise_frame):
    import csv

    import tifffile

    from segmentation.cli import main

    source = tmp_path / "noisy.tif"
    tifffile.imwrite(source, read_noise_frame)
    for flags, smoothed in (([], True), (["--no-smooth"], False)):
        out, stats = tmp_path / f"{smoothed}.tif", tmp_path / f"{smoothed}.csv"
        assert main([str(source), str(out), "--stats", str(stats), "-q", *flags]) == 0
        with open(stats, newline="") as f:
            (row,) = csv.DictReader(f)
        assert row["smooth"] == str(smoothed)
        assert (float(row["smoothing"]) > 0) == smoothed
        expected = seg.segment(read_noise_frame, smooth=smoothed)
        np.testing.assert_array_equal(tifffile.imread(out), expected)


@pytest.mark.parametrize(
    ("shape", "sigma", "threads"),
    [((600, 530), 0.5, 2), ((517, 1100), 2.8, 3), ((1030, 777), 1.4, 8), ((300, 900), 1.0, 4)],
)
def test_the_gaussian_on_threads_gives_the_same_bits(shape, sigma, threads):
    rng = np.random.default_rng(sum(shape))
    frame = rng.integers(0, 65535, shape, dtype=np.uint16, endpoint=True)
    np.testing.assert_array_equal(smooth(frame, sigma, threads), smooth(frame, sigma))
