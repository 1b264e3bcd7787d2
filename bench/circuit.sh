#!/usr/bin/env bash
# Benchmark of the network matrices against scikit-rf (same inputs, same run).
# The peers are installed from PyPI into bench/.venv only; lumora is built and installed first.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/python.sh"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
python="$(bench_python)"
"$python" -c "import skrf" 2>/dev/null || "$python" -m pip install -q "scikit-rf>=1.0"
"$python" -c "import klayout.db" 2>/dev/null || "$python" -m pip install -q klayout
"$python" "$root/bench/circuit.py" "$@"
