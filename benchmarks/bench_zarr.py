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

With ``--channels`` it measures a field in three channels instead (axes t,
c, y, x; 6 frames of 1024² by default): the command line with
``--nuclei-channel 0 --cells-channel 1 --measure-channels all``, which reads
every channel a frame at a time, against the same run with the other two
channels read whole, as it was. Target: reading them a frame at a time
saves at least 0.8 times what the two channels weigh (the old reader read
the whole level, every channel, for each channel asked, so it can save more)::

    python benchmarks/bench_zarr.py --channels      # about 45 s on 2 cores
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
    if kind == "channels-whole":
        _read_other_channels_whole()
    before = reset_peak()
    if kind == "stack":
        segmentation.segment_stack(stack, max_iter=max_iter)
    elif kind in ("cli", "channels", "channels-whole"):
        from segmentation.cli import main

        out = str(Path(path).parent / "labels.tif")
        argv = [path, out, "--max-iter", str(max_iter), "-q", "--force"]
        if kind != "cli":
            argv += ["--nuclei-channel", "0", "--cells-channel", "1", "--measure-channels", "all"]
        assert main(argv) == 0
    else:
        segmentation.segment_zarr(path, max_iter=max_iter, force=True)
    print(json.dumps({"peak": status_kib("VmHWM") * 1024 - before}))


def _read_other_channels_whole() -> None:
    """The command line as it was: the channels besides the nuclear one read whole."""
    from segmentation._batch import files

    frames_of = files._other_channels

    def whole(job, settings, info, shape):
        cells, measured = frames_of(job, settings, info, shape)
        read = files.input_for(job.source).read
        if cells is not None:
            cells = read(job.source, settings.cells_channel, settings.level)[0]
        return cells, {n: read(job.source, int(n[2:]), settings.level)[0] for n in measured}

    files._other_channels = whole


def _write_image(path: str, frames: list[np.ndarray], axes: str) -> None:
    """An OME-Zarr image of one level, a chunk per frame (and per channel)."""
    import zarr

    group = zarr.open_group(path, mode="w", zarr_format=2)
    data = np.stack(frames)
    if "c" in axes:
        data = np.stack([data, data[:, ::-1], data[:, :, ::-1]], axis=1)
    chunks = (1,) * (data.ndim - 2) + data.shape[-2:]
    array = group.create_array("0", shape=data.shape, chunks=chunks, dtype="uint16")
    array[...] = data
    kinds = {"t": "time", "c": "channel"}
    group.attrs["multiscales"] = [
        {
            "version": "0.4",
            "axes": [{"name": a, "type": kinds.get(a, "space")} for a in axes],
            "datasets": [
                {
                    "path": "0",
                    "coordinateTransformations": [{"type": "scale", "scale": [1.0] * len(axes)}],
                }
            ],
        }
    ]


def _channels(args) -> int:
    """The command line on three channels: the others a frame at a time, or whole."""
    from segmentation._memory import format_bytes
    from segmentation.data import synthetic_cells

    size, count = args.size or 1024, args.frames or 6
    frame = synthetic_cells((size, size), seed=0)[0]
    with tempfile.TemporaryDirectory() as folder:
        path = str(Path(folder) / "image.zarr")
        _write_image(path, [np.roll(frame, i * 37, axis=1) for i in range(count)], "tcyx")
        lazy = _measure("channels", path, args.max_iter)
        whole = _measure("channels-whole", path, args.max_iter)
    weight = 2 * count * size * size * 2  # the two other channels, uint16
    saved = (whole - lazy) / weight
    print(f"{count} frames of {size}x{size} in 3 channels, the other two {format_bytes(weight)}")
    print(f"others read whole, peak added:        {format_bytes(whole)}")
    print(
        f"others a frame at a time, peak added: {format_bytes(lazy)} "
        f"(saves {format_bytes(whole - lazy)}, {saved:.2f}x what the two weigh; target >= 0.8x)"
    )
    return 0 if saved >= 0.8 else 1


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
    parser.add_argument("--frames", type=int, default=None, help="20 (6 with --channels)")
    parser.add_argument("--size", type=int, default=None, help="2048 (1024 with --channels)")
    parser.add_argument("--max-iter", type=int, default=5)
    parser.add_argument("--channels", action="store_true", help="a field in three channels")
    parser.add_argument("--probe", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.probe:
        _probe(args.probe[0], args.probe[1], int(args.probe[2]))
        return 0
    if args.channels:
        return _channels(args)
    from segmentation._memory import format_bytes, plan_frames
    from segmentation._shared.environment import usable_cores
    from segmentation.data import synthetic_cells

    size, count = args.size or 2048, args.frames or 20
    frame = synthetic_cells((size, size), seed=0)[0]
    with tempfile.TemporaryDirectory() as folder:
        path = str(Path(folder) / "image.zarr")
        _write_image(path, [np.roll(frame, i * 37, axis=1) for i in range(count)], "tyx")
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
