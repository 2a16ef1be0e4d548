"""How much the model's start matters: the fixed start against one taken from the image.

Run from the repository root, with the package installed::

    python benchmarks/bench_start.py            # synthetic sweep and real images
    python benchmarks/bench_start.py --overlays DIR   # also write overlay PNGs
    python benchmarks/bench_start.py --transcription  # the NumPy model, small frames

For synthetic frames with a known truth (the package's generator, with its
classes remapped to chosen grey levels, blur and noise), it prints the pixel
accuracy and the nucleus F1 score of

- ``fixed``: the model from its fixed start,
- ``image``: the model from :func:`segmentation._start.initial_estimates`,
- ``motsu``: a three-class multi-Otsu split alone,
- ``notsu``: nested Otsu (foreground by Otsu, then nuclei by Otsu within it),

and the medians over the varied frames. By default the model is the engine,
through :func:`segmentation.segment` with ``start="fixed"`` and
``start="image"`` (hot pixels clipped, as by default), on frames of 512 x 512
pixels. With ``--transcription`` it is the plain NumPy transcription in
``tests/reference_model.py`` started from the given values, on frames of
192 x 192. Then, for the real images in ``../shared/data`` beside the
repository (skipped when absent; another folder can be given with
``SEGMENTATION_DATA``), it prints the label fractions under both starts.
"""

from __future__ import annotations

import argparse
import statistics
import sys
import time
from pathlib import Path
from unittest import mock

import numpy as np
from _common import data_folder, load_reference_model, read_frame
from scipy import ndimage as ndi
from skimage.filters import gaussian, threshold_multiotsu, threshold_otsu
from skimage.transform import resize

from segmentation._start import fixed_estimates, initial_estimates
from segmentation.data import synthetic_cells

SHAPE = (512, 512)
TRANSCRIPTION_SHAPE = (192, 192)
REAL_IMAGES = ("bbbc014_a01_nfkb", "ht29_actin", "ht29_hoechst", "dsb2018_nuclei")
REAL_SIZE = 512  # real frames are cropped to this around their centre


rm = load_reference_model()


def run_from(im, estimates, max_iter=100):
    """Labels of the transcription started from `estimates` instead of its fixed start.

    Only the set-up is replaced: the model is built as usual and its
    locations, squared scales and mixing proportions are then overwritten,
    and the transcription's own loop and stop rule run unchanged.
    """
    base = rm.ReferenceModel

    def started(im, nuc_num, *args):
        model = base(im, nuc_num, *args)
        U, S = estimates.U, estimates.S
        model.U = np.array([[U[0], U[1]], [U[2], U[3]], [U[4], 0.0]])
        model.S = np.array([[S[0], S[1]], [S[2], S[3]], [S[4], 0.0]])
        for k in range(3):
            model.MP[k] = estimates.fractions[k]
        return model

    with mock.patch.object(rm, "ReferenceModel", started):
        labels, _, _ = rm.run(im, max_iter=max_iter, nuc_num=0)
    return labels


def run_fixed(im):
    return rm.run(im)[0]


def multi_otsu(im):
    if np.unique(im).size < 3:
        return np.zeros(im.shape, np.uint8)
    return np.digitize(im, threshold_multiotsu(im, classes=3)).astype(np.uint8)


def nested_otsu(im):
    labels = np.zeros(im.shape, np.uint8)
    if np.unique(im).size < 2:
        return labels
    fg = im > threshold_otsu(im)
    labels[fg] = 1
    inner = im[fg]
    if np.unique(inner).size >= 2:
        labels[fg & (im > threshold_otsu(inner))] = 2
    return labels


def clip_hot_pixels(im):
    """Lower every pixel to the brightest of its 8 neighbours."""
    ring = np.ones((3, 3), bool)
    ring[1, 1] = False
    return np.minimum(im, ndi.maximum_filter(im, footprint=ring))


# --- frames ------------------------------------------------------------------


def remapped(truth, levels, *, blur=0.7, sigma=None, seed=0):
    """Frame with the classes of `truth` at `levels`, blurred, then noisy.

    Poisson noise by default; Gaussian noise of standard deviation `sigma`
    when given.
    """
    rng = np.random.default_rng(seed + 1000)
    ideal = np.asarray(levels, np.float64)[truth]
    ideal = gaussian(ideal, sigma=blur, preserve_range=True) if blur else ideal
    noisy = rng.poisson(ideal) if sigma is None else ideal + rng.normal(0, sigma, ideal.shape)
    return np.clip(np.rint(noisy), 0, 65535).astype(np.uint16)


def zoomed(truth, factor):
    """Truth with cells `factor` times as wide, cropped or tiled back to its shape."""
    big = resize(
        truth,
        [int(round(s * factor)) for s in truth.shape],
        order=0,
        preserve_range=True,
        anti_aliasing=False,
    ).astype(np.uint8)
    reps = [int(np.ceil(s / b)) for s, b in zip(truth.shape, big.shape)]
    return np.tile(big, reps)[: truth.shape[0], : truth.shape[1]]


def sparse(truth, keep, seed=0):
    """Truth with only a share `keep` of its cells."""
    cells, n = ndi.label(truth > 0)
    rng = np.random.default_rng(seed)
    dropped = np.flatnonzero(rng.random(n) > keep) + 1
    out = truth.copy()
    out[np.isin(cells, dropped)] = 0
    return out


def frames():
    """(name, image, truth, atypical) for every frame of the sweep."""
    SHAPE = ENGINE["shape"]
    out = []
    for seed in range(3):
        im, truth = synthetic_cells(SHAPE, seed=seed)
        out.append((f"generator, seed {seed}", im, truth, False))
    _, t = synthetic_cells(SHAPE, seed=5)
    _, t_large = synthetic_cells((SHAPE[0] * 2, SHAPE[1] * 2), seed=6)
    base = (20, 70, 200)
    cases = [
        ("dim 5/17/50", t, dict(levels=(5, 17, 50))),
        ("dim 8/25/60", t, dict(levels=(8, 25, 60))),
        ("blur 2", t, dict(levels=base, blur=2.0)),
        ("blur 3", t, dict(levels=base, blur=3.0)),
        ("ratio 20/50/200", t, dict(levels=(20, 50, 200))),
        ("ratio 20/100/180", t, dict(levels=(20, 100, 180))),
        ("ratio 20/40/250", t, dict(levels=(20, 40, 250))),
        ("ratio 10/80/140", t, dict(levels=(10, 80, 140))),
        ("background 100/170/350", t, dict(levels=(100, 170, 350))),
        ("16-bit 500/2000/8000", t, dict(levels=(500, 2000, 8000))),
        ("noise sigma 10", t, dict(levels=base, sigma=10)),
        ("noise sigma 20", t, dict(levels=base, sigma=20)),
        ("sparse cells", sparse(t, 0.35), dict(levels=base)),
        ("small cells", zoomed(t_large, 0.6), dict(levels=base)),
        ("large cells", zoomed(t, 1.4), dict(levels=base)),
        ("small, dense", zoomed(t_large, 0.5), dict(levels=(20, 60, 150))),
    ]
    for i, (name, truth, kw) in enumerate(cases):
        out.append((name, remapped(truth, seed=i, **kw), truth, False))
    atypical = [
        ("3/60/90 (nucleus 1.5x)", dict(levels=(3, 60, 90))),
        ("1000/1200/3000 (bright bg)", dict(levels=(1000, 1200, 3000))),
        ("strong noise, sigma 40", dict(levels=base, sigma=40)),
    ]
    for i, (name, kw) in enumerate(atypical):
        out.append((name, remapped(t, seed=100 + i, **kw), t, True))
    return out


# --- scores ------------------------------------------------------------------


def scores(labels, truth):
    accuracy = float(np.mean(labels == truth))
    predicted, actual = labels == 2, truth == 2
    both = np.count_nonzero(predicted & actual)
    total = np.count_nonzero(predicted) + np.count_nonzero(actual)
    f1 = 2.0 * both / total if total else 1.0
    return accuracy, f1


METHODS = ("fixed", "image", "motsu", "notsu")
# Which model runs: the engine (through `segment`) or the transcription.
ENGINE = {"engine": True, "shape": SHAPE}


def run_engine(im, start):
    from segmentation import segment

    return segment(im, start=start)


def segment_all(im):
    if ENGINE["engine"]:
        fixed, image = run_engine(im, "fixed"), run_engine(im, "image")
    else:
        fixed, image = run_fixed(im), run_from(im, initial_estimates(im))
    return {
        "fixed": fixed,
        "image": image,
        "motsu": multi_otsu(im),
        "notsu": nested_otsu(im),
    }


def sweep():
    header = f"{'frame':30s}" + "".join(f" {m:>6s} acc   F1 " for m in METHODS)
    print(header)
    print("-" * len(header))
    varied = {m: ([], []) for m in METHODS}
    for name, im, truth, atypical in frames():
        results = {m: scores(lab, truth) for m, lab in segment_all(im).items()}
        line = f"{name:30s}" + "".join(
            f"    {results[m][0]:.3f} {results[m][1]:.3f}" for m in METHODS
        )
        print(line)
        if not atypical:
            for m in METHODS:
                varied[m][0].append(results[m][0])
                varied[m][1].append(results[m][1])
    n = len(varied["fixed"][0])
    line = f"{f'median of {n} varied':30s}" + "".join(
        f"    {statistics.median(varied[m][0]):.3f} {statistics.median(varied[m][1]):.3f}"
        for m in METHODS
    )
    print("-" * len(header))
    print(line)


# --- real images -------------------------------------------------------------


def centre_crop(im, size):
    r0 = max(0, (im.shape[0] - size) // 2)
    c0 = max(0, (im.shape[1] - size) // 2)
    return im[r0 : r0 + size, c0 : c0 + size]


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


def real_images(overlays=None, clip=True):
    folder = data_folder()
    found = [folder / f"{name}.tif" for name in REAL_IMAGES if (folder / f"{name}.tif").exists()]
    if not found:
        print("\nreal images: none found, skipped")
        return
    where = "whole" if ENGINE["engine"] else f"centre {REAL_SIZE}x{REAL_SIZE}"
    print(f"\nreal images, {where}, label fractions (background / cytoplasm / nucleus)")
    print(f"{'image':20s} {'fixed':>20s} {'image':>20s}   start")
    for path in found:
        im = centre_crop(read_frame(path), REAL_SIZE)
        if ENGINE["engine"]:
            # Whole frames: `segment` clips, and the start is taken from the
            # clipped frame, as in use.
            from segmentation import segment
            from segmentation._clip import clip_outliers

            im = read_frame(path)
            runs = {k: segment(im, start=k, clip_outliers=clip) for k in ("fixed", "image")}
            im = clip_outliers(im) if clip else im
        else:
            im = clip_hot_pixels(im) if clip else im
            runs = {"fixed": run_fixed(im), "image": run_from(im, initial_estimates(im))}
        est = initial_estimates(im)
        shares = {
            k: " / ".join(f"{np.mean(v == c):.2f}" for c in range(3)) for k, v in runs.items()
        }
        fixed_share = " / ".join(f"{f:.2f}" for f in fixed_estimates(im).fractions)
        print(
            f"{path.stem:20s} {shares['fixed']:>20s} {shares['image']:>20s}   "
            f"U={', '.join(f'{u:.0f}' for u in est.U)} "
            f"fractions {' / '.join(f'{f:.2f}' for f in est.fractions)} "
            f"(fixed {fixed_share})"
        )
        if overlays:
            for k, v in runs.items():
                overlay(im, v, Path(overlays) / f"{path.stem}_{k}.png")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--overlays", metavar="DIR", help="write overlay PNGs of the real images")
    parser.add_argument("--no-real", action="store_true", help="skip the real images")
    parser.add_argument(
        "--no-clip", action="store_true", help="segment the real images without clipping"
    )
    parser.add_argument(
        "--transcription",
        action="store_true",
        help="run the NumPy transcription of the model instead of the engine (small frames)",
    )
    args = parser.parse_args(argv)
    if args.transcription:
        ENGINE.update(engine=False, shape=TRANSCRIPTION_SHAPE)
    started = time.perf_counter()
    sweep()
    if not args.no_real:
        if args.overlays:
            Path(args.overlays).mkdir(parents=True, exist_ok=True)
        real_images(args.overlays, clip=not args.no_clip)
    print(f"\n{time.perf_counter() - started:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
