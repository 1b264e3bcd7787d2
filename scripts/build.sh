#!/usr/bin/env bash
# Builds the core, the extension and the C++ tests in build/py (incremental) and installs the package.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
source "$root/scripts/python.sh"
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
start=$(date +%s)
"$PYTHON" -m pip install --no-build-isolation --no-deps -q \
    --config-settings=cmake.define.LUMORA_BUILD_TESTS=ON \
    --config-settings="cmake.define.LUMORA_SANITIZE=${LUMORA_SANITIZE:-OFF}" \
    --config-settings="cmake.define.LUMORA_WERROR=${LUMORA_WERROR:-OFF}" \
    "$root"
echo "Build and install took $(( $(date +%s) - start )) s."
