"""Peak extra resident memory of one `mixture_model` call, measured in a fresh process.

Shared by the benchmarks; run as a script it is the child process that
measures (``python peak_memory.py FRAME.npy MAX_ITER``).
"""

from __future__ import annotations

import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np


def status_kib(key: str) -> int:
    """A figure of ``/proc/self/status`` in KiB (Linux only)."""
    for line in Path("/proc/self/status").read_text().splitlines():
        name, _, rest = line.partition(":")
        if name == key:
            return int(rest.split()[0])
    raise KeyError(key)


def reset_peak() -> int:
    """Reset the resident high-water mark; return the resident size in bytes."""
    Path("/proc/self/clear_refs").write_text("5")
    return status_kib("VmRSS") * 1024


def _probe(path: str, max_iter: int) -> None:
    from segmentation.data import synthetic_cells
    from segmentation.segmentation import mixture_model

    im = np.load(path)
    im.sum()  # every page of the image is resident before the baseline
    # A first small call loads what the call needs lazily, so that only
    # memory that grows with the image is counted.
    mixture_model(synthetic_cells((64, 64), seed=0)[0], max_iter=1)
    try:
        # Reset the high-water mark so the peak is that of the call alone.
        before = reset_peak()
        mixture_model(im, max_iter=max_iter)
        peak = status_kib("VmHWM") * 1024
        method = "VmHWM"
    except OSError:
        import resource

        # Without a peak to reset, the process's peak so far (in KiB), which
        # the small first call leaves far below a large frame's.
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        mixture_model(im, max_iter=max_iter)
        peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        method = "ru_maxrss"
    print(peak - before, method)


def peak_extra(im: np.ndarray, max_iter: int = 1) -> tuple[int, str]:
    """Bytes one ``mixture_model(im, max_iter=max_iter)`` adds at its peak, and how measured.

    The call runs in a fresh process, so that nothing this process holds
    counts; the input image is not counted either.
    """
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "frame.npy"
        np.save(path, im)
        out = subprocess.run(
            [sys.executable, __file__, str(path), str(max_iter)],
            check=True,
            capture_output=True,
            text=True,
        ).stdout.split()
    return int(out[-2]), out[-1]


if __name__ == "__main__":
    _probe(sys.argv[1], int(sys.argv[2]))
