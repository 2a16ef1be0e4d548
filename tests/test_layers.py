"""The package's modules import one way: no cycles, and each layer only from those below it."""

from __future__ import annotations

import ast
import os

import pytest

import segmentation

PACKAGE = os.path.dirname(os.path.abspath(segmentation.__file__))

# What each layer may import of the package, besides itself. The core is the
# model around the engine (settings, pipeline, the ways in for arrays) and
# the objects; files are read and written without it; batches and the
# front ends sit on top.
CORE = "core"
ALLOWED = {
    "_shared": {"_shared"},
    "_io": {"_shared", "_io"},
    "_objects": {"_shared", "_objects"},
    CORE: {"_shared", "_objects", CORE},
    "_batch": {"_shared", "_objects", CORE, "_io", "_batch"},
    "cli": {"_shared", "_objects", CORE, "_io", "_batch", "cli"},
    "_napari": {"_shared", "_objects", CORE, "_io", "_batch", "_napari"},
}
# Front modules of the package itself: its public names and the old paths kept
# for a release.
TOP = {"segmentation", "segmentation.__main__", "segmentation._options", "segmentation._cluster"}


def _modules() -> dict[str, str]:
    found = {}
    for folder, _, files in os.walk(PACKAGE):
        for name in files:
            if name.endswith(".py"):
                path = os.path.join(folder, name)
                parts = os.path.relpath(path, os.path.dirname(PACKAGE))[:-3].split(os.sep)
                if parts[-1] == "__init__":
                    parts = parts[:-1]
                found[".".join(parts)] = path
    return found


MODULES = _modules()


def _is_type_checking(node: ast.If) -> bool:
    test = node.test
    return (isinstance(test, ast.Name) and test.id == "TYPE_CHECKING") or (
        isinstance(test, ast.Attribute) and test.attr == "TYPE_CHECKING"
    )


def _imports(module: str) -> set[str]:
    """The package's modules that `module` imports anywhere (functions too), bar type hints."""
    path = MODULES[module]
    package = module if path.endswith("__init__.py") else module.rsplit(".", 1)[0]
    tree = ast.parse(open(path, encoding="utf-8").read())
    skipped = {
        id(inner)
        for node in ast.walk(tree)
        if isinstance(node, ast.If) and _is_type_checking(node)
        for inner in ast.walk(node)
    }
    found = set()
    for node in ast.walk(tree):
        if id(node) in skipped:
            continue
        if isinstance(node, ast.Import):
            found.update(alias.name for alias in node.names)
        elif isinstance(node, ast.ImportFrom):
            base = node.module or ""
            if node.level:
                parent = package.split(".")[: len(package.split(".")) - node.level + 1]
                base = ".".join(parent + ([base] if base else []))
            for alias in node.names:
                # `from . import _clip` imports the module _clip.
                candidate = f"{base}.{alias.name}"
                found.add(candidate if candidate in MODULES else base)
    return {name for name in found if name in MODULES and name != module}


GRAPH = {module: _imports(module) for module in MODULES}


def _layer(module: str) -> str:
    parts = module.split(".")
    if len(parts) == 1:
        return "top"
    return parts[1] if parts[1] in ALLOWED else CORE


def test_no_module_imports_one_that_imports_it_back():
    # Tarjan's strongly connected components: any with two modules is a cycle.
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    cycles = []

    def visit(node: str) -> None:
        index[node] = low[node] = len(index)
        stack.append(node)
        for other in GRAPH[node]:
            if other not in index:
                visit(other)
                low[node] = min(low[node], low[other])
            elif other in stack:
                low[node] = min(low[node], index[other])
        if low[node] == index[node]:
            component = []
            while True:
                member = stack.pop()
                component.append(member)
                if member == node:
                    break
            if len(component) > 1:
                cycles.append(sorted(component))

    for module in sorted(GRAPH):
        if module not in index:
            visit(module)
    assert not cycles


@pytest.mark.parametrize("module", sorted(set(MODULES) - TOP))
def test_each_layer_imports_only_those_below_it(module):
    allowed = ALLOWED[_layer(module)]
    wrong = sorted(
        other for other in GRAPH[module] if other in TOP or _layer(other) not in allowed
    )
    assert not wrong, f"{module} imports {wrong}"


def test_the_test_sees_the_edges_it_checks():
    # A guard on the reading of imports itself: these edges must be found.
    assert "segmentation._pipeline" in GRAPH["segmentation._stack"]
    assert "segmentation._clip" in GRAPH["segmentation._pipeline"]
    assert "segmentation._io.frames" in GRAPH["segmentation._io.vendor"]
    assert "segmentation._batch.files" in GRAPH["segmentation._batch.batch"]
