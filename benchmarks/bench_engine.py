"""Speed and memory of the segmentation engine.

Run from the repository root, with the package installed::

    python benchmarks/bench_engine.py            # full run, under a minute on 2 cores
    python benchmarks/bench_engine.py --quick    # smaller, for a first look
    python benchmarks/bench_engine.py --large    # also 8000² frames and a stack of
                                                 # 32 frames of 1024² (many minutes, 7 GB)
    python benchmarks/bench_engine.py --large-only [--case image ...]
                                                 # the 8000² frame alone, or one run of it

It prints, for synthetic cell images of 256², 1024² and 2048² pixels:

- time per outer iteration in nanoseconds per pixel, for the engine (through
  `mixture_model`) and for the plain NumPy transcription of the model that the
  agreement test uses, and their ratio;
- the engine's peak extra memory in bytes per pixel;
- frames per second over a stack of frames segmented by 1, 2 and all
  available threads, through `mixture_model` without a progress callable;
- the E-step and the window pass stage by stage, and their compute floors
  (divisions, square roots and exponentials at this machine's cost of each),
  from ``bench_kernels`` when it is built (see its header);
- a default `segment` call at 1024², and with ``--before PYTHON`` the same
  call with an earlier build that another interpreter imports, in
  alternating runs;
- with ``--large``: one 8000² frame with ``start="fixed"`` and with the
  image start on one thread, the image start again on all the usable cores
  (its labels checked against the one-thread run's), the image start's
  set-up and first iteration alone, and `segment_stack` of 32 frames of
  1024² at 1, 2, 4 and all jobs.

At the end every figure stands beside its target.

Every variant runs the same number of iterations, and every figure is the
median of repeated runs.
"""

from __future__ import annotations

import argparse
import contextlib
import ctypes
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
from _common import REPO, data_folder, load_reference_model, read_frame, usable_cores
from peak_memory import peak_extra

from segmentation import segment, segment_stack
from segmentation.data import synthetic_cells
from segmentation.segmentation import mixture_model

# --- the machine -------------------------------------------------------------


def machine_description():
    model, flags = platform.processor() or platform.machine(), ""
    with contextlib.suppress(OSError):
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            key, _, value = line.partition(":")
            key = key.strip()
            if key == "model name" and model in ("", platform.machine(), platform.processor()):
                model = value.strip()
            elif key == "flags" and not flags:
                flags = value
    simd = [f for f in ("avx2", "fma", "avx512f") if f in flags.split()]
    return (
        f"{model}; {usable_cores()} of {os.cpu_count()} logical CPUs available"
        f"{'; ' + ' '.join(simd) if simd else ''}\n"
        f"Python {platform.python_version()}, NumPy {np.__version__}, {platform.system()}"
    )


# --- counting the engine's iterations without a callable ----------------------


class EngineLines:
    """Capture what the engine prints on the C-level standard output.

    With ``debug`` set, the engine prints one progress line per outer
    iteration from the second on, so a run of n iterations prints n - 1
    lines. This checks iteration counts without a progress callable, which
    would change what is measured (a copy of the posteriors per iteration,
    and the interpreter lock held throughout).
    """

    def __init__(self):
        self.lines = []

    @contextlib.contextmanager
    def capture(self):
        libc = ctypes.CDLL(None)
        sys.stdout.flush()
        with tempfile.TemporaryFile() as sink:
            saved = os.dup(1)
            os.dup2(sink.fileno(), 1)
            try:
                yield self
            finally:
                libc.fflush(None)
                os.dup2(saved, 1)
                os.close(saved)
                sink.seek(0)
                text = sink.read().decode(errors="replace")
                self.lines += [ln for ln in text.splitlines() if ln.startswith("Iterations = ")]


def check_iterations(printed, runs, iterations, what):
    expected = runs * (iterations - 1)
    if printed != expected:
        raise SystemExit(
            f"{what}: the engine printed {printed} progress lines for {runs} run(s), "
            f"expected {expected} for {iterations} iterations each; it converged early. "
            "Rerun with a smaller --iterations."
        )


# --- timing --------------------------------------------------------------------


def repeat(fn, repeats, budget):
    """Run `fn` up to `repeats` times, fewer if the runs exceed `budget` seconds
    in total (at least once); return the list of wall-clock durations."""
    times = []
    start = time.perf_counter()
    while len(times) < repeats:
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
        if time.perf_counter() - start > budget:
            break
    return times


def time_engine(im, iterations, repeats, budget):
    """Median call times of `mixture_model` with no, 1 and `iterations` iterations.

    ``max_iter=-1`` runs no iteration, so that call is the fixed cost around
    the loop: the nucleus count, the allocation and normalisation, the
    labelling. The first iteration includes the fit of the interaction
    strength, which later iterations skip, so it is shown on its own. The
    three calls take turns, so that a busy spell of the machine falls on all
    of them alike rather than on one.
    """
    lines = EngineLines()
    times = {"setup": [], "one": [], "all": []}
    max_iters = {"setup": -1, "one": 1, "all": iterations}

    def round_of_three():
        for name, max_iter in max_iters.items():
            t = time.perf_counter()
            mixture_model(im, max_iter=max_iter, debug=True)
            times[name].append(time.perf_counter() - t)

    with lines.capture():
        repeat(round_of_three, repeats, 2 * budget)
    runs = len(times["all"])
    check_iterations(len(lines.lines), runs, iterations, f"{im.shape} timing")
    result = {name: statistics.median(t) for name, t in times.items()}
    result["runs"] = runs
    return result


def time_transcription(ref, im, iterations, repeats, budget):
    """Median times of the transcription's set-up, first and later iterations."""
    samples = []

    def once():
        t0 = time.perf_counter()
        model = ref.ReferenceModel(im, ref.count_nuclei(im))
        t1 = time.perf_counter()
        loglike, stamps = [], [t1]
        for it in range(iterations):
            loglike.append(model.iterate())
            stamps.append(time.perf_counter())
            if it > 0:
                change = abs(loglike[-2] - loglike[-1])
                if change < ref.CONVERGED_CHANGE or np.isnan(np.float32(loglike[-1])):
                    if it + 1 < iterations:
                        raise SystemExit(
                            f"{im.shape}: the transcription converged after {it + 1} "
                            f"iterations; rerun with a smaller --iterations."
                        )
        model.labels()
        t2 = time.perf_counter()
        samples.append(
            (
                t1 - t0 + (t2 - stamps[-1]),
                stamps[1] - stamps[0],
                (stamps[-1] - stamps[1]) / max(iterations - 1, 1),
                t2 - t0,
            )
        )

    repeat(once, repeats, budget)
    setup, first, later, total = (statistics.median(s) for s in zip(*samples))
    return {"setup": setup, "first": first, "later": later, "total": total, "runs": len(samples)}


# --- memory --------------------------------------------------------------------


def measure_memory(im):
    extra, method = peak_extra(im, max_iter=1)
    return extra / im.size, method


# --- throughput with threads -----------------------------------------------------


def make_stack(source, frame, count):
    """Frames cut from a large synthetic image, then their transposes."""
    rows, cols = source.shape
    tiles = [
        source[r : r + frame, c : c + frame]
        for r in range(0, rows - frame + 1, frame)
        for c in range(0, cols - frame + 1, frame)
    ]
    tiles += [t.T for t in tiles]
    return [np.ascontiguousarray(t) for t in tiles[:count]]


def stack_throughput(stack, thread_counts, iterations, repeats, budget):
    lines = EngineLines()
    fps = {}
    runs = 0
    with lines.capture():
        for threads in thread_counts:
            with ThreadPoolExecutor(max_workers=threads) as pool:

                def segment_all(pool=pool):
                    list(
                        pool.map(
                            lambda f: mixture_model(f, max_iter=iterations, debug=True), stack
                        )
                    )

                times = repeat(segment_all, repeats, budget)
            runs += len(times)
            fps[threads] = len(stack) / statistics.median(times)
    check_iterations(len(lines.lines), runs * len(stack), iterations, "stack")
    return fps


# --- the figures against their targets ---------------------------------------------

# Bytes a later iteration moves between the processor and memory, counting
# each plane read or written once (no write-allocate): the E-step reads the
# image (the caller's 16-bit pixels) and the mixing proportions and writes the five
# single-precision planes kept for the log-likelihood and the posteriors;
# the window pass reads the posteriors and those planes and writes the
# mixing proportions.
LATER_ITERATION_BYTES = (2 + 8 * 3 + 4 * 5 + 8 * 3) + (8 * 3 + 4 * 5 + 8 * 3)


def real_image():
    path = data_folder() / "bbbc014_a01_nfkb.tif"
    return read_frame(path) if path.is_file() else None


def whole_fit_ratio(ref, im):
    """Time of the transcription's whole fit over the engine's, both to their own stop."""
    t = time.perf_counter()
    mixture_model(im)
    engine = time.perf_counter() - t
    t = time.perf_counter()
    ref.run(im)
    transcription = time.perf_counter() - t
    return transcription / engine


def memory_bandwidth():
    """Single-thread copy bandwidth in bytes per second (read plus write), best of 3."""
    a = np.ones(1 << 25)  # 256 MiB
    b = np.empty_like(a)
    best = np.inf
    for _ in range(3):
        t = time.perf_counter()
        np.copyto(b, a)
        best = min(best, time.perf_counter() - t)
    return 2 * a.nbytes / best


def kernel_stages(side=1024):
    """E-step and window pass in ns/px on the active path, and their floors.

    All come from ``bench_kernels`` if it is built. The compute floors are the
    divisions, square roots and exponentials a pixel of each pass takes, times
    what each costs on this machine's path, measured there in cache; the
    traffic floors are the time of the bytes each pass reads and writes,
    moved with no arithmetic (see its header). Returns (path, E-step, window
    pass, E-step floor, window floor, E-step traffic, window traffic).
    """
    for folder in ("build/bench", "build"):
        exe = REPO / folder / "bench_kernels"
        if exe.is_file():
            break
    else:
        return None
    out = subprocess.run([str(exe), str(side)], capture_output=True, text=True, check=True).stdout
    stages, floors = {}, {}
    for line in out.splitlines():
        # A stage row has the fit of B in two words, "93.5 (3+2/88)": 9 in all;
        # a row of the floors has 8.
        words = line.split()
        if words[:1] and words[0] in ("baseline", "avx2", "avx512") and words[1] != "not":
            if len(words) == 9:
                stages[words[0]] = (float(words[1]), float(words[2]))
            elif len(words) == 8:
                floors[words[0]] = tuple(float(w) for w in words[4:8])
    for path in ("avx512", "avx2", "baseline"):
        if path in stages and path in floors:
            return (path, *stages[path], *floors[path])
    return None


def default_segment(im, repeats, budget):
    """Median seconds of a default `segment` call (clipping, image start, objects off)."""
    segment(im)
    return statistics.median(repeat(lambda: segment(im), repeats, budget))


# The timing loop of another installation (--before): it reads the frame,
# then times one default `segment` call each time a line arrives.
BEFORE_LOOP = """
import sys, time, numpy as np
from segmentation import segment
im = np.load(sys.argv[1])
segment(im)
print("ready", flush=True)
for _ in sys.stdin:
    t = time.perf_counter()
    segment(im)
    print(time.perf_counter() - t, flush=True)
"""


def segment_against(python, im, rounds):
    """Median seconds of a default `segment` here and in `python`'s installation, in turn.

    Both time the same frame in alternating runs, one process each, so that a
    change of the machine's load falls on both alike.
    """
    with tempfile.TemporaryDirectory() as tmp:
        frame = Path(tmp) / "frame.npy"
        np.save(frame, im)
        before = subprocess.Popen(
            [python, "-c", BEFORE_LOOP, str(frame)],
            stdin=subprocess.PIPE,
            stdout=subprocess.PIPE,
            text=True,
            cwd=tmp,
        )
        try:
            if before.stdout.readline().strip() != "ready":
                raise SystemExit(f"{python} could not run segment")
            segment(im)
            here, there = [], []
            for _ in range(rounds):
                t = time.perf_counter()
                segment(im)
                here.append(time.perf_counter() - t)
                before.stdin.write("go\n")
                before.stdin.flush()
                there.append(float(before.stdout.readline()))
        finally:
            before.stdin.close()
            before.wait()
    return statistics.median(here), statistics.median(there)


# The runs of one 8000² frame: (name, start, threads, None for all the cores;
# iterations, None for the default). "first" is the set-up and the first
# iteration alone, where the working memory is first touched and B is fitted:
# what a frame costs beyond its later iterations, in a quarter of a minute.
LARGE_CASES = (
    ("fixed", "fixed", 1, None),
    ("image", "image", 1, None),
    ("cores", "image", None, None),
    ("first", "image", 1, 1),
)


def large_frame_times(cases=None):
    """Seconds of one 8000² frame: each start on one thread, the image start on all cores.

    `cases` names the runs to make (see `LARGE_CASES`), all by default; the
    labels on all cores are checked against the one-thread run's when both ran.
    """
    im = synthetic_cells((8000, 8000), seed=8000)[0]
    times, labels = {}, {}
    runs = [case for case in LARGE_CASES if cases is None or case[0] in cases]
    for name, start, threads, iterations in runs:
        t = time.perf_counter()
        labels[name], report = segment(
            im, start=start, threads=threads, max_iter=iterations, return_report=True
        )
        times[name] = time.perf_counter() - t
        times[name + "_engine"] = report.seconds
        print(
            f"8000², start={start}, {threads or usable_cores()} thread(s)"
            + (f", {iterations} iteration(s) at most" if iterations else "")
            + ": "
            f"{times[name]:.1f} s ({report.seconds:.1f} s in the engine), "
            f"{report.iterations} iterations, B = {report.interaction_strength:.6f}",
            flush=True,
        )
    if "image" in labels and "cores" in labels:
        times["same_labels"] = bool(np.array_equal(labels["image"], labels["cores"]))
    times["cores_count"] = usable_cores()
    return times


def print_large_targets(large):
    """The 8000² figures beside their targets, for the runs that were made."""
    print("\nfigures and their targets")
    if "fixed" in large:
        fixed = large["fixed"]
        print(f"  one 8000² frame, start='fixed', one thread  {fixed:8.1f} s  target <= 150 s")
    if "image" in large:
        image = large["image"]
        print(f"  one 8000² frame, image start, one thread    {image:8.1f} s  target <= 60 s")
    if "first" in large:
        print(
            f"  one 8000² frame, set-up and first iteration {large['first_engine']:8.1f} s "
            "in the engine  (for reference)"
        )
    if "cores" in large:
        share = (
            f" = 1/{large['image'] / large['cores']:.1f} of one thread, labels "
            + ("identical" if large["same_labels"] else "DIFFER")
            if "image" in large
            else " (labels not checked: the one-thread image run was not made)"
        )
        print(
            f"  one 8000² frame, all {large['cores_count']} cores, image start "
            f"{large['cores']:8.1f} s{share}  target <= 1/6 of one thread on 8 free cores"
        )


def stack_efficiency(cpus, repeats, budget):
    """Speed-up and efficiency of `segment_stack` on 32 frames of 1024² by jobs."""
    source = synthetic_cells((4096, 4096), seed=4096)[0]
    stack = np.stack(make_stack(source, 1024, 32))
    counts = sorted({1, 2, 4, cpus})
    seconds = {}
    for jobs in counts:
        seconds[jobs] = statistics.median(
            repeat(lambda jobs=jobs: segment_stack(stack, jobs=jobs), repeats, budget)
        )
    print(f"segment_stack of {len(stack)} frames of 1024², {cpus} usable cores")
    print(f"{'jobs':>6} {'seconds':>9} {'speed-up':>9} {'efficiency':>11}")
    for jobs in counts:
        up = seconds[1] / seconds[jobs]
        print(f"{jobs:6d} {seconds[jobs]:9.2f} {up:8.2f}x {up / jobs:11.2f}")
    return {jobs: seconds[1] / seconds[jobs] / jobs for jobs in counts if jobs > 1}


def print_targets(f, bandwidth):
    bound = LATER_ITERATION_BYTES / bandwidth * 1e9
    real = (
        f"{f['ratio_real']:.1f}x"
        if "ratio_real" in f
        else "skipped (no image)"
        if f.get("real_asked")
        else "not run (--real)"
    )
    stages = f.get("stages")
    large = f.get("large")
    efficiency = f.get("efficiency")
    not_run = "not run (--large)"
    rows = [
        ("5-iteration 1024² fit vs the transcription", f"{f['ratio_1024']:.1f}x", ">= 50x"),
        ("whole BBBC014 fit vs the transcription", real, ">= 30x"),
        (
            f"E-step, later iterations, 1024² ({stages[0] if stages else '-'})",
            f"{stages[1]:.1f} ns/px = {stages[1] / stages[3]:.2f}x floor"
            if stages
            else "no bench_kernels build",
            f"<= 1.3x floor of {stages[3]:.1f}" if stages else "<= 1.3x floor",
        ),
        (
            f"window pass, later iterations, 1024² ({stages[0] if stages else '-'})",
            f"{stages[2]:.1f} ns/px = {stages[2] / stages[4]:.2f}x floor"
            if stages
            else "no bench_kernels build",
            f"<= 1.3x floor of {stages[4]:.1f}" if stages else "<= 1.3x floor",
        ),
        (
            "the same two against their traffic floors",
            f"{stages[1] / stages[5]:.2f}x of {stages[5]:.1f}, {stages[2] / stages[6]:.2f}x of "
            f"{stages[6]:.1f}"
            if stages
            else "no bench_kernels build",
            "(for reference)",
        ),
        (
            "one 8000² frame, start='fixed', one thread",
            f"{large['fixed']:.0f} s" if large else not_run,
            "<= 150 s",
        ),
        (
            "one 8000² frame, image start, one thread",
            f"{large['image']:.0f} s" if large else not_run,
            "<= 60 s",
        ),
        (
            "one 8000² frame, all cores, image start",
            f"{large['cores']:.1f} s = 1/{large['image'] / large['cores']:.1f} on "
            f"{large['cores_count']} cores, labels "
            + ("identical" if large["same_labels"] else "DIFFER")
            if large
            else not_run,
            "<= 1/6 of one thread on 8 free cores",
        ),
        (
            "default segment at 1024²",
            f"{f['segment']:.2f} s"
            + (
                f" = {f['before'][1] / f['before'][0]:.2f}x faster ({f['before'][1]:.2f} s)"
                if "before" in f
                else " (--before to compare)"
            ),
            ">= 1.3x faster than before",
        ),
        ("later iteration, 1024²", f"{f['later']:.1f} ns/px", "(for reference)"),
        ("fit of the interaction strength, 1024²", f"{f['fit']:.0f} ns/px", "(for reference)"),
        ("peak extra memory", f"{f['memory']:.1f} B/px", "<= 100 B/px"),
        (f"stack speed-up, {f['cpus']} threads", f"{f['stack']:.2f}x", "(mixture_model)"),
    ]
    if efficiency:
        for jobs, e in efficiency.items():
            rows.append((f"segment_stack efficiency, {jobs} jobs", f"{e:.2f}", ">= 0.9"))
    else:
        rows.append(("segment_stack efficiency, 2, 4, all jobs", not_run, ">= 0.9"))
    print("\nfigures and their targets")
    width = max(len(r[0]) for r in rows)
    for name, value, target in rows:
        print(f"  {name:<{width}}  {value:>24}  target {target}")
    print(
        f"  (a later iteration moves {LATER_ITERATION_BYTES} B/px, {bound:.1f} ns/px at "
        f"{bandwidth / 1e9:.1f} GB/s single-thread copy bandwidth; moved in the passes'"
    )
    print("   own pattern, many planes at once, the bytes take longer: bench_kernels's traffic")
    print("   floors, which the passes cannot go below whatever their arithmetic)")


# --- the report --------------------------------------------------------------------


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument(
        "--quick", action="store_true", help="skip 2048², fewer repeats and a smaller stack"
    )
    parser.add_argument(
        "--iterations", type=int, default=5, help="outer iterations of every run (default 5)"
    )
    parser.add_argument(
        "--repeats",
        type=int,
        default=5,
        help="runs per figure at most (default 5); the median is shown",
    )
    parser.add_argument(
        "--budget",
        type=float,
        default=3.0,
        help="seconds after which a figure stops repeating (default 3)",
    )
    parser.add_argument(
        "--transcription-2048",
        action="store_true",
        help="also time the transcription at 2048² (slow)",
    )
    parser.add_argument(
        "--large",
        action="store_true",
        help="also one 8000² frame with each start, and segment_stack of 32 frames of "
        "1024² at 1, 2, 4 and all jobs (many minutes and about 7 GB)",
    )
    parser.add_argument(
        "--large-only",
        action="store_true",
        help="run only the 8000² frame of --large (each start on one thread, the image "
        "start on all cores; a few minutes and about 7 GB)",
    )
    parser.add_argument(
        "--case",
        choices=[case[0] for case in LARGE_CASES],
        action="append",
        help="with --large-only, only this run of the 8000² frame (may be given more than "
        "once): fixed, image (one thread each), cores (the image start on all cores) or "
        "first (the image start's set-up and first iteration, one thread)",
    )
    parser.add_argument(
        "--before",
        metavar="PYTHON",
        help="also time a default segment at 1024² with the segmentation package that the "
        "interpreter PYTHON imports (an earlier build), alternating with this one",
    )
    parser.add_argument(
        "--before-rounds", type=int, default=9, help="alternating runs of --before (default 9)"
    )
    parser.add_argument(
        "--real",
        action="store_true",
        help="also time the whole fit of the real BBBC014 frame against the transcription "
        "(about 40 s more)",
    )
    args = parser.parse_args(argv)
    if not 2 <= args.iterations <= 127:
        parser.error("--iterations must be between 2 and 127")
    if args.case and not args.large_only:
        parser.error("--case is for --large-only")
    if args.large_only:
        print(f"machine: {machine_description()}\n")
        started = time.perf_counter()
        print_large_targets(large_frame_times(args.case))
        print(f"\nfinished in {time.perf_counter() - started:.1f} s")
        return

    started = time.perf_counter()
    ref = load_reference_model()
    sides = (256, 1024) if args.quick else (256, 1024, 2048)
    repeats = 2 if args.quick else args.repeats
    n = args.iterations

    print(f"machine: {machine_description()}")
    print(f"every run: {n} outer iterations (checked); figures are medians of repeated runs\n")

    images = {s: synthetic_cells((s, s), seed=s)[0] for s in sides}
    # Warm up: lazy imports, first-call costs of NumPy and scikit-image.
    warm = synthetic_cells((64, 64), seed=0)[0]
    mixture_model(warm, max_iter=2)
    ref.run(warm, max_iter=2)

    figures = {}
    print("time per outer iteration, ns per pixel")
    header = (
        f"{'image':>10} {'':>13} {'iter 1':>9} {'later':>9} {'mean':>9} {'fixed':>9} {'runs':>5}"
    )
    print(header)
    print("-" * len(header))
    for s in sides:
        im = images[s]
        px = im.size
        e = time_engine(im, n, repeats, args.budget)
        e_first = (e["one"] - e["setup"]) / px * 1e9
        e_later = (e["all"] - e["one"]) / (n - 1) / px * 1e9
        e_mean = (e["all"] - e["setup"]) / n / px * 1e9
        print(
            f"{f'{s}²':>10} {'engine':>13} {e_first:9.1f} {e_later:9.1f} {e_mean:9.1f} "
            f"{e['setup'] / px * 1e9:9.1f} {e['runs']:5d}"
        )
        if s == 1024:
            figures["fit"] = e_first - e_later
            figures["later"] = e_later
        if s < 2048 or args.transcription_2048:
            r = time_transcription(ref, im, n, repeats, args.budget)
            r_mean = (r["first"] + (n - 1) * r["later"]) / n / px * 1e9
            if s == 1024:
                figures["ratio_1024"] = r_mean / e_mean
            print(
                f"{'':>10} {'transcription':>13} {r['first'] / px * 1e9:9.1f} "
                f"{r['later'] / px * 1e9:9.1f} {r_mean:9.1f} {r['setup'] / px * 1e9:9.1f} "
                f"{r['runs']:5d}"
            )
            print(
                f"{'':>10} {'ratio':>13} {r['first'] / px * 1e9 / e_first:8.1f}x "
                f"{r['later'] / px * 1e9 / e_later:8.1f}x {r_mean / e_mean:8.1f}x"
            )
        else:
            print(f"{'':>10} {'transcription':>13}   skipped (too slow; --transcription-2048)")
    print("iter 1 includes the fit of the interaction strength B, which later iterations skip;")
    print("mean is over the run's iterations; fixed is the cost of a call outside the iterations")
    print("(nucleus count, allocation, normalisation, labels), per pixel once per call.\n")

    mem_side = 1024 if args.quick else 2048
    per_pixel, method = measure_memory(images[mem_side])
    figures["memory"] = per_pixel
    print(f"peak extra memory: {per_pixel:.1f} bytes per pixel at {mem_side}²")
    print(f"  (one mixture_model call in a fresh process: peak resident size ({method}) minus")
    print("  the resident size before the call. It counts all the call holds at its peak: the")
    print("  engine's working arrays, the label image, and any of the binding's temporaries")
    print("  still alive then; not the input image.)\n")

    cpus = usable_cores()
    thread_counts = sorted({1, min(2, cpus), cpus})
    frame = 256 if args.quick else 512
    count = max(8, 2 * cpus)
    source = images[max(sides)]
    while (source.shape[0] // frame) ** 2 * 2 < count:
        frame //= 2
    stack = make_stack(source, frame, count)
    fps = stack_throughput(stack, thread_counts, n, repeats, args.budget)
    print(
        f"stack of {len(stack)} frames of {frame}², mixture_model without a callable, thread pool"
    )
    print(f"{'threads':>8} {'frames/s':>10} {'speed-up':>9}")
    for t in thread_counts:
        print(f"{t:8d} {fps[t]:10.2f} {fps[t] / fps[1]:8.2f}x")
    figures["stack"] = fps[cpus] / fps[1]
    figures["cpus"] = cpus

    figures["stages"] = kernel_stages()
    if figures["stages"]:
        path, estep, window, estep_floor, window_floor, estep_bytes, window_bytes = figures[
            "stages"
        ]
        print(f"\nstages at 1024² on the {path} path (bench_kernels): E-step {estep:.1f} ns/px,")
        print(f"  window pass {window:.1f} ns/px; compute floors (divisions, square roots and")
        print(
            f"  exponentials a pixel at this machine's cost of each): {estep_floor:.1f} and "
            f"{window_floor:.1f} ns/px;"
        )
        print(
            f"  traffic floors (their reads and writes alone): {estep_bytes:.1f} and "
            f"{window_bytes:.1f} ns/px"
        )
    figures["segment"] = default_segment(images[1024], repeats, args.budget)
    print(f"default segment at 1024²: {figures['segment']:.3f} s (median)")
    if args.before:
        figures["before"] = segment_against(args.before, images[1024], args.before_rounds)
        here, there = figures["before"]
        print(
            f"default segment at 1024², {args.before_rounds} alternating runs: {here:.3f} s here, "
            f"{there:.3f} s with {args.before} ({there / here:.2f}x)"
        )
    if args.large:
        figures["large"] = large_frame_times()
        figures["efficiency"] = stack_efficiency(cpus, max(2, repeats // 2), 4 * args.budget)

    figures["real_asked"] = args.real
    real = real_image() if args.real else None
    if real is not None:
        figures["ratio_real"] = whole_fit_ratio(ref, real)
    print_targets(figures, memory_bandwidth())
    print(f"\nfinished in {time.perf_counter() - started:.1f} s")


if __name__ == "__main__":
    main()
