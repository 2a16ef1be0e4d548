"""Deprecated: batches of files are `segmentation.run_batch`.

Kept for one release for code that called ``segmentation._cluster.run_batch``;
it warns with a DeprecationWarning and takes its old keywords.
"""

from __future__ import annotations

import warnings
from typing import Any


def _warn(old: str, new: str) -> None:
    warnings.warn(
        f"segmentation._cluster.{old} is deprecated and will be removed in the next "
        f"release; use {new}",
        DeprecationWarning,
        stacklevel=3,
    )


def run_batch(
    files: Any,
    *,
    channel: int | None = None,
    level: int = 0,
    clip_outliers: bool = True,
    settings: dict[str, Any] | None = None,
    **keywords: Any,
) -> Any:
    """`segmentation.run_batch`, with the channel, level and clipping as keywords of their own."""
    from ._batch.batch import run_batch as batch

    _warn("run_batch", "segmentation.run_batch(files, settings={...})")
    given = {"channel": channel, "level": level, "clip_outliers": clip_outliers}
    return batch(files, settings={**given, **dict(settings or {})}, **keywords)


def __getattr__(name: str) -> Any:
    if name == "FileResult":
        from ._batch.files import FileResult

        _warn(name, "segmentation.FileResult")
        return FileResult
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
