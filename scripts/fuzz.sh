#!/usr/bin/env bash
# Fuzzing. The C++ drivers of tests/fuzz (every reader of outside bytes) and the property-based drivers of
# the Python interface (tests/fuzz/api_fuzz.py) run against the AddressSanitizer and
# UndefinedBehaviorSanitizer build in build/sanitize, side by side: the C++ drivers share the time, the
# Python drivers run for all of it.
#     scripts/fuzz.sh [seconds]   (default 600) random seeds, printed so that a run can be repeated
#     scripts/fuzz.sh --smoke     the short fixed-seed run of the test command: the Python drivers against
#                                 the installed (or PYTHONPATH) package, no build
# LUMORA_FUZZ_SEED fixes the seed. Findings (inputs that crash, hang or fail a check, each replayable: the
# C++ ones with `<driver> file`, the Python ones with `$PYTHON file`) go to $LUMORA_FUZZ_OUT (default
# build/fuzz-findings); the exit status is 1 when there are any.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/python.sh"

if [ "${1:-}" = "--smoke" ]; then
    out="${LUMORA_FUZZ_OUT:-$root/build/fuzz-smoke}"
    exec "$PYTHON" "$root/tests/fuzz/api_fuzz.py" --smoke --out "$out"
fi

seconds="${1:-600}"
seed="${LUMORA_FUZZ_SEED:-$(( (RANDOM << 15) | RANDOM ))}"
build="${LUMORA_SANITIZE_BUILD:-$root/build/sanitize}"
out="${LUMORA_FUZZ_OUT:-$root/build/fuzz-findings}"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
export LUMORA_FUZZ_OUT="$out"

"$root/scripts/sanitize.sh" --build-only || exit 1
source "$root/scripts/sanitizer_env.sh"
echo "fuzz: seed $seed, $seconds s, findings in $out"

drivers=("$build"/fuzz/*)
share=$(( seconds / ${#drivers[@]} ))
[ "$share" -lt 1 ] && share=1
(
    status=0
    for driver in "${drivers[@]}"; do
        "$driver" --seconds "$share" --seed "$seed" > "$out/.$(basename "$driver").log" 2>&1 || status=1
    done
    exit $status
) &
cxx=$!

LD_PRELOAD="$LUMORA_SANITIZER_PRELOAD" PYTHONMALLOC=malloc PYTHONPATH="$build/stage" \
    "$PYTHON" "$root/tests/fuzz/api_fuzz.py" --seconds "$seconds" --seed "$seed" --out "$out" \
    > "$out/.api_fuzz.log" 2>&1
python_status=$?
wait $cxx
cxx_status=$?

echo "C++ drivers, $share s each:"
for driver in "${drivers[@]}"; do
    log="$out/.$(basename "$driver").log"
    if grep -q "no crash" "$log"; then
        grep -A1000 "no crash" "$log" | sed 's/^/  /'
    else
        echo "  $(basename "$driver"): FAILED"
        tail -20 "$log" | sed 's/^/    /'
    fi
done
grep -v "^finding in\|^skipping" "$out/.api_fuzz.log"
findings=$(find "$out" -maxdepth 1 -type f ! -name '.*' | wc -l)
echo "findings: $findings (in $out)"
[ $python_status -eq 0 ] && [ $cxx_status -eq 0 ] && [ "$findings" -eq 0 ]
