#!/usr/bin/env bash
# Benchmark of polygonal text and gratings against a layout library.
# The peer library is installed from PyPI into a benchmark environment only; lumora is built and installed first.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/python.sh"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
python="$(bench_python)"
"$python" -c "import gdstk" 2>/dev/null || "$python" -m pip install -q "gdstk>=0.9"
"$python" "$root/bench/shapes.py" "$@"
