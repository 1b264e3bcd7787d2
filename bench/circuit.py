"""Times lumora's network matrices against peer libraries on the same inputs, in the same run; the peers'
results must agree with lumora's before their times count.

    python3 bench/circuit.py [--quick] [section ...]

Sections: touchstone (reading and writing Touchstone files against scikit-rf), interpolator (evaluation
against numpy.interp and scipy's CubicSpline), connect (joining instance S matrices against SAX and
scikit-rf), conversions (S to Z and Z to S against scikit-rf and batched numpy.linalg.solve), mna (MNA to S
against batched numpy.linalg.solve, and MNA assembly), monte_carlo (the Monte Carlo driver against a Python
loop making the same calls), reference_update (a technology update chained through a parametric hierarchy
against a Python loop making the same update calls), netlist (connectivity extraction against KLayout's LayoutToNetlist, the cache hit,
and the netlist of a chain of two-port instances)."""

import argparse
import os
import subprocess
import sys
import tempfile
import time

import numpy

import lumora as lm
from timing import best_time

try:
    import skrf
except ImportError:  # the table then shows lumora alone
    skrf = None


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


def two_port_arrays(instances, count, seed):
    """Reciprocal two-ports with transmissions near 0.97 and small reflections: (instance, f, out, in)."""
    rng = numpy.random.default_rng(seed)
    frequencies = numpy.linspace(0, 1, count)
    phase = rng.uniform(0, 6.3, (instances, 1)) + rng.uniform(1, 30, (instances, 1)) * frequencies
    s = numpy.empty((instances, count, 2, 2), dtype=complex)
    s[:, :, 1, 0] = s[:, :, 0, 1] = 0.97 * numpy.exp(1j * phase)
    s[:, :, 0, 0] = 0.05 * numpy.exp(2j * phase)
    s[:, :, 1, 1] = -0.04 * numpy.exp(-1j * phase)
    return s


def chain_dict(s):
    return {((k, a), (k, b)): s[k, :, j, i] for k in range(s.shape[0])
            for i, a in enumerate(("in@0", "out@0")) for j, b in enumerate(("in@0", "out@0"))}


def join_chain(s):
    """_connect_s_matrices of a chain, building its input dict included; the (f, 2, 2) result."""
    from lumora.extension import _connect_s_matrices

    n = s.shape[0]
    result = _connect_s_matrices(chain_dict(s), [((k, "out", 1), (k + 1, "in", 1)) for k in range(n - 1)], n)
    ends = [(0, "in@0"), (n - 1, "out@0")]
    return numpy.stack([numpy.stack([result[a, b] for a in ends], axis=-1) for b in ends], axis=-2)


def mesh_couplers(modes, count, seed):
    """A rectangular mesh of 2x2 couplers (2 per interferometer): per instance the waveguide pair and its
    (f, 2, 2) forward transmission, out by in."""
    rng = numpy.random.default_rng(seed)
    frequencies = numpy.linspace(0, 1, count)
    couplers = []
    for column in range(2 * modes):
        first = (column // 2) % 2
        for k in range(first, modes - 1, 2):
            phase = rng.uniform(0, 6.3) + rng.uniform(1, 10) * frequencies
            t = numpy.empty((count, 2, 2), dtype=complex)
            t[:, 0, 0] = numpy.exp(1j * phase) * 0.7071
            t[:, 0, 1] = t[:, 1, 0] = 0.7071j
            t[:, 1, 1] = 0.7071
            t[:, 1, 0] *= numpy.exp(1j * phase)
            couplers.append((k, t))
    return couplers


def join_mesh(modes, couplers):
    """_connect_s_matrices of the mesh (dict included): the (f, out, in) transmission between the mesh ends."""
    from lumora.extension import _connect_s_matrices

    s_dict = {}
    connections = []
    open_end = [None] * modes
    first_end = [None] * modes
    for index, (k, t) in enumerate(couplers):
        names_in, names_out = ("in0@0", "in1@0"), ("out0@0", "out1@0")
        for i in range(2):
            for j in range(2):
                s_dict[(index, names_in[i]), (index, names_out[j])] = t[:, j, i]
                s_dict[(index, names_out[j]), (index, names_in[i])] = t[:, j, i]
        for i, guide in enumerate((k, k + 1)):
            if open_end[guide] is None:
                first_end[guide] = (index, names_in[i])
            else:
                connections.append(((*open_end[guide], 1), (index, names_in[i][:3], 1)))
            open_end[guide] = (index, names_out[i][:4])
    result = _connect_s_matrices(s_dict, connections, len(couplers))
    last_end = [(index, port + "@0") for index, port in open_end]
    return numpy.stack([numpy.stack([result[a, b] for a in first_end], axis=-1) for b in last_end], axis=-2)


def sax_mesh(modes, couplers):
    """The SAX netlist and input settings of the mesh."""
    instances, connections, ports = {}, {}, {}
    open_end = [None] * modes
    settings = {}
    for index, (k, t) in enumerate(couplers):
        name = f"c{index}"
        instances[name] = "coupler"
        settings[name] = {"t00": t[:, 0, 0], "t01": t[:, 0, 1], "t10": t[:, 1, 0], "t11": t[:, 1, 1]}
        for i, guide in enumerate((k, k + 1)):
            if open_end[guide] is None:
                ports[f"in{guide}"] = f"{name},in{i}"
            else:
                connections[open_end[guide]] = f"{name},in{i}"
            open_end[guide] = f"{name},out{i}"
    for guide, end in enumerate(open_end):
        ports[f"out{guide}"] = end
    return {"instances": instances, "connections": connections, "ports": ports}, settings


def coupler_model(t00=0.0, t01=0.0, t10=0.0, t11=0.0):
    forward = {("in0", "out0"): t00, ("in1", "out0"): t01, ("in0", "out1"): t10, ("in1", "out1"): t11}
    return {**forward, **{(b, a): value for (a, b), value in forward.items()}}


def two_port_model(s11=0.0, s21=0.0, s12=0.0, s22=0.0):
    return {("in", "in"): s11, ("in", "out"): s12, ("out", "in"): s21, ("out", "out"): s22}


CHAIN_MEMORY_SCRIPT = """
import sys
import numpy
sys.path.insert(0, sys.argv[3])
import circuit
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) * 1024
s = circuit.two_port_arrays(int(sys.argv[1]), int(sys.argv[2]), 5)
s_dict = circuit.chain_dict(s)
connections = [((k, "out", 1), (k + 1, "in", 1)) for k in range(s.shape[0] - 1)]
from lumora.extension import _connect_s_matrices
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status("VmRSS:")
_connect_s_matrices(s_dict, connections, s.shape[0])
print(status("VmHWM:") - before, s.nbytes)
"""


def connect(quick):
    try:
        import jax
        import sax

        jax.config.update("jax_enable_x64", True)
    except ImportError:
        sax = None
    peers = [f"sax {sax.__version__}" if sax else "sax (not installed)",
             f"scikit-rf {skrf.__version__}" if skrf else "scikit-rf (not installed)"]
    table = Table(" / ".join(peers))
    table.header()
    count = 100 if quick else 1000
    repeat = 1 if quick else 3

    s = two_port_arrays(100, count, 1)
    ours, result = best_time(lambda: join_chain(s), repeat)
    if sax:
        netlist = {"instances": {f"i{k}": "twoport" for k in range(100)},
                   "connections": {f"i{k},out": f"i{k + 1},in" for k in range(99)},
                   "ports": {"in": "i0,in", "out": "i99,out"}}

        def sax_settings():
            return {f"i{k}": {"s11": s[k, :, 0, 0], "s21": s[k, :, 1, 0], "s12": s[k, :, 0, 1],
                              "s22": s[k, :, 1, 1]} for k in range(100)}

        def sax_first():
            function, _ = sax.circuit(netlist, {"twoport": two_port_model})
            compiled = jax.jit(function)
            answer = compiled(**sax_settings())
            return compiled, answer

        first, (compiled, answer) = best_time(sax_first, 1)
        numpy.testing.assert_allclose(answer["out", "in"], result[:, 1, 0], rtol=1e-9)
        numpy.testing.assert_allclose(answer["in", "in"], result[:, 0, 0], rtol=1e-9, atol=1e-12)
        table.add(f"chain of 100 two-ports, {count} frequencies (SAX first call)", ours, first)
        called, answer = best_time(lambda: jax.block_until_ready(compiled(**sax_settings())), repeat)
        numpy.testing.assert_allclose(answer["out", "in"], result[:, 1, 0], rtol=1e-9)
        table.add(f"chain of 100 two-ports, {count} frequencies (SAX compiled call)", ours, called)
    if skrf:
        frequency = skrf.Frequency.from_f(numpy.arange(1, count + 1), unit="ghz")
        networks = [skrf.Network(frequency=frequency, s=s[k], z0=50, name=f"n{k}") for k in range(100)]

        def looped():
            joined = networks[0]
            for network in networks[1:]:
                joined = skrf.network.cascade(joined, network)
            return joined.s

        theirs, answer = best_time(looped, repeat)
        numpy.testing.assert_allclose(answer, result, rtol=1e-9, atol=1e-12)
        table.add(f"chain of 100 two-ports, {count} frequencies (scikit-rf looped cascade)", ours, theirs)
        # The peer's circuit solver holds dense matrices over all instance ports per frequency: 10 frequencies.
        few = s[:, :10]
        ours_few, result_few = best_time(lambda: join_chain(few), repeat)
        frequency = skrf.Frequency.from_f(numpy.arange(1, 11), unit="ghz")
        networks = [skrf.Network(frequency=frequency, s=few[k], z0=50, name=f"n{k}") for k in range(100)]
        port_in = skrf.circuit.Circuit.Port(frequency, "in", z0=50)
        port_out = skrf.circuit.Circuit.Port(frequency, "out", z0=50)
        connections = [[(port_in, 0), (networks[0], 0)], [(networks[-1], 1), (port_out, 0)]]
        connections += [[(networks[k], 1), (networks[k + 1], 0)] for k in range(99)]
        theirs, answer = best_time(lambda: skrf.circuit.Circuit(connections).s_external, 1)
        numpy.testing.assert_allclose(answer, result_few, rtol=1e-7, atol=1e-10)
        table.add("chain of 100 two-ports, 10 frequencies (scikit-rf Circuit)", ours_few, theirs)

    couplers = mesh_couplers(16, count, 2)
    ours, result = best_time(lambda: join_mesh(16, couplers), repeat)
    if sax:
        netlist, settings = sax_mesh(16, couplers)

        def sax_first():
            function, _ = sax.circuit(netlist, {"coupler": coupler_model})
            compiled = jax.jit(function)
            return compiled, compiled(**settings)

        first, (compiled, answer) = best_time(sax_first, 1)
        expected = numpy.stack([numpy.stack([answer[f"in{a}", f"out{b}"] for a in range(16)], axis=-1)
                                for b in range(16)], axis=-2)
        numpy.testing.assert_allclose(expected, result, rtol=1e-9, atol=1e-12)
        table.add(f"16-mode rectangular mesh, {len(couplers)} couplers, {count} frequencies (SAX first call)", ours, first)
        called, _ = best_time(lambda: jax.block_until_ready(compiled(**settings)), repeat)
        table.add(f"16-mode rectangular mesh, {len(couplers)} couplers, {count} frequencies (SAX compiled call)", ours, called)

    notes = []
    for instances in (1000, 10000):
        s = two_port_arrays(instances, 100, 3)
        ours, _ = best_time(lambda: join_chain(s), repeat)
        table.add(f"chain of {instances} two-ports, 100 frequencies (growth)", ours, None)
        script = CHAIN_MEMORY_SCRIPT
        output = subprocess.run([sys.executable, "-c", script, str(instances), "100", os.path.dirname(__file__)],
                                capture_output=True, text=True, check=True)
        grown, size = (int(x) for x in output.stdout.split())
        notes.append(f"chain of {instances}, 100 frequencies: peak memory growth while joining {grown / 1e6:.1f} MB "
                     f"(input arrays {size / 1e6:.1f} MB)")
    print()
    for note in notes:
        print(note)


def conversions(quick):
    peer = f"scikit-rf {skrf.__version__} / numpy {numpy.__version__}" if skrf else f"numpy {numpy.__version__}"
    table = Table(peer)
    table.header()
    repeat = 1 if quick else 3
    cases = [(16, 10000), (64, 1000)] if not quick else [(16, 1000), (64, 100)]
    for ports, count in cases:
        rng = numpy.random.default_rng(ports)
        s = (rng.normal(size=(count, ports, ports)) + 1j * rng.normal(size=(count, ports, ports))) / (3 * ports)
        names = [f"P{i}" for i in range(ports)]
        frequencies = numpy.linspace(1e9, 1e11, count)
        matrix = lm.SMatrix(frequencies, {(f"{b}@0", f"{a}@0"): s[:, i, j] for i, a in enumerate(names)
                                          for j, b in enumerate(names)})
        ours, z_matrix = best_time(lambda: lm.s_to_z_matrix(matrix), repeat)
        z = numpy.stack([numpy.stack([z_matrix[a, b] for b in names], axis=-1) for a in names], axis=-2)
        identity = numpy.eye(ports)
        theirs, expected = best_time(lambda: 50 * numpy.linalg.solve(identity - s, identity + s), repeat)
        numpy.testing.assert_allclose(z, expected, rtol=1e-9, atol=1e-9)
        table.add(f"s_to_z_matrix, {ports} ports, {count} frequencies (numpy.linalg.solve)", ours, theirs)
        if skrf:
            theirs, expected = best_time(lambda: skrf.network.s2z(s, 50), repeat)
            numpy.testing.assert_allclose(z, expected, rtol=1e-9, atol=1e-9)
            table.add(f"s_to_z_matrix, {ports} ports, {count} frequencies (scikit-rf s2z)", ours, theirs)

        ours, s_matrix = best_time(lambda: lm.z_to_s_matrix(z_matrix), repeat)
        back = numpy.stack([numpy.stack([s_matrix[f"{b}@0", f"{a}@0"] for b in names], axis=-1) for a in names],
                           axis=-2)
        numpy.testing.assert_allclose(back, s, rtol=1e-8, atol=1e-10)
        theirs, _ = best_time(lambda: numpy.linalg.solve(z + 50 * identity, z - 50 * identity), repeat)
        table.add(f"z_to_s_matrix, {ports} ports, {count} frequencies (numpy.linalg.solve)", ours, theirs)
        if skrf:
            theirs, expected = best_time(lambda: skrf.network.z2s(z, 50), repeat)
            numpy.testing.assert_allclose(back, expected, rtol=1e-8, atol=1e-10)
            table.add(f"z_to_s_matrix, {ports} ports, {count} frequencies (scikit-rf z2s)", ours, theirs)


def rc_ladder(nodes, count):
    """MNA elements of a ladder of 10-ohm resistors with 1 pF to ground at every node, and the dense
    augmented systems (f, n, n) with 50-ohm ports at both ends."""
    frequencies = numpy.linspace(1e8, 1e10, count)
    names = [f"n{i:04d}" for i in range(nodes)]
    shunt = 2j * numpy.pi * frequencies * 1e-12
    g = numpy.full(count, 0.1, dtype=complex)
    elements = {}

    def add(u, v, values):
        elements[u, v] = elements.get((u, v), 0) + values

    a = numpy.zeros((count, nodes, nodes), dtype=complex)
    for i in range(nodes):
        add(names[i], names[i], shunt)
        a[:, i, i] += shunt
        if i + 1 < nodes:
            for u, v, sign in ((i, i, 1), (i + 1, i + 1, 1), (i, i + 1, -1), (i + 1, i, -1)):
                add(names[u], names[v], sign * g)
                a[:, u, v] += sign * g
    a[:, 0, 0] += 1 / 50
    a[:, -1, -1] += 1 / 50
    b = numpy.zeros((nodes, 2), dtype=complex)
    b[0, 0] = b[-1, 1] = 2 * numpy.sqrt(50) / 50
    return lm.MNAMatrix(frequencies, elements), a, b


def mna(quick):
    from lumora.extension import _assemble_mna, _mna_to_s

    table = Table(f"numpy {numpy.__version__}")
    table.header()
    repeat = 1 if quick else 3
    count = 100 if quick else 1000
    for nodes in (50, 200, 500):
        matrix, a, b = rc_ladder(nodes, count)
        port_map = {"P1": ("n0000", 50), "P2": (f"n{nodes - 1:04d}", 50)}
        ours, s = best_time(lambda: _mna_to_s(matrix, port_map), repeat)

        def batched():
            x = numpy.linalg.solve(a, b)
            return x[:, [0, -1], :] / numpy.sqrt(50) - numpy.eye(2)

        theirs, expected = best_time(batched, repeat)
        result = numpy.stack([numpy.stack([s[f"{i}@0", f"{o}@0"] for i in ("P1", "P2")], axis=-1)
                              for o in ("P1", "P2")], axis=-2)
        numpy.testing.assert_allclose(result, expected, rtol=1e-8, atol=1e-12)
        table.add(f"_mna_to_s, RC ladder of {nodes} nodes, {count} frequencies (batched numpy.linalg.solve)",
                  ours, theirs)
    # Assembly of 1000 resistors in a chain, each its own MNA matrix.
    instances = 1000
    resistor = lm.MNAMatrix(numpy.linspace(1e8, 1e10, count),
                            {("a", "a"): [0.1] * count, ("b", "b"): [0.1] * count, ("a", "b"): [-0.1] * count,
                             ("b", "a"): [-0.1] * count})
    matrices = [resistor] * instances
    connections = [[(i, "b"), (i + 1, "a")] for i in range(instances - 1)]
    connections += [[(0, "a"), (None, "in")], [(instances - 1, "b"), (None, "out")]]
    ours, (assembled, _) = best_time(lambda: _assemble_mna(matrices, connections), repeat)
    assert len(assembled.terminals) == instances + 1
    table.add(f"_assemble_mna, {instances} resistors, {count} frequencies", ours, None)


def monte_carlo(quick):
    """The driver against a plain Python loop making the same set_by_cdf, update and Model.s_matrix calls."""
    from lumora.monte_carlo import RandomVariable, s_matrix

    samples, count = (100, 100) if quick else (1000, 1000)
    frequencies = numpy.linspace(1.9e14, 2e14, count)

    class TwoPort(lm.Model):
        def __init__(self, loss=0.1):
            super().__init__(loss=loss)

        def start(self, component, frequencies, **kwargs):
            t = numpy.full(len(frequencies), 1 - self.parametric_kwargs["loss"])
            return lm.SMatrix(frequencies, {("A@0", "B@0"): t, ("B@0", "A@0"): t})

    technology = lm.basic_technology()
    technology.random_variables = []
    model = TwoPort()
    component = lm.Component("MC", technology)
    component.add_model(model, "m")
    variable = RandomVariable("loss", model, value_range=(0.0, 0.2))

    def driver():
        return s_matrix(component, frequencies, variable, show_progress=False, random_samples=samples,
                        random_seed=1)

    def loop():
        results = []
        for i in range(samples):
            variable.set_by_cdf((i + 0.5) / samples)
            model.update(loss=variable.value)
            results.append(model.s_matrix(component, frequencies, show_progress=False))
        model.update(loss=0.1)
        return results

    table = Table("Python loop")
    table.header()
    ours, (variables, rows) = best_time(driver, 1 if quick else 3)
    theirs, reference = best_time(loop, 1 if quick else 3)
    assert len(rows) == len(reference) == samples and variables == [variable]
    assert all(numpy.allclose(row[1].elements[("A@0", "B@0")], 1 - row[0]) for row in rows)
    assert all(numpy.allclose(s.elements[("A@0", "B@0")], 1 - 0.2 * (i + 0.5) / samples)
               for i, s in enumerate(reference))
    assert model.parametric_kwargs == {"loss": 0.1}
    table.add(f"monte_carlo.s_matrix, {samples} samples, {count} frequencies", ours, theirs)

    # The poll period is the floor of runners that are not done at once.
    class Delayed(TwoPort):
        def start(self, component, frequencies, **kwargs):
            result = super().start(component, frequencies)
            end = time.perf_counter() + 0.05

            class Runner:
                s_matrix = result

                @property
                def status(self):
                    done = time.perf_counter() >= end
                    return {"message": "success" if done else "running", "progress": 100 if done else 50}

            return Runner()

    delayed = Delayed()
    slow = lm.Component("MC slow", technology)
    slow.add_model(delayed, "m")
    slow_variable = RandomVariable("loss", delayed, value_range=(0.0, 0.2))
    for jobs in (1, 8):
        elapsed, (_, rows) = best_time(lambda: s_matrix(slow, frequencies, slow_variable, show_progress=False,
                                                        random_samples=8, parallel_jobs=jobs, random_seed=1), 1)
        assert all(isinstance(row[1], lm.SMatrix) for row in rows)
        # A 50 ms run is seen done at the poll after a 300 ms sleep: one sleep per run, or one for all.
        floor = 0.3 * (8 if jobs == 1 else 1)
        print(f"8 runners of 50 ms, parallel_jobs={jobs}: {elapsed:.3f} s (poll floor {floor:.1f} s)", flush=True)


def reference_update(quick):
    """Reference.update with a technology update chained through a parametric hierarchy (every component
    below made again, deepest first) against a Python loop making the same update calls in the same order."""
    registry = lm.extension._component_registry
    technology = lm.basic_technology()
    levels, width = (4, 3) if quick else (5, 4)
    made = {}

    def make(name, children):
        def build(size=1, use_parametric_cache=True):
            c = lm.Component(name, technology=technology)
            c.add((1, 0), lm.Rectangle((0, 0), (size, 1)))
            for child in children:
                c.add_reference(lm.Reference(made[child]))
            c.parametric_function = "bench." + name
            c.parametric_kwargs = {"size": size}
            return c

        registry["bench." + name] = build
        made[name] = build()
        return made[name]

    # A tree of `levels` levels below the top, `width` children each, every component distinct.
    names = []

    def tree(level, path):
        children = [tree(level + 1, f"{path}.{i}") for i in range(width)] if level < levels else []
        make(path, children)
        names.append(path)
        return path

    top = made[tree(0, "t")]
    reference = lm.Reference(top)

    def driver():
        return reference.update(technology_updates={"core_thickness": 0.22})

    def loop():
        result = [(technology, technology.parametric_kwargs)]
        technology.update(core_thickness=0.22)
        for name in names:
            component = made[name]
            result.append((component, component.parametric_kwargs))
            component.update()
        return result

    table = Table("Python loop")
    table.header()
    repeat = 1 if quick else 3
    ours, result = best_time(driver, repeat)
    theirs, expected = best_time(loop, repeat)
    assert [item for item, _ in result] == [item for item, _ in expected]
    table.add(f"Reference.update, technology chained through {len(names)} components", ours, theirs)
    for name in names:
        registry.pop("bench." + name, None)


def _netlist_layout(technology, tile_shapes, rows, columns, pads_per_row, pad_step, arrayed, kdb):
    """Rows of tiles (each tile continues its row's chain through both metals and two vias) and an array of
    pads in the top cell: either one cell per row holding its rectangles, or one tile cell arrayed."""
    m1 = tile_shapes[0][0]
    pad = lm.Component("PAD", technology)
    pad.add(m1, lm.Rectangle((2, 0), (4, 1)))
    pad.add_terminal(lm.Terminal(m1, lm.Rectangle((2, 0), (4, 1))), "T")
    top = lm.Component("TOP", technology)
    layout = k_top = numbers = None
    if kdb is not None:
        layout = kdb.Layout()
        layout.dbu = 0.001
        numbers = {layer: layout.layer(*layer) for layer, _ in tile_shapes}
        k_top = layout.create_cell("TOP")
    if arrayed:
        tile = lm.Component("TILE", technology)
        for layer, (x0, y0, x1, y1) in tile_shapes:
            tile.add(layer, lm.Rectangle((x0, y0), (x1, y1)))
        row = lm.Component("ROW", technology)
        row.add_reference(lm.Reference(tile, columns=columns, spacing=(10, 0)))
        top.add_reference(lm.Reference(row, columns=1, rows=rows, spacing=(0, 20)))
        if kdb is not None:
            k_tile = layout.create_cell("TILE")
            for layer, (x0, y0, x1, y1) in tile_shapes:
                k_tile.shapes(numbers[layer]).insert(kdb.Box(x0 * 1000, y0 * 1000, x1 * 1000, y1 * 1000))
            k_row = layout.create_cell("ROW")
            k_row.insert(kdb.CellInstArray(k_tile.cell_index(), kdb.Trans(), kdb.Vector(10000, 0), kdb.Vector(0, 0),
                                           columns, 1))
            k_top.insert(kdb.CellInstArray(k_row.cell_index(), kdb.Trans(), kdb.Vector(0, 0), kdb.Vector(0, 20000),
                                           1, rows))
        description = "(arrayed tiles)"
    else:
        for r in range(rows):
            row = lm.Component(f"ROW{r}", technology)
            k_row = layout.create_cell(f"ROW{r}") if kdb is not None else None
            for c in range(columns):
                for layer, (x0, y0, x1, y1) in tile_shapes:
                    row.add(layer, lm.Rectangle((x0 + 10 * c, y0), (x1 + 10 * c, y1)))
                    if k_row is not None:
                        k_row.shapes(numbers[layer]).insert(
                            kdb.Box((x0 + 10 * c) * 1000, y0 * 1000, (x1 + 10 * c) * 1000, y1 * 1000))
            top.add_reference(lm.Reference(row, (0, 20 * r)))
            if k_row is not None:
                k_top.insert(kdb.CellInstArray(k_row.cell_index(), kdb.Trans(kdb.Vector(0, 20000 * r))))
        description = "(one cell per row)"
    top.add_reference(lm.Reference(pad, columns=pads_per_row, rows=rows, spacing=(pad_step, 20)))
    if kdb is not None:
        k_pad = layout.create_cell("PAD")
        k_pad.shapes(numbers[m1]).insert(kdb.Box(2000, 0, 4000, 1000))
        k_top.insert(kdb.CellInstArray(k_pad.cell_index(), kdb.Trans(), kdb.Vector(pad_step * 1000, 0),
                                       kdb.Vector(0, 20000), pads_per_row, rows))
    return top, description, (layout, k_top, numbers) if kdb is not None else None


def netlist(quick):
    """Connectivity extraction of a two-level layout against KLayout's LayoutToNetlist on the same layers, the
    cache hit, and the netlist of a chain of two-port instances."""
    try:
        import klayout.db as kdb
    except ImportError:
        kdb = None
    from lumora import extension

    table = Table("klayout")
    table.header()
    m1, m2, via = (10, 0), (11, 0), (12, 0)
    layers = {name: lm.LayerSpec(layer, name, conductive=True) for name, layer in (("M1", m1), ("M2", m2),
                                                                                  ("VIA", via))}
    technology = lm.Technology("bench", "1", layers, [], {}, {}, [(m1, via), (via, m2)])
    # A tile (10 x 1 um) continues a row: M1 over [0, 6], M2 over [5, 11], vias joining them at both ends.
    tile_shapes = [(m1, (0, 0, 6, 1)), (m2, (5, 0, 11, 1)), (via, (5, 0, 6, 1)), (via, (0, 0, 1, 1))]
    rows, pads_per_row = 100, 10
    sizes = (10_000,) if quick else (10_000, 100_000)
    first_times = []
    for arrayed in (False, True):
        for rectangles in sizes:
            columns = rectangles // (len(tile_shapes) * rows)
            pad_step = 10 * (columns // pads_per_row)
            top, layout_description, k_layout = _netlist_layout(technology, tile_shapes, rows, columns, pads_per_row,
                                                                 pad_step, arrayed, kdb)

            def first():
                extension._clear_netlist_caches()
                return top.extract_connectivity()

            ours, nets = best_time(first, 1 if quick else 3)
            hit, again = best_time(top.extract_connectivity, 3)
            assert again == nets
            # Pad index (column + row * pads_per_row) -> net, as a partition of the pads.
            ours_partition = sorted(sorted(member[2] for member in net) for net in nets)
            assert len(ours_partition) == rows and all(len(net) == pads_per_row for net in ours_partition)

            theirs = None
            if k_layout is not None:
                layout, k_top, numbers = k_layout

                def klayout_extract():
                    l2n = kdb.LayoutToNetlist(kdb.RecursiveShapeIterator(layout, k_top, []))
                    r1, r2, rv = (l2n.make_layer(numbers[layer], name) for layer, name in
                                  ((m1, "m1"), (m2, "m2"), (via, "via")))
                    for region in (r1, r2, rv):
                        l2n.connect(region)
                    l2n.connect(r1, rv)
                    l2n.connect(rv, r2)
                    l2n.extract_netlist()
                    return l2n, r1

                theirs, (l2n, r1) = best_time(klayout_extract, 1 if quick else 3)
                groups = {}
                for index in range(pads_per_row * rows):
                    x = (index % pads_per_row) * pad_step + 3
                    y = (index // pads_per_row) * 20 + 0.5
                    net = l2n.probe_net(r1, kdb.DPoint(x, y))
                    groups.setdefault(net.cluster_id, []).append(index)
                assert sorted(sorted(g) for g in groups.values()) == ours_partition, "nets differ from KLayout's"
            if not arrayed:
                first_times.append(ours)
            table.add(f"extract_connectivity, {rectangles} rectangles {layout_description}, "
                      f"{rows * pads_per_row} terminals (first call)", ours, theirs)
            table.add(f"extract_connectivity, {rectangles} rectangles {layout_description} (cache hit, "
                      f"{100 * hit / ours:.1f}% of the first)", hit, None)
    if len(first_times) == 2:
        print(f"growth of the first extraction from 10^4 to 10^5 rectangles: {first_times[1] / first_times[0]:.1f}x")

    # A chain of two-port instances facing each other.
    spec = lm.PortSpec("wg", 0.5, (-0.2, 0.3), path_profiles={"core": (0.5, 0, (1, 0))})
    link = lm.Component("LINK", technology)
    link.add((1, 0), lm.Rectangle((0, -0.25), (10, 0.25)))
    link.add_port(lm.Port((0, 0), 0, spec), "P0")
    link.add_port(lm.Port((10, 0), 180, spec), "P1")
    instances = 1000
    chain = lm.Component("CHAIN", technology)
    for i in range(instances):
        chain.add_reference(lm.Reference(link, (10 * i, 0)))
    chain.add_port(lm.Port((0, 0), 0, spec), "IN")
    chain.add_port(lm.Port((10 * instances, 0), 180, spec), "OUT")

    def chain_netlist():
        extension._clear_netlist_caches()
        return chain.get_netlist()

    ours, result = best_time(chain_netlist, 1 if quick else 3)
    assert len(result["connections"]) == instances - 1 and len(result["ports"]) == 2
    table.add(f"get_netlist, chain of {instances} two-port instances (first call)", ours, None)


SECTIONS = {"touchstone": touchstone, "interpolator": interpolator, "connect": connect, "conversions": conversions,
            "mna": mna, "monte_carlo": monte_carlo, "reference_update": reference_update, "netlist": netlist}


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
