"""Read-only attributes: readable on every object, not writable, and on an object whose initialiser never ran
either readable (types whose creation installs an empty object) or refused with RuntimeError "Invalid object."."""

import pytest

import lumora as lm
from lumora.extension import _CircuitKernel
from lumora.monte_carlo import RandomVariable
from _assertions import raises_exactly


def strip():
    return lm.PortSpec("wg", 0.5, (0, 0.5), path_profiles=[(0.5, 0, (1, 0))])


def cpw():
    return lm.PortSpec("cpw", 3, (-1, 1), voltage_path=[(1, 0), (2, 0)], current_path=[(0, 0), (1, 1)])


def linked():
    cell = lm.Component("cell")
    cell.add((1, 0), lm.Rectangle((0, 0), (1, 1)), lm.Label("x", (1, 1)))
    cell.add_port(lm.Port((0, 0), 0, strip()), "P0")
    top = lm.Component("top")
    a, b = top.add_reference(cell), top.add_reference(cell).translate((5, 0))
    top.add_virtual_connection(a, "P0", b, "P0")
    return top


# Type, objects made through the initialiser, whether an object made without it is refused, and the
# read-only attributes with what a made object reads (None: not checked).
CASES = [
    (lm.Port, [lambda: lm.Port((0, 0), 0, strip()), lambda: lm.Port((1, 2), 90, cpw())], True,
     {"classification": None, "num_modes": 1, "added_solver_modes": 0}),
    (lm.FiberPort, [lambda: lm.FiberPort((0, 0, 1), (0, 0, -1), (10, 10), (-1, 1))], True,
     {"classification": "optical"}),
    (lm.GaussianPort, [lambda: lm.GaussianPort((5, 0, 1), (0, 0, -1), 4)], True,
     {"classification": "optical", "num_modes": 1, "added_solver_modes": 0}),
    (lm.PortSpec, [strip, cpw], False, {"classification": None}),
    (lm.Component, [lambda: lm.Component("c"), linked], True,
     {"terminals": {}, "structures": None, "labels": None, "references": None, "virtual_connections": None,
      "virtual_nets": None}),
    (lm.Reference, [lambda: lm.Reference(lm.Component("named"))], True, {"component_name": "named"}),
    (lm.Path, [lambda: lm.Path((0, 0), 1), lambda: lm.Path((0, 0), 1).segment((3, 0)).turn(90, 2)], False,
     {"size": None}),
    (lm.TimeSeries, [lambda: lm.TimeSeries({"A": [1, 2]}, 0.5, 3)], False, {"time_step": 0.5}),
    (lm.TimeDomainModel, [lambda: lm.TimeDomainModel(lm.PoleResidueMatrix([-1e9], {("A", "B"): [1e9, 0]}), 1e-12)],
     False, {"_stateless": False, "pole_residue_matrix": None, "keys": ("A", "B"), "path_delays": {("A", "B"): 0},
             "_delay_split": {("A", "B"): (0, 0.0)}, "_native_error": None}),
    (lm.Expression, [lambda: lm.Expression("u", [("a", 2), "a*u"])], True,
     {"parameters": ["u"], "expressions": [("a", 2.0), ("unnamed_1", "a*u")]}),
    (lm.MaskSpec, [lambda: lm.MaskSpec((1, 0)), lambda: lm.MaskSpec((1, 0), (2, 0), "-")], False, {"layer": None}),
    (_CircuitKernel, [lambda: _CircuitKernel([], [], [], [], [], 0, 1e-12, 1e-10, 10)], False,
     {"evaluations": 0, "failure": None, "inconsistent": None, "unconverged": None, "loops": [], "applied": []}),
    (lm.SMatrix, [lambda: lm.SMatrix([1e14], {("a@0", "b@0"): [0.5j]})], True,
     {"frequencies": None, "wavelengths": None, "elements": None, "ports": {"a": None, "b": None}}),
    (lm.YMatrix, [lambda: lm.YMatrix([1e9, 2e9], {("a", "a"): [1, 2j]})], True,
     {"frequencies": None, "elements": None, "terminals": {"a": None}}),
    (lm.ZMatrix, [lambda: lm.ZMatrix([1e9], {("a", "b"): [3]})], True,
     {"wavelengths": None, "terminals": {"a": None, "b": None}}),
    (lm.MNAMatrix, [lambda: lm.MNAMatrix([1e9], {("n", "n"): [0.5]}, {"spare": None})], True,
     {"elements": None, "terminals": {"n": None, "spare": None}}),
    (lm.PoleResidueMatrix, [lambda: lm.PoleResidueMatrix([-1], {("a", "b"): [2, 0]}, delays=1e-12)], True,
     {"poles": None, "residues": None, "frequency_scaling": None, "delays": {("a", "b"): 1e-12}, "ports": None}),
    (lm.Interpolator, [lambda: lm.Interpolator([0, 1, 2], [-1, 1, 1]),
                       lambda: lm.Interpolator([[0, 0], [1, -1], [2, 0]], [10, 20, 30], parameter_names=["a", "b"])],
     True, {"x": None, "y": None, "method": "linear", "coords": "real_imag", "extrapolation": None}),
    (RandomVariable, [lambda: RandomVariable("w", value=0.5, stdev=0.1), lambda: RandomVariable("k", value=3)],
     False, {"type": None, "value_spec": None, "value": None}),
]


@pytest.mark.parametrize("kind, makers, refused, expected", CASES, ids=[case[0].__name__ for case in CASES])
def test_read_only_attributes(kind, makers, refused, expected):
    read_only = {name for name, value in vars(kind).items()
                 if type(value).__name__ == "getset_descriptor" and not name.startswith("__")
                 and _not_writable(kind, name)}
    assert set(expected) <= read_only
    for make in makers:
        obj = make()
        for name in read_only:
            value = getattr(obj, name)
            if expected.get(name) is not None:
                assert value == expected[name], name
            with pytest.raises(AttributeError, match="not writable"):
                setattr(obj, name, value)
    blank = kind.__new__(kind)
    for name in read_only:
        if refused:
            with raises_exactly(RuntimeError, "Invalid object."):
                getattr(blank, name)
        else:
            getattr(blank, name)


def _not_writable(kind, name):
    try:
        setattr(kind.__new__(kind), name, None)
    except AttributeError as error:
        return "not writable" in str(error)
    except (TypeError, ValueError, RuntimeError):
        pass
    return False


def test_classification_follows_the_electrical_part():
    assert [lm.Port((0, 0), 0, spec).classification for spec in (strip(), cpw())] == ["optical", "electrical"]
    assert [spec.classification for spec in (strip(), cpw())] == ["optical", "electrical"]
