"""Time of `segment_channels` on a pair of frames against `segment` on one.

Nuclei from one channel and cells from another cost two fits; they run side
by side on two threads, so on two cores the pair should cost little more
than one frame (target: at most 2.2 times). Prints the figures.

    python benchmarks/bench_channels.py [--size 1024] [--repeats 3]
"""

from __future__ import annotations

import argparse
import statistics
import time

import numpy as np

from segmentation import segment, segment_channels
from segmentation.data import synthetic_cells


def _best(call, repeats: int) -> float:
    times = []
    for _ in range(repeats):
        started = time.perf_counter()
        call()
        times.append(time.perf_counter() - started)
    return statistics.median(times)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=1024)
    parser.add_argument("--repeats", type=int, default=3)
    args = parser.parse_args()
    image, truth = synthetic_cells((args.size, args.size), seed=3)
    # A nuclear channel: the nuclei as they are, the rest near the ground.
    rng = np.random.default_rng(3)
    nuclear = np.where(truth == 2, image, rng.poisson(20, image.shape)).astype(np.uint16)
    segment(image)  # loads what the first call loads
    plain = _best(lambda: segment(image), args.repeats)
    one = _best(lambda: segment(image, objects=True), args.repeats)
    pair = _best(lambda: segment_channels(nuclear, image), args.repeats)
    print(
        f"{args.size}x{args.size}: segment {plain:.2f} s ({one:.2f} s with objects), "
        f"segment_channels of a pair {pair:.2f} s (with objects and measurements): "
        f"{pair / plain:.2f} times segment (target <= 2.2), {pair / one:.2f} with objects"
    )


if __name__ == "__main__":
    main()
