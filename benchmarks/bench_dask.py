"""Throughput of frames: plain threads, a dask array, and a local dask cluster.

Prints frames/s for the NumPy stack (``segment_stack`` on its threads), a
dask array computed with the threaded scheduler, and a LocalCluster of 4
processes x 1 thread, and the overhead of dask against the plain threads
(target: at most 10%). Then the time to build the graph of a stack of
10,000 small frames (labels and reports) beside ``map_blocks`` over the
same blocks, both with their graphs written out as dictionaries (target:
close to ``map_blocks``).

    python benchmarks/bench_dask.py [--frames 64] [--size 512] [--graph-frames 10000]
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
    parser.add_argument("--graph-frames", type=int, default=10_000)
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
    graph_building(args.graph_frames)


def graph_building(frames: int) -> None:
    tall = da.zeros((frames, 64, 64), dtype=np.uint16, chunks=(1, 64, 64))

    def ours() -> None:
        labels, reports = segment_stack(tall, return_report=True)
        dict(labels.__dask_graph__()), dict(reports.__dask_graph__())

    def blocks() -> None:
        dict(tall.map_blocks(np.negative, dtype=np.uint16).__dask_graph__())

    ours(), blocks()  # warm up
    times: dict[str, list[float]] = {"ours": [], "map_blocks": []}
    for _ in range(3):
        times["ours"].append(timed(ours))
        times["map_blocks"].append(timed(blocks))
    mine, theirs = (sorted(times[k])[1] for k in ("ours", "map_blocks"))
    print(f"graph of {frames} frames: {mine:.3f} s, map_blocks {theirs:.3f} s (target: close)")


if __name__ == "__main__":
    main()
