#!/usr/bin/env bash
# Native stream benchmark against pickle and msgpack (bench/storage.py, which takes the arguments, for
# example --cells 10 --repeat 1). msgpack is installed from PyPI into the benchmark environment only; lumora
# is built in build/dev and taken from its staged package.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$root/scripts/python.sh"
"$root/scripts/setup.sh"
build="$root/build/dev"
if [ ! -f "$build/build.ninja" ]; then
    cmake -G Ninja -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMORA_BUILD_TESTS=ON \
        -DPython_EXECUTABLE="$PYTHON" >/dev/null
fi
ninja -C "$build" -j "${LUMORA_JOBS:-$(nproc)}" extension
python="$(bench_python)"
"$python" -c "import msgpack" 2>/dev/null || "$python" -m pip install -q "msgpack>=1.0"
PYTHONPATH="$build/stage" "$python" "$root/bench/storage.py" "$@"
