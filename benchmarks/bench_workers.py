"""Per-frame time on a worker of a cluster started elsewhere, against this process.

Run from the repository root, with the dask extra installed::

    python benchmarks/bench_workers.py              # about 30 s on 2 cores
    python benchmarks/bench_workers.py --size 1024 --frames 8

It starts a scheduler and one worker as a cluster started by hand would
be (``dask scheduler``, ``dask worker --nthreads 1``, whose nanny sets
``MALLOC_TRIM_THRESHOLD_``), then times `segment` on the same frames in
rounds that alternate: in this process, on the worker as it started, and
on the worker with the allocator setting that `run_batch` registers
(`AllocatorPlugin`); between rounds the worker is put back as its nanny
left it, so each round starts alike. It prints the median per-frame time
of each. Target: the worker with the setting within 10% of this process.
The exit status is 1 when it is missed.
"""

from __future__ import annotations

import argparse
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

TARGET = 1.10


def _times(frames: list[np.ndarray], setting: str | None) -> list[float]:
    """The time of `segment` on each frame, with the allocator `setting` first."""
    import ctypes

    import segmentation
    from segmentation._batch.allocator import keep_frames_fast

    if setting == "nanny":
        # What MALLOC_TRIM_THRESHOLD_ left at start-up: glibc's first mmap
        # threshold, fixed, and the nanny's trim threshold.
        mallopt = ctypes.CDLL(None).mallopt
        mallopt(-3, 128 * 1024)
        mallopt(-1, int(os.environ.get("MALLOC_TRIM_THRESHOLD_", "65536")))
    elif setting == "fast":
        assert keep_frames_fast(), "the worker has no MALLOC_TRIM_THRESHOLD_ to undo"
    out = []
    for frame in frames:
        started = time.perf_counter()
        segmentation.segment(frame)
        out.append(time.perf_counter() - started)
    return out


def _free_port() -> int:
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=512)
    parser.add_argument("--frames", type=int, default=12)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    from distributed import Client

    from segmentation.data import synthetic_cells

    frames = [synthetic_cells((args.size, args.size), seed=s)[0] for s in range(args.frames)]
    address = f"tcp://127.0.0.1:{_free_port()}"
    dask = [sys.executable, "-m", "dask"]
    quiet = {"stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    with tempfile.TemporaryDirectory() as folder:
        here = {"cwd": folder, **quiet}
        scheduler = subprocess.Popen(
            [*dask, "scheduler", "--host", "127.0.0.1", "--port", address.rsplit(":", 1)[1],
             "--dashboard-address", ":0"],
            **here,
        )  # fmt: skip
        worker = subprocess.Popen(
            [*dask, "worker", address, "--nthreads", "1", "--nworkers", "1",
             "--dashboard-address", ":0", "--local-directory", folder],
            **here,
        )  # fmt: skip
        try:
            with Client(address, timeout=60) as client:
                client.wait_for_workers(1, timeout=60)
                (name,) = client.scheduler_info()["workers"]
                trim = client.run(lambda: os.environ.get("MALLOC_TRIM_THRESHOLD_"))[name]
                _times(frames[:2], None)  # warm up, here and there
                client.submit(_times, frames[:2], None, pure=False).result()
                kept: dict[str, list[float]] = {"here": [], "nanny": [], "fast": []}
                for _ in range(args.rounds):
                    kept["here"] += _times(frames, None)
                    for setting in ("nanny", "fast"):
                        future = client.submit(_times, frames, setting, pure=False)
                        kept[setting] += future.result()
        finally:
            for process in (worker, scheduler):
                process.terminate()
            for process in (worker, scheduler):
                process.wait(timeout=30)
    median = {k: statistics.median(v) * 1e3 for k, v in kept.items()}
    print(
        f"{args.frames} frames of {args.size}² x {args.rounds} rounds; the worker's "
        f"MALLOC_TRIM_THRESHOLD_={trim}; load {os.getloadavg()[0]:.1f}"
    )
    print(f"this process:                        {median['here']:.1f} ms per frame")
    print(
        f"worker as its nanny started it:      {median['nanny']:.1f} ms "
        f"({median['nanny'] / median['here']:.2f}x)"
    )
    ratio = median["fast"] / median["here"]
    print(
        f"worker with the allocator setting:   {median['fast']:.1f} ms "
        f"({ratio:.2f}x; target <= {TARGET:.2f}x)"
    )
    return 0 if ratio <= TARGET else 1


if __name__ == "__main__":
    sys.exit(main())
