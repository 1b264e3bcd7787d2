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
"$root/scripts/build.sh" --tests
# Every C++ test is built or the command fails: the embedded-interpreter tests need Python's embedding
# library (Debian: python3-dev), and each fuzz driver of tests/fuzz is a test of its own.
registered=$(cd "$root/build/py" && ctest -N | sed -n 's/^ *Test *#[0-9]*: //p')
missing=()
for name in core_tests embedded_tests $(basename -s .cpp "$root"/tests/fuzz/*.cpp); do
    grep -qx "$name" <<<"$registered" || missing+=("$name")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Not built, so not tested: ${missing[*]} (is Python's embedding library installed?)" >&2
    exit 1
fi
status=0
(cd "$root/build/py" && ctest --output-on-failure) || status=1
"$root/scripts/wheel_check.sh" "$@" || status=1
"$root/scripts/fuzz.sh" --smoke || status=1
exit $status
