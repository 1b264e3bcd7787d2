# Sourced by the project's scripts: sets PYTHON to the interpreter they use. That is the active virtual
# environment, else the python3 on PATH, unless that interpreter is externally managed (PEP 668, as the
# system Python of Debian is): then the project's own virtual environment .venv, which setup.sh creates.
lumora_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ -n "${VIRTUAL_ENV:-}" ] && [ -x "$VIRTUAL_ENV/bin/python" ]; then
    PYTHON="$VIRTUAL_ENV/bin/python"
elif python3 -c 'import os, sys, sysconfig
sys.exit(0 if os.path.exists(os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED")) else 1)'; then
    PYTHON="$lumora_root/.venv/bin/python"
else
    PYTHON="$(command -v python3)"
fi
export PYTHON

# Prints the interpreter of the benchmarks, which install their peer libraries from PyPI: the project's
# .venv when lumora lives there, else bench/.venv (created on top of $PYTHON, so it sees lumora), keeping
# the peers out of the user's environment.
bench_python() {
    if [ "$PYTHON" = "$lumora_root/.venv/bin/python" ]; then
        echo "$PYTHON"
        return
    fi
    local venv="$lumora_root/bench/.venv"
    [ -x "$venv/bin/python" ] || "$PYTHON" -m venv --system-site-packages "$venv" >&2
    echo "$venv/bin/python"
}

# Configures build/dev when it is not yet and builds the staged extension there (plus the extra ninja targets
# given); sets `build` to that folder. Benchmarks import lumora from "$build/stage".
dev_build_extension() {
    build="$lumora_root/build/dev"
    if [ ! -f "$build/build.ninja" ]; then
        cmake -G Ninja -S "$lumora_root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMORA_BUILD_TESTS=ON \
            -DPython_EXECUTABLE="$PYTHON" >/dev/null
    fi
    ninja -C "$build" -j "${LUMORA_JOBS:-$(nproc)}" extension "$@"
}
