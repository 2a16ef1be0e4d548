"""Acceptance and cost of clipping isolated extreme pixels before segmentation.

Run from the repository root, with the package installed::

    python benchmarks/bench_clip.py             # about 20 s on 2 cores
    python benchmarks/bench_clip.py --seeds 1   # quicker

The real microscope images are read from the directory named by the
environment variable ``SEGMENTATION_DATA`` (or ``--data``), by default
``../shared/data`` beside the repository; images that are absent are skipped.
The synthetic sample is always included, at several seeds, at 512x512 and as a
256x256 tile. 8-bit files are widened by value.

For every image it prints:

- clean: the share of pixels whose labels on the clipped frame equal those on
  the raw frame (acceptance: at least 99.9%), and how many pixels were
  clipped;
- 1, 5 and 20 pixels set to 65535 at random places (several seeds): the
  share of pixels whose labels on the clipped corrupted frame agree with the
  clean frame's labels (acceptance: at least 99%, worst seed shown), beside
  the same share without clipping, for the first seed;
- the time of the clipping and of the segmentation of the clean frame.

The exit status is 1 when a figure misses its acceptance bound.
"""

from __future__ import annotations

import argparse
import statistics
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
from _common import data_folder, read_frame, usable_cores

from segmentation._clip import clip_outliers
from segmentation.data import synthetic_cells
from segmentation.segmentation import mixture_model

HOT = 65535
HOT_COUNTS = (1, 5, 20)
CLEAN_BOUND = 0.999
HOT_BOUND = 0.99


def real_images(directory: Path) -> dict[str, np.ndarray]:
    """The fluorescence images of `directory` as uint16 frames, by file name."""
    images = {}
    for path in sorted(directory.glob("*.tif")):
        if path.stem.endswith("_mask"):
            continue
        images[path.name] = read_frame(path)
    return images


def synthetic_images(seeds: range) -> dict[str, np.ndarray]:
    """The synthetic sample at each seed, at its default size and as a small tile."""
    images = {}
    for size in (512, 256):
        for seed in seeds:
            images[f"synthetic {size} seed {seed}"] = synthetic_cells((size, size), seed=seed)[0]
    return images


def with_hot_pixels(frame: np.ndarray, count: int, seed: int) -> np.ndarray:
    """A copy of `frame` with `count` pixels at random places set to 65535."""
    rng = np.random.default_rng(seed)
    corrupted = frame.copy()
    corrupted.flat[rng.choice(frame.size, count, replace=False)] = HOT
    return corrupted


def labels_of(frame: np.ndarray) -> np.ndarray:
    return mixture_model(frame)[0]


def median_ms(function, frame: np.ndarray, repeats: int = 7) -> float:
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        function(frame)
        times.append(time.perf_counter() - start)
    return 1e3 * statistics.median(times)


class Runner:
    """Segments frames on a thread pool; the engine releases the interpreter lock."""

    def __init__(self, jobs: int) -> None:
        self.pool = ThreadPoolExecutor(max_workers=jobs)

    def labels(self, frame: np.ndarray):
        return self.pool.submit(labels_of, frame)


def measure_image(name: str, frame: np.ndarray, seeds: range, runner: Runner) -> dict:
    """Start every segmentation of one image; return futures and plain figures."""
    clipped = clip_outliers(frame)
    jobs = {
        "clean": runner.labels(frame),
        "clipped": None if clipped is frame else runner.labels(clipped),
    }
    for count in HOT_COUNTS:
        for seed in seeds:
            corrupted = with_hot_pixels(frame, count, seed)
            jobs[count, seed] = runner.labels(clip_outliers(corrupted))
            if seed == seeds[0]:
                jobs[count, "raw"] = runner.labels(corrupted)
    return {
        "name": name,
        "shape": frame.shape,
        "clipped_pixels": int(np.count_nonzero(clipped != frame)),
        "jobs": jobs,
    }


def agreement(a: np.ndarray, b: np.ndarray) -> float:
    return float(np.mean(a == b))


def summarise(measured: dict, seeds: range) -> dict:
    jobs = measured["jobs"]
    clean = jobs["clean"].result()
    clipped = clean if jobs["clipped"] is None else jobs["clipped"].result()
    row = {"clean": agreement(clipped, clean)}
    for count in HOT_COUNTS:
        row[count] = min(agreement(jobs[count, seed].result(), clean) for seed in seeds)
        row[count, "raw"] = agreement(jobs[count, "raw"].result(), clean)
    return row


def print_table(results: list[tuple[dict, dict]]) -> bool:
    header = f"{'image':<24} {'size':>10} {'clipped':>7} {'clean':>8}"
    for count in HOT_COUNTS:
        header += f" {f'{count} hot':>9} {'(no clip)':>9}"
    print(header)
    print("-" * len(header))
    passed = True
    for measured, row in results:
        rows, cols = measured["shape"]
        line = f"{measured['name']:<24} {f'{rows}x{cols}':>10} {measured['clipped_pixels']:>7}"
        ok = row["clean"] >= CLEAN_BOUND
        line += f" {row['clean']:>8.2%}"
        for count in HOT_COUNTS:
            ok &= row[count] >= HOT_BOUND
            line += f" {row[count]:>9.2%} {row[count, 'raw']:>9.2%}"
        print(line + ("" if ok else "   FAIL"))
        passed &= ok
    print(
        f"\nclean: labels with clipping equal to those without (bound {CLEAN_BOUND:.1%}); "
        f"'clipped': pixels the rule changed on the clean frame.\n"
        f"N hot: labels of the clipped frame with N pixels at {HOT} that agree with the "
        f"clean labels, worst seed (bound {HOT_BOUND:.0%});\n(no clip): the same without "
        f"clipping, first seed."
    )
    return passed


def print_cost(images: dict[str, np.ndarray]) -> None:
    """Time of the clipping beside that of the segmentation, per frame."""
    frames = dict(images)
    frames["synthetic 1024x1024"] = synthetic_cells((1024, 1024), seed=1)[0]
    columns = f"{'clip clean':>11} {'clip hot':>10} {'segment':>10} {'share':>7}"
    print(f"\n{'cost per frame':<24} {columns}")
    for name, frame in frames.items():
        hot = with_hot_pixels(frame, 20, 0)
        clip_clean = median_ms(clip_outliers, frame)
        clip_hot = median_ms(clip_outliers, hot)
        segment = median_ms(labels_of, frame, repeats=1)
        print(
            f"{name:<24} {clip_clean:>8.1f} ms {clip_hot:>7.1f} ms {segment:>7.0f} ms "
            f"{max(clip_clean, clip_hot) / segment:>7.2%}"
        )


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", type=Path, default=data_folder())
    parser.add_argument("--seeds", type=int, default=2, help="seeds per case (default 2)")
    parser.add_argument("--synthetic", type=int, default=3, help="synthetic seeds (default 3)")
    parser.add_argument("--jobs", type=int, default=usable_cores())
    args = parser.parse_args(argv)

    images = real_images(args.data) if args.data.is_dir() else {}
    if not images:
        print(f"no real images found in {args.data.name!r}; synthetic sample only\n")
    images.update(synthetic_images(range(args.synthetic)))
    seeds = range(max(1, args.seeds))

    start = time.perf_counter()
    runner = Runner(max(1, args.jobs))
    measured = [measure_image(name, frame, seeds, runner) for name, frame in images.items()]
    results = [(m, summarise(m, seeds)) for m in measured]
    runner.pool.shutdown()
    passed = print_table(results)
    print(f"({time.perf_counter() - start:.1f} s on {args.jobs} threads)")
    print_cost(images)
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
