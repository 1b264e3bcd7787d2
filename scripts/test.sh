#!/usr/bin/env bash
# Runs every test: set-up, build, the C++ tests (ctest, with short seeded runs of the fuzz drivers), the
# Python tests (pytest) against the wheel installed into a clean virtual environment (which catches
# undeclared dependencies and files missing from the wheel) and a short fixed-seed run of the Python
# interface fuzz drivers.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/python.sh"
# Tests build with warnings as errors, as CI does.
export LUMORA_WERROR="${LUMORA_WERROR:-ON}"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
status=0
(cd "$root/build/py" && ctest --output-on-failure) || status=1
"$root/scripts/wheel_check.sh" "$@" || status=1
"$root/scripts/fuzz.sh" --smoke || status=1
exit $status
