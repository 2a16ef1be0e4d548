"""Segment fluorescence images of cells into background, cytoplasm and nucleus.

The engine lives in the native module :mod:`segmentation.segmentation`
(``mixture_model``, ``blur_frame``, ``blur_channel``); it is loaded on first
use, so that ``import segmentation`` and ``segmentation.data`` stay light.

- :func:`segment` segments one frame, with checked arguments and a report
  of how the fit ended (:class:`SegmentationReport`).
- :func:`segment_stack` segments a stack of frames in parallel.
- :func:`segmentation.data.synthetic_cells` makes a sample frame with its truth.
- ``python -m segmentation`` (or ``segment-cells``) segments files.

Labels: 0 background, 1 cytoplasm, 2 nucleus.
"""

import os as _os
import sys as _sys
from importlib.machinery import EXTENSION_SUFFIXES as _SUFFIXES


def _find_compiled_module() -> None:
    """Let the source tree find the installed compiled module.

    Run from a checkout (``python -m segmentation`` in the repository root,
    right after ``pip install .``), Python imports this package from the
    source directory, which has no compiled ``segmentation.segmentation``.
    The installed copy of the package elsewhere on the path has it, so its
    directory is added to this package's search path.
    """
    here = _os.path.dirname(_os.path.abspath(__file__))

    def has_module(directory: str) -> bool:
        return any(
            _os.path.isfile(_os.path.join(directory, "segmentation" + suffix))
            for suffix in _SUFFIXES
        )

    if has_module(here):
        return
    for entry in _sys.path:
        candidate = _os.path.join(_os.path.abspath(entry or _os.curdir), "segmentation")
        if _os.path.realpath(candidate) != _os.path.realpath(here) and has_module(candidate):
            __path__.append(candidate)
            return


_find_compiled_module()

from ._report import SegmentationReport  # noqa: E402
from ._segment import segment  # noqa: E402
from ._stack import segment_stack  # noqa: E402

__all__ = ["SegmentationReport", "segment", "segment_stack"]
