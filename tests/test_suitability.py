"""Frames the model does not suit are named, with what to try; the sample is not."""

from __future__ import annotations

import warnings

import numpy as np
import pytest

from segmentation import AdviceWarning, segment, segment_stack
from segmentation._suitability import advise, grouped
from segmentation.data import synthetic_cells


def _disc(labels, centre, radius, value):
    rows, columns = np.ogrid[: labels.shape[0], : labels.shape[1]]
    inside = (rows - centre[0]) ** 2 + (columns - centre[1]) ** 2 <= radius**2
    labels[inside] = value


def nuclear_stain_read_as_whole_cell():
    # Nuclei as bright cores ("nucleus") in dimmer rims ("cytoplasm"): most
    # of them have no bright core at all.
    labels = np.zeros((120, 120), np.uint8)
    for index, centre in enumerate([(20, 20), (20, 60), (20, 100), (60, 20), (60, 60), (100, 60)]):
        _disc(labels, centre, 9, 1)
        if index == 0:
            _disc(labels, centre, 3, 2)
    return labels


def whole_cells_without_nuclei():
    # Many small cells, a few with a nucleus, and one large nucleated cell
    # holding most of the foreground.
    labels = np.zeros((160, 160), np.uint8)
    _disc(labels, (80, 80), 45, 1)
    _disc(labels, (80, 80), 8, 2)
    for centre in [(10, 10), (10, 150), (150, 10), (150, 150), (10, 80), (150, 80)]:
        _disc(labels, centre, 5, 1)
    return labels


def nuclear_stain_of_domed_nuclei():
    # Every nucleus has a bright core ("nucleus") in a thin dim rim
    # ("cytoplasm"): each patch holds a nucleus, yet none holds cytoplasm.
    labels = np.zeros((120, 160), np.uint8)
    for row in (20, 60, 100):
        for column in (20, 60, 100, 140):
            _disc(labels, (row, column), 12, 1)
            _disc(labels, (row, column), 8, 2)
    return labels


def merged_clump():
    labels = np.zeros((200, 200), np.uint8)
    for row in range(20, 200, 40):
        for column in range(20, 120, 40):
            _disc(labels, (row, column), 15, 1)
            _disc(labels, (row, column), 5, 2)
    labels[40:160, 140:195] = 2  # one nucleus region the size of a colony
    return labels


@pytest.mark.parametrize(
    ("make", "kind", "words"),
    [
        (nuclear_stain_read_as_whole_cell, "no_nucleus", "--stain nuclear"),
        (whole_cells_without_nuclei, "few_nucleated", "--nuclei-channel"),
        (nuclear_stain_of_domed_nuclei, "thin_rim", "--stain nuclear"),
        (merged_clump, "clump", "times the median nucleus"),
    ],
)
@pytest.mark.parametrize("refined", [False, True])
def test_each_pattern_is_named_with_what_to_try(make, kind, words, refined):
    labels, patches = make(), None
    if refined:
        # Through the refinement of the nuclei, whose patches of foreground
        # the advice then takes.
        from segmentation._refine import refine_with_patches

        grey = (labels.astype(np.uint16) + 1) * 1000
        labels, _, patches = refine_with_patches(grey, labels)
    found = advise(labels, _nuclei_of(labels) if kind == "clump" else None, patches=patches)
    assert [a.kind for a in found] == [kind]
    assert words in found[0].text and "\n" not in found[0].text


def _nuclei_of(labels):
    # The nuclei as objects finds them without cutting touching ones apart.
    from scipy import ndimage

    return ndimage.label(labels == 2, np.ones((3, 3), bool))[0]


def _reaches_by_scipy(numbers, nucleus, window, chosen):
    # Each patch's reach as SciPy's exact distance transforms measure it.
    from scipy import ndimage

    top, left, height, width = window
    numbers = numbers[top : top + height, left : left + width]
    nucleus = nucleus[top : top + height, left : left + width]
    boxes = ndimage.find_objects(numbers, max(chosen))
    reaches = []
    for number in chosen:
        box = tuple(slice(max(s.start - 1, 0), s.stop + 1) for s in boxes[number - 1])
        patch = numbers[box] == number
        core = nucleus[box] & patch
        beyond = ndimage.distance_transform_edt(~core)[patch].max()
        reaches.append(beyond / ndimage.distance_transform_edt(core).max())
    return reaches


def _sample_labels():
    from segmentation import segment

    return segment(synthetic_cells((300, 420), seed=3)[0])


@pytest.mark.parametrize(
    ("make", "window"),
    [
        (nuclear_stain_of_domed_nuclei, (0, 0, 120, 160)),
        (merged_clump, (0, 0, 200, 200)),
        # A window off the arrays' corner, cutting patches at its edges.
        (_sample_labels, (37, 51, 230, 300)),
    ],
)
def test_rim_reaches_are_those_of_exact_distance_transforms(make, window):
    from scipy import ndimage

    from segmentation.segmentation import _rim_reaches

    labels = make()
    numbers = ndimage.label(labels > 0)[0].astype(np.int32)
    nucleus = labels == 2
    top, left, height, width = window
    inner = numbers[top : top + height, left : left + width]
    cut = np.unique(np.concatenate([inner[0], inner[-1], inner[:, 0], inner[:, -1]]))
    chosen = [
        int(n) for n in np.unique(inner) if n and n not in cut and nucleus[numbers == n].any()
    ]
    assert len(chosen) >= 5
    assert _rim_reaches(numbers, nucleus, window, chosen) == _reaches_by_scipy(
        numbers, nucleus, window, chosen
    )


def test_the_labels_alone_name_no_clump():
    # The nucleus class holds touching nuclei as one region on any frame:
    # only the nuclei found from it can say whether they were cut apart.
    assert advise(merged_clump()) == ()


def test_a_nuclear_stain_of_domed_nuclei_is_told_from_its_grey_levels():
    # Nuclei brightest at their centre: the model takes the cores for
    # nucleus and the rims for cytoplasm, and every patch holds a core.
    rng = np.random.default_rng(0)
    rows, columns = np.mgrid[:256, :256]
    image = np.full((256, 256), 10.0)
    for row in range(20, 256, 40):
        for column in range(20, 256, 40):
            squared = ((rows - row) ** 2 + (columns - column) ** 2) / 12**2
            image += np.where(squared <= 1, 120 * (1 - 0.6 * squared), 0)
    image = rng.poisson(image).astype(np.uint16)
    _, report = segment(image, return_report=True)
    assert [a.kind for a in report.advice] == ["thin_rim"]
    assert segment(image, return_report=True, stain="nuclear")[1].advice == ()


def test_a_nuclear_stain_said_so_is_not_told_to_say_it():
    assert advise(nuclear_stain_read_as_whole_cell(), stain="nuclear") == ()


@pytest.mark.parametrize("seed", [0, 1, 2])
def test_the_sample_gets_no_advice(seed):
    image = synthetic_cells(seed=seed)[0]
    for stain in ("whole-cell", "nuclear"):
        _, report = segment(image, return_report=True, stain=stain)
        assert report.advice == (), stain


def test_stacks_say_each_kind_once_with_the_frames_it_concerns():
    clump = advise(merged_clump(), _nuclei_of(merged_clump()))
    bare = advise(nuclear_stain_read_as_whole_cell())
    lines = grouped([clump, (), clump + bare, clump])
    assert len(lines) == 2
    assert lines[0].startswith("frame 0 (and 2 more): one nucleus covers")
    assert lines[1].startswith("frame 2: most of the foreground")
    assert grouped([bare]) == [bare[0].text]


def nuclear_stain_image():
    # A nuclear stain: round nuclei on a dark ground, most of them dim, so
    # that the model takes the dim ones for cytoplasm with no nucleus.
    image = np.full((128, 128), 10.0)
    rows, columns = np.ogrid[:128, :128]
    for index, (row, column) in enumerate(np.ndindex(4, 4)):
        disc = (rows - 16 - 32 * row) ** 2 + (columns - 16 - 32 * column) ** 2 <= 100
        image[disc] = 150 if index % 4 == 0 else 60
    return np.random.default_rng(1).poisson(image).astype(np.uint16)


def test_the_command_line_says_it_on_standard_error(tmp_path, capsys):
    tifffile = pytest.importorskip("tifffile")
    from segmentation.cli import main

    tifffile.imwrite(tmp_path / "nuclei.tif", nuclear_stain_image())
    assert main([str(tmp_path / "nuclei.tif"), str(tmp_path / "l.tif"), "-q"]) == 0
    err = capsys.readouterr().err
    assert "warning:" in err and "--stain nuclear" in err
    assert err.count("--stain nuclear") == 1
    assert (
        main([str(tmp_path / "nuclei.tif"), str(tmp_path / "n.tif"), "-q", "--stain", "nuclear"])
        == 0
    )
    assert "--stain nuclear" not in capsys.readouterr().err


def _segment_zarr(stack, tmp_path, **settings):
    pytest.importorskip("zarr")
    from test_zarr import _write_image

    from segmentation import segment_zarr

    path = _write_image(tmp_path / "plate.zarr", stack[:, None], "tcyx")
    return segment_zarr(path, force=True, **settings)


@pytest.mark.parametrize(
    ("way_in", "first"),
    [
        (lambda stack, tmp_path, **s: segment(stack[0], **s), "most of the foreground"),
        (lambda stack, tmp_path, **s: segment_stack(stack, **s), "frame 0 (and 2 more): "),
        (_segment_zarr, "frame 0 (and 2 more): "),
    ],
    ids=["segment", "segment_stack", "segment_zarr"],
)
def test_python_callers_are_warned_once_a_call_in_their_words(way_in, first, tmp_path):
    # A caller who never reads the report must still hear that a nuclear
    # stain read as whole-cell gives nuclei a biologist would not count.
    stack = np.stack([nuclear_stain_image()] * 3)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        way_in(stack, tmp_path)
    said = [w for w in caught if issubclass(w.category, AdviceWarning)]
    assert len(said) == 1 and str(said[0].message).startswith(first)
    assert 'stain="nuclear"' in str(said[0].message)
    assert said[0].filename == __file__
    with warnings.catch_warnings():
        warnings.simplefilter("error", AdviceWarning)
        way_in(stack, tmp_path, stain="nuclear")
