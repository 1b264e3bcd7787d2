#!/usr/bin/env bash
# Viewport scene benchmark against shapely 2 and KLayout's module. The peers are installed from PyPI into a
# benchmark environment only; lumora is built in build/dev and taken from its staged package.
# Arguments go to bench/viewport_scene.py (for example --sizes 100000 --repeat 1, or --quick).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/python.sh"
"$root/scripts/setup.sh"
dev_build_extension
python="$(bench_python)"
# Region.delaunay came with KLayout 0.29, constrained_delaunay_triangles with shapely 2.1.
"$python" -c "import shapely, klayout.db as db; assert hasattr(db.Region, 'delaunay') and hasattr(shapely, 'constrained_delaunay_triangles')" \
    2>/dev/null || "$python" -m pip install -q "shapely>=2.1" "klayout>=0.29"
PYTHONPATH="$build/stage" "$python" "$root/bench/viewport_scene.py" "$@"
