"""How well the classes hold on the frames microscopes make: the sweep of `sweep_frames`.

Run from the repository root, with the package installed::

    python benchmarks/bench_start.py                 # 384 x 384 frames, 2 processes
    python benchmarks/bench_start.py --full          # 512 x 512 frames
    python benchmarks/bench_start.py --jobs 8 --frames "read noise" "mitotic"
    python benchmarks/bench_start.py --overlays DIR  # also overlays of the real images
    python benchmarks/bench_start.py --time          # the default path's cost at 1024², alone

For every frame of :data:`sweep_frames.SWEEP` (each with its true nuclei and
cells) it prints, per method, the pixel accuracy of the three classes, the
object F1 score of the nuclei and of the cells (a true and a found object
match when their intersection over union exceeds 0.5) and the median
relative error of the N/C ratio (mean grey level of the nucleus over that
of the rest of the cell, over the matched cells). The methods:

- ``segment``: :func:`segmentation.segment` with its defaults, objects by
  :func:`segmentation.objects`;
- ``image``: the same from the multi-Otsu start (``start="image"``) and
  without splitting bright cells again (``refine_nuclei=False``), the
  previous defaults;
- ``mixture``: ``segment`` with ``start="mixture"`` (the classes cut by a
  Gaussian mixture of the grey levels);
- ``motsu``: a three-class multi-Otsu split, objects by ``objects``;
- ``gauss``: a three-component Gaussian mixture of the grey levels (fitted by
  EM on their histogram), objects by ``objects``;
- ``classic``: a classical pipeline: a Gaussian blur of one pixel, Otsu for
  the foreground and again for the nuclei within it, nuclei as the connected
  regions, cells by a watershed of the intensity from the nuclei.

Then the medians, the frames on which ``segment`` falls below an accuracy of
0.8 or an object F1 of 0.5 (with whether every baseline does too), and the
figures the defaults must reach, beside their targets. Last, for the real
images in ``../shared/data`` (``SEGMENTATION_DATA`` names another folder),
the label shares under ``segment`` and ``image`` and how many labels differ.

With ``--time`` it only times the whole default path of ``segment`` at 1024²
(the sample, BBBC014 when present, the read-noise frame, the dim-cytoplasm
frame) against the path before the histogram start, the smoothing and the
choice of start: ``smooth=False, start="image"`` with the start split pixel
by pixel (the same values, computed as they were), in alternating runs,
medians of 7, with the ratio beside its target of 1.15. Beside it, what the
choice of start costs (both starts and the trial fits on one thread, less
the multi-Otsu start alone), as a share of the engine's fit on one thread
and on the threads the default gives the frame.
"""

from __future__ import annotations

import argparse
import os
import statistics
import sys
import time
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import numpy as np
from _common import data_folder, read_frame
from scipy import ndimage as ndi
from sweep_frames import HARD, SWEEP, frame

REAL_IMAGES = ("bbbc014_a01_nfkb", "ht29_actin", "ht29_hoechst", "dsb2018_nuclei")
METHODS = ("segment", "image", "mixture", "motsu", "gauss", "classic")
BASELINES = ("motsu", "gauss", "classic")
# The settings of `image`: the defaults before the start was chosen frame by
# frame and bright cells split again, against which a changed default must
# lose no frame.
PREVIOUS = {"start": "image", "refine_nuclei": False}


# --- baselines ---------------------------------------------------------------


def classes_by_thresholds(im, thresholds):
    return np.digitize(im, thresholds, right=True).astype(np.uint8)


def otsu3(im):
    """Three-class multi-Otsu thresholds over 256 bins of the range.

    As floats: scikit-image bins integer images by level, and its search
    over 65536 levels takes minutes.
    """
    from skimage.filters import threshold_multiotsu

    return threshold_multiotsu(im.astype(np.float32), classes=3)


def multi_otsu(im):
    return classes_by_thresholds(im, otsu3(im))


def gaussian_mixture(im, iterations=200):
    """Classes of a three-component Gaussian mixture of the grey levels, by EM on the histogram."""
    counts = np.bincount(im.ravel()).astype(np.float64)
    x = np.flatnonzero(counts).astype(np.float64)
    w = counts[x.astype(np.intp)]
    t = otsu3(im)
    parts = np.digitize(x, t, right=True)
    mean = np.array([np.average(x[parts == k], weights=w[parts == k]) for k in range(3)])
    var = np.array(
        [np.average((x[parts == k] - mean[k]) ** 2, weights=w[parts == k]) + 1.0 for k in range(3)]
    )
    share = np.array([w[parts == k].sum() for k in range(3)]) / w.sum()
    for _ in range(iterations):
        log = -0.5 * (x[:, None] - mean) ** 2 / var - 0.5 * np.log(var) + np.log(share)
        log -= log.max(axis=1, keepdims=True)
        r = np.exp(log)
        r /= r.sum(axis=1, keepdims=True)
        rw = r * w[:, None]
        n = rw.sum(axis=0) + 1e-12
        mean = (rw * x[:, None]).sum(axis=0) / n
        var = (rw * (x[:, None] - mean) ** 2).sum(axis=0) / n + 0.25
        share = n / n.sum()
    order = np.argsort(mean)
    level_class = np.argsort(order)[np.argmax(r, axis=1)]
    lookup = np.zeros(int(x[-1]) + 1, np.uint8)
    lookup[x.astype(np.intp)] = level_class
    return lookup[im]


def classical(im):
    """(classes, nuclei, cells) of a threshold and watershed pipeline.

    A Gaussian blur of one pixel, then a three-class Otsu split: above the
    lower threshold is foreground, above the upper one nucleus. Nuclei are
    opened, filled and cut at the pinches of their outline by a watershed of
    their distance transform; cells grow from them by a watershed of the
    intensity over the foreground.
    """
    from skimage.feature import peak_local_max
    from skimage.segmentation import watershed

    smooth = ndi.gaussian_filter(im.astype(np.float32), 1.0)
    t1, t2 = otsu3(smooth)
    foreground = smooth > t1
    nuclei_mask = ndi.binary_fill_holes(ndi.binary_opening(smooth > t2))
    distance = ndi.distance_transform_edt(nuclei_mask)
    blobs, _ = ndi.label(nuclei_mask)
    peaks = peak_local_max(distance, min_distance=4, labels=blobs, exclude_border=False)
    markers = np.zeros(im.shape, np.int32)
    markers[tuple(peaks.T)] = np.arange(1, len(peaks) + 1)
    nuclei = watershed(-distance, markers, mask=nuclei_mask)
    sizes = np.bincount(nuclei.ravel())
    small = sizes < 30
    small[0] = False
    nuclei[small[nuclei]] = 0
    cells = watershed(-smooth, nuclei, mask=foreground | (nuclei > 0))
    classes = np.where(nuclei > 0, 2, np.where(foreground, 1, 0)).astype(np.uint8)
    return classes, nuclei, cells


# --- scores ------------------------------------------------------------------


def matches(found, true):
    """Pairs (found id, true id) whose intersection over union exceeds 0.5."""
    nf, nt = int(found.max()) + 1, int(true.max()) + 1
    both = (found > 0) & (true > 0)
    pairs = np.bincount(found[both].astype(np.int64) * nt + true[both], minlength=nf * nt)
    pairs = pairs.reshape(nf, nt)
    area_f = np.bincount(found.ravel(), minlength=nf)
    area_t = np.bincount(true.ravel(), minlength=nt)
    f, t = np.nonzero(pairs)
    inter = pairs[f, t]
    iou = inter / (area_f[f] + area_t[t] - inter)
    keep = iou > 0.5
    return f[keep], t[keep]


def object_f1(found, true):
    f, _ = matches(found, true)
    n_found = np.count_nonzero(np.bincount(found.ravel())[1:])
    n_true = np.count_nonzero(np.bincount(true.ravel())[1:])
    if n_found + n_true == 0:
        return 1.0
    return 2.0 * f.size / (n_found + n_true)


def nc_ratios(im, nuclei, cells, ids):
    values = im.astype(np.float64)
    n = int(max(cells.max(), nuclei.max())) + 1
    nuc_sum = np.bincount(nuclei.ravel(), values.ravel(), n)
    nuc_area = np.bincount(nuclei.ravel(), minlength=n)
    cyto = np.where(nuclei > 0, 0, cells)
    cyto_sum = np.bincount(cyto.ravel(), values.ravel(), n)
    cyto_area = np.bincount(cyto.ravel(), minlength=n)
    with np.errstate(invalid="ignore", divide="ignore"):
        return (nuc_sum[ids] / nuc_area[ids]) / (cyto_sum[ids] / cyto_area[ids])


def nc_error(im, found, true):
    (fn, fc), (tn, tc) = found, true
    f, t = matches(fc, tc)
    if not f.size:
        return float("nan")
    error = np.abs(nc_ratios(im, fn, fc, f) / nc_ratios(im, tn, tc, t) - 1)
    error = error[np.isfinite(error)]
    return float(np.median(error)) if error.size else float("nan")


def score(im, classes, nuclei, cells, truth):
    t_classes, t_nuclei, t_cells = truth
    return (
        float(np.mean(classes == t_classes)),
        object_f1(nuclei, t_nuclei),
        object_f1(cells, t_cells),
        nc_error(im, (nuclei, cells), (t_nuclei, t_cells)),
    )


# --- one frame ---------------------------------------------------------------


def run_frame(task):
    name, shape, seed = task
    from segmentation import objects, segment

    im, *truth = frame(name, shape, seed)
    out = {}
    for method, kw in (("segment", {}), ("image", PREVIOUS), ("mixture", {"start": "mixture"})):
        started = time.perf_counter()
        classes, nuclei, cells, report = segment(im, objects=True, return_report=True, **kw)
        out[method] = score(im, classes, nuclei, cells, truth)
        out[method + " start"] = report.start
        out[method + " s"] = time.perf_counter() - started
    for method, split in (("motsu", multi_otsu), ("gauss", gaussian_mixture)):
        classes = split(im)
        nuclei, cells = objects(classes, im)
        out[method] = score(im, classes, nuclei, cells, truth)
    out["classic"] = score(im, *classical(im), truth)
    return name, out


# --- printing ----------------------------------------------------------------


def sweep(names, shape, jobs):
    tasks = [(name, shape, 0) for name in names]
    if jobs > 1:
        with ProcessPoolExecutor(jobs) as pool:
            results = dict(pool.map(run_frame, tasks))
    else:
        results = dict(map(run_frame, tasks))
    head = f"{'frame':24s}" + "".join(f" | {m:^23s}" for m in METHODS)
    print(head)
    print(f"{'':24s}" + " |   acc   nuc  cell   N/C" * len(METHODS))
    print("-" * len(head))
    for name in names:
        r = results[name]
        line = f"{name[:24]:24s}" + "".join(
            f" | {r[m][0]:.3f} {r[m][1]:.2f} {r[m][2]:.2f} {r[m][3]:5.3f}" for m in METHODS
        )
        print(line + f"   {r['segment start']}")
    print("-" * len(head))
    medians = {
        m: [statistics.median(results[n][m][i] for n in names) for i in range(3)]
        + [float(np.nanmedian([results[n][m][3] for n in names]))]
        for m in METHODS
    }
    print(
        f"{'median of ' + str(len(names)):24s}"
        + "".join(
            f" | {v[0]:.3f} {v[1]:.2f} {v[2]:.2f} {v[3]:5.3f}"
            for v in (medians[m] for m in METHODS)
        )
    )
    return results, medians


def failed(figures):
    return figures[0] < 0.8 or figures[1] < 0.5 or figures[2] < 0.5


def verdict(names, results, medians):
    print("\nfailures of segment (accuracy < 0.8 or an object F1 < 0.5):")
    any_failure = False
    for name in names:
        r = results[name]
        if failed(r["segment"]):
            any_failure = True
            everyone = all(failed(r[b]) for b in BASELINES)
            a, n, c, _ = r["segment"]
            print(
                f"  {name}: {a:.3f} / {n:.2f} / {c:.2f}; "
                + ("every baseline fails too" if everyone else "a baseline does not fail")
                + (" (a hard frame)" if name in HARD else "")
            )
    if not any_failure:
        print("  none")
    worse = [
        (name, results[name]["segment"][i] - results[name]["image"][i], what)
        for name in names
        for i, what in enumerate(("accuracy", "nucleus F1", "cell F1"))
        if results[name]["segment"][i] < results[name]["image"][i] - 0.02
    ]
    print(
        "frames where segment loses more than 0.02 against image: "
        + (", ".join(f"{n} ({w} {d:+.3f})" for n, d, w in worse) if worse else "none")
    )
    m = medians["segment"]
    print("\ntargets with the defaults (segment):")
    print(f"  median accuracy       {m[0]:.3f}   target >= 0.97")
    print(f"  median nucleus F1     {m[1]:.3f}   target >= 0.90")
    print(f"  median cell F1        {m[2]:.3f}   target >= 0.93")
    read = next((n for n in names if n.startswith("read noise")), None)
    if read:
        print(f"  read-noise accuracy   {results[read]['segment'][0]:.3f}   target >= 0.95")


# --- real images -------------------------------------------------------------


def overlay(im, labels, path):
    from PIL import Image

    grey = im.astype(np.float64)
    top = np.percentile(grey, 99.5) or 1.0
    grey = np.clip(grey / top, 0, 1)
    colours = np.array([[0.0, 0.0, 0.0], [0.0, 0.8, 0.0], [0.9, 0.1, 0.9]])
    rgb = 0.6 * np.repeat(grey[..., None], 3, axis=2) + 0.4 * colours[labels]
    rgb[labels == 0] = grey[labels == 0, None] * np.array([0.5, 0.5, 1.0])
    side = np.repeat(grey[..., None], 3, axis=2)
    Image.fromarray((np.hstack([side, rgb]) * 255).astype(np.uint8)).save(path)


def real_images(overlays=None):
    from segmentation import segment

    folder = data_folder()
    found = [folder / f"{n}.tif" for n in REAL_IMAGES if (folder / f"{n}.tif").exists()]
    if not found:
        print("\nreal images: none found, skipped")
        return
    print("\nreal images: label shares (background / cytoplasm / nucleus), labels that differ")
    for path in found:
        im = read_frame(path)
        runs = {}
        for method, kw in (("segment", {}), ("image", PREVIOUS)):
            runs[method] = segment(im, return_report=True, **kw)
        shares = {
            k: " / ".join(f"{np.mean(v[0] == c):.3f}" for c in range(3)) for k, v in runs.items()
        }
        differ = np.count_nonzero(runs["segment"][0] != runs["image"][0])
        print(
            f"  {path.stem:18s} segment {shares['segment']}  image {shares['image']}  "
            f"differ {differ} ({differ / im.size:.2%}), start {runs['segment'][1].start}"
        )
        if overlays:
            for k, (labels, _) in runs.items():
                overlay(im, labels, Path(overlays) / f"{path.stem}_{k}.png")


def pixelwise_estimates(image, *, nuc_size=210, cell_size=1900, cancel=None, split="otsu"):
    """The image start as it was computed before the histogram: a split of the pixels."""
    from skimage.filters import threshold_multiotsu

    from segmentation._start import (
        _MIN_FRACTION,
        _SCALE_FLOOR,
        _WIDEN,
        StartingEstimates,
        _two_around,
        fixed_estimates,
    )

    im = np.asarray(image)
    if im.size < 16 or not np.any((im > im.min()) & (im < im.max())):
        return fixed_estimates(im, nuc_size=nuc_size, cell_size=cell_size, reason="cannot split")
    im_ad = np.floor(im.astype(np.float64) * (65536.0 / int(im.max())) + 0.5)
    t1, t2 = threshold_multiotsu(im_ad, classes=3)
    classes = (im_ad <= t1, (im_ad > t1) & (im_ad <= t2), im_ad > t2)
    counts = [int(c.sum()) for c in classes]
    U, S = [], []
    for k, c in enumerate(classes):
        values = im_ad[c]
        mean, sd = float(values.mean()), float(values.std())
        locations, scale = _two_around(mean, sd, float(values.min()), float(values.max()))
        U.extend(locations if k < 2 else (mean,))
        S.extend((scale, scale) if k < 2 else (max(_WIDEN * sd * sd, 2 * _SCALE_FLOOR),))
    fractions = np.maximum(np.asarray(counts, np.float64) / im.size, _MIN_FRACTION)
    fractions /= fractions.sum()
    return StartingEstimates(tuple(U), tuple(S), tuple(float(f) for f in fractions))


def choice_cost(im, repeats=7):
    """(seconds the choice of start adds, the start chosen) on the frame as the engine sees it.

    Direct timings, medians of `repeats`: both starts and the choice on one
    thread, less the multi-Otsu start alone.
    """
    from segmentation._pipeline import prepare, smoothing
    from segmentation._settings import RunSettings
    from segmentation._start import choose_start, initial_estimates, start_candidates

    settings = RunSettings.checked({})
    fitted, _, _ = smoothing(np.ascontiguousarray(prepare(im, settings)), settings)
    both, alone = [], []
    for _ in range(repeats):
        began = time.perf_counter()
        otsu, mixture = start_candidates(fitted)
        _, used = choose_start(fitted, otsu, mixture)
        both.append(time.perf_counter() - began)
        began = time.perf_counter()
        initial_estimates(fitted)
        alone.append(time.perf_counter() - began)
    return statistics.median(both) - statistics.median(alone), used


def timing():
    import segmentation._start as start
    from segmentation import segment
    from segmentation.data import synthetic_cells

    frames = {"sample 1024²": synthetic_cells((1024, 1024), seed=1)[0]}
    path = data_folder() / "bbbc014_a01_nfkb.tif"
    if path.exists():
        frames["bbbc014 1024x1360"] = read_frame(path)
    frames["read noise 1024²"] = frame("read noise, offset 500", (1024, 1024))[0]
    frames["dim cytoplasm 1024²"] = frame("dim cytoplasm", (1024, 1024))[0]
    histogram = start.initial_estimates
    ways = {"before": {"smooth": False, "start": "image", "refine_nuclei": False}, "default": {}}
    print(
        f"{'frame':20s} {'before':>10s} {'default':>10s}  ratio (target <= 1.15)   "
        "the choice of start: its cost, share of the fit on 1 thread / on the frame's "
        "threads (target < 10%)"
    )
    for name, im in frames.items():
        times = {way: [] for way in ways}
        fits = []
        for _ in range(7):
            for way, settings in ways.items():
                start.initial_estimates = pixelwise_estimates if way == "before" else histogram
                began = time.perf_counter()
                _, report = segment(im, return_report=True, **settings)
                times[way].append(time.perf_counter() - began)
                if way == "default":
                    fits.append(report.seconds)
        start.initial_estimates = histogram
        before, default = (statistics.median(times[w]) for w in ways)
        cost, used = choice_cost(im)
        one = statistics.median(
            segment(im, threads=1, return_report=True)[1].seconds for _ in range(3)
        )
        print(
            f"{name:20s} {before * 1e3:8.1f} ms {default * 1e3:8.1f} ms  {default / before:.3f}"
            f"                    {cost * 1e3:5.1f} ms, {cost / one:.1%} / "
            f"{cost / statistics.median(fits):.1%} ({used})"
        )


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--full", action="store_true", help="frames of 512 x 512 (default 384)")
    parser.add_argument("--jobs", type=int, default=min(2, os.cpu_count() or 1))
    parser.add_argument("--frames", nargs="*", help="only the frames whose names start so")
    parser.add_argument("--overlays", metavar="DIR", help="write overlay PNGs of the real images")
    parser.add_argument("--no-real", action="store_true", help="skip the real images")
    parser.add_argument("--time", action="store_true", help="only time the default path at 1024²")
    args = parser.parse_args(argv)
    if args.time:
        timing()
        return 0
    shape = (512, 512) if args.full else (384, 384)
    names = [n for n in SWEEP if not args.frames or any(n.startswith(f) for f in args.frames)]
    started = time.perf_counter()
    results, medians = sweep(names, shape, args.jobs)
    verdict(names, results, medians)
    if not args.no_real:
        if args.overlays:
            Path(args.overlays).mkdir(parents=True, exist_ok=True)
        real_images(args.overlays)
    print(f"\n{time.perf_counter() - started:.1f} s with {args.jobs} processes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
