"""The geometric matching cases of bench/routing.py (`--geometric`): _match_geometry against the serpentine
inserter of serpentine_reference.py on the same groups of route components.

Both sides are timed by one rule, in one process, their samples taken in turns (lumora, inserter, lumora,
...) so that both see the same load: a sample times as many calls as take about SAMPLE_SECONDS of processor
time (the count set by the second of two untimed warm-up calls of that side), each call on a group built
afresh before the sample starts, with the cyclic garbage collector run before and paused during the sample.
A call's time is its sample's time over the sample's call count; a case reports each side's median over its
samples, and the speed-up is the ratio of the medians (the per-turn ratios are reported too)."""

import gc
import json
import statistics
import time

import serpentine_reference as ref

GEOMETRIC_SIZES = (4, 16, 64)
GEOMETRIC_TOLERANCE = 1e-3
SAMPLE_SECONDS = 0.08
LIBRARIES = ("lumora", "python")


def _call(library, routes, targets, callables):
    if library == "lumora":
        result = ref.match_geometry(routes, targets, callables, GEOMETRIC_TOLERANCE)
        return len(routes) if result["handled"] else 0
    return ref.serpentine_match(routes, targets, callables, GEOMETRIC_TOLERANCE)


def _fresh(count, shape):
    routes, targets = ref.group(count, shape)
    return routes, targets, ref.Callables(routes)


class Outcome:
    """What the matched groups of one side show: routes matched (the fewest of any call), worst length error,
    collisions at clearance 0 and half the gap, and callable calls per route."""

    def __init__(self):
        self.matched, self.worst, self.collisions = None, 0.0, [0, 0]
        self.calls, self.routes = {"measure": 0, "apply": 0}, 0

    def add(self, inputs, matched):
        import lumora

        for (routes, targets, callables), count in zip(inputs, matched):
            self.matched = count if self.matched is None else min(self.matched, count)
            lengths = [lumora._route_length(r, None, None) for r in routes]
            self.worst = max([self.worst] + [abs(a - b) for a, b in zip(lengths, targets)])
            for k, clearance in enumerate((0.0, ref.GAP / 2)):
                self.collisions[k] += len(lumora._route_collisions(routes, [], None, clearance)[1])
            for name in self.calls:
                self.calls[name] += callables.calls[name]
            self.routes += len(routes)

    def report(self):
        return {"matched": self.matched, "worst": self.worst, "collisions": self.collisions,
                "measures": self.calls["measure"] / self.routes, "applies": self.calls["apply"] / self.routes}


def run_case(args):
    shape = args.kind.split("-", 1)[1]
    libraries = LIBRARIES if args.library == "both" else (args.library,)
    outcomes = {library: Outcome() for library in libraries}
    counts, samples = {}, {library: [] for library in libraries}
    for library in libraries:
        # Two warm-up calls; the second, past the first call's one-time costs, sets the sample's call count.
        for _ in range(2):
            warm = _fresh(args.routes, shape)
            start = time.process_time()
            matched = [_call(library, *warm)]
            spent = time.process_time() - start
            outcomes[library].add([warm], matched)
        counts[library] = max(1, round(SAMPLE_SECONDS / max(spent, 1e-6)))
    for _ in range(max(1, args.repeat)):
        for library in libraries:
            calls = counts[library]
            inputs = [_fresh(args.routes, shape) for _ in range(calls)]
            gc.collect()
            gc.disable()
            try:
                start = time.process_time()
                matched = [_call(library, *i) for i in inputs]
                spent = time.process_time() - start
            finally:
                gc.enable()
            samples[library].append(spent / calls)
            outcomes[library].add(inputs, matched)
    print(json.dumps({library: dict(outcomes[library].report(), time=statistics.median(samples[library]),
                                    samples=samples[library], calls=counts[library]) for library in libraries}))


def table(repeat, spawn):
    print("\n| routes | shape | lumora _match_geometry (s) | calls / sample | measures / route | "
          "serpentine inserter (s) | calls / sample | measures / route | speed-up | per-turn ratios |")
    print("|---:|---|---:|---:|---:|---:|---:|---:|---:|---|")
    for shape in ("straight", "ell"):
        for count in GEOMETRIC_SIZES:
            both = spawn(f"geometric-{shape}", "both", count, repeat)
            ours, peer = both["lumora"], both["python"]
            for name, result in (("lumora", ours), ("serpentine", peer)):
                if result["matched"] != count or result["worst"] > GEOMETRIC_TOLERANCE:
                    raise SystemExit(f"geometric, {shape}, {count} routes: {name} did not match: {result}")
            if ours["collisions"] != [0, 0]:
                raise SystemExit(f"geometric, {shape}, {count} routes: lumora's routes collide: {ours}")
            turns = [b / a for a, b in zip(ours["samples"], peer["samples"])]
            print(f"| {count} | {shape} | {ours['time']:.5f} | {ours['calls']} | {ours['measures']:.2f} | "
                  f"{peer['time']:.4f} | {peer['calls']} | {peer['measures']:.2f} | "
                  f"{peer['time'] / ours['time']:.1f}x | {min(turns):.1f}x-{max(turns):.1f}x |", flush=True)
