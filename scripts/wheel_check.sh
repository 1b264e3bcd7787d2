#!/usr/bin/env bash
# Builds the wheel from the build in build/py (same settings as build.sh, so nothing is recompiled), installs
# it with its declared dependencies, the test extras and the Orvix stand-in into the virtual environment
# build/wheel-venv (created without the system's packages, reused between runs) and runs the Python tests
# against that installation. Extra arguments go to pytest.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/python.sh"
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
export CMAKE_BUILD_PARALLEL_LEVEL="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
# The settings build/py was configured with, unless given: changing them would rebuild everything.
cached() { sed -n "s/^$1:[A-Z]*=//p" "$root/build/py/CMakeCache.txt" 2>/dev/null; }
sanitize="${LUMORA_SANITIZE:-$(cached LUMORA_SANITIZE)}"
werror="${LUMORA_WERROR:-$(cached LUMORA_WERROR)}"
tests="${LUMORA_BUILD_TESTS:-$(cached LUMORA_BUILD_TESTS)}"
dist="$root/build/wheel"
venv="$root/build/wheel-venv"
start=$(date +%s)
rm -rf "$dist"
"$PYTHON" -m pip wheel --no-build-isolation --no-deps -q -w "$dist" \
    --config-settings="cmake.define.LUMORA_BUILD_TESTS=${tests:-OFF}" \
    --config-settings="cmake.define.LUMORA_SANITIZE=${sanitize:-OFF}" \
    --config-settings="cmake.define.LUMORA_WERROR=${werror:-OFF}" \
    "$root"
wheel=$(ls "$dist"/lumora-*.whl)
[ -x "$venv/bin/python" ] || "$PYTHON" -m venv --clear "$venv"
"$venv/bin/python" -m pip uninstall -y -q lumora orvix >/dev/null 2>&1 || true
"$venv/bin/python" -m pip install -q "$root/standins/orvix" "lumora[test] @ file://$wheel"
echo "Wheel $(basename "$wheel") installed into $venv in $(( $(date +%s) - start )) s."
# From the tests' folder, so that nothing of the source tree shadows the installed package.
cd "$root/tests/python"
"$venv/bin/python" -c "import lumora; print('Testing lumora', lumora.__version__, 'from', lumora.__path__[0])"
exec "$venv/bin/python" -m pytest -q -p no:cacheprovider "$root/tests/python" "$@"
