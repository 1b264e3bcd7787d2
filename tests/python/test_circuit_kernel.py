"""The circuit kernel: construction tables and their messages, flow-order stepping of Python and native
instances, zero-delay loops (lagged, linear, Newton) with their diagnostics, the plan, and the kernel as one
native step."""

import ctypes
import gc
import math
import warnings

import numpy as np
import pytest
from scipy import signal

from lumora import TimeSeries, TimeStepper, extension
from lumora.extension import _CircuitKernel, _native_step_call

from _assertions import raises_exactly

STEP = ctypes.CFUNCTYPE(ctypes.c_int64, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int64, ctypes.c_uint8,
                        ctypes.c_uint8, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p)


def complex_view(pointer, count):
    return np.ctypeslib.as_array(ctypes.cast(pointer, ctypes.POINTER(ctypes.c_double)), shape=(2 * count,)).view(
        np.complex128)


def compiled(body, size):
    """A native step tuple of a ctypes function calling body(inputs, outputs) on complex views."""

    @STEP
    def function(inputs, outputs, time_index, update_state, shutdown, context, state, cstate):
        return body(complex_view(inputs, size), complex_view(outputs, size))

    return function, (ctypes.cast(function, ctypes.c_void_p).value, 0, None, None)


def passing(inputs, outputs, *args):
    outputs[:] = inputs[::-1]


def through(inputs, outputs, *args):
    outputs[0] = 0
    outputs[1] = inputs[0] + inputs[1]


def kernel(instances, connections=(), externals=(), monitors=(), num_keys=2, max_iterations=10, **kwargs):
    return _CircuitKernel(instances, [], list(connections), list(externals), list(monitors), num_keys, 1e-12, 1e-10,
                          max_iterations, **kwargs)


def filter_state(b, a):
    p, q = len(b), len(a) - 1
    state = np.zeros(10 + p + q + (p - 1) + q)
    state[[0, 1, 7, 8]] = [1, 1.0, p, q]
    state[10:10 + p] = b
    state[10 + p:10 + p + q] = a[1:]
    return state


def native_filter(b, a):
    stepper = TimeStepper()
    stepper.bind_native("filter", ("x", "y"), state=filter_state(b, a))
    return stepper


class PythonFilter:
    """Direct form I in Python: port 0 in, port 1 out."""

    def __init__(self, b, a):
        self.b, self.a = np.asarray(b, float), np.asarray(a, float)
        self.xs = np.zeros(len(b))
        self.ys = np.zeros(len(a) - 1)

    def step_single(self, inputs, outputs, time_index, update_state, shutdown):
        xs = np.concatenate([[inputs[0].real], self.xs[:-1]])
        y = self.b @ xs - self.a[1:] @ self.ys
        outputs[1] = y
        if update_state:
            self.xs = xs
            self.ys = np.concatenate([[y], self.ys[:-1]])


def chain(filters, native, **kwargs):
    """Filters in series: key 0 into the first, key 1 reads the last. Returns the kernel and a function that
    resets it with its instances' states."""
    instances, steppers = [], []
    for b, a in filters:
        if native:
            stepper = native_filter(b, a)
            steppers.append(stepper)
            instances.append((stepper.step_single, stepper._native_step, 2, [(0, 1, 0)]))
        else:
            instances.append((PythonFilter(b, a).step_single, None, 2, [(0, 1, 0)]))
    connections = [(k, 1, k + 1, 0) for k in range(len(filters) - 1)]
    k = kernel(instances, connections, [(0, 0, 0)], [(1, len(filters) - 1, 1, True)], **kwargs)

    def reset():
        k.reset()
        for stepper in steppers:
            stepper.reset()

    return k, reset


def run(k, xs, update=True):
    inputs, outputs = np.zeros(2, complex), np.zeros(2, complex)
    ys = []
    for t, x in enumerate(xs):
        inputs[0] = x
        k.step(inputs, outputs, t, update, t == len(xs) - 1)
        ys.append(outputs[1])
    return np.array(ys)


FILTERS = [signal.butter(2, 0.2), signal.butter(3, 0.05, btype="high")]


@pytest.mark.parametrize("native", [False, True])
def test_filter_chain_equals_lfilter_in_sequence(native):
    x = np.random.default_rng(1).normal(size=400)
    expected = signal.lfilter(*FILTERS[1], signal.lfilter(*FILTERS[0], x))
    k, reset = chain(FILTERS, native)
    assert k.loops == [] and k.schedule == [(0, True, False), (1, True, False)]
    assert k.runs == ([(0, 1)] if native else [])
    y = run(k, x)
    assert np.allclose(y.real, expected, rtol=1e-9, atol=1e-12) and not y.imag.any()
    assert k.evaluations == 800
    assert (k._native_step is not None) == native
    if native:
        # The all-native kernel as one native step, after reset, gives the same.
        reset()
        native_step = k._native_step
        inputs, outputs, again = np.zeros(2, complex), np.zeros(2, complex), []
        for t, value in enumerate(x):
            inputs[0] = value
            _native_step_call(native_step, 2, inputs, outputs, t, True, False)
            again.append(outputs[1])
        assert np.allclose(np.array(again).real, expected, rtol=1e-9, atol=1e-12)


def test_fused_and_general_paths_agree():
    x = np.random.default_rng(2).normal(size=200)
    (fused, _), (general, _) = chain(FILTERS, True), chain(FILTERS, True, fuse=False)
    assert general.runs == [] and general.plan["plain"] == (0, 1) and fused.plan["plain"] == ()
    assert np.array_equal(run(fused, x), run(general, x))


@pytest.mark.parametrize("fuse", [True, False])
@pytest.mark.parametrize("owners", [(0, 1, 2), (0, 1, 0), (2, 2, 2)])
def test_run_of_the_native_step_leaves_the_states_of_single_steps(owners, fuse):
    """A stepper running the kernel's native step over a series gives the outputs, and leaves the instances'
    state arrays, that single steps give; owners[k] is the stepper (and state array) of instance k."""
    x = np.random.default_rng(4).normal(size=300)
    results = []
    for by_run in (False, True):
        steppers = [native_filter(*FILTERS[k % 2]) for k in range(3)]
        instances = [(steppers[o].step_single, steppers[o]._native_step, 2, [(0, 1, 0)]) for o in owners]
        k = kernel(instances, [(0, 1, 1, 0), (1, 1, 2, 0)], [(0, 0, 0)], [(1, 2, 1, True)], fuse=fuse)
        if by_run:
            runner = TimeStepper()
            runner.bind_native(k._native_step[0], ("x", "y"), context=k._native_step[1])
            y = runner.step(TimeSeries({"x": x}, 1e-12), show_progress=False)["y"]
        else:
            y = run(k, x)
        results.append((y, [stepper._native_state[0].copy() for stepper in steppers]))
    (y_steps, states_steps), (y_run, states_run) = results
    assert np.array_equal(y_steps, y_run) and np.abs(y_run).max() > 0.1
    for single, whole in zip(states_steps, states_run):
        assert np.array_equal(single, whole)
    assert not np.array_equal(states_run[owners[0]], native_filter(*FILTERS[owners[0] % 2])._native_state[0])


def test_native_step_keeps_its_kernel_alive():
    x = np.random.default_rng(3).normal(size=50)
    k, reset = chain(FILTERS, True)
    native_step = k._native_step
    expected = run(k, x)
    reset()
    # A new kernel in the same object, then no object at all: the tuple still steps the first kernel.
    k.__init__([(passing, None, 2, None)], [], [], [], [], 2, 0.0, 0.0, 1)
    assert k._native_step is None
    del k
    gc.collect()
    inputs, outputs, ys = np.zeros(2, complex), np.zeros(2, complex), []
    for t, value in enumerate(x):
        inputs[0] = value
        _native_step_call(native_step, 2, inputs, outputs, t, True, False)
        ys.append(outputs[1])
    assert np.array_equal(np.array(ys), expected)
    # A stepper bound to it keeps it alive too, and runs it as its native step.
    stepper = TimeStepper()
    stepper.bind_native(native_step[0], ("a", "b"), context=native_step[1])
    del native_step
    gc.collect()
    out = np.zeros(2, complex)
    stepper.step_single(np.array([1.0, 0j]), out, 0, True, False)
    assert out[1] != 0


@pytest.mark.parametrize("sizes, delays", [((2,), []), ((1, 3, 2), []), ((2, 2), [(0, 1, 2, 1), (1, 0, 0, 3)])])
def test_instance_arrays_take_pages_of_their_own_and_outlive_the_kernel(sizes, delays):
    """The arrays the instances see are views of one buffer in pages of its own, starting on a line pair;
    views kept by an instance hold their values after the kernel is gone."""
    seen = []

    def keep(inputs, outputs, *args):
        outputs[:] = inputs + 1
        seen.append((inputs, outputs))

    instances = [(keep, None, n, None) for n in sizes]
    connections = [(k, 0, k + 1, 0) for k in range(len(sizes) - 1)]
    k = _CircuitKernel(instances, [], connections, [(0, 0, 0)], [(1, len(sizes) - 1, 0, True)], 2, 0.0, 0.0, 1,
                       delays=delays)
    outputs = np.zeros(2, complex)
    for t in range(4):
        k.step(np.array([2.0 + t, 0j]), outputs, t, True, False)
    arrays = seen[-len(sizes):]
    # With delay lines an instance sees its delayed inputs, after its inputs and outputs in the buffer.
    start = arrays[0][0].ctypes.data - (32 * sizes[0] if any(d[0] == 0 for d in delays) else 0)
    assert start % 128 == 0
    expected = [(a.copy(), b.copy()) for a, b in arrays]
    del k, seen
    gc.collect()
    noise = [np.full(n, 7.0 + 7j) for n in (4, 64, 256, 512) for _ in range(20)]
    for (inputs, outputs), (expected_inputs, expected_outputs) in zip(arrays, expected):
        assert np.array_equal(inputs, expected_inputs) and np.array_equal(outputs, expected_outputs)
    arrays[-1][1][:] = 5
    assert noise[-1][0] == 7 + 7j and np.all(arrays[-1][1] == 5)


def test_kernel_inside_a_kernel():
    x = np.random.default_rng(5).normal(size=60)
    inner, _ = chain(FILTERS, True)
    outer = kernel([(passing, inner._native_step, 2, [(0, 1, 0)])], [], [(0, 0, 0)], [(1, 0, 1, True)])
    del inner
    gc.collect()
    expected = signal.lfilter(*FILTERS[1], signal.lfilter(*FILTERS[0], x))
    assert np.allclose(run(outer, x).real, expected, rtol=1e-9, atol=1e-12)


@pytest.mark.parametrize("nested", [False, True])
def test_state_slots_changed_after_binding_are_refused(nested):
    # State arrays stay writable after binding: a length slot grown past its array must not be read.
    stepper = native_filter(*FILTERS[0])
    inner = kernel([(stepper.step_single, stepper._native_step, 2, [(0, 1, 0)])], [], [(0, 0, 0)], [(1, 0, 1, True)])
    k = kernel([(passing, inner._native_step, 2, [(0, 1, 0)])], [], [(0, 0, 0)], [(1, 0, 1, True)]) if nested else inner
    inputs, outputs = np.array([1.0, 0j]), np.zeros(2, complex)
    k.step(inputs, outputs, 0, True, False)
    state = stepper._native_step[2]
    state[7] = 1e6
    with pytest.raises(ValueError, match="Native step 'filter' has an invalid numerator length"):
        k.step(inputs, outputs, 1, True, False)
    with pytest.raises(ValueError, match="Native step 'filter' has an invalid numerator length"):
        _native_step_call(k._native_step, 2, inputs, outputs, 1, True, False)
    state[7] = len(FILTERS[0][0])
    k.step(inputs, outputs, 1, True, False)
    assert outputs[1] != 0


def loop_pair(direct, max_iterations=10, body=passing, gain=1.0):
    """Two instances joined both ways: output 1 of each feeds input 1 of the other; key 0 drives port 0 of
    instance 0, key 1 monitors input 1 of instance 1."""
    directs = [(0, direct), (1, direct)] if direct is not None else []
    return kernel([(body, None, 2, None), (body, None, 2, None)], [(0, 1, 1, 1), (1, 1, 0, 1)], [(0, 0, 0)],
                  [(1, 1, 1, False)], max_iterations=max_iterations, directs=directs)


def test_unit_gain_loop():
    unit = np.eye(2)
    with raises_exactly(ValueError, "Zero-delay loop through instances 0, 1 has unit gain and no solution."):
        loop_pair(unit)
    assert loop_pair(unit, max_iterations=1).loops == [((0, 1), "lagged")]
    assert loop_pair(unit, max_iterations=0).plan["max_iterations"] == 1


def affine(inputs, outputs, *args):
    # y0 = x0, y1 = 0.5 x0 + 0.25j x1
    outputs[0] = inputs[0]
    outputs[1] = 0.5 * inputs[0] + 0.25j * inputs[1]


AFFINE = np.array([[1, 0], [0.5, 0.25j]])


@pytest.mark.parametrize("direct, solver", [(AFFINE, "linear"), (None, "newton")])
def test_affine_loop_solution(direct, solver):
    k = loop_pair(direct, body=affine)
    assert k.loops == [((0, 1), solver)]
    inputs, outputs = np.array([2.0, 0j]), np.zeros(2, complex)
    k.step(inputs, outputs, 0, True, False)
    # v = 0.5 e + 0.25j u, u = 0.25j v  =>  v = 0.5 e / (1 + 0.0625)
    assert outputs[1] == pytest.approx(1.0 / 1.0625, rel=1e-10)
    assert k.inconsistent is None and k.unconverged is None and k.failure is None
    loop = k.plan["schedule"][0][3]
    assert loop["affine"] == (solver == "linear") and loop["use_sparse"] is False
    assert loop["loop"] == ((1, 1, 0, 1), (0, 1, 1, 1)) and loop["members"] == (0, 1)


def test_direct_term_that_misses_is_inconsistent():
    k = loop_pair(np.array([[1, 0], [0.5, 0.2j]]), body=affine)
    with pytest.warns(RuntimeWarning, match=r"^Instance 0 missed the outputs its direct term predicted"):
        k.step(np.array([2.0, 0j]), np.zeros(2, complex), 0, True, False)
    assert k.inconsistent == 0
    k.reset()
    assert k.inconsistent is None


def bent(inputs, outputs, *args):
    outputs[0] = 0
    outputs[1] = inputs[0] + 0.5 * math.tanh(inputs[1].real)


def test_unconverged_newton_loop_warns_once_per_reset():
    k = _CircuitKernel([(bent, None, 2, None)] * 2, [], [(0, 1, 1, 1), (1, 1, 0, 1)], [(0, 0, 0)], [], 2, 0.0, 0.0, 2)
    assert k.loops == [((0, 1), "newton")]
    inputs, outputs = np.array([3.0, 0j]), np.zeros(2, complex)
    with pytest.warns(RuntimeWarning, match=r"^Zero-delay loop through instances 0, 1 did not converge"):
        k.step(inputs, outputs, 0, True, False)
    assert k.unconverged == (0, 1)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        k.step(inputs, outputs, 1, True, False)
    k.reset()
    assert k.unconverged is None
    with pytest.warns(RuntimeWarning):
        k.step(inputs, outputs, 0, True, False)


def test_newton_loop_with_native_instances_converges_and_warns_natively():
    def body(inputs, outputs):
        outputs[0] = 0
        outputs[1] = inputs[0] + 0.5 * math.tanh(inputs[1].real)
        return 0

    function, native = compiled(body, 2)
    instances = [(passing, native, 2, None)] * 2
    k = _CircuitKernel(instances, [], [(0, 1, 1, 1), (1, 1, 0, 1)], [(0, 0, 0)], [(1, 1, 1, False)], 2, 1e-13, 1e-12,
                       30)
    inputs, outputs = np.array([0.3, 0j]), np.zeros(2, complex)
    k.step(inputs, outputs, 0, True, False)
    v = outputs[1].real  # v = e + 0.5 tanh(u), u = 0.5 tanh(v)
    assert v == pytest.approx(0.3 + 0.5 * math.tanh(0.5 * math.tanh(v)), rel=1e-11) and k.unconverged is None
    strict = _CircuitKernel(instances, [], [(0, 1, 1, 1), (1, 1, 0, 1)], [(0, 0, 0)], [], 2, 0.0, 0.0, 2)
    with pytest.warns(RuntimeWarning, match="did not converge"):
        _native_step_call(strict._native_step, 2, np.array([3.0, 0j]), np.zeros(2, complex), 0, True, False)
    assert strict.unconverged == (0, 1)


def test_singular_newton_jacobian_is_a_solver_failure():
    k = loop_pair(None, body=through)
    assert k.loops == [((0, 1), "newton")]
    with raises_exactly(RuntimeError, "Newton update of the zero-delay loop through instances 0, 1 has a singular "
                                      "jacobian."):
        k.step(np.array([1.0, 0j]), np.zeros(2, complex), 0, True, False)
    assert k.failure == (None, -1) and k.failure_message.startswith("Newton update of the zero-delay loop")
    k.reset()
    assert k.failure is None and k.failure_message is None


def test_native_failure_and_lagged_loop():
    function, native = compiled(lambda inputs, outputs: 7, 1)
    k = kernel([(passing, native, 1, None)], externals=[(0, 0, 0)])
    with raises_exactly(RuntimeError, "Native step of instance 0 failed with code 7."):
        k.step(np.zeros(2, complex), np.zeros(2, complex), 0, True, False)
    assert k.failure == (0, 7)
    # A lagged loop sees the previous sample's committed value on its loop edge.
    k = loop_pair(None, max_iterations=1, body=through)
    outputs = np.zeros(2, complex)
    monitored = []
    for t in range(3):
        k.step(np.array([1.0, 0j]), outputs, t, True, False)
        monitored.append(outputs[1])
    assert monitored == [1, 2, 3]


def test_plan_delays_silence_and_attributes():
    calls = []

    def recorder(inputs, outputs, time_index, update_state, shutdown):
        calls.append((type(time_index), update_state, shutdown))
        outputs[:] = inputs[::-1]

    k = _CircuitKernel([(recorder, None, 2, [(0, 1, 0), (1, 0, 1)]), (passing, None, 2, None)], [(1, 0, 2j)],
                       [(0, 1, 1, 0)], [(0, 0, 0), (1, 1, 1), (2, 1, 0)], [(3, 0, 1, False)], 4, 0.0, 0.0, 5,
                       delays=[(0, 0, 2, 0)], activations=[(1, 1, [0]), (1, 0, [])], stateless=[1],
                       directs=[(1, np.array([[0, 1], [1, 0]]))])
    assert k.silent_outputs == [2]
    assert k.path_delays == {(0, 1): 2, (1, 1): 0, (2, 1): 0}
    assert k.activated_by == {2: []}
    plan = k.plan
    assert list(plan) == ["version", "num_keys", "max_iterations", "abs_tolerance", "rel_tolerance", "fuse",
                          "instances", "units", "schedule", "commit_pass", "members", "plain", "line_propagate",
                          "externals", "monitors"]
    first, second = plan["instances"]
    assert list(first) == ["size", "native", "mode_factors", "input_delays", "output_delays", "connections", "paths",
                           "silent", "direct", "stateless", "body_direct", "commit_pass"]
    assert first["input_delays"] == (2, 0) and first["output_delays"] == (0, 0) and second["input_delays"] is None
    assert first["paths"] == ((0, 1, 0), (1, 0, 1)) and second["paths"] is None
    assert second["silent"] == (True, False) and second["mode_factors"] == ((0, 2j),)
    assert second["direct"].shape == (4, 4) and second["body_direct"][0, 2] == 1
    assert plan["externals"] == ((0, 0, 0), (1, 1, 1), (2, 1, 0)) and plan["monitors"] == ((3, 0, 1, False),)
    assert k.applied == [] and k.runs == []  # Python instances are never fused
    inputs, outputs = np.array([1, 2, 3, 4], complex), np.zeros(4, complex)
    k.step(inputs, outputs, np.int64(0), True, True)
    assert calls == [(np.int64, True, True)]
    # Instance 0 swaps ports: its output 1 is key 0 behind a 2-sample input delay; instance 1 sees it times
    # its mode factor 2j on port 0 and gives it out on port 1 (no factor there).
    assert outputs[0] == 0 and outputs[1] == 0
    for t in (1, 2):
        k.step(inputs, outputs, t, True, False)
    assert outputs[1] == 2j and len(calls) == 3


NO_INSTANCE = [(passing, None, 2, None)]


@pytest.mark.parametrize("arguments, error, message", [
    (dict(externals=[(0, 0, 0)], num_keys=0), ValueError, "External index 0 out of range."),
    (dict(num_keys=-1), ValueError, "Argument 'num_keys' cannot be negative."),
    (dict(delays=None), TypeError, "Expected a sequence of tuples."),
    (dict(delays=[[0, 0, 1, 1]]), TypeError, "Expected a sequence of tuples."),
    (dict(delays=[(0, 0, -1, 0)]), ValueError, "Delays cannot be negative."),
    (dict(mode_factors=[(0, 2, 1.0)]), ValueError, "Instance port (0, 2) out of range."),
    (dict(connections=[(0, 1, 1, 0)]), ValueError, "Instance port (1, 0) out of range."),
    (dict(directs=[(0, np.zeros((3, 3)))]), TypeError, "Direct matrix of instance 0 must have shape (2, 2) or (4, 4)."),
    (dict(activations=[(0, 0, 5)]), TypeError, "Activation inputs must be a sequence."),
    (dict(activations=[(0, 0, [3])]), ValueError, "Instance port (0, 3) out of range."),
    (dict(stateless=5), TypeError, "Expected a sequence of instance indices."),
    (dict(stateless=[1]), ValueError, "Instance port (1, 0) out of range."),
    (dict(instances=[(5, None, 2, None)]), TypeError,
     "Argument 'instances' must hold (callable, native, size, paths) tuples."),
    (dict(instances=[(passing, None, -1, None)]), TypeError,
     "Argument 'instances' must hold (callable, native, size, paths) tuples."),
    (dict(instances=[(passing, None, 2, [(0, 2, 0)])]), ValueError, "Invalid path (0, 2, 0) for instance 0."),
    (dict(instances=[(passing, None, 2, [(0, 1, 0)])], directs=[(0, np.ones((2, 2)))]), ValueError,
     "Instance 0 declares a direct term from input 0 to output 0 without a zero-delay path."),
])
def test_constructor_messages(arguments, error, message):
    values = dict(instances=NO_INSTANCE, mode_factors=[], connections=[], externals=[], monitors=[], num_keys=2,
                  abs_tolerance=0.0, rel_tolerance=0.0, max_iterations=1)
    values.update(arguments)
    with raises_exactly(error, message):
        _CircuitKernel(**values)


def test_step_messages_and_uninitialized_object():
    k = kernel(NO_INSTANCE)
    with raises_exactly(TypeError, "step() takes exactly 5 arguments."):
        k.step(np.zeros(2, complex), np.zeros(2, complex), 0, True)
    with raises_exactly(TypeError, "Array 'inputs' must be complex (np.complex128). Use array.astype(complex)."):
        k.step(np.zeros(2), np.zeros(2, complex), 0, True, False)
    empty = _CircuitKernel.__new__(_CircuitKernel)
    with raises_exactly(RuntimeError, "Uninitialized _CircuitKernel."):
        empty.step(np.zeros(2, complex), np.zeros(2, complex), 0, True, False)
    assert empty.loops == [] and empty.plan is None and empty.schedule is None and empty.evaluations == 0
    assert empty.reset() is None and empty._native_step is None
    # A failed constructor call keeps the kernel in place.
    with pytest.raises(ValueError):
        k.__init__(NO_INSTANCE, [], [], [], [], -1, 0.0, 0.0, 1)
    assert k.plan["num_keys"] == 2
    assert type(k).__name__ == "_CircuitKernel" and extension._CircuitKernel is _CircuitKernel
