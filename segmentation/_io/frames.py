"""What every reader gives: uint16 frames, and what is known of the image besides."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, Callable

import numpy as np

__all__ = [
    "ImageInfo",
    "ReadError",
    "check_claimed_size",
    "checked_pixel",
    "choose_channel",
    "dims",
    "normal_unit",
    "to_frames",
]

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


class ReadError(ValueError):
    """An image file cannot be read; the message is one line naming the file."""


# The checks of the size a header claims, run before any pixel is decoded.
# Files are read without the model, so the memory plan's check is added
# by the package (`segmentation._memory.check_read`) when it is imported.
size_checks: list[Callable[..., None]] = []


def check_claimed_size(
    path: str,
    frames: int,
    rows: int,
    cols: int,
    itemsize: int = 2,
    *,
    channels: int = 1,
    segment: bool = True,
) -> None:
    """Refuse an image whose header claims more than can be read and segmented.

    `frames` of `rows` x `cols` in `channels` channels of `itemsize` bytes,
    as the header says (pages, an OME-XML's planes, a zarr array's shape);
    with `segment` False, a buffer that is decoded alone (a tile). A small
    file can claim any size; its reader would try to build it.

    Raises
    ------
    MemoryError
        From a check of `size_checks`, naming the file and the sizes.
    """
    for check in size_checks:
        check(path, frames, rows, cols, itemsize, channels=channels, segment=segment)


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
    z_step : float or None
        The distance between planes along Z, in `unit`, when the file says.
    frame_interval : float or None
        The time between frames along T, in seconds, when the file says.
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
    z_step: float | None = None
    frame_interval: float | None = None

    @property
    def frames(self) -> int:
        """Number of frames, the product of `frame_shape`."""
        return math.prod(self.frame_shape)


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
        raise ReadError(f"{path}: the image is empty, shape {dims(shape)}")
    stored_axes = axes
    image, axes, channel_axis = choose_channel(path, image, axes, shape, fmt, channel)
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
    pixel = checked_pixel(pixel)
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


def checked_pixel(
    pixel: tuple[tuple[float, float], str | None] | None,
) -> tuple[tuple[float, float], str | None] | None:
    """A pixel size as a file gives it, or None unless both sizes are finite and above 0.

    Metadata may say anything (NaN, -1, text); a size that is not one is
    as good as none, and no writer should have to store it.
    """
    if not pixel:
        return None
    try:
        sizes = tuple(float(n) for n in pixel[0])
    except (TypeError, ValueError):
        return None
    if len(sizes) != 2 or not all(math.isfinite(n) and n > 0 for n in sizes):
        return None
    return (sizes[0], sizes[1]), pixel[1]


# Axes ---------------------------------------------------------------------


def choose_channel(
    path: str, image: np.ndarray, axes: str, shape: tuple[int, ...], fmt: str, channel: int | None
) -> tuple[np.ndarray, str, str | None]:
    """Take `channel` from the C or S axis; refuse several channels without it."""
    several = [a for a, n in zip(axes, image.shape) if a in _CHANNEL_AXES and n > 1]
    if len(several) > 1:
        raise ReadError(
            f"{path}: has both channels and colour samples (axes {axes}, shape "
            f"{dims(shape)}); save one channel per file"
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
            f"{path}: stored as one {kind} colour image (shape {dims(shape)}, axes {axes}); "
            f"if it is a stack of {count} frames, save it with photometric='minisblack', "
            f"or choose one colour with --channel 0 to {count - 1}"
        )
    name = "colour samples" if axis == "S" else "channels"
    return (
        f"{path}: has {count} {name} (axis {axis} of {axes}, shape {dims(shape)}); "
        f"choose one with --channel 0 to {count - 1}"
    )


def _as_uint16(path: str, image: np.ndarray) -> np.ndarray:
    if image.dtype.kind == "u" and image.dtype.itemsize == 1:
        return image.astype(np.uint16)
    if image.dtype.kind == "u" and image.dtype.itemsize == 2:
        return np.ascontiguousarray(image, dtype=np.uint16)  # native byte order
    raise ReadError(unsupported_dtype(path, image.dtype))


def unsupported_dtype(path: str, dtype: Any) -> str:
    """One line on an image of a type the model does not take, and how to convert it."""
    dtype = np.dtype(dtype)
    if dtype.kind in "fi":
        what = "floating-point" if dtype.kind == "f" else "signed"
        return (
            f"{path}: unsupported dtype {dtype} ({what} grey levels); only uint8 and uint16 "
            "images work: convert it to 16 bits first, e.g. in Fiji with Image > Type > 16-bit "
            "(the display range stretched over 0-65535), or with "
            "numpy.clip(image, 0, 65535).astype('uint16') when its values are counts"
        )
    return f"{path}: unsupported dtype {dtype}; only uint8 and uint16 images work"


def dims(shape) -> str:
    return "x".join(str(n) for n in shape)


def normal_unit(unit: Any) -> str | None:
    """A unit as written by a microscope or ImageJ, in one spelling; None for no unit."""
    if unit is None:
        return None
    text = str(unit).strip()
    if text.lower() in ("", "pixel", "pixels", "none", "unknown"):
        return None
    return _UNITS.get(text.lower(), _UNITS.get(text, text))
