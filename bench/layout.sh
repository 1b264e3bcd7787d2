#!/usr/bin/env bash
# Layout file benchmark (GDSII writing and reading) against gdstk and KLayout's module. lumora is built in
# build/dev and taken from its staged package. Arguments go to bench/layout.py (for example --quick).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
source "$root/scripts/python.sh"
build="$root/build/dev"
if [ ! -f "$build/build.ninja" ]; then
    cmake -G Ninja -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMORA_BUILD_TESTS=ON \
        -DPython_EXECUTABLE="$PYTHON" >/dev/null
fi
ninja -C "$build" -j "${LUMORA_JOBS:-$(nproc)}" extension
PYTHONPATH="$build/stage" "$PYTHON" "$root/bench/layout.py" "$@"
