#!/usr/bin/env bash
# Installs what building, testing and the demo need. Safe to run again: it only adds what is missing.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/python.sh"

debian_packages=(g++ ninja-build ccache libeigen3-dev libboost-dev nlohmann-json3-dev libpolyclipping-dev
                 libqhull-dev zlib1g-dev libgtest-dev libcairo2)
# The system interpreter needs its headers and venv to build the extension in the project's .venv.
if [ "$PYTHON" = "$root/.venv/bin/python" ]; then
    debian_packages+=(python3-dev python3-venv)
fi
missing=()
for package in "${debian_packages[@]}"; do
    dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo_cmd=""
    [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
    $sudo_cmd apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}"
fi

if [ "$PYTHON" = "$root/.venv/bin/python" ] && [ ! -x "$PYTHON" ]; then
    python3 -m venv "$root/.venv"
fi

"$PYTHON" - <<'PY' || "$PYTHON" -m pip install -q "numpy>=2,<3" "scipy>=1.13" pytest hypothesis "trimesh>=4" "scikit-build-core>=0.10" "cmake>=3.20" ninja
import importlib.metadata as m
import sys
need = {"numpy": "2", "scipy": None, "pytest": None, "hypothesis": None, "trimesh": None, "scikit_build_core": None,
        "cmake": None, "ninja": None}
for name, major in need.items():
    try:
        version = m.version(name)
    except m.PackageNotFoundError:
        sys.exit(1)
    if major and version.split(".")[0] != major:
        sys.exit(1)
PY

# The stand-in is reinstalled whenever its version changes.
orvix_version=$(sed -n 's/^version = "\(.*\)"/\1/p' "$root/standins/orvix/pyproject.toml")
"$PYTHON" -c "import importlib.metadata as m, sys; sys.exit(m.version('orvix') != '$orvix_version')" 2>/dev/null \
    || "$PYTHON" -m pip install -q "$root/standins/orvix"

# Layout libraries used as independent oracles by the path tests and as peers by the path benchmark.
# KLayout's module (with `pya`) also runs the verification tests' DRC and LVS runsets behind their batch
# launcher, so it must be at least the oldest KLayout that verification supports.
"$PYTHON" -c "import gdstk, klayout, klayout.db, pya
assert tuple(int(p) for p in klayout.__version__.split('.')[:3]) >= (0, 29, 12)" 2>/dev/null \
    || "$PYTHON" -m pip install -q "gdstk>=0.9" "klayout>=0.29.12"
# Validity oracle and random inputs of the polygon-set tests.
"$PYTHON" -c "import shapely, hypothesis; assert int(shapely.__version__.split('.')[0]) >= 2" 2>/dev/null \
    || "$PYTHON" -m pip install -q "shapely>=2.1" hypothesis

# SVG renderers of the rendering test (cairosvg draws through the cairo library).
"$PYTHON" -c "import cairosvg, resvg_py, PIL" 2>/dev/null || "$PYTHON" -m pip install -q "cairosvg>=2.7" "resvg-py>=0.5" pillow

# Network-matrix library used as an independent Touchstone reader and writer by the tests and as a peer by
# the circuit benchmark.
"$PYTHON" -c "import skrf" 2>/dev/null || "$PYTHON" -m pip install -q "scikit-rf>=1.0"

# Quadratic-program solver used as the oracle of the passivity enforcement's own solver (embedded test) and
# in the passivity benchmark.
"$PYTHON" -c "import osqp" 2>/dev/null || "$PYTHON" -m pip install -q "osqp>=1.0"

# A locale with a decimal comma, for the tests that read numbers under a host-chosen locale.
if command -v localedef >/dev/null 2>&1 && ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
    sudo_cmd=""
    [ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"
    $sudo_cmd localedef -i de_DE -f UTF-8 de_DE.UTF-8 || true
fi
