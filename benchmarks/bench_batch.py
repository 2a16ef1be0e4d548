"""A plate in batch mode: files side by side against one after another.

Run from the repository root, with the package installed::

    python benchmarks/bench_batch.py                  # 60 files of 512², about 40 s on 2 cores
    python benchmarks/bench_batch.py --outputs        # with overlays, objects and tables
    python benchmarks/bench_batch.py --threads        # also side by side on threads
    python benchmarks/bench_batch.py --against OLD/bin/python   # also an older install

It writes a plate of `--files` single-frame synthetic fields in a temporary
folder and runs ``segment-cells PLATE -o OUT`` on it in this process,
alternately with the files side by side (the default: worker processes
where the system allows, else threads) and one after another (each file on
all the cores, as batch mode ran before), `--repeats` times each, after one
file to load everything. It prints the load of the machine before and
after, each run (with the load as it started) and the median of each,
their ratio (target: at least 8x on 15 cores), and whether the two wrote
the same files, byte for byte. The exit status is 1 when the outputs
differ.

`--against` takes the Python of another install of this package (an older
version, say, built from its own checkout into its own environment) and
times its batch on the same plate, one after another (an install that runs
files side by side is told not to), in turn with the runs here, each in that
interpreter after one file to load everything; it may be given more than
once. It prints the ratio of the side-by-side batch to each, and whether
its labels are the same, pixel for pixel (its files differ in the version
they record).
"""

from __future__ import annotations

import argparse
import filecmp
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

TARGET = 8.0

# Times a batch in another install's interpreter, as `_run` does here.
_AGAINST = """
import os, sys, time
from segmentation import cli
try:  # an install that runs its files side by side, one after another here
    from segmentation._batch import batch
    batch.SIDE_BY_SIDE = False
except ImportError:
    pass
plate, out, *more = sys.argv[1:]
first = os.path.join(plate, sorted(os.listdir(plate))[0])
cli.main([first, "-o", out + "-first", "-q", *more])
started = time.perf_counter()
status = cli.main([plate, "-o", out, "-q", *more])
print(time.perf_counter() - started, status)
"""


def _run(plate: Path, out: Path, more: list[str], mode: str) -> float:
    """Seconds of one batch here, in `mode`; SystemExit if it fails."""
    from segmentation import cli
    from segmentation._batch import batch, parallel

    batch.SIDE_BY_SIDE = mode != "one after another"
    fork = parallel.can_fork
    if mode == "on threads":
        parallel.can_fork = lambda: False
    try:
        started = time.perf_counter()
        status = cli.main([str(plate), "-o", str(out), "-q", *more])
        seconds = time.perf_counter() - started
    finally:
        batch.SIDE_BY_SIDE, parallel.can_fork = True, fork
    if status != 0:
        raise SystemExit(f"{mode}: exit status {status}")
    return seconds


def _run_against(python: str, plate: Path, out: Path, more: list[str]) -> float:
    done = subprocess.run(
        [python, "-c", _AGAINST, str(plate), str(out), *more],
        capture_output=True,
        text=True,
        cwd=out.parent,
    )
    words = done.stdout.split()
    if done.returncode != 0 or len(words) != 2 or words[1] != "0":
        raise SystemExit(f"{python}: the batch failed: {done.stderr.strip()[-500:]}")
    return float(words[0])


def _same_labels(first: Path, second: Path) -> bool:
    import tifffile

    names = sorted(n for n in os.listdir(first) if n.endswith("_labels.tif"))
    if names != sorted(n for n in os.listdir(second) if n.endswith("_labels.tif")):
        return False
    return all((tifffile.imread(first / n) == tifffile.imread(second / n)).all() for n in names)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=60)
    parser.add_argument("--size", type=int, default=512)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--outputs", action="store_true", help="also overlays, objects, tables")
    parser.add_argument("--threads", action="store_true", help="also side by side on threads")
    parser.add_argument(
        "--against",
        metavar="PYTHON",
        action="append",
        default=[],
        help="also the batch of another install, one after another (may be given again)",
    )
    args = parser.parse_args()
    import tifffile

    from segmentation import cli
    from segmentation._batch.parallel import can_fork
    from segmentation._shared.environment import usable_cores
    from segmentation.data import synthetic_cells

    more = ["--overlay", "--objects", "--stats", "--measurements"] if args.outputs else []
    side = "side by side" + (" (processes)" if can_fork() else " (threads)")
    modes = ["one after another", side, *(["on threads"] if args.threads else [])]
    times: dict[str, list[float]] = {mode: [] for mode in modes}
    # The load of the machine as each run starts: other work on the cores
    # slows the files side by side far more than one after another.
    loads: dict[str, list[float]] = {mode: [] for mode in modes}
    against = {f"older install {n + 1}": python for n, python in enumerate(args.against)}
    for mode in against:
        times[mode], loads[mode] = [], []
    with tempfile.TemporaryDirectory() as folder:
        plate = Path(folder) / "plate"
        plate.mkdir()
        for index in range(args.files):
            frame = synthetic_cells((args.size, args.size), seed=index)[0]
            tifffile.imwrite(plate / f"field_{index:04d}.tif", frame)
        first = sorted(plate.iterdir())[0]
        cli.main([str(first), "-o", str(Path(folder) / "first"), "-q", *more])
        load = os.getloadavg()[0]
        out = {mode: Path(folder) / f"out-{number}" for number, mode in enumerate(times)}
        for repeat in range(args.repeats):
            for mode in times:
                where = out[mode].with_name(f"{out[mode].name}-{repeat}")
                loads[mode].append(os.getloadavg()[0])
                if mode in against:
                    times[mode].append(_run_against(against[mode], plate, where, more))
                else:
                    times[mode].append(_run(plate, where, more, mode))
        after = os.getloadavg()[0]
        written = {mode: path.with_name(f"{path.name}-0") for mode, path in out.items()}
        serial_out = written["one after another"]
        names = sorted(os.listdir(serial_out))
        same = {
            mode: names == sorted(os.listdir(path))
            and all(filecmp.cmp(serial_out / n, path / n, shallow=False) for n in names)
            for mode, path in written.items()
            if mode != "one after another" and mode not in against
        }
        older_same = {mode: _same_labels(serial_out, written[mode]) for mode in against}
    medians = {mode: statistics.median(runs) for mode, runs in times.items()}
    print(
        f"{args.files} files of {args.size}x{args.size}{' with every output' if more else ''}, "
        f"{usable_cores()} cores, load {load:.1f} before and {after:.1f} after"
    )
    for mode, median in medians.items():
        runs = ", ".join(f"{t:.2f} at load {a:.1f}" for t, a in zip(times[mode], loads[mode]))
        print(f"{mode + ':':29}{median:6.2f} s   ({runs})")
    serial = medians["one after another"]
    print(
        f"speed-up, side by side against one after another: {serial / medians[side]:.1f}x "
        f"(target: at least {TARGET:.0f}x on 15 cores)"
    )
    if args.threads:
        print(f"speed-up on threads: {serial / medians['on threads']:.1f}x")
    for mode, python in against.items():
        older = medians[mode]
        print(
            f"{mode} is {python}: side by side here is {older / medians[side]:.1f}x faster "
            f"than its batch one after another (target: at least {TARGET:.0f}x on 15 cores), "
            f"one after another here {older / serial:.2f}x; its labels the same, pixel for "
            f"pixel: {older_same[mode]}"
        )
    for mode, equal in same.items():
        print(f"{mode}: the same {len(names)} files as one after another, byte for byte: {equal}")
    return 0 if all(same.values()) else 1


if __name__ == "__main__":
    sys.exit(main())
