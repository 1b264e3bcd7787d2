#!/usr/bin/env bash
# Layout file benchmarks against gdstk and KLayout's module: GDSII writing and reading (bench/layout.py,
# which takes the arguments, for example --quick), then the compact import of files larger than its
# memory budget (bench/compact.py; --quick runs smaller files). lumora is built in build/dev and taken
# from its staged package.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
source "$root/scripts/python.sh"
dev_build_extension
PYTHONPATH="$build/stage" "$PYTHON" "$root/bench/layout.py" "$@"
quick=()
for argument in "$@"; do [ "$argument" = "--quick" ] && quick=(--quick); done
PYTHONPATH="$build/stage" "$PYTHON" "$root/bench/compact.py" "${quick[@]+"${quick[@]}"}"
