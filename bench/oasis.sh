#!/usr/bin/env bash
# OASIS reading and writing against gdstk and KLayout's module (installed by scripts/setup.sh), with the
# package staged by scripts/dev.sh.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/python.sh"
"$root/scripts/setup.sh"
build="${LUMORA_DEV_BUILD:-$root/build/dev}"
ninja -C "$build" oas_bench >/dev/null
PYTHONPATH="$build/stage" "$PYTHON" "$root/bench/oasis.py" "$build" "$@"
