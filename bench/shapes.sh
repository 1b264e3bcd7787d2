#!/usr/bin/env bash
# Benchmark of polygonal text and gratings against a layout library.
# The peer library is installed from PyPI into bench/.venv only; lumora is built and installed first.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
venv="$root/bench/.venv"
if [ ! -x "$venv/bin/python" ]; then
    python3 -m venv --system-site-packages "$venv"
fi
"$venv/bin/python" -c "import gdstk" 2>/dev/null || "$venv/bin/python" -m pip install -q "gdstk>=0.9"
"$venv/bin/python" "$root/bench/shapes.py" "$@"
