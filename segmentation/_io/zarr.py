"""OME-Zarr: images in, NGFF label images with a pyramid out."""

from __future__ import annotations

import json
import os
import shutil
import tempfile
from typing import Any, Callable

import numpy as np

from .._shared.classes import Classes
from .._shared.environment import package_version
from .._shared.messages import one_line
from .._shared.optional import is_dask_array, require
from .frames import ImageInfo, ReadError, choose_channel, normal_unit, to_frames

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
    scales = attrs.get("multiscales")
    if not scales or not isinstance(scales, list) or not scales[0].get("datasets"):
        raise ReadError(f"{path}: not an OME-Zarr image (no multiscales metadata)")
    return root, scales[0], root.metadata.zarr_format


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
    letters, axes = _axes(path, multiscale, array.ndim)
    return array, multiscale, letters, axes, zarr_format


def _pixel(multiscale, level, axes) -> tuple[tuple[float, float], str | None] | None:
    scale = _scale(multiscale, level)
    if scale is None or len(scale) != len(axes):
        return None
    unit = normal_unit(axes[-1].get("unit"))
    unit = {"micrometer": "µm", "nanometer": "nm", "millimeter": "mm"}.get(unit, unit)
    return (scale[-2], scale[-1]), unit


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
    if array.dtype.kind != "u" or array.dtype.itemsize > 2:
        raise ReadError(
            f"{path}: unsupported dtype {array.dtype}; only uint8 and uint16 images work"
        )
    if not lazy:
        return to_frames(path, array[...], letters, "OME-Zarr", channel, pixel)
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
    keep = [(a, n) for a, n in zip(frame_axes, frame_shape) if n > 1]
    info = ImageInfo(
        format="OME-Zarr",
        shape=shape,
        axes=letters,
        frame_axes="".join(a for a, _ in keep),
        frame_shape=tuple(n for _, n in keep),
        channel=channel if channel_axis else None,
        channel_axis=channel_axis,
        pixel_size=pixel[0] if pixel else None,
        unit=pixel[1] if pixel else None,
    )
    return frames, info


# Writing --------------------------------------------------------------------


def label_layout(info: ImageInfo | None, frames: int) -> tuple[tuple[int, ...], str, list[int]]:
    """How to store the frames: their shape, NGFF names (t, z) and the order to put them in.

    Frames flattened from named axes get those axes back; an unknown axis
    (pages of a plain TIFF) takes a free one of t and z, t first. More
    frame axes than that are kept flattened along t.
    """
    if info is None or not info.frame_axes:
        return ((frames,), "t", [0]) if frames != 1 or info is None else ((), "", [])
    letters = info.frame_axes
    names = [a.lower() if a in "TZ" else "" for a in letters]
    free = [n for n in "tz" if n not in names]
    for i, n in enumerate(names):
        if not n and free:
            names[i] = free.pop(0)
    if "" in names or len(set(names)) != len(names):
        return (frames,), "t", [0]
    order = sorted(range(len(names)), key=lambda i: "tz".index(names[i]))
    return tuple(info.frame_shape), "".join(names[i] for i in order), order


def _label_axes(names: str, unit: str | None) -> list[dict[str, Any]]:
    axes = [{"name": n, "type": "time" if n == "t" else "space"} for n in names]
    space: dict[str, Any] = {"type": "space"}
    if _ngff_unit(unit):
        space["unit"] = _ngff_unit(unit)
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
    compute: Callable[[Any], None] | None = None,
) -> str:
    """Write labels as an NGFF label image with a nearest-neighbour pyramid.

    Parameters
    ----------
    path : str or path-like
        With `name`: an OME-Zarr container whose ``labels/`` group gets the
        label image `name` (and lists it). Without: a new container at
        `path` (a name ending in ``.zarr``) whose root is the label image.
    labels : ndarray or dask.array.Array of uint8, shape (frames, rows, columns) or (rows, columns)
        The labels in the order `read_image` or `read_zarr` gave the frames;
        a dask array is computed chunk by chunk as it is written, every
        level in one pass.
    info : ImageInfo, optional
        What was read with the input: the frame axes (t, z) and the pixel
        size. Frames flattened from several axes are stored with those
        axes again.
    chunks : tuple of int, optional
        The chunks of the full-resolution level (default: one frame per
        chunk, at most 1024 x 1024 pixels). Coarser levels keep them, cut
        to the level's size.
    levels : int, optional
        The number of resolution levels; by default the rows and columns
        are halved until the larger side is at most 256 pixels.
    scale : tuple of float, optional
        The pixel size in y and x at full resolution; by default from `info`.
    provenance : dict, optional
        ``{"version": ..., "settings": {...}}`` of the run
        (``RunSettings.provenance()``), stored in the attributes under
        ``"segmentation"``; by default the package version alone.
    force : bool, optional
        Replace a label image or container that exists.
    compute : callable, optional
        For dask labels: called with the lazy store of every level instead
        of ``dask.compute``, so that the caller can compute more (the
        reports of the same frames, say) in the same pass.

    Returns
    -------
    str
        The path of the label image written.

    Notes
    -----
    The label image is written to a hidden folder beside its final place
    and renamed onto it at the end, so a failure leaves no partial label
    image; a replaced one (with `force`) goes only once the new one is
    complete. Level ``i`` takes every ``2**i``-th pixel of the full
    resolution (nearest neighbour), which keeps the values 0, 1, 2.
    """
    zarr = _zarr()
    from .tiff import check_labels

    path = os.fspath(path)
    labels = check_labels(labels, info)
    frame_shape, names, order = label_layout(info, labels.shape[0])
    stored = labels.reshape((*frame_shape, *labels.shape[1:]))
    stored = stored.transpose((*order, len(order), len(order) + 1))
    axes = _label_axes(names, info.unit if info is not None else None)
    if scale is None and info is not None and info.pixel_size is not None:
        scale = info.pixel_size
    if chunks is None:
        chunks = (1,) * (stored.ndim - 2) + tuple(min(n, 1024) for n in stored.shape[-2:])
    chunks = tuple(max(1, min(int(c), n)) for c, n in zip(chunks, stored.shape))
    count = _levels(stored.shape, levels)

    if name is not None:
        container, zarr_format = _container(path)
        parent = os.path.join(container, "labels")
        final = os.path.join(parent, name)
    else:
        zarr_format, parent, final = 2, os.path.dirname(os.path.abspath(path)) or ".", path
    if os.path.lexists(final) and not force:
        raise FileExistsError(f"{final} exists; use --force to overwrite it")
    os.makedirs(parent, exist_ok=True)
    temporary = tempfile.mkdtemp(prefix=f".part-{os.path.basename(final)}-", dir=parent)
    try:
        group = zarr.open_group(temporary, mode="w", zarr_format=zarr_format)
        sources, targets, datasets = [], [], []
        for level in range(count):
            step = 2**level
            source = stored[..., ::step, ::step]
            target = group.create_array(
                str(level),
                shape=source.shape,
                chunks=tuple(min(c, n) for c, n in zip(chunks, source.shape)) or None,
                dtype=np.uint8,
                fill_value=0,
                **({"dimension_names": [a["name"] for a in axes]} if zarr_format == 3 else {}),
            )
            sources.append(source)
            targets.append(target)
            factors = [1.0] * (len(axes) - 2) + [float(step), float(step)]
            if scale is not None:
                factors[-2:] = [scale[0] * step, scale[1] * step]
            datasets.append(
                {
                    "path": str(level),
                    "coordinateTransformations": [{"type": "scale", "scale": factors}],
                }
            )
        if is_dask_array(stored):
            import dask

            da = require("dask", "dask.array")
            # Every level from one pass over the frames; chunks as the
            # targets', so that no two tasks write one zarr chunk.
            stored_later = da.store(
                [s.rechunk(t.chunks) for s, t in zip(sources, targets)],
                targets,
                lock=False,
                compute=False,
            )
            (compute or dask.compute)(stored_later)
        else:
            for source, target in zip(sources, targets):
                target[...] = source
        multiscale = {
            "version": "0.4",
            "name": name or os.path.splitext(os.path.basename(final))[0],
            "axes": axes,
            "datasets": datasets,
            "type": "nearest",
        }
        image_label = _image_label()
        if name is not None:
            image_label["source"] = {"image": "../../"}
        provenance = {
            "version": str((provenance or {}).get("version") or package_version()),
            "settings": _plain((provenance or {}).get("settings")),
        }
        if zarr_format == 3:
            multiscale.pop("version")
            image_label.pop("version")
            attrs = {
                "ome": {"version": "0.5", "multiscales": [multiscale], "image-label": image_label}
            }
        else:
            attrs = {"multiscales": [multiscale], "image-label": image_label}
        group.attrs.update({**attrs, "segmentation": provenance})
        _replace(temporary, final, force)
        temporary = None
        if name is not None:
            _list_label(parent, name, zarr_format)
    finally:
        if temporary is not None:
            shutil.rmtree(temporary, ignore_errors=True)
    return final


def _plain(settings: dict[str, Any] | None) -> dict[str, Any]:
    return json.loads(json.dumps(dict(settings or {}), default=str))


def _container(path: str) -> tuple[str, int]:
    """An existing OME-Zarr container and its zarr format."""
    _, _, zarr_format = _multiscale(path)
    return path, zarr_format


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
