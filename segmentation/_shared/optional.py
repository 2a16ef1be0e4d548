"""The optional extras: importing them, and telling dask arrays apart without importing dask."""

from __future__ import annotations

import importlib
import sys
from typing import Any

__all__ = ["is_dask_array", "require"]

# What to install for each optional part, as the one line a user sees.
_EXTRAS = {
    "dask": "dask[array] and distributed",
    "zarr": "zarr",
}


def require(extra: str, module: str) -> Any:
    """Import `module`, or raise ImportError with the one line that says what to install."""
    try:
        return importlib.import_module(module)
    except ImportError as error:
        raise ImportError(
            f"this needs {_EXTRAS[extra]}, which are not installed: "
            f"pip install 'segmentation[{extra}]'"
        ) from error


def is_dask_array(value: Any) -> bool:
    """True for a ``dask.array.Array``; never imports dask itself.

    An object can be a dask array only once ``dask.array`` has been
    imported, so a NumPy caller pays nothing for the check.
    """
    module = sys.modules.get("dask.array")
    return module is not None and isinstance(value, module.Array)
