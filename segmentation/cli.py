"""Command line: segment TIFF or PNG files into background, cytoplasm and nucleus."""

from __future__ import annotations

import argparse
import csv
import io
import math
import os
import sys
import tempfile
import textwrap
import threading
import time
from collections.abc import Iterator, Sequence
from contextlib import contextmanager, suppress
from typing import Any, Callable, NoReturn

import numpy as np

from . import _stack
from ._report import SegmentationReport

# The engine's own default bound on iterations, for the length of the
# iteration bar when --max-iter is not given.
_DEFAULT_MAX_ITER = 100
# Overlays: colour and opacity of the fill of each class, over a grey image.
_COLOURS = {1: (0, 230, 80), 2: (255, 0, 220)}
_FILL_ALPHA = {1: 0.25, 2: 0.35}
# Longest side of a montage; bigger stacks are shown with smaller tiles.
_MONTAGE_SIDE = 4096
_MONTAGE_GAP = 4

_EXAMPLES = """\
examples:
  %(prog)s --demo out/
      segment the built-in synthetic sample; writes out/sample.tif,
      out/labels.tif, out/overlay.png and out/stats.csv and prints the
      pixel accuracy against the sample's truth
  %(prog)s cells.tif labels.tif
      segment one frame or every frame of a stack
  %(prog)s stack.tif labels.tif --blur --jobs 4 --overlay check.png --stats stats.csv
      blur first, use 4 threads, and write a picture and per-frame figures
  %(prog)s cells.png labels.tif --nuc-size 400 --cell-size 3000 --max-iter 50

labels: 0 background, 1 cytoplasm, 2 nucleus. In the overlay the cytoplasm is
green and the nuclei are magenta, over the contrast-stretched image.

exit status: 0 done, 1 the run failed (unreadable or unsupported input, write
error), 2 bad usage (bad option, missing input, output exists without --force).
"""


class UsageError(Exception):
    """A mistake in the command line; exit status 2."""


class RunError(Exception):
    """The run cannot be completed; exit status 1."""


class _Parser(argparse.ArgumentParser):
    def error(self, message: str) -> NoReturn:  # one line, no usage block
        raise UsageError(message)


def _bounded(kind: Callable[[str], Any], low: float = 0, high: float = math.inf) -> Callable:
    """An argparse type: a number from `low` (exclusive when 0) to `high`."""
    name = "an integer" if kind is int else "a number"

    def parse(text: str) -> Any:
        try:
            value = kind(text)
        except ValueError:
            raise argparse.ArgumentTypeError(f"expected {name}, got {text!r}") from None
        # Compared as written, not with a tiny lower bound: once the engine
        # is loaded, subnormal floats count as zero on this thread.
        too_low = value <= 0 if low == 0 else value < low
        if too_low or value > high or not math.isfinite(value):
            if high < math.inf:
                raise argparse.ArgumentTypeError(f"must be between {low} and {high}, got {text}")
            raise argparse.ArgumentTypeError(f"must be positive, got {text}")
        return value

    parse.__name__ = "integer" if kind is int else "number"
    return parse


def build_parser(prog: str | None = None) -> argparse.ArgumentParser:
    """Return the argument parser of the command line."""
    parser = _Parser(
        prog=prog,
        description=textwrap.fill(
            "Segment fluorescence images of cells into background (0), cytoplasm (1) "
            "and nucleus (2) with a spatial Student's t mixture model. INPUT is a 2-D "
            "frame or a 3-D stack (frames, rows, columns), TIFF or PNG, uint8 or uint16; "
            "OUTPUT is a uint8 label TIFF with the same number of frames.",
            width=79,
        ),
        epilog=_EXAMPLES,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("input", nargs="?", metavar="INPUT", help="image to segment")
    parser.add_argument("output", nargs="?", metavar="OUTPUT", help="label TIFF to write")
    parser.add_argument(
        "--demo",
        metavar="DIR",
        help="segment the built-in sample and write labels, overlay and stats into DIR",
    )
    model = parser.add_argument_group("model settings (default: the engine's)")
    model.add_argument("--blur", action="store_true", help="blur every frame (sigma 2) first")
    model.add_argument(
        "--no-clip",
        action="store_true",
        help="do not clip isolated extreme pixels first (the plain model's labels)",
    )
    model.add_argument(
        "--max-iter",
        type=_bounded(int, 1, _stack.MAX_ITER_LIMIT),
        metavar="N",
        help="at most N iterations per frame, 1 to 127 (default 100)",
    )
    model.add_argument(
        "--nuc-size",
        type=_bounded(int),
        metavar="PX",
        help="expected area of one nucleus in pixels (default 210)",
    )
    model.add_argument(
        "--cell-size",
        type=_bounded(int),
        metavar="PX",
        help="expected cytoplasm area of one cell in pixels (default 1900)",
    )
    model.add_argument(
        "--var",
        type=_bounded(float),
        metavar="V",
        help="initial squared scale of the sub-distributions (default 1e8)",
    )
    model.add_argument(
        "--learning-rate",
        type=_bounded(float),
        metavar="R",
        help="step factor of the interaction strength fit (default 1e-6)",
    )
    out = parser.add_argument_group("outputs and running")
    out.add_argument(
        "--overlay",
        metavar="FILE.png",
        help="draw the labels over the image (a montage for stacks)",
    )
    out.add_argument(
        "--stats",
        metavar="FILE.csv",
        help="per frame: nuclei, area fraction of each class, and how the fit ended",
    )
    out.add_argument(
        "--jobs",
        "-j",
        type=_bounded(int),
        metavar="N",
        help=f"frames segmented at once (default: all {_stack.usable_cores()} usable cores)",
    )
    out.add_argument("--force", "-f", action="store_true", help="overwrite existing outputs")
    out.add_argument("--quiet", "-q", action="store_true", help="no progress bars and no summary")
    return parser


# Reading ------------------------------------------------------------------


def _as_uint16(image: np.ndarray, path: str) -> np.ndarray:
    if image.dtype.kind == "u" and image.dtype.itemsize == 1:
        return image.astype(np.uint16)
    if image.dtype.kind == "u" and image.dtype.itemsize == 2:
        return image.astype(np.uint16, copy=False)  # native byte order
    raise RunError(f"{path}: unsupported dtype {image.dtype}; only uint8 and uint16 images work")


def _read_tiff(path: str) -> np.ndarray:
    import tifffile

    with tifffile.TiffFile(path) as tif:
        series = tif.series[0]
        image, axes = series.asarray(), series.axes
    if len(axes) != image.ndim:
        axes = "Q" * (image.ndim - 2) + "YX"
    # Drop length-1 axes (a single time point, a single channel) but keep
    # the frame's own rows and columns.
    keep = [i for i, (a, n) in enumerate(zip(axes, image.shape)) if n > 1 or a in "YX"]
    image = image.reshape([image.shape[i] for i in keep])
    axes = "".join(axes[i] for i in keep)
    if "S" in axes or "C" in axes:
        raise RunError(
            f"{path}: has {image.shape[axes.find('S') if 'S' in axes else axes.find('C')]} "
            f"colour or channel samples per pixel (axes {axes}); save a single channel"
        )
    return image


def _read_png(path: str) -> np.ndarray:
    from PIL import Image

    with Image.open(path) as png:
        mode = png.mode
        if mode not in ("L", "I", "I;16", "I;16L", "I;16B"):
            raise RunError(f"{path}: PNG mode {mode!r} is not greyscale; save a single channel")
        image = np.array(png)
    if mode == "I":
        # Older Pillow opens 16-bit greyscale PNG as 32-bit integers.
        if image.size and (image.min() < 0 or image.max() > 65535):
            raise RunError(f"{path}: values outside the 16-bit range")
        image = image.astype(np.uint16)
    return image


def read_image(path: str) -> np.ndarray:
    """Read a 2-D frame or a 3-D stack as uint16 (8-bit widened by value)."""
    suffix = os.path.splitext(path)[1].lower()
    # Anything but PNG is tried as TIFF, whatever its suffix says.
    kind, reader = ("PNG", _read_png) if suffix == ".png" else ("TIFF", _read_tiff)
    try:
        image = reader(path)
    except RunError:
        raise
    except Exception as error:  # a corrupt or foreign file; the reader's words
        raise RunError(f"{path}: cannot read it as {kind}: {error}") from None
    if image.ndim not in (2, 3):
        raise RunError(f"{path}: expected a 2-D frame or a 3-D stack, got shape {image.shape}")
    if 0 in image.shape:
        raise RunError(f"{path}: the image is empty, shape {image.shape}")
    return _as_uint16(image, path)


# Writing ------------------------------------------------------------------


def _umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


@contextmanager
def atomic_output(path: str) -> Iterator[str]:
    """Give a temporary path beside `path` that replaces `path` on success.

    A failure or Ctrl-C inside the block removes the temporary file, so
    `path` is either the complete new file or what it was before.
    """
    directory, name = os.path.split(os.path.abspath(path))
    fd, temporary = tempfile.mkstemp(prefix=f".{name}.", suffix=".part", dir=directory)
    os.close(fd)
    try:
        # mkstemp makes private files; the result should look like any other.
        os.chmod(temporary, 0o666 & ~_umask())
        yield temporary
        with open(temporary, "rb+") as file:
            os.fsync(file.fileno())
        os.replace(temporary, path)
    except BaseException:
        with suppress(OSError):
            os.unlink(temporary)
        raise


def write_labels(path: str, labels: np.ndarray) -> None:
    import tifffile

    with atomic_output(path) as temporary:
        tifffile.imwrite(temporary, labels, photometric="minisblack", compression="zlib")


def _stretch(frame: np.ndarray) -> np.ndarray:
    """Grey levels 0-255 spanning the 0.5th to the 99.5th percentile."""
    low, high = np.percentile(frame, (0.5, 99.5))
    if high <= low:
        high = low + 1
    scaled = (frame.astype(np.float32) - low) * (255 / (high - low))
    return np.clip(scaled, 0, 255)


def render_overlay(image: np.ndarray, labels: np.ndarray) -> np.ndarray:
    """RGB picture of one frame: class colours and outlines over the grey image."""
    from skimage.segmentation import find_boundaries

    grey = _stretch(image)
    rgb = np.repeat(grey[..., None], 3, axis=2)
    for label, colour in _COLOURS.items():
        mask = labels == label
        alpha = _FILL_ALPHA[label]
        rgb[mask] = (1 - alpha) * rgb[mask] + alpha * np.asarray(colour, np.float32)
        rgb[find_boundaries(mask, mode="inner")] = colour
    return rgb.round().astype(np.uint8)


def overlay_picture(images: np.ndarray, labels: np.ndarray):
    """One overlay for a frame, or a montage with numbered tiles for a stack."""
    from PIL import Image, ImageDraw, ImageFont

    if images.shape[0] == 1:
        return Image.fromarray(render_overlay(images[0], labels[0]))
    count, rows, cols = images.shape
    across = math.ceil(math.sqrt(count))
    down = math.ceil(count / across)
    scale = min(
        1.0, _MONTAGE_SIDE / max(across * (cols + _MONTAGE_GAP), down * (rows + _MONTAGE_GAP))
    )
    tile_rows, tile_cols = max(1, round(rows * scale)), max(1, round(cols * scale))
    montage = Image.new(
        "RGB",
        (
            across * tile_cols + (across - 1) * _MONTAGE_GAP,
            down * tile_rows + (down - 1) * _MONTAGE_GAP,
        ),
        (255, 255, 255),
    )
    draw = ImageDraw.Draw(montage)
    try:  # a scalable font needs Pillow 10.1 and FreeType
        font = ImageFont.load_default(size=max(10, tile_rows // 16))
    except (TypeError, ImportError, OSError):
        font = ImageFont.load_default()
    for index in range(count):
        tile = Image.fromarray(render_overlay(images[index], labels[index]))
        if scale < 1:
            tile = tile.resize((tile_cols, tile_rows), Image.Resampling.BOX)
        left = (index % across) * (tile_cols + _MONTAGE_GAP)
        top = (index // across) * (tile_rows + _MONTAGE_GAP)
        montage.paste(tile, (left, top))
        draw.text(
            (left + 3, top + 2),
            str(index),
            fill=(255, 255, 0),
            font=font,
            stroke_width=1,
            stroke_fill=(0, 0, 0),
        )
    return montage


def write_overlay(path: str, images: np.ndarray, labels: np.ndarray) -> None:
    picture = overlay_picture(images, labels)
    with atomic_output(path) as temporary:
        picture.save(temporary, format="PNG", optimize=True)


def frame_stats(labels: np.ndarray, reports: Sequence[SegmentationReport]) -> list[dict[str, Any]]:
    """Per frame: nucleus count, area fraction of each class, and how the fit ended.

    Nuclei are counted as 8-connected regions of nucleus pixels.
    """
    from skimage.measure import label

    rows = []
    for index, frame in enumerate(labels):
        fractions = np.bincount(frame.ravel(), minlength=3)[:3] / frame.size
        report = reports[index]
        rows.append(
            {
                "frame": index,
                "nuclei": int(label(frame == 2, connectivity=2).max()),
                "background_fraction": f"{fractions[0]:.6f}",
                "cytoplasm_fraction": f"{fractions[1]:.6f}",
                "nucleus_fraction": f"{fractions[2]:.6f}",
                "iterations": report.iterations,
                "stop": report.stop,
                "log_likelihood": f"{report.log_likelihood:.6f}",
                "interaction_strength": f"{report.interaction_strength:.6f}",
            }
        )
    return rows


_CLASS_NAMES = ("background", "cytoplasm", "nucleus")


def frame_warning(index: int, labels: np.ndarray, report: SegmentationReport) -> str | None:
    """One line on a frame whose labels need a look, or None."""
    if report.stop == "constant":
        return f"frame {index}: the frame is constant; every label is 0 (background)"
    if report.nan_pixels:
        return (
            f"frame {index}: the fit broke down in iteration {report.iterations}; "
            "its labels are not reliable"
        )
    if report.stop == "breakdown":  # a NaN log-likelihood, the posteriors still numbers
        return (
            f"frame {index}: the fit broke down in iteration {report.iterations}; "
            "its labels may not be reliable"
        )
    present = np.flatnonzero(np.bincount(labels.ravel(), minlength=3))
    if present.size == 1:
        return (
            f"frame {index}: every pixel is labelled {_CLASS_NAMES[present[0]]}; "
            "check that the image suits the model"
        )
    return None


def write_stats(path: str, rows: list[dict[str, Any]]) -> None:
    text = io.StringIO()
    writer = csv.DictWriter(
        text, fieldnames=list(rows[0]) if rows else ["frame"], lineterminator="\n"
    )
    writer.writeheader()
    writer.writerows(rows)
    with atomic_output(path) as temporary, open(temporary, "w", newline="") as file:
        file.write(text.getvalue())


# Running ------------------------------------------------------------------


def _check_outputs(outputs: dict[str, str], force: bool, input_path: str | None) -> None:
    seen: dict[str, str] = {}
    for role, path in outputs.items():
        real = os.path.realpath(path)
        if real in seen:
            raise UsageError(f"{seen[real]} and {role} are the same file: {path}")
        if input_path is not None and real == os.path.realpath(input_path):
            raise UsageError(f"{role} {path} would overwrite the input")
        seen[real] = role
        directory = os.path.dirname(os.path.abspath(path))
        if not os.path.isdir(directory):
            raise UsageError(f"{role} {path}: directory {directory} does not exist")
        if os.path.isdir(path):
            raise UsageError(f"{role} {path} is a directory")
        if os.path.lexists(path) and not force:
            raise UsageError(f"{path} exists; use --force to overwrite it")


def _check_suffix(path: str | None, role: str, suffixes: tuple[str, ...]) -> None:
    if path is not None and not path.lower().endswith(suffixes):
        raise UsageError(f"{role} {path} must end in {' or '.join(suffixes)}")


def segment(
    images: np.ndarray,
    jobs: int,
    options: dict[str, Any],
    *,
    blur: bool = False,
    clip: bool = True,
    quiet: bool = False,
) -> tuple[np.ndarray, list[SegmentationReport]]:
    """Segment a stack; return the labels and the engine's report per frame.

    A stack runs its frames in parallel, with a bar over the frames. A
    single frame shows a bar over its iterations, fed by the engine's
    progress callable (which keeps the interpreter lock, harmless with one
    frame).
    """
    from tqdm.auto import tqdm  # type: ignore[import-untyped]

    prepare: Callable[[np.ndarray], np.ndarray] | None = None
    if blur:
        from .segmentation import blur_frame

        prepare = blur_frame
    disable = True if quiet else None  # None: bars only on a terminal
    single = images.shape[0] == 1

    if single:
        bar = tqdm(
            total=options.get("max_iter", _DEFAULT_MAX_ITER),
            desc="iterations",
            unit="it",
            disable=disable,
            leave=False,
        )
    else:
        bar = tqdm(total=images.shape[0], desc="segmenting", unit="frame", disable=disable)

    def counter(index: int) -> Callable[[np.ndarray], None]:
        def step(posteriors: np.ndarray) -> None:
            bar.update()

        return step

    with bar:
        return _stack.run_frames(
            images,
            jobs,
            options,
            clip=clip,
            prepare=prepare,
            iteration_callback=counter if single and bar.disable is not True else None,
            frame_done=None if single else (lambda index: bar.update()),
        )


def _run(args: argparse.Namespace, prog: str = "segment-cells") -> int:
    say = (lambda *a: None) if args.quiet else print
    if args.demo is not None:
        if args.input is not None or args.output is not None:
            raise UsageError("--demo takes no INPUT or OUTPUT")
        if args.overlay or args.stats:
            raise UsageError("--demo writes its own overlay and stats; drop --overlay/--stats")
        os.makedirs(args.demo, exist_ok=True)
        join = os.path.join
        sample = join(args.demo, "sample.tif")
        args.output = join(args.demo, "labels.tif")
        args.overlay = join(args.demo, "overlay.png")
        args.stats = join(args.demo, "stats.csv")
        outputs = {
            "sample": sample,
            "OUTPUT": args.output,
            "--overlay": args.overlay,
            "--stats": args.stats,
        }
    else:
        if args.input is None or args.output is None:
            raise UsageError("give INPUT and OUTPUT, or --demo DIR")
        if not os.path.isfile(args.input):
            raise UsageError(f"{args.input}: no such file")
        _check_suffix(args.output, "OUTPUT", (".tif", ".tiff"))
        outputs = {"OUTPUT": args.output}
        if args.overlay:
            outputs["--overlay"] = args.overlay
        if args.stats:
            outputs["--stats"] = args.stats
    _check_suffix(args.overlay, "--overlay", (".png",))
    _check_outputs(outputs, args.force, args.input)

    options = _stack.check_options(
        {name: getattr(args, name) for name in _stack.OPTIONS if name != "debug"}
    )
    jobs = args.jobs or _stack.usable_cores()

    if args.demo is not None:
        from .data import synthetic_cells

        image, truth = synthetic_cells()
    else:
        image = read_image(str(args.input))
    stack = image if image.ndim == 3 else image[None]

    started = time.perf_counter()
    labels, reports = segment(
        stack, jobs, options, blur=args.blur, clip=not args.no_clip, quiet=args.quiet
    )
    elapsed = time.perf_counter() - started
    frames = stack.shape[0]
    say(
        f"segmented {frames} frame{'s' * (frames != 1)} of {stack.shape[1]}x{stack.shape[2]} "
        f"in {elapsed:.1f} s"
    )

    # Shown even with --quiet: these frames need a look.
    for index, report in enumerate(reports):
        line = frame_warning(index, labels[index], report)
        if line is not None:
            print(f"{prog}: warning: {line}", file=sys.stderr)

    if args.demo is not None:
        # Written with the other outputs, so that a failed run leaves none.
        import tifffile

        with atomic_output(sample) as temporary:
            tifffile.imwrite(temporary, image, photometric="minisblack")
        say(f"wrote {sample}")
    write_labels(args.output, labels if image.ndim == 3 else labels[0])
    say(f"wrote {args.output}")
    if args.overlay:
        write_overlay(args.overlay, stack, labels)
        say(f"wrote {args.overlay}")
    if args.stats:
        write_stats(args.stats, frame_stats(labels, reports))
        say(f"wrote {args.stats}")
    if args.demo is not None:
        accuracy = np.mean(labels[0] == truth)
        # The figure is the point of the demo, so it is printed even with --quiet.
        print(f"pixel accuracy against the sample's truth: {100 * accuracy:.1f}%")
    return 0


def main(argv: Sequence[str] | None = None, prog: str | None = None) -> int:
    """Run the command line with `argv` (default: ``sys.argv[1:]``); return the exit status."""
    parser = build_parser(prog)
    name = parser.prog
    try:
        args = parser.parse_args(argv)
        return _run(args, name)
    except UsageError as error:
        print(f"{name}: error: {error} (see --help)", file=sys.stderr)
        return 2
    except (RunError, OSError, MemoryError) as error:
        message = str(error) or type(error).__name__
        if isinstance(error, MemoryError):
            message = "out of memory" + (f": {error}" if str(error) else "")
        print(f"{name}: error: {message}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print(f"{name}: interrupted; no output was left half-written", file=sys.stderr)
        if threading.active_count() > 1:
            # A frame in the engine cannot be stopped, and the interpreter
            # would wait for its thread before exiting. Every output is
            # written through a temporary file that is already removed.
            sys.stdout.flush()
            sys.stderr.flush()
            os._exit(130)
        return 130
