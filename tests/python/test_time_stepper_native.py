"""Time steppers: setup with status polling, native steps (built-in kernels and compiled functions), the run
over a time series with its delay lines, and the PRBS steps."""

import ctypes
import gc
import random
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest
from scipy import signal

import lumora
from lumora import Expression, TimeSeries, TimeStepper

from _assertions import raises_exactly

STEP = ctypes.CFUNCTYPE(ctypes.c_int64, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int64, ctypes.c_uint8,
                        ctypes.c_uint8, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p)


class Native(TimeStepper):
    """A stepper bound to a built-in kernel at construction."""

    def __init__(self, kernel="differential", keys=("x", "y"), state=(1.0, 1.0, 0.0, 0.0), **kwargs):
        super().__init__(kernel=kernel, keys=keys, state=state, **kwargs)
        self.bind_native(kernel, keys, state=np.array(state, dtype=float))


class Recorder(TimeStepper):
    """A Python stepper that records its calls and answers input + 100 * time index on every key."""

    def __init__(self, keys=("a", "b"), **kwargs):
        super().__init__(keys=keys, **kwargs)
        self.keys = tuple(keys)
        self.calls = []

    def step_single(self, inputs, outputs, time_index, update_state, shutdown):
        self.calls.append((inputs.copy(), time_index, update_state, shutdown))
        outputs[:] = inputs + 100 * time_index


def step_outputs(stepper, series, key):
    return stepper.step(series, show_progress=False)[key]


# Setup and status polling.

class Task:
    def __init__(self, statuses):
        self.statuses = list(statuses)

    @property
    def status(self):
        return self.statuses.pop(0) if len(self.statuses) > 1 else self.statuses[0]


class Prepared(TimeStepper):
    def __init__(self, statuses=None):
        super().__init__(statuses=statuses)

    def setup_state(self, **kwargs):
        self.received = kwargs
        return None if self.parametric_kwargs["statuses"] is None else Task(self.parametric_kwargs["statuses"])


def test_setup_polls_the_status_and_keeps_what_the_export_reads(capfd):
    component = lumora.Component("C")
    running = {"message": "running", "progress": 40.7}
    stepper = Prepared(statuses=[running, running, {"message": "success", "progress": 100}])
    assert stepper.setup(component, 1e-12, carrier_frequency=2e14, extra=3) is stepper
    out = capfd.readouterr().out
    assert out == "Progress: 40% /\rProgress: 40% |\rProgress: 100% \n"
    assert stepper.received == {"component": component, "time_step": 1e-12, "carrier_frequency": 2e14,
                                "show_progress": True, "extra": 3}
    assert stepper._verilog_a_component is component
    assert (stepper._verilog_a_time_step, stepper._verilog_a_carrier_frequency) == (1e-12, 2e14)
    Prepared().setup(time_step=2e-12, component=component, show_progress=False)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((1e-12,), {}, RuntimeError, "Missing required argument 'time_step'."),
    ((None, 0), {}, ValueError, "'time_step' must be positive."),
    ((None, 1e-12), {}, TypeError, "Argument 'component' must be a Component instance."),
    ((), {"time_step": 1e-12}, RuntimeError, "Missing required argument 'component'."),
    # The carrier frequency is checked before the time step.
    ((None, 0), {"carrier_frequency": -1}, ValueError, "'carrier_frequency' cannot be negative."),
    # A NaN time step is refused, a NaN carrier frequency is not.
    ((None, float("nan")), {}, ValueError, "'time_step' must be positive."),
    ((None, 1e-12), {"carrier_frequency": float("nan")}, TypeError,
     "Argument 'component' must be a Component instance."),
    ((None, 1e-12), {"carrier_frequency": -5e-324}, ValueError, "'carrier_frequency' cannot be negative."),
])
def test_setup_argument_errors(args, kwargs, error, message):
    with raises_exactly(error, message):
        Prepared().setup(*args, **kwargs)


@pytest.mark.parametrize("status, error, message", [
    ({"message": "paused", "progress": 1}, RuntimeError,
     "Time stepper status 'message' must be one of 'success', 'error', or 'running' (found 'paused')."),
    ({"message": "error", "progress": 1, "error": "boom"}, RuntimeError, "Time stepper setup resulted in error: boom"),
    ([], TypeError, "Model status must be a dictionary."),
])
def test_setup_status_errors(status, error, message):
    with raises_exactly(error, message):
        Prepared(statuses=[status]).setup(lumora.Component("C"), 1e-12, show_progress=False)


# The native step interface.

def test_bind_native_messages_and_failed_binds_keep_the_previous_one():
    stepper = Native()
    before = stepper._native_step
    good = np.zeros(4)
    for step, kwargs, error, message in [
        ("Differential", {}, ValueError, "Unknown native step 'Differential'."),
        ("nothing", {}, ValueError, "Unknown native step 'nothing'."),
        (0, {}, ValueError, "Native step address cannot be null."),
        ("differential", {"state": np.zeros(4, dtype=np.float32)}, TypeError,
         "Native step 'state' must be None or a contiguous 1-D float64 array."),
        ("differential", {"state": np.zeros((2, 2))}, TypeError,
         "Native step 'state' must be None or a contiguous 1-D float64 array."),
        ("differential", {"state": np.zeros(8)[::2]}, TypeError,
         "Native step 'state' must be None or a contiguous 1-D float64 array."),
        ("differential", {"state": good, "cstate": np.zeros(2)}, TypeError,
         "Native step 'cstate' must be None or a contiguous 1-D complex128 array."),
        ("differential", {"state": np.zeros(3)}, ValueError,
         "Native step 'differential' needs a state array of at least 4 values (found 3)."),
        ("differential", {}, ValueError,
         "Native step 'differential' needs a state array of at least 4 values (found 0)."),
    ]:
        with raises_exactly(error, message):
            stepper.bind_native(step, ["p", "q"], **kwargs)
        assert stepper._native_step == before and stepper.keys == ("x", "y")
    with raises_exactly(ValueError, "Native step 'differential' needs at least 2 keys (found 1)."):
        stepper.bind_native("differential", ["p"], state=good)
    stepper.bind_native("differential", ["p", "q"], state=good)
    assert stepper.keys == ("p", "q") and stepper._native_state[0] is good and stepper._native_body is None


def test_clearing_and_reading_the_binding():
    stepper = Native()
    address, context, state, cstate = stepper._native_step
    assert isinstance(address, int) and address and context == 0 and cstate is None
    assert stepper._native_state == (state, None)
    for value in ((address, 0, None, None), 1):
        with raises_exactly(AttributeError, "'_native_step' can only be cleared by assigning None; use bind_native."):
            stepper._native_step = value
    with raises_exactly(AttributeError, "'_native_step' can only be cleared by assigning None; use bind_native."):
        del stepper._native_step
    stepper._native_step = None
    assert stepper._native_step is None and stepper._native_state is None
    with raises_exactly(NotImplementedError,
                        "Classes derived from TimeStepper must implement a 'step_single' method or bind a native step."):
        stepper.step_single(np.zeros(2, complex), np.zeros(2, complex), 0, True, False)


@pytest.mark.parametrize("inputs, outputs, size, error, message", [
    ([0, 0], np.zeros(2, complex), 2, TypeError, "Argument 'inputs' must be a numpy array."),
    (np.zeros((1, 2), complex), np.zeros(2, complex), 2, ValueError, "Array 'inputs' must be 1-dimensional."),
    (np.zeros(3, complex), np.zeros(2, complex), 2, ValueError,
     "Array 'inputs' size (3) must match the number of keys (2)."),
    (np.zeros(2, complex), np.zeros(2), 2, TypeError,
     "Array 'outputs' must be complex (np.complex128). Use array.astype(complex)."),
    (np.zeros(2, complex), np.zeros(4, complex)[::2], 2, ValueError, "Array 'outputs' must be contiguous."),
    (np.zeros(2, complex), np.zeros(2, complex), -1, ValueError, "Argument 'size' cannot be negative."),
])
def test_native_step_call_checks(inputs, outputs, size, error, message):
    native = Native()._native_step
    with raises_exactly(error, message):
        lumora.extension._native_step_call(native, size, inputs, outputs, 0, True, False)


def test_native_step_call_and_entry():
    stepper = Native(state=(2.0, 1.0, 0.0, 0.0))
    out = np.zeros(2, complex)
    lumora.extension._native_step_call(stepper._native_step, 2, np.array([3, 0], complex), out, 0, True, False)
    assert out[1] == 6 and stepper._native_state[0][2] == 3
    with raises_exactly(TypeError, "'_native_step' must be a tuple (address, context, state, cstate)."):
        lumora.extension._native_step_call((1, 2), 2, out, out, 0, True, False)
    assert lumora.extension._native_entry(stepper) == stepper._native_step

    class Overriding(Native):
        def step_single(self, inputs, outputs, time_index, update_state, shutdown):
            outputs[:] = 7

    overriding = Overriding()
    assert overriding._native_step is not None and lumora.extension._native_entry(overriding) is None
    assert np.array_equal(step_outputs(overriding, TimeSeries({"x": [1, 2]}, 1), "y"), [7, 7])


class Leaky(TimeStepper):
    def __init__(self, fail_at=107, **kwargs):
        super().__init__(fail_at=fail_at, **kwargs)

        @STEP
        def step(inputs, outputs, time_index, update_state, shutdown, context, state, cstate):
            out = ctypes.cast(outputs, ctypes.POINTER(ctypes.c_double))
            out[0] = float(time_index)
            out[1] = 0.0
            return 5 if time_index == fail_at else 0

        self._compiled = step
        body = type("Compiled", (), {"address": ctypes.cast(step, ctypes.c_void_p).value})()
        self.bind_native(body, ["k"])


def test_compiled_step_failure_names_stepper_code_and_time_index():
    stepper = Leaky()
    assert stepper._native_body.address == stepper._native_step[0]
    series = TimeSeries({"k": np.zeros(10)}, 1.0, 100)
    with raises_exactly(RuntimeError, "Leaky: native step failed with code 5 at time index 107."):
        stepper.step(series, show_progress=False)
    stepper._native_error = "(see the log)"
    with raises_exactly(RuntimeError, "Leaky: native step failed with code 5 at time index 107. (see the log)"):
        stepper.step(series, show_progress=False)
    assert np.array_equal(step_outputs(Leaky(fail_at=-1), series, "k"), np.arange(100, 110))
    with raises_exactly(RuntimeError, "Native step failed with code 5 at time index 107."):
        lumora.extension._native_step_call(stepper._native_step, 1, np.zeros(1, complex), np.zeros(1, complex),
                                           107, True, False)


# Kernels against independent oracles.

@pytest.mark.parametrize("history", [1, 2])
def test_differential_against_numpy(history):
    x = np.random.default_rng(history).normal(size=200)
    y = step_outputs(Native(state=(0.5, history, 0, 0)), TimeSeries({"x": x}, 1e-3), "y")
    expected = 0.5 * (x - np.concatenate([np.zeros(history), x[:-history]]))
    assert np.allclose(y, expected, rtol=0, atol=1e-15) and not y.imag.any()


def filter_state(b, a, scale=1.0):
    p, q = len(b), len(a) - 1
    state = np.zeros(10 + p + q + (p - 1) + q)
    state[[0, 1, 7, 8]] = [1, scale, p, q]
    state[10:10 + p] = b
    state[10 + p:10 + p + q] = a[1:]
    return state


def test_filter_against_lfilter_and_replay_after_reset():
    b, a = signal.butter(4, 0.1)
    x = np.random.default_rng(4).normal(size=5000)
    stepper = Native(kernel="filter", state=tuple(filter_state(b, a)))
    series = TimeSeries({"x": x}, 1e-9)
    first = step_outputs(stepper, series, "y")
    assert np.allclose(first.real, signal.lfilter(b, a, x), rtol=1e-9, atol=1e-12)
    continued = step_outputs(stepper, series, "y")
    assert not np.array_equal(first, continued)
    stepper.reset()
    assert np.array_equal(step_outputs(stepper, series, "y"), first)


@pytest.mark.parametrize("kernel, order, keys, length, dtype", [
    ("filter", 4, ("x", "y"), 65536, float),
    ("filter", 2, ("x", "y"), 200003, complex),
    ("differential", 2, ("x", "a"), 70001, float),
    ("filter", 3, ("x", "y", "y"), 65536, float),
    ("filter", 4, ("x", "y"), 65535, float),
])
def test_long_outputs_read_back_to_the_last_bit_in_any_order(kernel, order, keys, length, dtype):
    b, a = signal.butter(order, 0.2)
    state = filter_state(b, a, scale=-1.5) if kernel == "filter" else (0.75, order, 0, 0)
    stepper = Native(kernel=kernel, keys=keys, state=tuple(state))
    rng = np.random.default_rng(length)

    def run():
        x = rng.normal(size=length).astype(dtype)
        return stepper.step(TimeSeries({"x": x}, 1e-9), show_progress=False)

    def expected(series, key):
        names, data = series._raw_data
        return data[:, names.index(key)].tobytes()

    y = keys[1]
    first, second = run(), run()
    reads = [(first, y), (second, "x"), (second, y), (second, y), (first, "x")]
    for series, key in reads:
        row = series[key]
        assert row.dtype == np.complex128 and row.flags.owndata and row.tobytes() == expected(series, key)
        assert series.values[key].tobytes() == expected(series, key)
        row[:] = 7
        row.resize(length + 2, refcheck=False)
        assert series[key].tobytes() == expected(series, key)
    third = run()
    copy = third.copy()
    dropped = run()
    del dropped
    for series in [copy, third, run()]:
        assert series[y].tobytes() == expected(series, y) and series["x"].tobytes() == expected(series, "x")


def test_rows_read_by_a_collection_during_a_long_read_leave_it_whole():
    b, a = signal.butter(4, 0.2)
    stepper = Native(kernel="filter", keys=("x", "y"), state=tuple(filter_state(b, a, scale=-1.5)))
    x = np.random.default_rng(1).normal(size=65536)
    first, last = [stepper.step(TimeSeries({"x": x}, 1e-9), show_progress=False) for _ in range(2)]
    names, data = last._raw_data
    read = []

    class Reader:
        def __del__(self):
            read.append(first["x"])

    # A cycle whose finaliser reads a row of another series when the next allocation collects it.
    threshold = gc.get_threshold()
    gc.disable()
    cycle = Reader()
    cycle.self = cycle
    del cycle
    gc.set_threshold(1)
    gc.enable()
    try:
        row = last["y"]
    finally:
        gc.set_threshold(*threshold)
    assert read and row.tobytes() == data[:, names.index("y")].tobytes()


def splitmix_normals(seed, count):
    """Box-Muller over the SplitMix64 outputs of counters 1, 2, 3, ..."""
    mask = (1 << 64) - 1

    def output(j):
        z = (seed + j * 0x9E3779B97F4A7C15) & mask
        z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & mask
        z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & mask
        return z ^ (z >> 31)

    assert (output(1), output(2)) == (0xE220A8397B1DCDAF, 0x6E789E6AA1B965F4) or seed != 0
    uniform = [(output(j) >> 11) * 2.0**-53 for j in range(1, 2 * count + 1)]
    return [np.sqrt(-2 * np.log(1 - u1)) * np.cos(2 * np.pi * u2) for u1, u2 in zip(uniform[::2], uniform[1::2])]


@pytest.mark.parametrize("seed", [0, 123456789])
def test_electrical_amplifier_noise_against_splitmix64(seed):
    splitmix_normals(0, 1)  # anchors the generator written here
    state = np.zeros(13)
    state[3] = 1.0  # gain
    state[7] = 0.1  # noise deviation
    state[11:13] = np.frombuffer(struct.pack("<QQ", seed, 0), dtype=float)
    stepper = Native(kernel="electrical_amplifier", state=tuple(state))
    y = step_outputs(stepper, TimeSeries({"x": np.zeros(50)}, 1.0), "y")
    assert np.allclose(y.real, 0.1 * np.array(splitmix_normals(seed, 50)), rtol=1e-12, atol=0)


def test_expression_kernel_with_an_expression_context():
    expression = Expression(["u", "v"], [("w", "u * v + 1")])
    stepper = TimeStepper()
    state = np.zeros(2)
    stepper.bind_native("expression", ["u", "v"], state=state, context=expression)
    assert stepper._native_step[1] != 0
    out = step_outputs(stepper, TimeSeries({"u": [1, 2, 3], "v": [4, 5, 6]}, 1.0), "u")
    assert np.array_equal(out, [5, 11, 19]) and np.array_equal(state, [3, 6])
    with raises_exactly(ValueError, "Native step 'expression' needs a state array of at least 2 values (found 0)."):
        stepper.bind_native("expression", ["u", "v"], context=expression)
    with raises_exactly(ValueError, "Native step 'expression' needs an Expression as context."):
        stepper.bind_native("expression", ["u", "v"], state=state)


def test_update_state_false_repeats_outputs():
    stepper = Native(state=(1.0, 1.0, 0.0, 0.0))
    outputs = [np.zeros(2, complex) for _ in range(3)]
    for out, update in zip(outputs, (False, False, True)):
        stepper.step_single(np.array([5, 0], complex), out, 0, update, False)
    assert outputs[0][1] == outputs[1][1] == outputs[2][1] == 5
    assert stepper._native_state[0][2] == 5


# The run.

def test_run_warns_about_unknown_input_keys_and_calls_shutdown_last():
    stepper = Recorder()
    with pytest.warns(RuntimeWarning, match=r"^Input keys not in 'keys' are being ignored: \[zz\]$"):
        out = stepper.step(TimeSeries({"a": [1, 2, 3], "zz": [9, 9, 9]}, 1.0, 4), show_progress=False)
    assert [c[1:] for c in stepper.calls] == [(4, True, False), (5, True, False), (6, True, True)]
    assert np.array_equal(out["a"], [401, 502, 603]) and np.array_equal(out["b"], [400, 500, 600])
    assert out.time_index == 4 and out.time_step == 1.0
    stepper.calls.clear()
    zero = stepper.step(steps=3, time_step=0.5, show_progress=False)
    assert len(zero) == 3 and [c[1] for c in stepper.calls] == [0, 1, 2]
    assert all(not c[0].any() for c in stepper.calls)

    # A body that moves the input's time index does not move the run's.
    class Moving(Recorder):
        def step_single(self, inputs, outputs, time_index, update_state, shutdown):
            super().step_single(inputs, outputs, time_index, update_state, shutdown)
            series.time_index = 100

    series, stepper = TimeSeries({"a": [1, 2, 3]}, 1.0, 4), Moving()
    assert stepper.step(series, show_progress=False).time_index == 4
    assert [c[1] for c in stepper.calls] == [4, 5, 6]


class Delayed(Recorder):
    input_delay_steps = {"a": 2}
    output_delay_steps = {"b": 1}


@pytest.mark.parametrize("native", [False, True])
def test_input_and_output_delays_across_runs_and_reset(native):
    if native:
        stepper = Native(keys=("a", "b"), state=(1.0, 1.0, 0.0, 0.0))  # b = a(t) - a(t-1)
        stepper.input_delay_steps = {"a": 2}
        stepper.output_delay_steps = {"b": 1}
    else:
        stepper = Delayed()
    series = TimeSeries({"a": [1.0, 2.0, 3.0, 4.0]}, 1.0)
    first = stepper.step(series, show_progress=False)
    second = stepper.step(series, show_progress=False)
    stepper.reset()
    third = stepper.step(series, show_progress=False)
    if native:
        # The body sees 0, 0, 1, 2 and then 3, 4, 1, 2; its output reaches b one sample later.
        assert np.array_equal(first["b"], [0, 0, 0, 1]) and np.array_equal(second["b"], [1, 1, 1, -3])
    else:
        assert [c[0][0] for c in stepper.calls[:8]] == [0, 0, 1, 2, 3, 4, 1, 2]
        assert np.array_equal(first["a"], [0, 100, 201, 302])
        assert np.array_equal(first["b"], [0, 0, 100, 200]) and np.array_equal(second["b"], [300, 0, 100, 200])
    assert third == first


def test_returned_arrays_are_warned_about_once_per_run():
    class Returning(Recorder):
        def step_single(self, inputs, outputs, time_index, update_state, shutdown):
            return inputs + 1

    stepper = Returning()
    for _ in range(2):
        with pytest.warns(RuntimeWarning) as record:
            out = stepper.step(TimeSeries({"a": [1, 2, 3]}, 1.0), show_progress=False)
        assert len(record) == 1 and str(record[0].message).startswith("'step_single' returned an array")
        assert not out["a"].any()


@pytest.mark.parametrize("attributes, error, message", [
    ({"keys": ["a"]}, TypeError, "'keys' must return a tuple."),
    ({"keys": ("a", 1)}, TypeError, "Keys must be strings."),
    ({"input_delay_steps": {"zz": 1}}, ValueError,
     "'input_delay_steps' must map keys to non-negative delays in time steps."),
    ({"output_delay_steps": {"a": -1}}, ValueError,
     "'output_delay_steps' must map keys to non-negative delays in time steps."),
    ({"output_delay_steps": [1]}, ValueError,
     "'output_delay_steps' must map keys to non-negative delays in time steps."),
])
def test_run_declaration_errors(attributes, error, message):
    stepper = Recorder()
    for name, value in attributes.items():
        setattr(stepper, name, value)
    with raises_exactly(error, message):
        stepper.step(TimeSeries({"a": [1]}, 1.0), show_progress=False)


@pytest.mark.parametrize("kwargs, error, message", [
    ({"steps": -1, "time_step": 1}, ValueError, "The number of time steps cannot be negative."),
    ({"steps": 1}, ValueError, "The duration of the time step must be positive."),
    ({"inputs": {"a": [1]}}, TypeError, "Argument 'inputs' must be a TimeSeries instance."),
])
def test_step_argument_errors(kwargs, error, message):
    with raises_exactly(error, message):
        Recorder().step(show_progress=False, **kwargs)


def test_progress_lines(capfd):
    Recorder().step(TimeSeries({"a": [1, 2]}, 1.0))
    assert capfd.readouterr().out == "Starting\u2026\rProgress: 0/2\rProgress: 2/2\n"


def test_path_delays():
    stepper = Recorder()
    assert stepper.path_delays is None
    stepper.path_delays = {("a", "b"): 2}
    assert stepper.path_delays == {("a", "b"): 2}
    del stepper.path_delays
    assert stepper.path_delays is None
    for value, error, message in [
        ([1], TypeError,
         "'path_delays' must be None or a dict mapping (input key, output key) tuples to delays in time steps."),
        ({"a": 1}, TypeError, "'path_delays' keys must be (input key, output key) tuples."),
        ({("a", "b"): -1}, ValueError, "'path_delays' values cannot be negative."),
    ]:
        with raises_exactly(error, message):
            stepper.path_delays = value


# PRBS steps.

def shift_register(state, width, taps):
    bit = ((state >> taps[0]) ^ (state >> taps[1])) & 1
    return ((state << 1) & ((1 << width) - 1)) | bit


@pytest.mark.parametrize("function, width, taps, period", [
    (lumora.extension._prbs7, 7, (6, 5), 127),
    (lumora.extension._prbs15, 15, (14, 13), 32767),
    (lumora.extension._prbs31, 31, (30, 27), None),
])
def test_prbs_steps(function, width, taps, period):
    rng = random.Random(width)
    for _ in range(200):
        state = rng.getrandbits(64)
        assert function(state) == shift_register(state, width, taps)
    assert function(0) == 0
    if period:
        state, steps = function(1), 1
        while state != 1:
            state, steps = function(state), steps + 1
        assert steps == period
    for args in [(), (1, 2)]:
        with raises_exactly(RuntimeError, "Expected 1 positional argument."):
            function(*args)
    with pytest.raises(OverflowError):
        function(-1)


# Hostile bindings end in Python exceptions, never a crash (each case in its own process).

HOSTILE = {
    "filter_history_outside": """
        s = np.zeros(12); s[[0, 7, 8]] = [1, 1e6, 3]
        stepper.bind_native("filter", ("a", "b"), state=s)""",
    "state_grown_after_binding": """
        s = np.zeros(12); s[[0, 7, 8]] = [1, 1, 0]
        stepper.bind_native("filter", ("a", "b"), state=s)
        s[7] = 1e9
        stepper.step(lumora.TimeSeries({"a": [1.0]}, 1.0), show_progress=False)""",
    "tuple_with_short_state": """
        s = np.zeros(12); s[[0, 7, 8]] = [1, 1, 0]
        stepper.bind_native("filter", ("a", "b"), state=s)
        native = (stepper._native_step[0], 0, np.zeros(3), None)
        z = np.zeros(2, complex)
        lumora.extension._native_step_call(native, 2, z, z, 0, True, False)""",
    "waveform_record_index": """
        s = np.zeros(31); s[[0, 1, 2, 4, 17, 19, 20]] = [1, 1, 1, 1e9, 2, np.nan, np.nan]; s[22] = np.nan
        stepper.bind_native("waveform", ("a",), state=s)
        stepper.step(steps=5, time_step=1.0, show_progress=False)""",
    "expression_without_state": """
        stepper.bind_native("expression", ("u",), context=lumora.Expression("u", [("y", "u")]))""",
    "expression_integer_context_without_state": """
        e = lumora.Expression("u", [("y", "u")])
        stepper.bind_native("expression", ("u",), state=np.zeros(1), context=e)
        native = (stepper._native_step[0], stepper._native_step[1], None, None)
        z = np.zeros(1, complex)
        lumora.extension._native_step_call(native, 1, z, z, 0, True, False)""",
}


@pytest.mark.parametrize("name", sorted(HOSTILE))
def test_hostile_bindings_raise(name):
    script = "import numpy as np, lumora\nstepper = lumora.TimeStepper()\ntry:\n" + textwrap.indent(
        textwrap.dedent(HOSTILE[name]).strip(), "    ") + \
        "\nexcept (ValueError, TypeError, RuntimeError) as error:\n    print(type(error).__name__, error)\n" \
        "else:\n    print('no error')\n"
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                            env={**__import__("os").environ, "PYTHONPATH": ":".join(sys.path)})
    assert result.returncode == 0, result.stderr
    assert result.stdout.split(" ")[0] in ("ValueError", "TypeError", "RuntimeError"), result.stdout
