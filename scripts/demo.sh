#!/usr/bin/env bash
# Sets up, builds and runs the demo: shapes on the grid, booleans, offsets, envelopes and triangulation.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/python.sh"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
"$PYTHON" "$root/scripts/demo.py"
