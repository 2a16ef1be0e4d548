"""Memory of a frame: what the planning assumes against what a run takes.

Run from the repository root, with the package installed::

    python benchmarks/bench_memory.py           # 1024² and 2048² frames, about 10 s
    python benchmarks/bench_memory.py --stack   # also 16 frames of 4096², minutes

For each frame size it prints the bytes per pixel the planning counts (the
engine's stated working memory, and that plus the Python side's arrays)
against the peak extra resident memory of one `mixture_model` call,
measured in a fresh process.

With ``--stack`` it then segments a stack of 16 frames of 4096² with
`segment_stack` and its default settings (as many jobs as cores, as memory
allows), and prints the plan, the time taken and the peak resident memory.
"""

from __future__ import annotations

import argparse
import itertools
import sys
import time
from pathlib import Path

import numpy as np
from peak_memory import peak_extra, reset_peak, status_kib

from segmentation import _memory, segment_stack
from segmentation import segmentation as native
from segmentation.data import synthetic_cells


def frames(size: int) -> None:
    im, _ = synthetic_cells((size, size), seed=1)
    pixels = im.size
    engine = native._working_bytes(size, size)
    planned = _memory.frame_bytes(size, size)
    measured, _ = peak_extra(im, max_iter=2)
    print(
        f"{size:>5}²  engine states {engine / pixels:6.1f} B/px, planned {planned / pixels:6.1f} "
        f"B/px, measured peak extra RSS {measured / pixels:6.1f} B/px "
        f"({100 * (measured - planned) / planned:+.1f}% of planned)"
    )


def big_stack(count: int = 16, tile: int = 2048) -> np.ndarray:
    """Frames of 2 x 2 tiles of synthetic cells, each frame a different arrangement."""
    tiles = [synthetic_cells((tile, tile), seed=seed)[0] for seed in range(4)]
    stack = np.empty((count, 2 * tile, 2 * tile), np.uint16)
    for frame, order in zip(stack, itertools.permutations(range(4))):
        for place, index in enumerate(order):
            r, c = divmod(place, 2)
            frame[r * tile : (r + 1) * tile, c * tile : (c + 1) * tile] = tiles[index]
    return stack


def stack_run() -> None:
    print("making 16 frames of 4096² ...", flush=True)
    stack = big_stack()
    plan = _memory.plan_frames(*stack.shape[1:], _stack_jobs(), frames=len(stack))
    print(
        f"available {_memory.format_bytes(plan.available or 0)}, "
        f"{_memory.format_bytes(plan.bytes_per_frame)} a frame: "
        f"{plan.frames_at_once} frames at once"
        f"{' (limited by memory)' if plan.limited_by_memory else ''}",
        flush=True,
    )
    before = reset_peak()
    started = time.perf_counter()
    labels = segment_stack(stack, progress=True)
    elapsed = time.perf_counter() - started
    peak = status_kib("VmHWM") * 1024
    print(
        f"16 x 4096²: {elapsed:.1f} s, peak RSS {peak / 1e9:.1f} GB "
        f"({(peak - before) / 1e9:.1f} GB above the {before / 1e9:.1f} GB before the run)"
    )
    fractions = np.bincount(labels.ravel(), minlength=3) / labels.size
    print("class fractions " + ", ".join(f"{f:.2f}" for f in fractions))


def _stack_jobs() -> int:
    from segmentation._shared.environment import usable_cores

    return usable_cores()


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stack", action="store_true", help="also run 16 frames of 4096²")
    args = parser.parse_args(argv)
    if not Path("/proc/self/clear_refs").exists():
        sys.exit("needs Linux's /proc to measure resident memory")
    for size in (1024, 2048):
        frames(size)
    if args.stack:
        stack_run()


if __name__ == "__main__":
    main()
