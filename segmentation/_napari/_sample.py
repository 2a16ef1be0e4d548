"""The built-in synthetic sample, for File > Open Sample > segmentation."""

from __future__ import annotations

from typing import Any


def synthetic_sample() -> list[tuple[Any, dict[str, Any], str]]:
    """A synthetic frame of cells and its true classes, as napari layers.

    The truth comes hidden, coloured as the widget colours its labels, so
    that a result can be compared with it by showing both.
    """
    from segmentation.data import synthetic_cells

    from ._layers import class_layer_kwargs

    image, truth = synthetic_cells()
    return [
        (image, {"name": "synthetic cells"}, "image"),
        (
            truth,
            {**class_layer_kwargs(), "name": "synthetic cells truth", "visible": False},
            "labels",
        ),
    ]
