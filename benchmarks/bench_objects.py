"""Quality and speed of the objects found from the classes.

Run from the repository root, with the package installed (and pandas not
needed)::

    python benchmarks/bench_objects.py

It prints:

- the object-level F1 at IoU >= 0.5 of nuclei and of cells against the
  synthetic sample's true objects, at several seeds, from the model's labels;
- on the real image bbbc014_a01_nfkb.tif through ``segment(image,
  objects=True)``, when present (in ``shared/data`` beside the repository, or
  in the folder named by SEGMENTATION_DATA): the number of nuclei, the
  largest nucleus against the median one and how many pass three times the
  median, the median nuclear-to-cytoplasmic ratio, the pixels of no nucleus
  still enclosed by a nucleus, which must be 0, and the foreground in no
  cell; then the time of ``objects`` on it, as it is and with the cuts by
  shape alone and no search for the nuclei the classes missed (the objects
  as they were), which it should not pass twice; and the time of the split
  of touching nuclei alone (the cut by shape, then the cut by intensity of
  its pieces), which must stay under 300 ms;
- the time of objects plus measure on a 1024 x 1024 frame against the time of
  the segmentation itself, which it must not pass a quarter of.
"""

from __future__ import annotations

import importlib
import statistics
import sys
import time

import numpy as np
from _common import data_folder, read_frame
from scipy import ndimage

from segmentation import segment
from segmentation._objects import measure, object_f1, objects
from segmentation.data import synthetic_cells
from segmentation.segmentation import mixture_model

SEEDS = (0, 1, 2, 3, 4)
REPEATS = 5


def synthetic_scores() -> bool:
    print("Object F1 at IoU >= 0.5 on the synthetic sample (512 x 512)")
    print(f"{'seed':>6} {'nuclei':>8} {'cells':>8} {'cells, no image':>16}")
    good = True
    for seed in SEEDS:
        image, _, true_nuclei, true_cells = synthetic_cells(seed=seed, return_objects=True)
        labels = mixture_model(image)[0]
        nuclei, cells = objects(labels, image)
        by_distance = objects(labels)[1]
        f1 = object_f1(true_nuclei, nuclei), object_f1(true_cells, cells)
        print(f"{seed:>6} {f1[0]:>8.3f} {f1[1]:>8.3f} {object_f1(true_cells, by_distance):>16.3f}")
        good &= f1[0] >= 0.95 and f1[1] >= 0.9
    print(f"target: nuclei >= 0.95, cells >= 0.9: {'met' if good else 'NOT MET'}\n")
    return good


def real_image() -> bool:
    path = data_folder() / "bbbc014_a01_nfkb.tif"
    if not path.is_file():
        print(f"{path.name} not found; set SEGMENTATION_DATA to its folder to measure it\n")
        return True
    image = read_frame(path)
    # As a user gets them: with the default protections of the upper layer.
    labels, nuclei, cells = segment(image, objects=True)
    unassigned = int(np.count_nonzero((labels > 0) & (cells == 0)))
    table = measure(image, nuclei, cells)
    enclosed = int(np.count_nonzero(ndimage.binary_fill_holes(nuclei > 0) & (nuclei == 0)))
    mended = int(np.count_nonzero((labels == 0) & (nuclei > 0)))
    foreground = int(np.count_nonzero(labels))
    areas = np.bincount(nuclei.ravel())[1:]
    areas = areas[areas > 0]
    median = float(np.median(areas))
    print(f"{path.name} ({image.shape[0]} x {image.shape[1]})")
    print(f"  nuclei: {int(nuclei.max())}, cells: {table['id'].size}")
    print(
        f"  nucleus area: median {median:.0f} pixels, largest {areas.max() / median:.2f} times"
        f" it, {np.count_nonzero(areas > 3 * median)} nuclei above 3 times"
    )
    print(f"  median N/C ratio: {np.nanmedian(table['nc_ratio']):.3f}")
    print(f"  background pixels inside a nucleus: {enclosed} (must be 0; {mended} mended)")
    print(f"  foreground in no cell: {unassigned} pixels ({unassigned / foreground:.1%})")
    # The time of the objects alone, on the grey levels segment() grows the
    # cells on, as they are and as they were, in turn.
    objects(labels, image)
    now, before = [], []
    for _ in range(REPEATS):
        start = time.perf_counter()
        objects(labels, image)
        middle = time.perf_counter()
        objects(labels, image, declump="shape", dim_nuclei=False, dark_nuclei=False)
        now.append(middle - start)
        before.append(time.perf_counter() - middle)
    now, before = statistics.median(now), statistics.median(before)
    print(f"  objects (median of {REPEATS}, in turn): {now * 1e3:.0f} ms")
    print(
        f"  by shape alone, nothing looked for: {before * 1e3:.0f} ms;"
        f" {now / before:.1f} times it (target <= 2)"
    )
    split = split_time(labels, image)
    print(
        f"  the split of touching nuclei (by shape, then by intensity; median of {REPEATS}):"
        f" {split * 1e3:.0f} ms (target < 300 ms)\n"
    )
    return enclosed == 0 and now <= 2 * before and split < 0.3


def split_time(labels: np.ndarray, image: np.ndarray) -> float:
    """The time of the two cuts of touching nuclei that `objects` makes, on
    the regions of class 2 as it takes them (holes filled, the smallest
    dropped): the cut by shape, then the cut by intensity of its pieces."""
    from skimage.measure import label

    module = importlib.import_module("segmentation._objects.objects")
    mask = module._fill_holes(labels == 2)
    regions = label(mask, connectivity=2)
    keep = np.bincount(regions.ravel()) >= module.MIN_NUCLEUS_AREA
    keep[0] = False
    regions = np.where(keep, np.cumsum(keep), 0).astype(np.int32)[regions]
    base = module._background(image, labels)
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        pieces, heights = module._split_and_measure(regions)
        radius = module._typical_radius(heights)
        smooth = ndimage.gaussian_filter(
            image.astype(np.float32), max(1.0, module._SMOOTH * radius), truncate=3.0
        )
        module._cut_by_intensity(pieces, smooth, base, radius, module.MIN_NUCLEUS_AREA)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def timing() -> bool:
    image, _ = synthetic_cells((1024, 1024), seed=0)
    labels = mixture_model(image)[0]
    objects(labels, image)  # the first call also imports what it needs

    def analyse():
        nuclei, cells = objects(labels, image)
        measure(image, nuclei, cells)

    # The two are timed in turn, so that a change in the machine's load
    # falls on both alike.
    segment, analysis = [], []
    for _ in range(REPEATS):
        start = time.perf_counter()
        mixture_model(image)
        middle = time.perf_counter()
        analyse()
        segment.append(middle - start)
        analysis.append(time.perf_counter() - middle)
    segment, analysis = statistics.median(segment), statistics.median(analysis)
    share = analysis / segment
    print(f"Time at 1024 x 1024 (median of {REPEATS}, in turn)")
    print(f"  segmentation: {segment * 1e3:8.1f} ms")
    print(f"  objects + measure: {analysis * 1e3:8.1f} ms = {share:.0%} of it (target <= 25%)")
    return share <= 0.25


def main() -> int:
    results = [synthetic_scores(), real_image(), timing()]
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main())
