"""Peak memory of `segment_zarr` and of the command line against `segment_stack`'s plan.

Run from the repository root, with the package and the zarr extra installed::

    python benchmarks/bench_zarr.py                 # 20 frames of 2048², about 40 s on 2 cores
    python benchmarks/bench_zarr.py --frames 8 --size 1024

It writes an OME-Zarr image of `--frames` synthetic frames (one chunk a
frame) in a temporary folder, then, each in a fresh process, runs
`segment_zarr` on it, the command line on it (``segment-cells image.zarr
labels.tif``) and `segment_stack` on the same frames held in memory, and
prints the peak resident memory each adds (the high-water mark less
what the process held before; the stack's own pixels are not counted),
beside `segment_stack`'s plan: the frames at once times the memory of a
frame in flight, plus the labels of the stack. Target: the peaks of
`segment_zarr` and of the command line within 1.2x of that plan. The exit
status is 1 when it is missed.
"""

from __future__ import annotations

import argparse
import json
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

TARGET = 1.2


def _probe(kind: str, path: str, max_iter: int) -> None:
    from peak_memory import reset_peak, status_kib

    import segmentation
    from segmentation._io.zarr import read_zarr
    from segmentation.data import synthetic_cells

    stack = read_zarr(path)[0] if kind == "stack" else None
    segmentation.segment(synthetic_cells((64, 64), seed=0)[0], max_iter=1)  # warm up
    before = reset_peak()
    if kind == "stack":
        segmentation.segment_stack(stack, max_iter=max_iter)
    elif kind == "cli":
        from segmentation.cli import main

        out = str(Path(path).parent / "labels.tif")
        assert main([path, out, "--max-iter", str(max_iter), "-q", "--force"]) == 0
    else:
        segmentation.segment_zarr(path, max_iter=max_iter, force=True)
    print(json.dumps({"peak": status_kib("VmHWM") * 1024 - before}))


def _measure(kind: str, path: str, max_iter: int) -> int:
    out = subprocess.run(
        [sys.executable, __file__, "--probe", kind, path, str(max_iter)],
        check=True,
        capture_output=True,
        text=True,
        cwd=Path(__file__).parent,
    ).stdout
    return json.loads(out.strip().splitlines()[-1])["peak"]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=20)
    parser.add_argument("--size", type=int, default=2048)
    parser.add_argument("--max-iter", type=int, default=5)
    parser.add_argument("--probe", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.probe:
        _probe(args.probe[0], args.probe[1], int(args.probe[2]))
        return 0
    import zarr

    from segmentation._memory import format_bytes, plan_frames
    from segmentation._shared.environment import usable_cores
    from segmentation.data import synthetic_cells

    size, count = args.size, args.frames
    frame = synthetic_cells((size, size), seed=0)[0]
    with tempfile.TemporaryDirectory() as folder:
        path = str(Path(folder) / "image.zarr")
        group = zarr.open_group(path, mode="w", zarr_format=2)
        array = group.create_array(
            "0", shape=(count, size, size), chunks=(1, size, size), dtype="uint16"
        )
        for index in range(count):
            array[index] = np.roll(frame, index * 37, axis=1)
        group.attrs["multiscales"] = [
            {
                "version": "0.4",
                "axes": [
                    {"name": "t", "type": "time"},
                    {"name": "y", "type": "space"},
                    {"name": "x", "type": "space"},
                ],
                "datasets": [
                    {
                        "path": "0",
                        "coordinateTransformations": [{"type": "scale", "scale": [1.0, 1.0, 1.0]}],
                    }
                ],
            }
        ]
        plan = plan_frames(size, size, usable_cores(), frames=count)
        planned = plan.frames_at_once * plan.bytes_per_frame + plan.fixed_bytes
        zarr_peak = _measure("zarr", path, args.max_iter)
        cli_peak = _measure("cli", path, args.max_iter)
        stack_peak = _measure("stack", path, args.max_iter)
    print(
        f"{count} frames of {size}x{size}, {usable_cores()} cores, {plan.frames_at_once} at once"
    )
    print(f"segment_stack's plan:        {format_bytes(planned)}")
    print(f"segment_stack, peak added:   {format_bytes(stack_peak)}")
    for name, peak in (("segment_zarr", zarr_peak), ("command line", cli_peak)):
        print(
            f"{name + ', peak added:':<29}{format_bytes(peak)} "
            f"({peak / planned:.2f}x the plan; target <= {TARGET}x)"
        )
    return 0 if max(zarr_peak, cli_peak) <= TARGET * planned else 1


if __name__ == "__main__":
    sys.exit(main())
