"""Pole-residue fitting of lumora against scikit-rf's vector fitting on the same data, in the same run.

    python3 bench/pole_residue_fit.py [--quick]

Data: real-valued n-port systems (conjugate pole pairs spread over 1-100 GHz with random damping and
residues, a constant per element) plus complex noise, in lumora's convention (s = -i 2 pi f); scikit-rf,
whose convention is exp(+i omega t), fits the conjugated data. Fixed cases (noise 1e-4) fit both at the same
pole count: lumora with real=True, feedthrough=True, passive=False; scikit-rf with fit_constant=True and
log-spaced starting pairs. The sweep case (noise 1e-6, 12 pairs) runs lumora's default sweep (complex poles,
passive=False, up to the RMS error 1e-4) against one scikit-rf fit with as many poles as lumora's result has.
Each case runs in a fresh process with single-threaded BLAS; lumora is timed on every core it may use and
pinned to one core, scikit-rf on one core, the three timings in turn. Every timing is the best of at
least `--repeat` runs, more for short fits (see timed_runs). Lumora's RMS error (over all elements) must not exceed 1.05 times scikit-rf's.
"""

import argparse
import json
import math
import os
import subprocess
import sys
import time
import warnings

import numpy

TWO_PI = 2 * math.pi
CASES = [("fixed", 2, 201, 10), ("fixed", 4, 1001, 24), ("fixed", 8, 2001, 40), ("sweep", 4, 501, 24)]
QUICK_CASES = [("fixed", 2, 201, 10), ("fixed", 4, 401, 16), ("sweep", 4, 201, 16)]
NOISE = {"fixed": 1e-4, "sweep": 1e-6}
BUDGET = 0.5
MAX_RUNS = 50


def system(ports, count, poles, seed, noise):
    """Frequencies and S-parameter data (lumora's convention) of a random real system with `poles` poles."""
    rng = numpy.random.default_rng(seed)
    frequencies = numpy.linspace(1e9, 100e9, count)
    centres = numpy.sort(rng.uniform(2e9, 98e9, poles // 2)) * TWO_PI
    pairs = -centres * rng.uniform(0.01, 0.08, centres.size) + 1j * centres
    s = -1j * TWO_PI * frequencies
    data = numpy.empty((ports, ports, count), dtype=complex)
    for a in range(ports):
        for b in range(ports):
            r = (rng.uniform(-1, 1, centres.size) + 1j * rng.uniform(-1, 1, centres.size)) * -pairs.real / ports
            values = rng.uniform(-0.1, 0.1) + numpy.zeros(count, dtype=complex)
            values += (r[None, :] / (s[:, None] - pairs[None, :]) + r.conj()[None, :] / (s[:, None] - pairs.conj()[None, :])).sum(1)
            values += noise * (rng.standard_normal(count) + 1j * rng.standard_normal(count))
            data[a, b] = values
    return frequencies, data


def run_lumora(kind, ports, frequencies, data, poles):
    import lumora

    names = [f"P{i}" for i in range(ports)]
    elements = {(names[a], names[b]): data[a, b] for a in range(ports) for b in range(ports)}
    s_matrix = lumora.SMatrix(frequencies, elements)
    start = time.perf_counter()
    if kind == "fixed":
        model, error = lumora.pole_residue_fit(s_matrix, min_poles=poles, max_poles=poles, real=True,
                                               feedthrough=True, passive=False, silence_warnings=True)
    else:
        model, error = lumora.pole_residue_fit(s_matrix, passive=False, silence_warnings=True)
    seconds = time.perf_counter() - start
    return seconds, error, len(model.poles)


def run_skrf(ports, frequencies, data, poles):
    import skrf
    from skrf.vectorFitting import VectorFitting

    # scikit-rf's matrices are indexed [frequency, output, input]; element (a, b) is the response at b.
    network = skrf.Network(frequency=skrf.Frequency.from_f(frequencies, unit="hz"),
                           s=numpy.conj(numpy.transpose(data, (2, 1, 0))))
    fit = VectorFitting(network)
    start = time.perf_counter()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fit.vector_fit(n_poles_real=poles % 2, n_poles_cmplx=poles // 2, init_pole_spacing="log", fit_constant=True,
                       fit_proportional=False)
    seconds = time.perf_counter() - start
    # RMS over all elements, as lumora measures it.
    model = numpy.stack([fit.get_model_response(i, j, frequencies) for i in range(ports) for j in range(ports)])
    target = numpy.stack([network.s[:, i, j] for i in range(ports) for j in range(ports)])
    return seconds, float(numpy.sqrt(numpy.mean(numpy.abs(model - target) ** 2)))


def timed_runs(runs, repeat):
    """Results of each function of `runs`, called in turn (so that a machine whose speed drifts treats them
    alike): at least `repeat` rounds, more while the rounds take less than BUDGET seconds in all (at most
    MAX_RUNS rounds), so that fits of a few milliseconds are timed often enough to see past the noise of a
    shared machine. The first call of a short fit is left out (it pays for first-touched memory and code)."""
    repeat = max(1, repeat)
    results = []
    for run in runs:
        first = run()
        results.append([first] if first[0] >= BUDGET else [])
    while min(map(len, results)) < repeat or (
            sum(r[0] for rs in results for r in rs) < BUDGET * len(runs) and min(map(len, results)) < MAX_RUNS):
        for run, rs in zip(runs, results):
            rs.append(run())
    return results


def one_case(kind, ports, count, poles, repeat):
    frequencies, data = system(ports, count, poles, ports * 1000 + count, NOISE[kind])
    every_core = os.sched_getaffinity(0)
    one_core = {sorted(every_core)[0]}
    fitted_poles = run_lumora(kind, ports, frequencies, data, poles)[2]

    def pinned(cores, run):
        def call():
            os.sched_setaffinity(0, cores)
            return run()
        return call

    ours, ours_one_core, theirs = timed_runs(
        [pinned(every_core, lambda: run_lumora(kind, ports, frequencies, data, poles)),
         pinned(one_core, lambda: run_lumora(kind, ports, frequencies, data, poles)),
         pinned(one_core, lambda: run_skrf(ports, frequencies, data, fitted_poles))], repeat)
    return {"lumora": min(t for t, _, _ in ours), "lumora_one_core": min(t for t, _, _ in ours_one_core),
            "lumora_error": ours[0][1], "poles": fitted_poles, "skrf": min(t for t, _ in theirs),
            "skrf_error": theirs[0][1]}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--case", nargs=4)
    parser.add_argument("--repeat", type=int, default=3)
    arguments = parser.parse_args()
    if arguments.case:
        kind, ports, count, poles = arguments.case
        print(json.dumps(one_case(kind, int(ports), int(count), int(poles), arguments.repeat)))
        return
    import skrf

    repeat = 1 if arguments.quick else arguments.repeat
    environment = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
    print(f"scikit-rf {skrf.__version__}, numpy {numpy.__version__}; best of at least {repeat} runs (short fits: "
          f"of up to {MAX_RUNS} within {BUDGET} s), one core each")
    print("| case | poles | lumora (s) | lumora, one core (s) | scikit-rf (s) | speed-up | speed-up, one core | "
          "lumora RMS | scikit-rf RMS | error ratio |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|", flush=True)
    failed = False
    for kind, ports, count, poles in QUICK_CASES if arguments.quick else CASES:
        command = [sys.executable, __file__, "--case", kind, str(ports), str(count), str(poles),
                   "--repeat", str(repeat)]
        result = json.loads(subprocess.run(command, check=True, capture_output=True, text=True,
                                           env=environment).stdout)
        ratio = result["lumora_error"] / result["skrf_error"]
        failed |= ratio > 1.05
        label = f"{ports} ports x {count} points" + (", default sweep" if kind == "sweep" else "")
        print(f"| {label} | {result['poles']} | {result['lumora']:.4f} | {result['lumora_one_core']:.4f} | "
              f"{result['skrf']:.4f} | {result['skrf'] / result['lumora']:.1f} | "
              f"{result['skrf'] / result['lumora_one_core']:.1f} | {result['lumora_error']:.3e} | "
              f"{result['skrf_error']:.3e} | {ratio:.3f} |", flush=True)
    if failed:
        sys.exit("lumora's RMS error exceeds 1.05 times scikit-rf's")


if __name__ == "__main__":
    main()
