"""A plate in batch mode: files side by side against one after another.

Run from the repository root, with the package installed::

    python benchmarks/bench_batch.py                  # 60 files of 512², about 40 s on 2 cores
    python benchmarks/bench_batch.py --outputs        # with overlays, objects and tables

It writes a plate of `--files` single-frame synthetic fields in a temporary
folder and runs ``segment-cells PLATE -o OUT`` on it, alternately with the
files side by side (the default) and one after another (each file on all
the cores, as batch mode ran before), `--repeats` times each. It prints the
load of the machine before and after, the median of each, their ratio
(target: at least 8x on 15 cores), and whether the two wrote the same
files, byte for byte. The exit status is 1 when the outputs differ.
"""

from __future__ import annotations

import argparse
import filecmp
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

TARGET = 8.0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=60)
    parser.add_argument("--size", type=int, default=512)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--outputs", action="store_true", help="also overlays, objects, tables")
    args = parser.parse_args()
    import tifffile

    from segmentation import cli
    from segmentation._batch import batch
    from segmentation._shared.environment import usable_cores
    from segmentation.data import synthetic_cells

    more = ["--overlay", "--objects", "--stats", "--measurements"] if args.outputs else []
    times: dict[str, list[float]] = {"side by side": [], "one after another": []}
    with tempfile.TemporaryDirectory() as folder:
        plate = Path(folder) / "plate"
        plate.mkdir()
        for index in range(args.files):
            frame = synthetic_cells((args.size, args.size), seed=index)[0]
            tifffile.imwrite(plate / f"field_{index:04d}.tif", frame)
        load = os.getloadavg()[0]
        for repeat in range(args.repeats):
            for mode in times:
                out = Path(folder) / f"{mode.replace(' ', '-')}-{repeat}"
                batch.SIDE_BY_SIDE = mode == "side by side"
                started = time.perf_counter()
                status = cli.main([str(plate), "-o", str(out), "-q", *more])
                times[mode].append(time.perf_counter() - started)
                if status != 0:
                    print(f"{mode}: exit status {status}")
                    return 1
        batch.SIDE_BY_SIDE = True
        first, second = (Path(folder) / f"{m.replace(' ', '-')}-0" for m in times)
        names = sorted(os.listdir(first))
        same = names == sorted(os.listdir(second)) and all(
            filecmp.cmp(first / n, second / n, shallow=False) for n in names
        )
    side, serial = (statistics.median(times[m]) for m in times)
    print(
        f"{args.files} files of {args.size}x{args.size}{' with every output' if more else ''}, "
        f"{usable_cores()} cores, load {load:.1f} before and {os.getloadavg()[0]:.1f} after"
    )
    for mode, median in (("one after another", serial), ("side by side", side)):
        runs = ", ".join(f"{t:.2f}" for t in times[mode])
        print(f"{mode + ':':19}{median:6.2f} s   ({runs})")
    print(f"speed-up: {serial / side:.1f}x (target: at least {TARGET:.0f}x on 15 cores)")
    print(f"the same {len(names)} files, byte for byte: {same}")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
