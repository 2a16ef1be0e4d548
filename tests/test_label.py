"""Patches labelled on threads: SciPy's numbers to the pixel, whatever the threads."""

import numpy as np
import pytest
from scipy import ndimage as ndi

import segmentation._label as labelling
from segmentation.data import synthetic_cells


def masks():
    rng = np.random.default_rng(0)
    # A snake that crosses every band many times, joined only at its ends.
    snake = np.zeros((41, 30), bool)
    snake[::4] = True
    snake[:, 0] = snake[:, -1] = True
    snake[2::8, 0] = snake[6::8, -1] = False
    checker = np.indices((20, 21)).sum(axis=0) % 2 == 0  # joined by corners alone
    return {
        **{f"noise {p}": rng.random((97, 61)) < p for p in (0.3, 0.55, 0.7)},
        "snake": snake,
        "checker": checker,
        "empty": np.zeros((10, 12), bool),
        "full": np.ones((9, 5), bool),
        "one row": rng.random((1, 50)) < 0.5,
        "one column": rng.random((50, 1)) < 0.5,
        "cells": synthetic_cells((120, 90), seed=3)[1] > 0,
    }


@pytest.mark.parametrize("structure", [None, np.ones((3, 3), bool)], ids=["sides", "corners"])
@pytest.mark.parametrize("name", list(masks()))
def test_bands_on_threads_give_scipys_numbers(name, structure, monkeypatch):
    mask = masks()[name]
    monkeypatch.setattr(labelling, "_MIN_BAND_ROWS", 1)
    want, count = ndi.label(mask, structure=structure, output=np.int32)
    for threads in (1, 2, 3, 7, 64):
        got, got_count = labelling.label(mask, structure, threads=threads)
        assert got_count == count
        np.testing.assert_array_equal(got, want)


def test_other_structures_and_given_output(monkeypatch):
    monkeypatch.setattr(labelling, "_MIN_BAND_ROWS", 1)
    mask = masks()["noise 0.55"]
    diagonal = np.eye(3, dtype=bool)  # not sides nor corners: one thread
    want, count = ndi.label(mask, structure=diagonal, output=np.int32)
    out = np.full(mask.shape, -1, np.int32)
    got, got_count = labelling.label(mask, diagonal, output=out, threads=4)
    assert got is out and got_count == count
    np.testing.assert_array_equal(out, want)
