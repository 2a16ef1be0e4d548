"""The files a run reads and writes, as two registries: a row per kind of input and of output.

A new format is a row here: the command line's flags, the names of a
batch's outputs and which products a run must make all follow from it.
"""

from __future__ import annotations

import os
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import Any, Callable

import numpy as np

from .frames import ImageInfo

__all__ = [
    "INPUTS",
    "OUTPUTS",
    "Input",
    "Output",
    "Products",
    "input_for",
    "output_for",
    "outputs_by_flag",
]


@dataclass(frozen=True)
class Products:
    """What a run made of one input: everything its outputs are written from.

    Attributes
    ----------
    source : str
        The input, as named in the tables.
    images : (frames, rows, columns) ndarray of uint16
        The frames as read.
    info : ImageInfo or None
        What was read with them; None for an image made in memory.
    labels : (frames, rows, columns) ndarray of uint8
    nuclei, cells : (frames, rows, columns) ndarray of int32 or None
        When an output needs the objects.
    provenance : dict
        ``RunSettings.provenance()``: the version and the settings.
    stats : list of dict
        The rows of the figures per frame.
    measurements : list of dict
        The rows of the measurements per cell, when an output needs them.
    seconds : dict of str to float
        Wall-clock time of ``read``, ``segment`` and ``write``.
    second : (frames, classes) or None
        For a field in two channels: the whole-cell channel's frames and
        classes, which the overlay shows the cells over.
    """

    source: str
    images: np.ndarray
    info: ImageInfo | None
    labels: np.ndarray
    nuclei: np.ndarray | None = None
    cells: np.ndarray | None = None
    provenance: dict[str, Any] = field(default_factory=dict)
    stats: list[dict[str, Any]] = field(default_factory=list)
    measurements: list[dict[str, Any]] = field(default_factory=list)
    seconds: dict[str, float] = field(default_factory=dict)
    second: tuple[np.ndarray, np.ndarray] | None = None


# Writers -------------------------------------------------------------------


def _labels_tiff(path: str, made: Products, force: bool) -> None:
    from .tiff import write_labels

    write_labels(path, made.labels, made.info, made.provenance)


def _labels_zarr(path: str, made: Products, force: bool) -> None:
    from .zarr import write_labels_zarr

    write_labels_zarr(path, made.labels, made.info, provenance=made.provenance, force=force)


def _objects_tiff(path: str, made: Products, force: bool) -> None:
    from .tiff import write_objects

    write_objects(path, made.nuclei, made.cells, made.info, made.provenance)


def _overlay_png(path: str, made: Products, force: bool) -> None:
    from .overlay import write_overlay

    write_overlay(
        path,
        made.images,
        made.labels,
        made.nuclei,
        made.cells,
        second=made.second,
        provenance=made.provenance,
    )


def _stats_csv(path: str, made: Products, force: bool) -> None:
    from .tables import write_table

    write_table(path, made.stats)


def _measurements_csv(path: str, made: Products, force: bool) -> None:
    from .tables import write_table

    write_table(path, made.measurements)


@dataclass(frozen=True)
class Output:
    """One kind of output of a run.

    Attributes
    ----------
    role : str
        Its name, e.g. ``"overlay"``; the keys of `run_batch`'s outputs.
    flag : str
        Its command-line option; ``"OUTPUT"`` for the labels, the
        positional argument.
    suffixes : tuple of str
        The endings its path may have; the first is the usual one.
    write : callable
        ``write(path, products, force)``.
    batch_name : str
        In batch mode: what follows the input's name (``"_overlay.png"``),
        or for a table the one file of the whole batch (``"stats.csv"``).
    help : str
        The flag's help.
    objects : bool
        Whether it is written from the nuclei and cells.
    measurements : bool
        Whether it is written from the measurements per cell.
    table : bool
        A table: in batch mode its rows from every file go into one file.
    folder : bool
        A folder, written beside its place and renamed into it by its own
        writer, after the files.
    """

    role: str
    flag: str
    suffixes: tuple[str, ...]
    write: Callable[[str, Products, bool], None]
    batch_name: str
    help: str = ""
    objects: bool = False
    measurements: bool = False
    table: bool = False
    folder: bool = False

    def accepts(self, path: str) -> bool:
        """Whether `path` has one of the output's endings."""
        return path.rstrip("/\\").lower().endswith(self.suffixes)


OUTPUTS: tuple[Output, ...] = (
    Output("labels", "OUTPUT", (".tif", ".tiff"), _labels_tiff, "_labels.tif"),
    Output(
        "labels_zarr",
        "OUTPUT",
        (".zarr",),
        _labels_zarr,
        "_labels.zarr",
        folder=True,
    ),
    Output(
        "objects",
        "--objects",
        (".tif", ".tiff"),
        _objects_tiff,
        "_objects.tif",
        help="write the nuclei and the cells, numbered, as one int32 TIFF of two "
        "channels (0 nuclei, 1 cells); in batch mode give no FILE: NAME_objects.tif",
        objects=True,
    ),
    Output(
        "overlay",
        "--overlay",
        (".png",),
        _overlay_png,
        "_overlay.png",
        help="draw the labels and the outlines of the cells over the image (a "
        "montage for stacks); in batch mode give no FILE: NAME_overlay.png",
        objects=True,
    ),
    Output(
        "stats",
        "--stats",
        (".csv",),
        _stats_csv,
        "stats.csv",
        help="per frame: nuclei found, area of each class, how the fit ended, "
        "version and settings (batch mode: one table, default DIR/stats.csv)",
        objects=True,
        table=True,
    ),
    Output(
        "measurements",
        "--measurements",
        (".csv",),
        _measurements_csv,
        "cells.csv",
        help="per cell: areas, intensities, nuclear-to-cytoplasmic ratio (the nucleus "
        "mean over the cytoplasm mean, no background subtracted; the background "
        "class's median is a column of its own), nucleus shape (batch mode: one "
        "table, default DIR/cells.csv)",
        objects=True,
        measurements=True,
        table=True,
    ),
)

_BY_ROLE = {output.role: output for output in OUTPUTS}


def output_for(role_or_flag: str, path: str | None = None) -> Output:
    """The output of a role (``"overlay"``), or of a flag and the path given to it.

    Raises
    ------
    KeyError
        For an unknown role or flag.
    ValueError
        When no output of the flag takes a path with that ending; the
        message lists the endings allowed.
    """
    if role_or_flag in _BY_ROLE:
        return _BY_ROLE[role_or_flag]
    rows = outputs_by_flag(role_or_flag)
    if not rows:
        raise KeyError(role_or_flag)
    for row in rows:
        if path is None or row.accepts(path):
            return row
    endings = [suffix for row in rows for suffix in row.suffixes]
    raise ValueError(f"{role_or_flag} {path} must end in {' or '.join(endings)}")


def outputs_by_flag(flag: str) -> list[Output]:
    """The outputs a flag can write, in the registry's order."""
    return [output for output in OUTPUTS if output.flag == flag]


def batch_suffixes() -> tuple[str, ...]:
    """The endings of the outputs a batch names after its inputs (not its tables)."""
    endings = [o.batch_name for o in OUTPUTS if not o.table]
    # An OME-TIFF input gets OME-TIFF labels.
    return (*endings, "_labels.ome.tif")


# Readers -------------------------------------------------------------------


def _read_zarr(path: str, channel: int | None, level: int) -> tuple[np.ndarray, ImageInfo]:
    from .zarr import read_zarr

    frames, info = read_zarr(path, channel, level=level)
    return np.asarray(frames), info


def _read_file(path: str, channel: int | None, level: int) -> tuple[np.ndarray, ImageInfo]:
    from .read import read_image

    return read_image(path, channel=channel)


def _is_zarr(path: str) -> bool:
    from .zarr import is_zarr_path

    return is_zarr_path(path)


@dataclass(frozen=True)
class Input:
    """One kind of input.

    Attributes
    ----------
    name : str
        What it is, for messages.
    matches : callable
        ``matches(path)``: whether the row reads `path`.
    read : callable
        ``read(path, channel, level)`` gives the frames, (frames, rows,
        columns) uint16, and their `ImageInfo`.
    suffixes : tuple of str
        The endings of the files a folder given to a batch contributes.
    folder : bool
        The input is a folder (an OME-Zarr container), not a file.
    """

    name: str
    matches: Callable[[str], bool]
    read: Callable[[str, Any, int], tuple[np.ndarray, ImageInfo]]
    suffixes: tuple[str, ...] = ()
    folder: bool = False


INPUTS: tuple[Input, ...] = (
    Input("OME-Zarr image", _is_zarr, _read_zarr, (".zarr",), folder=True),
    # TIFF and PNG are told apart by their content, other formats by bioio.
    Input(
        "image file",
        lambda path: True,
        _read_file,
        (".tif", ".tiff", ".btf", ".png", ".jpg", ".jpeg", ".nd2", ".czi", ".lif", ".dv", ".r3d"),
    ),
)


def input_for(path: str) -> Input:
    """The first row of `INPUTS` that reads `path`."""
    return next(row for row in INPUTS if row.matches(os.fspath(path)))


def folder_suffixes(rows: Sequence[Input] = INPUTS) -> tuple[str, ...]:
    """The endings of the folders that are images (OME-Zarr containers), not folders of files."""
    return tuple(suffix for row in rows if row.folder for suffix in row.suffixes)


def recorded_provenance(path: str, *, label_image: bool = True) -> dict[str, Any] | None:
    """The version and settings an output of this package records, or None.

    Label and object TIFFs record them in their metadata, overlays in a text
    chunk of the PNG, NGFF label images in their attributes (with
    `label_image`, only a container that is a label image counts). A file
    that cannot be read records none, and a pipe or a device is never
    opened: reading it could block.
    """
    path = os.fspath(path)
    lower = path.lower()
    if not os.path.isfile(path) and not (_is_zarr(path) and os.path.isdir(path)):
        return None
    try:
        if lower.endswith((".tif", ".tiff", ".btf")):
            from .tiff import read_provenance

            return read_provenance(path)
        if lower.endswith(".png"):
            from .overlay import read_png_provenance

            return read_png_provenance(path)
        if _is_zarr(path):
            attrs = _zarr_attributes(path)
            if label_image and "image-label" not in attrs.get("ome", attrs):
                return None
            return attrs.get("segmentation")
    except Exception:  # not readable as ours: the batch says what is wrong with it
        return None
    return None


def _zarr_attributes(path: str) -> dict[str, Any]:
    """The attributes of a zarr group, from its metadata file (format 3 or 2), or {}."""
    import json

    for name in ("zarr.json", ".zattrs"):
        attrs_path = os.path.join(path, name)
        if os.path.isfile(attrs_path):
            with open(attrs_path, encoding="utf-8") as file:
                attrs = json.load(file)
            return attrs.get("attributes", attrs)
    return {}


def written_here(path: str) -> bool:
    """Whether `path` is an output of this package, told by the provenance it records.

    See `recorded_provenance`; a file that cannot be read is not ours: it
    is left for the batch to report.
    """
    return recorded_provenance(path) is not None


def image_suffixes(rows: Sequence[Input] = INPUTS) -> tuple[str, ...]:
    """The endings of the files that a folder given to a batch contributes."""
    return tuple(suffix for row in rows if not row.folder for suffix in row.suffixes)
