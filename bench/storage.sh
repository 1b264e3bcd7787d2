#!/usr/bin/env bash
# Storage benchmarks (bench/storage.py) against their peers (cbor2 for the media read from CBOR, pickle and
# msgpack for the native stream files, gdstk and KLayout's module for GDSII and OASIS), on the installed
# build; the media_bench binary comes from that build (build/py). Arguments go to storage.py.
# The peers are installed from PyPI into bench/.venv only; lumora is built and installed first.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/python.sh"
"$root/scripts/setup.sh"
"$root/scripts/build.sh"
venv_python="$(bench_python)"
"$venv_python" -c "import cbor2" 2>/dev/null || "$venv_python" -m pip install -q "cbor2>=5.4"
"$venv_python" -c "import msgpack" 2>/dev/null || "$venv_python" -m pip install -q "msgpack>=1.0"
"$venv_python" -c "import gdstk" 2>/dev/null || "$venv_python" -m pip install -q "gdstk>=0.9"
"$venv_python" -c "import klayout.db" 2>/dev/null || "$venv_python" -m pip install -q "klayout>=0.28"
"$venv_python" "$root/bench/storage.py" --media-bench "$root/build/py/media_bench" "$@"
