"""The table of settings agrees with the native binding and with the functions."""

import inspect
import re

import numpy as np
import pytest

from segmentation import _options, segment, segment_stack
from segmentation import segmentation as native
from segmentation.data import synthetic_cells


def documented():
    """Names and defaults of the settings, as mixture_model's docstring lists them."""
    found = re.findall(r":param (\w+): .*?default: (\S+)", native.mixture_model.__doc__)
    return {name: value for name, value in found}


def test_table_lists_the_bindings_settings_in_order_with_its_defaults():
    doc = documented()
    assert tuple(doc) == _options.NAMES
    for setting in _options.SETTINGS:
        text = doc[setting.name]
        expected = text == "True" if setting.kind is bool else setting.kind(float(text))
        assert setting.default == expected, setting.name


def test_binding_takes_every_setting_and_refuses_others():
    frame = np.zeros((4, 4), np.uint16)
    with pytest.raises(TypeError, match="unexpected keyword argument 'colour'"):
        native._segment(frame, colour=1)
    for name in _options.NAMES:
        if name == "debug":
            continue
        # A keyword the binding knows fails in its conversion, not its lookup.
        with pytest.raises(TypeError) as caught:
            native._segment(frame, **{name: object()})
        assert "unexpected keyword" not in str(caught.value)


def test_the_engine_applies_the_tables_defaults():
    image = synthetic_cells((96, 96), seed=2)[0]
    given = {n: v for n, v in _options.DEFAULTS.items() if n != "debug"}
    plain_labels, plain = native._segment(image)
    labels, report = native._segment(image, **given)
    np.testing.assert_array_equal(labels, plain_labels)
    plain.pop("seconds"), report.pop("seconds")
    assert report == plain


@pytest.mark.parametrize("function", [segment, segment_stack])
def test_functions_spell_out_the_settings_with_the_tables_defaults(function):
    parameters = inspect.signature(function).parameters
    for setting in _options.SETTINGS:
        parameter = parameters[setting.name]
        assert parameter.kind is inspect.Parameter.KEYWORD_ONLY
        assert parameter.default == setting.default


@pytest.mark.parametrize("function", [segment, segment_stack])
def test_functions_document_every_setting_of_the_table(function):
    doc = inspect.getdoc(function)
    parameters = doc[doc.index("Parameters\n") : doc.index("Returns\n")]
    assert "{settings}" not in doc
    for setting in _options.SETTINGS:
        entry = f"\n{setting.name} : {setting.kind.__name__}, optional\n    "
        assert parameters.count(entry) == 1, setting.name


@pytest.mark.parametrize(
    ("name", "value", "error", "match"),
    [
        ("max_iter", 128, ValueError, "max_iter must be between 1 and 127, got 128"),
        ("nuc_size", 0, ValueError, "nuc_size must be between 1"),
        ("cell_size", 3.0, TypeError, "cell_size must be an integer"),
        ("var", float("inf"), ValueError, "var must be a positive finite number"),
        ("learning_rate", "1e-6", TypeError, "learning_rate must be a real number"),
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


def test_defaults_and_none_are_left_to_the_engine():
    assert _options.check_settings({"max_iter": 100, "var": None, "debug": False}) == {}
    assert _options.check_settings({"max_iter": 7, "debug": True}) == {
        "max_iter": 7,
        "debug": True,
    }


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
