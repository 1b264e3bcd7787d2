"""Electrical routing: a self-baseline (no open library routes electrical nets in negotiated passes).

Cases: two metal layers joined by one via type, 200 rectangular obstacles placed at random (fixed seed),
16 and 64 nets from the left edge to the right edge in shuffled order, 8 passes in drop mode, with and
without diagonal tracks; and a bundle of 16 nets side by side on one layer (no via types), through a
corridor kept free of the (again 200) obstacles. Every result is checked in the same run with shapely
before its time counts: runs octilinear on the database grid from endpoint to endpoint, vias joining their
runs, the metal grown by the spacing clear of every obstacle and of the other nets' metal. Each case runs
in a fresh process; times are processor times (best of --repeat runs; on a shared machine wall times
mostly count the waits for a core) and the peak resident memory of the process. The times are compared
with bench/electrical_routing.json, the baseline written by --write-baseline; a case more than 10 % slower
than it, or over its target, is listed as missed. Every net left out is listed with the reason drop mode
gave for it (its warning); a net missing without one is listed as missed. With --previous DIR every case
also runs against the lumora package found in DIR (an earlier build), in the same run: its routes must be
identical, and the table gets its times and the ratio of the two.
"""

import argparse
import hashlib
import json
import os
import random
import subprocess
import sys
import warnings

DBU = 100000
RULES = [((1, 0), 2.0, 2.0), ((2, 0), 2.0, 2.0)]
VIAS = [([0, 1], [0, 1], 1.5, 1.5)]
SIZE = 1000.0
OBSTACLES = 200
BASELINE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "electrical_routing.json")

# name, nets, diagonal, bundle, time target in seconds (None: none); every case stays under MEMORY_TARGET MB.
CASES = [
    ("16 nets, 8 passes", 16, 0, 0, None),
    ("64 nets, 8 passes", 64, 0, 0, 10.0),
    ("16 nets, 8 passes, diagonal", 16, 1, 0, None),
    ("64 nets, 8 passes, diagonal", 64, 1, 0, 10.0),
    ("bundle of 16 nets", 16, 0, 1, 0.2),
]
MEMORY_TARGET = 200
# A later run may be this much slower than the baseline.
SLOWDOWN_LIMIT = 1.10


# The bundle's corridor (boxes kept free of obstacles): up from its start row, across, and up to its end row.
CORRIDOR = [(250, 0, 410, 580), (250, 420, 710, 580), (550, 420, 710, SIZE)]


def obstacles(bundle, seed=7):
    rng = random.Random(seed)
    boxes = [[], []]
    placed = 0
    while placed < OBSTACLES:
        w, h = rng.uniform(5, 25), rng.uniform(5, 25)
        x, y = rng.uniform(80, SIZE - 80 - w), rng.uniform(80, SIZE - 80 - h)
        if bundle and any(x < c[2] and c[0] < x + w and y < c[3] and c[1] < y + h for c in CORRIDOR):
            continue
        boxes[placed % 2].append(tuple(round(v, 3) for v in (x, y, x + w, y + h)))
        placed += 1
    return boxes


def nets(count, bundle):
    if bundle:
        return [((300 + 4.0 * k, 10.0), 0, (600 + 4.0 * k, 990.0), 0, [], None, None, 0.0) for k in range(count)]
    rng = random.Random(count)
    ys = [round(20 + (SIZE - 40) * (k + 0.5) / count, 2) for k in range(count)]
    ends = ys[:]
    rng.shuffle(ends)
    return [((10.0, y), 0, (990.0, e), 0, [], None, None, 5.0) for y, e in zip(ys, ends)]


def run_case(count, diagonal, bundle, repeat):
    import resource
    import time

    import lumora

    obstacle_boxes = obstacles(bundle)
    structures = [[lumora.Rectangle(b[:2], b[2:]) for b in layer] for layer in obstacle_boxes]
    net_list = nets(count, bundle)
    best, result = float("inf"), None
    for _ in range(repeat):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            start = time.process_time()
            # A bundle cannot change layer: it gets no via types and keeps to layer 0.
            result = lumora._electrical_route(RULES, structures, [] if bundle else VIAS, net_list,
                                              ((0, 0), (SIZE, SIZE)), 6, 8, bundle, diagonal, 1, 0)
            best = min(best, time.process_time() - start)
        # Drop mode names every net it leaves out, with the reason, in one warning each.
        reasons = [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]
    memory = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    return {"time": best, "memory": memory, "result": result, "nets": net_list, "obstacles": obstacle_boxes,
            "reasons": reasons}


def validate(data):
    from shapely.geometry import LineString, Polygon, box

    result, net_list, obstacle_boxes = data["result"], data["nets"], data["obstacles"]
    metal = []
    for r, n in zip(result, net_list):
        if r is None:
            metal.append(None)
            continue
        _, runs, vias = r
        assert runs[0][0] == n[1] and tuple(runs[0][1][0]) == tuple(n[0]), "start"
        assert runs[-1][0] == n[3] and tuple(runs[-1][1][-1]) == tuple(n[2]), "end"
        assert len(vias) == len(runs) - 1
        layers = [Polygon(), Polygon()]
        for k, (layer, points) in enumerate(runs):
            for (ax, ay), (bx, by) in zip(points, points[1:]):
                dx, dy = bx - ax, by - ay
                assert dx == 0 or dy == 0 or abs(abs(dx) - abs(dy)) < 1e-9, "octilinear"
            for x, y in points:
                assert abs(x * DBU - round(x * DBU)) < 1e-6 and abs(y * DBU - round(y * DBU)) < 1e-6, "grid"
            if len(points) > 1:
                line = LineString(points).buffer(RULES[layer][1] / 2, cap_style="flat", join_style="mitre",
                                                 mitre_limit=10)
                layers[layer] = layers[layer].union(line)
        for k, ((x, y), kind) in enumerate(vias):
            assert {runs[k][0], runs[k + 1][0]} <= set(VIAS[kind][0]), "via joins its runs"
            hx, hy = VIAS[kind][2], VIAS[kind][3]
            for layer in VIAS[kind][1]:
                layers[layer] = layers[layer].union(box(x - hx, y - hy, x + hx, y + hy))
        metal.append(layers)
    routed = 0
    for i, m in enumerate(metal):
        if m is None:
            continue
        routed += 1
        for layer in range(2):
            grown = m[layer].buffer(RULES[layer][2], join_style="mitre", mitre_limit=10)
            for o in obstacle_boxes[layer]:
                assert grown.intersection(box(*o)).area < 1e-9, ("obstacle", i, layer, o)
            for j, other in enumerate(metal):
                if other is not None and j != i and result[i][0] != result[j][0]:
                    assert grown.intersection(other[layer]).area < 1e-9, ("nets", i, j, layer)
    return routed


def child(args):
    data = run_case(args.nets, args.diagonal, args.bundle, args.repeat)
    routed = validate(data)
    digest = hashlib.sha256(repr(data["result"]).encode()).hexdigest()
    print(json.dumps({"time": data["time"], "memory": data["memory"], "routed": routed, "routes": digest,
                      "reasons": data["reasons"]}))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--write-baseline", action="store_true")
    parser.add_argument("--previous", metavar="DIR", help="directory holding an earlier build's lumora package")
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--nets", type=int, default=16, help=argparse.SUPPRESS)
    parser.add_argument("--diagonal", type=int, default=0, help=argparse.SUPPRESS)
    parser.add_argument("--bundle", type=int, default=0, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        return child(args)
    baseline = {}
    if os.path.exists(BASELINE):
        with open(BASELINE) as f:
            baseline = json.load(f)
    rows, measured, missed, unrouted = [], {}, [], []
    def run_child(name, count, diagonal, bundle, path=None):
        env = dict(os.environ)
        # numpy's BLAS threads wait spinning once woken; their processor time is not the router's.
        env.setdefault("OPENBLAS_NUM_THREADS", "1")
        if path is not None:
            env["PYTHONPATH"] = os.pathsep.join(p for p in (path, env.get("PYTHONPATH")) if p)
        out = subprocess.run([sys.executable, __file__, "--child", "--nets", str(count), "--diagonal", str(diagonal),
                              "--bundle", str(bundle), "--repeat", str(args.repeat)], capture_output=True, text=True,
                             env=env)
        if out.returncode != 0:
            print(out.stderr, file=sys.stderr)
            raise SystemExit(f"{name}: failed")
        return json.loads(out.stdout.strip().splitlines()[-1])

    for name, count, diagonal, bundle, target in CASES:
        data = run_child(name, count, diagonal, bundle)
        previous = ""
        if args.previous:
            before = run_child(name, count, diagonal, bundle, os.path.abspath(args.previous))
            if before["routes"] != data["routes"]:
                raise SystemExit(f"{name}: the routes differ from those of the previous build")
            previous = f" {before['time']:.3f} | {data['time'] / before['time']:.2f} | {before['memory']:.0f} |"
        measured[name] = data["time"]
        ratio = f"{data['time'] / baseline[name]:.2f}" if name in baseline else "-"
        if target is not None and data["time"] > target:
            missed.append(f"{name}: {data['time']:.3f} s, target {target} s")
        if data["memory"] > MEMORY_TARGET:
            missed.append(f"{name}: {data['memory']:.0f} MB, target {MEMORY_TARGET} MB")
        if name in baseline and data["time"] > SLOWDOWN_LIMIT * baseline[name]:
            missed.append(f"{name}: {data['time'] / baseline[name]:.2f}x the baseline")
        if data["routed"] != count - len(data["reasons"]):
            missed.append(f"{name}: {count - data['routed']} nets unrouted, {len(data['reasons'])} reasons given")
        unrouted.extend(f"{name}: {reason}" for reason in data["reasons"])
        rows.append(f"| {name} | {data['routed']}/{count} | {data['time']:.3f} | "
                    f"{'-' if target is None else target} | {ratio} | {data['memory']:.0f} |" + previous)
    if args.previous:
        print("| case | routed | time (s) | target (s) | vs baseline | peak memory (MB) | previous build (s) | "
              "ratio | previous memory (MB) |")
        print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    else:
        print("| case | routed | time (s) | target (s) | vs baseline | peak memory (MB) |")
        print("|---|---:|---:|---:|---:|---:|")
    print("\n".join(rows))
    for line in unrouted:
        print("unrouted:", line)
    for line in missed:
        print("missed:", line)
    if args.write_baseline:
        with open(BASELINE, "w") as f:
            json.dump(measured, f, indent=1)
            f.write("\n")


if __name__ == "__main__":
    main()
