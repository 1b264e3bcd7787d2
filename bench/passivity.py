"""Passivity test and enforcement of lumora against scikit-rf's VectorFitting on the same models, in the same run.

    python3 bench/passivity.py [--quick]

Models: real reciprocal n-ports with conjugate pole pairs between 2 and 98 GHz, random damping and residues, a constant
per element, scaled so that the largest singular value (sampled densely up to 150 GHz) is 1.2. Both libraries
get the same numbers: for a real model, lumora's convention (s = -i 2 pi f) and scikit-rf's (s = +i 2 pi f)
share poles and residues. The test is `PoleResidueMatrix.is_passive` against `VectorFitting.passivity_test`;
the same test on the model scaled to peak 0.8
(passive: every band has to be ruled out, no violating sample ends the test early) and scaled to 1 - 1e-9 and
1 + 1e-9 of its refined peak (the slower of the two timed, both verdicts checked); the enforcement
`enforce_passivity(frequencies, real=True)` at the 201 frequencies of the data (1-100 GHz)
against `passivity_enforce()` with its defaults. Reported: times (best of the repeats, one core, fresh
process per case), iterations, the final peak singular value (dense sampling), the RMS change of the response
at the data frequencies, and whether each result passes both libraries' tests.
"""

import argparse
import copy
import json
import math
import os
import subprocess
import sys
import time
import warnings

import numpy

TWO_PI = 2 * math.pi
CASES = [(2, 10), (4, 20), (8, 40)]
QUICK_CASES = [(2, 10), (4, 20)]
PEAK = 1.2
PASSIVE_PEAK = 0.8
DENSE = numpy.linspace(0, 150e9, 6001)


def model(ports, poles, seed):
    """Upper poles, residues [element, pair] (element = output * ports + input) and constants."""
    rng = numpy.random.default_rng(seed)
    centres = numpy.sort(rng.uniform(2e9, 98e9, poles // 2)) * TWO_PI
    upper = -centres * rng.uniform(0.01, 0.08, centres.size) + 1j * centres
    residues = (rng.uniform(-1, 1, (ports * ports, centres.size)) + 1j * rng.uniform(-1, 1, (ports * ports, centres.size)))
    residues *= -upper.real / ports
    constants = rng.uniform(-0.1, 0.1, ports * ports)
    # Reciprocal (S = S^T), which scikit-rf's half-size test assumes.
    for o in range(ports):
        for i in range(o):
            residues[i * ports + o] = residues[o * ports + i]
            constants[i * ports + o] = constants[o * ports + i]
    peak = sampled_peak(upper, residues, constants, ports)
    return upper, residues * PEAK / peak, constants * PEAK / peak


def responses(upper, residues, constants, ports, frequencies):
    s = 1j * TWO_PI * frequencies
    terms = residues[:, None, :] / (s[None, :, None] - upper[None, None, :])
    terms += residues.conj()[:, None, :] / (s[None, :, None] - upper.conj()[None, None, :])
    values = constants[:, None] + terms.sum(axis=2)
    return values.T.reshape(len(frequencies), ports, ports)


def sampled_peak(upper, residues, constants, ports):
    H = responses(upper, residues, constants, ports, DENSE)
    return float(max(numpy.linalg.svd(H, compute_uv=False).max(),
                     numpy.linalg.svd(constants.reshape(ports, ports), compute_uv=False).max()))


def refined_peak(upper, residues, constants, ports):
    """The largest singular value to about 1e-12: the dense grid, then golden-section searches around its
    best points and around every pole's frequency."""
    def values(frequencies):
        H = responses(upper, residues, constants, ports, numpy.asarray(frequencies, dtype=float))
        return numpy.linalg.svd(H, compute_uv=False)[:, 0]

    sampled = values(DENSE)
    best = sampled_peak(upper, residues, constants, ports)
    seeds = [(DENSE[k], DENSE[1] - DENSE[0]) for k in numpy.argsort(sampled)[::-1][:5]]
    seeds += [(p.imag / TWO_PI, 3 * abs(p.real) / TWO_PI) for p in upper]
    ratio = (5 ** 0.5 - 1) / 2
    for centre, width in seeds:
        a, b = centre - width, centre + width
        for _ in range(64):
            c, d = b - ratio * (b - a), a + ratio * (b - a)
            fc, fd = values([c, d])
            if fc > fd:
                b = d
            else:
                a = c
        best = max(best, values([0.5 * (a + b)])[0])
    return float(best)


def to_lumora(upper, residues, constants, ports):
    import lumora

    poles = numpy.ravel(numpy.column_stack([upper, upper.conj()]))
    elements = {}
    for o in range(ports):
        for i in range(ports):
            r = residues[o * ports + i]
            elements[(f"P{i}", f"P{o}")] = numpy.concatenate(
                [numpy.ravel(numpy.column_stack([r, r.conj()])), [constants[o * ports + i]]])
    return lumora.PoleResidueMatrix(poles, elements)


def from_lumora(matrix, ports):
    residues = numpy.empty((ports * ports, len(matrix.poles) // 2), dtype=complex)
    constants = numpy.empty(ports * ports)
    for o in range(ports):
        for i in range(ports):
            values = matrix.residues[(f"P{i}", f"P{o}")]
            residues[o * ports + i] = values[0:-1:2]
            constants[o * ports + i] = values[-1].real
    return numpy.asarray(matrix.poles)[0::2], residues, constants


def to_skrf(upper, residues, constants, ports, frequencies):
    import skrf
    from skrf.vectorFitting import VectorFitting

    network = skrf.Network(frequency=skrf.Frequency.from_f(frequencies, unit="hz"),
                           s=responses(upper, residues, constants, ports, frequencies))
    fit = VectorFitting(network)
    fit.poles = upper.copy()
    fit.residues = residues.copy()
    fit.constant_coeff = constants.copy()
    fit.proportional_coeff = numpy.zeros(ports * ports)
    return fit


def rms_change(before, after, ports, frequencies):
    return float(numpy.sqrt(numpy.mean(numpy.abs(responses(*after, ports, frequencies) -
                                                 responses(*before, ports, frequencies)) ** 2)))


def best(function, repeat):
    times = []
    result = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = function()
        times.append(time.perf_counter() - start)
    return min(times), result


def one_case(ports, poles, repeat):
    frequencies = numpy.linspace(1e9, 100e9, 201)
    original = model(ports, poles, 100 * ports + poles)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ours = to_lumora(*original, ports)
        theirs = to_skrf(*original, ports, frequencies)
        test_ours, passive = best(ours.is_passive, repeat)
        test_theirs, bands = best(theirs.passivity_test, repeat)
        assert passive is False and len(bands) > 0
        # The same model scaled to peak PASSIVE_PEAK: the test has to rule out every band.
        scaled = (original[0], original[1] * PASSIVE_PEAK / PEAK, original[2] * PASSIVE_PEAK / PEAK)
        passive_ours = to_lumora(*scaled, ports)
        passive_theirs = to_skrf(*scaled, ports, frequencies)
        passive_test_ours, passive = best(passive_ours.is_passive, repeat)
        passive_test_theirs, bands = best(passive_theirs.passivity_test, repeat)
        assert passive is True and len(bands) == 0
        # At the boundary: the model scaled to 1 - 1e-9 and 1 + 1e-9 of its refined peak.
        peak = refined_peak(*original, ports)
        boundary = {}
        for sign in (-1, 1):
            factor = (1 + sign * 1e-9) / peak
            near = (original[0], original[1] * factor, original[2] * factor)
            seconds, verdict = best(to_lumora(*near, ports).is_passive, repeat)
            their_seconds, their_bands = best(to_skrf(*near, ports, frequencies).passivity_test, repeat)
            boundary[sign] = (seconds, their_seconds, verdict is (sign < 0), (len(their_bands) == 0) is (sign < 0))

        def enforce_ours():
            matrix = copy.copy(ours)
            ok = matrix.enforce_passivity(frequencies, real=True)
            return matrix, ok

        def enforce_theirs():
            fit = to_skrf(*original, ports, frequencies)
            fit.passivity_enforce()
            return fit

        enforce_time_ours, (corrected, ok) = best(enforce_ours, repeat)
        enforce_time_theirs, fit = best(enforce_theirs, repeat)
        iterations_ours = next(k for k in range(1, 21) if copy.copy(ours).enforce_passivity(frequencies, real=True, max_iterations=k))
        ours_after = from_lumora(corrected, ports)
        theirs_after = (fit.poles, fit.residues, fit.constant_coeff)
        result = {
            "test_lumora": test_ours, "test_skrf": test_theirs,
            "passive_test_lumora": passive_test_ours, "passive_test_skrf": passive_test_theirs,
            "boundary_lumora": max(boundary[-1][0], boundary[1][0]),
            "boundary_skrf": max(boundary[-1][1], boundary[1][1]),
            "boundary_right": [boundary[-1][2] and boundary[1][2], boundary[-1][3] and boundary[1][3]],
            "enforce_lumora": enforce_time_ours, "enforce_skrf": enforce_time_theirs,
            "iterations_lumora": iterations_ours, "iterations_skrf": len(fit.history_max_sigma),
            "peak_lumora": sampled_peak(*ours_after, ports), "peak_skrf": sampled_peak(*theirs_after, ports),
            "rms_lumora": rms_change(original, ours_after, ports, frequencies),
            "rms_skrf": rms_change(original, theirs_after, ports, frequencies),
            "lumora_passes": [bool(corrected.is_passive()),
                              len(to_skrf(*ours_after, ports, frequencies).passivity_test()) == 0],
            "skrf_passes": [bool(to_lumora(*theirs_after, ports).is_passive()),
                            len(to_skrf(*theirs_after, ports, frequencies).passivity_test()) == 0],
        }
        assert ok and result["lumora_passes"][0] and result["boundary_right"][0]
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--case", nargs=2, type=int)
    parser.add_argument("--repeat", type=int, default=3)
    arguments = parser.parse_args()
    if arguments.case:
        os.sched_setaffinity(0, {sorted(os.sched_getaffinity(0))[0]})
        print(json.dumps(one_case(*arguments.case, arguments.repeat)))
        return
    import skrf

    repeat = 1 if arguments.quick else arguments.repeat
    environment = dict(os.environ, OMP_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1", MKL_NUM_THREADS="1")
    print(f"scikit-rf {skrf.__version__}, numpy {numpy.__version__}; best of {repeat}, one core, peak {PEAK}")
    print("| ports x poles | test lumora (s) | test scikit-rf (s) | speed-up | test passive lumora (s) | "
          "test passive scikit-rf (s) | speed-up | test at 1 -+ 1e-9 lumora (s) | scikit-rf (s) | speed-up | "
          "right at 1 -+ 1e-9 | enforce lumora (s) | "
          "enforce scikit-rf (s) | speed-up | iterations | final peak | RMS change | passes both tests |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|---:|---:|---:|---|---|---|---|",
          flush=True)
    for ports, poles in QUICK_CASES if arguments.quick else CASES:
        command = [sys.executable, __file__, "--case", str(ports), str(poles), "--repeat", str(repeat)]
        r = json.loads(subprocess.run(command, check=True, capture_output=True, text=True, env=environment).stdout)
        print(f"| {ports} x {poles} | {r['test_lumora']:.2e} | {r['test_skrf']:.2e} | "
              f"{r['test_skrf'] / r['test_lumora']:.1f} | {r['passive_test_lumora']:.2e} | "
              f"{r['passive_test_skrf']:.2e} | {r['passive_test_skrf'] / r['passive_test_lumora']:.1f} | "
              f"{r['boundary_lumora']:.2e} | {r['boundary_skrf']:.2e} | "
              f"{r['boundary_skrf'] / r['boundary_lumora']:.1f} | "
              f"{'yes' if r['boundary_right'][0] else 'no'} / {'yes' if r['boundary_right'][1] else 'no'} | "
              f"{r['enforce_lumora']:.2e} | {r['enforce_skrf']:.2e} | "
              f"{r['enforce_skrf'] / r['enforce_lumora']:.1f} | {r['iterations_lumora']} / {r['iterations_skrf']} | "
              f"{r['peak_lumora']:.6f} / {r['peak_skrf']:.6f} | {r['rms_lumora']:.2e} / {r['rms_skrf']:.2e} | "
              f"{'yes' if all(r['lumora_passes']) else 'no'} / {'yes' if all(r['skrf_passes']) else 'no'} |",
              flush=True)


if __name__ == "__main__":
    main()
