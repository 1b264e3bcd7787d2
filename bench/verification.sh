#!/usr/bin/env bash
# Verification benchmark against plain KLayout runs (KLayout's module, installed by scripts/setup.sh).
# Arguments go to bench/verification.py (for example --rectangles 10000 --markers 100000 --repeat 1).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/python.sh"
"$root/scripts/setup.sh"
dev_build_extension
PYTHONPATH="$build/stage" "$PYTHON" "$root/bench/verification.py" "$@"
