"""Reading microscope vendors' formats (.nd2, .czi, .lif, ...) through bioio."""

from __future__ import annotations

import os
from typing import Any

import numpy as np

from .._shared.messages import one_line
from .frames import ImageInfo, ReadError, normal_unit, to_frames

# The bioio reader plugin for each common suffix, to name in the message
# when it is missing.
PLUGINS = {
    ".nd2": "bioio-nd2",
    ".czi": "bioio-czi",
    ".lif": "bioio-lif",
    ".dv": "bioio-dv",
    ".r3d": "bioio-dv",
    ".sldy": "bioio-sldy",
    ".zarr": "bioio-ome-zarr",
    ".ome.tif": "bioio-ome-tiff",
    ".ome.tiff": "bioio-ome-tiff",
    ".tif": "bioio-tifffile",
    ".tiff": "bioio-tifffile",
}
# Formats only Bio-Formats reads (it needs Java).
_BIOFORMATS = "bioio-bioformats"


def _suffix(path: str) -> str:
    name = os.path.basename(path.rstrip("/\\")).lower()
    for double in (".ome.tiff", ".ome.tif", ".ome.zarr"):
        if name.endswith(double):
            return ".zarr" if double == ".ome.zarr" else double
    return os.path.splitext(name)[1]


def plugin_for(path: str) -> str:
    """The bioio plugin package that reads `path`, by its suffix."""
    return PLUGINS.get(_suffix(path), _BIOFORMATS)


def open_bioimage(path: str) -> Any:
    """Open `path` with whichever installed bioio plugin reads it.

    Raises ImportError without bioio and bioio's UnsupportedFileFormatError
    when no installed plugin reads the file.
    """
    from bioio import BioImage

    return BioImage(path)


def read_vendor(path: str, channel: int | None = None) -> tuple[np.ndarray, ImageInfo]:
    """Read every frame of a file through bioio; see `read_image`."""
    suffix = _suffix(path) or "such"
    package = plugin_for(path)
    try:
        import bioio  # noqa: F401
    except ImportError:
        raise ReadError(
            f"reading {suffix} files needs bioio and the {package} package: "
            f"pip install 'segmentation[formats]' {package}"
        ) from None
    from bioio_base.exceptions import UnsupportedFileFormatError

    try:
        image = open_bioimage(path)
        scenes = tuple(image.scenes)
        if len(scenes) > 1:
            shown = ", ".join(map(str, scenes[:4])) + (" ..." if len(scenes) > 4 else "")
            raise ReadError(
                f"{path}: holds {len(scenes)} scenes ({shown}); export each scene to its own file"
            )
        axes = str(image.dims.order)
        data = np.asarray(image.data)
        sizes = image.physical_pixel_sizes
        reader = type(image.reader).__module__.split(".")[0].replace("_", "-")
    except ReadError:
        raise
    except UnsupportedFileFormatError:
        raise ReadError(
            f"reading {suffix} files needs the {package} package: pip install {package}"
        ) from None
    except MemoryError:
        raise
    except Exception as error:  # the plugin's own words for a damaged file
        raise ReadError(f"{path}: cannot read it with bioio: {one_line(error)}") from None
    pixel = None
    if sizes is not None and sizes.Y and sizes.X:
        # bioio gives physical pixel sizes in micrometres.
        pixel = ((float(sizes.Y), float(sizes.X)), normal_unit("µm"))
    name = {".ome.tif": "OME-TIFF", ".ome.tiff": "OME-TIFF", "such": "image"}.get(
        suffix, suffix.lstrip(".").upper()
    )
    return to_frames(path, data, axes, f"{name} ({reader})", channel, pixel)
