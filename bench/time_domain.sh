#!/usr/bin/env bash
# Time-stepper benchmark (bench/time_domain.py) against scipy.signal.lfilter and numpy on the same arrays;
# lumora is built in build/dev and taken from its staged package. Arguments go to time_domain.py.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/python.sh"
dev_build_extension
PYTHONPATH="$build/stage" "$PYTHON" "$root/bench/time_domain.py" "$@"
