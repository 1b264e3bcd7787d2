"""Time steppers over long series: the built-in "filter" (4th-order Butterworth, direct form I) and
"differential" kernels run through TimeStepper.step against scipy.signal.lfilter and a numpy difference on
the same arrays, the per-sample native path against the Python step_single path, and the block path with
a block function compiled here from C (when a C compiler is found), and the circuit kernel: chains of native
"filter" instances (fused and not) stepped through the kernel's own native step bound to a stepper against
sequential scipy.signal.lfilter calls on whole arrays, the same chain of Python instances, two threads on
separate copies (beside the same copies in two processes, which share no memory, and the same measurement of a
plain C chain as long in time: the machine's own two-thread scaling), and an affine and a Newton two-instance
loop. Time-domain models: TimeDomainModel.step with 4 keys, 16 poles and 16 paths (half of them with
fractional delays) against scipy (a first-order-hold discretisation run through lfilter per pole and key,
numpy sums, shifts and Lagrange interpolation), and the same model with 1 against 4 active keys.

Times are processor times of the calling process (every peer here is single-threaded), the best of
--repeat calls; the stepper runs and their peers are called in turn. The "filter" run and lfilter are also
timed by the wall clock (best and median): lumora copies a long input array into its series on two threads.
Lumora's times include building the input TimeSeries and reading the output array back. Results must agree
with the peer before a time counts. A last check counts heap allocations (a malloc-counting library
preloaded into a fresh process) during runs of two lengths: the count must not grow with the samples.
"""

import argparse
import ctypes
import multiprocessing
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

# Idle BLAS worker threads spin and take cores from the loops timed here; neither peer uses them.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402
from scipy import signal  # noqa: E402


def best_time(function, repeat=3):
    """The best processor time of `repeat` calls of function() and the last call's result. Processor time,
    not wall time: on a machine shared with builds, a run of 0.1 s waits for a core longer than it runs."""
    best, result = float("inf"), None
    for _ in range(repeat):
        start = time.process_time()
        result = function()
        best = min(best, time.process_time() - start)
    return best, result


def best_times(functions, repeat=3, walls=None):
    """best_time of each function, their calls alternated so that every one sees the same moments of a shared
    machine: a list of (best processor time, last result). With a list `walls`, the wall times of each
    function's calls are appended to it as one list per function."""
    best, results = [float("inf")] * len(functions), [None] * len(functions)
    times = [[] for _ in functions]
    for _ in range(repeat):
        for k, function in enumerate(functions):
            start, clock = time.process_time(), time.perf_counter()
            results[k] = function()
            times[k].append(time.perf_counter() - clock)
            best[k] = min(best[k], time.process_time() - start)
    if walls is not None:
        walls.extend(times)
    return list(zip(best, results))


import lumora  # noqa: E402
from lumora import TimeSeries, TimeStepper  # noqa: E402
from lumora.extension import _CircuitKernel  # noqa: E402

TIME_STEP = 1e-12

BLOCK_FILTER_C = r"""
#include <stdint.h>
#include <string.h>
typedef struct { double re, im; } c128;
/* The "filter" kernel's mode 1 over a block: same slots, state committed for every sample. */
int64_t filter_block(c128* in, c128* out, int64_t count, int64_t first, uint8_t shutdown, void* context,
                     double* s, c128* cs, int64_t* failed) {
    const int64_t p = (int64_t)s[7], q = (int64_t)s[8];
    const double* b = s + 10;
    const double* a = b + p;
    double* xin = s + 10 + p + q;
    double* yout = xin + (p - 1);
    for (int64_t u = 0; u < count; u++) {
        const double x = in[2 * u].re;
        double y = b[0] * x;
        for (int64_t j = 1; j < p; j++) y += b[j] * xin[j - 1];
        for (int64_t k = 0; k < q; k++) y -= a[k] * yout[k];
        out[2 * u].re = 0; out[2 * u].im = 0;
        out[2 * u + 1].re = s[1] * y; out[2 * u + 1].im = 0;
        if (p > 1) { memmove(xin + 1, xin, sizeof(double) * (p - 2)); xin[0] = x; }
        if (q >= 1) { memmove(yout + 1, yout, sizeof(double) * (q - 1)); yout[0] = y; }
    }
    return 0;
}
"""

CHAIN_C = r"""
#include <stdint.h>
#include <stdlib.h>
/* `count` biquads in series over n samples in plain C: the machine's own two-thread scaling for the shape
   of the circuit kernel's chain (no state shared between calls). */
void chain_biquads(const double* x, double* y, int64_t n, int64_t count, const double* b, const double* a) {
    double* s = calloc((size_t)count * 4, sizeof(double));
    for (int64_t t = 0; t < n; t++) {
        double v = x[t];
        for (int64_t i = 0; i < count; i++) {
            double* h = s + 4 * i;
            const double w = b[0] * v + b[1] * h[0] + b[2] * h[1] - a[1] * h[2] - a[2] * h[3];
            h[1] = h[0]; h[0] = v; h[3] = h[2]; h[2] = w;
            v = w;
        }
        y[t] = v;
    }
    free(s);
}
"""

MALLOC_COUNTER_C = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
static unsigned long long calls;
static void* (*next_malloc)(size_t);
void* malloc(size_t size) {
    if (!next_malloc) next_malloc = (void* (*)(size_t))dlsym(RTLD_NEXT, "malloc");
    calls++;
    return next_malloc(size);
}
unsigned long long malloc_calls(void) { return calls; }
"""


def filter_state(b, a):
    p, q = len(b), len(a) - 1
    state = np.zeros(10 + p + q + (p - 1) + q)
    state[[0, 1, 7, 8]] = [1, 1, p, q]
    state[10:10 + p] = b
    state[10 + p:10 + p + q] = a[1:]
    return state


class Kernel(TimeStepper):
    def __init__(self, kernel, state):
        super().__init__(kernel=kernel)
        self.bind_native(kernel, ("x", "y"), state=np.array(state, dtype=float))


class BlockFilter(TimeStepper):
    """The filter through a compiled block function (the per-sample binding is not used)."""

    def __init__(self, address, state):
        super().__init__()
        self.keys = ("x", "y")
        self.address = address
        self.state = np.array(state, dtype=float)

    @property
    def _native_series(self):
        return (self.address, 0, self.state, None)


class PythonFilter(TimeStepper):
    """The same direct form I in Python."""

    def __init__(self, b, a):
        super().__init__()
        self.keys = ("x", "y")
        self.b, self.a = [float(v) for v in b], [float(v) for v in a[1:]]
        self.xs = [0.0] * (len(b) - 1)
        self.ys = [0.0] * len(self.a)

    def step_single(self, inputs, outputs, time_index, update_state, shutdown):
        x = inputs[0].real
        y = self.b[0] * x + sum(c * v for c, v in zip(self.b[1:], self.xs)) - sum(
            c * v for c, v in zip(self.a, self.ys))
        outputs[1] = y
        if update_state:
            self.xs = [x] + self.xs[:-1]
            self.ys = [y] + self.ys[:-1]


def lumora_run(stepper, x):
    """Series in, run, output array out."""
    stepper.reset()
    return stepper.step(TimeSeries({"x": x}, TIME_STEP), show_progress=False)["y"]


def compile_c(source, name, directory):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if not compiler:
        return None
    path = os.path.join(directory, name + ".c")
    with open(path, "w") as f:
        f.write(source)
    library = os.path.join(directory, name + ".so")
    subprocess.run([compiler, "-O2", "-shared", "-fPIC", path, "-o", library, "-ldl"], check=True)
    return library


def allocation_check(counter, samples):
    """Heap allocations during native runs of the given lengths, counted in a fresh process."""
    code = (
        "import ctypes, sys, numpy as np\n"
        f"sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})\n"
        "from time_domain import Kernel, filter_state\n"
        "from lumora import TimeSeries\n"
        "from scipy import signal\n"
        f"calls = ctypes.CDLL({counter!r}).malloc_calls\n"
        "calls.restype = ctypes.c_ulonglong\n"
        "b, a = signal.butter(4, 0.1)\n"
        "stepper = Kernel('filter', filter_state(b, a))\n"
        f"for n in {list(samples)!r}:\n"
        "    series = TimeSeries({'x': np.ones(n)}, 1e-12)\n"
        "    stepper.step(series, show_progress=False)\n"
        "    before = calls()\n"
        "    stepper.step(series, show_progress=False)\n"
        "    print(n, calls() - before)\n")
    env = dict(os.environ, LD_PRELOAD=counter)
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, check=True)
    return [tuple(int(v) for v in line.split()) for line in result.stdout.split("\n") if line]


# ---- circuit kernel ----

CHAIN_FILTER = signal.butter(2, 0.2)


class Chain:
    """`count` biquads in series: key 0 into the first, key 1 reads the last."""

    def __init__(self, count, fuse=True, python=False):
        b, a = CHAIN_FILTER
        instances, self.steppers = [], []
        for _ in range(count):
            stepper = PythonFilter(b, a) if python else Kernel("filter", filter_state(b, a))
            self.steppers.append(stepper)
            instances.append((stepper.step_single, None if python else stepper._native_step, 2, [(0, 1, 0)]))
        connections = [(k, 1, k + 1, 0) for k in range(count - 1)]
        self.kernel = _CircuitKernel(instances, [], connections, [(0, 0, 0)], [(1, count - 1, 1, True)], 2, 1e-12,
                                     1e-10, 10, fuse=fuse)

    def reset(self):
        """The kernel and its instances back to zero state."""
        self.kernel.reset()
        for stepper in self.steppers:
            if isinstance(stepper, PythonFilter):
                stepper.xs = [0.0] * len(stepper.xs)
                stepper.ys = [0.0] * len(stepper.ys)
            else:
                stepper.reset()


def kernel_stepper(kernel):
    """A stepper running a kernel's native step (the kernel stays alive through the tuple's context)."""
    address, context, _, _ = kernel._native_step
    stepper = TimeStepper()
    stepper.bind_native(address, ("x", "y"), context=context)
    return stepper


def chain_run(chain, stepper, x):
    chain.reset()
    return stepper.step(TimeSeries({"x": x}, TIME_STEP), show_progress=False)["y"]


def python_chain_run(kernel, x):
    inputs, outputs = np.zeros(2, complex), np.zeros(2, complex)
    y = np.zeros(len(x), complex)
    for t, value in enumerate(x):
        inputs[0] = value
        kernel.step(inputs, outputs, t, True, False)
        y[t] = outputs[1]
    return y


def run_threads(targets, cores=None):
    """Runs each target() in a thread of its own (pinned to cores[k] if given), all at once. Returns the wall
    time of the whole and, per target in order, (processor time, start, end) of its thread."""
    runs = [None] * len(targets)

    def timed(k):
        if cores is not None:
            os.sched_setaffinity(0, {cores[k]})
        start, clock = time.perf_counter(), time.thread_time()
        targets[k]()
        runs[k] = (time.thread_time() - clock, start, time.perf_counter())

    threads = [threading.Thread(target=timed, args=(k,)) for k in range(len(targets))]
    start = time.perf_counter()
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return time.perf_counter() - start, runs


def overlapped(runs):
    """Whether the threads of run_threads ran at once for 90 % of the longest one's wall time."""
    overlap = min(run[2] for run in runs) - max(run[1] for run in runs)
    return overlap >= 0.9 * max(run[2] - run[1] for run in runs)


def pair_walls(trials, repeat):
    """For each trial function (trial(count) runs `count` copies at once and returns the wall time and, per
    copy, (processor time, start, end)): the best wall time of one copy and of two at once, alternated over
    all trial functions so that every one sees the same moments of a shared machine; and the best processor
    time of one copy alone and of the slower of two in the trials where both ran at once, each on a core of its
    own (their runs overlap by 90 % and each ran 90 % of its wall time): what the copies cost each other, apart
    from waiting for cores (nan without such a trial)."""
    def on_core(run):
        return run[0] >= 0.9 * (run[2] - run[1])

    best = [[float("inf")] * 4 for _ in trials]
    for _ in range(repeat):
        for trial, values in zip(trials, best):
            wall, runs = trial(1)
            values[0] = min(values[0], wall)
            if on_core(runs[0]):
                values[2] = min(values[2], runs[0][0])
            wall, runs = trial(2)
            values[1] = min(values[1], wall)
            if all(on_core(run) for run in runs) and overlapped(runs):
                values[3] = min(values[3], max(run[0] for run in runs))
    return [tuple(v if v < float("inf") else float("nan") for v in values) for values in best]


def thread_walls(target, arguments, repeat):
    """pair_walls of one thread running target(*arguments[0]) and of two threads running it on arguments[0]
    and [1] (one thread also runs in a thread)."""
    return pair_walls([lambda count: run_threads([lambda k=k: target(*arguments[k]) for k in range(count)])],
                      repeat)[0]


def copy_process(connection, count, x):
    """A chain of `count` in a process of its own: sends its output, then runs it at each start time received
    (a perf_counter value: the clock is the system's) and sends (processor time, start, end), until None."""
    chain = Chain(count)
    stepper = kernel_stepper(chain.kernel)
    connection.send(chain_run(chain, stepper, x).real)
    while (start := connection.recv()) is not None:
        time.sleep(max(0.0, start - time.perf_counter() - 0.002))
        while time.perf_counter() < start:
            pass
        clock, begin = time.thread_time(), time.perf_counter()
        chain_run(chain, stepper, x)
        connection.send((time.thread_time() - clock, begin, time.perf_counter()))


class CopyProcesses:
    """Copies of a chain in processes of their own, started at one moment: the same work as the copies on
    threads of one process with nothing at all shared but the machine."""

    def __init__(self, count, x, processes=2):
        context = multiprocessing.get_context("spawn")
        self.connections, self.processes = [], []
        for _ in range(processes):
            mine, theirs = context.Pipe()
            process = context.Process(target=copy_process, args=(theirs, count, x), daemon=True)
            process.start()
            theirs.close()
            self.connections.append(mine)
            self.processes.append(process)
        self.outputs = [connection.recv() for connection in self.connections]

    def trial(self, count):
        start = time.perf_counter() + 0.02
        for connection in self.connections[:count]:
            connection.send(start)
        runs = [connection.recv() for connection in self.connections[:count]]
        return max(run[2] for run in runs) - start, runs

    def close(self):
        for connection, process in zip(self.connections, self.processes):
            connection.send(None)
            process.join()


def pinned_medians(first, second, control, trials):
    """Median processor time of first() on one core while second() runs on another, and while control() does,
    in alternated trials, counting only the trials where the two ran at once (nan without one): the machine's
    other load slows both alike, so their ratio is what second costs first beyond what any busy neighbour
    costs it."""
    cores = sorted(os.sched_getaffinity(0))[-2:]
    beside, apart = [], []
    for _ in range(trials):
        for neighbour, times in ((second, beside), (control, apart)):
            _, runs = run_threads([first, neighbour], cores)
            if overlapped(runs):
                times.append(runs[0][0])
    return tuple(float(np.median(times)) if times else float("nan") for times in (beside, apart))


def loop_pair(direct, body):
    """Two instances joined both ways through output 1 / input 1; key 0 drives instance 0."""
    directs = [(0, direct), (1, direct)] if direct is not None else []
    return _CircuitKernel([(body, None, 2, None)] * 2, [], [(0, 1, 1, 1), (1, 1, 0, 1)], [(0, 0, 0)],
                          [(1, 1, 1, False)], 2, 1e-10, 1e-10, 50, directs=directs)


def circuit_rows(samples, python_samples, repeat):
    rows = []
    x = np.random.default_rng(7).normal(size=samples)
    b, a = CHAIN_FILTER
    for count in (10, 100, 1000):
        def sequential():
            y = x
            for _ in range(count):
                y = signal.lfilter(b, a, y)
            return y

        peer, expected = best_time(sequential, repeat)
        for fuse in (True, False):
            circuit = Chain(count, fuse)
            stepper = kernel_stepper(circuit.kernel)
            ours, y = best_time(lambda: chain_run(circuit, stepper, x), repeat)
            assert np.allclose(y.real, expected, rtol=1e-9, atol=1e-12), "kernel chain disagrees with lfilter"
            rows.append((f"chain of {count} \"filter\", fuse {'on' if fuse else 'off'}", samples, count * samples,
                         ours, f"{count} x scipy.signal.lfilter", peer))
    # The same 1000-instance chain of Python instances on a short series.
    short = x[:python_samples]
    native, python = Chain(1000), Chain(1000, python=True)
    ours, y = best_time(lambda: (native.reset(), python_chain_run(native.kernel, short))[1], repeat)
    peer, y_python = best_time(lambda: (python.reset(), python_chain_run(python.kernel, short))[1], 1)
    assert np.allclose(y, y_python, rtol=1e-9, atol=1e-12), "native and Python chains disagree"
    rows.append(("chain of 1000 \"filter\" (kernel.step)", python_samples, 1000 * python_samples, ours,
                 "same chain of Python instances", peer))
    # Two threads on separate copies against one thread (wall time: the run loop releases the lock), with
    # three times the repeats: on a shared machine two threads seldom find two free cores at once.
    chains = [Chain(100) for _ in range(2)]
    copies = [(c, kernel_stepper(c.kernel)) for c in chains]
    # The same copies in two processes of their own, alternated with the threads' trials: what two copies
    # cost each other on this machine when they share no memory at all.
    processes = CopyProcesses(100, x)
    expected = chain_run(*copies[0], x).real
    assert all(np.array_equal(y, expected) for y in processes.outputs), "copies in processes disagree"

    def threads(count):
        return run_threads([lambda k=k: chain_run(*copies[k], x) for k in range(count)])

    try:
        walls = pair_walls([threads, processes.trial], 3 * repeat)
    finally:
        processes.close()
    for (single, double, alone, together), what, one in zip(walls, ("threads", "processes"), ("thread", "process")):
        rows.append((f"2 {what} x chain of 100 (wall)", samples, 2 * 100 * samples, double,
                     f"1 {one}, 1 chain (wall)", single))
        rows.append((f"2 {what} x chain of 100 (processor time of the slower, {what} at once)", samples,
                     100 * samples, together, f"1 {one} (processor time)", alone))
    single = walls[0][0]
    # The same two-thread measurement of a plain C chain (ctypes releases the lock), as long as one kernel
    # chain: what the machine gives over such a stretch when nothing at all is shared.
    with tempfile.TemporaryDirectory() as directory:
        library = compile_c(CHAIN_C, "chain", directory)
        if library:
            function = ctypes.CDLL(library).chain_biquads
            pointer = ctypes.POINTER(ctypes.c_double)
            function.argtypes = [pointer, pointer, ctypes.c_int64, ctypes.c_int64, pointer, pointer]
            coefficients = [np.ascontiguousarray(v, dtype=float) for v in CHAIN_FILTER]
            outputs = [np.zeros(samples) for _ in range(2)]

            def c_chain(y, count):
                function(x.ctypes.data_as(pointer), y.ctypes.data_as(pointer), samples, count,
                         *(v.ctypes.data_as(pointer) for v in coefficients))

            c_time, _ = best_time(lambda: c_chain(outputs[0], 100), repeat)
            y = chain_run(*copies[0], x)
            assert np.allclose(outputs[0], y.real, rtol=1e-9, atol=1e-12), "C chain disagrees with the kernel"
            count = max(100, round(100 * single / c_time))
            c_single, c_double, c_alone, c_together = thread_walls(c_chain, [(y, count) for y in outputs], 3 * repeat)
            rows.append((f"2 threads x C chain of {count} (wall)", samples, 2 * count * samples, c_double,
                         f"1 thread, 1 C chain of {count} (wall)", c_single))
            rows.append((f"2 threads x C chain of {count} (processor time of the slower, threads at once)", samples,
                         count * samples, c_together, "1 thread (processor time)", c_alone))
            if len(os.sched_getaffinity(0)) >= 2:
                beside, apart = pinned_medians(lambda: chain_run(*copies[0], x), lambda: chain_run(*copies[1], x),
                                               lambda: c_chain(outputs[1], count), 3 * repeat)
                rows.append(("chain of 100 beside the other copy, 2 cores pinned (median processor time)", samples,
                             100 * samples, beside, f"beside the C chain of {count}", apart))
    # Loops: affine (factorized once) and Newton (finite differences), Python instances.
    def affine(inputs, outputs, *args):
        outputs[0] = inputs[0]
        outputs[1] = 0.5 * inputs[0] + 0.25j * inputs[1]

    def bent(inputs, outputs, *args):
        outputs[0] = 0
        outputs[1] = inputs[0] + 0.5 * np.tanh(inputs[1].real)

    loop_x = x[:python_samples]
    for name, kernel in (("affine loop of 2", loop_pair(np.array([[1, 0], [0.5, 0.25j]]), affine)),
                         ("Newton loop of 2", loop_pair(None, bent))):
        ours, y = best_time(lambda: (kernel.reset(), python_chain_run(kernel, loop_x))[1], repeat)
        assert kernel.unconverged is None
        rows.append((name + " (kernel.step)", python_samples, kernel.evaluations, ours, "-", float("nan")))
    return rows


# ---- time-domain models ----

def model_matrix(seed=2):
    """4 keys, 16 poles (8 conjugate pairs), 16 elements, half of them delayed by a fraction of a step."""
    from lumora import PoleResidueMatrix
    rng = np.random.default_rng(seed)
    pairs = -rng.uniform(1e10, 1e11, 8) + 1j * rng.uniform(1e10, 5e11, 8)
    poles = np.concatenate([pairs, pairs.conjugate()])
    keys = [f"P{k}" for k in range(4)]
    residues, delays = {}, {}
    for n, (i, o) in enumerate((i, o) for i in keys for o in keys):
        r = (rng.normal(size=8) + 1j * rng.normal(size=8)) * 1e10
        residues[(i, o)] = list(np.concatenate([r, r.conjugate()])) + [0.05]
        if n % 2:
            delays[(i, o)] = (n + 0.37) * TIME_STEP
    return PoleResidueMatrix(poles, residues, delays=delays), keys


def model_reference(matrix, inputs, dt):
    """The model by scipy on whole arrays: per pole and key, lfilter of the first-order-hold recursion."""
    h = matrix.frequency_scaling
    filters = []
    for p in matrix.poles:
        A, B = np.array([[p * 2 * np.pi / h]]), np.array([[2 * np.pi / h]])
        Ad, Bd, Cd, Dd, _ = signal.cont2discrete((A, B, np.eye(1), np.zeros((1, 1))), dt, method="foh")
        filters.append(([Dd[0, 0], Cd[0, 0] * Bd[0, 0] - Dd[0, 0] * Ad[0, 0]], [1, -Ad[0, 0]]))
    states = {k: [signal.lfilter(b, a, u) for b, a in filters] for k, u in inputs.items()}
    outputs = {}
    for (i, o), r in matrix.residues.items():
        if i not in inputs:
            continue
        y = r[-1] * inputs[i]
        for rn, s in zip(r[:-1], states[i]):
            y = y + rn * s
        d = matrix.delays.get((i, o), 0.0) / dt
        steps, fraction = int(np.floor(d)), d - np.floor(d)
        if fraction < 1e-9:
            delayed = np.concatenate([np.zeros(steps, complex), y[:len(y) - steps]])
        else:
            t = fraction + 1
            weights = [np.prod([(t - m) / (j - m) for m in range(4) if m != j]) for j in range(4)]
            delayed = np.zeros_like(y)
            for j, w in enumerate(weights):
                shift = steps - 1 + j
                delayed[shift:] += w * y[:len(y) - shift]
        outputs[o] = outputs.get(o, 0) + delayed
    return outputs


def model_rows(samples, repeat):
    from lumora import TimeDomainModel
    matrix, keys = model_matrix()
    model = TimeDomainModel(matrix, TIME_STEP)
    rng = np.random.default_rng(4)
    inputs = {k: rng.normal(size=samples) + 1j * rng.normal(size=samples) for k in keys}

    def ours(values):
        model.reset()
        series = model.step(TimeSeries(values, TIME_STEP), show_progress=False)
        return {k: series[k] for k in keys}

    rows = []
    four, y = best_time(lambda: ours(inputs), repeat)
    peer, expected = best_time(lambda: model_reference(matrix, inputs, TIME_STEP), max(1, repeat // 2))
    scale = max(np.abs(v).max() for v in expected.values())
    for k in keys:
        assert np.allclose(y[k], expected[k], rtol=0, atol=1e-9 * scale), f"model disagrees with scipy on {k}"
    rows.append(("TimeDomainModel.step, 4 active keys", samples, four, "scipy lfilter per pole and key", peer))
    one_input = {keys[0]: inputs[keys[0]]}
    one, y = best_time(lambda: ours(one_input), repeat)
    peer_one, expected = best_time(lambda: model_reference(matrix, one_input, TIME_STEP), max(1, repeat // 2))
    for k in keys:
        assert np.allclose(y[k], expected.get(k, 0), rtol=0, atol=1e-9 * scale), f"1-key run disagrees on {k}"
    rows.append(("TimeDomainModel.step, 1 active key", samples, one, "scipy lfilter per pole and key", peer_one))
    rows.append(("TimeDomainModel.step, 1 active key", samples, one, "same model, 4 active keys", four))
    return rows


def print_model_rows(rows):
    print()
    print("| model run | samples | lumora (s) | samples/s | peer | peer (s) | ratio lumora/peer |")
    print("|---|---:|---:|---:|---|---:|---:|")
    for name, samples, ours, peer_name, peer in rows:
        print(f"| {name} | {samples} | {ours:.4f} | {samples / ours:.3g} | {peer_name} | {peer:.4f} | "
              f"{ours / peer:.3f} |")


def print_circuit_rows(rows):
    print()
    print("| circuit run | samples | instance evaluations | lumora (s) | evaluations/s | peer | peer (s) | "
          "ratio lumora/peer |")
    print("|---|---:|---:|---:|---:|---|---:|---:|")
    for name, samples, evaluations, ours, peer_name, peer in rows:
        print(f"| {name} | {samples} | {evaluations} | {ours:.4f} | {evaluations / ours:.3g} | {peer_name} | "
              f"{peer:.4f} | {ours / peer:.3f} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--samples", type=int, default=10**6)
    parser.add_argument("--python-samples", type=int, default=10**4)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--circuit-samples", type=int, default=10**5)
    parser.add_argument("--circuit-only", action="store_true")
    parser.add_argument("--model-only", action="store_true")
    parser.add_argument("--steppers-only", action="store_true", help="only the stepper runs (first table)")
    args = parser.parse_args()
    if args.model_only:
        print_model_rows(model_rows(args.samples, args.repeat))
        return
    if args.circuit_only:
        print_circuit_rows(circuit_rows(args.circuit_samples, 1000, args.repeat))
        return

    rng = np.random.default_rng(1)
    x = rng.normal(size=args.samples)
    b, a = signal.butter(4, 0.1)
    rows = []

    def row(name, ours, peer_name, peer, samples):
        rows.append((name, samples, ours, peer_name, peer))

    # "filter" against lfilter.
    stepper = Kernel("filter", filter_state(b, a))
    walls = []
    (ours, y), (lfilter_time, filtered) = best_times(
        [lambda: lumora_run(stepper, x), lambda: signal.lfilter(b, a, x)], args.repeat, walls)
    assert np.allclose(y.real, filtered, rtol=1e-9, atol=1e-12), "filter disagrees with lfilter"
    row('"filter" order 4, native step', ours, "scipy.signal.lfilter", lfilter_time, args.samples)
    # Where the time goes: the input series, the run, the output row.
    series = TimeSeries({"x": x}, TIME_STEP)
    build, _ = best_time(lambda: TimeSeries({"x": x}, TIME_STEP), args.repeat)
    run, result = best_time(lambda: (stepper.reset(), stepper.step(series, show_progress=False))[1], args.repeat)
    read, _ = best_time(lambda: result["y"], args.repeat)
    breakdown = f"input series {build * 1e3:.1f} ms, run {run * 1e3:.1f} ms, output row {read * 1e3:.1f} ms"
    # A long input series is copied by two threads: the time a caller waits is the wall time.
    ours_wall, lfilter_wall = (np.array(w) for w in walls)
    wall_line = (f"wall times of the same calls: lumora best {ours_wall.min() * 1e3:.2f} ms, median "
                 f"{np.median(ours_wall) * 1e3:.2f} ms; lfilter best {lfilter_wall.min() * 1e3:.2f} ms, median "
                 f"{np.median(lfilter_wall) * 1e3:.2f} ms; ratio of bests {ours_wall.min() / lfilter_wall.min():.3f}, "
                 f"median of the ratios of calls in turn {np.median(ours_wall / lfilter_wall):.3f}")

    # "differential" against a numpy difference.
    differential = Kernel("differential", (1.0, 1.0, 0.0, 0.0))
    (ours, y), (peer, reference) = best_times(
        [lambda: lumora_run(differential, x), lambda: x - np.concatenate(([0.0], x[:-1]))], args.repeat)
    assert np.array_equal(y.real, reference), "differential disagrees with numpy"
    row('"differential", native step', ours, "numpy difference", peer, args.samples)

    with tempfile.TemporaryDirectory() as directory:
        library = compile_c(BLOCK_FILTER_C, "filter_block", directory)
        if library:
            function = ctypes.CDLL(library).filter_block
            address = ctypes.cast(function, ctypes.c_void_p).value
            block = BlockFilter(address, filter_state(b, a))

            def block_run():
                block.state[:] = filter_state(b, a)
                return block.step(TimeSeries({"x": x}, TIME_STEP), show_progress=False)["y"]

            ours, y = best_time(block_run, args.repeat)
            assert np.allclose(y.real, filtered, rtol=1e-9, atol=1e-12), "block filter disagrees with lfilter"
            row('"filter" order 4, block native (C)', ours, "scipy.signal.lfilter", lfilter_time, args.samples)

        # Native against the Python path on the same short series.
        short = x[:args.python_samples]
        native, y_native = best_time(lambda: lumora_run(stepper, short), args.repeat)
        python_stepper = PythonFilter(b, a)

        def python_run():
            python_stepper.xs = [0.0] * 4
            python_stepper.ys = [0.0] * 4
            return python_stepper.step(TimeSeries({"x": short}, TIME_STEP), show_progress=False)["y"]

        python, y_python = best_time(python_run, 2)
        assert np.allclose(y_native, y_python, rtol=1e-9, atol=1e-12), "native and Python paths disagree"
        row('"filter" order 4, native step', native, "Python step_single", python, args.python_samples)

        counter = compile_c(MALLOC_COUNTER_C, "malloc_counter", directory)
        allocations = allocation_check(counter, (10**4, 10**5)) if counter else None

    print("| run | samples | lumora (s) | samples/s | peer | peer (s) | ratio lumora/peer |")
    print("|---|---:|---:|---:|---|---:|---:|")
    for name, samples, ours, peer_name, peer in rows:
        print(f"| {name} | {samples} | {ours:.4f} | {samples / ours:.3g} | {peer_name} | {peer:.4f} | "
              f"{ours / peer:.3f} |")
    print()
    print(f'"filter" order 4 on {args.samples} samples: {breakdown}; {wall_line}.')
    if allocations:
        print()
        print("| native run of the filter | heap allocations in the run |")
        print("|---:|---:|")
        for samples, count in allocations:
            print(f"| {samples} samples | {count} |")
        assert allocations[-1][1] - allocations[0][1] < 100, "allocations grow with the number of samples"
    if args.steppers_only:
        return
    print_circuit_rows(circuit_rows(args.circuit_samples, 1000, args.repeat))
    print_model_rows(model_rows(args.samples, args.repeat))


if __name__ == "__main__":
    main()
