#!/usr/bin/env bash
# Benchmark of path outlines against two layout libraries (installed by scripts/setup.sh).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/python.sh"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
"$PYTHON" "$root/bench/paths.py" "$@"
