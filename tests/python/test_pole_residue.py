import concurrent.futures
import copy
import math
import struct
import warnings

import numpy
import pytest

import lumora
from lumora import GaussianPort, PoleResidueMatrix, Port, PortSpec, SMatrix, pole_residue_fit
from _assertions import raises_exactly, wakeups_during

TWO_PI = 2 * math.pi


class FailingFloat:
    """A number whose conversion raises the given exception."""

    def __init__(self, error):
        self.error = error

    def __float__(self):
        raise self.error


def simple():
    return PoleResidueMatrix([-1], {("P0", "P0"): [2, 0]})


def spec():
    return PortSpec("wg", 0.5, (-0.2, 0.3), path_profiles={"core": (0.5, 0, (1, 0))})


def model_values(poles, residues, scaling, frequencies, delay=0.0):
    """(r_P + sum of r_k / (s - p_k)) exp(i 2 pi f delay) at s = -i h f, by numpy."""
    f = numpy.asarray(frequencies, dtype=float)
    s = -1j * scaling * f
    r = numpy.asarray(residues, dtype=complex)
    values = r[-1] + (r[None, :-1] / (s[:, None] - numpy.asarray(poles)[None, :])).sum(axis=1)
    return values * numpy.exp(1j * ((delay + delay) * math.pi) * f)


def real_two_port(frequencies, noise=0.0, seed=3):
    """A real 2-port: four complex pairs, one real pole and a constant per element (s = -i 2 pi f)."""
    rng = numpy.random.default_rng(seed)
    centres = numpy.array([8e9, 25e9, 47e9, 81e9]) * TWO_PI
    pairs = -centres * numpy.array([0.04, 0.07, 0.03, 0.05]) + 1j * centres
    poles = numpy.concatenate([numpy.ravel(numpy.column_stack([pairs, pairs.conj()])), [-TWO_PI * 30e9]])
    elements = {}
    for key in [("P0", "P0"), ("P0", "P1"), ("P1", "P0"), ("P1", "P1")]:
        r = (rng.uniform(0.2, 1.0, 4) + 1j * rng.uniform(-0.5, 0.5, 4)) * -pairs.real
        residues = numpy.concatenate([numpy.ravel(numpy.column_stack([r, r.conj()])), [0.3 * TWO_PI * 30e9], [0.1]])
        values = model_values(poles, residues, TWO_PI, frequencies)
        if noise:
            values = values + noise * (rng.standard_normal(len(values)) + 1j * rng.standard_normal(len(values)))
        elements[key] = values
    return SMatrix(frequencies, elements), poles


def skrf_fit(s_matrix, real_poles, complex_pairs):
    """scikit-rf's vector fit of the conjugated data (its time convention is exp(+i omega t))."""
    vector_fitting = pytest.importorskip("skrf.vectorFitting")
    import skrf
    frequencies = s_matrix.frequencies
    data = numpy.empty((len(frequencies), 2, 2), dtype=complex)
    for (a, b), values in s_matrix.elements.items():
        data[:, int(b[1]), int(a[1])] = numpy.conj(values)
    network = skrf.Network(frequency=skrf.Frequency.from_f(frequencies, unit="hz"), s=data)
    fit = vector_fitting.VectorFitting(network)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        fit.vector_fit(n_poles_real=real_poles, n_poles_cmplx=complex_pairs, init_pole_spacing="log",
                       fit_constant=True, fit_proportional=False)
    poles = numpy.concatenate([fit.poles, fit.poles[fit.poles.imag != 0].conj()])
    return poles, fit.get_rms_error()


def nearest_relative(values, targets):
    return max(numpy.min(numpy.abs(v - targets)) / abs(v) for v in values)


# ---- PoleResidueMatrix ----

def test_texts_fields_and_implied_ports():
    m = simple()
    assert repr(m) == ("PoleResidueMatrix(poles=[-1+0j], residues={('P0', 'P0'): [2+0j, 0j]}, "
                       "frequency_scaling=6.28319, ports={'P0': None}, delays={})")
    assert str(m) == "Pole-residue matrix with 1 poles and 1 ports"
    assert m.ports == {"P0": None}
    assert m.delays == {}
    assert m.frequency_scaling == 6.283185307179586
    assert m.poles.dtype == numpy.complex128 and list(m.poles) == [-1]
    assert list(m.residues) == [("P0", "P0")] and list(m.residues["P0", "P0"]) == [2, 0]

    # "A@1" names the port A; "A@x" carries no mode number and names itself. Given ports stay where they are.
    port = Port((1, 2), 90, spec())
    gaussian = GaussianPort((0, 0, 0), (0, 0, 1), 5)
    m = PoleResidueMatrix([], {("A@1", "B"): [1], ("A@x", "G@0"): [2], ("P", "P"): [3]}, 2.0,
                          {"P": port, "G": gaussian, "N": None})
    assert m.ports == {"P": port, "A": None, "A@x": None, "B": None, "G": gaussian, "N": None}
    assert list(m.ports)[0] == "P"
    assert str(m) == "Pole-residue matrix with 0 poles and 6 ports"


@pytest.mark.parametrize("scaling", [TWO_PI, 1.0, 3.7e-10])
def test_evaluation_matches_the_model(scaling):
    rng = numpy.random.default_rng(1)
    frequencies = numpy.linspace(-2e9, 7e9, 37) * (TWO_PI / scaling)
    poles = -rng.uniform(0.1, 1, 5) * 5e9 - 1j * rng.uniform(-5, 5, 5) * 1e10
    residues = {("a", "b"): rng.standard_normal(6) + 1j * rng.standard_normal(6),
                ("b", "a"): rng.standard_normal(6) * 1e9}
    m = PoleResidueMatrix(poles, residues, scaling, delays={("a", "b"): 3e-11, ("x", "y"): 1.0})
    s = m(frequencies)
    assert isinstance(s, SMatrix)
    assert list(s.frequencies) == list(frequencies)
    assert s.ports == m.ports
    assert set(s.elements) == {("a", "b"), ("b", "a")}
    for key, delay in [(("a", "b"), 3e-11), (("b", "a"), 0.0)]:
        expected = model_values(poles, residues[key], scaling, frequencies, delay)
        numpy.testing.assert_allclose(s.elements[key], expected, rtol=1e-12)
    one = m(frequencies[3])
    numpy.testing.assert_allclose(one.elements["a", "b"], s.elements["a", "b"][3:4], rtol=1e-15)
    assert len(m(5).frequencies) == 1


def test_rms_error_over_the_union_of_elements():
    m = PoleResidueMatrix([-1 - 2j], {("A", "A"): [1, 0.5], ("A", "B"): [2j, 0]})
    frequencies = [0.1, 0.2, 0.4, 0.8]
    exact = m(frequencies)
    assert m.get_rms_error(exact) == pytest.approx(0, abs=1e-15)
    elements = dict(exact.elements)
    elements["A", "A"] = elements["A", "A"] + 0.25
    extra = numpy.array([1, 1j, 0, 2])
    elements["C", "C"] = extra
    only_model = elements.pop(("A", "B"))
    data = SMatrix(frequencies, elements)
    squares = 4 * 0.25**2 + numpy.sum(numpy.abs(extra) ** 2) + numpy.sum(numpy.abs(only_model) ** 2)
    assert m.get_rms_error(s_matrix=data) == pytest.approx(math.sqrt(squares / 4 / 3), rel=1e-12)
    assert math.isnan(m.get_rms_error(SMatrix([], {})))
    with raises_exactly(TypeError, "Argument 's_matrix' must be an SMatrix instance."):
        m.get_rms_error(m)


def test_equality_and_copies():
    m = PoleResidueMatrix([-1], {("P0", "P0"): [2, 0]}, delays=1e-12)
    assert m == simple() and not m != simple()  # delays take no part
    assert m != PoleResidueMatrix([-1], {("P0", "P0"): [2, 1e-16]})
    assert m != PoleResidueMatrix([-1], {("P0", "P0"): [2, 0]}, ports={"P0": Port((0, 0), 0, spec())})
    nan = PoleResidueMatrix([-1], {("P0", "P0"): [2, 0]}, math.nan)
    assert nan != nan.copy() and nan == nan
    assert (m == 1) is False and m != "x"
    with pytest.raises(TypeError):
        m < m  # noqa: B015

    m.properties.note = 1
    for duplicate in (m.copy(), copy.copy(m), copy.deepcopy(m)):
        assert duplicate is not m and duplicate == m
        assert duplicate.delays == m.delays
        assert duplicate.properties.note == 1
        duplicate.properties.note = 2
        duplicate.__init__([-2], {("Q", "Q"): [1, 1]})
        assert m.properties.note == 1 and list(m.poles) == [-1] and m.ports == {"P0": None}


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((None, {}), {}, TypeError, "'poles' cannot be 'None'."),
        ((5, {}), {}, TypeError, "'poles' must be a sequence of numbers."),
        (([numpy.ones(2)], {}), {}, RuntimeError, "Cannot convert array 'poles[0]' to complex number."),
        ((["x"], {}), {}, RuntimeError, "Error parsing item 'poles[0]'."),
        (([], {}), {"ports": []}, TypeError, "Argument 'ports' must be a mapping of port names to port instances."),
        (([], {}), {"ports": {1: None}}, TypeError, "Keys in 'ports' must be strings."),
        (([], {}), {"ports": {"P": 1}}, TypeError, "'ports[P]' must be a port instance or None."),
        (([], []), {}, TypeError, "Argument 'residues' must be a mapping of port tuples to value arrays."),
        (([], {"abc": [1]}), {}, TypeError, "Keys in 'elements' must be sequences of 2 strings: input, output."),
        (([], {("a", "b"): None}), {}, TypeError, "'residues['a', 'b']' cannot be 'None'."),
        (([], {("a", "b"): ["x"]}), {}, RuntimeError, "Error parsing item 'residues['a', 'b'][0]'."),
        (([-1], {("P0", "P0"): [2]}), {}, ValueError, "residues['P0', 'P0'] has length 1, but 2 expected."),
        (([], {}), {"delays": "x"}, TypeError,
         "Argument 'delays' must be a mapping of port tuples to values, or a single number."),
        (([], {}), {"delays": -1}, ValueError, "Delays cannot be negative."),
        (([], {}), {"delays": {("a", "b"): -1e-12}}, ValueError,
         "Delays cannot be negative (negative value in 'delays['a', 'b']')."),
        (([], {}), {"delays": {("a", "b"): "x"}}, RuntimeError, "Error parsing item 'delays['a', 'b']'."),
        # An interruption or a lack of memory while a delay is read is no parse error.
        (([], {}), {"delays": {("a", "b"): FailingFloat(KeyboardInterrupt("stop"))}}, KeyboardInterrupt, "stop"),
        (([], {}), {"delays": FailingFloat(KeyboardInterrupt("stop"))}, KeyboardInterrupt, "stop"),
        (([], {}), {"delays": {("a", "b"): FailingFloat(MemoryError("full"))}}, MemoryError, "full"),
        (([], {}), {"delays": {("a",): 1}}, TypeError,
         "Keys in 'elements' must be sequences of 2 strings: input, output."),
    ],
)
def test_constructor_errors_keep_the_old_matrix(args, kwargs, error, message):
    m = simple()
    with raises_exactly(error, message):
        PoleResidueMatrix(*args, **kwargs)
    with raises_exactly(error, message):
        m.__init__(*args, **kwargs)
    assert m == simple() and m.ports == {"P0": None}


def test_delays_given_to_the_constructor():
    residues = {("a", "b"): [1], ("b", "a"): [2]}
    assert PoleResidueMatrix([], residues, delays=0.5e-12).delays == {("a", "b"): 0.5e-12, ("b", "a"): 0.5e-12}
    assert PoleResidueMatrix([], residues, delays=0).delays == {("a", "b"): 0.0, ("b", "a"): 0.0}
    assert PoleResidueMatrix([], residues, delays={("X", "Y"): 1e-12}).delays == {("X", "Y"): 1e-12}


@pytest.mark.parametrize(
    "frequencies, error, message",
    [
        ([], RuntimeError, "Argument 'frequencies' cannot be empty."),
        (None, TypeError, "'frequencies' cannot be 'None'."),
        ("x", TypeError, "'frequencies' must be a sequence of numbers."),
        ([1j], RuntimeError, "Expected real values. 'frequencies[0]' is complex."),
        ([1, numpy.ones(1)], RuntimeError, "Cannot convert array 'frequencies[1]' to number."),
        ([1, "x"], RuntimeError, "Error parsing item 'frequencies[1]'."),
    ],
)
def test_call_errors(frequencies, error, message):
    with raises_exactly(error, message):
        simple()(frequencies)


# ---- pole_residue_fit ----

def smooth(count=10, start=1e9, stop=2e9):
    frequencies = numpy.linspace(start, stop, count)
    return SMatrix(frequencies, {("A", "B"): 0.5 / (1 + 1j * frequencies / 1.5e9)})


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((None,), {}, TypeError, "Argument 's_matrix' must be an SMatrix instance."),
        ((smooth(),), {"initial_poles": None}, TypeError, "'initial_poles' cannot be 'None'."),
        ((smooth(),), {"initial_poles": ["x"]}, RuntimeError, "Error parsing item 'initial_poles[0]'."),
        ((smooth(),), {"max_stale_iterations": -1}, ValueError,
         "Arguments 'min_poles', 'max_poles', 'max_iterations', and 'max_stale_iterations' cannot be negative."),
        ((smooth(),), {"delays": "Auto"}, TypeError,
         "Argument 'delays' must be a mapping of port tuples to values, a single number, or 'auto'."),
        ((smooth(),), {"delays": "auto "}, TypeError,
         "Argument 'delays' must be a mapping of port tuples to values, a single number, or 'auto'."),
        ((smooth(),), {"delays": None}, TypeError,
         "Argument 'delays' must be a mapping of port tuples to values, a single number, or 'auto'."),
        ((smooth(),), {"delays": -1}, ValueError, "Delays cannot be negative."),
        ((smooth(),), {"delays": {("A", "B"): -1}}, ValueError,
         "Delays cannot be negative (negative value in 'delays['A', 'B']')."),
        ((smooth(),), {"min_poles": 5, "max_poles": 3}, TypeError, "'min_poles' cannot be greater than 'max_poles'."),
        ((smooth(1),), {}, ValueError, "At least 2 frequencies are required."),
        ((smooth(6),), {"initial_poles": [-1 - 1j, -1 - 2j, -1 - 3j, -1 - 4j], "passive": False}, RuntimeError,
         "The number of poles (4) must be at most 3 for 6 frequencies."),
    ],
)
def test_fit_argument_errors(args, kwargs, error, message):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with raises_exactly(error, message):
            pole_residue_fit(*args, **kwargs)


def test_fit_warnings():
    with pytest.warns(RuntimeWarning) as caught:
        model, _ = pole_residue_fit(smooth(10), max_poles=30, feedthrough=True, passive=False,
                                    rms_error_tolerance=0)
    texts = [str(w.message) for w in caught]
    assert texts[0] == "'max_poles' can be at most 4 due to the number of frequencies (10)."
    assert texts[-1].startswith("Desired RMS error tolerance not reached: ")
    assert len(model.poles) <= 4
    with pytest.warns(RuntimeWarning, match="at most 8 due to"):
        pole_residue_fit(smooth(10), max_poles=30, real=True, passive=False, rms_error_tolerance=1)
    # Both limits drop to 2 over 4 frequencies.
    with pytest.warns(RuntimeWarning, match=r"^'max_poles' can be at most 2 due to the number of frequencies \(4\)\.$"):
        model, _ = pole_residue_fit(smooth(4), min_poles=5, passive=False, rms_error_tolerance=1)
    assert len(model.poles) == 2

    # Reflection first, then the added conjugates; the sweep arguments play no part.
    s = smooth(20)
    with pytest.warns(RuntimeWarning) as caught:
        model, _ = pole_residue_fit(s, initial_poles=[1e9 + 2e10j], real=True, passive=False, min_poles=7,
                                    max_poles=7, rms_error_tolerance=1)
    assert [str(w.message) for w in caught] == [
        "Initial poles with positive real part are anti-causal in the 's = -i h f' convention (see "
        "'PoleResidueMatrix') and were reflected onto the stable half-plane. If they come from the "
        "'exp(+i omega t)' convention, negate the poles and conjugate the S matrix data.",
        "If 'real=True', 'initial_poles' must come in conjugate pairs. Adding conjugates of provided ones.",
    ]
    assert len(model.poles) == 2
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        pole_residue_fit(s, initial_poles=[-1e9 + 2e10j, -1e9 - 2e10j], real=True, passive=False,
                         rms_error_tolerance=1)
        pole_residue_fit(s, initial_poles=[1e9 + 2e10j], real=True, passive=False, silence_warnings=True)
        # A warning turned into an error ends the call.
        with pytest.raises(RuntimeWarning, match="anti-causal"):
            pole_residue_fit(s, initial_poles=[1e9 + 2e10j], passive=False)


def test_fit_of_a_real_two_port_against_scikit_rf():
    frequencies = numpy.linspace(1e9, 100e9, 401)
    s, true_poles = real_two_port(frequencies)
    model, error = pole_residue_fit(s, min_poles=9, max_poles=9, real=True, feedthrough=True, passive=False)
    peak = max(numpy.max(numpy.abs(v)) for v in s.elements.values())
    assert error < 1e-8 * peak
    assert model.get_rms_error(s) == pytest.approx(error, rel=1e-6, abs=1e-14)
    assert model.ports == {} and model.delays == {}
    poles = model.poles * TWO_PI / model.frequency_scaling
    assert nearest_relative(poles, true_poles) < 1e-6
    skrf_poles, _ = skrf_fit(s, 1, 4)
    assert nearest_relative(poles, skrf_poles) < 1e-6
    # Pairs are listed (p, conj p), upper member first, with conjugate residues.
    i = 0
    while i < len(poles):
        if model.poles[i].imag != 0:
            assert model.poles[i].imag > 0 and model.poles[i + 1] == model.poles[i].conjugate()
            for r in model.residues.values():
                assert r[i + 1] == r[i].conjugate()
            i += 1
        i += 1

    noisy, _ = real_two_port(frequencies, noise=1e-3)
    _, noisy_error = pole_residue_fit(noisy, min_poles=9, max_poles=9, real=True, feedthrough=True, passive=False,
                                      silence_warnings=True)
    _, skrf_error = skrf_fit(noisy, 1, 4)
    assert noisy_error <= 1.1 * skrf_error, (noisy_error, skrf_error)


@pytest.mark.parametrize("real", [False, True])
def test_fits_without_poles(real):
    s = smooth(8)
    values = s.elements["A", "B"]
    with pytest.warns(RuntimeWarning, match="^Desired RMS error tolerance not reached"):
        plain, error = pole_residue_fit(s, max_poles=0, real=real, passive=False)
    assert len(plain.poles) == 0 and list(plain.residues["A", "B"]) == [0]
    assert error == pytest.approx(numpy.sqrt(numpy.mean(numpy.abs(values) ** 2)), rel=1e-12)
    constant, error = pole_residue_fit(s, max_poles=0, real=real, feedthrough=True, passive=False,
                                       silence_warnings=True)
    mean = values.real.mean() if real else values.mean()
    assert constant.residues["A", "B"][0] == pytest.approx(mean, rel=1e-12)
    assert error == pytest.approx(numpy.sqrt(numpy.mean(numpy.abs(values - mean) ** 2)), rel=1e-9)


def test_fit_delays():
    frequencies = numpy.linspace(190e12, 200e12, 60)
    delayed = 0.8 / (1 - 1j * (frequencies - 195e12) / 3e12) * numpy.exp(2j * math.pi * frequencies * 2e-12)
    s = SMatrix(frequencies, {("A", "B"): delayed, ("B", "A"): delayed})
    # Estimated delays take the resonance's own phase slope too: the fit is looser than with the true delay.
    auto, auto_error = pole_residue_fit(s, max_poles=4, delays="auto", passive=False, silence_warnings=True)
    assert auto.delays == s.estimate_delays()
    assert auto.get_rms_error(s) == pytest.approx(auto_error, rel=1e-9)
    given, _ = pole_residue_fit(s, max_poles=4, delays={("A", "B"): 2e-12, ("X", "Y"): 1e-12}, passive=False,
                                silence_warnings=True)
    assert given.delays == {("A", "B"): 2e-12, ("X", "Y"): 1e-12}
    single, single_error = pole_residue_fit(s, max_poles=4, delays=2e-12, passive=False, silence_warnings=True)
    assert single.delays == {("A", "B"): 2e-12, ("B", "A"): 2e-12} and single_error < 1e-6
    none, _ = pole_residue_fit(s, max_poles=2, delays=0, passive=False, silence_warnings=True)
    assert none.delays == {}


def test_sweep_stops_at_the_tolerance():
    frequencies = numpy.linspace(1e9, 10e9, 50)
    poles = [-0.5e9 * TWO_PI - 4e9j * TWO_PI, -1e9 * TWO_PI - 7e9j * TWO_PI]
    exact = PoleResidueMatrix(poles, {("A", "A"): [1e9, 2e9, 0], ("A", "B"): [-3e9j, 1e9, 0]})(frequencies)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        model, error = pole_residue_fit(exact, max_poles=6, passive=False)
    assert len(model.poles) == 2 and error <= 1e-4
    assert nearest_relative(model.poles * TWO_PI / model.frequency_scaling, numpy.array(poles)) < 1e-6


def test_non_finite_samples_end_with_a_nan_error():
    s = smooth(30)
    values = s.elements["A", "B"].copy()
    values[4] = numpy.nan
    bad = SMatrix(s.frequencies, {("A", "B"): values, ("B", "B"): numpy.ones(30) * numpy.inf})
    with pytest.warns(RuntimeWarning, match=r"^Desired RMS error tolerance not reached: 1\.7976931348623157e\+308\.$"):
        model, error = pole_residue_fit(bad, max_poles=6, real=True, passive=False)
    assert error == 1.7976931348623157e308 and model.residues == {}
    model, error = pole_residue_fit(bad, initial_poles=[-1e9 - 1e10j], passive=False)
    assert math.isnan(error)
    model, error = pole_residue_fit(bad, max_poles=4, delays="auto", passive=False, silence_warnings=True)
    assert error == 1.7976931348623157e308


def test_fit_releases_the_interpreter_lock():
    frequencies = numpy.linspace(1e9, 100e9, 1001)
    s, _ = real_two_port(frequencies, noise=1e-3)
    elements = {(a + "x", b + "x"): v for (a, b), v in s.elements.items()}
    elements.update(s.elements)
    big = SMatrix(frequencies, elements)
    (model, _), inside, seconds = wakeups_during(
        lambda: pole_residue_fit(big, min_poles=24, max_poles=24, real=True, passive=False, silence_warnings=True))
    assert len(model.poles) == 24
    assert inside >= 5, (inside, seconds)


def two_lorentzians(offset):
    """The same 2-element data every call, its values copied from a fresh buffer at `offset` complex numbers."""
    f = numpy.linspace(1e9, 20e9, 60)
    s = -1j * TWO_PI * f
    first = 1e9 / (s + 2e8 + 6e9j * TWO_PI) + 0.5e9 / (s + 3e8 - 12e9j * TWO_PI)
    second = 0.8e9 / (s + 1e8 + 9e9j * TWO_PI)
    buffer = numpy.zeros(offset + 2 * len(f) + 3, dtype=complex)
    buffer[offset:offset + len(f)] = first
    buffer[offset + len(f):offset + 2 * len(f)] = second
    return SMatrix(f.copy(), {("A", "A"): buffer[offset:offset + len(f)],
                              ("A", "B"): buffer[offset + len(f):offset + 2 * len(f)]})


def fit_bits(offset, kwargs):
    # Blocks of assorted sizes left on the heap move where the fit's buffers land.
    clutter = [bytearray(16 * (offset + k) + 8) for k in range(offset)]
    model, error = pole_residue_fit(two_lorentzians(offset), max_poles=8, silence_warnings=True, **kwargs)
    del clutter
    residues = b"".join(v.tobytes() for _, v in sorted(model.residues.items()))
    return model.poles.tobytes(), residues, struct.pack("<d", error)


@pytest.mark.parametrize("kwargs", [{}, {"passive": False}, {"real": True}], ids=["passive", "plain", "real"])
def test_fits_repeat_bit_for_bit(kwargs):
    # The fit's rounding once followed the alignment of its heap blocks: the same data gave other poles
    # from call to call and from thread to thread.
    expected = fit_bits(0, kwargs)
    assert all(fit_bits(offset, kwargs) == expected for offset in range(1, 9))
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        results = list(pool.map(lambda k: fit_bits(k % 8, kwargs), range(32)))
    assert all(result == expected for result in results)


# ---- records ----

def model_with_ports():
    return PoleResidueMatrix(
        [-1 + 2j, -1 - 2j, -0.5], {("A", "B"): [0.1j, -0.1j, 0.3, 0.05], ("B", "A"): [1, 2, 3, 4]}, 3.5,
        ports={"A": Port((1, 2), 90, spec()), "G": GaussianPort((0, 0, 0), (0, 0, 1), 5), "N": None},
        delays={("A", "B"): 2e-12})


def test_pole_residue_matrices_round_trip_through_streams(tmp_path):
    m = model_with_ports()
    lumora.write_lmx(tmp_path / "m.lmx", m, PoleResidueMatrix([], {}))
    back, empty = lumora.load_full_lmx(tmp_path / "m.lmx")
    assert back == m and back is not m
    assert back.delays == {("A", "B"): 2e-12}
    assert list(back.ports) == ["A", "B", "G", "N"] and back.ports["N"] is None
    assert isinstance(back.ports["G"], GaussianPort)
    assert empty == PoleResidueMatrix([], {}) and empty.poles.size == 0


def test_pole_residue_matrices_round_trip_through_the_store():
    m = model_with_ports()
    _, document = lumora.extension._export(m)
    (back,), _ = lumora.extension._import(byte_repr=document)
    # Name-only ports come back as planar ports; where a name-only port is held takes no part in equality.
    assert back == m and back is not m
    assert back.residues.keys() == m.residues.keys()
    assert all(numpy.array_equal(back.residues[k], m.residues[k]) for k in m.residues)
    assert numpy.array_equal(back.poles, m.poles) and back.delays == m.delays
    assert back.frequency_scaling == 3.5 and back.ports["N"] is None
    without_none = PoleResidueMatrix(m.poles, m.residues, 3.5, ports={"A": Port((1, 2), 90, spec())})
    _, document = lumora.extension._export(without_none)
    (back,), _ = lumora.extension._import(byte_repr=document)
    assert back == without_none  # "B" is implied by a residue key and name-only
    assert set(back.ports) == {"A", "B"} and back.ports["B"] is None
