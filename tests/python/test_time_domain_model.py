"""TimeDomainModel: first-order-hold discretisation of pole-residue matrices against scipy, delay split and
interpolation, saved state, records and the native step in steppers, the "filter" kernel and on its own."""

import copy
import gc

import numpy as np
import pytest
from scipy import signal

import lumora
from lumora import PoleResidueMatrix, TimeDomainModel, TimeSeries, TimeStepper

from _assertions import raises_exactly

DT = 1e-12


def one_pole(delay=None):
    delays = {("A", "B"): delay} if delay is not None else None
    return PoleResidueMatrix([-1e9], {("A", "B"): [1e9, 0]}, delays=delays)


def random_matrix(seed=7, delays=None):
    rng = np.random.default_rng(seed)
    pairs = -rng.uniform(1e10, 8e10, 2) + 1j * rng.uniform(5e10, 3e11, 2)
    poles = np.array([pairs[0], pairs[0].conjugate(), pairs[1], pairs[1].conjugate(), -rng.uniform(1e10, 5e10)])
    keys = [f"P{k}" for k in range(3)]
    residues = {}
    for i in keys:
        for o in keys:
            if (i, o) == ("P2", "P0"):
                continue  # an absent element
            r = (rng.normal(size=5) + 1j * rng.normal(size=5)) * 1e10
            residues[(i, o)] = list(r) + [rng.normal() * 0.1 + 0.05j]
    return PoleResidueMatrix(poles, residues, delays=delays)


def lagrange_weights(fraction, steps):
    """Weights of the outputs steps - 1 + j steps ago (j = 0..3) or, without whole steps, of now and one ago."""
    if fraction == 0:
        return [1.0]
    if steps == 0:
        return [1 - fraction, fraction]
    t = fraction + 1
    nodes = range(4)
    return [np.prod([(t - m) / (j - m) for m in nodes if m != j]) for j in nodes]


def shifted(y, n):
    """y delayed by n whole samples (zeros before the start)."""
    out = np.zeros_like(y)
    if n < len(y):
        out[n:] = y[: len(y) - n]
    return out


def reference(matrix, inputs, dt):
    """The model by scipy: per pole and input a first-order-hold discretisation run through lfilter, the
    residues summed with the direct term, whole-step shifts and Lagrange interpolation of the delays."""
    h = matrix.frequency_scaling
    outputs = {}
    for (i, o), r in matrix.residues.items():
        u = inputs[i]
        y = r[-1] * u
        for p, rn in zip(matrix.poles, r[:-1]):
            A, B = np.array([[p * 2 * np.pi / h]]), np.array([[2 * np.pi / h]])
            Ad, Bd, Cd, Dd, _ = signal.cont2discrete((A, B, np.eye(1), np.zeros((1, 1))), dt, method="foh")
            num = [Dd[0, 0], Cd[0, 0] * Bd[0, 0] - Dd[0, 0] * Ad[0, 0]]
            y = y + rn * signal.lfilter(num, [1, -Ad[0, 0]], u)
        d = matrix.delays.get((i, o), 0) / dt
        steps = int(round(d)) if abs(d - round(d)) <= max(round(d), 1) * 1e-9 else int(np.floor(d))
        fraction = 0.0 if steps == round(d) and abs(d - round(d)) <= 1e-9 * max(round(d), 1) else d - steps
        first = steps - 1 if fraction and steps else steps
        delayed = sum(w * shifted(y, first + j) for j, w in enumerate(lagrange_weights(fraction, steps)))
        outputs[o] = outputs.get(o, 0) + delayed
    return outputs


def run(model, inputs, samples):
    series = TimeSeries({k: v for k, v in inputs.items()}, model.time_step)
    out = model.step(series, show_progress=False)
    return {k: out[k][:samples] for k in model.keys}


def test_one_pole_step_response():
    model = TimeDomainModel(one_pole(), DT)
    assert model.keys == ("A", "B")
    outputs = np.zeros(2, complex)
    model.step_single(np.array([1, 0], complex), outputs)
    assert outputs[1].real == pytest.approx(4.998333750219283e-4, abs=1e-12)
    y = run(model.reset(), {"A": np.ones(20000)}, 20000)["B"]
    assert y[0] == pytest.approx(4.998333750219283e-4, abs=1e-12)
    assert y[-1] == pytest.approx(1.0, abs=1e-8)  # -r/p


@pytest.mark.parametrize("delays", [None, {("P0", "P1"): 3 * DT, ("P1", "P1"): 0.3 * DT, ("P0", "P2"): 2.5 * DT,
                                           ("P2", "P1"): 1.25 * DT}])
def test_random_matrix_equals_scipy_reference(delays):
    matrix = random_matrix(delays=delays)
    rng = np.random.default_rng(3)
    n = 600
    inputs = {k: rng.normal(size=n) + 1j * rng.normal(size=n) for k in ("P0", "P1", "P2")}
    inputs["P2"][:100] = 0  # silent at first
    expected = reference(matrix, inputs, DT)
    got = run(TimeDomainModel(matrix, DT), inputs, n)
    scale = max(np.abs(v).max() for v in expected.values())
    for key in ("P0", "P1", "P2"):
        np.testing.assert_allclose(got[key], expected[key], rtol=0, atol=1e-9 * scale)


def test_slow_sinusoid_settles_to_the_frequency_response():
    delay = 2.5 * DT
    matrix = random_matrix(delays={("P1", "P0"): delay})
    f = 2e9
    n = 4000
    t = np.arange(n) * DT
    u = np.exp(-2j * np.pi * f * t)
    got = run(TimeDomainModel(matrix, DT), {"P1": u}, n)["P0"]
    r = np.array(matrix.residues[("P1", "P0")])
    s = -2j * np.pi * f
    response = np.exp(2j * np.pi * f * delay) * (np.sum(r[:-1] / (s - matrix.poles)) + r[-1])
    np.testing.assert_allclose(got[-50:], response * u[-50:], rtol=2e-4)


@pytest.mark.parametrize("delay, split, path_delay", [
    (2.5 * DT, (2, 0.5), 1), (0.3 * DT, (0, 0.3), 0), (3.0000000003e-12, (3, 0.0), 3), (0.0, (0, 0.0), 0),
    (2.9999999999e-12, (3, 0.0), 3),
])
def test_delay_split(delay, split, path_delay):
    model = TimeDomainModel(one_pole(delay), DT)
    steps, fraction = model._delay_split[("A", "B")]
    assert steps == split[0] and fraction == pytest.approx(split[1], abs=1e-6)
    assert model.path_delays == {("A", "B"): path_delay}


def test_zero_element_gives_no_path():
    model = TimeDomainModel(PoleResidueMatrix([-1e9], {("A", "B"): [1e9, 0], ("B", "A"): [0, 0]}), DT)
    assert model.path_delays == {("A", "B"): 0} and model.keys == ("A", "B")


def test_time_step_change_resamples_lines():
    # No poles and a unit direct term: the line holds the inputs themselves.
    model = TimeDomainModel(PoleResidueMatrix([], {("A", "B"): [1]}, delays={("A", "B"): 4 * DT}), DT)
    assert not model._stateless
    outputs = np.zeros(2, complex)
    for x in (1, 2, 3, 4):
        model.step_single(np.array([x, 0], complex), outputs)
    model.time_step = DT / 2
    line = []
    for _ in range(8):
        model.step_single(np.zeros(2, complex), outputs)
        line.append(outputs[1].real)
    assert line == [1, 1.5, 2, 2.5, 3, 3.5, 4, 4]


def test_direct_matrix_stateless_copy_reset_and_update_state():
    model = TimeDomainModel(random_matrix(), DT)
    impulse = np.array([1, 0, 0], complex)
    outputs = np.zeros(3, complex)
    model.copy().step_single(impulse, outputs)
    assert model._direct_matrix[1, 0] == pytest.approx(outputs[1], rel=1e-12)
    assert TimeDomainModel(PoleResidueMatrix([], {("A", "B"): [2]}), DT)._stateless
    assert not TimeDomainModel(PoleResidueMatrix([], {("A", "B"): [2]}), 0)._stateless

    fresh = model.copy()
    assert fresh == model
    model.step_single(np.array([1, 2j, 0.5], complex), outputs)
    assert fresh != model and copy.copy(model) != model and "state={}" in repr(model.copy())
    assert model.reset() is model and model == fresh

    inputs = np.array([0.3, 1j, -1], complex)
    model.step_single(inputs, outputs)
    first, again, committed = (np.zeros(3, complex) for _ in range(3))
    model.step_single(inputs, first, update_state=False)
    model.step_single(inputs, again, update_state=False)
    model.step_single(inputs, committed)
    assert np.array_equal(first, again) and np.array_equal(first, committed)


def test_text_forms():
    model = TimeDomainModel(PoleResidueMatrix([-1, -2], {("P0", "P1"): [1, 2, 0]}, ports={"P0": None, "P1": None}),
                            0.5)
    assert str(model) == "Time-domain model with 2 poles and 2 ports"
    model.step_single(np.array([1, 0], complex), np.zeros(2, complex))
    text = repr(model)
    assert text.startswith("TimeDomainModel(pole_residue_matrix=PoleResidueMatrix(")
    assert ", state={P0: [" in text and text.endswith("}, output={('P0', 'P1'): []}, time_step=0.5)")
    assert text.split("state={P0: [")[1].split("]")[0].count("j") == 3


@pytest.mark.parametrize("call, error, message", [
    (lambda: TimeDomainModel(one_pole(), -1e-12), ValueError, "Cannot have negative 'time_step'."),
    (lambda: TimeDomainModel("matrix", DT), TypeError,
     "Argument 'pole_residue_matrix' must be a PoleResidueMatrix instance."),
    (lambda: TimeDomainModel(one_pole(), 0).step_single(np.zeros(2, complex), np.zeros(2, complex)), TypeError,
     "Time-stepping requires the attribute 'time_step' to be positive."),
    (lambda: TimeDomainModel(one_pole(), 0).step(steps=3, time_step=DT), TypeError,
     "Time-stepping requires the attribute 'time_step' to be positive."),
    (lambda: TimeDomainModel(one_pole(), DT).step(), ValueError, "The duration of the time step must be positive."),
    (lambda: TimeDomainModel(one_pole(), DT).step([1, 2]), TypeError,
     "Argument 'inputs' must be a TimeSeries instance or None."),
    (lambda: TimeDomainModel(one_pole(), DT).step_single(np.zeros(2, complex), np.zeros(2)), TypeError,
     "Array 'outputs' must be complex (np.complex128). Use array.astype(complex)."),
    (lambda: TimeDomainModel(one_pole(), DT).step_single(np.zeros(3, complex), np.zeros(2, complex)), ValueError,
     "Array 'inputs' size (3) must match the number of keys (2)."),
])
def test_argument_errors(call, error, message):
    with raises_exactly(error, message):
        call()


def test_zero_pole_is_refused_when_the_time_step_is_set():
    matrix = PoleResidueMatrix([0, -1e9], {("A", "B"): [1, 1e9, 0]})
    model = TimeDomainModel(matrix, 0)
    assert model._direct_matrix is None and not model._stateless
    with pytest.raises(ValueError, match=r"^Pole 0 \(0j\)"):
        model.time_step = DT
    with pytest.raises(ValueError, match=r"^Pole 0 \(0j\)"):
        TimeDomainModel(matrix, DT)
    valid = TimeDomainModel(one_pole(), DT)
    valid.time_step = -1e-12  # the setter does not refuse negative steps
    assert valid.time_step == -1e-12


def test_step_without_inputs_and_attributes():
    model = TimeDomainModel(one_pole(), DT)
    out = model.step(steps=3, time_step=DT, show_progress=False)
    assert out.time_index == 0 and len(out) == 3 and sorted(out.values) == ["A", "B"]
    assert isinstance(model.pole_residue_matrix, PoleResidueMatrix) and model._native_error is None
    native = model._native_step
    assert native[2] is None and native[3] is None and int(native[1]) != 0


@pytest.mark.parametrize("series_step, model_step", [(2 * DT, DT), (DT, 2 * DT), (DT * (1 + 2**-52), DT)])
def test_step_refuses_a_series_of_another_time_step(series_step, model_step):
    # The response at the model's step came back labelled with the series' step (compressed in time).
    model = TimeDomainModel(one_pole(), model_step)
    message = ("Operation can only be performed between TimeSeries and TimeDomainModel with equal 'time_step' "
               f"({series_step!r} and {model_step!r}).")
    with raises_exactly(ValueError, message):
        model.step(TimeSeries({"A": np.ones(10)}, series_step), show_progress=False)
    with raises_exactly(ValueError, message):
        model.step(steps=10, time_step=series_step, show_progress=False)


def test_step_after_the_time_step_was_changed():
    inputs = {"A": np.ones(50)}
    model = TimeDomainModel(one_pole(), DT)
    at_one = model.step(TimeSeries(inputs, DT), show_progress=False)
    model.time_step = 2 * DT
    model.reset()
    at_two = model.step(TimeSeries(inputs, 2 * DT), show_progress=False)
    fresh = TimeDomainModel(one_pole(), 2 * DT).step(TimeSeries(inputs, 2 * DT), show_progress=False)
    assert at_two == fresh and at_two.time_step == 2 * DT
    assert at_two["B"][1] != at_one["B"][1]
    np.testing.assert_allclose(at_two["B"], reference(one_pole(), inputs, 2 * DT)["B"], rtol=1e-9, atol=1e-15)


def test_native_step_call_on_a_zero_step_model():
    model = TimeDomainModel(one_pole(), 0)
    with raises_exactly(RuntimeError, "Native step failed with code 1 at time index 7."):
        lumora.extension._native_step_call(model._native_step, 2, np.ones(2, complex), np.zeros(2, complex), 7,
                                           True, False)
    assert model._native_error == "Time-stepping requires setting 'time_step' non zero."


def test_native_tuple_keeps_its_model_alive():
    model = TimeDomainModel(one_pole(), DT)
    native = model._native_step
    expected = np.zeros(2, complex)
    model.copy().step_single(np.array([1, 0], complex), expected)
    del model
    gc.collect()
    outputs = np.zeros(2, complex)
    lumora.extension._native_step_call(native, 2, np.array([1, 0], complex), outputs, 0, True, False)
    assert np.array_equal(outputs, expected)


class Leaky(TimeStepper):
    def __init__(self, model, **kwargs):
        super().__init__(**kwargs)
        self.bind_native(model._native_step[0], model.keys, context=model)


class Noted(Leaky):
    _native_error = "(see the model)"


@pytest.mark.parametrize("cls, message", [
    (Leaky, "Leaky: native step failed with code 1 at time index 100."),
    (Noted, "Noted: native step failed with code 1 at time index 100. (see the model)"),
])
def test_stepper_bound_to_a_deleted_model(cls, message):
    model = TimeDomainModel(one_pole(), 0)
    stepper = cls(model)
    del model
    gc.collect()
    with raises_exactly(RuntimeError, message):
        stepper.step(TimeSeries({"A": [1, 2]}, DT, 100), show_progress=False)


def test_stepper_bound_to_a_model_runs_it():
    model = TimeDomainModel(random_matrix(delays={("P0", "P1"): 1.5 * DT}), DT)
    stepper = Leaky(model.copy())
    rng = np.random.default_rng(5)
    inputs = {k: rng.normal(size=50) + 0j for k in model.keys}
    series = TimeSeries(inputs, DT)
    assert stepper.step(series, show_progress=False) == model.step(series, show_progress=False)


def filter_binding(model, order):
    """"filter" mode 2 over the model's keys in the given order: key i of the stepper is model key order[i]."""
    m = len(model.keys)
    state = np.zeros(10 + 2 * m)
    state[0], state[1], state[9] = 2, 3.0, m
    state[10:10 + m] = np.argsort(order)  # the stepper key feeding each model input
    state[10 + m:] = order  # the model output given to each stepper key
    return state, np.zeros(2 * m, complex)


def test_filter_kernel_runs_a_model():
    model = TimeDomainModel(random_matrix(delays={("P0", "P1"): 2.5 * DT}), DT)
    keys = model.keys
    order = [2, 0, 1]
    state, cstate = filter_binding(model, order)
    stepper = TimeStepper()
    stepper.bind_native("filter", [keys[o] for o in order], state=state, cstate=cstate, context=model.copy())
    rng = np.random.default_rng(9)
    inputs = {k: rng.normal(size=40) + 1j * rng.normal(size=40) for k in keys}
    got = stepper.step(TimeSeries(inputs, DT), show_progress=False)
    expected = model.step(TimeSeries(inputs, DT), show_progress=False)
    scale = [3.0 if i == 1 else 1.0 for i in range(3)]
    for i, o in enumerate(order):
        np.testing.assert_allclose(got[keys[o]], scale[i] * expected[keys[o]], rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("change, message", [
    (lambda s: s.__setitem__(9, 2), "Native step 'filter' needs a TimeDomainModel of 2 keys as context (found 3)."),
    (lambda s: s.__setitem__(11, 3), "Native step 'filter' has an invalid input key in state slot 11."),
    (lambda s: s.__setitem__(14, -1), "Native step 'filter' has an invalid model output in state slot 14."),
])
def test_filter_kernel_layout_checks(change, message):
    model = TimeDomainModel(random_matrix(), DT)
    state, cstate = filter_binding(model, [0, 1, 2])
    change(state)
    with raises_exactly(ValueError, message):
        TimeStepper().bind_native("filter", model.keys, state=state, cstate=cstate, context=model)


def stepped_model():
    model = TimeDomainModel(random_matrix(delays={("P0", "P1"): 2.5 * DT, ("P1", "P2"): 3 * DT}), DT)
    rng = np.random.default_rng(11)
    outputs = np.zeros(3, complex)
    for _ in range(6):
        model.step_single(rng.normal(size=3) + 1j * rng.normal(size=3), outputs)
    return model


def continues_alike(back, model):
    assert back == model and back is not model
    inputs = TimeSeries({"P0": [1, 2j, 3], "P2": [0.5, 0, -1]}, DT)
    assert back.step(inputs, show_progress=False) == model.step(inputs, show_progress=False)


def test_records_keep_state_and_lines_in_streams(tmp_path):
    model = stepped_model()
    lumora.write_lmx(tmp_path / "m.lmx", model)
    (back,) = lumora.load_full_lmx(tmp_path / "m.lmx")
    continues_alike(back, model)


def test_records_keep_state_and_lines_in_the_store():
    model = stepped_model()
    _, document = lumora.extension._export(model)
    (back,), _ = lumora.extension._import(byte_repr=document)
    continues_alike(back, model)
