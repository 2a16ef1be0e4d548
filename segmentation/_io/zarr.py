"""OME-Zarr: images in, NGFF label images with a pyramid out."""

from __future__ import annotations

import contextlib
import dataclasses
import json
import math
import os
import shutil
import tempfile
from typing import Any

import numpy as np

from .._shared.classes import Classes
from .._shared.environment import package_version
from .._shared.messages import one_line
from .._shared.optional import is_dask_array, require
from .atomic import make_temporary_folder, release, remove_stale
from .frames import (
    ImageInfo,
    ReadError,
    check_claimed_size,
    checked_pixel,
    choose_channel,
    normal_unit,
    to_frames,
    unsupported_dtype,
)

__all__ = [
    "LABEL_NAME",
    "is_zarr_path",
    "label_layout",
    "open_level",
    "read_zarr",
    "write_labels_zarr",
]

# The name of the label image in a container's labels/ group.
LABEL_NAME = "segmentation"
# A new pyramid is halved until its larger side is at most this.
_SMALLEST_LEVEL = 256


def is_zarr_path(path: str | os.PathLike) -> bool:
    """True for a path ending in ``.zarr`` (an OME-Zarr container)."""
    return os.fspath(path).rstrip("/\\").lower().endswith(".zarr")


def _zarr() -> Any:
    return require("zarr", "zarr")


# Reading --------------------------------------------------------------------


def _multiscale(path: str) -> tuple[Any, dict[str, Any], int]:
    """The root group, its first multiscale and the zarr format of the container."""
    zarr = _zarr()
    if not os.path.isdir(path):
        raise ReadError(f"{path}: no such OME-Zarr folder")
    try:
        root = zarr.open_group(path, mode="r")
    except Exception as error:
        raise ReadError(f"{path}: cannot open it as zarr: {one_line(error)}") from None
    attrs = dict(root.attrs)
    attrs = attrs.get("ome", attrs)  # 0.5 keeps its metadata under "ome"
    scales = attrs.get("multiscales") if isinstance(attrs, dict) else None
    if not scales or not isinstance(scales, list) or not isinstance(scales[0], dict):
        raise ReadError(f"{path}: not an OME-Zarr image (no multiscales metadata)")
    if not scales[0].get("datasets"):
        raise ReadError(f"{path}: not an OME-Zarr image (no multiscales metadata)")
    _check_multiscale(path, scales[0])
    return root, scales[0], root.metadata.zarr_format


def _check_multiscale(path: str, multiscale: dict[str, Any]) -> None:
    """The metadata read later of the right kinds, or ReadError: a container may hold anything."""

    def bad(what: str) -> ReadError:
        return ReadError(f"{path}: not a valid OME-Zarr image: {what}")

    datasets = multiscale["datasets"]
    if not isinstance(datasets, list) or not all(isinstance(d, dict) for d in datasets):
        raise bad("its datasets are not a list of objects")
    for index, dataset in enumerate(datasets):
        name = dataset.get("path")
        parts = name.replace("\\", "/").split("/") if isinstance(name, str) else []
        # A level is an array inside the container, never one beside it.
        if not parts or name.startswith("/") or any(p in ("", ".", "..") for p in parts):
            raise bad(f"level {index} has the path {name!r}")
        transforms = dataset.get("coordinateTransformations", [])
        if not isinstance(transforms, list) or not all(isinstance(t, dict) for t in transforms):
            raise bad(f"the transformations of level {index} are not a list of objects")
        for transform in transforms:
            kind = transform.get("type")
            if kind in ("scale", "translation"):
                values = transform.get(kind)
                try:
                    numbers = [float(v) for v in values]
                except (TypeError, ValueError):
                    raise bad(f"the {kind} of level {index} is {values!r}") from None
                if not all(math.isfinite(v) for v in numbers):
                    raise bad(f"the {kind} of level {index} is {values!r}")
    axes = multiscale.get("axes")
    if axes is not None and not isinstance(axes, list):
        raise bad(f"its axes are {axes!r}")


def _axes(path: str, multiscale: dict[str, Any], ndim: int) -> tuple[str, list[dict]]:
    """The axes as letters (T, C, Z, Y, X; Q for others) and as stored."""
    axes = multiscale.get("axes")
    if axes is None:  # before axes were named: always t, c, z, y, x
        axes = [{"name": n} for n in "tczyx"[5 - ndim :]]
    axes = [a if isinstance(a, dict) else {"name": str(a)} for a in axes]
    if len(axes) != ndim:
        raise ReadError(f"{path}: {len(axes)} axes named for an array of {ndim} dimensions")
    letters = "".join(
        str(a.get("name", "")).upper() if str(a.get("name", "")).upper() in "TCZYX" else "Q"
        for a in axes
    )
    if not letters.endswith("YX"):
        raise ReadError(f"{path}: the last two axes must be y and x, found {letters}")
    return letters, axes


def _scale(multiscale: dict[str, Any], level: int) -> list[float] | None:
    for transform in multiscale["datasets"][level].get("coordinateTransformations", []):
        if transform.get("type") == "scale":
            return [float(s) for s in transform["scale"]]
    return None


def _translation(multiscale: dict[str, Any], level: int) -> list[float] | None:
    for transform in multiscale["datasets"][level].get("coordinateTransformations", []):
        if transform.get("type") == "translation":
            return [float(s) for s in transform["translation"]]
    return None


def open_level(path: str, level: int) -> tuple[Any, dict[str, Any], str, list[dict], int]:
    root, multiscale, zarr_format = _multiscale(path)
    if isinstance(level, bool) or not isinstance(level, int):
        raise TypeError(f"level must be an integer, got {level!r}")
    count = len(multiscale["datasets"])
    if not 0 <= level < count:
        raise ReadError(
            f"{path}: resolution level {level} does not exist; it has {count} level"
            f"{'s' if count > 1 else ''}, 0 to {count - 1}"
        )
    name = multiscale["datasets"][level]["path"]
    try:
        array = root[name]
    except KeyError:
        raise ReadError(f"{path}: resolution level {level} ({name}) is missing") from None
    except Exception as error:  # damaged array metadata: a negative shape, say
        raise ReadError(
            f"{path}: resolution level {level} ({name}) cannot be opened: {one_line(error)}"
        ) from None
    if not hasattr(array, "shape") or not hasattr(array, "dtype"):
        raise ReadError(f"{path}: resolution level {level} ({name}) is a group, not an array")
    letters, axes = _axes(path, multiscale, array.ndim)
    return array, multiscale, letters, axes, zarr_format


def _pixel(multiscale, level, axes) -> tuple[tuple[float, float], str | None] | None:
    scale = _scale(multiscale, level)
    if scale is None or len(scale) != len(axes):
        return None
    unit = normal_unit(axes[-1].get("unit"))
    unit = {"micrometer": "µm", "nanometer": "nm", "millimeter": "mm"}.get(unit, unit)
    return (scale[-2], scale[-1]), unit


def _read_all(path: str, array: Any, where: Any = Ellipsis) -> np.ndarray:
    """The pixels of `array` at `where`; a chunk that cannot be decoded is a ReadError."""
    try:
        return np.asarray(array[where])
    except (MemoryError, KeyboardInterrupt):
        raise
    except Exception as error:
        raise ReadError(f"{path}: a chunk cannot be read: {one_line(error)}") from None


def _check_size(path: str, array: Any, letters: str, lazy: bool) -> None:
    """The shape the metadata claims against the memory plan, before a chunk is read.

    Read lazily only a frame at a time is held, but one frame must fit.
    """
    shape = tuple(int(n) for n in array.shape)
    if len(shape) < 2 or 0 in shape:
        return
    channels = math.prod(n for a, n in zip(letters, shape) if a in "CS")
    frames = 1 if lazy else math.prod(shape[:-2]) // channels
    check_claimed_size(path, frames, *shape[-2:], array.dtype.itemsize, channels=channels)


def read_zarr(
    path: str | os.PathLike,
    channel: int | None = None,
    *,
    level: int = 0,
    lazy: bool = False,
) -> tuple[Any, ImageInfo]:
    """Read every frame of one resolution level of an OME-Zarr image.

    Parameters
    ----------
    path : str or path-like
        The container (a folder ending in ``.zarr``), NGFF 0.4 (zarr format
        2) or 0.5 (zarr format 3).
    channel : int, optional
        The channel to read from an image with several channels (axis c).
        Such an image cannot be read without it.
    level : int, optional
        The resolution level, 0 (the default) for full resolution.
    lazy : bool, optional
        Return a dask array (one chunk per frame) instead of reading the
        frames into memory; needs the ``dask`` extra.

    Returns
    -------
    frames : ndarray or dask.array.Array of uint16, shape (frames, rows, columns)
        Every frame, the frame axes (t, z, ...) flattened in stored order;
        8-bit images are widened by value.
    info : ImageInfo
        Format ``'OME-Zarr'``, the stored shape and axes, the frame axes,
        the channel chosen and the pixel size of that level.

    Raises
    ------
    ReadError
        Not an OME-Zarr image, a missing level, not uint8 or uint16, or
        several channels and no `channel`.
    ImportError
        zarr (or dask, with ``lazy=True``) is not installed.
    """
    path = os.fspath(path)
    if channel is not None and (isinstance(channel, bool) or not isinstance(channel, int)):
        raise TypeError(f"channel must be an integer or None, got {channel!r}")
    array, multiscale, letters, axes, _ = open_level(path, level)
    pixel = _pixel(multiscale, level, axes)
    _check_dtype(path, array.dtype)
    _check_size(path, array, letters, lazy)
    if not lazy:
        frames, info = to_frames(path, _read_all(path, array), letters, "OME-Zarr", channel, pixel)
        steps = _steps(multiscale, level, letters, axes, info.frame_axes)
        return frames, dataclasses.replace(info, z_step=steps[0], frame_interval=steps[1])
    pixel = checked_pixel(pixel)
    da = require("dask", "dask.array")
    image = da.from_zarr(array)
    shape = tuple(int(n) for n in image.shape)
    if 0 in shape:
        raise ReadError(f"{path}: the image is empty, shape {'x'.join(map(str, shape))}")
    image, kept, channel_axis = choose_channel(path, image, letters, shape, "OME-Zarr", channel)
    frame_axes = kept[:-2]
    frame_shape = tuple(n for n in image.shape[:-2])
    frames = image.reshape((-1, *image.shape[-2:])) if image.ndim != 3 else image
    if image.ndim == 2:
        frames = image[None]
    frames = frames.rechunk((1, -1, -1)).astype(np.uint16)
    info = _frames_info(
        multiscale,
        level,
        letters,
        axes,
        shape,
        zip(frame_axes, frame_shape),
        channel,
        channel_axis,
        pixel,
    )
    return frames, info


def _frames_info(
    multiscale, level, letters, axes, shape, frame_axes, channel, channel_axis, pixel
) -> ImageInfo:
    """What a level's frames are, without reading them: the axes kept (those
    longer than one), the channel taken, the pixel size and the steps."""
    keep = [(a, n) for a, n in frame_axes if n > 1]
    named = "".join(a for a, _ in keep)
    z_step, interval = _steps(multiscale, level, letters, axes, named)
    return ImageInfo(
        format="OME-Zarr",
        shape=shape,
        axes=letters,
        frame_axes=named,
        frame_shape=tuple(n for _, n in keep),
        channel=channel if channel_axis else None,
        channel_axis=channel_axis,
        pixel_size=pixel[0] if pixel else None,
        unit=pixel[1] if pixel else None,
        z_step=z_step,
        frame_interval=interval,
    )


def _steps(
    multiscale: dict, level: int, letters: str, axes: list, named: str
) -> tuple[float | None, float | None]:
    """The Z step and the frame interval (in seconds) of a level, for the frame axes kept."""
    scale = _scale(multiscale, level) or []
    steps = dict(zip(letters, scale)) if len(scale) == len(letters) else {}
    time_unit = next((a.get("unit") for a in axes if str(a.get("name")).lower() == "t"), None)
    z_step = steps.get("Z") if "Z" in named else None
    interval = steps.get("T") if "T" in named and time_unit in (None, "second") else None
    return z_step, interval


class ZarrFrames:
    """The frames of one level of an OME-Zarr image, read one at a time.

    ``read(index)`` reads frame `index` (frames in stored order, the
    channel taken out) as a 2-D uint16 array, so that a stack larger than
    memory is segmented a frame at a time.

    Attributes
    ----------
    count, rows, columns : int
        Number of frames and their size.
    info : ImageInfo
        As `read_zarr` gives it.
    """

    def __init__(self, path: str | os.PathLike, channel: int | None, level: int) -> None:
        path = os.fspath(path)
        array, multiscale, letters, axes, _ = open_level(path, level)
        _check_dtype(path, array.dtype)
        shape = tuple(int(n) for n in array.shape)
        if 0 in shape:
            raise ReadError(f"{path}: the image is empty, shape {'x'.join(map(str, shape))}")
        # What choosing the channel does to the axes, without reading pixels.
        probe = np.zeros((*shape[:-2], 1, 1), dtype=np.uint8)
        _, kept, channel_axis = choose_channel(path, probe, letters, shape, "OME-Zarr", channel)
        self.array, self.letters, self.channel = array, letters, channel
        self.path = path
        self.channel_index = letters.index(channel_axis) if channel_axis else None
        self.frame_shape = tuple(n for a, n in zip(letters[:-2], shape[:-2]) if a != "C")
        self.count = math.prod(self.frame_shape)
        self.rows, self.columns = shape[-2:]
        pixel = checked_pixel(_pixel(multiscale, level, axes))
        self.info = _frames_info(
            multiscale,
            level,
            letters,
            axes,
            shape,
            zip(kept[:-2], self.frame_shape),
            channel,
            channel_axis,
            pixel,
        )

    # Indexed as a stack, a frame at a time, so that the command line's
    # pipeline, its overlay and its measurements take it in place of the
    # frames in memory and read each frame when it needs it.
    dtype = np.dtype(np.uint16)

    @property
    def shape(self) -> tuple[int, int, int]:
        return (self.count, self.rows, self.columns)

    def __len__(self) -> int:
        return self.count

    def __getitem__(self, index: int) -> np.ndarray:
        if isinstance(index, (bool, np.bool_)) or not isinstance(index, (int, np.integer)):
            raise TypeError(f"frames are read one at a time, by index; got {index!r}")
        if not -self.count <= index < self.count:
            raise IndexError(f"frame {index} of {self.count}")
        return self.read(int(index) % self.count)

    def read(self, index: int) -> np.ndarray:
        where = list(np.unravel_index(index, self.frame_shape)) if self.frame_shape else []
        if "C" in self.letters[:-2]:
            where.insert(self.letters.index("C"), self.channel or 0)
        frame = _read_all(self.path, self.array, tuple(int(i) for i in where))
        return frame.astype(np.uint16, copy=False)


def _check_dtype(path: str, dtype: Any) -> None:
    if dtype.kind != "u" or dtype.itemsize > 2:
        raise ReadError(unsupported_dtype(path, dtype))


# Writing --------------------------------------------------------------------


def label_layout(info: ImageInfo | None, frames: int) -> tuple[tuple[int, ...], str, list[int]]:
    """How to store the frames: their shape, NGFF names and the order to put them in.

    Frames flattened from named axes get those axes back as read: t and z,
    and one other axis (the pages of a plain TIFF, an unknown axis Q) as an
    axis of no type named by its letter, ordered t, that axis, z as NGFF
    asks. Frame axes NGFF cannot name (two unknown axes) are kept
    flattened along one such axis, q; a stack made in memory along t.
    """
    if info is None or not info.frame_axes:
        return ((frames,), "t", [0]) if frames != 1 or info is None else ((), "", [])
    names = [a.lower() for a in info.frame_axes]
    custom = [n for n in names if n not in "tz"]
    if len(custom) > 1 or len(set(names)) != len(names):
        return (frames,), "q", [0]
    rank = {"t": 0, "z": 2}  # the other axis between them
    order = sorted(range(len(names)), key=lambda i: rank.get(names[i], 1))
    return tuple(info.frame_shape), "".join(names[i] for i in order), order


def _label_axes(names: str, unit: str | None) -> list[dict[str, Any]]:
    space: dict[str, Any] = {"type": "space"}
    if _ngff_unit(unit):
        space["unit"] = _ngff_unit(unit)
    kinds = {"t": {"type": "time"}, "z": space}
    axes = [{"name": n, **kinds.get(n, {})} for n in names]
    return axes + [{"name": "y", **space}, {"name": "x", **space}]


def _ngff_unit(unit: str | None) -> str | None:
    return {"µm": "micrometer", "nm": "nanometer", "mm": "millimeter", "cm": "centimeter"}.get(
        unit or "", None
    )


def _levels(shape: tuple[int, ...], count: int | None) -> int:
    if count is not None:
        return max(1, int(count))
    levels, rows, columns = 1, shape[-2], shape[-1]
    while max(rows, columns) > _SMALLEST_LEVEL and min(rows, columns) >= 2:
        rows, columns, levels = (rows + 1) // 2, (columns + 1) // 2, levels + 1
    return levels


def _image_label() -> dict[str, Any]:
    return {
        "version": "0.4",
        # Background transparent, so that viewers show the labels over the image.
        "colors": [{"label-value": int(c), "rgba": list(c.rgba)} for c in Classes],
        "properties": [{"label-value": int(c), "name": c.label} for c in Classes],
    }


@dataclasses.dataclass(frozen=True)
class Level:
    """One resolution level of a label image: its size and where it lies.

    `scale` and `translation` have one entry per stored axis; the last two
    are y and x, in the physical units of the axes.
    """

    shape: tuple[int, ...]
    scale: tuple[float, ...]
    translation: tuple[float, ...] | None = None

    def transforms(self) -> list[dict[str, Any]]:
        out: list[dict[str, Any]] = [{"type": "scale", "scale": list(self.scale)}]
        if self.translation is not None and any(self.translation):
            out.append({"type": "translation", "translation": list(self.translation)})
        return out


def _pick(base: Level, level: Level, axis: int) -> np.ndarray:
    """For each pixel of `level` along `axis` (-2 or -1), the nearest pixel of `base`.

    Pixel ``j`` of a level lies at ``translation + j * scale``; ties go to
    the lower pixel, so that a level halved by taking every other pixel
    picks pixels 0, 2, 4, ... of the level below.
    """
    where = np.arange(level.shape[axis]) * level.scale[axis]
    if level.translation is not None:
        where = where + level.translation[axis]
    if base.translation is not None:
        where = where - base.translation[axis]
    nearest = np.ceil(where / base.scale[axis] - 0.5 - 1e-9).astype(np.intp)
    return np.clip(nearest, 0, base.shape[axis] - 1)


class LabelPyramid:
    """An NGFF label image, written a frame at a time into a hidden folder.

    Every level gets its part of each frame as the frame is written, so
    only one frame of labels is held at a time. :meth:`finish` writes the
    metadata and renames the folder onto its place; :meth:`discard` (or a
    failure in :meth:`finish`) removes it, so that a failure leaves no
    partial label image.

    Parameters
    ----------
    final : str
        Where the label image goes.
    zarr_format : int
        2 (NGFF 0.4) or 3 (NGFF 0.5).
    axes : list of dict
        The NGFF axes of the label image, the last two y and x.
    base : Level
        The level the labels are computed at (its last two axes).
    levels : list of Level
        The levels to store; each takes, for every pixel, the nearest
        pixel of `base`.
    chunks : tuple of int
        The chunks of every level (cut to its size); one frame per chunk
        along the frame axes, so that no two frames share a chunk.
    name : str
        The multiscale's name.
    provenance : dict
        The record stored under ``"segmentation"``.
    source : bool
        Whether the label image lies in an image's ``labels`` group.
    force : bool
        Replace a label image that exists.
    """

    def __init__(
        self,
        final: str,
        zarr_format: int,
        axes: list[dict[str, Any]],
        base: Level,
        levels: list[Level],
        chunks: tuple[int, ...],
        *,
        name: str,
        provenance: dict[str, Any] | None,
        source: bool,
        force: bool,
        extra: dict[str, Any] | None = None,
    ) -> None:
        zarr = _zarr()
        self.final, self.zarr_format, self.axes = final, zarr_format, axes
        self.levels, self.name, self.source, self.force = levels, name, source, force
        self.extra = dict(extra or {})
        self.provenance = {
            "version": str((provenance or {}).get("version") or package_version()),
            "settings": _plain((provenance or {}).get("settings")),
        }
        self.frame_shape = levels[0].shape[:-2]
        # (shape in file order, axis order) when the frames come in another order.
        self.file_order: tuple[tuple[int, ...], list[int]] | None = None
        self.picks = [(_pick(base, level, -2), _pick(base, level, -1)) for level in levels]
        if os.path.lexists(final) and not force:
            raise FileExistsError(f"{final} exists; use --force to overwrite it")
        parent = os.path.dirname(os.path.abspath(final)) or "."
        # A labels group made here goes again with a failed run.
        self.made_parent = None if os.path.isdir(parent) else parent
        os.makedirs(parent, exist_ok=True)
        # What a run killed outright left here, and no run holds, goes first.
        remove_stale([final])
        self.temporary: str | None
        self.temporary, self.hold = make_temporary_folder(final)
        try:
            group = zarr.open_group(self.temporary, mode="w", zarr_format=zarr_format)
            self.targets = [
                group.create_array(
                    str(index),
                    shape=level.shape,
                    chunks=tuple(max(1, min(c, n)) for c, n in zip(chunks, level.shape)) or None,
                    dtype=np.uint8,
                    fill_value=0,
                    **({"dimension_names": [a["name"] for a in axes]} if zarr_format == 3 else {}),
                )
                for index, level in enumerate(levels)
            ]
            self.group = group
        except BaseException:
            self.discard()
            raise

    def write(self, index: int, labels: np.ndarray) -> None:
        """Store the labels of frame `index` (frames in stored order) in every level."""
        if self.file_order is not None:
            # Frames come in file order; the container stores t before z.
            file_shape, order = self.file_order
            in_file = np.unravel_index(index, file_shape)
            where = tuple(int(in_file[i]) for i in order)
        else:
            where = tuple(int(i) for i in np.unravel_index(index, self.frame_shape or (1,)))
            where = where if self.frame_shape else ()
        labels = np.asarray(labels, dtype=np.uint8)
        for (rows, columns), target in zip(self.picks, self.targets):
            if len(rows) == labels.shape[0] and (rows == np.arange(len(rows))).all():
                part = labels if (columns == np.arange(len(columns))).all() else labels[:, columns]
            else:
                part = labels[rows[:, None], columns[None, :]]
            target[where] = part

    def finish(self) -> str:
        """Write the metadata and put the label image in its place; its path."""
        try:
            multiscale = {
                "version": "0.4",
                "name": self.name,
                "axes": self.axes,
                "datasets": [
                    {"path": str(i), "coordinateTransformations": level.transforms()}
                    for i, level in enumerate(self.levels)
                ],
                "type": "nearest",
                **self.extra,
            }
            image_label = _image_label()
            if self.source:
                image_label["source"] = {"image": "../../"}
            if self.zarr_format == 3:
                multiscale.pop("version")
                image_label.pop("version")
                attrs = {
                    "ome": {
                        "version": "0.5",
                        "multiscales": [multiscale],
                        "image-label": image_label,
                    }
                }
            else:
                attrs = {"multiscales": [multiscale], "image-label": image_label}
            self.group.attrs.update({**attrs, "segmentation": self.provenance})
            _replace(self.temporary, self.final, self.force)
            self.temporary = None
        finally:
            self.discard()
        return self.final

    def discard(self) -> None:
        """Remove the unfinished label image, if any."""
        if self.temporary is not None:
            shutil.rmtree(self.temporary, ignore_errors=True)
            self.temporary = None
        release(self.hold)
        self.hold = None
        if self.made_parent is not None:
            with contextlib.suppress(OSError):
                os.rmdir(self.made_parent)  # only if nothing else went in
            self.made_parent = None


def _own_levels(
    stored_shape: tuple[int, ...],
    frame_scale: list[float],
    scale: tuple[float, float] | None,
    count: int | None,
) -> tuple[Level, list[Level]]:
    """A new pyramid: every level half the one below, by taking every other pixel."""
    pixel = tuple(scale) if scale is not None else (1.0, 1.0)
    base = Level(stored_shape, (*frame_scale, *pixel))
    levels = []
    rows, columns = stored_shape[-2:]
    for level in range(_levels(stored_shape, count)):
        step = 2**level
        shape = (*stored_shape[:-2], -(-rows // step), -(-columns // step))
        levels.append(Level(shape, (*frame_scale, pixel[0] * step, pixel[1] * step)))
    return base, levels


def write_labels_zarr(
    path: str | os.PathLike,
    labels: Any,
    info: ImageInfo | None = None,
    *,
    name: str | None = None,
    chunks: tuple[int, ...] | None = None,
    levels: int | None = None,
    scale: tuple[float, float] | None = None,
    provenance: dict[str, Any] | None = None,
    force: bool = False,
) -> str:
    """Write labels as an NGFF label image with a nearest-neighbour pyramid.

    Parameters
    ----------
    path : str or path-like
        With `name`: an OME-Zarr container whose ``labels/`` group gets the
        label image `name` (and lists it), with a level for each of the
        image's levels (see `segment_zarr` for labels of a level other than
        0). Without: a new container at `path` (a name ending in ``.zarr``)
        whose root is the label image.
    labels : ndarray or dask.array.Array of uint8, shape (frames, rows, columns) or (rows, columns)
        The labels in the order `read_image` or `read_zarr` gave the frames;
        a dask array is computed a frame at a time as it is written.
    info : ImageInfo, optional
        What was read with the input: the frame axes (t, z) and the pixel
        size. Frames flattened from several axes are stored with those
        axes again.
    chunks : tuple of int, optional
        The chunks of the full-resolution level (default: one frame per
        chunk, at most 1024 x 1024 pixels). Coarser levels keep them, cut
        to the level's size.
    levels : int, optional
        For a new container, the number of resolution levels; by default
        the rows and columns are halved until the larger side is at most
        256 pixels.
    scale : tuple of float, optional
        The pixel size in y and x at full resolution; by default from `info`.
    provenance : dict, optional
        ``{"version": ..., "settings": {...}}`` of the run
        (``RunSettings.provenance()``), stored in the attributes under
        ``"segmentation"``; by default the package version alone.
    force : bool, optional
        Replace a label image or container that exists.

    Returns
    -------
    str
        The path of the label image written.

    Notes
    -----
    The label image is written to a hidden folder beside its final place
    and renamed onto it at the end, so a failure leaves no partial label
    image; a replaced one (with `force`) goes only once the new one is
    complete. Each level takes the nearest pixel of the full resolution,
    which keeps the values 0, 1, 2.
    """
    from .tiff import check_labels

    path = os.fspath(path)
    labels = check_labels(labels, info)
    try:
        if name is not None:
            pyramid = image_label_pyramid(
                path, name, info, level=0, chunks=chunks, provenance=provenance, force=force
            )
        else:
            pyramid = _new_pyramid(
                path, labels.shape, info, chunks, levels, scale, provenance, force
            )
    except OSError as error:  # the pyramid leaves nothing of itself behind
        raise_named(error, path)
        raise
    try:
        for index in range(labels.shape[0]):
            frame = labels[index]
            pyramid.write(index, frame.compute() if is_dask_array(frame) else frame)
    except BaseException as error:
        pyramid.discard()
        raise_named(error, path)
        raise
    return finish_in_container(path, pyramid) if name is not None else pyramid.finish()


def raise_named(error: BaseException, path: str) -> None:
    """A write that failed for want of space (no file named) as a WriteError naming `path`."""
    if isinstance(error, OSError) and error.filename is None and error.strerror:
        from .atomic import WriteError

        raise WriteError(f"{path}: cannot write it: {error.strerror}") from None


def _new_pyramid(path, shape, info, chunks, levels, scale, provenance, force) -> LabelPyramid:
    """A container of its own for labels read from a file other than OME-Zarr."""
    frame_shape, names, order = label_layout(info, shape[0])
    stored_frames = tuple(frame_shape[i] for i in order)
    stored_shape = (*stored_frames, *shape[1:])
    axes = _label_axes(names, info.unit if info is not None else None)
    if scale is None and info is not None and info.pixel_size is not None:
        scale = info.pixel_size
    if chunks is None:
        chunks = (1,) * len(stored_frames) + tuple(min(n, 1024) for n in shape[1:])
    # The Z step and the frame interval of the input, where it had them.
    spacing = {
        "z": info.z_step if info is not None else None,
        "t": info.frame_interval if info is not None else None,
    }
    frame_scale = [float(spacing.get(n) or 1.0) for n in names]
    if spacing["t"] and "t" in names:
        axes[names.index("t")]["unit"] = "second"
    base, pyramid_levels = _own_levels(stored_shape, frame_scale, scale, levels)
    pyramid = LabelPyramid(
        path,
        2,
        axes,
        base,
        pyramid_levels,
        tuple(int(c) for c in chunks),
        name=os.path.splitext(os.path.basename(path))[0],
        provenance=provenance,
        source=False,
        force=force,
    )
    if order != sorted(order):
        pyramid.file_order = (tuple(frame_shape), list(order))
    return pyramid


def image_label_pyramid(
    path: str,
    name: str,
    info: ImageInfo | None,
    *,
    level: int,
    chunks: tuple[int, ...] | None = None,
    provenance: dict[str, Any] | None = None,
    force: bool = False,
) -> LabelPyramid:
    """The label image `name` of the OME-Zarr image at `path`, for labels of `level`.

    The label image has a level for each of the image's levels, with the
    same size and coordinate transformations, less the channel axis: labels
    computed at a coarser level are drawn at the finer ones by nearest
    neighbour, so that every level of the labels lies over the same level
    of the image, and the chosen level's translation is kept.
    """
    root, multiscale, zarr_format = _multiscale(path)
    datasets = multiscale["datasets"]
    arrays = []
    for index, dataset in enumerate(datasets):
        try:
            arrays.append(root[dataset["path"]])
        except KeyError:
            raise ReadError(
                f"{path}: resolution level {index} ({dataset['path']}) is missing"
            ) from None
    letters, axes = _axes(path, multiscale, arrays[0].ndim)
    keep = [i for i, a in enumerate(letters) if a != "C"]
    stored_axes = [dict(axes[i]) for i in keep]

    def geometry(index: int) -> Level:
        shape = tuple(int(arrays[index].shape[i]) for i in keep)
        scale = _scale(multiscale, index) or [1.0] * len(letters)
        translation = _translation(multiscale, index)
        return Level(
            shape,
            tuple(float(scale[i]) for i in keep),
            None if translation is None else tuple(float(translation[i]) for i in keep),
        )

    levels = [geometry(index) for index in range(len(datasets))]
    base = levels[level]
    if info is not None and math.prod(base.shape[:-2]) != info.frames:
        raise ValueError(
            f"{info.frames} frames of labels for an image of {math.prod(base.shape[:-2])}"
        )
    image_chunks = tuple(int(arrays[0].chunks[i]) for i in keep)
    if chunks is None:
        chunks = (1,) * (len(keep) - 2) + image_chunks[-2:]
    # Each frame in chunks of its own, so that frames are written apart.
    chunks = (1,) * (len(keep) - 2) + tuple(int(c) for c in chunks[-2:])
    extra = {}
    if multiscale.get("coordinateTransformations"):
        extra["coordinateTransformations"] = [
            _without_channel(t, keep) for t in multiscale["coordinateTransformations"]
        ]
    return LabelPyramid(
        os.path.join(path, "labels", name),
        zarr_format,
        stored_axes,
        base,
        levels,
        chunks,
        name=name,
        provenance=provenance,
        source=True,
        force=force,
        extra=extra,
    )


def _without_channel(transform: dict[str, Any], keep: list[int]) -> dict[str, Any]:
    out = dict(transform)
    for key in ("scale", "translation"):
        if isinstance(out.get(key), list):
            out[key] = [out[key][i] for i in keep]
    return out


def finish_in_container(path: str, pyramid: LabelPyramid) -> str:
    """Finish a label image of the container at `path` and list it in ``labels``."""
    written = pyramid.finish()
    _list_label(os.path.join(path, "labels"), pyramid.name, pyramid.zarr_format)
    return written


def _plain(settings: dict[str, Any] | None) -> dict[str, Any]:
    return json.loads(json.dumps(dict(settings or {}), default=str))


def _replace(temporary: str, final: str, force: bool) -> None:
    """Rename the finished folder onto `final`; an old one goes only after."""
    old = None
    if os.path.lexists(final):
        if not force:
            raise FileExistsError(f"{final} appeared while the labels were written")
        old = tempfile.mkdtemp(
            prefix=f".old-{os.path.basename(final)}-", dir=os.path.dirname(final)
        )
        os.rmdir(old)
        os.rename(final, old)
    try:
        os.rename(temporary, final)
    except BaseException:
        if old is not None:
            os.rename(old, final)
        raise
    if old is not None:
        shutil.rmtree(old, ignore_errors=True)


def _list_label(parent: str, name: str, zarr_format: int) -> None:
    """Name the label image in the ``labels`` group's attributes."""
    zarr = _zarr()
    group = zarr.open_group(parent, mode="a", zarr_format=zarr_format)
    attrs = dict(group.attrs)
    listed = attrs.get("ome", attrs).get("labels", [])
    if name not in listed:
        listed = [*listed, name]
    if zarr_format == 3:
        group.attrs.update({"ome": {**attrs.get("ome", {}), "version": "0.5", "labels": listed}})
    else:
        group.attrs.update({"labels": listed})
