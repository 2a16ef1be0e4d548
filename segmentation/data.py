"""A built-in synthetic sample: fluorescence-like cells with a known truth."""

from __future__ import annotations

from collections.abc import Iterator
from dataclasses import dataclass

import numpy as np

from ._settings import DEFAULTS

__all__ = ["TranslocationSample", "synthetic_cells", "translocation_cells"]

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

# The translocation sample, in photoelectrons before noise, one grey level
# each. Its whole-cell channel keeps the levels above, so that the engine's
# defaults segment it as they do the built-in sample. A nuclear stain barely
# marks the cytoplasm. The measured protein has the dim level of a
# fluorescent fusion: even the darkest nuclei (about 45 electrons over some
# 200 pixels) have a mean within about 1% of the noiseless one, so that the
# measured ratios match the true ones to a few per mille, 2% at worst.
_STAIN_CYTOPLASM = (22.0, 30.0)
_STAIN_NUCLEUS = (600.0, 1200.0)
_PROTEIN_CYTOPLASM = (150.0, 400.0)
# Nucleus over cytoplasm of the protein before blur: well apart on either
# side of 1, as in cells fixed before and after stimulation.
_INTO_NUCLEUS = (1.8, 3.0)
_OUT_OF_NUCLEUS = (0.3, 0.6)
# A cooled sCMOS camera's read noise, in grey levels.
_READ_NOISE = 1.6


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


def _check_shape(shape) -> tuple[int, int]:
    size = tuple(int(s) for s in shape)
    if len(size) != 2 or min(size) < 1:
        raise ValueError(f"shape must be two positive sizes, got {size!r}")
    return (size[0], size[1])


def _scatter(
    shape: tuple[int, int],
    rng: np.random.Generator,
    truth: np.ndarray,
    nuclei: np.ndarray | None = None,
    cells: np.ndarray | None = None,
) -> Iterator[tuple[tuple[slice, slice], np.ndarray, np.ndarray]]:
    """Scatter elliptical cells, each with a nucleus, without overlap.

    Draws the cells into `truth` (classes) and, if given, `nuclei` and
    `cells` (numbers 1, 2, ...), then yields the window of each and the masks
    of the cell and its nucleus over that window, before the next one is
    drawn: whatever the caller draws from `rng` for a cell comes between the
    draws of the cells' shapes, which keeps the built-in sample as it always
    was.
    """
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
        if cells is not None:
            cells[box][cell] = placed + 1
        if nuclei is not None:
            nuclei[box][nucleus] = placed + 1
        yield box, cell, nucleus
        placed += 1


def _blur(ideal: np.ndarray) -> np.ndarray:
    """A light optical blur, which softens the edges without moving them."""
    from skimage.filters import gaussian

    return gaussian(ideal, sigma=0.7, preserve_range=True)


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
    shape = _check_shape(shape)
    rng = np.random.default_rng(seed)
    truth = np.zeros(shape, np.uint8)
    nuclei = np.zeros(shape, np.int32) if return_objects else None
    cells = np.zeros(shape, np.int32) if return_objects else None
    ideal = np.full(shape, _BACKGROUND)
    for box, cell, nucleus in _scatter(shape, rng, truth, nuclei, cells):
        ideal[box][cell] = rng.uniform(*_CYTOPLASM)
        ideal[box][nucleus] = rng.uniform(*_NUCLEUS)
    image = rng.poisson(_blur(ideal)).clip(0, np.iinfo(np.uint16).max).astype(np.uint16)
    if return_objects:
        return image, truth, nuclei, cells
    return image, truth


@dataclass(frozen=True, eq=False)
class TranslocationSample:
    """A synthetic field of cells in three channels, with its true objects.

    See :func:`translocation_cells`, which makes it. The images are
    (rows, cols); the per-cell arrays are ordered by cell id (1, 2, ...).
    """

    nuclear: np.ndarray
    """uint16: a nuclear stain; nuclei bright, cytoplasm near the background."""
    whole_cell: np.ndarray
    """uint16: cytoplasm dim and nuclei bright, as the image of :func:`synthetic_cells`."""
    measured: np.ndarray
    """uint16: the translocating protein, in the nucleus or in the cytoplasm."""
    truth: np.ndarray
    """uint8: the true class of every pixel: 0 background, 1 cytoplasm, 2 nucleus."""
    nuclei: np.ndarray
    """int32: the true nucleus of every pixel, numbered as its cell, 0 for none."""
    cells: np.ndarray
    """int32: the true cell of every pixel, 1, 2, ..., 0 for none."""
    nc_ratio: np.ndarray
    """float64 per cell: mean over the nucleus of the noiseless `measured`
    signal, over its mean over the cytoplasm; no background subtracted."""
    translocated: np.ndarray
    """bool per cell: the protein was put in the nucleus (else in the cytoplasm)."""

    @property
    def channels(self) -> dict[str, np.ndarray]:
        """The three channels by name, as :func:`segmentation.measure` takes them."""
        return {"nuclear": self.nuclear, "whole_cell": self.whole_cell, "measured": self.measured}


def _camera(rng: np.random.Generator, light: np.ndarray) -> np.ndarray:
    """Photon noise and read noise on `light`, as a 16-bit camera records it."""
    counts = rng.poisson(light) + rng.normal(0.0, _READ_NOISE, light.shape)
    return np.rint(counts).clip(0, np.iinfo(np.uint16).max).astype(np.uint16)


def translocation_cells(
    shape: tuple[int, int] = (512, 512), *, seed: int | None = 0
) -> TranslocationSample:
    """Make a synthetic translocation assay: three channels of one field of cells.

    The cells are those of :func:`synthetic_cells` with the same shape and
    seed. Each is seen in three channels: a nuclear stain (bright nuclei,
    cytoplasm barely above the dark background), a whole-cell channel with
    the levels of :func:`synthetic_cells` (so that the engine's defaults
    segment it), and a measured protein which, in half of the cells chosen
    by the seed, sits mostly in the nucleus (the nucleus brighter than its
    cytoplasm) and in the others mostly in the cytoplasm (the nucleus
    darker). The ideal images are blurred as by the optics, then each gets
    Poisson noise and a camera's read noise of 1.6 grey levels; the
    background stays near 20 grey levels and the brightest nuclei near
    1200, well inside 16 bits.

    The true N/C ratio of each cell is that of the blurred signal before
    noise, the mean over the nucleus over the mean over the cytoplasm
    without subtracting the background, as :func:`segmentation.measure`
    gives it. Measured on the true objects of the noisy image it comes back
    to within 0.3% for the median cell and about 2% for the dimmest nuclei.

    Parameters
    ----------
    shape : tuple of 2 ints, optional
        Rows and columns of the field.
    seed : int, optional
        Seed of the random generator; the same seed gives the same sample,
        None a fresh one.

    Returns
    -------
    TranslocationSample
        The channels ``nuclear``, ``whole_cell`` and ``measured`` (uint16),
        the class truth ``truth`` (uint8), the true ``nuclei`` and ``cells``
        (int32, each nucleus numbered as its cell), and per cell, by id,
        ``nc_ratio`` (float64) and ``translocated`` (bool). ``channels`` gives
        the three channels as a dict.

    Raises
    ------
    ValueError
        If `shape` is not two positive sizes.

    Examples
    --------
    >>> import numpy as np
    >>> from segmentation import measure
    >>> from segmentation.data import translocation_cells
    >>> sample = translocation_cells((256, 256), seed=1)
    >>> sample.measured.dtype, int(sample.cells.max()) == sample.nc_ratio.size
    (dtype('uint16'), True)
    >>> table = measure(sample.channels, sample.nuclei, sample.cells, labels=sample.truth)
    >>> error = table["measured_nc_ratio"] / sample.nc_ratio - 1
    >>> bool(np.median(np.abs(error)) < 0.01)
    True
    >>> bool(np.all((sample.nc_ratio > 1) == sample.translocated))
    True
    """
    shape = _check_shape(shape)
    rng = np.random.default_rng(seed)
    truth = np.zeros(shape, np.uint8)
    nuclei = np.zeros(shape, np.int32)
    cells = np.zeros(shape, np.int32)
    # The whole-cell levels are drawn cell by cell between the cells' shapes
    # as synthetic_cells draws them, so the same seed gives the same cells.
    whole = np.full(shape, _BACKGROUND)
    for box, cell, nucleus in _scatter(shape, rng, truth, nuclei, cells):
        whole[box][cell] = rng.uniform(*_CYTOPLASM)
        whole[box][nucleus] = rng.uniform(*_NUCLEUS)
    count = int(cells.max())

    # Per cell levels, by id (0 the background), laid over the frame by lookup.
    translocated = rng.permutation(count) < count - count // 2
    stain = np.stack(
        (
            np.append(_BACKGROUND, rng.uniform(*_STAIN_CYTOPLASM, count)),
            np.append(_BACKGROUND, rng.uniform(*_STAIN_NUCLEUS, count)),
        )
    )
    cytoplasm = rng.uniform(*_PROTEIN_CYTOPLASM, count)
    into, out = rng.uniform(*_INTO_NUCLEUS, count), rng.uniform(*_OUT_OF_NUCLEUS, count)
    protein = np.stack(
        (
            np.append(_BACKGROUND, cytoplasm),
            np.append(_BACKGROUND, cytoplasm * np.where(translocated, into, out)),
        )
    )
    inside = (nuclei > 0).astype(np.intp)
    signal = _blur(protein[inside, cells])
    nuclear = _camera(rng, _blur(stain[inside, cells]))
    whole_cell = _camera(rng, _blur(whole))
    measured = _camera(rng, signal)

    # The true ratio of the blurred signal, by the same sums as measure's.
    parts = 2 * cells.ravel() + inside.ravel()
    sums = np.bincount(parts, signal.ravel(), minlength=2 * count + 2).reshape(-1, 2)[1:]
    areas = np.bincount(parts, minlength=2 * count + 2).reshape(-1, 2)[1:]
    means = sums / areas
    return TranslocationSample(
        nuclear=nuclear,
        whole_cell=whole_cell,
        measured=measured,
        truth=truth,
        nuclei=nuclei,
        cells=cells,
        nc_ratio=means[:, 1] / means[:, 0],
        translocated=translocated,
    )
