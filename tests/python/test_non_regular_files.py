"""Readers of files given a named pipe, a directory or a device node: a clean error naming the path at once,
while the rest of the process goes on."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

# Run in a fresh interpreter: a reader that blocked while holding the interpreter lock would stop every thread,
# the test's own included. Each reader runs in a thread of its own and is given one second.
SCRIPT = textwrap.dedent("""
    import json, os, sys, threading, time
    import lumora
    from lumora import extension

    READERS = {
        "load_lmx": lumora.load_lmx,
        "load_full_lmx": lumora.load_full_lmx,
        "LmxStream": lumora.LmxStream,
        "_import": lambda path: extension._import(filename=path),
        "load_layout": lumora.load_layout,
        "load_snp": lumora.load_snp,
        "_ViewportScene.open": lambda path: extension._ViewportScene.open(path, cache_dir=sys.argv[2]),
    }
    ticks = [0]

    def tick():
        while True:
            time.sleep(0.001)
            ticks[0] += 1

    threading.Thread(target=tick, daemon=True).start()
    read = READERS[sys.argv[1]]
    for path in sys.argv[3:]:
        outcome = []

        def call():
            try:
                read(path)
                outcome.append(None)
            except Exception as error:
                outcome.append([type(error).__name__, str(error)])

        reader = threading.Thread(target=call, daemon=True)
        before = ticks[0]
        start = time.monotonic()
        reader.start()
        reader.join(1.0)
        seconds = time.monotonic() - start
        time.sleep(0.05)
        print(json.dumps({"path": path, "outcome": outcome[0] if outcome else "still running",
                          "seconds": seconds, "ticks": ticks[0] - before}), flush=True)
    os._exit(0)
""")

UNABLE_TO_OPEN = {kind: "Unable to open '{path}'." for kind in ("pipe", "directory", "device")}
LAYOUT_FILE = {kind: "layout file {path} at byte 0: " + reason
               for kind, reason in (("pipe", "Illegal seek"), ("directory", "Is a directory"),
                                    ("device", "Invalid argument"))}


@pytest.mark.parametrize("reader, messages", [
    ("load_lmx", UNABLE_TO_OPEN),
    ("load_full_lmx", UNABLE_TO_OPEN),
    ("LmxStream", UNABLE_TO_OPEN),
    ("_import", UNABLE_TO_OPEN),
    ("load_layout", LAYOUT_FILE),
    ("load_snp", {kind: "Unable to open file '{path}' for reading." for kind in UNABLE_TO_OPEN}),
    ("_ViewportScene.open", LAYOUT_FILE),
])
def test_files_that_are_not_regular(tmp_path, reader, messages):
    # Before: the lmx readers waited in the open of a pipe with the interpreter lock held, the other readers
    # without it; a directory read as 2^63-1 bytes (MemoryError from _import) and /dev/null as an empty file.
    pipe, directory = tmp_path / "pipe", tmp_path / "directory"
    os.mkfifo(pipe)
    directory.mkdir()
    paths = {"pipe": str(pipe), "directory": str(directory), "device": os.devnull}
    cache = tmp_path / "cache"
    cache.mkdir()
    try:
        done = subprocess.run([sys.executable, "-c", SCRIPT, reader, str(cache), *paths.values()],
                              capture_output=True, text=True, timeout=30,
                              env=os.environ | {"PYTHONWARNINGS": "ignore"})
    except subprocess.TimeoutExpired:
        pytest.fail(f"{reader} stopped every thread of its process")
    assert done.returncode == 0, done.stderr
    lines = [json.loads(line) for line in done.stdout.splitlines()]
    assert [line["path"] for line in lines] == list(paths.values())
    for (kind, path), line in zip(paths.items(), lines):
        assert line["outcome"] == ["RuntimeError", messages[kind].format(path=path)], kind
        assert line["seconds"] < 1.0
        # The other thread ran on.
        assert line["ticks"] > 0
