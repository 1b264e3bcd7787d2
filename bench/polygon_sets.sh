#!/usr/bin/env bash
# Polygon-set benchmark against shapely, gdstk and KLayout's module. The peers are installed from PyPI
# into a benchmark environment only; lumora is built in build/dev and taken from its staged package.
# Arguments go to bench/polygon_sets.py (for example --sizes 1000,10000 --repeat 1).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/python.sh"
"$root/scripts/setup.sh"
dev_build_extension
python="$(bench_python)"
"$python" -c "import shapely, gdstk, klayout.db" 2>/dev/null \
    || "$python" -m pip install -q "shapely>=2.1" gdstk klayout
PYTHONPATH="$build/stage" "$python" "$root/bench/polygon_sets.py" "$@"
