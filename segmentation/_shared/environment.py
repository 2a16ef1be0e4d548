"""What the package knows of where it runs: its version, the cores it may use."""

from __future__ import annotations

import functools
import os

__all__ = ["package_version", "usable_cores"]


@functools.lru_cache(maxsize=1)
def package_version() -> str:
    """The installed version of this package, or ``'unknown'`` when not installed.

    Read once: finding it parses the package's metadata file, a few
    milliseconds that every output of every file of a batch would pay.
    """
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("segmentation")
    except PackageNotFoundError:
        return "unknown"


def usable_cores() -> int:
    """Number of cores this process may run on."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # not offered on macOS and Windows
        return os.cpu_count() or 1
