"""Writing label TIFFs that keep the input's axes and pixel size and show in Fiji."""

from __future__ import annotations

import json
import os
from typing import Any

import numpy as np

from .._shared.classes import Classes
from .._shared.environment import package_version
from .._shared.optional import is_dask_array
from .frames import ImageInfo

# Where the package version and the settings go in an OME-TIFF.
OME_NAMESPACE = "segmentation/provenance"
# The frame axes ImageJ and OME know, in the order they store them.
_FRAME_AXES = "TZ"
# ImageJ spells micrometres its own way.
_IMAGEJ_UNITS = {"µm": "micron"}
# What the values of a label image mean, for its description.
CLASS_LEGEND = ", ".join(f"{int(c)} {c.label}" for c in Classes)


def is_ome_name(path: str | os.PathLike) -> bool:
    """True for a file name ending in ``.ome.tif`` or ``.ome.tiff``."""
    return os.fspath(path).lower().endswith((".ome.tif", ".ome.tiff"))


def write_labels(
    path: str | os.PathLike,
    labels: np.ndarray,
    info: ImageInfo | None = None,
    provenance: dict[str, Any] | None = None,
) -> None:
    """Write labels as a TIFF that Fiji shows in three colours.

    Parameters
    ----------
    path : str or path-like
        The file to write. A name ending in ``.ome.tif`` or ``.ome.tiff``
        gives an OME-TIFF. Any other gives an ImageJ TIFF, or, for frames
        along axes ImageJ has no name for (the pages of a plain TIFF, an
        unknown axis Q), a plain TIFF that names them as tifffile does.
    labels : ndarray of uint8, shape (frames, rows, columns) or (rows, columns)
        The labels of every frame, in the order `read_image` gave them.
    info : ImageInfo, optional
        What was read with the input: the labels take back its frame axes
        as read (the channel chosen left out; see `stored_axes`), its pixel
        size, unit, Z step and frame interval. Without it a stack is Z.
    provenance : dict, optional
        ``{"version": ..., "settings": {...}}`` of the run
        (``RunSettings.provenance()``), written into the file's description
        (see `read_provenance`); by default the package version alone.

    Notes
    -----
    The files get a colour map that shows background black, cytoplasm
    green and nuclei magenta in Fiji and in other viewers, and ImageJ TIFFs
    the display range 0 to 2; the values themselves stay 0, 1 and 2.
    """
    labels = check_labels(np.asarray(labels), info)
    frame_axes, frame_shape = _frames_of(info, labels.shape[0])
    stack = labels.reshape((*frame_shape, *labels.shape[1:]))
    kind = _kind(path, frame_axes)
    stack, axes = _stored_order(stack, frame_axes, kind)
    pixel = None if info is None or info.pixel_size is None else (info.pixel_size, info.unit)
    provenance = _complete(provenance)
    spacing = _frame_spacing(info)
    if kind == "OME":
        _write_ome(os.fspath(path), stack, axes, pixel, provenance, spacing=spacing)
    elif kind == "ImageJ":
        _write_imagej(os.fspath(path), stack, axes, pixel, provenance, spacing=spacing)
    else:
        _write_plain(os.fspath(path), stack, axes, pixel, provenance, spacing, labels=True)


def _frames_of(info: ImageInfo | None, frames: int) -> tuple[str, tuple[int, ...]]:
    """The frame axes and their lengths of the input; a stack made in memory is Z."""
    if info is None:
        return ("Z", (frames,)) if frames > 1 else ("", ())
    return info.frame_axes, info.frame_shape


def _kind(path: str | os.PathLike, frame_axes: str) -> str:
    """The kind of TIFF to write: "OME" by the name, "ImageJ" if it names the frame axes."""
    if is_ome_name(path):
        return "OME"
    if all(a in _FRAME_AXES for a in frame_axes) and len(set(frame_axes)) == len(frame_axes):
        return "ImageJ"
    return "TIFF"


def _complete(provenance: dict[str, Any] | None) -> dict[str, Any]:
    """The provenance to write: the package version at least, and the settings if known."""
    provenance = dict(provenance or {})
    return {
        "version": str(provenance.get("version") or package_version()),
        "settings": dict(provenance.get("settings") or {}),
    }


def stored_axes(frame_axes: str, kind: str) -> tuple[str, list[int]]:
    """The names a kind of TIFF gives the input's frame axes, and the order it stores them in.

    Axes go back as read: a plain TIFF (``kind`` ``"TIFF"``) names any
    axis as tifffile does; an OME-TIFF names T, Z and one other axis, Q
    (tifffile stores it as OME's modulo); an ImageJ TIFF only T and Z, in
    that order. Frame axes an OME-TIFF cannot name (two unknown axes) are
    flattened into one axis Q.
    """
    if kind == "TIFF":
        return frame_axes, list(range(len(frame_axes)))
    if kind == "ImageJ":
        order = sorted(range(len(frame_axes)), key=lambda i: _FRAME_AXES.index(frame_axes[i]))
        return "".join(frame_axes[i] for i in order), order
    named = "".join(a if a in _FRAME_AXES else "Q" for a in frame_axes)
    if len(set(named)) < len(named):
        return "Q", []
    return named, list(range(len(named)))


def _stored_order(stack: np.ndarray, frame_axes: str, kind: str) -> tuple[np.ndarray, str]:
    """The stack with its frame axes named and ordered as `kind` stores them (`stored_axes`)."""
    named, order = stored_axes(frame_axes, kind)
    if not order and frame_axes:
        return stack.reshape((-1, *stack.shape[-2:])), named + "YX"
    stack = stack.transpose([*order, len(order), len(order) + 1])
    return stack, named + "YX"


def _colour_map() -> np.ndarray:
    """A TIFF colour map that shows the classes in Fiji and in plain viewers.

    Fiji stretches the display range 0-2 over the 256 entries, so each class
    gets a third of the table; viewers that look the values up directly
    find the same colours at entries 0, 1 and 2. Fiji takes a lookup table
    of a single-channel image only from the colour map.
    """
    table = np.zeros((3, 256), np.uint16)
    for index, colour in enumerate(c.colour for c in Classes):
        rgb = np.asarray(colour, np.uint16)[:, None] * 257
        table[:, index * 86 : (index + 1) * 86] = rgb
        table[:, index] = rgb[:, 0]
    return table


def _imagej_spacing(metadata: dict[str, Any], axes: str, spacing: dict[str, float] | None) -> None:
    """The Z step and frame interval of the input, where the output keeps its axis."""
    spacing = spacing or {}
    if "Z" in axes[:-2] and spacing.get("z_step"):
        metadata["spacing"] = spacing["z_step"]
    if "T" in axes[:-2] and spacing.get("frame_interval"):
        metadata["finterval"] = spacing["frame_interval"]


def _imagej_metadata(metadata: dict[str, Any], pixel, provenance) -> tuple[float, float] | None:
    """Add the provenance and the unit to an ImageJ file's `metadata`; its resolution."""
    metadata["segmentation_version"] = provenance["version"]
    metadata["segmentation_settings"] = json.dumps(provenance["settings"], default=str)
    if pixel is None:
        return None
    (y, x), unit = pixel
    if unit is not None:
        metadata["unit"] = _IMAGEJ_UNITS.get(unit, unit)
    return (1 / x, 1 / y)


def check_labels(labels: Any, info: ImageInfo | None) -> Any:
    """`labels` as (frames, rows, columns) uint8 matching `info`; a dask array stays lazy."""
    if not is_dask_array(labels):
        labels = np.asarray(labels)
    if labels.dtype != np.uint8:
        raise TypeError(f"labels must be uint8, got {labels.dtype}")
    if labels.ndim == 2:
        labels = labels[None]
    if labels.ndim != 3:
        raise ValueError(f"labels must have shape (frames, rows, columns), got {labels.shape}")
    if info is not None and labels.shape[0] != info.frames:
        raise ValueError(f"{labels.shape[0]} frames of labels for an image of {info.frames}")
    return labels


def _write_imagej(path, stack, axes, pixel, provenance, spacing=None) -> None:
    import tifffile

    metadata: dict[str, Any] = {
        "axes": axes,
        "min": 0,
        "max": 2,
        # Shown by Fiji under Image > Show Info, read back by read_provenance.
        "Info": _info_text(provenance),
    }
    _imagej_spacing(metadata, axes, spacing)
    resolution = _imagej_metadata(metadata, pixel, provenance)
    tifffile.imwrite(
        path,
        stack,
        imagej=True,
        metadata=metadata,
        resolution=resolution,
        photometric="palette",
        colormap=_colour_map(),
        compression="zlib",
    )


_OME_DESCRIPTIONS = {
    "labels": CLASS_LEGEND,
    "objects": "channel 0 nuclei, channel 1 cells, 0 for none",
}


def _write_ome(path, stack, axes, pixel, provenance, what: str = "labels", spacing=None) -> None:
    import tifffile

    metadata: dict[str, Any] = {
        "axes": axes,
        "Description": f"{what} by segmentation {provenance['version']}: "
        f"{_OME_DESCRIPTIONS[what]}",
        "MapAnnotation": {
            "Namespace": OME_NAMESPACE,
            "version": provenance["version"],
            "settings": json.dumps(provenance["settings"], default=str),
        },
    }
    spacing = spacing or {}
    if "Z" in axes[:-2] and spacing.get("z_step"):
        metadata["PhysicalSizeZ"] = spacing["z_step"]
        if pixel is not None and pixel[1] is not None:
            metadata["PhysicalSizeZUnit"] = pixel[1]
    if "T" in axes[:-2] and spacing.get("frame_interval"):
        metadata.update(TimeIncrement=spacing["frame_interval"], TimeIncrementUnit="s")
    resolution, unit_kwargs = None, {}
    if pixel is not None:
        (y, x), unit = pixel
        metadata.update(PhysicalSizeX=x, PhysicalSizeY=y)
        if unit is not None:
            metadata.update(PhysicalSizeXUnit=unit, PhysicalSizeYUnit=unit)
        if unit == "µm":  # also in the TIFF tags, for readers that know no OME
            resolution, unit_kwargs = (1e4 / x, 1e4 / y), {"resolutionunit": "CENTIMETER"}
    tifffile.imwrite(
        path,
        stack,
        ome=True,
        metadata=metadata,
        resolution=resolution,
        photometric="minisblack",
        compression="zlib",
        **unit_kwargs,
    )


# Metric units in centimetres, the unit a plain TIFF's resolution tags know.
_IN_CENTIMETRES = {"µm": 1e-4, "nm": 1e-7, "mm": 0.1, "cm": 1.0, "m": 100.0}


def _write_plain(path, stack, axes, pixel, provenance, spacing, *, labels: bool) -> None:
    """A plain TIFF whose description names its axes as tifffile does (JSON).

    The provenance, the Z step and the frame interval go into the same
    description, the pixel size into the resolution tags (in centimetres).
    """
    import tifffile

    metadata: dict[str, Any] = {
        "axes": axes,
        "segmentation_version": provenance["version"],
        "segmentation_settings": json.dumps(provenance["settings"], default=str),
    }
    spacing = spacing or {}
    if "Z" in axes[:-2] and spacing.get("z_step"):
        metadata["z_step"] = spacing["z_step"]
    if "T" in axes[:-2] and spacing.get("frame_interval"):
        metadata["frame_interval"] = spacing["frame_interval"]
    resolution, unit_kwargs = None, {}
    if pixel is not None and pixel[1] in _IN_CENTIMETRES:
        (y, x), unit = pixel
        factor = _IN_CENTIMETRES[unit]
        resolution = (1 / (x * factor), 1 / (y * factor))
        unit_kwargs = {"resolutionunit": "CENTIMETER"}
    colours = {"photometric": "palette", "colormap": _colour_map()} if labels else {}
    tifffile.imwrite(
        path,
        stack,
        metadata=metadata,
        resolution=resolution,
        compression="zlib",
        **(colours or {"photometric": "minisblack"}),
        **unit_kwargs,
    )


def _info_text(provenance: dict[str, Any]) -> str:
    return (
        f"labels: {CLASS_LEGEND}\n"
        f"segmentation version = {provenance['version']}\n"
        f"segmentation settings = {json.dumps(provenance['settings'], default=str)}\n"
    )


def read_provenance(path: str | os.PathLike) -> dict[str, Any] | None:
    """The package version and settings written into a label TIFF.

    Returns
    -------
    dict or None
        ``{'version': str, 'settings': dict}``, or None for a file that has
        none.
    """
    import tifffile

    description = _first_description(path)
    if description is not None and not any(m in description for m in _PROVENANCE_MARKS):
        # Every input of a batch is asked this: the first page's
        # description tells, without tifffile parsing the whole file.
        return None
    with tifffile.TiffFile(path) as tif:
        return provenance_of(tif)


# Where provenance is recorded, one of these is in the first page's description.
_PROVENANCE_MARKS = (b"segmentation_version", OME_NAMESPACE.encode())


def _first_description(path: str | os.PathLike) -> bytes | None:
    """The raw ImageDescription of a TIFF's first page (b"" if none), or None if unsure.

    Read from the header and the first directory alone; anything unusual
    (a damaged or truncated file, an odd layout) gives None, and the caller
    reads the file the usual way.
    """
    import struct

    try:
        with open(path, "rb") as file:
            head = file.read(16)
            order = {b"II": "<", b"MM": ">"}.get(head[:2])
            if order is None or len(head) < 16:
                return None
            version = struct.unpack(order + "H", head[2:4])[0]
            if version == 42:
                entry, count_format, value_format, size = 12, "H", "I", 4
                start = struct.unpack(order + "I", head[4:8])[0]
            elif version == 43:
                entry, count_format, value_format, size = 20, "Q", "Q", 8
                start = struct.unpack(order + "Q", head[8:16])[0]
            else:
                return None
            file.seek(start)
            width = struct.calcsize(count_format)
            entries = struct.unpack(order + count_format, file.read(width))[0]
            if entries > 4096:
                return None
            table = file.read(entries * entry)
            if len(table) < entries * entry:
                return None
            for index in range(entries):
                item = table[index * entry : (index + 1) * entry]
                tag, kind = struct.unpack(order + "HH", item[:4])
                if tag != 270:
                    continue
                length, value = struct.unpack(order + value_format * 2, item[4:])
                if kind != 2 or length > 64 << 20:
                    return None
                if length <= size:
                    return item[4 + size : 4 + size + length]
                file.seek(value)
                text = file.read(length)
                return text if len(text) == length else None
            return b""
    except (OSError, struct.error, ValueError):
        return None


def provenance_of(tif: Any) -> dict[str, Any] | None:
    """`read_provenance` of an open ``tifffile.TiffFile``."""
    if tif.is_ome:
        from xml.etree import ElementTree

        root = ElementTree.fromstring(tif.ome_metadata)
        for note in root.findall(".//{*}MapAnnotation"):
            if note.get("Namespace") == OME_NAMESPACE:
                pairs = {m.get("K"): m.text or "" for m in note.findall(".//{*}M")}
                return _provenance(pairs.get("version"), pairs.get("settings"))
        return None
    found = tif.imagej_metadata or _shaped(tif)
    return _provenance(found.get("segmentation_version"), found.get("segmentation_settings"))


def _shaped(tif: Any) -> dict[str, Any]:
    """The description of a plain TIFF that tifffile wrote (JSON), or {}."""
    found = tif.shaped_metadata if tif.is_shaped else None
    return found[0] if found and isinstance(found[0], dict) else {}


def read_spacing(path: str | os.PathLike) -> dict[str, float]:
    """The Z step and the frame interval a TIFF records, as keywords of `ImageInfo`."""
    import tifffile

    with tifffile.TiffFile(path) as tif:
        return spacing_of(tif)


def spacing_of(tif: Any) -> dict[str, float]:
    """The Z step and the frame interval an open ``tifffile.TiffFile`` records.

    From the OME metadata (``PhysicalSizeZ``, ``TimeIncrement`` in seconds),
    ImageJ's (``spacing``, ``finterval``) or the description of a plain TIFF
    written here; what is not recorded, or not positive, is left out.
    """
    found: dict[str, Any] = {}
    if tif.is_ome:
        from xml.etree import ElementTree

        try:
            pixels = ElementTree.fromstring(tif.ome_metadata or "").find(".//{*}Pixels")
        except ElementTree.ParseError:
            pixels = None
        if pixels is not None:
            found["z_step"] = pixels.get("PhysicalSizeZ")
            if pixels.get("TimeIncrementUnit", "s") == "s":
                found["frame_interval"] = pixels.get("TimeIncrement")
    elif tif.is_imagej:
        meta = tif.imagej_metadata or {}
        found = {"z_step": meta.get("spacing"), "frame_interval": meta.get("finterval")}
    else:
        meta = _shaped(tif)
        found = {"z_step": meta.get("z_step"), "frame_interval": meta.get("frame_interval")}
    kept = {}
    for key, value in found.items():
        try:
            number = float(value)
        except (TypeError, ValueError):
            continue
        if number > 0 and np.isfinite(number):
            kept[key] = number
    return kept


def _frame_spacing(info: ImageInfo | None) -> dict[str, float]:
    return (
        {}
        if info is None
        else {
            k: v
            for k, v in (("z_step", info.z_step), ("frame_interval", info.frame_interval))
            if v
        }
    )


def _provenance(version: Any, settings: Any) -> dict[str, Any] | None:
    if version is None:
        return None
    try:
        parsed = json.loads(settings) if isinstance(settings, str) else {}
    except ValueError:
        parsed = {}
    return {"version": str(version), "settings": parsed}


def write_objects(
    path: str | os.PathLike,
    nuclei: np.ndarray,
    cells: np.ndarray,
    info: ImageInfo | None = None,
    provenance: dict[str, Any] | None = None,
) -> None:
    """Write the nuclei and the cells as one two-channel int32 TIFF.

    Channel 0 holds the nuclei and channel 1 the cells, numbered as
    :func:`segmentation.objects` numbers them (0 for none). The axes are
    ``CYX`` for a frame and the input's frame axes before ``CYX`` for a
    stack (``TZCYX``, say), named as `write_labels` names them; a stack
    made in memory is ``ZCYX``. The pixel size, unit, Z step and frame
    interval are the input's.

    A name ending in ``.ome.tif`` gives an OME-TIFF. Any other gets an
    ImageJ hyperstack description, so that Fiji opens the two channels
    (ImageJ shows 32-bit integers as 32-bit grey levels, exact up to
    16 million objects), or, for frame axes ImageJ has no name for, the
    description of a plain TIFF that names them.
    """
    nuclei, cells = np.asarray(nuclei), np.asarray(cells)
    if nuclei.shape != cells.shape:
        raise ValueError(f"nuclei and cells differ in shape: {nuclei.shape} and {cells.shape}")
    if nuclei.ndim == 2:
        nuclei, cells = nuclei[None], cells[None]
    if nuclei.ndim != 3:
        raise ValueError(f"objects must have shape (frames, rows, columns), got {nuclei.shape}")
    if info is not None and nuclei.shape[0] != info.frames:
        raise ValueError(f"{nuclei.shape[0]} frames of objects for an image of {info.frames}")
    frame_axes, frame_shape = _frames_of(info, nuclei.shape[0])
    kind = _kind(path, frame_axes)
    parts = []
    for instances in (nuclei, cells):
        stored, axes = _stored_order(
            instances.astype(np.int32, copy=False).reshape((*frame_shape, *nuclei.shape[1:])),
            frame_axes,
            kind,
        )
        parts.append(stored)
    stack = np.stack(parts, axis=-3)
    axes = axes[:-2] + "CYX"
    pixel = None if info is None or info.pixel_size is None else (info.pixel_size, info.unit)
    provenance = _complete(provenance)
    spacing = _frame_spacing(info)
    if kind == "OME":
        _write_ome(
            os.fspath(path), stack, axes, pixel, provenance, what="objects", spacing=spacing
        )
        return
    if kind == "TIFF":
        _write_plain(os.fspath(path), stack, axes, pixel, provenance, spacing, labels=False)
        return
    import tifffile

    metadata: dict[str, Any] = {"mode": "composite"}
    _imagej_spacing(metadata, axes, spacing)
    resolution = _imagej_metadata(metadata, pixel, provenance)
    # tifffile writes ImageJ files of 8- and 16-bit and float pixels only;
    # the description alone makes ImageJ read these 32-bit integers as a
    # hyperstack of two channels.
    description = tifffile.imagej_description(stack.shape, axes, **metadata)
    tifffile.imwrite(
        os.fspath(path),
        stack,
        description=description,
        metadata=None,
        resolution=resolution,
        photometric="minisblack",
        compression="zlib",
    )
