"""Storage benchmarks, one section per subject; every section runs its peers on the same inputs in the same
run, checks that the results agree before a time counts, and prints a table with the ratios.

    PYTHONPATH=build/dev/stage python3 bench/storage.py [--media-bench PATH] [--repeat N] [section ...]

Sections (all when none is named):
    media   Media of the sister package: technologies of many extrusion specifications compared twice
            (the second comparison uses the byte forms kept by the first) beside a Python loop over the
            same models; media read from CBOR payloads (the form of files of format versions 1 to 3) by
            the `media_bench` binary of the C++ build beside cbor2.loads plus json.dumps. Needs cbor2.
    streams Native stream files: write_lmx, load_lmx and a one-cell load_component of a layout of 100 cells
            of 1000 polygons placed by references from a top cell, beside pickle (protocol 5) and msgpack of
            the same data as plain Python (a dict of cells holding vertex lists of (x, y) tuples, the top
            cell's references as (name, x, y) tuples); file sizes and peak memory (each step in its own
            process, the growth of ru_maxrss over the step); every load checked against the data (polygon
            and vertex counts, coordinate sums). Also _content_repr of 10^6 ints beside pickle.dumps, and a
            20-byte record declaring 2^40 items. Needs msgpack.
    store   JSON object store documents: _export and _import of the same layout (bytes, then a file) beside
            json.dumps/json.loads and orjson of the plain data (the streams section's plain form, as JSON text);
            document size and its ratio to the plain JSON text and to the lmx file, and peak memory (each
            step in its own process). Every import is checked against the data. Needs orjson.
    layout  One hierarchical layout of 10^4, 10^5 and 10^6 polygons (leaves of 1000 shapes on four layers,
            half rectangles and half 8- to 64-gons, ten leaves per group cell, the groups in a top cell):
            write_lmx and load_lmx(path, only_explicit=False) beside GDSII and OASIS of the same layout
            written and read by lumora, gdstk and KLayout's module; medians of three interleaved rounds,
            every read checked (shapes, vertices, coordinate sums), the read system calls of every read
            (/proc/self/io) and strace -c of one load_lmx when strace is there. Needs gdstk and klayout.
    lmx6    Files of format version 6: a technology of 1000 layers, 1000 extrusion specifications and 100
            port specifications loaded from a generated version-6 file beside the same technology loaded from
            a version-7 file; 10^5 tagged values through _lmx6_from_bytes beside pickle.loads of the same
            values; the memory growth while reading hostile version-6 images, beside their sizes.
"""

import argparse
import json
import os
import pathlib
import pickle
import resource
import statistics
import struct
import subprocess
import sys
import tempfile
import time

import numpy

ROOT = pathlib.Path(__file__).resolve().parents[1]


def best_of(function, repeats=5):
    best = float("inf")
    result = None
    for _ in range(repeats):
        # The previous result is released before the clock starts, not inside the next timed call.
        result = None
        start = time.perf_counter()
        result = function()
        best = min(best, time.perf_counter() - start)
    return best, result


def table(header, rows):
    print("| " + " | ".join(header) + " |")
    print("|" + "|".join("---" if i == 0 else "---:" for i in range(len(header))) + "|")
    for row in rows:
        print("| " + " | ".join(row) + " |")
    print()


# Media of the sister package.

MEDIA_SPECS = 1000
CBOR_PAYLOADS = 10_000


def media_comparison(lumora, orvix):
    """Two technologies of MEDIA_SPECS extrusion specifications, each with a medium of its own."""
    calls = []
    to_bytes = lumora._orvix_to_bytes

    def counting_to_bytes(model):
        calls.append(model)
        return to_bytes(model)

    # Taken by the extension on first use, which comes after this.
    lumora._orvix_to_bytes = counting_to_bytes

    def technology():
        specs = [lumora.ExtrusionSpec(lumora.MaskSpec((i, 0)), orvix.Medium(permittivity=1 + i / MEDIA_SPECS,
                                                                            name=f"medium {i}"), (0, 0.22))
                 for i in range(MEDIA_SPECS)]
        return lumora.Technology("bench", "1", {}, specs, {}, orvix.Medium())

    first, second = technology(), technology()
    start = time.perf_counter()
    equal = first == second
    first_seconds = time.perf_counter() - start
    first_calls = len(calls)
    assert equal and first_calls == 2 * MEDIA_SPECS + 2, first_calls
    second_seconds, equal = best_of(lambda: first == second)
    second_calls = len(calls) - first_calls
    assert equal and second_calls == 0, second_calls

    models = [[spec.get_medium("optical") for spec in t._extrusion_specs] for t in (first, second)]
    assert all(a is not b for a, b in zip(*models))
    peer_seconds, peer_equal = best_of(lambda: all(a == b for a, b in zip(*models)))
    assert peer_equal
    rows = [
        [f"first `==` of two technologies of {MEDIA_SPECS} extrusions", f"{first_seconds * 1e3:.3f}",
         f"{first_calls}", f"{peer_seconds * 1e3:.3f}", f"{first_seconds / peer_seconds:.2f}"],
        [f"second `==` (byte forms kept)", f"{second_seconds * 1e3:.3f}", f"{second_calls}",
         f"{peer_seconds * 1e3:.3f}", f"{second_seconds / peer_seconds:.2f}"],
    ]
    table(["operation", "lumora (ms)", "`_orvix_to_bytes` calls", "Python loop over the models (ms)", "ratio"],
          rows)
    return second_seconds, peer_seconds


def media_payloads(count):
    """CBOR payloads of model dictionaries of the sister package (several kinds and sizes)."""
    import cbor2

    payloads = []
    for i in range(count):
        if i % 3 == 2:
            model = {"type": "LossyMetalMedium", "conductivity": 40 + i / count, "permittivity": 1.0,
                     "name": f"metal {i}"}
        else:
            model = {"type": "Medium", "permittivity": 1.5 + i / count, "name": f"medium {i}",
                     "frequency_range": [1.5e14, 2.5e14 + i], "heat_spec": None, "nonlinear": i % 2 == 0}
        payloads.append(cbor2.dumps(model))
    return payloads


def media_cbor(lumora, media_bench):
    import cbor2

    payloads = media_payloads(CBOR_PAYLOADS)
    with tempfile.TemporaryDirectory() as directory:
        directory = pathlib.Path(directory)
        with open(directory / "payloads", "wb") as file:
            for payload in payloads:
                file.write(len(payload).to_bytes(4, "little") + payload)
        run = subprocess.run([str(media_bench), str(directory / "payloads"), str(directory / "texts"),
                              str(directory / "models")], capture_output=True, text=True, check=True)
        timings = json.loads(run.stdout.splitlines()[-1])
        texts = (directory / "texts").read_text(encoding="utf-8").splitlines()
        models = (directory / "models").read_text(encoding="utf-8").splitlines()

    def peer_texts():
        return [json.dumps(cbor2.loads(p), separators=(",", ":"), sort_keys=True, ensure_ascii=False)
                for p in payloads]

    def peer_media():
        return [lumora._orvix_from_bytes(b"\0\0" + json.dumps(cbor2.loads(p), separators=(",", ":"),
                                                               sort_keys=True, ensure_ascii=False).encode())
                for p in payloads]

    text_seconds, expected_texts = best_of(peer_texts)
    media_seconds, expected_media = best_of(peer_media)
    assert texts == expected_texts, "decoded texts differ"
    assert models == [repr(m) for m in expected_media], "media differ"
    rows = [
        [f"{CBOR_PAYLOADS} CBOR payloads to JSON text", f"{timings['text'] * 1e3:.2f}",
         f"{text_seconds * 1e3:.2f}", f"{timings['text'] / text_seconds:.2f}"],
        [f"{CBOR_PAYLOADS} CBOR payloads to media (`Medium::from_cbor`)", f"{timings['media'] * 1e3:.2f}",
         f"{media_seconds * 1e3:.2f}", f"{timings['media'] / media_seconds:.2f}"],
    ]
    table(["operation", "lumora (ms)", "cbor2.loads + json.dumps (+ the package's reader) (ms)", "ratio"], rows)
    return timings["text"], text_seconds


def media_section(arguments):
    import orvix

    import lumora

    second, peer = media_comparison(lumora, orvix)
    media_bench = arguments.media_bench or next(
        (p for p in (ROOT / "build" / "py" / "media_bench", ROOT / "build" / "dev" / "media_bench") if p.exists()), None)
    if media_bench is None:
        sys.exit("media: no media_bench binary (build the tests, or name it with --media-bench)")
    text, text_peer = media_cbor(lumora, media_bench)
    print(f"targets: second comparison {peer / second:.1f}x faster than the Python loop (at least 5x); "
          f"CBOR decoding {text_peer / text:.2f}x the speed of cbor2.loads + json.dumps (at least 1x)")


# Native stream files.

CELLS = 100
POLYGONS = 1000
GRID = 1e-3


def one_cell(cells):
    """The cell that the one-cell load picks."""
    return f"cell{cells * 37 // 100}"


def rss_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def layout_data(cells, polygons):
    """The plain form: {"cells": {name: [vertex list, ...]}, "top": [(name, x, y), ...]}."""
    rng = numpy.random.default_rng(45)
    data = {"cells": {}, "top": []}
    for c in range(cells):
        cell = []
        centres = rng.uniform(0, 500, size=(polygons, 2))
        for k in range(polygons):
            sides = int(rng.integers(8, 65))
            angles = numpy.sort(rng.uniform(0, 2 * numpy.pi, sides))
            radii = rng.uniform(0.5, 2, sides)
            points = centres[k] + numpy.column_stack((radii * numpy.cos(angles), radii * numpy.sin(angles)))
            points = numpy.round(points / GRID) * GRID
            # Points that snap together are one vertex (as a polygon keeps them).
            keep = numpy.any(points != numpy.roll(points, 1, axis=0), axis=1)
            cell.append([(float(x), float(y)) for x, y in points[keep]])
        name = f"cell{c}"
        data["cells"][name] = cell
        data["top"].append((name, float(600 * (c % 10)), float(600 * (c // 10))))
    return data


def checksum(cells):
    """(polygons, vertices, sum of x, sum of y) of {name: [vertex list]} (vertex lists as arrays or lists)."""
    count = vertices = 0
    sx = sy = 0.0
    for polygons in cells.values():
        for p in polygons:
            a = numpy.asarray(p, dtype=float)
            count += 1
            vertices += len(a)
            sx += a[:, 0].sum()
            sy += a[:, 1].sum()
    return [count, vertices, round(sx, 3), round(sy, 3)]


def lumora_layout(data):
    import lumora

    technology = lumora.Technology("T", "1", {}, [], {}, {})
    top = lumora.Component("top", technology)
    for name, x, y in data["top"]:
        cell = lumora.Component(name, technology)
        cell.add((1, 0), *[lumora.Polygon(p) for p in data["cells"][name]])
        top.add_reference(lumora.Reference(cell, (x, y)))
    return top


def lumora_cells(components):
    cells = {}
    for c in components:
        if c.name != "top":
            cells[c.name] = [p.vertices for p in c.get_structures((1, 0))]
    return cells


def timed(function):
    before = rss_mb()
    start = time.perf_counter()
    result = function()
    elapsed = time.perf_counter() - start
    return result, elapsed, max(0.0, rss_mb() - before)


def run_step(step, path, cells, polygons):
    """One step in this process; prints its JSON result."""
    out = {}
    if step in ("lumora write", "pickle write", "msgpack write"):
        data = layout_data(cells, polygons)
        if step == "lumora write":
            import lumora

            top = lumora_layout(data)
            _, out["time"], out["memory"] = timed(lambda: lumora.write_lmx(path, top))
        elif step == "pickle write":
            def write():
                with open(path, "wb") as f:
                    pickle.dump(data, f, protocol=5)
            _, out["time"], out["memory"] = timed(write)
        else:
            import msgpack

            def write():
                with open(path, "wb") as f:
                    f.write(msgpack.packb(data))
            _, out["time"], out["memory"] = timed(write)
        out["size"] = os.path.getsize(path)
    elif step == "lumora load":
        import lumora

        loaded, out["time"], out["memory"] = timed(lambda: lumora.load_lmx(path, only_explicit=False))
        out["check"] = checksum(lumora_cells(loaded["components"]))
    elif step == "lumora one cell":
        import lumora

        def load():
            return lumora.LmxStream(path).load_component(one_cell(cells))
        loaded, out["time"], out["memory"] = timed(load)
        out["check"] = checksum(lumora_cells(loaded))
    elif step == "pickle load":
        def load():
            with open(path, "rb") as f:
                return pickle.load(f)
        loaded, out["time"], out["memory"] = timed(load)
        out["check"] = checksum(loaded["cells"])
        out["one"] = checksum({"one": loaded["cells"][one_cell(cells)]})
    elif step == "msgpack load":
        import msgpack

        def load():
            with open(path, "rb") as f:
                return msgpack.unpackb(f.read())
        loaded, out["time"], out["memory"] = timed(load)
        out["check"] = checksum(loaded["cells"])
    elif step == "content repr":
        import lumora.extension as extension

        values = list(range(1_000_000))
        best = {"lumora": float("inf"), "pickle": float("inf")}
        for _ in range(5):
            start = time.perf_counter()
            key = extension._content_repr(values)
            best["lumora"] = min(best["lumora"], time.perf_counter() - start)
            start = time.perf_counter()
            pickle.dumps(values, protocol=5)
            best["pickle"] = min(best["pickle"], time.perf_counter() - start)
        out.update(best)
        out["size"] = len(key)
    elif step in ("store export", "store export file"):
        import lumora.extension as extension

        top = lumora_layout(layout_data(cells, polygons))
        if step == "store export":
            (_, text), out["time"], out["memory"] = timed(lambda: extension._export(top))
            with open(path, "wb") as f:
                f.write(text)
        else:
            _, out["time"], out["memory"] = timed(lambda: extension._export(top, filename=path))
        out["size"] = os.path.getsize(path)
    elif step in ("store import", "store import file"):
        import lumora.extension as extension

        if step == "store import":
            with open(path, "rb") as f:
                text = f.read()
            (loaded, _), out["time"], out["memory"] = timed(lambda: extension._import(byte_repr=text))
        else:
            (loaded, _), out["time"], out["memory"] = timed(lambda: extension._import(filename=path))
        out["check"] = checksum(lumora_cells(r.component for r in loaded[0].references))
    elif step in ("json dump", "orjson dump"):
        data = layout_data(cells, polygons)
        if step == "json dump":
            text, out["time"], out["memory"] = timed(lambda: json.dumps(data).encode())
        else:
            import orjson

            text, out["time"], out["memory"] = timed(lambda: orjson.dumps(data))
        with open(path, "wb") as f:
            f.write(text)
        out["size"] = len(text)
    elif step in ("json load", "orjson load"):
        with open(path, "rb") as f:
            text = f.read()
        if step == "json load":
            loaded, out["time"], out["memory"] = timed(lambda: json.loads(text))
        else:
            import orjson

            loaded, out["time"], out["memory"] = timed(lambda: orjson.loads(text))
        out["check"] = checksum(loaded["cells"])
    elif step == "versions":
        import msgpack

        import lumora

        out = {"lumora": lumora.__version__, "msgpack": ".".join(map(str, msgpack.version))}
    elif step == "hostile count":
        import lumora

        # A value declaring 2^40 list items in a 20-byte record, and the file around it.
        record = (b"\x05\x00\x0a" + b"\xff" + (1 << 40).to_bytes(8, "little") + bytes(20))[:20]
        config = b"\xc8\x00" + b"\xd0\x07" + struct.pack("<d", 20.0) + b"\x00\x1a\x1a"
        body = b"\x05\x00\x08\x00" + record
        tail = (b"\x00\x24" + bytes(36) + b"\x02\x1a\x05\x1e\x05" + b"\x01\x1e\x05" + bytes([len(config)])
                + config)
        size = 26 + len(body) + len(tail)
        with open(path, "wb") as f:
            f.write(b"KADOLMX\x00\x07\x00" + struct.pack("<QQ", size, 26 + len(body)) + body + tail)

        def load():
            try:
                lumora.load_full_lmx(path, set_config=False)
                return "value"
            except RuntimeError:
                return "RuntimeError"
        out["outcome"], out["time"], out["memory"] = timed(load)
    print(json.dumps(out))


# A step's process is started by a small launcher process: a child's ru_maxrss starts from the size of the
# process it was started from, and this one may have loaded lumora for another section.
LAUNCHER = "import subprocess, sys; sys.exit(subprocess.call(sys.argv[1:]))"


def spawn(step, path, cells, polygons):
    command = [sys.executable, "-c", LAUNCHER, sys.executable, __file__, "--step", step, "--path", path, "--cells",
               str(cells), "--polygons", str(polygons)]
    output = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    return json.loads(output.strip().splitlines()[-1])


def best_spawn(repeat, step, path, cells, polygons):
    results = [spawn(step, path, cells, polygons) for _ in range(repeat)]
    best = min(results, key=lambda r: r["time"])
    best["memory"] = min(r["memory"] for r in results)
    return best


def streams_section(args):
    directory = tempfile.mkdtemp(prefix="lumora_storage_bench_")
    paths = {name: os.path.join(directory, f"layout.{name}") for name in ("lumora", "pickle", "msgpack")}
    r = {}
    for library in paths:
        r[f"{library} write"] = best_spawn(args.repeat, f"{library} write", paths[library], args.cells, args.polygons)
    for library in paths:
        r[f"{library} load"] = best_spawn(args.repeat, f"{library} load", paths[library], args.cells, args.polygons)
    r["lumora one cell"] = best_spawn(args.repeat, "lumora one cell", paths["lumora"], args.cells, args.polygons)
    r["content repr"] = spawn("content repr", paths["lumora"], args.cells, args.polygons)
    r["hostile count"] = spawn("hostile count", os.path.join(directory, "hostile.lmx"), 0, 0)

    expected = r["pickle load"]["check"]
    for name in ("lumora load", "msgpack load"):
        if r[name]["check"] != expected:
            raise SystemExit(f"{name} gives {r[name]['check']}, pickle {expected}")
    if r["lumora one cell"]["check"] != r["pickle load"]["one"]:
        raise SystemExit(f"one cell gives {r['lumora one cell']['check']}, pickle {r['pickle load']['one']}")
    if r["hostile count"]["outcome"] != "RuntimeError":
        raise SystemExit(f"hostile file gave {r['hostile count']['outcome']}")

    versions = spawn("versions", "", 0, 0)
    print(f"{args.cells} cells of {args.polygons} polygons ({expected[1]} vertices); best of {args.repeat}, each "
          f"step in its own process; lumora {versions['lumora']}, msgpack {versions['msgpack']}, "
          f"Python {sys.version.split()[0]}")
    print()
    print("| step | lumora (s) | pickle (s) | msgpack (s) | ratio to the faster peer | lumora memory (MB) | "
          "pickle memory (MB) | msgpack memory (MB) |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    for step in ("write", "load"):
        times = {lib: r[f"{lib} {step}"]["time"] for lib in paths}
        memory = {lib: r[f"{lib} {step}"]["memory"] for lib in paths}
        print(f"| {step} | {times['lumora']:.3f} | {times['pickle']:.3f} | {times['msgpack']:.3f} | "
              f"{times['lumora'] / min(times['pickle'], times['msgpack']):.2f} | {memory['lumora']:.0f} | "
              f"{memory['pickle']:.0f} | {memory['msgpack']:.0f} |")
    one = r["lumora one cell"]
    print(f"| load_component, one cell | {one['time']:.4f} | | | {one['time'] / r['lumora load']['time']:.3f} of "
          f"load_lmx | {one['memory']:.0f} | | |")
    print()
    sizes = {lib: r[f"{lib} write"]["size"] for lib in paths}
    print(f"File size: lumora {sizes['lumora'] / 1e6:.1f} MB, pickle {sizes['pickle'] / 1e6:.1f} MB, msgpack "
          f"{sizes['msgpack'] / 1e6:.1f} MB (ratio to the smaller peer "
          f"{sizes['lumora'] / min(sizes['pickle'], sizes['msgpack']):.2f}).")
    c = r["content repr"]
    print(f"_content_repr of 10^6 ints: {c['lumora']:.4f} s, pickle.dumps {c['pickle']:.4f} s "
          f"(ratio {c['lumora'] / c['pickle']:.2f}).")
    h = r["hostile count"]
    print(f"A 20-byte record declaring 2^40 items: {h['outcome']} after {h['time'] * 1e3:.2f} ms, "
          f"memory growth {h['memory']:.1f} MB.")
    for path in list(paths.values()) + [os.path.join(directory, "hostile.lmx")]:
        if os.path.exists(path):
            os.remove(path)
    os.rmdir(directory)
    print(f"targets: write {times_ratio(r, 'write'):.2f} and load {times_ratio(r, 'load'):.2f} of the faster peer "
          f"(below 1); file {sizes['lumora'] / min(sizes['pickle'], sizes['msgpack']):.2f} of the smaller peer's "
          f"(at most 1); load memory {r['lumora load']['memory'] / r['pickle load']['memory']:.2f} of pickle's "
          f"(below 1); one cell {one['time'] / r['lumora load']['time']:.3f} of load_lmx (below 0.05); "
          f"_content_repr {c['lumora'] / c['pickle']:.2f} of pickle.dumps (at most 1); hostile growth "
          f"{h['memory']:.1f} MB (below 10)")


def store_section(args):
    directory = tempfile.mkdtemp(prefix="lumora_store_bench_")
    paths = {name: os.path.join(directory, name) for name in ("store.json", "store_file.json", "plain.json",
                                                               "plain_orjson.json", "layout.lmx")}
    r = {}
    steps = [("store export", "store.json"), ("store export file", "store_file.json"), ("json dump", "plain.json"),
             ("orjson dump", "plain_orjson.json"), ("store import", "store.json"),
             ("store import file", "store_file.json"), ("json load", "plain.json"), ("orjson load", "plain.json")]
    for step, name in steps:
        r[step] = best_spawn(args.repeat, step, paths[name], args.cells, args.polygons)
    r["lumora write"] = spawn("lumora write", paths["layout.lmx"], args.cells, args.polygons)
    expected = r["json load"]["check"]
    for step in ("store import", "store import file", "orjson load"):
        if r[step]["check"] != expected:
            raise SystemExit(f"{step} gives {r[step]['check']}, json {expected}")
    print(f"{args.cells} cells of {args.polygons} polygons ({expected[1]} vertices) placed by references; best of "
          f"{args.repeat}, each step in its own process; Python {sys.version.split()[0]}")
    print()
    rows = []
    for ours, json_step, orjson_step in (("store export", "json dump", "orjson dump"),
                                         ("store export file", "json dump", "orjson dump"),
                                         ("store import", "json load", "orjson load"),
                                         ("store import file", "json load", "orjson load")):
        t = r[ours]["time"]
        rows.append([ours.replace("store ", "_").replace(" file", " (file)"), f"{t:.3f}",
                     f"{r[json_step]['time']:.3f}", f"{r[orjson_step]['time']:.3f}",
                     f"{t / r[json_step]['time']:.2f}", f"{t / r[orjson_step]['time']:.2f}",
                     f"{r[ours]['memory']:.0f}", f"{r[json_step]['memory']:.0f}",
                     f"{r[orjson_step]['memory']:.0f}"])
    table(["step", "lumora (s)", "json (s)", "orjson (s)", "ratio to json", "ratio to orjson",
           "lumora memory (MB)", "json memory (MB)", "orjson memory (MB)"], rows)
    size, plain, lmx = r["store export"]["size"], r["json dump"]["size"], r["lumora write"]["size"]
    print(f"Document {size / 1e6:.1f} MB, plain JSON text {plain / 1e6:.1f} MB (ratio {size / plain:.2f}), lmx file "
          f"{lmx / 1e6:.1f} MB (document {size / lmx:.2f} of it).")
    for path in paths.values():
        if os.path.exists(path):
            os.remove(path)
    os.rmdir(directory)
    worst = max(r["store export"]["time"] / r["json dump"]["time"], r["store import"]["time"] / r["json load"]["time"])
    print(f"targets: _export and _import at most {worst:.2f} of json (below 1) and "
          f"{max(r['store export']['time'] / r['orjson dump']['time'], r['store import']['time'] / r['orjson load']['time']):.2f} "
          f"of orjson (at most 1.5); document {size / plain:.2f} of the plain text (at most 1.3); _import memory "
          f"{r['store import']['memory'] / r['json load']['memory']:.2f} of json.loads (below 1)")


def times_ratio(r, step):
    return r[f"lumora {step}"]["time"] / min(r[f"pickle {step}"]["time"], r[f"msgpack {step}"]["time"])


# Files of format version 6.

LMX6_LAYERS = 1000
LMX6_EXTRUSIONS = 1000
LMX6_PORTS = 100
LMX6_VALUES = 100_000


def lmx6_encoder():
    sys.path.insert(0, str(ROOT / "tests" / "python"))
    import _lmx6
    return _lmx6


def lmx6_technology_file(v6):
    f = v6.File(6)
    medium = v6.f_medium(f, 2.25)
    layers = [(f"L{k}", f.add(4, v6.layer_spec(k, k % 7, f"layer {k}", (k % 256, 0, 0, 255), k % 16)))
              for k in range(LMX6_LAYERS)]
    extrusions = []
    for k in range(LMX6_EXTRUSIONS):
        mask = f.add(6, v6.mask_layer(k % LMX6_LAYERS, (k % LMX6_LAYERS) % 7, dilation=k % 5 or None) +
                     v6.properties())
        extrusions.append(f.add(5, v6.extrusion_spec(mask, (k, k + 100), optical=medium, sidewall=float(k % 10))))
    ports = [(f"P{k}", f.add(7, v6.port_spec(f"port {k}", 500 + k, (-k, 1000 + k),
                                              [("core", 500, 0, (k, 0)), ("slab", 2000, 0, (k + 1, 0))])))
             for k in range(LMX6_PORTS)]
    offset = f.add(3, v6.technology("Bench", "6", layers, extrusions, ports, optical=medium))
    return f.image(technologies=[(offset, 1, "Bench", "6")])


def lmx6_values():
    values = []
    for k in range(LMX6_VALUES):
        kind = k % 5
        if kind == 0:
            values.append(k * 7919 - 10 ** 6)
        elif kind == 1:
            values.append(k / 3)
        elif kind == 2:
            values.append(f"value {k}")
        elif kind == 3:
            values.append((k, "t", None))
        else:
            values.append({"k": k, "f": 0.5})
    return values


def lmx6_value_bytes(v6, value):
    if value is None:
        return v6.v_none()
    if isinstance(value, int):
        return v6.v_int(value)
    if isinstance(value, float):
        return v6.v_float(value)
    if isinstance(value, str):
        return v6.v_text(value)
    if isinstance(value, tuple):
        return v6.v_tuple(*(lmx6_value_bytes(v6, item) for item in value))
    if isinstance(value, list):
        return v6.v_list(*(lmx6_value_bytes(v6, item) for item in value))
    return v6.v_dict([(lmx6_value_bytes(v6, k), lmx6_value_bytes(v6, v)) for k, v in value.items()])


LMX6_MEMORY = """
import resource, sys
from lumora.extension import _lmx6_from_bytes
data = open(sys.argv[1], "rb").read()
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    _lmx6_from_bytes(data)
    outcome = "value"
except Exception as error:
    outcome = type(error).__name__
print(outcome, (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024)
"""


def lmx6_hostile_images(v6):
    big = 2 ** 40
    yield "layer count 2^40", v6.value_image(records=lambda f: v6.v_object(3, f.add(3, v6.text("T") + v6.text("1") + v6.u(big))))
    yield "list count 2^40", v6.value_image(b"\x09" + v6.u(big))
    yield "text length 2^40", v6.value_image(b"\x05" + v6.u(big))
    yield "deep list", v6.value_image(b"\x09\x02" * 1_000_000 + b"\x00")
    f = v6.File()
    # 5*10^5 distinct records, each marked absent, referred to by one technology.
    body_start = 26 + len(f.body)
    count = 500_000
    f.body += b"\x04\x01" * count
    tech = f.add(3, v6.technology(layers=[("", body_start + 2 * k) for k in range(count)]))
    yield "5*10^5 absent records", f.image(technologies=[(tech, 1, "T", "1")])


def lmx6_section(arguments):
    import lumora
    from lumora.extension import _lmx6_from_bytes

    v6 = lmx6_encoder()
    directory = tempfile.mkdtemp(prefix="lumora_lmx6_bench_")
    path6 = os.path.join(directory, "technology6.lmx")
    path7 = os.path.join(directory, "technology7.lmx")
    with open(path6, "wb") as out:
        out.write(lmx6_technology_file(v6))
    reference = lumora.LmxStream(path6, set_config=False).load_technology()[0]
    lumora.write_lmx(path7, reference)

    def load(path):
        return lumora.LmxStream(path, set_config=False).load_technology()[0]

    # Loads of a few milliseconds: many runs, so that the best of them is not one a busy machine slowed.
    repeats = max(arguments.repeat, 30)
    t6, tech6 = best_of(lambda: load(path6), repeats)
    t7, tech7 = best_of(lambda: load(path7), repeats)
    if tech6 != tech7 or len(tech6.layers) != LMX6_LAYERS or len(tech6.extrusion_specs) != LMX6_EXTRUSIONS:
        raise SystemExit("the version-6 and version-7 technologies differ")

    values = lmx6_values()
    image = v6.value_image(v6.v_list(*(lmx6_value_bytes(v6, value) for value in values)))
    pickled = pickle.dumps(values, protocol=5)
    tv, decoded = best_of(lambda: _lmx6_from_bytes(image), max(arguments.repeat, 10))
    tp, unpickled = best_of(lambda: pickle.loads(pickled), max(arguments.repeat, 10))
    if decoded != values or unpickled != values:
        raise SystemExit("decoded values differ")

    rows = []
    for name, data in lmx6_hostile_images(v6):
        path = os.path.join(directory, "hostile.lmx")
        with open(path, "wb") as out:
            out.write(data)
        run = subprocess.run([sys.executable, "-c", LMX6_MEMORY, path], capture_output=True, text=True, timeout=300,
                             env=dict(os.environ))
        if run.returncode != 0:
            raise SystemExit(f"{name}: {run.stderr}")
        outcome, growth = run.stdout.split()
        rows.append((name, len(data) / 1e6, outcome, float(growth)))
        os.remove(path)
    for path in (path6, path7):
        os.remove(path)
    os.rmdir(directory)

    print(f"Python {sys.version.split()[0]}, best of {repeats} (technologies) and {max(arguments.repeat, 10)} (values)")
    print()
    table(["operation", "lumora (ms)", "peer (ms)", "ratio"], [
        (f"technology of {LMX6_LAYERS} layers, {LMX6_EXTRUSIONS} extrusions, {LMX6_PORTS} ports: version 6 beside "
         "version 7", f"{t6 * 1e3:.2f}", f"{t7 * 1e3:.2f}", f"{t6 / t7:.2f}"),
        (f"{LMX6_VALUES} tagged values: _lmx6_from_bytes beside pickle.loads", f"{tv * 1e3:.2f}", f"{tp * 1e3:.2f}",
         f"{tv / tp:.2f}"),
    ])
    table(["hostile image", "size (MB)", "outcome", "memory growth (MB)"],
          [(name, f"{size:.2f}", outcome, f"{growth:.1f}") for name, size, outcome, growth in rows])
    worst = max(growth - size for _, size, _, growth in rows)
    print(f"targets: version-6 technology load {t6 / t7:.2f} of the version-7 load (at most 1.5); "
          f"_lmx6_from_bytes {tv / tp:.2f} of pickle.loads (at most 1); hostile memory at most {worst:.1f} MB above "
          f"the file size (at most 10)")


# Layouts in files of format version 6.

def lmx6_layout_file(v6, data):
    """The layout as a version-6 file: one polygon record per polygon, one component per cell, a top cell
    of references; coordinates in database units of 10^-5 μm."""
    f = v6.File(6)
    tech = f.add(3, v6.technology())
    scale = 1e5
    cells = {}
    names = list(data["cells"])
    for name in names:
        offsets = [f.add(8, v6.polygon([(round(x * scale), round(y * scale)) for x, y in polygon]))
                   for polygon in data["cells"][name]]
        cells[name] = f.add(13, v6.component(name, tech, structures=[((1, 0), offsets)]))
    references = [f.add(14, v6.reference(cells[name], (round(x * scale), round(y * scale))))
                  for name, x, y in data["top"]]
    top = f.add(13, v6.component("top", tech, references=references))
    return f.image(components=[(top, 1, "top")] + [(cells[name], 0, name) for name in names],
                   technologies=[(tech, 0, "T", "1")])


def gds_cells(library_cells):
    """{name: [vertex array]} of gdstk cells (the top cell left out)."""
    return {c.name: [p.points for p in c.polygons] for c in library_cells if c.name != "top"}


def klayout_cells(layout):
    import klayout.db as kdb

    cells = {}
    for cell in layout.each_cell():
        if cell.name == "top":
            continue
        polygons = []
        for shape in cell.shapes(layout.layer(1, 0)).each():
            polygon = shape.polygon
            polygons.append([(p.x * layout.dbu, p.y * layout.dbu) for p in polygon.each_point_hull()])
        cells[cell.name] = polygons
    return cells


def lmx6_layout_section(arguments):
    import gdstk
    import klayout.db as kdb
    import lumora

    v6 = lmx6_encoder()
    data = layout_data(arguments.cells, arguments.polygons)
    expected = checksum(data["cells"])
    directory = tempfile.mkdtemp(prefix="lumora_lmx6_layout_")
    path6 = os.path.join(directory, "layout6.lmx")
    path7 = os.path.join(directory, "layout7.lmx")
    path_gds = os.path.join(directory, "layout.gds")
    with open(path6, "wb") as out:
        out.write(lmx6_layout_file(v6, data))
    lumora.write_lmx(path7, lumora_layout(data))
    library = gdstk.Library(unit=1e-6, precision=1e-11)
    cells = {}
    for name, polygons in data["cells"].items():
        cells[name] = library.new_cell(name)
        cells[name].add(*[gdstk.Polygon(p, layer=1) for p in polygons])
    top = library.new_cell("top")
    for name, x, y in data["top"]:
        top.add(gdstk.Reference(cells[name], (x, y)))
    library.write_gds(path_gds)

    def lumora_result_cells(result):
        [top] = result["components"]
        return lumora_cells(r.component for r in top.references)

    def load_klayout():
        layout = kdb.Layout()
        layout.read(path_gds)
        return layout

    repeats = max(arguments.repeat, 3)
    loads = [
        ("lumora version 6", lambda: lumora.load_lmx(path6, set_config=False), lumora_result_cells),
        ("lumora version 7", lambda: lumora.load_lmx(path7, set_config=False), lumora_result_cells),
        ("gdstk.read_gds", lambda: gdstk.read_gds(path_gds), lambda r: gds_cells(r.cells)),
        ("KLayout Layout.read", load_klayout, klayout_cells),
    ]
    # Rounds of one load of each reader, so that a change in the machine's load falls on all of them.
    results = {name: float("inf") for name, _, _ in loads}
    last = {}
    for _ in range(repeats):
        for name, load, _ in loads:
            last[name] = None
            start = time.perf_counter()
            last[name] = load()
            results[name] = min(results[name], time.perf_counter() - start)
    for name, _, cells_of in loads:
        found = checksum(cells_of(last.pop(name)))
        if found[:2] != expected[:2] or abs(found[2] - expected[2]) > 1e-3 * len(data["cells"]) or \
                abs(found[3] - expected[3]) > 1e-3 * len(data["cells"]):
            raise SystemExit(f"{name}: {found} instead of {expected}")
    sizes = {name: os.path.getsize(path) / 1e6 for name, path in
             [("version 6", path6), ("version 7", path7), ("GDSII", path_gds)]}
    for path in (path6, path7, path_gds):
        os.remove(path)
    os.rmdir(directory)

    t6 = results["lumora version 6"]
    print(f"Python {sys.version.split()[0]}, {arguments.cells} cells of {arguments.polygons} polygons, best of {repeats}; "
          f"files: " + ", ".join(f"{name} {size:.1f} MB" for name, size in sizes.items()))
    print()
    table(["load", "time (s)", "version 6 / this"],
          [(name, f"{elapsed:.3f}", f"{t6 / elapsed:.2f}") for name, elapsed in results.items()])
    fastest_peer = min(results["gdstk.read_gds"], results["KLayout Layout.read"])
    print(f"targets: version-6 load {t6 / results['lumora version 7']:.2f} of the version-7 load (at most 1.5), "
          f"{t6 / fastest_peer:.2f} of the faster GDSII reader (below 1)")


# One hierarchical layout in the native format, GDSII and OASIS.

LAYOUT_SIZES = (10_000, 100_000, 1_000_000)
LEAF_POLYGONS = 1000
LEAVES_PER_GROUP = 10
LAYOUT_LAYERS = 4


def hierarchical_layout(polygons):
    """{"leaves": {name: [(layer, kind, data)]}, "groups": {name: [(leaf, x, y)]}, "top": [(group, x, y)]}:
    leaf cells of LEAF_POLYGONS shapes over four layers, half rectangles (data: two corners) and half 8- to
    64-gons (data: a vertex array), placed by group cells of ten leaves, the groups by the top cell."""
    rng = numpy.random.default_rng(107)
    leaves = {}
    for k in range(max(1, polygons // LEAF_POLYGONS)):
        shapes = []
        centres = numpy.round(rng.uniform(0, 500, size=(LEAF_POLYGONS, 2)) / GRID) * GRID
        sizes = numpy.round(rng.uniform(0.2, 3, size=(LEAF_POLYGONS, 2)) / GRID) * GRID
        for i in range(LEAF_POLYGONS):
            layer = (i % LAYOUT_LAYERS + 1, 0)
            if i % 2 == 0:
                corner = centres[i]
                shapes.append((layer, "rectangle", (tuple(corner), tuple(corner + sizes[i]))))
            else:
                sides = int(rng.integers(8, 65))
                angles = numpy.sort(rng.uniform(0, 2 * numpy.pi, sides))
                radii = rng.uniform(0.5, 2, sides)
                points = centres[i] + numpy.column_stack((radii * numpy.cos(angles), radii * numpy.sin(angles)))
                points = numpy.round(points / GRID) * GRID
                keep = numpy.any(points != numpy.roll(points, 1, axis=0), axis=1)
                shapes.append((layer, "polygon", points[keep]))
        leaves[f"leaf{k}"] = shapes
    names = list(leaves)
    groups = {}
    for g in range(0, len(names), LEAVES_PER_GROUP):
        groups[f"group{g // LEAVES_PER_GROUP}"] = [(name, 600.0 * (j % 5), 600.0 * (j // 5))
                                                   for j, name in enumerate(names[g:g + LEAVES_PER_GROUP])]
    top = [(name, 3500.0 * (j % 32), 1500.0 * (j // 32)) for j, name in enumerate(groups)]
    return {"leaves": leaves, "groups": groups, "top": top}


def layout_expected(data):
    """[shapes, vertices, sum of lower-left x, sum of upper-right y] over the leaves."""
    shapes = vertices = 0
    sx = sy = 0.0
    for leaf in data["leaves"].values():
        for _, kind, value in leaf:
            shapes += 1
            if kind == "rectangle":
                vertices += 4
                sx += value[0][0]
                sy += value[1][1]
            else:
                vertices += len(value)
                sx += value[:, 0].min()
                sy += value[:, 1].max()
    return [shapes, vertices, round(sx, 2), round(sy, 2)]


def layout_lumora(data):
    import lumora

    technology = lumora.Technology("T", "1", {}, [], {}, {})
    leaves = {}
    for name, shapes in data["leaves"].items():
        cell = leaves[name] = lumora.Component(name, technology)
        by_layer = {}
        for layer, kind, value in shapes:
            shape = lumora.Rectangle(*value) if kind == "rectangle" else lumora.Polygon(value)
            by_layer.setdefault(layer, []).append(shape)
        for layer, items in by_layer.items():
            cell.add(layer, *items)
    top = lumora.Component("top", technology)
    for name, placed in data["groups"].items():
        group = lumora.Component(name, technology)
        for leaf, x, y in placed:
            group.add_reference(lumora.Reference(leaves[leaf], (x, y)))
        origin = next((x, y) for g, x, y in data["top"] if g == name)
        top.add_reference(lumora.Reference(group, origin))
    return top


def layout_gdstk(data):
    import gdstk

    library = gdstk.Library(unit=1e-6, precision=1e-9)
    leaves = {}
    for name, shapes in data["leaves"].items():
        cell = leaves[name] = library.new_cell(name)
        cell.add(*[gdstk.rectangle(*value, layer=layer[0]) if kind == "rectangle" else
                   gdstk.Polygon(value, layer=layer[0]) for layer, kind, value in shapes])
    top = library.new_cell("top")
    for name, placed in data["groups"].items():
        group = library.new_cell(name)
        for leaf, x, y in placed:
            group.add(gdstk.Reference(leaves[leaf], (x, y)))
        origin = next((x, y) for g, x, y in data["top"] if g == name)
        top.add(gdstk.Reference(group, origin))
    return library


def leaf_sum(totals, shapes, vertices, x, y):
    totals[0] += shapes
    totals[1] += vertices
    totals[2] += x
    totals[3] += y


def lumora_layout_check(components):
    """The layout_expected figures of loaded components (a list, or a dictionary by name)."""
    import lumora

    totals = [0, 0, 0.0, 0.0]
    for component in (components.values() if isinstance(components, dict) else components):
        if not component.name.startswith("leaf"):
            continue
        for shapes in component.structures.values():
            for shape in shapes:
                (x0, _), (_, y1) = shape.bounds()
                count = 4 if isinstance(shape, lumora.Rectangle) else len(shape.vertices)
                leaf_sum(totals, 1, count, x0, y1)
    return totals[:2] + [round(totals[2], 2), round(totals[3], 2)]


def gdstk_layout_check(library):
    totals = [0, 0, 0.0, 0.0]
    for cell in library.cells:
        if cell.name.startswith("leaf"):
            for polygon in cell.polygons:
                (x0, _), (_, y1) = polygon.bounding_box()
                leaf_sum(totals, 1, polygon.size, x0, y1)
    return totals[:2] + [round(totals[2], 2), round(totals[3], 2)]


def klayout_layout_check(layout):
    totals = [0, 0, 0.0, 0.0]
    dbu = layout.dbu
    for cell in layout.each_cell():
        if not cell.name.startswith("leaf"):
            continue
        for index in layout.layer_indexes():
            for shape in cell.shapes(index).each():
                box = shape.bbox()
                count = 4 if shape.is_box() else shape.polygon.num_points_hull()
                leaf_sum(totals, 1, count, box.left * dbu, box.top * dbu)
    return totals[:2] + [round(totals[2], 2), round(totals[3], 2)]


def read_calls():
    """Read system calls of this process so far (read, pread, readv...), from /proc."""
    try:
        with open("/proc/self/io") as io:
            for line in io:
                if line.startswith("syscr:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


LAYOUT_STRACE = """
import sys
import lumora
path, load = sys.argv[1], sys.argv[2] == "load"
if load:
    lumora.load_lmx(path, only_explicit=False)
"""


def strace_counts(path):
    """read and lseek calls of one load_lmx under `strace -c -f`, less those of the same process without the
    load; None without strace."""
    import shutil

    if not shutil.which("strace"):
        return None
    counts = []
    for mode in ("load", "none"):
        with tempfile.NamedTemporaryFile("r", suffix=".strace") as out:
            subprocess.run(["strace", "-f", "-c", "-e", "trace=read,pread64,readv,lseek", "-o", out.name,
                            sys.executable, "-c", LAYOUT_STRACE, path, mode], check=True, capture_output=True,
                           env=dict(os.environ))
            calls = {}
            for line in out.read().splitlines():
                fields = line.split()
                if fields and fields[-1] in ("read", "pread64", "readv", "lseek"):
                    calls[fields[-1]] = int(fields[3] if len(fields) == 6 else fields[-2])
            counts.append(calls)
    return {name: counts[0].get(name, 0) - counts[1].get(name, 0) for name in ("read", "pread64", "readv", "lseek")}


def layout_case(polygons, rounds, directory):
    import gdstk
    import klayout.db as kdb
    import lumora

    data = hierarchical_layout(polygons)
    expected = layout_expected(data)
    top = layout_lumora(data)
    library = layout_gdstk(data)
    path = {name: os.path.join(directory, f"layout{polygons}.{name}") for name in
            ("lmx", "lumora.gds", "lumora.oas", "gdstk.gds", "gdstk.oas", "klayout.gds", "klayout.oas")}
    top.write_gds(path["lumora.gds"])
    klayout_layout = kdb.Layout()
    klayout_layout.read(path["lumora.gds"])

    writes = [
        ("lumora lmx", lambda: lumora.write_lmx(path["lmx"], top)),
        ("lumora GDSII", lambda: top.write_gds(path["lumora.gds"])),
        ("lumora OASIS", lambda: top.write_oas(path["lumora.oas"])),
        ("gdstk GDSII", lambda: library.write_gds(path["gdstk.gds"])),
        ("gdstk OASIS", lambda: library.write_oas(path["gdstk.oas"])),
        ("KLayout GDSII", lambda: klayout_layout.write(path["klayout.gds"])),
        ("KLayout OASIS", lambda: klayout_layout.write(path["klayout.oas"])),
    ]

    def klayout_read(name):
        layout = kdb.Layout()
        layout.read(path[name])
        return layout

    reads = [
        ("lumora lmx", "lmx", lambda: lumora.load_lmx(path["lmx"], only_explicit=False)["components"],
         lumora_layout_check),
        ("lumora GDSII", "lumora.gds", lambda: lumora.load_layout(path["lumora.gds"]), lumora_layout_check),
        ("lumora OASIS", "lumora.oas", lambda: lumora.load_layout(path["lumora.oas"]), lumora_layout_check),
        ("gdstk GDSII", "gdstk.gds", lambda: gdstk.read_gds(path["gdstk.gds"]), gdstk_layout_check),
        ("gdstk OASIS", "gdstk.oas", lambda: gdstk.read_oas(path["gdstk.oas"]), gdstk_layout_check),
        ("KLayout GDSII", "klayout.gds", lambda: klayout_read("klayout.gds"), klayout_layout_check),
        ("KLayout OASIS", "klayout.oas", lambda: klayout_read("klayout.oas"), klayout_layout_check),
    ]
    write_times = {name: [] for name, _ in writes}
    read_times = {name: [] for name, *_ in reads}
    calls = {}
    # Interleaved rounds: a change in the machine's load falls on every writer and reader alike.
    for round_index in range(rounds):
        for name, write in writes:
            start = time.perf_counter()
            write()
            write_times[name].append(time.perf_counter() - start)
        for name, file, read, check in reads:
            result = None
            before = read_calls()
            start = time.perf_counter()
            result = read()
            read_times[name].append(time.perf_counter() - start)
            after = read_calls()
            calls[name] = None if before is None else after - before
            if round_index == rounds - 1:
                found = check(result)
                if found[:2] != expected[:2] or abs(found[2] - expected[2]) > 0.1 or abs(found[3] - expected[3]) > 0.1:
                    raise SystemExit(f"{name} ({polygons} polygons): {found} instead of {expected}")
            result = None
    sizes = {name: os.path.getsize(p) for name, p in path.items()}
    traced = strace_counts(path["lmx"])
    for p in path.values():
        os.remove(p)
    return {"write": {n: statistics.median(t) for n, t in write_times.items()},
            "read": {n: statistics.median(t) for n, t in read_times.items()}, "calls": calls,
            "sizes": sizes, "files": {name: file for name, file, *_ in reads}, "strace": traced,
            "check": expected}


def layout_section(arguments):
    import gdstk
    import klayout

    sizes = arguments.layout_polygons or LAYOUT_SIZES
    rounds = 3
    directory = tempfile.mkdtemp(prefix="lumora_layout_bench_")
    results = {}
    try:
        for polygons in sizes:
            results[polygons] = layout_case(polygons, rounds, directory)
    finally:
        os.rmdir(directory)
    print(f"Python {sys.version.split()[0]}, gdstk {gdstk.__version__}, klayout {klayout.__version__}; medians of "
          f"{rounds} interleaved rounds; leaves of {LEAF_POLYGONS} shapes on {LAYOUT_LAYERS} layers, half rectangles "
          f"and half 8- to 64-gons, {LEAVES_PER_GROUP} leaves per group cell, the groups in a top cell")
    print()
    for polygons, r in results.items():
        print(f"{polygons} polygons ({r['check'][1]} vertices); lmx file {r['sizes']['lmx'] / 1e6:.2f} MB")
        print()
        rows = []
        lmx_write, lmx_read = r["write"]["lumora lmx"], r["read"]["lumora lmx"]
        for name in r["write"]:
            file = r["files"][name]
            calls = r["calls"][name]
            rows.append([name, f"{r['sizes'][file] / 1e6:.2f}", f"{r['write'][name]:.4f}",
                         f"{lmx_write / r['write'][name]:.2f}", f"{r['read'][name]:.4f}",
                         f"{lmx_read / r['read'][name]:.2f}", "" if calls is None else str(calls),
                         "" if calls is None else f"{calls / max(r['sizes'][file] / 65536, 1):.2f}"])
        table(["format and library", "file (MB)", "write (s)", "lmx write / this", "read (s)", "lmx read / this",
               "read calls", "per 64 KB"], rows)
        if r["strace"]:
            print("strace -c of one load_lmx (less the same process without it): " +
                  ", ".join(f"{name} {count}" for name, count in r["strace"].items()))
            print()
    growth = []
    ordered = sorted(results)
    for small, large in zip(ordered, ordered[1:]):
        factor = large / small
        growth.append(f"{small}->{large}: write {results[large]['write']['lumora lmx'] / results[small]['write']['lumora lmx']:.1f}x, "
                      f"read {results[large]['read']['lumora lmx'] / results[small]['read']['lumora lmx']:.1f}x "
                      f"per {factor:.0f}x")
    print("targets: " + "; ".join(
        f"{p}: write_lmx {r['write']['lumora lmx'] / r['write']['lumora GDSII']:.2f} of lumora's GDSII write "
        f"(at most 1), load_lmx {r['read']['lumora lmx'] / r['read']['gdstk GDSII']:.2f} of gdstk's GDSII read "
        f"(at most 1), {r['calls']['lumora lmx'] / max(r['sizes']['lmx'] / 65536, 1):.2f} read calls per 64 KB "
        f"(at most 1)" for p, r in results.items() if r["calls"]["lumora lmx"] is not None))
    if growth:
        print("growth (at most 11x per 10x): " + "; ".join(growth))


SECTIONS = {"media": media_section, "streams": streams_section, "store": store_section, "lmx6": lmx6_section,
            "lmx6layout": lmx6_layout_section, "layout": layout_section}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("sections", nargs="*", help=f"sections to run: {', '.join(SECTIONS)} (default: all)")
    parser.add_argument("--media-bench", type=pathlib.Path, help="the media_bench binary of the C++ build")
    parser.add_argument("--repeat", type=int, default=3, help="streams: runs of each step, the best one counts")
    parser.add_argument("--cells", type=int, default=CELLS, help="streams: cells of the layout")
    parser.add_argument("--polygons", type=int, default=POLYGONS, help="streams: polygons per cell")
    parser.add_argument("--layout-polygons", type=int, nargs="*",
                        help=f"layout: polygon counts (default: {' '.join(map(str, LAYOUT_SIZES))})")
    parser.add_argument("--step", help=argparse.SUPPRESS)
    parser.add_argument("--path", help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.step:
        run_step(arguments.step, arguments.path, arguments.cells, arguments.polygons)
        return
    unknown = [name for name in arguments.sections if name not in SECTIONS]
    if unknown:
        parser.error(f"unknown section: {', '.join(unknown)}")
    for name in arguments.sections or SECTIONS:
        print(f"## {name}\n")
        SECTIONS[name](arguments)


if __name__ == "__main__":
    os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
    main()
