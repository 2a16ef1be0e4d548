"""Segment fluorescence images of cells into background, cytoplasm and nucleus.

The engine lives in the native module :mod:`segmentation.segmentation`
(``mixture_model``, ``blur_frame``, ``blur_channel``); it is loaded on first
use, so that ``import segmentation`` and ``segmentation.data`` stay light.

- :func:`segment_stack` segments a stack of frames in parallel.
- :func:`segmentation.data.synthetic_cells` makes a sample frame with its truth.
- ``python -m segmentation`` (or ``segment-cells``) segments files.

Labels: 0 background, 1 cytoplasm, 2 nucleus.
"""

from ._stack import segment_stack

__all__ = ["segment_stack"]
