"""Python calls of a compiled Expression against the same formula written as a Python function.

Run against a built package, for example:
    PYTHONPATH=build/dev/stage python3 bench/expression_calls.py [calls]
"""

import math
import sys
import time

import numpy

from lumora import Expression

TEXT = "a * sin(u)^2 + b * cos(2 * u) - sqrt(u * u + 1)"


def python_formula(u, a=1.5, b=-0.25):
    return a * math.pow(math.sin(u), 2) + b * math.cos(2 * u) - math.sqrt(u * u + 1)


def best_of(runs, function):
    best = math.inf
    for _ in range(runs):
        start = time.perf_counter()
        function()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 100000
    single = Expression("u", TEXT.replace("a *", "1.5 *").replace("b *", "-0.25 *"))
    several = Expression("u", [("a", 1.5), ("b", -0.25), ("y", TEXT)])
    samples = [-2 + 4 * i / calls for i in range(calls)]
    numpy_samples = numpy.array(samples)

    for u in samples[:: max(1, calls // 1000)]:
        expected = python_formula(u)
        if abs(single(u) - expected) > 1e-14 * max(1.0, abs(expected)) or several(u)[-1] != single(u):
            raise SystemExit(f"results differ at u = {u!r}")

    def run_python():
        for u in samples:
            python_formula(u)

    def run_single():
        for u in samples:
            single(u)

    def run_keyword():
        for u in samples:
            single(u=u)

    def run_numpy_scalars():
        for u in numpy_samples:
            single(u)

    def run_array_result():
        for u in samples:
            several(u)

    reference = best_of(3, run_python)
    print(f"{calls} calls, best of 3; formula: {TEXT}")
    print("| call | s total | ns per call | ratio to Python function |")
    print("|---|---:|---:|---:|")
    print(f"| Python function (math) | {reference:.4f} | {reference / calls * 1e9:.0f} | 1.00 |")
    for name, run in (("Expression, float argument", run_single), ("Expression, keyword argument", run_keyword),
                      ("Expression, numpy.float64 argument", run_numpy_scalars),
                      ("Expression, three entries (array result)", run_array_result)):
        t = best_of(3, run)
        print(f"| {name} | {t:.4f} | {t / calls * 1e9:.0f} | {t / reference:.2f} |")


if __name__ == "__main__":
    main()
