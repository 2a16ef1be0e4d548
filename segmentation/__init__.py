"""Segment fluorescence images of cells into background, cytoplasm and nucleus.

The engine lives in the native module :mod:`segmentation.segmentation`
(``mixture_model``, ``blur_frame``, ``blur_channel``); it is loaded on first
use, so that ``import segmentation`` and ``segmentation.data`` stay light.

- :func:`segment` segments one frame, with checked arguments and a report
  of how the fit ended (:class:`SegmentationReport`).
- :func:`segment_stack` segments a stack of frames in parallel.
- :func:`segment_channels` finds the nuclei in a nuclear channel, the cells
  in a whole-cell channel, and measures them in any channel.
- :class:`Cancellation` stops a running `segment` or `segment_stack`.
- :func:`objects` and :func:`measure` find the nuclei and cells and measure them.
- :func:`run_batch` segments files, here or on a dask cluster, as the
  command line's batch mode does; :func:`segment_zarr` writes the labels of
  an OME-Zarr image into its container, and :func:`read_zarr` reads the
  frames of one of its levels.
- :class:`RunSettings` is the checked record of a run's settings, and what
  every output records of them.
- :class:`Classes` names the labels: 0 background, 1 cytoplasm, 2 nucleus.
- :func:`segmentation.data.synthetic_cells` makes a sample frame with its truth.
- ``segment-cells`` (or ``python -m segmentation``) segments files.

The layers, from the bottom: ``_shared`` (helpers), the model around the
engine (``_settings``, ``_pipeline``, ``_segment``, ``_stack``, ``_dask``),
``_objects``, ``_io`` (files, never the model), ``_batch`` (files through the
model), then ``cli`` and ``_napari``.
"""

import os as _os
import sys as _sys

from ._memory import limit_library_threads as _limit_library_threads

# Before anything loads NumPy and, with it, the BLAS thread pools.
_limit_library_threads()

from ._cancel import Cancellation  # noqa: E402
from ._objects import measure, objects  # noqa: E402
from ._report import SegmentationReport  # noqa: E402
from ._segment import segment  # noqa: E402
from ._settings import RunSettings  # noqa: E402
from ._shared.classes import Classes  # noqa: E402
from ._stack import segment_stack  # noqa: E402
from ._suitability import AdviceWarning  # noqa: E402


def _plan_reading() -> None:
    # Readers check the size a file claims against the memory plan.
    from ._io.frames import size_checks
    from ._memory import check_read

    if check_read not in size_checks:
        size_checks.append(check_read)


_plan_reading()

__all__ = [
    "AdviceWarning",
    "Cancellation",
    "Classes",
    "FileResult",
    "RunSettings",
    "SegmentationReport",
    "measure",
    "objects",
    "read_zarr",
    "run_batch",
    "segment",
    "segment_channels",
    "segment_stack",
    "segment_zarr",
]

# Loaded on first use, so that importing the package stays light.
_LAZY = {
    "FileResult": "._batch.files",
    "read_zarr": "._io.zarr",
    "run_batch": "._batch.batch",
    "segment_channels": "._channels",
    "segment_zarr": "._batch.zarr",
}


def __getattr__(name):
    if name in _LAZY:
        import importlib

        return getattr(importlib.import_module(_LAZY[name], __name__), name)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted([*globals(), *_LAZY])


_MISSING_ENGINE = (
    "the compiled engine is missing from {}: install the package with `pip install .` and "
    "run `segment-cells`, or use `pip install -e .` to run a source checkout in place"
)


class _MissingEngine:
    """Explain a missing compiled module in the error that importing it raises.

    Python imports the package from the source tree when it runs in a
    checkout, and the source tree has no compiled module; plain
    ``No module named ...`` would not say what to do. This finder comes last,
    so it is asked only after every other finder has failed, and it never
    finds anything.
    """

    @staticmethod
    def find_spec(name, path=None, target=None):
        if name == __name__ + ".segmentation":
            folder = _os.path.dirname(_os.path.abspath(__file__))
            raise ModuleNotFoundError(_MISSING_ENGINE.format(folder), name=name)
        return None


if not any(getattr(finder, "__name__", "") == "_MissingEngine" for finder in _sys.meta_path):
    _sys.meta_path.append(_MissingEngine)
