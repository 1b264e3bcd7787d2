#!/usr/bin/env bash
# Verification benchmark against plain KLayout runs (KLayout's module, installed by scripts/setup.sh).
# Arguments go to bench/verification.py (for example --rectangles 10000 --markers 100000 --repeat 1).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/python.sh"
"$root/scripts/setup.sh"
build="$root/build/dev"
if [ ! -f "$build/build.ninja" ]; then
    cmake -G Ninja -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMORA_BUILD_TESTS=ON \
        -DPython_EXECUTABLE="$PYTHON" >/dev/null
fi
ninja -C "$build" -j "${LUMORA_JOBS:-$(nproc)}" extension
PYTHONPATH="$build/stage" "$PYTHON" "$root/bench/verification.py" "$@"
