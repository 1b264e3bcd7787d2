import math
import subprocess
import sys
import textwrap
import warnings

import numpy
import pytest

from lumora import PoleResidueMatrix, SMatrix, pole_residue_fit
from _assertions import raises_exactly

TWO_PI = 2 * math.pi


def responses(matrix, frequencies):
    """The response matrices (K x n_out x n_in) of a model by numpy, inputs and outputs in name order."""
    poles = numpy.asarray(matrix.poles)
    residues = matrix.residues
    inputs = sorted({key[0] for key in residues})
    outputs = sorted({key[1] for key in residues})
    s = -1j * matrix.frequency_scaling * numpy.asarray(frequencies, dtype=float)
    H = numpy.zeros((len(s), len(outputs), len(inputs)), dtype=complex)
    for (a, b), r in residues.items():
        H[:, outputs.index(b), inputs.index(a)] = r[-1] + (r[None, :-1] / (s[:, None] - poles[None, :])).sum(axis=1)
    return H


def peak(matrix, f_max, count=20001):
    f = numpy.linspace(-f_max, f_max, count)
    H = responses(matrix, f)
    D = responses(matrix, [1e300])[0]
    return max(numpy.linalg.svd(H, compute_uv=False).max(), numpy.linalg.svd(D, compute_uv=False).max())


def random_two_port(rng, real, pairs=3):
    """A stable 2-port over s = -i 2 pi f with poles between 1 and 10 (in hertz units of f)."""
    centres = TWO_PI * numpy.sort(rng.uniform(1, 10, pairs))
    upper = -centres * rng.uniform(0.05, 0.2, pairs) + 1j * centres
    if real:
        poles = numpy.ravel(numpy.column_stack([upper, upper.conj()]))
    else:
        poles = upper + 0.3j * centres * rng.uniform(-1, 1, pairs)
    residues = {}
    for key in [("A", "A"), ("A", "B"), ("B", "A"), ("B", "B")]:
        r = (rng.uniform(-1, 1, pairs) + 1j * rng.uniform(-1, 1, pairs)) * -upper.real
        if real:
            values = numpy.concatenate([numpy.ravel(numpy.column_stack([r, r.conj()])), [0.05]])
        else:
            values = numpy.concatenate([r, [0.05 + 0.02j]])
        residues[key] = values
    return PoleResidueMatrix(poles, residues)


def scaled(matrix, factor):
    return PoleResidueMatrix(matrix.poles, {k: v * factor for k, v in matrix.residues.items()},
                             matrix.frequency_scaling)


@pytest.mark.parametrize(
    "poles, residues, passive",
    [
        ([-1], {("P", "P"): [0.9, 0]}, True),
        ([-1], {("P", "P"): [1.5, 0]}, False),
        ([], {("P", "P"): [1.0]}, True),
        ([], {("P", "P"): [1.0 + 1e-6j]}, False),
        ([-1], {("P", "P"): [0, 1]}, False),
        ([-1], {}, True),
        ([-1], {("a", "x"): [0.9, 0], ("b", "y"): [0.6, 0.3]}, True),
        ([-1], {("a", "x"): [0.9, 0], ("b", "y"): [1.2, 0]}, False),
        ([1], {("P", "P"): [0.5, 0]}, True),
        ([-1 + 2j, -1 - 2j], {("P", "P"): [1 + 1j, 1 - 1j, 0]}, False),
    ],
)
def test_is_passive_table(poles, residues, passive):
    matrix = PoleResidueMatrix(poles, residues)
    assert matrix.is_passive() is passive
    # Delays change nothing.
    assert PoleResidueMatrix(poles, residues, delays=3e-3).is_passive() is passive


@pytest.mark.parametrize("real", [True, False])
def test_is_passive_agrees_with_dense_sampling(real):
    rng = numpy.random.default_rng(21 if real else 22)
    for _ in range(4):
        matrix = random_two_port(rng, real)
        top = peak(matrix, 40)
        for target in (0.7, 1.3):
            assert scaled(matrix, target / top).is_passive() is (target < 1)


def test_enforce_passivity_results():
    frequencies = numpy.linspace(-5, 5, 201)

    one_pole = PoleResidueMatrix([-1], {("P", "P"): [1.5, 0]})
    assert one_pole.enforce_passivity(frequencies) is True
    assert one_pole.is_passive()
    assert list(one_pole.poles) == [-1]
    assert peak(one_pole, 50) <= 1 + 1e-9

    unstable = PoleResidueMatrix([1 + 2j], {("a", "x"): [0.1, 0], ("b", "y"): [0.1j, 0]})
    assert unstable.enforce_passivity(frequencies) is True
    assert list(unstable.poles) == [-1 + 2j]
    assert set(unstable.residues) == {("a", "x"), ("a", "y"), ("b", "x"), ("b", "y")}
    assert list(unstable.residues[("a", "y")]) == [0, 0]
    assert list(unstable.residues[("b", "y")]) == [0.1j, 0]

    empty = PoleResidueMatrix([1 + 2j], {})
    assert empty.enforce_passivity(frequencies) is True
    assert list(empty.poles) == [1 + 2j] and empty.residues == {}

    loud = PoleResidueMatrix([-1], {("P", "P"): [0.2, 1.2]})
    assert loud.enforce_passivity(frequencies) is False
    assert list(loud.residues[("P", "P")]) == [0.2, 1.2]
    assert loud.enforce_passivity(frequencies, feedthrough=True) is True
    assert abs(loud.residues[("P", "P")][1]) < 1


@pytest.mark.parametrize("real, feedthrough", [(False, False), (True, False), (False, True), (True, True)])
def test_enforce_passivity_of_random_models(real, feedthrough):
    rng = numpy.random.default_rng(7 + 2 * real + feedthrough)
    frequencies = numpy.linspace(-12, 12, 241) if not real else numpy.linspace(0, 12, 121)
    for _ in range(3):
        matrix = random_two_port(rng, real)
        matrix = scaled(matrix, 1.25 / peak(matrix, 40))
        poles = matrix.poles
        assert matrix.enforce_passivity(frequencies, real=real, feedthrough=feedthrough) is True
        assert peak(matrix, 40) <= 1 + 1e-6
        assert numpy.array_equal(matrix.poles, poles)
        for values in matrix.residues.values():
            assert numpy.all(numpy.isfinite(values))
            if real:
                assert numpy.array_equal(values[1:-1:2], values[0:-1:2].conj())
                assert values[-1].imag == 0


@pytest.mark.parametrize(
    "frequencies, kwargs, error, message",
    [
        ([], {}, RuntimeError, "Argument 'frequencies' cannot be empty."),
        (None, {}, TypeError, "'frequencies' cannot be 'None'."),
        ([1.0], {"max_iterations": 0}, ValueError, "Argument 'max_iterations' must be positive."),
        ([1j], {}, RuntimeError, "Expected real values. 'frequencies[0]' is complex."),
    ],
)
def test_enforce_passivity_errors(frequencies, kwargs, error, message):
    matrix = PoleResidueMatrix([-1], {("P", "P"): [1.5, 0]})
    with raises_exactly(error, message):
        matrix.enforce_passivity(frequencies, **kwargs)
    assert list(matrix.residues[("P", "P")]) == [1.5, 0]


def resonance(frequencies):
    """A real one-port resonance with peak |S| = 2 at 5 GHz (s = -i 2 pi f)."""
    centre = TWO_PI * 5e9
    pole = -0.05 * centre + 1j * centre
    s = -1j * TWO_PI * frequencies
    residue = -2 * pole.real  # |S(i Im p)| is about 2
    values = residue / (s - pole) + residue / (s - pole.conjugate())
    return SMatrix(frequencies, {("P0", "P0"): values})


def test_passive_fit_of_a_resonance():
    data = resonance(numpy.linspace(1e9, 10e9, 201))
    assert numpy.max(numpy.abs(data.elements[("P0", "P0")])) > 1.9
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model, error = pole_residue_fit(data, real=True, max_poles=4)
    assert model.is_passive()
    assert error == model.get_rms_error(data)
    assert 0.1 < error < 1
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        # The passivity warning is silenced with the others.
        pole_residue_fit(data, real=True, max_poles=2, silence_warnings=True)
        model, error = pole_residue_fit(data, initial_poles=[-1e9 + 3e10j], real=True, silence_warnings=True)
    assert model.is_passive() and error == model.get_rms_error(data)


def test_passive_fits_that_cannot_be_made_passive_warn():
    frequencies = numpy.linspace(1e9, 10e9, 21)
    values = numpy.full(21, 0.5 + 0j)
    values[3] = numpy.nan
    bad = SMatrix(frequencies, {("P0", "P0"): values})
    with pytest.warns(RuntimeWarning) as caught:
        model, error = pole_residue_fit(bad, initial_poles=[-1e9 - 1e10j])
    assert [str(w.message) for w in caught] == ["Passivity enforcement failed: result is not passive."]
    assert math.isnan(error) and not model.is_passive()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        pole_residue_fit(bad, initial_poles=[-1e9 - 1e10j], silence_warnings=True)

    # A constant above 1 is corrected when the fit has a constant term.
    loud = SMatrix(frequencies, {("P0", "P0"): numpy.full(21, 3.0)})
    with pytest.warns(RuntimeWarning) as caught:
        model, error = pole_residue_fit(loud, max_poles=0, feedthrough=True)
    assert [str(w.message) for w in caught] == ["Desired RMS error tolerance not reached: %r." % error]
    assert model.is_passive() and error == pytest.approx(2, abs=1e-5)


def series_rlc():
    """A lossy series RLC between two 50-ohm ports with shunt capacitors (conjugated to s = -i 2 pi f)."""
    f = numpy.linspace(1e9, 20e9, 301)
    w = TWO_PI * f
    series = 5 + 1j * w * 2e-9 + 1 / (1j * w * 0.3e-12)
    shunt = 1j * w * 0.1e-12
    a, b, c, d = 1 + series * shunt, series, 2 * shunt + series * shunt * shunt, 1 + series * shunt
    denominator = a + b / 50 + c * 50 + d
    s11, s21 = (a + b / 50 - c * 50 - d) / denominator, 2 / denominator
    return SMatrix(f, {("P0", "P0"): s11.conj(), ("P0", "P1"): s21.conj(), ("P1", "P0"): s21.conj(),
                       ("P1", "P1"): s11.conj()})


def fine_peak(matrix):
    """The largest singular value of the response by sampling: a grid over every decade of the poles (and
    beyond), both signs, then a golden-section refinement around the best grid points and every pole."""
    poles = numpy.asarray(matrix.poles)
    h = matrix.frequency_scaling
    magnitudes = numpy.abs(poles[poles != 0]) if len(poles) else numpy.array([1.0])
    low, high = numpy.log10(magnitudes.min()) - 3, numpy.log10(magnitudes.max()) + 3
    grid = numpy.logspace(low, high, int(2000 * (high - low)))
    w = numpy.concatenate([-grid[::-1], [0.0], grid, poles.imag])

    def values(points):
        return numpy.linalg.svd(responses(matrix, -numpy.asarray(points) / h), compute_uv=False)[:, 0]

    sampled = values(w)
    best = max(sampled.max(), numpy.linalg.svd(responses(matrix, [1e300])[0], compute_uv=False).max())
    order = numpy.argsort(sampled)[::-1]
    seeds = [(w[k], abs(w[k]) * 0.01 + 1e-300) for k in order[:5]]
    seeds += [(p.imag, 3 * abs(p.real)) for p in poles]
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
    return best


def resonances(centres, damping, pairs_residues, constant, scaling=1.0):
    """A real 1-port: conjugate pairs at the given centres (rad/s in s), residues r for p and conj r for
    conj p, and a constant."""
    poles, residues = [], []
    for centre, r in zip(centres, pairs_residues):
        p = -damping * centre + 1j * centre
        poles += [p, p.conjugate()]
        residues += [r, numpy.conj(r)]
    return PoleResidueMatrix(poles, {("P", "P"): residues + [constant]}, scaling)


def with_residue_factor(matrix, factor):
    return PoleResidueMatrix(matrix.poles, {k: numpy.concatenate([v[:-1] * factor, v[-1:]])
                                            for k, v in matrix.residues.items()}, matrix.frequency_scaling)


def tuned(build, target):
    """build(c) with c chosen by secant steps so that its sampled peak is `target` (to 1e-12)."""
    c0, c1 = 0.9, 1.0
    p0, p1 = fine_peak(build(c0)), fine_peak(build(c1))
    for _ in range(30):
        if abs(p1 - target) < 1e-12:
            break
        c0, c1, p0 = c1, c1 + (target - p1) * (c1 - c0) / (p1 - p0), p1
        p1 = fine_peak(build(c1))
    return build(c1)


# A resonance whose peak lies beside its pole's frequency (constant 0.5, residue i k |Re p|).
BESIDE = PoleResidueMatrix([-1e-3 + 2j, -0.5 + 3j], {("a", "a"): [0.75e-3j, 0.05, 0.5]}, 1.0)
BESIDE_REAL = resonances([2.0, 1.0], 5e-4, [0.375e-3j, 0.025], 0.5)
# Poles over 16 decades; the highest peak at the lowest, the middle or the highest pole.
SPREAD = [resonances([1.0, 1e8, 1e16], 0.05, [0.05 * a, 0.05 * b * 1e8, 0.05 * c * 1e16], 0.1)
          for a, b, c in ([1.0, 0.5, 0.5], [0.5, 1.0, 0.5], [0.5, 0.5, 1.0])]
# Feedthrough singular value 1 - 1e-13 with a resonance: a lossy all-pass pair keeps the response below
# the constant, a pair beside it may lift it over 1.
NEAR_UNIT = 1 - 1e-13


def near_unit_feedthrough(bump):
    p = -0.1 + 1j
    k = 0.3
    # d ((1 - k) + k A(s)) with the all-pass A = (s + conj p)(s + p) / ((s - p)(s - conj p)).
    r = NEAR_UNIT * k * (p + p.conjugate()) * (2 * p) / (p - p.conjugate())
    pole, partner = -0.001 + 0.05j, -0.001 - 0.05j
    return PoleResidueMatrix([p, p.conjugate(), pole, partner],
                             {("P", "P"): [r, numpy.conj(r), bump, numpy.conj(bump), NEAR_UNIT]}, 1.0)


BOUNDARY_CASES = [
    (name, model, level)
    for name, model in [("beside a pole", BESIDE), ("beside a pole, real", BESIDE_REAL),
                        ("spread, lowest", SPREAD[0]), ("spread, middle", SPREAD[1]), ("spread, highest", SPREAD[2])]
    for level in (1 - 1e-4, 1 - 1e-9, 1 + 1e-9, 1 + 1e-4)
]


@pytest.mark.parametrize("name, model, level", BOUNDARY_CASES, ids=[f"{c[0]} {c[2]:.9f}" for c in BOUNDARY_CASES])
def test_is_passive_at_the_boundary_agrees_with_sampling(name, model, level):
    matrix = tuned(lambda c: with_residue_factor(model, c), level)
    peak = fine_peak(matrix)
    assert abs(peak - level) < 1e-10
    assert matrix.is_passive() is bool(peak < 1)


@pytest.mark.parametrize("bump, level",
                         [(0.0, None), (-1.2e-6, None), (1e-6j, 1 + 1e-9), (1e-6j, 1 + 1e-4), (1.2e-6, 1 + 1e-9)])
def test_is_passive_with_a_feedthrough_next_to_one(bump, level):
    matrix = near_unit_feedthrough(bump) if level is None else tuned(lambda c: near_unit_feedthrough(c * bump), level)
    peak = fine_peak(matrix)
    assert numpy.linalg.svd(responses(matrix, [1e300])[0], compute_uv=False)[0] == pytest.approx(NEAR_UNIT, abs=1e-16)
    assert peak == pytest.approx(NEAR_UNIT if level is None else level, abs=1e-11)
    assert matrix.is_passive() is bool(peak < 1)


ENFORCED_CASES = [
    ("beside a pole", lambda c: with_residue_factor(BESIDE, c), False, False),
    ("spread, lowest", lambda c: with_residue_factor(SPREAD[0], c), True, False),
    ("spread, middle", lambda c: with_residue_factor(SPREAD[1], c), True, False),
    ("near one, imaginary bump", lambda c: near_unit_feedthrough(c * 1e-6j), True, False),
    ("near one, real bump", lambda c: near_unit_feedthrough(c * 1.2e-6), False, False),
    ("near one, real bump, constant corrected", lambda c: near_unit_feedthrough(c * 1.2e-6), True, True),
]


@pytest.mark.parametrize("name, build, real, feedthrough", ENFORCED_CASES, ids=[c[0] for c in ENFORCED_CASES])
def test_enforced_models_sample_at_most_one(name, build, real, feedthrough):
    # Enforcement once stopped at models 1e-9 above 1 (or more) that the test called passive.
    matrix = tuned(build, 1 + 1e-9)
    magnitudes = numpy.abs(matrix.poles)
    frequencies = numpy.logspace(numpy.log10(magnitudes.min()) - 1, numpy.log10(magnitudes.max()) + 1, 300)
    assert matrix.enforce_passivity(numpy.concatenate([-frequencies[::-1], frequencies]), real=real,
                                    feedthrough=feedthrough) is True
    assert fine_peak(matrix) < 1


@pytest.mark.parametrize("kwargs", [{}, {"real": True}, {"feedthrough": True}])
def test_fit_of_a_series_rlc_is_passive_or_warns(kwargs):
    # Poles over many decades and constants next to 1 once gave models above 1 reported as passive.
    data = series_rlc()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        model, error = pole_residue_fit(data, max_poles=12, **kwargs)
    failed = "Passivity enforcement failed: result is not passive." in [str(w.message) for w in caught]
    peak = fine_peak(model)
    assert model.is_passive() is bool(peak <= 1)
    assert failed is not model.is_passive()
    if not failed:
        assert peak <= 1 and error < 0.05
    frequencies = numpy.linspace(-2e11, 2e11, 400001)
    assert numpy.linalg.svd(responses(model, frequencies), compute_uv=False).max() <= max(peak, 1)


HOSTILE = """
import math, numpy, warnings
from lumora import PoleResidueMatrix
nan, inf = math.nan, math.inf
f = numpy.linspace(-3, 3, 31)
cases = [
    ([nan], [1.5, 0]), ([-1], [inf, 0]), ([-1], [1e300, 0]), ([-1, -1], [1.5, 1.5, 0]),
    ([-1 + 2j, -0.5], [1.5, 1.2, 0]), ([0], [1.5, 0]), ([0j], [0.5, 0]),
]
for scaling in (6.283185307179586, 0.0):
    for real in (False, True):
        for poles, values in cases:
            m = PoleResidueMatrix(poles, {("a", "a"): values, ("a", "b"): values}, scaling)
            finite = all(map(math.isfinite, numpy.concatenate([numpy.asarray(poles, complex).view(float),
                                                               numpy.asarray(values, complex).view(float)])))
            passive = m.is_passive()
            assert finite or not passive, (poles, values)
            result = m.enforce_passivity(f, real=real, max_iterations=5)
            assert result == m.is_passive()
            r = numpy.concatenate(list(m.residues.values()))
            assert not finite or not result or numpy.all(numpy.isfinite(r)), (poles, values, scaling, real)
            if scaling == 0.0 and len(poles):
                assert not result
print("ok")
"""


def test_hostile_models_in_a_subprocess():
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(HOSTILE)], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr[-3000:]
    assert result.stdout.strip() == "ok"
