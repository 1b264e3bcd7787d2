"""Copies, comparison and update of technologies with many layers, extrusions and ports.

No peer library has technologies, so each figure is checked (copies compare equal, an update keeps every
specification object) and shown against the size: the operations are linear, so doubling the count about
doubles the time. The update row also shows the time of the parametric function alone, which the update
calls: the rest is the content exchange. Run: PYTHONPATH=build/dev/stage python3 bench/technology_copy.py
"""

import sys
import time

import orvix

import lumora
from lumora import ExtrusionSpec, LayerSpec, MaskSpec, PortSpec, Technology


def best_of(function, repeats=5):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        result = function()
        best = min(best, time.perf_counter() - start)
    return best, result


def make_technology(count, thickness=0.22, use_parametric_cache=False):
    medium = orvix.Medium(permittivity=12.0)
    layers = {f"L{i}": LayerSpec((i, 0), f"layer {i}") for i in range(count)}
    extrusions = [ExtrusionSpec(MaskSpec((i, 0)) - (i + 1, 0), medium, (0, thickness)) for i in range(count)]
    ports = {f"P{i}": PortSpec(f"port {i}", 2, (-1, 1), path_profiles=[(0.5, 0, (i, 0)), (2, 0, (i + 1, 0))])
             for i in range(count)}
    technology = Technology("bench", "1", layers, extrusions, ports, medium)
    technology.parametric_function = "bench.technology"
    technology.parametric_kwargs = {"count": count, "thickness": thickness}
    return technology


def main():
    counts = [int(a) for a in sys.argv[1:]] or [100, 200, 400, 800, 1600]
    lumora.extension._technology_registry["bench.technology"] = make_technology
    print("| operation | layers, extrusions, ports | milliseconds | ratio to previous row |")
    print("|---|---:|---:|---:|")
    rows = {}
    for count in counts:
        technology = make_technology(count)
        seconds, deep = best_of(lambda: technology.copy(deep=True))
        assert deep == technology and deep._layers["L0"] is not technology._layers["L0"]
        rows.setdefault("deep copy", []).append((count, seconds))
        seconds, shallow = best_of(lambda: technology.copy())
        assert shallow == technology and shallow._layers["L0"] is technology._layers["L0"]
        rows.setdefault("shallow copy", []).append((count, seconds))
        seconds, equal = best_of(lambda: technology == deep)
        assert equal
        rows.setdefault("== of a deep copy", []).append((count, seconds))
        objects = (technology._layers["L0"], technology._ports[f"P{count - 1}"], technology._extrusion_specs[-1])
        thickness = iter(range(1, 1000))
        seconds, updated = best_of(lambda: technology.update(thickness=next(thickness) / 10))
        assert updated is technology
        assert objects == (technology._layers["L0"], technology._ports[f"P{count - 1}"], technology._extrusion_specs[-1])
        assert technology._extrusion_specs[-1].limits[1] == technology.parametric_kwargs["thickness"]
        rows.setdefault("update", []).append((count, seconds))
        seconds, _ = best_of(lambda: make_technology(count, 0.3))
        rows.setdefault("parametric function alone", []).append((count, seconds))
    for name, values in rows.items():
        previous = None
        for count, seconds in values:
            ratio = f"{seconds / previous:.2f}" if previous else ""
            print(f"| {name} | {count} | {seconds * 1000:.3f} | {ratio} |")
            previous = seconds


if __name__ == "__main__":
    main()
