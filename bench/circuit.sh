#!/usr/bin/env bash
# Benchmark of the network matrices against scikit-rf (same inputs, same run).
# The peers are installed from PyPI into bench/.venv only; lumora is built and installed first.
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
"$venv/bin/python" -c "import skrf" 2>/dev/null || "$venv/bin/python" -m pip install -q "scikit-rf>=1.0"
"$venv/bin/python" -c "import klayout.db" 2>/dev/null || "$venv/bin/python" -m pip install -q klayout
"$venv/bin/python" "$root/bench/circuit.py" "$@"
