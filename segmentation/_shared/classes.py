"""The three classes of every label image, with the names and colours all outputs share."""

from __future__ import annotations

from enum import IntEnum

__all__ = ["Classes"]

# Cytoplasm green and nuclei magenta in the overlays, the label TIFFs'
# colour map, the NGFF label images and napari; the background is black
# where a colour is needed and shows the image through where it can.
_COLOURS = {0: (0, 0, 0), 1: (0, 230, 80), 2: (255, 0, 220)}


class Classes(IntEnum):
    """The class of a pixel in a label image.

    Examples
    --------
    >>> from segmentation import Classes
    >>> int(Classes.NUCLEUS), Classes.NUCLEUS.label, Classes.NUCLEUS.colour
    (2, 'nucleus', (255, 0, 220))
    >>> [c.label for c in Classes]
    ['background', 'cytoplasm', 'nucleus']
    """

    BACKGROUND = 0
    CYTOPLASM = 1
    NUCLEUS = 2

    @property
    def label(self) -> str:
        """The class's name in messages, tables and metadata: ``'nucleus'``."""
        return self.name.lower()

    @property
    def colour(self) -> tuple[int, int, int]:
        """The class's colour, 8-bit RGB."""
        return _COLOURS[self.value]

    @property
    def rgba(self) -> tuple[int, int, int, int]:
        """The colour with its opacity: the background transparent, the others opaque."""
        return (*self.colour, 0 if self is Classes.BACKGROUND else 255)
