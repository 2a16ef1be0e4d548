"""Whether a frame's classes look like cells the model suits, said in the user's words.

The model always finds three grey-level bands, so a frame it does not suit
still gets labels that look plausible at a glance: a nuclear stain alone
comes out with its nuclei as "cytoplasm", a whole-cell stain without a
visible nucleus as cells with no nucleus. These checks look at the classes
(and the objects, when they were found) for the patterns such frames leave,
and say what to try. They cost a labelling of the frame and the distance
maps of a few of its patches, well under the fit's time.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np

from ._counting import bincount
from ._shared.classes import Classes

__all__ = ["Advice", "AdviceWarning", "advise", "grouped"]

# Most of the foreground in patches without any nucleus: on the sample no
# patch lacks one; on nuclear stains read as whole-cell (the DSB 2018 frame,
# HT29 Hoechst) 56% and 82% of the foreground does, and on a whole-cell stain
# with dim cells (BBBC014) 8%.
_NO_NUCLEUS_SHARE = 0.5
# Fewer than half of the foreground objects hold a nucleus: every one does
# on the sample, three in four on BBBC014; 16-36% on nuclear stains and on a
# whole-cell stain whose nuclei do not stand out (HT29 actin).
_NUCLEATED_OBJECTS = 0.5
# A nucleus this many times the median nucleus is a clump, not a nucleus:
# a single large nucleus seldom reaches three times the median, and merged
# colonies reach twenty.
_CLUMP_FACTOR = 8.0
# The size rules need this many nuclei for a median to mean something.
_MIN_NUCLEI = 5
# Objects smaller than this (pixels) are specks, not cells or nuclei.
_MIN_OBJECT = 30
# The cytoplasm reaches less than this many radii of the thickest nucleus
# beyond the nuclei of its patch: the "cytoplasm" is the dim rim of nuclei
# whose bright cores alone came out as nucleus. A nuclear stain of domed
# nuclei gives about 0.6; whole-cell stains 2.3 (BBBC014), 3.0 (the sample)
# and more.
_THIN_RIM = 1.0
# The rims are measured in a window of the frame's centre this wide, on at
# most this many patches, so that the check costs the same on any frame.
_RIM_WINDOW = 1024
_RIM_PATCHES = 9

_TRY_CHANNELS = (
    'if this channel shows nuclei only, say so with stain="nuclear" (--stain nuclear); '
    "if the nuclei are stained in another channel, find them there with "
    "segment_channels (--nuclei-channel N)"
)


class AdviceWarning(UserWarning):
    """The labels of a frame look like a stain or a scene the model does not suit.

    Said by :func:`segmentation.segment`, :func:`segmentation.segment_stack`
    and :func:`segmentation.segment_zarr`, with what to try, once for each
    kind of advice in a call; the report's ``advice`` holds it too. The
    labels are returned all the same. Silence it with
    ``warnings.simplefilter("ignore", segmentation.AdviceWarning)``.
    """


@dataclass(frozen=True)
class Advice:
    """One thing about a frame's labels that a biologist should look at.

    Attributes
    ----------
    kind : str
        ``"no_nucleus"``, ``"few_nucleated"``, ``"thin_rim"`` or ``"clump"``:
        which check it is.
    text : str
        What was seen and what to try, in one line.
    """

    kind: str
    text: str


def advise(
    labels: np.ndarray,
    nuclei: np.ndarray | None = None,
    stain: str = "whole-cell",
    patches: tuple[np.ndarray, int] | tuple[np.ndarray, int, np.ndarray] | None = None,
    threads: int = 1,
) -> tuple[Advice, ...]:
    """What in `labels` (and the `nuclei` found from them) suggests the frame does not suit.

    With a nuclear stain the foreground is the nuclei, so only the size of
    the nuclei is checked; without `nuclei` (the labels alone), it is not,
    as the nucleus class holds touching nuclei as one region until the
    objects cut them apart. `patches`, when given, are the side-connected
    patches of the foreground of `labels` as ``scipy.ndimage.label`` numbers
    them (an int32 frame and their count),
    and, as a third item, the pixels of each (`bincount` of the frame)
    when they are known already. The labellings run on `threads` threads,
    which change nothing of the advice.
    """
    from ._label import label

    foreground = labels > Classes.BACKGROUND
    total = int(np.count_nonzero(foreground))
    if total == 0:
        return ()
    found: list[Advice] = []
    if stain != "nuclear":
        nucleus = labels == Classes.NUCLEUS
        # The side-connected patches of foreground.
        if patches is None:
            numbers, count = label(foreground, threads=threads)
            sizes = None
        else:
            numbers, count, *known = patches
            sizes = known[0] if known else None
        if sizes is None:
            sizes = bincount(numbers, count + 1)
        held = np.zeros(count + 1, bool)
        held[numbers[nucleus]] = True
        held[0] = False
        bare = int(sizes[1:][~held[1:]].sum())
        objects = np.flatnonzero(sizes >= _MIN_OBJECT)
        objects = objects[objects > 0]
        nucleated = int(np.count_nonzero(held[objects]))
        if bare > _NO_NUCLEUS_SHARE * total:
            found.append(
                Advice(
                    "no_nucleus",
                    f"most of the foreground ({100 * bare / total:.0f}%) holds no nucleus; "
                    + _TRY_CHANNELS,
                )
            )
        elif objects.size and nucleated < _NUCLEATED_OBJECTS * objects.size:
            found.append(
                Advice(
                    "few_nucleated",
                    f"only {nucleated} of {objects.size} foreground objects hold a nucleus; "
                    + _TRY_CHANNELS,
                )
            )
        else:
            reach = _rim_reach(numbers, held, sizes, nucleus)
            if reach is not None and reach < _THIN_RIM:
                found.append(
                    Advice(
                        "thin_rim",
                        f"the cytoplasm is a thin rim around each nucleus (it reaches "
                        f"{reach:.1f} nucleus radii beyond it), as the dim edge of nuclei "
                        "whose bright cores alone were taken for nucleus; " + _TRY_CHANNELS,
                    )
                )
    if nuclei is None:
        # Touching nuclei are one region of the nucleus class by nature; it
        # is the objects that cut them apart, so only they can be a clump.
        return tuple(found)
    areas = bincount(nuclei)[1:]
    areas = areas[areas >= _MIN_OBJECT]
    if areas.size >= _MIN_NUCLEI:
        median, largest = float(np.median(areas)), int(areas.max())
        if largest > _CLUMP_FACTOR * median:
            found.append(
                Advice(
                    "clump",
                    f"one nucleus covers {largest} pixels, {largest / median:.0f} times the "
                    "median nucleus: touching nuclei may be merged into one; look at the "
                    "overlay, and if nuclei touch in clumps, find them in a nuclear stain "
                    "with segment_channels (--nuclei-channel N)",
                )
            )
    return tuple(found)


def _rim_reach(
    numbers: np.ndarray, held: np.ndarray, sizes: np.ndarray, nucleus: np.ndarray
) -> float | None:
    """How far the cytoplasm reaches beyond the nuclei, in radii of the nuclei.

    `numbers` are the patches of foreground, `held` whether each holds a
    nucleus, `sizes` their pixels and `nucleus` the nucleus class. For
    patches of nucleus and cytoplasm of about the median size inside a window of the
    frame's centre, the farthest pixel from its nuclei over the inscribed
    radius of its thickest nucleus; the median of the patches, or None
    with fewer than a few of them.
    """
    from .segmentation import _rim_reaches

    rows, columns = numbers.shape
    top = max((rows - _RIM_WINDOW) // 2, 0)
    left = max((columns - _RIM_WINDOW) // 2, 0)
    window = (slice(top, top + _RIM_WINDOW), slice(left, left + _RIM_WINDOW))
    whole, within = numbers, nucleus
    numbers, nucleus = numbers[window], nucleus[window]
    inside = np.zeros(held.size, bool)
    inside[numbers] = True
    # A patch the window cuts is not measured: its far side may be outside.
    for edge in (numbers[0], numbers[-1], numbers[:, 0], numbers[:, -1]):
        inside[edge] = False
    # Only patches with cytoplasm beside their nuclei say how far it reaches.
    cores = bincount(numbers[nucleus], held.size)
    inside &= held & (sizes >= _MIN_OBJECT) & (cores < sizes)
    inside[0] = False
    chosen = np.flatnonzero(inside)
    if chosen.size < _MIN_NUCLEI:
        return None
    # The patches nearest the median size: single cells more than clumps,
    # and a bounded cost.
    order = np.argsort(np.abs(sizes[chosen] - np.median(sizes[chosen])), kind="stable")
    chosen = np.sort(chosen[order[:_RIM_PATCHES]])
    # Within each patch's box, one pixel wider: the farthest pixel of the
    # patch from its nuclei over the radius of the thickest nucleus, as
    # exact Euclidean distance transforms give them. One call, which lets
    # other frames' threads run while it measures.
    height, width = numbers.shape
    reaches = _rim_reaches(
        np.ascontiguousarray(whole, np.int32),
        np.ascontiguousarray(within, bool),
        (top, left, height, width),
        chosen.tolist(),
    )
    return float(np.median(reaches))


def grouped(advice: list[tuple[Advice, ...]]) -> list[str]:
    """The lines of the advice of every frame of a stack: each kind once.

    A kind is said for the first frame it concerns, with how many more it
    concerns, so that a long stack of frames alike gets one line and not
    one per frame. A single frame's lines name no frame.
    """
    frames: dict[str, list[int]] = {}
    first: dict[str, Advice] = {}
    for index, found in enumerate(advice):
        for item in found:
            frames.setdefault(item.kind, []).append(index)
            first.setdefault(item.kind, item)
    lines = []
    for kind, where in frames.items():
        if len(advice) == 1:
            lines.append(first[kind].text)
            continue
        more = f" (and {len(where) - 1} more)" if len(where) > 1 else ""
        lines.append(f"frame {where[0]}{more}: {first[kind].text}")
    return lines
