"""The geometric matching cases of bench/routing.py (`--geometric`): _match_geometry against the serpentine
inserter of serpentine_reference.py on the same groups of route components."""

import json
import math
import time

import serpentine_reference as ref

GEOMETRIC_SIZES = (4, 16, 64)
GEOMETRIC_TOLERANCE = 1e-3


def run_case(args):
    import lumora

    shape = args.kind.split("-", 1)[1]
    best, outcome = math.inf, None
    for _ in range(args.repeat):
        routes, targets = ref.group(args.routes, shape)
        callables = ref.Callables(routes)
        start = time.process_time()
        if args.library == "lumora":
            result = ref.match_geometry(routes, targets, callables, GEOMETRIC_TOLERANCE)
            matched = len(routes) if result["handled"] else 0
        else:
            matched = ref.serpentine_match(routes, targets, callables, GEOMETRIC_TOLERANCE)
        spent = time.process_time() - start
        lengths = [lumora._route_length(r, None, None) for r in routes]
        worst = max(abs(a - b) for a, b in zip(lengths, targets))
        collisions = [len(lumora._route_collisions(routes, [], None, c)[1]) for c in (0.0, ref.GAP / 2)]
        if spent < best:
            best = spent
            outcome = {"matched": matched, "worst": worst, "collisions": collisions,
                       "measures": callables.calls["measure"] / len(routes),
                       "applies": callables.calls["apply"] / len(routes)}
    print(json.dumps(dict(outcome, time=best)))


def table(repeat, spawn):
    print("\n| routes | shape | lumora _match_geometry (s) | measures / route | serpentine inserter (s) | "
          "measures / route | speed-up |")
    print("|---:|---|---:|---:|---:|---:|---:|")
    for shape in ("straight", "ell"):
        for count in GEOMETRIC_SIZES:
            ours = spawn(f"geometric-{shape}", "lumora", count, repeat)
            peer = spawn(f"geometric-{shape}", "python", count, 1 if count > 16 else repeat)
            for name, result in (("lumora", ours), ("serpentine", peer)):
                if result["matched"] != count or result["worst"] > GEOMETRIC_TOLERANCE:
                    raise SystemExit(f"geometric, {shape}, {count} routes: {name} did not match: {result}")
            if ours["collisions"] != [0, 0]:
                raise SystemExit(f"geometric, {shape}, {count} routes: lumora's routes collide: {ours}")
            print(f"| {count} | {shape} | {ours['time']:.3f} | {ours['measures']:.2f} | {peer['time']:.3f} | "
                  f"{peer['measures']:.2f} | {peer['time'] / ours['time']:.1f}x |", flush=True)
