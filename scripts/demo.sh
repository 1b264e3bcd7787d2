#!/usr/bin/env bash
# Sets up, builds and runs the demo: a component drawn, modelled, written to demo_out/demo.gds and pictured in SVG.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/python.sh"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
cd "$root"
"$PYTHON" "$root/scripts/demo.py"
