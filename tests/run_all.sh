#!/usr/bin/env bash
# Runs every test: the engine's GoogleTest suite through CTest, then pytest
# against the installed package. Fails if either fails.
#
#   bash tests/run_all.sh [pytest arguments...]
#
# Without GoogleTest the engine tests are skipped with a one-line hint and
# the module tests still run; REQUIRE_ENGINE_TESTS=1 (as CI sets it) makes a
# missing GoogleTest an error instead. ENGINE_BUILD_DIR and ENGINE_CMAKE_ARGS
# override the engine test build.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ENGINE_BUILD_DIR:-$root/build/engine-tests}"
jobs="$(nproc 2>/dev/null || echo 2)"
require="${REQUIRE_ENGINE_TESTS:-0}"

skip_engine_tests() {
    if [ "$require" = 1 ]; then
        echo "engine tests required (REQUIRE_ENGINE_TESTS=1), but $1" >&2
        exit 1
    fi
    echo "engine tests skipped: $1"
}

echo "== engine tests (GoogleTest) =="
if ! command -v cmake >/dev/null; then
    skip_engine_tests "CMake not found; install it with: pip install cmake"
else
    optional=ON
    [ "$require" = 1 ] && optional=OFF
    # Ninja, when there is one (the test extras bring it), so that a machine
    # without make can build the tests; an existing build folder keeps its own.
    generator=""
    if [ ! -f "$build/CMakeCache.txt" ] && [ -z "${CMAKE_GENERATOR:-}" ] \
        && command -v ninja >/dev/null; then
        generator="-G Ninja"
    fi
    log="$(mktemp)"
    trap 'rm -f "$log"' EXIT
    # shellcheck disable=SC2086
    if ! cmake -S "$root" -B "$build" $generator -DBUILD_TESTING=ON \
        -DSEGMENTATION_ENGINE_TESTS_OPTIONAL="$optional" ${ENGINE_CMAKE_ARGS:-} >"$log" 2>&1; then
        cat "$log" >&2
        exit 1
    fi
    if grep -q "Engine tests left out: GoogleTest not found" "$log"; then
        skip_engine_tests "GoogleTest not found; install it with: sudo apt-get install libgtest-dev (Debian/Ubuntu; Fedora: gtest-devel; macOS: brew install googletest)"
    else
        cmake --build "$build" -j "$jobs"
        ctest --test-dir "$build" --output-on-failure -j "$jobs"
    fi
fi

echo "== module tests (pytest) =="
# From inside tests/, so that the source tree's package (which has no
# compiled module) cannot shadow the installed one.
cd "$root/tests"
python -m pytest "$@" .
