#!/usr/bin/env bash
# Runs the demo of the main road after the set-up and build steps.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
python3 "$root/scripts/demo.py"
