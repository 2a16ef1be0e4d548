"""Saving a Labels layer of classes as the command line writes its labels."""

from __future__ import annotations

import os
from typing import Any

import numpy as np


def write_class_layer(path: str, data: Any, meta: dict[str, Any]) -> list[str]:
    """Write a Labels layer of classes (0, 1, 2) as a label TIFF.

    The file is the command line's: an ImageJ TIFF that Fiji shows in three
    colours, or an OME-TIFF for a name ending in ``.ome.tif``; a stack is
    stored as Z. The settings the widget used, kept in the layer's metadata,
    are written with the package version.

    Returns
    -------
    list of str
        The path written, as napari expects of a writer.

    Raises
    ------
    ValueError
        If the layer holds anything but the classes 0, 1 and 2 (instance
        labels such as the nuclei and cells layers), or is not 2-D or 3-D.
        Nothing is written then, and a failed write leaves no partial file.
        The reason is also shown as a notification: napari, which calls the
        writer, keeps the exception to itself.
    OSError, OutputError
        If the file cannot be written (a read-only or full disk; no such
        folder); shown as a notification too.
    """
    from segmentation._io.atomic import OutputError, OutputSet
    from segmentation._io.tiff import write_labels as write_label_tiff
    from segmentation._shared.messages import one_line

    labels = np.asarray(data)
    name = (meta or {}).get("name") or "layer"
    if labels.ndim not in (2, 3):
        _refuse(
            f"{name}: only 2-D frames and 3-D stacks of labels can be saved, got shape "
            f"{labels.shape}"
        )
    if labels.dtype.kind not in "iub" or (labels.size and (labels.min() < 0 or labels.max() > 2)):
        _refuse(
            f"{name}: this writer saves the classes 0 background, 1 cytoplasm, 2 nucleus; "
            "the layer holds other values (save instance labels with napari's own TIFF "
            "writer)"
        )
    found = ((meta or {}).get("metadata") or {}).get("segmentation") or {}
    provenance = found if isinstance(found, dict) else None
    try:
        with OutputSet({"labels": path}, force=True) as outputs:
            write_label_tiff(outputs.path(path), labels.astype(np.uint8), provenance=provenance)
    except (OSError, OutputError) as error:  # no such folder, read-only, disk full
        _refuse(f"{name}: {one_line(error)}", error)
    return [os.fspath(path)]


def _refuse(message: str, error: Exception | None = None) -> None:
    """Show why the layer cannot be saved, then raise it (`error` itself, if given)."""
    from napari.utils.notifications import show_error

    show_error(f"Cannot save {message}")
    if error is not None:
        raise error
    raise ValueError(message)
