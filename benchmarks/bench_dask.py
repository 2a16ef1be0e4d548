"""Throughput of frames: plain threads, a dask array, and a local dask cluster.

Prints frames/s for the NumPy stack (``segment_stack`` on its threads), a
dask array computed with the threaded scheduler, and a LocalCluster of 4
processes x 1 thread, and the overhead of dask against the plain threads
(target: at most 10%).

    python benchmarks/bench_dask.py [--frames 64] [--size 512]
"""

from __future__ import annotations

import argparse
import time

import dask.array as da
import numpy as np
from distributed import Client, LocalCluster

from segmentation import segment_stack
from segmentation._shared.environment import usable_cores
from segmentation.data import synthetic_cells


def timed(function) -> float:
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=64)
    parser.add_argument("--size", type=int, default=512)
    parser.add_argument("--max-iter", type=int, default=30)
    args = parser.parse_args()
    cores = usable_cores()
    bases = [synthetic_cells((args.size, args.size), seed=s)[0] for s in range(8)]
    stack = np.stack([bases[i % 8] for i in range(args.frames)])
    settings = {"max_iter": args.max_iter}
    print(
        f"{args.frames} frames of {args.size}x{args.size}, max_iter={args.max_iter}, {cores} cores"
    )
    segment_stack(stack[:2], **settings)  # warm up
    plain = timed(lambda: segment_stack(stack, jobs=cores, **settings))
    array = da.from_array(stack, chunks=(8, args.size, args.size))
    lazy = timed(
        lambda: segment_stack(array, **settings).compute(scheduler="threads", num_workers=cores)
    )
    with (
        LocalCluster(
            n_workers=4, threads_per_worker=1, processes=True, dashboard_address=None
        ) as cluster,
        Client(cluster) as client,
    ):
        labels = segment_stack(array, **settings)
        client.compute(segment_stack(array[:4], **settings)).result()  # warm up
        clustered = timed(lambda: client.compute(labels).result())
    n = args.frames
    print(f"numpy stack, {cores} threads:     {n / plain:7.1f} frames/s")
    print(f"dask array, threaded scheduler:  {n / lazy:7.1f} frames/s")
    print(f"LocalCluster, 4 processes x 1:   {n / clustered:7.1f} frames/s")
    print(f"dask overhead against plain threads: {100 * (lazy / plain - 1):+.1f}% (target <= 10%)")


if __name__ == "__main__":
    main()
