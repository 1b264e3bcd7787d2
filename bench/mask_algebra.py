"""Mask specification algebra: building long unions with + and comparing reordered unions.

No peer library has mask specifications, so the figures are checked against the expected canonical
results and the comparison times are shown against the operand count (a linear comparison doubles its
time when the count doubles). Run: PYTHONPATH=build/dev/stage python3 bench/mask_algebra.py
"""

import random
import sys
import time

from lumora import MaskSpec


def best_of(function, repeats=3):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        result = function()
        best = min(best, time.perf_counter() - start)
    return best, result


def build_union(count):
    union = MaskSpec((0, 0))
    for i in range(1, count):
        union = union + (i, 0)
    return union


def main():
    counts = [int(a) for a in sys.argv[1:]] or [1000, 2000, 4000, 8000, 16000, 32000, 64000]
    print("| operation | operands | seconds | ratio to previous row |")
    print("|---|---:|---:|---:|")
    seconds, union = best_of(lambda: build_union(1000))
    assert len(union.operand1) == 1000 and union.get_layers() == {(i, 0) for i in range(1000)}
    print(f"| union built with + | 1000 | {seconds:.4f} | |")

    previous = None
    rng = random.Random(7)
    for count in counts:
        layers = [(i, 0) for i in range(count)]
        shuffled = layers[:]
        rng.shuffle(shuffled)
        a = MaskSpec(layers)
        b = MaskSpec(shuffled)
        seconds, equal = best_of(lambda: a == b)
        assert equal and a != MaskSpec(shuffled[1:])
        ratio = f"{seconds / previous:.2f}" if previous else ""
        print(f"| == of reordered unions | {count} | {seconds:.5f} | {ratio} |")
        previous = seconds


if __name__ == "__main__":
    main()
