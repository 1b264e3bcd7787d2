#!/usr/bin/env bash
# Benchmark of the geometry functions against shapely, gdstk and KLayout (same inputs, same run).
# The peers are installed from PyPI into a benchmark environment only; lumora is built and installed first.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/python.sh"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
python="$(bench_python)"
"$python" -c "import shapely, gdstk, klayout.db" 2>/dev/null ||
    "$python" -m pip install -q "shapely>=2.1" "gdstk>=0.9" klayout
"$python" "$root/bench/run.py" "$@"
