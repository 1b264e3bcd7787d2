"""Attribute access: 10^6 gets and sets of Rectangle and Port attributes against gdstk's Label (a C extension
type whose float and point attributes play the same roles), on the same values in the same run.

    PYTHONPATH=build/dev/stage python3 bench/attributes.py [--quick]

Each row is the best of three runs of a `timeit` loop over one statement; before a time counts, the value
read back after the set must be the value set, on both sides.
"""

import argparse
import timeit

import numpy

import lumora as lm

try:
    import gdstk
except ImportError:  # the table then shows lumora alone
    gdstk = None


def best(statement, values, count):
    return min(timeit.Timer(statement, globals=values).repeat(3, count))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="10^5 accesses instead of 10^6")
    count = 10**5 if parser.parse_args().quick else 10**6

    rectangle = lm.Rectangle((0, 0), (2, 1))
    port = lm.Port((0, 0), 0, lm.PortSpec("bench", 1.0, (-0.5, 0.5)))
    label = gdstk.Label("bench", (0, 0)) if gdstk else None
    point = (1.5, -0.25)
    # (object, attribute, value set, peer attribute)
    rows = [
        ("Rectangle", rectangle, "rotation", 30.0, "rotation"),
        ("Rectangle", rectangle, "center", point, "origin"),
        ("Port", port, "input_direction", 90.0, "rotation"),
        ("Port", port, "center", point, "origin"),
    ]
    peer = f"gdstk {gdstk.__version__} Label" if gdstk else "gdstk (not installed)"
    print(f"| operation ({count} calls) | lumora (s) | {peer} (s) | lumora / peer |")
    print("|---|---:|---:|---:|", flush=True)
    for type_name, ours, name, value, peer_name in rows:
        for kind, statement in (("get", "o.{}"), ("set", "o.{} = v")):
            setattr(ours, name, value)
            numpy.testing.assert_allclose(getattr(ours, name), value, atol=1e-12)
            ours_time = best(statement.format(name), {"o": ours, "v": value}, count)
            theirs_time = None
            if label is not None:
                setattr(label, peer_name, value)
                numpy.testing.assert_allclose(getattr(label, peer_name), value, atol=1e-12)
                theirs_time = best(statement.format(peer_name), {"o": label, "v": value}, count)
            ratio = f"{ours_time / theirs_time:.2f}" if theirs_time else ""
            theirs_text = f"{theirs_time:.4f}" if theirs_time else ""
            print(f"| {type_name}.{name} {kind} | {ours_time:.4f} | {theirs_text} | {ratio} |", flush=True)


if __name__ == "__main__":
    main()
