"""The viewer cache: scene files published, reused, refused and rebuilt, read by an independent reader of
their format, damaged on purpose and opened from many threads and processes."""

import os
import random
import struct
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from lumora.extension import _ViewportScene

from _assertions import raises_exactly
from _viewport import example_layout

VALIDATION = "Viewport scene sidecar validation failed."
FNV_BASIS, FNV_PRIME = 0xCBF29CE484222325, 0x100000001B3


def fnv1a64(data, state=FNV_BASIS):
    for byte in data:
        state = ((state ^ byte) * FNV_PRIME) & 0xFFFFFFFFFFFFFFFF
    return state


@pytest.fixture
def gds(tmp_path):
    path = tmp_path / "t.gds"
    example_layout().write_gds(path)
    return path


def sections_of(data):
    """The 16 (offset, size) pairs of a scene file, checked the way an independent reader would."""
    assert data[:4] == b"LMVS"
    assert struct.unpack_from("<HHIIQQ", data, 4) == (1, 1, 0x01020304, 16, 40, len(data))
    table, position = [], 424
    for i in range(16):
        ident, reserved, offset, size = struct.unpack_from("<IIQQ", data, 40 + 24 * i)
        assert (ident, reserved, offset) == (i + 1, 0, position)
        table.append((offset, size))
        position += size
    assert position == len(data)
    return table


def check_scene_file(data):
    table = sections_of(data)
    section = [data[o:o + s] for o, s in table]
    state = fnv1a64(data[40:424])
    for k in (1, 2, 3, 4, 7, 8, 16):
        state = fnv1a64(section[k - 1], state)
    assert struct.unpack_from("<Q", data, 32)[0] == state
    meta = section[15]
    assert meta[:4] == b"LMVM" and struct.unpack_from("<HHIIII", meta, 4) == (1, 1, 0, 176, 136, 144)
    counts = struct.unpack_from("<19Q", meta, 24)
    chunks, cells, lists, geometry, placements = counts[:5]
    totals, stored = counts[5:15:2], counts[6:15:2]
    offsets, bins, entries, implicit = counts[15:]
    assert len(meta) == 176 + 136 * cells + 8 * lists + 144 * chunks
    for total, kept, k in zip(totals, stored, (4, 1, 4, 2, 4)):
        assert kept == total - k * implicit
    sizes = {5: 144, 6: 160, 9: 16, 10: 8, 11: 16, 12: 24, 13: 16, 14: 16}
    elements = {5: geometry, 6: placements, 9: stored[0], 10: stored[1], 11: stored[2], 12: stored[3],
                13: stored[4], 14: offsets}
    for k, size in sizes.items():
        assert len(section[k - 1]) == size * elements[k]
    assert len(section[14]) == 8 * bins + 16 * entries
    running = {}
    first = 176 + 136 * cells + 8 * lists
    for c in range(chunks):
        sec, part, at, size, first_element, count = struct.unpack_from("<IIQQQQ", meta, first + 144 * c)
        checksum = struct.unpack_from("<Q", meta, first + 144 * c + 136)[0]
        key = (sec, part)
        assert at == running.get(key, 8 * bins if key == (15, 2) else 0)
        running[key] = at + size
        assert size <= 0x400000
        assert fnv1a64(section[sec - 1][at:at + size]) == checksum
    for k in sizes:
        assert running.get((k, 0), 0) == len(section[k - 1])
    return section, implicit


def scene_files(directory):
    return sorted(p.name for p in directory.iterdir())


def test_publish_reuse_and_an_independent_reading(tmp_path, gds):
    cache = tmp_path / "cache"
    first = _ViewportScene.open(gds, cache_dir=str(cache))
    meta = first.metadata()
    assert (meta["file_backed"], meta["cache_hit"]) == (True, False)
    (name,) = scene_files(cache)
    assert name.endswith(".lmvs") and meta["sidecar_path"] == str(cache / name)
    assert meta["mapped_placement_bytes"] == 320
    section, implicit = check_scene_file((cache / name).read_bytes())
    assert struct.unpack("<QQ", section[1]) == (0, 7)
    assert implicit == 2 and section[8] == b""  # the square and the straight path: nothing stored
    memory = _ViewportScene.open(gds, cache_dir="")
    second = _ViewportScene.open(gds, cache_dir=str(cache))
    assert second.metadata()["cache_hit"] is True
    for scene in (first, second):
        for method in ("cells", "layers", "geometry", "placements", "labels"):
            assert repr(getattr(scene, method)()) == repr(getattr(memory, method)()), method
        assert scene.pick(2.5, 2.5) == memory.pick(2.5, 2.5)
        assert scene.query(-1, -1, 11, 5) == memory.query(-1, -1, 11, 5)
        assert scene.tree() == memory.tree()
        assert scene.cell_bboxes(1) == memory.cell_bboxes(1)
    # A top cell request has its own scene file.
    assert _ViewportScene.open(gds, top_cell="B", cache_dir=str(cache)).metadata()["cache_hit"] is False
    assert len(scene_files(cache)) == 2


def test_default_directories_follow_the_environment(tmp_path, gds, monkeypatch):
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "xdg"))
    scene = _ViewportScene.open(gds)
    assert scene.metadata()["sidecar_path"].startswith(str(tmp_path / "xdg" / "lumora" / "live-viewer") + "/")
    monkeypatch.setenv("XDG_CACHE_HOME", "")
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    scene = _ViewportScene.open(gds)
    assert scene.metadata()["sidecar_path"].startswith(str(tmp_path / "home" / ".cache" / "lumora" / "live-viewer"))


def flip(path, offset):
    data = bytearray(path.read_bytes())
    data[offset] ^= 0x40
    path.write_bytes(bytes(data))


def test_damage_found_on_first_use_or_rebuilt(tmp_path, gds):
    cache = tmp_path / "cache"
    scene = _ViewportScene.open(gds, cache_dir=str(cache))
    path = cache / scene_files(cache)[0]
    good = path.read_bytes()
    table = sections_of(good)
    del scene
    # Inside section 5: opened from the cache, then every method raises, also those that worked.
    flip(path, table[4][0] + 30)
    scene = _ViewportScene.open(gds, cache_dir=str(cache))
    assert scene.metadata()["cache_hit"] is True
    calls = [scene.geometry, scene.metadata, lambda: scene.query(-1, -1, 11, 5), scene.cells, scene.assets]
    for call in calls:
        with raises_exactly(RuntimeError, VALIDATION):
            call()
    # Many threads querying a scene with a damaged placement: all raise, none waits forever.
    del scene
    path.write_bytes(bytes(good))
    flip(path, table[5][0] + 20)
    damaged = _ViewportScene.open(gds, cache_dir=str(cache))
    errors = []

    def query():
        try:
            damaged.query(-1, -1, 11, 5)
        except RuntimeError as error:
            errors.append(str(error))

    threads = [threading.Thread(target=query) for _ in range(16)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=60)
    assert not any(thread.is_alive() for thread in threads)
    assert errors == [VALIDATION] * 16
    del damaged
    # Damage the opening checks see, or a changed source: built again under the same name, valid.
    for damage in (lambda: flip(path, table[2][0] + 9), lambda: flip(path, 50),
                   lambda: path.write_bytes(path.read_bytes() + b"\0"),
                   lambda: os.utime(gds, ns=(1, 10**18))):
        path.write_bytes(bytes(good))
        damage()
        scene = _ViewportScene.open(gds, cache_dir=str(cache))
        meta = scene.metadata()
        assert (meta["cache_hit"], meta["sidecar_path"]) == (False, str(path))
        assert len(scene.geometry()["records"] if isinstance(scene.geometry(), dict) else scene.geometry()) > 0
        good = path.read_bytes()
    assert scene_files(cache) == [path.name]


RANDOM_DAMAGE = textwrap.dedent("""
    import random, shutil, sys
    from pathlib import Path
    from lumora.extension import _ViewportScene
    gds, cache = sys.argv[1], Path(sys.argv[2])
    memory = _ViewportScene.open(gds, cache_dir="")
    _ViewportScene.open(gds, cache_dir=str(cache))
    (path,) = cache.glob("*.lmvs")
    good = path.read_bytes()
    expected = (memory.query(-1, -1, 11, 5), memory.pick(2.5, 2.5), repr(memory.geometry()), memory.tree())
    rng = random.Random(71)
    outcomes = {"same": 0, "failed": 0}
    for k in range(190):
        data = bytearray(good)
        if k % 5 == 4:
            data = data[:rng.randrange(len(data))]
        else:
            data[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
        path.write_bytes(bytes(data))
        scene = _ViewportScene.open(gds, cache_dir=str(cache))
        try:
            got = (scene.query(-1, -1, 11, 5), scene.pick(2.5, 2.5), repr(scene.geometry()), scene.tree())
        except RuntimeError as error:
            assert str(error) == "Viewport scene sidecar validation failed.", error
            outcomes["failed"] += 1
            continue
        assert got == expected, k
        outcomes["same"] += 1
    print(outcomes["same"], outcomes["failed"])
""")


def test_random_damage_never_crashes_nor_changes_data(tmp_path, gds):
    run = subprocess.run([sys.executable, "-c", RANDOM_DAMAGE, str(gds), str(tmp_path / "cache")],
                         capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr[-3000:]
    same, failed = map(int, run.stdout.split())
    assert same + failed == 190 and same > 0


CONCURRENT_OPEN = textwrap.dedent("""
    import sys
    from lumora.extension import _ViewportScene
    scene = _ViewportScene.open(sys.argv[1], cache_dir=sys.argv[2])
    assert scene.metadata()["file_backed"]
    assert scene.pick(2.5, 2.5)["repetition_path"] == [4]
""")


def test_processes_opening_one_file_at_once(tmp_path, gds):
    cache = tmp_path / "cache"
    runs = [subprocess.Popen([sys.executable, "-c", CONCURRENT_OPEN, str(gds), str(cache)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE) for _ in range(8)]
    for run in runs:
        _, err = run.communicate(timeout=300)
        assert run.returncode == 0, err[-2000:]
    assert len(scene_files(cache)) == 1 and scene_files(cache)[0].endswith(".lmvs")


PLANTED = textwrap.dedent("""
    import os, sys
    from lumora.extension import _ViewportScene
    gds, cache, target = sys.argv[1:4]
    mode = sys.argv[4]
    if mode == "links":
        os.makedirs(cache, mode=0o700)
        probe = _ViewportScene.open(gds, cache_dir="")
        from pathlib import Path
        name = None
        # The scene file's name comes from a first open elsewhere; links go at every name the writer may take.
        other = cache + "-probe"
        _ViewportScene.open(gds, cache_dir=other)
        name = os.listdir(other)[0]
        for k in range(1, 200):
            os.symlink(target, os.path.join(cache, f"{name}.tmp.{os.getpid()}.{k}"))
        scene = _ViewportScene.open(gds, cache_dir=cache)
    else:
        scene = _ViewportScene.open(gds)
    print(scene.metadata()["file_backed"])
""")


def test_planted_links_and_shared_directories(tmp_path, gds):
    target = tmp_path / "target"
    target.write_bytes(b"keep")
    run = subprocess.run([sys.executable, "-c", PLANTED, str(gds), str(tmp_path / "cache"), str(target), "links"],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.split() == ["True"] and target.read_bytes() == b"keep"
    # Without XDG_CACHE_HOME and HOME the cache lies in a directory of the user in TMPDIR, used only while
    # nobody else may write it.
    env = {k: v for k, v in os.environ.items() if k not in ("XDG_CACHE_HOME", "HOME")}
    env["TMPDIR"] = str(tmp_path / "tmp")
    shared = tmp_path / "tmp" / f"lumora-{os.geteuid()}"
    shared.mkdir(parents=True)
    for mode, cached in ((0o777, "False"), (0o700, "True")):
        shared.chmod(mode)
        run = subprocess.run([sys.executable, "-c", PLANTED, str(gds), "", "", "default"], env=env,
                             capture_output=True, text=True, timeout=300)
        assert run.returncode == 0, run.stderr[-2000:]
        assert run.stdout.split() == [cached]


def no_such_process():
    with open("/proc/sys/kernel/pid_max") as limit:
        return int(limit.read())  # process ids stay below it


# Entries planted in a cache directory before a file is published there: (name, kind, age in seconds, other
# owner, removed). Only regular files of the user, left by a process that no longer runs and
# untouched for an hour, are removed.
STALE = [
    ("a1b2.lmvs.tmp.{dead}.0", "file", 7200, False, True),
    ("a1b2.lmvl.tmp.{dead}.17", "file", 7200, False, True),
    ("ffffffffffffffff.lmvs.tmp.{dead}.3", "file", 7200, False, True),
    ("a1b3.lmvs.tmp.{dead}.0", "file", 60, False, False),
    ("a1b4.lmvs.tmp.{alive}.0", "file", 7200, False, False),
    ("a1b5.lmvs.tmp.{self}.0", "file", 7200, False, False),
    ("a1b6.lmvs.tmp.{dead}.0", "link", 7200, False, False),
    ("a1b7.lmvs.tmp.{dead}.0", "directory", 7200, False, False),
    ("a1b8.lmvs.tmp.{dead}.0", "file", 7200, True, False),
    ("notes.lmvs.tmp.{dead}.0", "file", 7200, False, False),
    ("a1b9.lmvs.tmp.{dead}", "file", 7200, False, False),
    ("a1ba.lmvs.tmp.x{dead}.0", "file", 7200, False, False),
    ("a1bb.lmvx.tmp.{dead}.0", "file", 7200, False, False),
    ("a1bc.lmvs.tmp.{dead}.0.1", "file", 7200, False, False),
    ("a1bd.lmvs", "file", 7200, False, False),
]


def test_stale_temporary_files_of_ended_processes_are_swept(tmp_path, gds):
    cache = tmp_path / "cache"
    cache.mkdir(mode=0o700)
    target = tmp_path / "target"
    target.write_bytes(b"keep")
    ids = {"dead": no_such_process(), "alive": 1, "self": os.getpid()}
    old = os.stat(target).st_mtime
    expected = []
    for pattern, kind, age, other_owner, removed in STALE:
        if other_owner and os.geteuid() != 0:
            continue  # only root can plant a file of another user
        path = cache / pattern.format(**ids)
        if kind == "file":
            path.write_bytes(b"partial")
        elif kind == "link":
            path.symlink_to(target)
        else:
            path.mkdir()
        if other_owner:
            os.chown(path, 4242, 4242)
        when = time.time() - age
        os.utime(path, (when, when), follow_symlinks=False)
        expected.append((path.name, removed))
    scene = _ViewportScene.open(gds, cache_dir=str(cache))
    left = set(scene_files(cache))
    assert [(name, name not in left) for name, _ in expected] == expected
    assert os.path.basename(scene.metadata()["sidecar_path"]) in left
    assert target.read_bytes() == b"keep" and os.stat(target).st_mtime == old


def flat_rectangles(path):
    """A flat cell of rectangles, too many to send inline: its scene has a direct field."""
    import gdstk
    import numpy

    library = gdstk.Library(unit=1e-6, precision=1e-9)
    cell = library.new_cell("FLAT")
    for x, y in numpy.random.default_rng(3).uniform(0, 1000, size=(110000, 2)):
        cell.add(gdstk.rectangle((x, y), (x + 1, y + 0.5), layer=1))
    library.write_gds(path)
    return path


def test_direct_field_files(tmp_path):
    """A flat top cell too large to send inline keeps its direct field in a ".lmvl" file beside the scene
    file, reused while it belongs to that scene file."""
    gds = flat_rectangles(tmp_path / "flat.gds")
    cache = tmp_path / "cache"
    memory = _ViewportScene.open(gds, cache_dir="").metadata()
    assert memory["direct_field_width"] > 0 and memory["direct_field_path"] == ""

    def opened():
        meta = _ViewportScene.open(gds, cache_dir=str(cache)).metadata()
        return meta["direct_field_path"], meta["direct_field_cache_hit"], meta["mapped_direct_field_bytes"]

    path, hit, mapped = opened()
    assert path.endswith(".lmvl") and not hit and mapped == 4 * memory["direct_field_width"] * memory["direct_field_height"]
    assert opened()[:2] == (path, True)
    # Removed: built again; from an older scene file (another checksum): refused and built again.
    os.remove(path)
    assert opened()[:2] == (path, False)
    old = open(path, "rb").read()
    os.utime(gds, ns=(1, 10**18))
    assert opened()[:2] == (path, False)
    assert open(path, "rb").read()[24:32] != old[24:32]
    assert opened()[:2] == (path, True)


def flat_mixed(path):
    """A flat cell of rectangles and octagons on three layers, with a direct field."""
    import gdstk
    import numpy

    library = gdstk.Library(unit=1e-6, precision=1e-9)
    cell = library.new_cell("FLAT")
    for k, (x, y) in enumerate(numpy.random.default_rng(5).uniform(0, 900, size=(60000, 2))):
        if k % 2:
            cell.add(gdstk.rectangle((x, y), (x + 1.5, y + 0.8), layer=1 + k % 3))
        else:
            cell.add(gdstk.regular_polygon((x, y), 0.7, 8, layer=2 + k % 3))
    library.write_gds(path)
    return path


@pytest.mark.parametrize("make", [flat_rectangles, flat_mixed])
def test_direct_field_written_with_the_scene_file_equals_the_rebuilt_one(tmp_path, make):
    """The field file published with a new scene file holds the same bytes as the one built later from the
    opened scene file."""
    gds = make(tmp_path / "flat.gds")
    cache = str(tmp_path / "cache")
    meta = _ViewportScene.open(gds, cache_dir=cache).metadata()
    path = meta["direct_field_path"]
    assert path.endswith(".lmvl") and not meta["direct_field_cache_hit"]
    written = open(path, "rb").read()
    os.remove(path)
    again = _ViewportScene.open(gds, cache_dir=cache).metadata()
    assert again["cache_hit"] and not again["direct_field_cache_hit"]
    assert open(path, "rb").read() == written


def test_direct_field_values_checked_on_first_use(tmp_path):
    """Opening a cached direct field file reads none of its values; the first query checks the checksum
    and every value, and a file that fails is replaced by the field built from the scene, for this query
    and on disk."""
    gds = flat_rectangles(tmp_path / "flat.gds")
    cache = str(tmp_path / "cache")
    first = _ViewportScene.open(gds, cache_dir=cache)
    path = first.metadata()["direct_field_path"]
    (x0, y0), (x1, y1) = first.metadata()["bounds"]

    def query(scene):
        return scene.query(x0, y0, x1, y1, viewport_width=800, viewport_height=600)

    expected = query(first)
    good = open(path, "rb").read()
    values = struct.unpack_from("<Q", good, 104)[0]
    assert struct.unpack_from("<I", good, 88)[0] == 1 and len(good) > values + 4000

    # Damage among the last values, so that resealing rehashes only the tail.
    count = (len(good) - values) // 4
    tail = values + 4 * (count - 4)
    head = fnv1a64(good[40:tail])

    def resealed(data):
        return data[:32] + struct.pack("<Q", fnv1a64(data[tail:], head)) + data[40:]

    def value(data, k, bits):
        return data[:values + 4 * k] + struct.pack("<I", bits) + data[values + 4 * k + 4:]

    cases = [
        ("NaN", resealed(value(good, count - 1, 0x7FC00000))),
        ("infinite", resealed(value(good, count - 2, 0x7F800000))),
        ("negative", resealed(value(good, count - 3, 0xBF800000))),
        ("checksum", value(good, 5, struct.unpack_from("<I", good, values + 20)[0] ^ 0x00400000)),
    ]
    for name, damaged in cases:
        with open(path, "wb") as out:
            out.write(damaged)
        scene = _ViewportScene.open(gds, cache_dir=cache)
        meta = scene.metadata()
        assert meta["cache_hit"] and meta["direct_field_cache_hit"], name
        assert query(scene) == expected, name
        assert open(path, "rb").read() == good, name
        again = _ViewportScene.open(gds, cache_dir=cache)
        assert query(again) == expected and again.metadata()["direct_field_cache_hit"], name
    # Negative zero is a valid value: the file is kept as it is.
    assert struct.unpack_from("<f", good, values + 4 * (count - 4))[0] == 0
    zero = resealed(value(good, count - 4, 0x80000000))
    with open(path, "wb") as out:
        out.write(zero)
    assert query(_ViewportScene.open(gds, cache_dir=cache)) == expected
    assert open(path, "rb").read() == zero


ENDINGS = textwrap.dedent("""
    import multiprocessing, os, signal, sys, time
    from lumora.extension import _ViewportScene
    gds, cache, ending = sys.argv[1:4]

    def open_scene():
        assert _ViewportScene.open(gds, cache_dir=cache).metadata()["direct_field_path"].endswith(".lmvl")

    if ending == "process of multiprocessing":
        # Such a child ends by os._exit, after the threads of the interpreter are shut down.
        child = multiprocessing.get_context("fork").Process(target=open_scene)
        child.start()
        child.join()
        sys.exit(child.exitcode)
    open_scene()
    if ending == "os._exit":
        # No exit handler runs: the files must be in place when open returns.
        os._exit(0)
    elif ending == "fork":
        child = os.fork()
        if child == 0:
            assert _ViewportScene.open(gds, cache_dir=cache).metadata()["file_backed"]
            sys.exit(0)
        assert os.waitpid(child, 0)[1] == 0
    elif ending == "fork when idle":
        open_scene()
        time.sleep(0.3)
        child = os.fork()
        if child == 0:
            # A hang in the child (its publish, its exit) ends it by the alarm.
            signal.alarm(120)
            assert _ViewportScene.open(gds, cache_dir=cache + "-child").metadata()["file_backed"]
            sys.exit(0)
        assert os.waitpid(child, 0)[1] == 0
    elif ending == "exit code":
        sys.exit(3)
    elif ending == "exception":
        raise ValueError("ended")
""")


@pytest.fixture(scope="module")
def large_gds(tmp_path_factory):
    """A layout whose scene and field files take a while to sync to the disk."""
    return flat_rectangles(tmp_path_factory.mktemp("large") / "flat.gds")


def test_open_returns_with_its_files_published(tmp_path, large_gds):
    cache = tmp_path / "cache"
    meta = _ViewportScene.open(large_gds, cache_dir=str(cache)).metadata()
    assert os.path.isfile(meta["sidecar_path"]) and os.path.isfile(meta["direct_field_path"])
    assert scene_files(cache) == sorted(os.path.basename(meta[key]) for key in ("sidecar_path", "direct_field_path"))


@pytest.mark.parametrize("ending, code", [("end", 0), ("exit code", 3), ("exception", 1), ("os._exit", 0),
                                          ("fork", 0), ("fork when idle", 0), ("process of multiprocessing", 0)])
def test_files_are_in_place_however_the_process_ends(tmp_path, large_gds, ending, code):
    cache = tmp_path / "cache"
    run = subprocess.run([sys.executable, "-c", ENDINGS, str(large_gds), str(cache), ending],
                         capture_output=True, text=True, timeout=300)
    assert run.returncode == code, run.stderr[-2000:]
    files = scene_files(cache)
    assert [name.rsplit(".", 1)[1] for name in files] == ["lmvl", "lmvs"], files
    meta = _ViewportScene.open(large_gds, cache_dir=str(cache)).metadata()
    assert meta["cache_hit"] and meta["direct_field_cache_hit"]


@pytest.mark.parametrize("blocked", [".lmvs", ".lmvl"])
def test_a_file_that_cannot_be_renamed_onto_its_name(tmp_path, large_gds, blocked):
    """A directory under a file's name makes its rename fail: for the scene file the open fails; for the field
    file the scene keeps its field in memory."""
    probe = _ViewportScene.open(large_gds, cache_dir=str(tmp_path / "probe")).metadata()
    stem = os.path.basename(probe["sidecar_path"])[:-len(".lmvs")]
    cache = tmp_path / "cache"
    cache.mkdir(mode=0o700)
    (cache / (stem + blocked)).mkdir()
    if blocked == ".lmvs":
        with raises_exactly(RuntimeError, "Unable to publish the viewport sidecar."):
            _ViewportScene.open(large_gds, cache_dir=str(cache))
        assert scene_files(cache) == [stem + ".lmvs"]
    else:
        meta = _ViewportScene.open(large_gds, cache_dir=str(cache)).metadata()
        assert (meta["file_backed"], meta["direct_field_path"]) == (True, "")
        assert meta["direct_field_width"] == probe["direct_field_width"] > 0
        assert scene_files(cache) == [stem + ".lmvl", stem + ".lmvs"]
    assert (cache / (stem + blocked)).is_dir()
