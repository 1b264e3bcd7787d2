"""Port detection, hierarchy queries and port lookup at scale (no peer offers these operations).

Run against a built package, for example:
    PYTHONPATH=build/dev/stage python3 bench/ports.py
"""

import time
import warnings

import lumora as lm

warnings.simplefilter("ignore", RuntimeWarning)


def timed(function):
    start = time.perf_counter()
    result = function()
    return time.perf_counter() - start, result


def main():
    spec = lm.PortSpec("wide", 2, (-0.2, 0.3), path_profiles={"core": (0.5, 0, (1, 0))})
    guides = lm.Component("guides")
    guides.add((1, 0), *[lm.Rectangle((0, 5 * i - 0.25), (10, 5 * i + 0.25)) for i in range(5000)])
    seconds, ports = timed(lambda: guides.detect_ports([spec]))
    assert len(ports) == 10000
    print(f"| detect_ports over 5000 waveguides | {seconds:.3f} s |")

    cell = lm.Component("CELL")
    cell.add_port(lm.Port((0, 0), 0, spec), "P0")
    top = lm.Component("top")
    for i in range(10000):
        top.add_reference(lm.Reference(cell, (10 * i, 0)))
    seconds, found = timed(lambda: top.query("CELL", "P0"))
    assert len(found) == 10000
    print(f"| query('CELL', 'P0') over 10000 references | {seconds:.3f} s |")

    many = lm.Component("many")
    many.add_port({f"P{i}": lm.Port((i, 0), 0, spec) for i in range(10000)})
    seconds, _ = timed(lambda: [many[f"P{i}"] for i in range(0, 10000, 10)])
    print(f"| 1000 lookups c[name] among 10000 ports | {seconds:.4f} s |")


if __name__ == "__main__":
    main()
