#!/usr/bin/env bash
# Extrusion benchmark against trimesh (a declared dependency of lumora, installed from PyPI with it) and the
# Orvix stand-in of this tree; lumora is built in build/dev and taken from its staged package.
# Arguments go to bench/extrusion.py (for example --rectangles 1000 --repeat 1).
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
python="$(bench_python)"
"$python" -c "import trimesh, shapely, mapbox_earcut" 2>/dev/null || "$python" -m pip install -q "trimesh>=4" "shapely>=2.1" "mapbox-earcut>=1.0"
# The sister-package stand-in of this tree.
PYTHONPATH="$build/stage:$root/standins/orvix" "$python" "$root/bench/extrusion.py" "$@"
