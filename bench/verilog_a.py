"""Verilog-A export of a time stepper whose emitter writes a pole-residue matrix: a component with N optical
ports, a matrix of P poles (conjugate pairs) and one element from every port to the next. Reports the best
time of `write_verilog_a` and the size of the module text per element; no peer writes Verilog-A here.

Run: PYTHONPATH=build/dev/stage python bench/verilog_a.py [--ports 64] [--poles 32]
"""

import argparse
import math
import pathlib
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))

import lumora  # noqa: E402
from timing import best_time  # noqa: E402


class PoleResidueStepper(lumora.TimeStepper):
    def __init__(self, ports=64, poles=32):
        super().__init__(ports=ports, poles=poles)
        self.keys = tuple(f"P{i}@0" for i in range(ports))
        pairs = [complex(-1e9 * (1 + k), 2e10 * (1 + k)) for k in range(poles // 2)]
        self.matrix = lumora.PoleResidueMatrix(
            [p for pole in pairs for p in (pole, pole.conjugate())],
            {(self.keys[i], self.keys[(i + 1) % ports]): [complex(1e8, 1e7 * k) for k in range(poles)] + [0.1]
             for i in range(ports)},
            2 * math.pi)

    def _verilog_a_emit(self, builder, inputs, instance, carrier):
        return builder.pole_residue(inputs, self.keys, self.matrix, [True] * len(self.keys), instance)


def export(ports, poles, directory):
    component = lumora.Component("C")
    for i in range(ports):
        component.add_port(lumora.Port((0, 10 * i), 0, "Strip"), f"P{i}")
    stepper = PoleResidueStepper(ports, poles)
    stepper.setup(component, 1e-12, carrier_frequency=193.1e12, show_progress=False)
    target = pathlib.Path(directory) / f"pr_{ports}.va"
    seconds, path = best_time(lambda: stepper.write_verilog_a(target), repeat=3)
    return seconds, path.stat().st_size


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--ports", type=int, default=64)
    parser.add_argument("--poles", type=int, default=32)
    args = parser.parse_args()
    print("| ports = elements | poles | write_verilog_a (s) | text (bytes) | bytes per element |")
    print("|---:|---:|---:|---:|---:|")
    with tempfile.TemporaryDirectory() as directory:
        for ports in (args.ports // 4, args.ports // 2, args.ports):
            seconds, size = export(ports, args.poles, directory)
            print(f"| {ports} | {args.poles} | {seconds:.4f} | {size} | {size / ports:.0f} |")


if __name__ == "__main__":
    main()
