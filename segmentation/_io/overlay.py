"""Overlays: the labels and the objects drawn over the contrast-stretched image."""

from __future__ import annotations

import math
import struct
import zlib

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


def _grey(frame: np.ndarray) -> np.ndarray:
    """Grey levels 0-255 (uint8) spanning the 0.5th to the 99.5th percentile."""
    integer = frame.dtype.kind == "u" and frame.dtype.itemsize <= 2
    if integer:
        # A histogram finds the percentiles of integer pixels without the
        # sort np.percentile does, which would be most of the picture's time.
        counts = np.bincount(frame.ravel())
        cumulative = np.cumsum(counts)
        ranks = np.asarray((0.005, 0.995)) * (frame.size - 1)
        below, above = np.floor(ranks), np.ceil(ranks)
        values = [np.searchsorted(cumulative, r, side="right") for r in (*below, *above)]
        # The same linear interpolation between neighbouring ranks as np.percentile.
        low, high = (
            values[i] + (ranks[i] - below[i]) * (values[i + 2] - values[i]) for i in (0, 1)
        )
    else:
        low, high = np.percentile(frame, (0.5, 99.5))
    if high <= low:
        high = low + 1
    gain = 255 / (high - low)
    if integer:
        # Stretched once per grey value present, then looked up per pixel.
        levels = np.arange(counts.size, dtype=np.float64)
        table = np.clip((levels - low) * gain, 0, 255).round().astype(np.uint8)
        return np.take(table, frame)
    scaled = (frame.astype(np.float64) - low) * gain
    return np.clip(scaled, 0, 255, out=scaled).round().astype(np.uint8)


def _differs(values: np.ndarray) -> np.ndarray:
    """Pixels with a 4-neighbour of another value (the image's edge counts as the same)."""
    out = np.zeros(values.shape, bool)
    vertical = values[1:] != values[:-1]
    out[1:] |= vertical
    out[:-1] |= vertical
    horizontal = values[:, 1:] != values[:, :-1]
    out[:, 1:] |= horizontal
    out[:, :-1] |= horizontal
    return out


def _dividing_lines(instances: np.ndarray) -> np.ndarray:
    """Pixels of an object that touch another object (not the background)."""
    inside = instances > 0
    # An object pixel on its object's edge, with no background beside it.
    return inside & _differs(instances) & ~_differs(inside)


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
    grey = _grey(np.asarray(image))
    index = np.asarray(labels).astype(np.uint8, copy=False)
    # Every colour the picture can hold, in one table: each (class, grey
    # level) pair blended, then the lines. Each pixel picks its entry, so
    # that the picture is one look-up instead of a pass per class and line.
    table = np.repeat(np.arange(256, dtype=np.float64)[None, :, None], 3, axis=2)
    table = np.repeat(table, 3, axis=0)
    for label, alpha in _FILL_ALPHA.items():
        table[label] = (1 - alpha) * table[label] + alpha * np.asarray(label.colour, np.float64)
    lines = [Classes.CYTOPLASM.colour, Classes.NUCLEUS.colour, _CELL_LINE, _NUCLEUS_LINE]
    table = np.concatenate([table.reshape(-1, 3), np.asarray(lines, np.float64)])
    # As one 32-bit word per colour, which NumPy gathers several times
    # faster than rows of three bytes.
    packed = table.round().astype(np.uint32)
    words = packed[:, 0] | (packed[:, 1] << np.uint32(8)) | (packed[:, 2] << np.uint32(16))
    first_line = 3 * 256
    which = np.minimum(index, 2).astype(np.uint16) * 256 + grey
    outline = _differs(index) & (index >= Classes.CYTOPLASM) & (index <= Classes.NUCLEUS)
    which[outline] = index[outline] + np.uint16(first_line - 1)
    if cells is not None:
        which[_dividing_lines(cells)] = first_line + 2
    if nuclei is not None:
        which[_dividing_lines(nuclei)] = first_line + 3
    picked = np.take(words, which)
    rgb = np.empty((*which.shape, 3), np.uint8)
    # Byte by byte with shifts: faster than copying three bytes of every four.
    for byte in range(3):
        rgb[..., byte] = picked >> np.uint32(8 * byte) if byte else picked
    return rgb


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


# Deflate level of the overlays. Measured on 1024 x 1024 overlays, level 1
# of rows without a PNG filter is both the fastest and the smallest of the
# settings tried (the overlay is mostly flat colour, which the filters
# Pillow picks make harder to compress): 1.24 MB against Pillow's 1.50 MB
# at its default level, in a sixth of the time.
PNG_LEVEL = 1
# Rows of the picture deflated apart, each piece on a thread of its own.
_PNG_PIECE_BYTES = 1 << 18


def _png_chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


def _deflate(piece: tuple[bytes, bool]) -> bytes:
    data, last = piece
    packer = zlib.compressobj(PNG_LEVEL, zlib.DEFLATED, -15)
    return packer.compress(data) + packer.flush(zlib.Z_FINISH if last else zlib.Z_SYNC_FLUSH)


# The keyword of the PNG text chunk that records the run.
PNG_PROVENANCE = b"segmentation"


def png_bytes(rgb: np.ndarray, text: dict[bytes, bytes] | None = None) -> bytes:
    """An 8-bit RGB picture as PNG, rows unfiltered and deflated in parallel.

    The pieces are raw deflate streams each ended on a byte boundary (a
    sync flush), so that joined they are one stream; the zlib header and
    checksum around them make it the single zlib stream PNG asks for.
    """
    from concurrent.futures import ThreadPoolExecutor

    from .._shared.environment import usable_cores

    rgb = np.ascontiguousarray(rgb, dtype=np.uint8)
    rows, columns = rgb.shape[:2]
    lines = np.empty((rows, columns * 3 + 1), np.uint8)
    lines[:, 0] = 0  # filter type None
    lines[:, 1:] = rgb.reshape(rows, columns * 3)
    data = lines.tobytes()
    step = max(_PNG_PIECE_BYTES, -(-len(data) // 8))
    pieces = [(data[i : i + step], i + step >= len(data)) for i in range(0, len(data), step)]
    if len(pieces) == 1 or usable_cores() == 1:
        body = b"".join(map(_deflate, pieces))
    else:
        with ThreadPoolExecutor(min(len(pieces), usable_cores(), 8)) as pool:
            body = b"".join(pool.map(_deflate, pieces))
    stream = b"\x78\x01" + body + struct.pack(">I", zlib.adler32(data))
    header = struct.pack(">IIBBBBB", columns, rows, 8, 2, 0, 0, 0)
    notes = b"".join(
        _png_chunk(b"tEXt", key + b"\0" + value) for key, value in (text or {}).items()
    )
    return (
        b"\x89PNG\r\n\x1a\n"
        + _png_chunk(b"IHDR", header)
        + notes
        + _png_chunk(b"IDAT", stream)
        + _png_chunk(b"IEND", b"")
    )


def read_png_provenance(path: str) -> dict | None:
    """The run an overlay records (``{"version", "settings"}``), or None for another PNG.

    Only the chunks before the pixels are read.
    """
    import json

    with open(path, "rb") as file:
        if file.read(8) != b"\x89PNG\r\n\x1a\n":
            return None
        while True:
            head = file.read(8)
            if len(head) < 8:
                return None
            length, kind = struct.unpack(">I4s", head)
            if kind in (b"IDAT", b"IEND"):
                return None
            data = file.read(length + 4)[:length]
            if kind == b"tEXt" and data.startswith(PNG_PROVENANCE + b"\0"):
                try:
                    found = json.loads(data[len(PNG_PROVENANCE) + 1 :].decode("latin-1"))
                except ValueError:
                    return None
                return found if isinstance(found, dict) else None


def write_overlay(
    path: str, images, labels, nuclei=None, cells=None, second=None, provenance=None
) -> None:
    """Write the overlay (or montage) as a PNG to `path`.

    With `provenance` (``RunSettings.provenance()``), the PNG records it in
    a text chunk, by which a batch knows the file for one of its outputs.
    """
    import json

    picture = overlay_picture(images, labels, nuclei, cells, second)
    text = None
    if provenance is not None:
        # Latin-1 is what PNG text holds; JSON escapes anything beyond ASCII.
        text = {PNG_PROVENANCE: json.dumps(provenance, default=str).encode("latin-1")}
    with open(path, "wb") as file:
        file.write(png_bytes(np.asarray(picture), text))
