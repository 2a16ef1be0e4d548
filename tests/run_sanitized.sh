#!/usr/bin/env bash
# Runs both test suites against a build with AddressSanitizer and
# UndefinedBehaviorSanitizer: the engine's GoogleTest suite through CTest,
# then pytest against the extension module built the same way. Fails on the
# first sanitizer report.
#
#   bash tests/run_sanitized.sh [pytest arguments...]
#
# The sanitized extension goes into its own virtual environment (under
# build/sanitized/, sharing the interpreter's installed packages), so the
# normal installation is left alone. Set VALGRIND=1 to also run the
# engine tests under valgrind's memcheck (a normal build: valgrind and
# AddressSanitizer do not mix).
#
# SANITIZED_BUILD_DIR overrides build/sanitized; PYTHON picks the
# interpreter (default: python3).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${SANITIZED_BUILD_DIR:-$root/build/sanitized}"
python="${PYTHON:-python3}"
jobs="$(nproc 2>/dev/null || echo 2)"
cxx="${CXX:-c++}"

# Stop at the first report, with a stack trace. The interpreter and the
# libraries it loads are not built for LeakSanitizer, so leak detection is
# for the engine tests only.
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
engine_asan="abort_on_error=1:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
python_asan="abort_on_error=1:detect_leaks=0:strict_string_checks=1:detect_stack_use_after_return=1"

seconds() { date +%s; }
start="$(seconds)"

echo "== engine tests (GoogleTest, ASan + UBSan) =="
cmake -S "$root" -B "$build/engine" -DBUILD_TESTING=ON -DSEGMENTATION_SANITIZE=ON \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build/engine" -j "$jobs"
ASAN_OPTIONS="$engine_asan" ctest --test-dir "$build/engine" --output-on-failure -j "$jobs"
engine_done="$(seconds)"

echo "== module tests (pytest, ASan + UBSan) =="
venv="$build/venv"
if [ ! -x "$venv/bin/python" ]; then
    "$python" -m venv --system-site-packages "$venv"
fi
# When the interpreter is itself in a virtual environment, the system's
# packages are not its packages (the test tools, the optional extras): its
# own site folders go on the path too, after the sanitized venv's, so that
# the sanitized build of this package is the one imported.
site_of() { "$1" -c 'import sysconfig; print(sysconfig.get_path("purelib")); print(sysconfig.get_path("platlib"))'; }
# (sed, not head, takes the first line: head may close the pipe before the
# interpreter has written its second line, which then fails.)
site_of "$python" | sort -u >"$(site_of "$venv/bin/python" | sed -n 1p)/_interpreter_site.pth"
"$venv/bin/python" -m pip install -q --no-build-isolation --no-deps \
    -C cmake.define.SEGMENTATION_SANITIZE=ON -C cmake.build-type=RelWithDebInfo \
    -C build-dir="$build/extension" "$root"
# The interpreter is not built with AddressSanitizer, so its runtime has to
# be loaded first, before anything else allocates. The C++ runtime comes
# right after it: the sanitizer looks up the real `__cxa_throw` once, when
# it starts, and an interpreter that is not a C++ program has not loaded
# the C++ runtime by then, so the first exception the engine throws (a
# stopped fit, a failed allocation) would abort the process.
asan_runtime="$("$cxx" -print-file-name=libasan.so)"
cxx_runtime="$("$cxx" -print-file-name=libstdc++.so.6)"
for runtime in "$asan_runtime" "$cxx_runtime"; do
    if [ ! -e "$runtime" ]; then
        echo "cannot find the runtime $runtime" >&2
        exit 1
    fi
done
cd "$root/tests"
# An editable install of the package beside the interpreter hooks the
# import system ahead of the path and would shadow the sanitized build:
# the run would test a plain module and pass for nothing. Asked as the
# tests will import it: from here, with the runtimes preloaded.
imported="$(LD_PRELOAD="$asan_runtime $cxx_runtime" ASAN_OPTIONS="$python_asan" \
    "$venv/bin/python" -c 'import segmentation.segmentation as s; print(s.__file__)')"
case "$imported" in
    "$venv"/*) ;;
    *)
        echo "the sanitized build is not the one imported ($imported);" \
            "uninstall the package from $python first" >&2
        exit 1
        ;;
esac
# SEGMENTATION_SANITIZED makes the suite skip what cannot run under
# AddressSanitizer (address-space limits). It is inherited by the
# interpreters that tests start, and so is the preloaded runtime.
LD_PRELOAD="$asan_runtime $cxx_runtime" ASAN_OPTIONS="$python_asan" SEGMENTATION_SANITIZED=1 \
    "$venv/bin/python" -m pytest -p no:cacheprovider "$@" .
module_done="$(seconds)"

if [ "${VALGRIND:-0}" != 0 ]; then
    echo "== engine tests (GoogleTest, valgrind memcheck) =="
    cmake -S "$root" -B "$build/valgrind" -DBUILD_TESTING=ON \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build/valgrind" -j "$jobs"
    # valgrind runs SSE code without the flush-to-zero and denormals-are-zero
    # modes, so the test of those modes cannot pass under it.
    valgrind --quiet --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect \
        "$build/valgrind/engine_tests" --gtest_filter='-FloatingPointMode.*'
    echo "valgrind: no errors"
fi
end="$(seconds)"

echo "sanitized engine tests: $((engine_done - start)) s, sanitized module tests:" \
    "$((module_done - engine_done)) s${VALGRIND:+, valgrind: $((end - module_done)) s}"
