#!/usr/bin/env bash
# Builds the core and the extension in build/py (incremental, ccache) and installs the package into $PYTHON's
# environment. With --tests (the test command) it also builds the C++ tests, the embedded-interpreter tests,
# the fuzz drivers and the C++ benchmarks. Ninja's counted steps ("[12/431] Building CXX object ...") show
# the progress; the time taken is printed at the end.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
source "$root/scripts/python.sh"
tests=OFF
if [ "${1:-}" = "--tests" ]; then
    tests=ON
fi
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
what="the extension"
[ "$tests" = ON ] && what="the extension, the C++ tests and the fuzz drivers"
echo "Building $what in build/py with $CMAKE_BUILD_PARALLEL_LEVEL parallel jobs (a first build takes minutes;"
echo "ccache makes rebuilds of unchanged files fast)."
start=$(date +%s)
# pip's -v passes the build's own output through: CMake's configuration, then one line per compiler step.
"$PYTHON" -m pip install --no-build-isolation --no-deps -v --disable-pip-version-check \
    --config-settings=cmake.define.LUMORA_BUILD_TESTS=$tests \
    --config-settings="cmake.define.LUMORA_SANITIZE=${LUMORA_SANITIZE:-OFF}" \
    --config-settings="cmake.define.LUMORA_WERROR=${LUMORA_WERROR:-OFF}" \
    "$root"
seconds=$(( $(date +%s) - start ))
echo "Build and install took $(( seconds / 60 )) min $(( seconds % 60 )) s."
