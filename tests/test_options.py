"""The table of settings agrees with the native binding and with the functions."""

import inspect
import re

import numpy as np
import pytest

from segmentation import RunSettings, segment, segment_stack
from segmentation import _settings as _options
from segmentation import segmentation as native
from segmentation.data import synthetic_cells

MODEL_ROWS = [_options.BY_NAME[name] for name in _options.MODEL]


def documented():
    """Names and defaults of the settings, as mixture_model's docstring lists them."""
    found = re.findall(r":param (\w+): .*?default: (\S+)", native.mixture_model.__doc__)
    return {name: value for name, value in found}


def test_table_lists_the_bindings_settings_in_order_with_its_defaults():
    doc = documented()
    assert tuple(doc) == _options.MODEL
    for setting in MODEL_ROWS:
        text = doc[setting.name]
        expected = text == "True" if setting.kind is bool else setting.kind(float(text))
        assert setting.default == expected, setting.name


def test_binding_takes_every_setting_and_refuses_others():
    frame = np.zeros((4, 4), np.uint16)
    with pytest.raises(TypeError, match="unexpected keyword argument 'colour'"):
        native._segment(frame, colour=1)
    for name in _options.MODEL:
        if name == "debug":
            continue
        # A keyword the binding knows fails in its conversion, not its lookup.
        with pytest.raises(TypeError) as caught:
            native._segment(frame, **{name: object()})
        assert "unexpected keyword" not in str(caught.value)


def test_the_engine_applies_the_tables_defaults():
    image = synthetic_cells((96, 96), seed=2)[0]
    given = {n: _options.DEFAULTS[n] for n in _options.MODEL if n != "debug"}
    plain_labels, plain = native._segment(image)
    labels, report = native._segment(image, **given)
    np.testing.assert_array_equal(labels, plain_labels)
    plain.pop("seconds"), report.pop("seconds")
    assert report == plain


def ways_in():
    """Each function that takes settings, with the name of its row of LAYERS."""
    from segmentation import run_batch, segment_zarr
    from segmentation._dask import segment_dask

    return [
        (segment, "segment"),
        (segment_stack, "segment_stack"),
        (segment_dask, "segment_dask"),
        (segment_zarr, "segment_zarr"),
        (run_batch, None),
    ]


@pytest.mark.parametrize(("function", "caller"), ways_in()[:4])
def test_functions_spell_out_the_settings_with_the_tables_defaults(function, caller):
    parameters = inspect.signature(function).parameters
    taken = [s for s in _options.SETTINGS if s.layer in _options.LAYERS[caller]]
    for setting in taken:
        parameter = parameters[setting.name]
        assert parameter.kind is inspect.Parameter.KEYWORD_ONLY
        assert parameter.default == setting.default
    assert "settings" not in parameters
    others = {s.name for s in _options.SETTINGS} - {s.name for s in taken}
    assert not others & set(parameters)


@pytest.mark.parametrize(("function", "caller"), ways_in()[:4])
def test_functions_document_every_setting_they_take(function, caller):
    doc = inspect.getdoc(function)
    parameters = doc[doc.index("Parameters\n") : doc.index("Returns\n")]
    assert "{settings}" not in doc
    for setting in _options.SETTINGS:
        kind = setting.kind.__name__
        if setting.choices:
            kind = "{" + ", ".join(map(repr, setting.choices)) + "}"
        entry = f"\n{setting.name} : {kind}, optional\n    "
        expected = int(setting.layer in _options.LAYERS[caller])
        assert parameters.count(entry) == expected, setting.name


@pytest.mark.parametrize(
    ("name", "value", "error", "match"),
    [
        ("max_iter", 128, ValueError, "max_iter must be between 1 and 127, got 128"),
        ("nuc_size", 0, ValueError, "nuc_size must be between 1"),
        ("cell_size", 3.0, TypeError, "cell_size must be an integer"),
        ("var", float("inf"), ValueError, "var must be a positive finite number"),
        ("learning_rate", "1e-6", TypeError, "learning_rate must be a real number"),
        # bool("no") is True: a word would turn on what it means to turn off.
        ("refine_nuclei", "no", TypeError, "refine_nuclei must be True or False, got 'no'"),
        ("blur", 2, TypeError, "blur must be True or False, got 2"),
        # The fit counts a subnormal as zero.
        ("var", 1e-310, ValueError, "var must be a positive finite number"),
    ],
)
def test_one_checker_for_functions_and_command_line(name, value, error, match):
    setting = _options.BY_NAME[name]
    with pytest.raises(error, match=match):
        setting.check(value)
    with pytest.raises(error, match=match):
        segment(np.ones((4, 4), np.uint16), **{name: value})
    if error is ValueError:  # the command line says the same, without the name
        with pytest.raises(ValueError, match=match.split(" ", 1)[1]):
            setting.parse(str(value))


@pytest.mark.parametrize(
    ("way_in", "keyword", "value", "match"),
    [
        ("segment", "objects", "no", "objects must be True, False or a dict"),
        ("segment", "return_report", "yes", "return_report must be True or False"),
        ("segment_stack", "objects", None, "objects must be True, False or a dict"),
        ("segment_stack", "progress", "no", "progress must be True or False"),
    ],
)
def test_what_is_returned_is_asked_for_plainly(way_in, keyword, value, match):
    # bool("no") is True: a caller unpacking the labels alone would get a tuple.
    import segmentation

    frames = np.ones((2, 8, 8), np.uint16)
    call = getattr(segmentation, way_in)
    with pytest.raises(TypeError, match=match):
        call(frames[0] if way_in == "segment" else frames, **{keyword: value})


def test_defaults_and_none_are_left_to_the_engine():
    def engine(values):
        return RunSettings.checked(values).engine_options()

    assert engine({"max_iter": 100, "var": None, "debug": False, "blur": True}) == {}
    assert engine({"max_iter": 7, "debug": True, "start": "fixed"}) == {
        "max_iter": 7,
        "debug": True,
    }


@pytest.mark.parametrize(
    ("caller", "values", "error", "match"),
    [
        (
            "segment",
            {"jobs": 2},
            TypeError,
            r"segment\(\) got an unexpected keyword argument 'jobs'",
        ),
        (
            "segment",
            {"colour": 1, "level": 2},
            TypeError,
            "unexpected keyword arguments 'colour', 'level'",
        ),
        ("segment_stack", {"jobs": 0}, ValueError, "jobs must be positive, got 0"),
        ("run_batch", {"channel": -1}, ValueError, "channel must be 0 or more, got -1"),
        ("run_batch", {"level": True}, TypeError, "level must be an integer"),
        (
            "widget",
            {"start": 3},
            TypeError,
            "start must be one of 'image', 'fixed', 'mixture', 'auto', got 3",
        ),
    ],
)
def test_the_record_takes_what_each_way_in_offers(caller, values, error, match):
    with pytest.raises(error, match=match):
        RunSettings.checked(values, caller=caller)


def test_the_record_and_its_provenance():
    run = RunSettings.checked({"max_iter": 7, "blur": 1, "channel": 2, "jobs": 3}, "run_batch")
    assert (run.max_iter, run.blur, run.channel, run.jobs) == (7, True, 2, 3)
    assert RunSettings.checked(run) is run
    assert run.replace(max_iter=None).max_iter == 100
    with pytest.raises(ValueError, match="max_iter"):
        run.replace(max_iter=500)
    provenance = run.provenance()
    # Every recorded row, in the table's order; the speed of a run is not recorded.
    recorded = [s.name for s in _options.SETTINGS if s.recorded]
    assert list(provenance["settings"]) == recorded and "jobs" not in recorded
    assert provenance["settings"]["channel"] == 2 and provenance["version"]
    assert RunSettings().provenance()["settings"]["channel"] is None


def test_objects_come_back_before_the_report():
    image = synthetic_cells((128, 128), seed=4)[0]
    labels, nuclei, cells, report = segment(image, objects=True, return_report=True)
    assert nuclei.dtype == cells.dtype == np.int32 and nuclei.shape == labels.shape
    assert report.stop == "converged" and nuclei.max() == cells.max() > 0
    stack = np.stack([image, image])
    s_labels, s_nuclei, s_cells = segment_stack(stack, objects=True, jobs=1)
    np.testing.assert_array_equal(s_labels[1], labels)
    np.testing.assert_array_equal(s_nuclei[0], nuclei)
    np.testing.assert_array_equal(s_cells[1], cells)


@pytest.mark.parametrize("value", [True, False, np.True_, np.False_, 0, 1])
def test_a_switch_takes_what_plainly_says_yes_or_no(value):
    assert _options.BY_NAME["refine_nuclei"].check(value) is bool(value)
