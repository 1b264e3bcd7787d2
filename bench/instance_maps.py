"""Component.get_instance_maps against the same numbering built in Python from the references, on the
same component in the same run.

Run against a built package, for example:
    PYTHONPATH=build/dev/stage python3 bench/instance_maps.py [--quick]

Input: a component with one reference to an N x N array and one plain reference (N = 1000 gives
1 000 001 instances). The Python peer walks `references` and expands each one's columns x rows, as a
user would without the method.
"""

import argparse

import lumora as lm
from timing import best_time


def python_maps(component):
    index, keys = {}, []
    position = 0
    for reference in component.references:
        count = reference.columns * reference.rows
        if count == 0:
            continue
        for element in range(count):
            key = (position, element)
            index[key] = len(keys)
            keys.append(key)
        position += 1
    return index, keys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()
    size, repeat = (300, 1) if args.quick else (1000, 3)
    cell = lm.Component("CELL")
    top = lm.Component("TOP")
    top.add_reference(lm.Reference(cell, columns=size, rows=size, spacing=(1, 1)))
    top.add_reference(lm.Reference(cell))
    ours, result = best_time(top.get_instance_maps, repeat)
    peer, expected = best_time(lambda: python_maps(top), repeat)
    if result != expected:
        raise SystemExit("instance maps differ")
    print("| operation | lumora (s) | python loop (s) | ratio |")
    print("|---|---:|---:|---:|")
    print(f"| get_instance_maps, {len(result[1])} instances | {ours:.4f} | {peer:.4f} | {ours / peer:.2f} |")


if __name__ == "__main__":
    main()
