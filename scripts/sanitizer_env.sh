# Sourced by scripts/sanitize.sh and scripts/fuzz.sh: sanitizer options, and the libraries to preload into
# the (uninstrumented) interpreter.
lumora_scripts="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=0"
ASAN_OPTIONS="$ASAN_OPTIONS:suppressions=$lumora_scripts/sanitizer_suppressions.txt"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
LUMORA_SANITIZER_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so):$(gcc -print-file-name=libstdc++.so)"
export LUMORA_SANITIZER_PRELOAD
