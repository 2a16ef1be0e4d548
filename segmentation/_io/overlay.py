"""Overlays: the labels and the objects drawn over the contrast-stretched image."""

from __future__ import annotations

import math

import numpy as np

from .._shared.classes import Classes

# Opacity of the fill of each class over the grey image; the background
# shows the image as it is.
_FILL_ALPHA = {Classes.CYTOPLASM: 0.25, Classes.NUCLEUS: 0.35}
# The lines between neighbouring cells, and between touching nuclei.
_CELL_LINE = (255, 230, 0)
_NUCLEUS_LINE = (255, 255, 255)
# Longest side of a montage; bigger stacks are shown with smaller tiles.
MONTAGE_SIDE = 4096
MONTAGE_GAP = 4


def _stretch(frame: np.ndarray) -> np.ndarray:
    """Grey levels 0-255 spanning the 0.5th to the 99.5th percentile."""
    low, high = np.percentile(frame, (0.5, 99.5))
    if high <= low:
        high = low + 1
    scaled = (frame.astype(np.float32) - low) * (255 / (high - low))
    return np.clip(scaled, 0, 255)


def _dividing_lines(instances: np.ndarray) -> np.ndarray:
    """Pixels of an object that touch another object (not the background)."""
    from skimage.segmentation import find_boundaries

    inside = instances > 0
    return find_boundaries(instances, mode="inner") & ~find_boundaries(inside, mode="inner")


def render_overlay(
    image: np.ndarray,
    labels: np.ndarray,
    nuclei: np.ndarray | None = None,
    cells: np.ndarray | None = None,
) -> np.ndarray:
    """RGB picture of one frame: class colours and outlines over the grey image.

    With the objects, the lines where two cells or two nuclei meet are drawn
    too (yellow between cells, white between nuclei); the outer outline of
    each object is the outline of its class.
    """
    from skimage.segmentation import find_boundaries

    grey = _stretch(image)
    rgb = np.repeat(grey[..., None], 3, axis=2)
    for label, alpha in _FILL_ALPHA.items():
        colour = label.colour
        mask = labels == label
        rgb[mask] = (1 - alpha) * rgb[mask] + alpha * np.asarray(colour, np.float32)
        rgb[find_boundaries(mask, mode="inner")] = colour
    if cells is not None:
        rgb[_dividing_lines(cells)] = _CELL_LINE
    if nuclei is not None:
        rgb[_dividing_lines(nuclei)] = _NUCLEUS_LINE
    return rgb.round().astype(np.uint8)


def overlay_picture(images, labels, nuclei=None, cells=None, second=None):
    """One overlay for a frame, or a montage with numbered tiles for a stack.

    With `second`, the frames and classes of a whole-cell channel, each tile
    shows the nuclei over `images` and the cells over the second channel.
    """
    from PIL import Image, ImageDraw, ImageFont

    def tile_of(index: int) -> np.ndarray:
        if second is None:
            return render_overlay(
                images[index],
                labels[index],
                None if nuclei is None else nuclei[index],
                None if cells is None else cells[index],
            )
        # The nuclei over the nuclear channel, and beside it the cells over
        # the channel they were grown on.
        left = render_overlay(images[index], labels[index], nuclei[index], None)
        right = render_overlay(second[0][index], second[1][index], None, cells[index])
        gap = np.full((left.shape[0], MONTAGE_GAP, 3), 255, np.uint8)
        return np.concatenate([left, gap, right], axis=1)

    if images.shape[0] == 1:
        return Image.fromarray(tile_of(0))
    count = images.shape[0]
    rows, cols = tile_of(0).shape[:2]
    across = math.ceil(math.sqrt(count))
    down = math.ceil(count / across)
    scale = min(
        1.0, MONTAGE_SIDE / max(across * (cols + MONTAGE_GAP), down * (rows + MONTAGE_GAP))
    )
    tile_rows, tile_cols = max(1, round(rows * scale)), max(1, round(cols * scale))
    montage = Image.new(
        "RGB",
        (
            across * tile_cols + (across - 1) * MONTAGE_GAP,
            down * tile_rows + (down - 1) * MONTAGE_GAP,
        ),
        (255, 255, 255),
    )
    draw = ImageDraw.Draw(montage)
    try:  # a scalable font needs Pillow 10.1 and FreeType
        font = ImageFont.load_default(size=max(10, tile_rows // 16))
    except (TypeError, ImportError, OSError):
        font = ImageFont.load_default()
    for index in range(count):
        tile = Image.fromarray(tile_of(index))
        if scale < 1:
            tile = tile.resize((tile_cols, tile_rows), Image.Resampling.BOX)
        left = (index % across) * (tile_cols + MONTAGE_GAP)
        top = (index // across) * (tile_rows + MONTAGE_GAP)
        montage.paste(tile, (left, top))
        draw.text(
            (left + 3, top + 2),
            str(index),
            fill=(255, 255, 0),
            font=font,
            stroke_width=1,
            stroke_fill=(0, 0, 0),
        )
    return montage


def write_overlay(path: str, images, labels, nuclei=None, cells=None, second=None) -> None:
    """Write the overlay (or montage) as a PNG to `path`."""
    overlay_picture(images, labels, nuclei, cells, second).save(path, format="PNG", optimize=True)
