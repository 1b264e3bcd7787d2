#!/usr/bin/env bash
# Builds the core, the extension and the tests with AddressSanitizer and UndefinedBehaviorSanitizer in
# build/sanitize and runs the C++ tests, the fuzz drivers (short seeded runs) and the Python tests against
# that build. The interpreter is not instrumented: the sanitizer runtime and libstdc++ are preloaded, leak
# detection is off, and Python allocates through malloc so that freed objects are seen by the sanitizer.
# Extra arguments go to pytest; --build-only stops after the build (scripts/fuzz.sh uses it).
# LUMORA_JOBS limits the number of parallel compile jobs.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${LUMORA_SANITIZE_BUILD:-$root/build/sanitize}"
source "$root/scripts/python.sh"
"$root/scripts/setup.sh"
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
if [ ! -f "$build/build.ninja" ]; then
    cmake -G Ninja -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMORA_BUILD_TESTS=ON \
        -DLUMORA_SANITIZE=ON -DLUMORA_WERROR="${LUMORA_WERROR:-ON}" \
        -DPython_EXECUTABLE="$PYTHON" >/dev/null
fi
ninja -C "$build" -j "${LUMORA_JOBS:-$(nproc)}"
[ "${1:-}" = "--build-only" ] && exit 0

# The same settings for every process: sanitizer_env prints them.
source "$root/scripts/sanitizer_env.sh"
# Reports go to files, printed at the end: pytest captures the standard error of the tests, and a process that
# a report ends takes its captured output with it. UndefinedBehaviorSanitizer aborts as AddressSanitizer does,
# so that the interpreter's fault handler names the test.
reports="$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
export ASAN_OPTIONS="$ASAN_OPTIONS:log_path=$reports/asan"
export UBSAN_OPTIONS="$UBSAN_OPTIONS:abort_on_error=1:log_path=$reports/ubsan"
status=0
"$build/core_tests" --gtest_brief=1 || status=1
if [ -x "$build/embedded_tests" ]; then
    site=$("$PYTHON" -c "import sysconfig; print(sysconfig.get_path('purelib') + ':' + sysconfig.get_path('platlib'))")
    PYTHONPATH="$site" "$build/embedded_tests" --gtest_brief=1 || status=1
fi
for driver in "$build"/fuzz/*; do
    [ -x "$driver" ] || continue
    "$driver" 20000 >/dev/null || { echo "fuzz driver failed: $driver"; status=1; }
done
LD_PRELOAD="$LUMORA_SANITIZER_PRELOAD" PYTHONMALLOC=malloc PYTHONPATH="$build/stage" \
    "$PYTHON" -m pytest -q -p no:cacheprovider "$root/tests/python" "$@" || status=1
for report in "$reports"/*; do
    [ -f "$report" ] || continue
    echo "Sanitizer report $report:"
    cat "$report"
    status=1
done
[ $status -eq 0 ] && echo "Sanitized run clean."
exit $status
