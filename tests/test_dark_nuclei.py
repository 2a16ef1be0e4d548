"""Nuclei darker than the cytoplasm around them, as in resting cells of a
translocation assay, and the dark places between cells that are none."""

import numpy as np
import pytest
from scipy import ndimage

from segmentation._objects import objects

BACKGROUND, CYTOPLASM, NUCLEUS, DARK = 12.0, 80.0, 160.0, 40.0
SHAPE = (120, 200)
SEAM = 0.7
BLUR = 2.5


def disc(centre, radius, shape=SHAPE):
    rows, columns = np.indices(shape)
    return (rows - centre[0]) ** 2 + (columns - centre[1]) ** 2 <= radius**2


def frame(middle):
    """Classes and grey levels: three cells with bright nuclei of radius 7
    (which set the typical size), and a cell of radius 26 (centred at row
    60, column 140) that `middle` fills in: it is
    given the classes, the grey levels and the cells' mask, and returns what
    it made of them, with the true dark nucleus (or None)."""
    labels = np.zeros(SHAPE, np.uint8)
    grey = np.full(SHAPE, BACKGROUND)
    for centre in [(35, 35), (85, 40)]:
        cell, nucleus = disc(centre, 20), disc(centre, 7)
        labels[cell], grey[cell] = 1, CYTOPLASM
        labels[nucleus], grey[nucleus] = 2, NUCLEUS
    # Pressed against it on the right, a cell with a bright nucleus, beyond
    # a dim seam.
    cell = disc((60, 140), 26)
    neighbour = disc((60, 186), 22) & ~cell
    labels[neighbour], grey[neighbour] = 1, CYTOPLASM
    nucleus = disc((60, 188), 7)
    labels[nucleus], grey[nucleus] = 2, NUCLEUS
    labels[cell], grey[cell] = 1, CYTOPLASM
    seam = neighbour & disc((60, 140), 29)
    # (A seam as bright as the dark nucleus's blurred rim: the neighbour's
    # cell reaches the cytoplasm round it first, unless the flood lifts it.)
    labels[seam], grey[seam] = 1, SEAM * CYTOPLASM
    truth = middle(labels, grey, cell)
    noise = np.random.default_rng(7).normal(0.0, 2.0, SHAPE)
    return labels, np.clip(ndimage.gaussian_filter(grey, BLUR) + noise, 0, None), truth


def dark_nucleus(labels, grey, cell):
    nucleus = disc((62, 138), 9)
    grey[nucleus] = DARK
    return nucleus


def dark_nucleus_as_background(labels, grey, cell):
    # The model may leave the darkest nuclei as background: a hole in the cell.
    nucleus = disc((62, 138), 9)
    grey[nucleus], labels[nucleus] = DARK - 10, 0
    return nucleus


def background_between(labels, grey, cell):
    # A ring of cytoplasm round a hole of background, as cells round a gap.
    hole = disc((60, 140), 9)
    grey[hole], labels[hole] = BACKGROUND, 0


def gap_between_two_cells(labels, grey, cell):
    # A dark cleft from the edge in: two cells pressed together.
    cleft = cell & (np.abs(np.indices(SHAPE)[1] - 140) <= 5)
    grey[cleft] = DARK


def dark_streak(labels, grey, cell):
    # A long thin dark line across the cytoplasm (a fold), no nucleus.
    rows, columns = np.indices(SHAPE)
    grey[(np.abs(rows - 60) <= 2) & (np.abs(columns - 140) <= 18)] = DARK


@pytest.mark.parametrize("middle", [dark_nucleus, dark_nucleus_as_background])
def test_a_dark_round_nucleus_in_bright_cytoplasm_is_found_and_holds_its_cell(middle):
    labels, grey, truth = frame(middle)
    nuclei, cells = objects(labels, grey)
    assert nuclei.max() == 4
    found = nuclei == 4
    overlap = np.count_nonzero(found & truth) / np.count_nonzero(found | truth)
    assert overlap > 0.7
    # The cell grown from the dark nucleus takes the cytoplasm round it, not
    # the bright neighbour's cell flooding down into it.
    cell = disc((60, 140), 26)
    assert np.count_nonzero(cells[cell] == 4) > 0.95 * np.count_nonzero(cell)
    assert np.count_nonzero(cells == 4) < 1.1 * np.count_nonzero(cell)
    # Without the switch only the bright nuclei are found, and the
    # neighbour's cell takes this one.
    nuclei, cells = objects(labels, grey, dark_nuclei=False)
    assert nuclei.max() == 3


@pytest.mark.parametrize("middle", [background_between, gap_between_two_cells, dark_streak])
def test_dark_places_that_are_no_nucleus_stay_so(middle):
    labels, grey, _ = frame(middle)
    nuclei, cells = objects(labels, grey)
    # (The bright halves of the cleft cell pass for dim nuclei of their own.)
    bright_only = objects(labels, grey, dark_nuclei=False)
    np.testing.assert_array_equal(nuclei, bright_only[0])
    np.testing.assert_array_equal(cells, bright_only[1])


def test_a_dark_nucleus_is_not_looked_for_beside_a_bright_one():
    # A bright nucleus with a dark hole inside it (as a large nucleolus)
    # stays one nucleus: dark nuclei are looked for where no nucleus is.
    labels, grey, _ = frame(lambda labels, grey, cell: None)
    nucleus = disc((60, 140), 12)
    labels[nucleus], grey[nucleus] = 2, NUCLEUS
    grey[disc((60, 140), 4)] = DARK
    nuclei, _ = objects(labels, grey)
    assert nuclei.max() == 4


def test_every_way_to_the_objects_takes_the_switch():
    # The options of the objects reach them the same way from `segment`
    # (either stain) and from dask; a nuclear stain has no cytoplasm for a
    # nucleus to be darker than, so there the switch changes nothing.
    from segmentation import segment
    from segmentation.data import synthetic_cells

    image = synthetic_cells((128, 128), seed=1)[0]
    found = {}
    for stain in ("whole-cell", "nuclear"):
        _, on, _ = segment(image, objects=True, stain=stain, max_iter=20)
        _, off, _ = segment(image, objects={"dark_nuclei": False}, stain=stain, max_iter=20)
        np.testing.assert_array_equal(on, off)
        found[stain] = off
    da = pytest.importorskip("dask.array")
    from segmentation._dask import segment_dask

    lazy = segment_dask(
        da.from_array(image[None]),
        return_objects=True,
        objects_options={"dark_nuclei": False},
        max_iter=20,
    )
    np.testing.assert_array_equal(lazy[1].compute()[0], found["whole-cell"])
