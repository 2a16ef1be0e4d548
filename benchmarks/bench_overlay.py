"""The overlay's cost beside the segmentation it shows, at 1024 x 1024.

Run from the repository root, with the package installed::

    python benchmarks/bench_overlay.py          # about 15 s on 2 cores

For the synthetic sample at 1024 x 1024 and for each real image (read from
``SEGMENTATION_DATA``, by default ``../shared/data`` beside the repository;
absent ones are skipped) it prints the median time of `segment` on the
frame, of drawing the overlay with the objects' lines and of writing it as a
PNG, alternated in one process, and the overlay's share of the segmentation
(target: at most 10%), with the PNG's size. The exit status is 1 when the
synthetic frame misses the target.
"""

from __future__ import annotations

import argparse
import statistics
import sys
import tempfile
import time
from pathlib import Path

from _common import data_folder, read_frame

import segmentation
from segmentation._io.overlay import write_overlay
from segmentation.data import synthetic_cells

TARGET = 0.10


def measure(frame, repeats: int) -> tuple[float, float, int]:
    labels = segmentation.segment(frame)
    nuclei, cells = segmentation.objects(labels, frame)
    segment_times, overlay_times = [], []
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "overlay.png"
        for _ in range(repeats):
            start = time.perf_counter()
            segmentation.segment(frame)
            segment_times.append(time.perf_counter() - start)
            start = time.perf_counter()
            write_overlay(str(path), frame[None], labels[None], nuclei[None], cells[None])
            overlay_times.append(time.perf_counter() - start)
        size = path.stat().st_size
    return statistics.median(segment_times), statistics.median(overlay_times), size


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--data", type=Path, default=data_folder())
    args = parser.parse_args()
    frames = {"synthetic 1024x1024": synthetic_cells((1024, 1024), seed=1)[0]}
    for name in ("bbbc014_a01_nfkb.tif", "ht29_hoechst.tif", "dsb2018_nuclei.tif"):
        if (args.data / name).exists():
            frame = read_frame(args.data / name)
            if frame.ndim == 2:
                frames[name] = frame
    print(f"{'image':24} {'shape':>10} {'segment':>9} {'overlay':>9} {'share':>7} {'PNG':>8}")
    failed = False
    for name, frame in frames.items():
        seconds, overlay, size = measure(frame, args.repeats)
        share = overlay / seconds
        shape = "x".join(map(str, frame.shape))
        print(
            f"{name:24} {shape:>10} {seconds:8.3f}s {overlay:8.3f}s {share:6.1%} "
            f"{size / 1e6:6.2f}MB"
        )
        failed |= name.startswith("synthetic") and share > TARGET
    print(f"target: the overlay at most {TARGET:.0%} of the segmentation at 1024x1024")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
