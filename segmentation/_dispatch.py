"""Ways in for arrays that are not NumPy arrays, chosen by the array's type.

An array type is registered by the module that defines it, and its way in
by where it lives, so that neither is imported until an array of that type
comes in: a NumPy caller never imports dask.
"""

from __future__ import annotations

import importlib
import sys
from typing import Any, Callable

__all__ = ["lazy_way_in", "register_lazy"]

# (module of the type, name of the type) -> "module:function" of the way in.
_REGISTERED: dict[tuple[str, str], str] = {}


def register_lazy(module: str, type_name: str, way_in: str) -> None:
    """Segment arrays of ``module.type_name`` with the function named by `way_in`.

    `way_in` is ``"package.module:function"``; the function is called as
    ``function(array, settings, *, caller, ndim, objects, return_report,
    cancel, **more)`` and returns what ``segment`` or ``segment_stack``
    would, lazily.
    """
    _REGISTERED[(module, type_name)] = way_in


def lazy_way_in(value: Any) -> Callable[..., Any] | None:
    """The way in registered for `value`'s type, or None for any other array."""
    for (module, type_name), way_in in _REGISTERED.items():
        loaded = sys.modules.get(module)
        if loaded is None:  # no array of that type can exist yet
            continue
        if isinstance(value, getattr(loaded, type_name)):
            where, name = way_in.split(":")
            return getattr(importlib.import_module(where), name)
    return None


register_lazy("dask.array", "Array", "segmentation._dask:segment_lazily")
