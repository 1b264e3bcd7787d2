#!/usr/bin/env bash
# Route query and grid router benchmark against shapely, KLayout's module, gdstk and gdsfactory. The peers are installed from PyPI
# into a benchmark environment only; lumora is built in build/dev and taken from its staged package.
# Arguments go to bench/routing.py (for example --repeat 1).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/python.sh"
"$root/scripts/setup.sh"
dev_build_extension grid_astar_bench
python="$(bench_python)"
"$python" -c "import shapely, gdstk, klayout.db" 2>/dev/null \
    || "$python" -m pip install -q "shapely>=2.1" gdstk klayout
# The grid router's peer.
"$python" -c "import gdsfactory" 2>/dev/null || "$python" -m pip install -q "gdsfactory==9.45.*"
PYTHONPATH="$build/stage" "$python" "$root/bench/routing.py" "$@"
