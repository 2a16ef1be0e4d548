"""Which copy of the package runs, and what a copy without the compiled engine says."""

import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import segmentation

SOURCE_TREE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INSTALLED = os.path.dirname(os.path.abspath(segmentation.__file__))


def python(*args, cwd, timeout=300):
    return subprocess.run(
        [sys.executable, *args], capture_output=True, text=True, cwd=cwd, timeout=timeout
    )


def assert_missing_engine_line(stderr, folder):
    # One line that names the folder and says what to run; no traceback.
    assert stderr.count("\n") == 1 and "Traceback" not in stderr, stderr
    assert "the compiled engine is missing from " + folder in stderr
    assert "`pip install .`" in stderr and "`pip install -e .`" in stderr


@pytest.fixture
def engineless_copy(tmp_path):
    """A copy of the package's Python files alone, as a source checkout has them."""
    copy = tmp_path / "segmentation"
    copy.mkdir()
    for name in os.listdir(INSTALLED):
        if name.endswith(".py"):
            shutil.copy(os.path.join(INSTALLED, name), copy)
    probe = python("-c", "import segmentation; print(segmentation.__file__)", cwd=tmp_path)
    if not probe.stdout.startswith(str(copy)):
        # An editable install's import hook takes precedence over the folder.
        pytest.skip("the installed package is imported before a folder on the path")
    return copy


def test_entry_point_without_engine_says_what_to_run(engineless_copy, tmp_path):
    shown = python("-m", "segmentation", "--demo", "out", cwd=tmp_path)
    assert shown.returncode == 1
    assert_missing_engine_line(shown.stderr, str(engineless_copy))
    assert not (tmp_path / "out").exists()  # stopped before writing anything


def test_importing_without_engine_explains(engineless_copy, tmp_path):
    script = textwrap.dedent(
        """
        import sys
        import numpy as np
        import segmentation
        assert "segmentation.segmentation" not in sys.modules  # the package stays light
        for attempt in (
            lambda: __import__("segmentation.segmentation"),
            lambda: segmentation.segment_stack(np.zeros((1, 8, 8), np.uint16)),
        ):
            try:
                attempt()
            except ModuleNotFoundError as error:
                assert error.name == "segmentation.segmentation"
                print(error)
        """
    )
    shown = python("-c", script, cwd=tmp_path)
    assert shown.returncode == 0, shown.stderr
    lines = shown.stdout.splitlines()
    assert len(lines) == 2 and lines[0] == lines[1]
    assert_missing_engine_line(lines[0] + "\n", str(engineless_copy))


@pytest.mark.skipif(
    not os.path.isfile(os.path.join(SOURCE_TREE, "segmentation", "__init__.py")),
    reason="needs the source checkout beside the tests",
)
def test_entry_point_in_the_source_checkout(tmp_path, demo_outputs):
    # In a checkout Python imports the source folder. With an editable
    # install it finds the compiled engine and the demo runs; otherwise the
    # entry point stops with the one line, never mixing the checkout's
    # Python files with another copy's compiled module.
    editable = python("-c", "import segmentation.segmentation", cwd=SOURCE_TREE).returncode == 0
    shown = python(
        "-m", "segmentation", "--demo", str(tmp_path / "out"), "--quiet", cwd=SOURCE_TREE
    )
    if editable:
        assert shown.returncode == 0, shown.stderr
        assert "pixel accuracy" in shown.stdout
        assert sorted(os.listdir(tmp_path / "out")) == demo_outputs
    else:
        assert shown.returncode == 1
        assert_missing_engine_line(shown.stderr, os.path.join(SOURCE_TREE, "segmentation"))
        assert not (tmp_path / "out").exists()
