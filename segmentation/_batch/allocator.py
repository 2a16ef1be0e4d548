"""glibc's allocator on a cluster's workers as it is in a process of its own.

dask's nanny starts each worker with ``MALLOC_TRIM_THRESHOLD_`` set. glibc
reads it once, at start-up, and any threshold set by hand also stops glibc
from raising its mmap threshold as large blocks are freed: every frame's
working arrays are then mapped afresh and faulted in page by page, a third
slower per frame. The workers of a cluster this package starts never get
the variable; those of a cluster started elsewhere (``dask worker``, a job
queue) are set right at run time, through ``mallopt``, by `AllocatorPlugin`.
"""

from __future__ import annotations

import ctypes
import os
import platform
from collections.abc import Mapping

try:  # the extra that runs clusters; without it nothing here is registered
    from distributed import WorkerPlugin as _Plugin
except ImportError:  # pragma: no cover - the core install
    _Plugin = object  # type: ignore[misc,assignment]

__all__ = ["AllocatorPlugin", "MMAP_THRESHOLD", "TRIM_THRESHOLD", "keep_frames_fast"]

# mallopt's parameters, from glibc's malloc.h.
_M_TRIM_THRESHOLD = -1
_M_MMAP_THRESHOLD = -3
# Where glibc's own adaptive setting ends on a 64-bit machine (its largest
# mmap threshold, 32 MiB), with the trim threshold at twice it, as glibc
# keeps it: blocks of any frame up to 2048² are then reused, not remapped.
MMAP_THRESHOLD = 32 * 2**20
TRIM_THRESHOLD = 2 * MMAP_THRESHOLD


def keep_frames_fast(environ: Mapping[str, str] | None = None) -> bool:
    """Undo a trim threshold fixed by the environment, in this process; True if done.

    Only where glibc is the C library and ``MALLOC_TRIM_THRESHOLD_`` is set
    (by dask's nanny, say); a ``MALLOC_MMAP_THRESHOLD_`` of the user's own is
    left as it is. Elsewhere nothing changes and False is returned.
    """
    environ = os.environ if environ is None else environ
    if "MALLOC_TRIM_THRESHOLD_" not in environ or "MALLOC_MMAP_THRESHOLD_" in environ:
        return False
    if platform.libc_ver()[0] != "glibc":
        return False
    try:
        mallopt = ctypes.CDLL(None).mallopt
    except (OSError, AttributeError):
        return False
    mallopt.argtypes, mallopt.restype = (ctypes.c_int, ctypes.c_int), ctypes.c_int
    # mallopt gives 1 on success, 0 for a value out of range.
    return bool(mallopt(_M_MMAP_THRESHOLD, MMAP_THRESHOLD)) and bool(
        mallopt(_M_TRIM_THRESHOLD, TRIM_THRESHOLD)
    )


class AllocatorPlugin(_Plugin):
    """A dask worker plugin: `keep_frames_fast` on every worker, also those joining later."""

    name = "segmentation-allocator"
    # Registered once per cluster, however many batches run on it.
    idempotent = True

    def setup(self, worker=None) -> None:
        keep_frames_fast()
