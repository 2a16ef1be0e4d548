"""Reading images: every frame of a TIFF, PNG or vendor file, with what is known about it."""

from __future__ import annotations

import logging
import math
import os
import re
from collections.abc import Iterator
from contextlib import contextmanager
from dataclasses import dataclass
from typing import Any

import numpy as np

# Axes that select a colour or channel rather than add frames.
_CHANNEL_AXES = "CS"
# How microscopes and ImageJ spell the units of a pixel size.
_UNITS = {
    "micron": "µm",
    "microns": "µm",
    "um": "µm",
    "µm": "µm",  # micro sign
    "μm": "µm",  # Greek mu
    "\\u00b5m": "µm",  # as ImageJ escapes it
    "micrometer": "µm",
    "nm": "nm",
    "nanometer": "nm",
    "mm": "mm",
    "cm": "cm",
    "m": "m",
    "inch": "inch",
}
# Resolutions that image programs write when they know nothing of the
# pixel size: 1 pixel per unit, or the screen's dots per inch.
_DEFAULT_DPI = (1.0, 72.0, 96.0)
_TIFF_MAGIC = (b"II*\0", b"MM\0*", b"II+\0", b"MM\0+")
_PNG_MAGIC = b"\x89PNG\r\n\x1a\n"


class ReadError(ValueError):
    """An image file cannot be read; the message is one line naming the file."""


@dataclass(frozen=True)
class ImageInfo:
    """What was read, besides the pixels.

    Attributes
    ----------
    format : str
        How the file was read, e.g. ``'TIFF'``, ``'ImageJ TIFF'``,
        ``'OME-TIFF'``, ``'PNG'`` or ``'ND2 (bioio-nd2)'``.
    shape, axes : tuple of int, str
        The image as stored, e.g. ``(3, 4, 512, 512)`` and ``'TZYX'``.
        Axis letters are tifffile's: T time, Z depth, C channel, S colour
        sample, Q or I unknown or a sequence of pages, Y and X the frame.
    frame_axes, frame_shape : str, tuple of int
        The axes flattened into frames, in file order, and their lengths
        (axes of length 1 and the channel axis left out). A single frame
        has ``''`` and ``()``.
    channel, channel_axis : int or None, str or None
        The channel chosen and the axis it was chosen on (``'C'`` or ``'S'``).
    pixel_size : tuple of float or None
        The size of a pixel in Y and in X, in `unit`, when the file says.
    unit : str or None
        The unit of `pixel_size`, e.g. ``'µm'``; None when not known.
    """

    format: str
    shape: tuple[int, ...]
    axes: str
    frame_axes: str = ""
    frame_shape: tuple[int, ...] = ()
    channel: int | None = None
    channel_axis: str | None = None
    pixel_size: tuple[float, float] | None = None
    unit: str | None = None

    @property
    def frames(self) -> int:
        """Number of frames, the product of `frame_shape`."""
        return math.prod(self.frame_shape)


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
    kind = _sniff(path)
    if kind == "bioio":
        from ._vendor import read_vendor

        return read_vendor(path, channel)
    reader = _read_png if kind == "PNG" else _read_tiff
    try:
        with _quiet_tifffile() as complaints:
            image, axes, fmt, pixel = reader(path)
            if complaints:
                raise ReadError(f"{path}: the TIFF is damaged or truncated ({complaints[0]})")
    except ReadError:
        raise
    except MemoryError:
        raise
    except Exception as error:  # a damaged or foreign file; the reader's own words
        raise ReadError(f"{path}: cannot read it as {kind}: {_one_line(error)}") from None
    return to_frames(path, image, axes, fmt, channel, pixel)


def to_frames(
    path: str,
    image: np.ndarray,
    axes: str,
    fmt: str,
    channel: int | None,
    pixel: tuple[tuple[float, float], str | None] | None = None,
) -> tuple[np.ndarray, ImageInfo]:
    """Flatten an image with named axes into uint16 frames and its `ImageInfo`."""
    shape = tuple(int(n) for n in image.shape)
    if len(axes) != image.ndim or "Y" not in axes or "X" not in axes:
        axes = "Q" * (image.ndim - 2) + "YX" if image.ndim >= 2 else axes
    if image.ndim < 2:
        raise ReadError(f"{path}: expected an image, got shape {shape}")
    if 0 in shape:
        raise ReadError(f"{path}: the image is empty, shape {_dims(shape)}")
    stored_axes = axes
    image, axes, channel_axis = _choose_channel(path, image, axes, shape, fmt, channel)
    # Axes of length 1 (one time point, one plane) add nothing; the frame
    # keeps its rows and columns.
    keep = [i for i, (a, n) in enumerate(zip(axes, image.shape)) if n > 1 or a in "YX"]
    image = image.reshape([image.shape[i] for i in keep])
    axes = "".join(axes[i] for i in keep)
    # Frames are every other axis in file order, so Y and X go last.
    order = [i for i, a in enumerate(axes) if a not in "YX"] + [axes.index("Y"), axes.index("X")]
    image = image.transpose(order)
    frame_axes = "".join(axes[i] for i in order[:-2])
    frame_shape = image.shape[:-2]
    frames = _as_uint16(path, image.reshape((-1, *image.shape[-2:])))
    info = ImageInfo(
        format=fmt,
        shape=shape,
        axes=stored_axes,
        frame_axes=frame_axes,
        frame_shape=tuple(frame_shape),
        channel=channel if channel_axis else None,
        channel_axis=channel_axis,
        pixel_size=pixel[0] if pixel else None,
        unit=pixel[1] if pixel else None,
    )
    return frames, info


# Axes ---------------------------------------------------------------------


def _choose_channel(
    path: str, image: np.ndarray, axes: str, shape: tuple[int, ...], fmt: str, channel: int | None
) -> tuple[np.ndarray, str, str | None]:
    """Take `channel` from the C or S axis; refuse several channels without it."""
    several = [a for a, n in zip(axes, image.shape) if a in _CHANNEL_AXES and n > 1]
    if len(several) > 1:
        raise ReadError(
            f"{path}: has both channels and colour samples (axes {axes}, shape "
            f"{_dims(shape)}); save one channel per file"
        )
    if not several:
        if channel not in (None, 0):
            raise ReadError(f"{path}: has a single channel; --channel {channel} does not exist")
        # A length-1 channel axis is dropped like any other length-1 axis.
        return image, axes, None
    axis = several[0]
    index = axes.index(axis)
    count = image.shape[index]
    if channel is None:
        raise ReadError(_channel_message(path, axes, shape, axis, count, fmt))
    if not 0 <= channel < count:
        raise ReadError(
            f"{path}: --channel {channel} does not exist; axis {axis} has {count} "
            f"channels, 0 to {count - 1}"
        )
    image = np.take(image, channel, axis=index)
    return image, axes.replace(axis, "", 1), axis


def _channel_message(path: str, axes: str, shape, axis: str, count: int, fmt: str) -> str:
    if axis == "S" and count in (3, 4):
        # What tifffile makes of a 3- or 4-frame stack saved with its
        # defaults: the frames become the colours of one RGB(A) image.
        kind = "RGB" if count == 3 else "RGBA"
        return (
            f"{path}: stored as one {kind} colour image (shape {_dims(shape)}, axes {axes}); "
            f"if it is a stack of {count} frames, save it with photometric='minisblack', "
            f"or choose one colour with --channel 0 to {count - 1}"
        )
    name = "colour samples" if axis == "S" else "channels"
    return (
        f"{path}: has {count} {name} (axis {axis} of {axes}, shape {_dims(shape)}); "
        f"choose one with --channel 0 to {count - 1}"
    )


def _as_uint16(path: str, image: np.ndarray) -> np.ndarray:
    if image.dtype.kind == "u" and image.dtype.itemsize == 1:
        return image.astype(np.uint16)
    if image.dtype.kind == "u" and image.dtype.itemsize == 2:
        return np.ascontiguousarray(image, dtype=np.uint16)  # native byte order
    raise ReadError(f"{path}: unsupported dtype {image.dtype}; only uint8 and uint16 images work")


def _dims(shape) -> str:
    return "x".join(str(n) for n in shape)


def _one_line(error: BaseException) -> str:
    text = " ".join(str(error).split()) or type(error).__name__
    return text[:300]


def normal_unit(unit: Any) -> str | None:
    """A unit as written by a microscope or ImageJ, in one spelling; None for no unit."""
    if unit is None:
        return None
    text = str(unit).strip()
    if text.lower() in ("", "pixel", "pixels", "none", "unknown"):
        return None
    return _UNITS.get(text.lower(), _UNITS.get(text, text))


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
    suffix = os.path.splitext(path)[1].lower()
    if suffix in (".tif", ".tiff", ".btf", ".tf8"):
        return "TIFF"  # a damaged TIFF gets tifffile's words, not bioio's
    if suffix == ".png":
        return "PNG"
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
            if record.levelno >= logging.ERROR and re.search(
                r"TiffPages|page offset|next page|corrupted", text
            ):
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


def _read_tiff(path: str):
    import tifffile

    with tifffile.TiffFile(path) as tif:
        series = list(tif.series)
        if not series:
            raise ReadError(f"{path}: the TIFF holds no image")
        if len(series) == 1:
            image, axes = series[0].asarray(), series[0].axes
        else:
            image, axes = _stack_series(path, series)
        fmt = "OME-TIFF" if tif.is_ome else "ImageJ TIFF" if tif.is_imagej else "TIFF"
        pixel = _tiff_pixel_size(tif)
    return image, axes, fmt, pixel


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
    shown = ", ".join(f"{_dims(s.shape)} ({s.axes})" for s in series[:4])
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
    from PIL import Image

    with Image.open(path) as png:
        mode = png.mode
        if mode not in ("L", "I", "I;16", "I;16L", "I;16B"):
            raise ReadError(f"{path}: PNG mode {mode!r} is not greyscale; save a single channel")
        image = np.array(png)
    if mode == "I":
        # Older Pillow opens 16-bit greyscale PNG as 32-bit integers.
        if image.size and (image.min() < 0 or image.max() > 65535):
            raise ReadError(f"{path}: values outside the 16-bit range")
        image = image.astype(np.uint16)
    return image, "YX", "PNG", None
