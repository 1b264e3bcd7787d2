"""The routed-group matching cases of bench/routing.py (`--route-matching`): groups of nets routed by
_route_auto and matched inside the call (the `matching` argument), against the same routes built without
matching and then matched by _match_geometry with the callables of serpentine_reference.py.

Two layouts: a parallel bundle (straight nets 40 µm apart, net i 28 i / (n - 1) µm shorter than the first) and
a fan (sources 40 µm apart on one line, goals 48 µm apart on a parallel line higher up and further along, every
net turning twice). The group's target is the longest routed net plus 12 µm, so that every net takes a
trombone. Both engines must match every net within the tolerance before a time counts; measure calls
are counted for both. The in-router time is the time of the call with matching minus the time of the same
call without it (each the best of the repeats, after a garbage collection), so that it is exact only where the
routing itself is much shorter than the matching: the fan's routing takes seconds, and its difference is noise.
"""

import gc
import json
import math
import time

import serpentine_reference as ref

ROUTE_MATCHING_SIZES = (4, 16, 64)
FAN_SIZES = (4, 16)  # the fan of 64 nets takes minutes to route
TOLERANCE = 1e-2
PITCH = 40.0
RADIUS = ref.RADIUS


def _layout(count, shape):
    import lumora

    spec = ref.SPEC
    top = lumora.Component("top")
    nets = []

    def block(direction):
        c = lumora.Component("block")
        x0 = -10 if direction == 180 else 0
        c.add(ref.LAYER, lumora.Rectangle((x0, -2), (x0 + 10, 2)))
        c.add_port(lumora.Port((0, 0), direction, spec), "P0")
        return c

    for i in range(count):
        if shape == "bundle":
            start, end = (0, i * PITCH), (400.0 - 28 * i / max(count - 1, 1), i * PITCH)
        else:
            start, end = (0, i * PITCH), (400.0 + 4 * count, 120.0 + i * (PITCH + 8))
        a = lumora.Reference(block(180), start)
        b = lumora.Reference(block(0), end)
        top.add_reference(a)
        top.add_reference(b)
        nets.append(((a, "P0", 0), (b, "P0", 0)))
    return top, nets


def _arguments(top, nets, makers, matching):
    import lumora

    bend = makers.bend(90)
    return [top, nets, bend, None, None, lambda endpoint, **kw: _straight(endpoint), {}, makers.s_bend, {}, ref.SPEC,
            [], -1, False, RADIUS, 1.0, 10 ** 6, 1.0, 20.0, 20.0, 5.0, 0.0, 0, 0.0, [ref.LAYER], 0.5, None, -1.0, 0,
            1.0, False, False, False, matching]


def _straight(endpoint):
    import lumora

    c = ref._section("straight", lumora.Path((0, 0), ref.WIDTH).segment(endpoint), endpoint, 180)
    angle = math.degrees(math.atan2(endpoint[1], endpoint[0]))
    c.ports["P0"].input_direction, c.ports["P1"].input_direction = angle, angle + 180
    return c


def _routes(top):
    return [r.component for r in top.references if r.component.name.startswith("route_auto_")]


def run_case(args):
    import lumora

    ref.SPEC = ref.SPEC or ref._spec()
    shape = args.kind.split("-", 1)[1]
    plain, matched, outcome = math.inf, math.inf, None
    for _ in range(args.repeat):
        calls = [0]

        def measure(component):
            calls[0] += 1
            return lumora._route_length(component, None, None)

        top, nets = _layout(args.routes, shape)
        makers = ref.Makers()
        gc.collect()
        start = time.process_time()
        lumora._route_auto(*_arguments(top, nets, makers, None))
        plain = min(plain, time.process_time() - start)
        target = max(lumora._route_length(r, None, None) for r in _routes(top)) + 12
        if args.library == "lumora":
            top, nets = _layout(args.routes, shape)
            group = lumora.PathLengthMatching([], target=target, tolerance=TOLERANCE, min_gap=ref.GAP)
            gc.collect()
            start = time.process_time()
            stats = lumora._route_auto(*_arguments(top, nets, makers, [(0, group, 1.0, measure)]))
            spent = time.process_time() - start
            handled = stats["matching"][0]["handled"]
            routes = _routes(top)
        else:
            routes = _routes(top)
            callables = ref.Callables(routes)
            gc.collect()
            start = time.process_time()
            result = ref.match_geometry(routes, [target] * len(routes), callables, TOLERANCE)
            spent = time.process_time() - start
            handled = result["handled"]
            calls[0] = callables.calls["measure"]
        lengths = [lumora._route_length(r, None, None) for r in routes]
        if spent < matched:
            matched = spent
            outcome = {"handled": bool(handled), "spread": max(lengths) - min(lengths), "measures": calls[0]}
    # lumora: the call with matching less the same call without; the peer: _match_geometry alone.
    spent = matched - plain if args.library == "lumora" else matched
    print(json.dumps(dict(outcome, time=spent, routing=plain, call=matched)))


def table(repeat, spawn):
    print("\n| nets | layout | routing alone (s) | routing and matching (s) | in-router matching (s) | measure calls | "
          "handled | _match_geometry after building (s) | measure calls | handled | speed-up |")
    print("|---:|---|---:|---:|---:|---:|---|---:|---:|---|---:|")
    for shape in ("bundle", "fan"):
        for count in ROUTE_MATCHING_SIZES if shape == "bundle" else FAN_SIZES:
            ours = spawn(f"routed-{shape}", "lumora", count, max(repeat, 5) if shape == "bundle" else repeat)
            peer = spawn(f"routed-{shape}", "python", count, 1 if count > 16 else repeat)
            if ours["handled"] and ours["spread"] > 2 * TOLERANCE:
                raise SystemExit(f"routed, {shape}, {count} nets: lengths differ by {ours['spread']}")
            # A difference below the noise of the routing itself gives no ratio.
            ratio = f"{peer['time'] / ours['time']:.1f}x" if ours["handled"] and peer["handled"] and \
                ours["time"] > 0.02 * ours["routing"] else "-"
            print(f"| {count} | {shape} | {ours['routing']:.3f} | {ours['call']:.3f} | {ours['time']:.3f} | "
                  f"{ours['measures']} | {ours['handled']} | {peer['time']:.3f} | {peer['measures']} | "
                  f"{peer['handled']} | {ratio} |", flush=True)
