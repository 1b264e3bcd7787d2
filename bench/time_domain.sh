#!/usr/bin/env bash
# Time-stepper benchmark (bench/time_domain.py) against scipy.signal.lfilter and numpy on the same arrays;
# lumora is built in build/dev and taken from its staged package. Arguments go to time_domain.py.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/python.sh"
build="$root/build/dev"
if [ ! -f "$build/build.ninja" ]; then
    cmake -G Ninja -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMORA_BUILD_TESTS=ON \
        -DPython_EXECUTABLE="$PYTHON" >/dev/null
fi
ninja -C "$build" -j "${LUMORA_JOBS:-$(nproc)}" extension
PYTHONPATH="$build/stage" "$PYTHON" "$root/bench/time_domain.py" "$@"
