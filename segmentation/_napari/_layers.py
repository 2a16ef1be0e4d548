"""How the classes look in napari: the colours of the command line's overlays."""

from __future__ import annotations

from typing import Any

import numpy as np

from segmentation._shared.classes import Classes


def class_colormap():
    """A direct colour map: the classes' colours, the background and other values transparent."""
    from napari.utils.colormaps import DirectLabelColormap

    colours: dict[int | None, Any] = {int(c): tuple(np.asarray(c.rgba) / 255) for c in Classes}
    colours[None] = (0.0, 0.0, 0.0, 0.0)
    return DirectLabelColormap(color_dict=colours)


def class_layer_kwargs() -> dict[str, Any]:
    """Keyword arguments of a Labels layer of classes: colours and class names.

    The names are the layer's features, so hovering over a pixel shows
    ``class: nucleus`` beside its value.
    """
    return {
        "colormap": class_colormap(),
        "features": {
            "index": np.arange(len(Classes)),
            "class": np.array([c.label for c in Classes]),
        },
        "opacity": 0.5,
    }
