"""How the classes look in napari: the command line's overlay colours."""

from __future__ import annotations

from typing import Any

import numpy as np

CLASS_NAMES = ("background", "cytoplasm", "nucleus")
# Cytoplasm green and nuclei magenta, as in the overlays the command line
# draws and in the colour map of the label TIFFs; background shows through.
CLASS_COLOURS = {1: (0, 230, 80), 2: (255, 0, 220)}


def class_colormap():
    """A direct colour map: 0 transparent, 1 green, 2 magenta, others transparent."""
    from napari.utils.colormaps import DirectLabelColormap

    colours: dict[int | None, Any] = {
        label: (*(np.asarray(rgb) / 255), 1.0) for label, rgb in CLASS_COLOURS.items()
    }
    colours[0] = (0.0, 0.0, 0.0, 0.0)
    colours[None] = (0.0, 0.0, 0.0, 0.0)
    return DirectLabelColormap(color_dict=colours)


def class_layer_kwargs() -> dict[str, Any]:
    """Keyword arguments of a Labels layer of classes: colours and class names.

    The names are the layer's features, so hovering over a pixel shows
    ``class: nucleus`` beside its value.
    """
    return {
        "colormap": class_colormap(),
        "features": {"index": np.arange(3), "class": np.array(CLASS_NAMES)},
        "opacity": 0.5,
    }
