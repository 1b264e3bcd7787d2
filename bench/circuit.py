"""Times lumora's network matrices against peer libraries on the same inputs, in the same run; the peers'
results must agree with lumora's before their times count.

    python3 bench/circuit.py [--quick] [section ...]

Sections: touchstone (reading and writing Touchstone files against scikit-rf), interpolator (evaluation
against numpy.interp and scipy's CubicSpline)."""

import argparse
import math
import os
import subprocess
import sys
import tempfile
import time

import numpy

import lumora as lm

try:
    import skrf
except ImportError:  # the table then shows lumora alone
    skrf = None


def best_time(function, repeat):
    best = math.inf
    result = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = function()
        best = min(best, time.perf_counter() - start)
    return best, result


class Table:
    def __init__(self, peer):
        self.peer = peer
        self.rows = []

    def add(self, operation, ours, theirs):
        ratio = f"{ours / theirs:.2f}" if theirs else ""
        theirs_text = f"{theirs:.4f}" if theirs else ""
        self.rows.append(f"| {operation} | {ours:.4f} | {theirs_text} | {ratio} |")
        print(self.rows[-1], flush=True)

    def header(self):
        print(f"| operation | lumora (s) | {self.peer} (s) | lumora / peer |")
        print("|---|---:|---:|---:|", flush=True)


def random_s_matrix(ports, count, seed):
    rng = numpy.random.default_rng(seed)
    frequencies = numpy.linspace(1e9, 1e11, count)
    names = [f"P{i}@0" for i in range(ports)]
    elements = {(a, b): rng.normal(size=count) + 1j * rng.normal(size=count) for a in names for b in names}
    return lm.SMatrix(frequencies, elements)


PEAK_SCRIPT = """
import sys
import numpy, lumora
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) * 1024
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # resets the peak resident size
before = status("VmRSS:")
s, f = lumora.load_snp(sys.argv[1])
print(status("VmHWM:") - before, s.nbytes + f.nbytes)
"""


def peak_reading_memory(path):
    """Growth of the peak resident size of a fresh process while reading, against the result arrays."""
    output = subprocess.run([sys.executable, "-c", PEAK_SCRIPT, path], capture_output=True, text=True, check=True)
    grown, result = (int(x) for x in output.stdout.split())
    return grown, result


def touchstone(quick):
    peer = f"scikit-rf {skrf.__version__}" if skrf else "scikit-rf (not installed)"
    table = Table(peer)
    table.header()
    cases = [(16, 10001), (2, 1000000)] if not quick else [(16, 1001), (2, 100000)]
    repeat = 1 if quick else 3
    notes = []
    with tempfile.TemporaryDirectory() as directory:
        for ports, count in cases:
            matrix = random_s_matrix(ports, count, ports)
            ours_path = os.path.join(directory, f"ours.s{ports}p")
            write_time, _ = best_time(lambda: matrix.write_snp(ours_path), repeat)
            size = os.path.getsize(ours_path) / 1e6
            read_time, (s, f) = best_time(lambda: lm.load_snp(ours_path), repeat)
            grown, result = peak_reading_memory(ours_path)
            notes.append(f"{ports} ports, {count} frequencies ({size:.0f} MB): peak memory growth while reading "
                         f"{grown / 1e6:.0f} MB for {result / 1e6:.0f} MB of result arrays "
                         f"({grown / result:.2f}x)")
            peer_read = peer_write = None
            if skrf:
                peer_read, network = best_time(lambda: skrf.Network(ours_path), repeat)
                numpy.testing.assert_allclose(network.s, s, rtol=1e-15)
                numpy.testing.assert_array_equal(network.f, f)
                peer_network = skrf.Network(frequency=skrf.Frequency.from_f(f, unit="hz"), s=s, z0=50)
                peer_path = os.path.join(directory, "peer")
                peer_write, _ = best_time(
                    lambda: peer_network.write_touchstone(peer_path, form="ri", version="2.0"), repeat)
                (written,) = [p for p in os.listdir(directory) if p.startswith("peer")]
                back, back_f = lm.load_snp(os.path.join(directory, written))
                numpy.testing.assert_allclose(back, s, rtol=1e-15)
                numpy.testing.assert_allclose(back_f, f, rtol=1e-15)
                os.remove(os.path.join(directory, written))
            table.add(f"load_snp, {ports} ports, {count} frequencies", read_time, peer_read)
            table.add(f"write_snp, {ports} ports, {count} frequencies", write_time, peer_write)
    print()
    for note in notes:
        print(note)


def interpolator(quick):
    import scipy
    import scipy.interpolate

    table = Table(f"numpy {numpy.__version__} / scipy {scipy.__version__}")
    table.header()
    repeat = 3 if not quick else 1
    rng = numpy.random.default_rng(11)
    grid = numpy.sort(rng.uniform(0, 1000, 1000))
    values = rng.normal(size=1000)
    queries = rng.uniform(-10, 1010, 100000 if quick else 1000000)
    linear = lm.Interpolator(grid, values)
    ours, result = best_time(lambda: linear(queries), repeat)
    inside = (queries >= grid[0]) & (queries <= grid[-1])
    theirs, expected = best_time(lambda: numpy.interp(queries, grid, values), repeat)
    numpy.testing.assert_allclose(result[inside], expected[inside], rtol=1e-12, atol=1e-12)
    table.add(f"linear, {queries.size} queries over {grid.size} samples (numpy.interp)", ours, theirs)

    spline_queries = queries[: queries.size // 10]
    spline = lm.Interpolator(grid, values, method="cubicspline")
    peer = scipy.interpolate.CubicSpline(grid, values)
    ours, result = best_time(lambda: spline(spline_queries), repeat)
    theirs, expected = best_time(lambda: peer(spline_queries), repeat)
    numpy.testing.assert_allclose(result, expected, rtol=1e-12, atol=1e-12)
    table.add(f"cubic spline, {spline_queries.size} queries (CubicSpline)", ours, theirs)


SECTIONS = {"touchstone": touchstone, "interpolator": interpolator}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="smaller inputs, one run each")
    parser.add_argument("sections", nargs="*", help=", ".join(SECTIONS))
    arguments = parser.parse_args()
    unknown = set(arguments.sections) - set(SECTIONS)
    if unknown:
        parser.error(f"unknown sections: {', '.join(sorted(unknown))}")
    for name in arguments.sections or SECTIONS:
        print(f"\n## {name}\n")
        SECTIONS[name](arguments.quick)


if __name__ == "__main__":
    main()
