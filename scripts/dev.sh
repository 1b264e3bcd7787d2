#!/usr/bin/env bash
# Developer loop without installing: builds in build/dev and runs the C++ tests and pytest against the
# staged package in build/dev/stage. Extra arguments go to pytest (for example -k name).
# LUMORA_JOBS limits the number of parallel compile jobs.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${LUMORA_DEV_BUILD:-$root/build/dev}"
source "$root/scripts/python.sh"
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
if [ ! -f "$build/build.ninja" ]; then
    cmake -G Ninja -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMORA_BUILD_TESTS=ON \
        -DLUMORA_WERROR="${LUMORA_WERROR:-ON}" \
        -DPython_EXECUTABLE="$PYTHON" >/dev/null
fi
ninja -C "$build" -j "${LUMORA_JOBS:-$(nproc)}"
"$build/core_tests" --gtest_brief=1
if [ -x "$build/embedded_tests" ]; then
    # The embedded interpreter gets the site-packages of $PYTHON (a virtual environment's, for example).
    site=$("$PYTHON" -c "import sysconfig; print(sysconfig.get_path('purelib') + ':' + sysconfig.get_path('platlib'))")
    PYTHONPATH="$site" "$build/embedded_tests" --gtest_brief=1
fi
PYTHONPATH="$build/stage" "$PYTHON" -m pytest -q -p no:cacheprovider "$root/tests/python" "$@"
