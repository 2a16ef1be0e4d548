"""Reading images: every frame of a TIFF, PNG or vendor file, with what is known about it."""

from __future__ import annotations

import logging
import math
import os
import re
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import replace

import numpy as np

from .._shared.messages import one_line
from .frames import ImageInfo, ReadError, check_claimed_size, dims, normal_unit, to_frames

# Resolutions that image programs write when they know nothing of the
# pixel size: 1 pixel per unit, or the screen's dots per inch.
_DEFAULT_DPI = (1.0, 72.0, 96.0)
_TIFF_MAGIC = (b"II*\0", b"MM\0*", b"II+\0", b"MM\0+")
_JPEG_MAGIC = b"\xff\xd8\xff"
_PNG_MAGIC = b"\x89PNG\r\n\x1a\n"


def read_image(
    path: str | os.PathLike, channel: int | None = None
) -> tuple[np.ndarray, ImageInfo]:
    """Read every frame of an image file.

    Parameters
    ----------
    path : str or path-like
        A TIFF (ImageJ and OME-TIFF included), a PNG, or any format that an
        installed ``bioio`` reader plugin reads (``.nd2``, ``.czi``, ``.lif``,
        ...). TIFF and PNG are recognised by their content, other files by
        bioio.
    channel : int, optional
        The channel to read (0 is the first) from a file with several
        channels or colour samples. Such a file cannot be read without it.

    Returns
    -------
    frames : ndarray of uint16, shape (frames, rows, columns)
        Every frame in file order; 8-bit images are widened by value.
    info : ImageInfo
        The stored shape and axes, the axes flattened into frames, the pixel
        size and the channel chosen.

    Raises
    ------
    ReadError
        The file is missing, a folder, damaged, empty, not uint8 or uint16,
        holds several images of different shapes, or has several channels
        and no `channel` is given.
    """
    path = os.fspath(path)
    if channel is not None and (isinstance(channel, bool) or not isinstance(channel, int)):
        raise TypeError(f"channel must be an integer or None, got {channel!r}")
    if os.path.isdir(path):
        raise ReadError(f"{path} is a folder, not an image file")
    if not os.path.exists(path):
        raise ReadError(f"{path}: no such file")
    if not os.path.isfile(path):
        # Opening a pipe waits for a writer, maybe for ever: only files are read.
        raise ReadError(
            f"{path}: not a regular file (a pipe, socket or device); save the image to a file"
        )
    kind = _sniff(path)
    if kind == "bioio":
        from .vendor import read_vendor

        return read_vendor(path, channel)
    reader = _read_png if kind in ("PNG", "JPEG") else _read_tiff
    try:
        with _quiet_tifffile() as complaints:
            image, axes, fmt, pixel, spacing = reader(path)
            if complaints:
                raise ReadError(f"{path}: the TIFF is damaged or truncated ({complaints[0]})")
    except ReadError:
        raise
    except MemoryError:
        raise
    except Exception as error:  # a damaged or foreign file; the reader's own words
        raise ReadError(f"{path}: cannot read it as {kind}: {one_line(error)}") from None
    frames, info = to_frames(path, image, axes, fmt, channel, pixel)
    return frames, (replace(info, **spacing) if spacing else info)


# Format -------------------------------------------------------------------


def _sniff(path: str) -> str:
    """'TIFF' or 'PNG' by the file's first bytes, else by its suffix; 'bioio' for the rest."""
    try:
        with open(path, "rb") as file:
            head = file.read(8)
    except OSError as error:
        raise ReadError(f"{path}: cannot open it: {error.strerror or error}") from None
    if head.startswith(_TIFF_MAGIC):
        return "TIFF"
    if head.startswith(_PNG_MAGIC):
        return "PNG"
    if head.startswith(_JPEG_MAGIC):
        return "JPEG"
    suffix = os.path.splitext(path)[1].lower()
    if suffix in (".tif", ".tiff", ".btf", ".tf8"):
        return "TIFF"  # a damaged TIFF gets tifffile's words, not bioio's
    if suffix == ".png":
        return "PNG"
    if suffix in (".jpg", ".jpeg"):
        return "JPEG"
    return "bioio"


@contextmanager
def _quiet_tifffile() -> Iterator[list[str]]:
    """Keep tifffile's log lines off the terminal; collect the ones about damage.

    tifffile logs a broken chain of pages and carries on with the pages it
    found, which would silently drop frames, so those complaints are
    returned for the caller to refuse the file.
    """
    complaints: list[str] = []

    class Collect(logging.Handler):
        def emit(self, record: logging.LogRecord) -> None:
            text = record.getMessage()
            damaged = record.levelno >= logging.ERROR and re.search(
                r"TiffPages|page offset|next page|corrupted", text
            )
            # An OME series with planes or companion files missing, which
            # tifffile fills with zeros.
            missing = record.levelno >= logging.WARNING and re.search(
                r"OME series|missing|failed to read", text
            )
            if damaged or missing:
                # Drop the object's repr, e.g. "<tifffile.TiffPages @8> ".
                complaints.append(re.sub(r"<[^>]*>\s*", "", text).strip())

    logger = logging.getLogger("tifffile")
    handler, propagate = Collect(), logger.propagate
    logger.addHandler(handler)
    logger.propagate = False
    try:
        yield complaints
    finally:
        logger.removeHandler(handler)
        logger.propagate = propagate


_OME_BYTES = {"int8": 1, "uint8": 1, "int16": 2, "uint16": 2, "int32": 4, "uint32": 4}


def _check_ome(path: str, tif) -> None:
    """Refuse an OME-TIFF whose XML claims more planes than memory or the file holds.

    Read from the XML before tifffile builds its series, which lists every
    plane claimed, however many.
    """
    from xml.etree import ElementTree

    try:
        xml = tif.pages.first.description
        root = ElementTree.fromstring(xml)
    except Exception:  # not OME after all, or damaged: tifffile's words later
        return
    claimed = 0
    other_files = False
    lost: dict[str, int] = {}
    for pixels in root.iter():
        if not pixels.tag.endswith("}Pixels") and pixels.tag != "Pixels":
            continue
        try:
            sizes = [
                int(pixels.get(k, "1")) for k in ("SizeX", "SizeY", "SizeZ", "SizeC", "SizeT")
            ]
        except ValueError:
            raise ReadError(
                f"{path}: its OME-XML gives a size that is not a whole number"
            ) from None
        if min(sizes) < 1:
            raise ReadError(f"{path}: its OME-XML gives a size below 1: {dims(sizes)}")
        x, y, z, c, t = sizes
        itemsize = _OME_BYTES.get(pixels.get("Type", ""), 2)
        check_claimed_size(path, z * t, y, x, itemsize, channels=c)
        claimed += z * c * t
        for data in pixels.iter():
            if not data.tag.endswith("}TiffData"):
                continue
            uuid = next((u for u in data if u.tag.endswith("}UUID")), None)
            name = os.path.basename(uuid.get("FileName") or "") if uuid is not None else ""
            if name and name != os.path.basename(path):
                other_files = True
                if not os.path.isfile(os.path.join(os.path.dirname(path), name)):
                    try:
                        lost[name] = lost.get(name, 0) + int(data.get("PlaneCount", "1"))
                    except ValueError:
                        lost[name] = lost.get(name, 0) + 1
    if lost:
        # A set of files with one of them missing: tifffile would zero its planes.
        names = ", ".join(sorted(lost))
        raise ReadError(
            f"{path}: planes are missing: its OME-XML claims {claimed} planes, "
            f"{claimed - sum(lost.values())} are in the files there ({names} not found)"
        )
    if claimed and not other_files:
        found = len(tif.pages)
        if found < claimed:
            raise ReadError(
                f"{path}: planes are missing: its OME-XML claims {claimed} planes, "
                f"the file holds {found}"
            )


def _check_series(path: str, series: list) -> None:
    """Every series, and the tiles of its first page, within the memory plan."""
    for one in series:
        shape = tuple(int(n) for n in one.shape)
        if len(shape) < 2:
            continue
        axes = one.axes if len(one.axes) == len(shape) else "Q" * (len(shape) - 2) + "YX"
        y, x = (
            (shape[axes.index("Y")], shape[axes.index("X")])
            if "Y" in axes and "X" in axes
            else shape[-2:]
        )
        channels = math.prod(n for a, n in zip(axes, shape) if a in "CS")
        frames = math.prod(shape) // max(y * x * channels, 1)
        itemsize = one.dtype.itemsize if one.dtype is not None else 2
        check_claimed_size(path, frames, y, x, itemsize, channels=channels)
        page = one.pages[0] if len(one.pages) else None
        if page is not None and getattr(page, "is_tiled", False):
            tile = int(page.tilelength) * int(page.tilewidth) * int(page.tiledepth or 1)
            size = tile * int(page.samplesperpixel or 1) * one.dtype.itemsize
            check_claimed_size(path, 1, 1, size, 1, segment=False)


def _read_tiff(path: str):
    import tifffile

    from .tiff import spacing_of

    with tifffile.TiffFile(path) as tif:
        if tif.is_ome:
            _check_ome(path, tif)
        series = list(tif.series)
        if not series:
            raise ReadError(f"{path}: the TIFF holds no image")
        _check_series(path, series)
        if len(series) == 1:
            image, axes = series[0].asarray(), series[0].axes
        else:
            image, axes = _stack_series(path, series)
        fmt = "OME-TIFF" if tif.is_ome else "ImageJ TIFF" if tif.is_imagej else "TIFF"
        pixel = _tiff_pixel_size(tif)
        spacing = spacing_of(tif)
    return image, axes, fmt, pixel, spacing


def _stack_series(path: str, series: list) -> tuple[np.ndarray, str]:
    """Pages written one by one (``imwrite(..., append=True)``) as one stack.

    tifffile makes each appended page, or each appended block of pages, a
    series of its own. Files whose series differ, or are named images
    (OME positions, ImageJ hyperstacks, pyramids), are refused rather than
    read in part.
    """
    first = series[0]
    plain = all(s.kind in ("shaped", "generic", "uniform") for s in series)
    same = all(s.shape == first.shape and s.dtype == first.dtype for s in series)
    if plain and same:
        return np.stack([s.asarray() for s in series]), "I" + first.axes
    shown = ", ".join(f"{dims(s.shape)} ({s.axes})" for s in series[:4])
    more = f" and {len(series) - 4} more" if len(series) > 4 else ""
    if plain and all(len(s.pages) == 1 for s in series):
        what = f"{len(series)} pages of different sizes"
    else:
        what = f"{len(series)} image series"
    raise ReadError(f"{path}: holds {what}: {shown}{more}; save each image to its own file")


def _tiff_pixel_size(tif) -> tuple[tuple[float, float], str | None] | None:
    """The pixel size in Y and X and its unit, from OME, ImageJ or the TIFF tags."""
    if tif.is_ome:
        found = _ome_pixel_size(tif.ome_metadata)
        if found:
            return found
    page = tif.pages.first
    try:
        x_res, y_res = (float(r) for r in page.resolution)
    except (TypeError, ValueError):
        return None
    if not (x_res > 0 and y_res > 0 and math.isfinite(x_res) and math.isfinite(y_res)):
        return None
    # Rational tags give back 1/0.65 as 0.6499999999999999.
    size = (float(f"{1 / y_res:.10g}"), float(f"{1 / x_res:.10g}"))
    unit_code = int(page.resolutionunit)  # 1 none, 2 inch, 3 centimetre
    if tif.is_imagej:
        unit = normal_unit((tif.imagej_metadata or {}).get("unit"))
        if unit is not None:
            return size, unit
    if unit_code == 3:
        return _scaled(size, 1e4), "µm"
    if unit_code == 2 and not (x_res in _DEFAULT_DPI and y_res in _DEFAULT_DPI):
        return _scaled(size, 25400), "µm"
    return None


def _scaled(size: tuple[float, float], factor: float) -> tuple[float, float]:
    return float(f"{size[0] * factor:.10g}"), float(f"{size[1] * factor:.10g}")


def _ome_pixel_size(xml: str | None) -> tuple[tuple[float, float], str | None] | None:
    from xml.etree import ElementTree

    try:
        pixels = ElementTree.fromstring(xml or "").find(".//{*}Image/{*}Pixels")
    except ElementTree.ParseError:
        return None
    if pixels is None or "PhysicalSizeX" not in pixels.attrib:
        return None
    try:
        x = float(pixels.get("PhysicalSizeX"))
        y = float(pixels.get("PhysicalSizeY", x))
    except ValueError:
        return None
    return (y, x), normal_unit(pixels.get("PhysicalSizeXUnit", "µm"))


def _read_png(path: str):
    """A PNG or a JPEG: grey levels, or colours as samples to choose one of with --channel."""
    from PIL import Image

    with Image.open(path) as png:
        mode, kind = png.mode, png.format or "PNG"
        if mode in ("RGB", "RGBA", "LA"):
            image = np.array(png)
            return image, "YXS", kind, None, {}
        if mode not in ("L", "I", "I;16", "I;16L", "I;16B"):
            raise ReadError(
                f"{path}: {kind} mode {mode!r} is neither grey levels nor colours; "
                "save a single channel"
            )
        image = np.array(png)
    if mode == "I":
        # Older Pillow opens 16-bit greyscale PNG as 32-bit integers.
        if image.size and (image.min() < 0 or image.max() > 65535):
            raise ReadError(f"{path}: values outside the 16-bit range")
        image = image.astype(np.uint16)
    return image, "YX", kind, None, {}
