#!/usr/bin/env bash
# Viewport query benchmark against KLayout's headless LayoutView. The peers are installed from PyPI into a
# benchmark environment only; lumora is built in build/dev and taken from its staged package.
# Arguments go to bench/viewport_query.py (for example --cells 100000 --flat 1000000 --repeat 1).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/python.sh"
"$root/scripts/setup.sh"
dev_build_extension
python="$(bench_python)"
"$python" -c "import klayout.lay" 2>/dev/null || "$python" -m pip install -q "klayout>=0.29"
PYTHONPATH="$build/stage" "$python" "$root/bench/viewport_query.py" "$@"
