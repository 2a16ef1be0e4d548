"""A built-in synthetic sample: fluorescence-like cells with a known truth."""

from __future__ import annotations

import numpy as np

from ._settings import DEFAULTS

__all__ = ["synthetic_cells"]

# Mean grey levels before noise. Nuclei sit well above the nucleus-count
# threshold of 110 and everything else well below it, as in the 8-bit range
# that threshold was chosen for. The cytoplasm is bright enough that the
# background's second sub-distribution does not take whole dim cells (it does
# below about 57), and dark enough that noise seldom crosses 110.
_BACKGROUND = 20.0
_CYTOPLASM = (60.0, 80.0)
_NUCLEUS = (170.0, 230.0)
# The engine's default sizes, so that the sample suits the defaults.
_CELL_AREA = float(DEFAULTS["cell_size"] + DEFAULTS["nuc_size"])  # cytoplasm plus nucleus, pixels
_NUCLEUS_AREA = float(DEFAULTS["nuc_size"])
_COVERAGE = 0.4  # fraction of the frame covered by cells


def _ellipse(shape, centre, axes, angle, box):
    """Mask of an ellipse over the window `box` (a pair of slices) of the frame."""
    rows = np.arange(box[0].start, box[0].stop)[:, None] - centre[0]
    cols = np.arange(box[1].start, box[1].stop)[None, :] - centre[1]
    cos, sin = np.cos(angle), np.sin(angle)
    u = (rows * cos + cols * sin) / axes[0]
    v = (-rows * sin + cols * cos) / axes[1]
    return u * u + v * v <= 1.0


def _box(shape, centre, reach):
    return tuple(
        slice(max(0, int(c - reach)), min(n, int(c + reach) + 2)) for c, n in zip(centre, shape)
    )


def synthetic_cells(
    shape: tuple[int, int] = (512, 512), seed: int | None = 0, *, return_objects: bool = False
) -> tuple[np.ndarray, ...]:
    """Make a synthetic fluorescence frame of cells and its true labels.

    Elliptical cells, each about 1900 pixels of cytoplasm around a nucleus of
    about 210 pixels (the engine's default sizes), are scattered without
    overlap over a dark background; the cytoplasm is dim and the nuclei are
    bright, above the nucleus-count threshold of 110 grey levels while
    everything else stays below it. The ideal image is slightly smoothed, as
    by a microscope's optics, then Poisson noise is drawn. Nothing is read
    from disk or downloaded.

    Parameters
    ----------
    shape : tuple of 2 ints, optional
        Rows and columns of the frame.
    seed : int, optional
        Seed of the random generator; the same seed gives the same sample,
        None a fresh one.
    return_objects : bool, optional
        Also return the true instance labels of the nuclei and of the cells.
        The image and the class truth are the same either way.

    Returns
    -------
    image : (rows, cols) ndarray of uint16
        The noisy frame.
    truth : (rows, cols) ndarray of uint8
        The true class of every pixel: 0 background, 1 cytoplasm, 2 nucleus.
    nuclei, cells : (rows, cols) ndarray of int32
        Only with ``return_objects``: the true nucleus and cell of every
        pixel, 0 for none. Cells are numbered 1, 2, ... in the order they were
        placed, and each nucleus carries the number of its cell, so
        ``cells[nuclei > 0] == nuclei[nuclei > 0]``.

    Examples
    --------
    >>> from segmentation.data import synthetic_cells
    >>> image, truth = synthetic_cells((128, 128), seed=1)
    >>> image.dtype, truth.dtype, image.shape
    (dtype('uint16'), dtype('uint8'), (128, 128))
    >>> image, truth, nuclei, cells = synthetic_cells((128, 128), seed=1, return_objects=True)
    >>> bool((cells[nuclei > 0] == nuclei[nuclei > 0]).all())
    True
    """
    size = tuple(int(s) for s in shape)
    if len(size) != 2 or min(size) < 1:
        raise ValueError(f"shape must be two positive sizes, got {size!r}")
    shape = (size[0], size[1])
    rng = np.random.default_rng(seed)
    truth = np.zeros(shape, np.uint8)
    nuclei = np.zeros(shape, np.int32) if return_objects else None
    cells = np.zeros(shape, np.int32) if return_objects else None
    ideal = np.full(shape, _BACKGROUND)

    wanted = max(1, int(round(_COVERAGE * shape[0] * shape[1] / _CELL_AREA)))
    placed = 0
    for _ in range(wanted * 50):
        if placed == wanted:
            break
        area = _CELL_AREA * rng.uniform(0.85, 1.15)
        ratio = rng.uniform(1.0, 1.6)
        a = np.sqrt(area / np.pi * ratio)
        b = area / (np.pi * a)
        angle = rng.uniform(0, np.pi)
        centre = rng.uniform(0, shape[0]), rng.uniform(0, shape[1])
        box = _box(shape, centre, a + 4)
        cell = _ellipse(shape, centre, (a, b), angle, box)
        # A cell cut by the border or touching another one is drawn again.
        halo = _ellipse(shape, centre, (a + 3, b + 3), angle, box)
        if cell.sum() < 0.8 * area or truth[box][halo].any():
            continue
        n_area = _NUCLEUS_AREA * rng.uniform(0.8, 1.2)
        n_ratio = rng.uniform(1.0, 1.3)
        na = np.sqrt(n_area / np.pi * n_ratio)
        nb = n_area / (np.pi * na)
        shift = rng.uniform(-0.25, 0.25, 2) * (a - na, b - nb)
        n_centre = (
            centre[0] + shift[0] * np.cos(angle) - shift[1] * np.sin(angle),
            centre[1] + shift[0] * np.sin(angle) + shift[1] * np.cos(angle),
        )
        nucleus = _ellipse(shape, n_centre, (na, nb), angle + rng.uniform(-0.3, 0.3), box) & cell
        truth[box][cell] = 1
        truth[box][nucleus] = 2
        if return_objects:
            cells[box][cell] = placed + 1
            nuclei[box][nucleus] = placed + 1
        ideal[box][cell] = rng.uniform(*_CYTOPLASM)
        ideal[box][nucleus] = rng.uniform(*_NUCLEUS)
        placed += 1

    # A light optical blur softens the edges without moving them.
    from skimage.filters import gaussian

    ideal = gaussian(ideal, sigma=0.7, preserve_range=True)
    image = rng.poisson(ideal).clip(0, np.iinfo(np.uint16).max).astype(np.uint16)
    if return_objects:
        return image, truth, nuclei, cells
    return image, truth
