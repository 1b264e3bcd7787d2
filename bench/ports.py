"""Port detection, hierarchy queries and port lookup at scale (no peer offers these operations), and the
Gaussian beam fields of a 3D port against the same formula evaluated with numpy.

Run against a built package, for example:
    PYTHONPATH=build/dev/stage python3 bench/ports.py
"""

import time
import warnings

import numpy as np

import lumora as lm

warnings.simplefilter("ignore", RuntimeWarning)


def timed(function):
    start = time.perf_counter()
    result = function()
    return time.perf_counter() - start, result


def main():
    spec = lm.PortSpec("wide", 2, (-0.2, 0.3), path_profiles={"core": (0.5, 0, (1, 0))})
    guides = lm.Component("guides")
    guides.add((1, 0), *[lm.Rectangle((0, 5 * i - 0.25), (10, 5 * i + 0.25)) for i in range(5000)])
    seconds, ports = timed(lambda: guides.detect_ports([spec]))
    assert len(ports) == 10000
    print(f"| detect_ports over 5000 waveguides | {seconds:.3f} s |")

    cell = lm.Component("CELL")
    cell.add_port(lm.Port((0, 0), 0, spec), "P0")
    top = lm.Component("top")
    for i in range(10000):
        top.add_reference(lm.Reference(cell, (10 * i, 0)))
    seconds, found = timed(lambda: top.query("CELL", "P0"))
    assert len(found) == 10000
    print(f"| query('CELL', 'P0') over 10000 references | {seconds:.3f} s |")

    many = lm.Component("many")
    many.add_port({f"P{i}": lm.Port((i, 0), 0, spec) for i in range(10000)})
    seconds, _ = timed(lambda: [many[f"P{i}"] for i in range(0, 10000, 10)])
    print(f"| 1000 lookups c[name] among 10000 ports | {seconds:.4f} s |")
    beam_fields()


def numpy_beam(port, x, y, z, frequencies):
    """The beam amplitudes of a Gaussian port facing +z with its waist at the port centre, in numpy."""
    w0 = port.waist_radius
    d = np.stack([x, y, z], axis=1) - port.center
    axial = d[:, 2:3]
    r2 = np.maximum((d * d).sum(axis=1, keepdims=True) - axial * axial, 0)
    k = 2 * np.pi * frequencies / 2.99792458e14
    rayleigh = k * w0 * w0 / 2
    spread = 1 + (axial / rayleigh) ** 2
    phase = k * (axial + r2 * axial / (2 * (axial * axial + rayleigh * rayleigh))) - np.arctan(axial / rayleigh)
    return np.exp(-r2 / (w0 * w0 * spread)) / np.sqrt(spread) * np.exp(1j * phase)


def beam_fields():
    port = lm.GaussianPort((1, 2, 3), (0, 0, 1), 5)
    rng = np.random.default_rng(1)
    x, y, z = (rng.uniform(-20, 20, 200_000) for _ in range(3))
    frequencies = np.linspace(1.8e14, 2.2e14, 10)
    ours = min(timed(lambda: port.fields(x, y, z, frequencies))[0] for _ in range(3))
    peer = min(timed(lambda: numpy_beam(port, x, y, z, frequencies))[0] for _ in range(3))
    np.testing.assert_allclose(port.fields(x, y, z, frequencies)[0], numpy_beam(port, x, y, z, frequencies),
                               rtol=1e-9, atol=1e-12)
    print(f"| GaussianPort.fields, 200000 points x 10 frequencies | {ours:.3f} s | numpy {peer:.3f} s | "
          f"ratio {ours / peer:.2f} |")


if __name__ == "__main__":
    main()
