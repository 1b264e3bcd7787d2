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
