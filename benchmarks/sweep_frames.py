"""Synthetic frames of what cameras and samples do, each with its instance truth.

Every frame is drawn from a few physical steps, so that each kind of trouble
can be switched on alone:

1. cells: seeds kept apart by a minimum distance, each cell an ellipse
   around its seed with a nucleus inside; where ellipses overlap the pixel
   goes to the nearer seed (in the ellipses' own metric), which makes
   confluent fields of touching cells;
2. the ideal image in photons: a background level, each cell's cytoplasm
   and nucleus at their levels times a brightness of the cell's own;
3. optics: a Gaussian blur (light, or a defocus), an illumination that falls
   off towards the corners (vignetting) or across the frame (gradient);
4. the camera: Poisson photon noise, a gain, an offset and Gaussian read
   noise, hot pixels, and saturation at a bit depth;
5. debris: small bright specks on the background, which the truth counts as
   background.

`sweep()` lists the frames of the benchmark; `frame(name, shape)` builds one.
"""

from __future__ import annotations

from dataclasses import dataclass, field, replace

import numpy as np
from scipy import ndimage as ndi


@dataclass(frozen=True)
class Recipe:
    """How one frame is drawn; photons unless said otherwise."""

    background: float = 20.0
    cytoplasm: float = 70.0
    nucleus: float = 200.0
    # Cell and nucleus radii in pixels (mean of the two semi-axes), and the
    # cells' elongation (major over minor axis).
    cell_radius: float = 24.0
    nucleus_radius: float = 8.0
    elongation: tuple[float, float] = (1.0, 1.6)
    # Seeds at least this many cell radii apart; below 2 cells touch.
    spacing: float = 2.3
    coverage: float = 0.4  # the share of the frame the cells try to cover
    # Each cell's brightness is this factor, drawn uniformly.
    brightness: tuple[float, float] = (0.85, 1.15)
    # The nucleus's own factor, drawn per cell on top of the cell's.
    nucleus_spread: tuple[float, float] = (1.0, 1.0)
    # A share of the cells are mitotic: rounded, small and very bright.
    mitotic: float = 0.0
    blur: float = 0.7
    vignetting: float = 0.0  # illumination lost at the corners
    gradient: float = 0.0  # illumination lost from left to right
    gain: float = 1.0
    offset: float = 0.0
    read_noise: float = 0.0
    hot_pixels: int = 0
    debris: int = 0
    bits: int = 16
    tags: tuple[str, ...] = field(default=())


def _seeds(shape, rng, recipe):
    area = np.pi * recipe.cell_radius**2
    wanted = max(1, int(round(recipe.coverage * shape[0] * shape[1] / area)))
    least = recipe.spacing * recipe.cell_radius
    seeds = np.empty((wanted, 2))
    placed = 0
    for _ in range(wanted * 60):
        if placed == wanted:
            break
        p = rng.uniform(recipe.cell_radius * 0.6, np.array(shape) - recipe.cell_radius * 0.6)
        if not placed or np.min(np.hypot(*(seeds[:placed] - p).T)) >= least:
            seeds[placed] = p
            placed += 1
    return list(seeds[:placed])


def _ellipse_distance(rows, cols, centre, axes, angle):
    """Distance in the ellipse's own metric: 1 on its outline."""
    dr, dc = rows - centre[0], cols - centre[1]
    cos, sin = np.cos(angle), np.sin(angle)
    u = (dr * cos + dc * sin) / axes[0]
    v = (-dr * sin + dc * cos) / axes[1]
    return np.sqrt(u * u + v * v)


def draw(shape, recipe, seed=0):
    """(image, nuclei, cells): the uint16 frame and its true instances."""
    rng = np.random.default_rng(seed)
    rows, cols = shape
    nuclei = np.zeros(shape, np.int32)
    cells = np.zeros(shape, np.int32)
    nearest = np.full(shape, np.inf)
    ideal = np.full(shape, float(recipe.background))
    levels = []
    for number, centre in enumerate(_seeds(shape, rng, recipe), start=1):
        mitotic = rng.random() < recipe.mitotic
        ratio = 1.0 if mitotic else rng.uniform(*recipe.elongation)
        radius = recipe.cell_radius * (0.55 if mitotic else rng.uniform(0.85, 1.15))
        axes = (radius * np.sqrt(ratio), radius / np.sqrt(ratio))
        angle = rng.uniform(0, np.pi)
        n_radius = recipe.nucleus_radius * (0.8 if mitotic else rng.uniform(0.85, 1.15))
        n_ratio = 1.0 if mitotic else min(ratio, rng.uniform(1.0, 1.3))
        n_axes = (n_radius * np.sqrt(n_ratio), n_radius / np.sqrt(n_ratio))
        reach = max(axes) + 2
        r0, r1 = max(0, int(centre[0] - reach)), min(rows, int(centre[0] + reach) + 2)
        c0, c1 = max(0, int(centre[1] - reach)), min(cols, int(centre[1] + reach) + 2)
        rr, cc = np.mgrid[r0:r1, c0:c1]
        d = _ellipse_distance(rr, cc, centre, axes, angle)
        mine = (d <= 1.0) & (d < nearest[r0:r1, c0:c1])
        nearest[r0:r1, c0:c1][mine] = d[mine]
        cells[r0:r1, c0:c1][mine] = number
        dn = _ellipse_distance(rr, cc, centre, n_axes, angle + rng.uniform(-0.3, 0.3))
        nuclei[r0:r1, c0:c1][(dn <= 1.0)] = number
        bright = rng.uniform(*recipe.brightness)
        nucleus = recipe.nucleus * bright * rng.uniform(*recipe.nucleus_spread)
        levels.append((recipe.cytoplasm * bright, nucleus * (3.0 if mitotic else 1.0)))
    # A nucleus is inside its own cell; a neighbour that took part of it gives it back.
    nuclei[cells != nuclei] *= 0
    if levels:
        cyto, nuc = np.array([(0.0, 0.0)] + levels).T
        ideal = np.where(cells > 0, cyto[cells], ideal)
        ideal = np.where(nuclei > 0, nuc[nuclei], ideal)
    for _ in range(recipe.debris):
        r, c = rng.integers(0, rows), rng.integers(0, cols)
        if cells[r, c] == 0:
            size = rng.integers(1, 3)
            ideal[max(0, r - size) : r + size, max(0, c - size) : c + size] = recipe.nucleus * 1.5
    if recipe.blur:
        ideal = ndi.gaussian_filter(ideal, recipe.blur)
    if recipe.vignetting or recipe.gradient:
        y, x = np.mgrid[0:rows, 0:cols]
        r2 = ((y - rows / 2) / (rows / 2)) ** 2 + ((x - cols / 2) / (cols / 2)) ** 2
        ideal = ideal * (1 - recipe.vignetting * r2 / 2) * (1 - recipe.gradient * x / cols)
    counts = rng.poisson(np.maximum(ideal, 0)) * recipe.gain + recipe.offset
    if recipe.read_noise:
        counts = counts + rng.normal(0, recipe.read_noise, shape)
    top = 2**recipe.bits - 1
    for _ in range(recipe.hot_pixels):
        counts[rng.integers(0, rows), rng.integers(0, cols)] = top
    image = np.clip(np.rint(counts), 0, top).astype(np.uint16)
    return image, nuclei, cells


BASE = Recipe()

SWEEP: dict[str, Recipe] = {
    "standard": BASE,
    "read noise, offset 500": replace(
        BASE, background=1, cytoplasm=6, nucleus=18, offset=500, read_noise=4.0
    ),
    "low photons": replace(BASE, background=2, cytoplasm=7, nucleus=20),
    "vignetting": replace(BASE, vignetting=0.6),
    "gradient": replace(BASE, gradient=0.5),
    "defocus 2": replace(BASE, blur=2.0),
    "defocus 4": replace(BASE, blur=4.0),
    "confluent": replace(BASE, spacing=1.5, coverage=0.9),
    "dense, small": replace(
        BASE,
        cell_radius=12,
        nucleus_radius=5,
        spacing=1.6,
        coverage=0.8,
        cytoplasm=60,
        nucleus=150,
    ),
    "sparse": replace(BASE, coverage=0.08),
    "elongated": replace(BASE, elongation=(2.5, 4.0), nucleus_radius=7),
    "mitotic 30%": replace(BASE, mitotic=0.3),
    "small cells": replace(BASE, cell_radius=11, nucleus_radius=4.5, spacing=2.2),
    # Nuclei of radius 4.5 in cells of 16, only 1.6 times their cytoplasm:
    # the window prior erodes them first.
    "small nuclei, low contrast": replace(
        BASE, cell_radius=16, nucleus_radius=4.5, spacing=2.2, nucleus=110
    ),
    "large cells": replace(BASE, cell_radius=40, nucleus_radius=13, coverage=0.45),
    "debris, hot pixels": replace(BASE, debris=80, hot_pixels=40),
    "hot pixels": replace(BASE, hot_pixels=20),
    "dim beside bright": replace(BASE, brightness=(0.3, 1.6)),
    "dim cytoplasm": replace(BASE, cytoplasm=32),
    "nucleus 1.3x, spread": replace(
        BASE, cytoplasm=100, nucleus=130, brightness=(0.6, 1.4), nucleus_spread=(0.9, 1.1)
    ),
    "12-bit saturation": replace(
        BASE, background=200, cytoplasm=900, nucleus=3600, bits=12, brightness=(0.8, 1.4)
    ),
    "bright background": replace(BASE, background=1000, cytoplasm=1200, nucleus=3000),
    "16-bit camera": replace(BASE, background=100, cytoplasm=600, nucleus=2400, gain=2.0),
    "noise sigma 20": replace(BASE, read_noise=20.0),
    "nucleus 1.5x": replace(BASE, background=3, cytoplasm=60, nucleus=90),
}

# Frames on which every intensity method is expected to struggle; reported
# apart from the medians' verdict but counted in them.
HARD = ("nucleus 1.3x, spread",)


def frame(name, shape=(512, 512), seed=0):
    """(image, classes, nuclei, cells) of the sweep's frame `name`."""
    image, nuclei, cells = draw(shape, SWEEP[name], seed=seed)
    classes = np.where(nuclei > 0, 2, np.where(cells > 0, 1, 0)).astype(np.uint8)
    return image, classes, nuclei, cells
