#!/usr/bin/env bash
# Runs every test: the engine's GoogleTest suite through CTest, then pytest
# against the installed package. Fails if either fails.
#
#   bash tests/run_all.sh [pytest arguments...]
#
# ENGINE_BUILD_DIR and ENGINE_CMAKE_ARGS override the engine test build.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ENGINE_BUILD_DIR:-$root/build/engine-tests}"
jobs="$(nproc 2>/dev/null || echo 2)"

echo "== engine tests (GoogleTest) =="
# shellcheck disable=SC2086
cmake -S "$root" -B "$build" -DBUILD_TESTING=ON ${ENGINE_CMAKE_ARGS:-} >/dev/null
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs"

echo "== module tests (pytest) =="
# From inside tests/, so that the source tree's package (which has no
# compiled module) cannot shadow the installed one.
cd "$root/tests"
python -m pytest "$@" .
