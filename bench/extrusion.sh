#!/usr/bin/env bash
# Extrusion benchmark against trimesh (a declared dependency of lumora, installed from PyPI with it) and the
# Orvix stand-in of this tree; lumora is built in build/dev and taken from its staged package.
# Arguments go to bench/extrusion.py (for example --rectangles 1000 --repeat 1).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/python.sh"
"$root/scripts/setup.sh"
dev_build_extension
python="$(bench_python)"
"$python" -c "import trimesh, shapely, mapbox_earcut" 2>/dev/null || "$python" -m pip install -q "trimesh>=4" "shapely>=2.1" "mapbox-earcut>=1.0"
# The sister-package stand-in of this tree.
PYTHONPATH="$build/stage:$root/standins/orvix" "$python" "$root/bench/extrusion.py" "$@"
