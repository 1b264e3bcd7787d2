#!/usr/bin/env bash
# Benchmark of the geometry functions against shapely, gdstk and KLayout (same inputs, same run).
# The peers are installed from PyPI into a benchmark environment only; lumora is built and installed first.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/python.sh"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
# Peers go into the project's .venv when lumora lives there, otherwise into bench/.venv on top of the
# interpreter lumora was installed into.
if [ "$PYTHON" = "$root/.venv/bin/python" ]; then
    venv="$root/.venv"
else
    venv="$root/bench/.venv"
    [ -x "$venv/bin/python" ] || "$PYTHON" -m venv --system-site-packages "$venv"
fi
"$venv/bin/python" -c "import shapely, gdstk, klayout.db" 2>/dev/null ||
    "$venv/bin/python" -m pip install -q "shapely>=2.1" "gdstk>=0.9" klayout
"$venv/bin/python" "$root/bench/run.py" "$@"
