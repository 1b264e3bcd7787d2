import copy

import numpy
import pytest

import lumora
from lumora import Component, LumpedModel, MNAMatrix, Port, PortSpec, SMatrix

from _assertions import raises_exactly

NOT_INIT = "LumpedModel instance is not initialized in '{}'. Ensure derived __init__ calls super().__init__(...)."


def resistor(frequencies, r, a="in", b=None):
    """MNA stamp of a resistor between a and b (or ground)."""
    g = numpy.full(len(frequencies), 1 / r)
    elements = {(a, a): g}
    if b is not None:
        elements.update({(b, b): g, (a, b): -g, (b, a): -g})
    return MNAMatrix(frequencies, elements)


class RC(LumpedModel):
    def __init__(self, resistance=50.0, **kwargs):
        super().__init__(resistance=resistance, port_map={"in": ("in", 50)}, **kwargs)

    def start_mna(self, component, frequencies, **kwargs):
        self.calls = getattr(self, "calls", []) + [(component, frequencies, kwargs)]
        return resistor(frequencies, self.parametric_kwargs["resistance"])


class Plain(LumpedModel):
    """Passes no port map: the map comes from the attribute."""

    def __init__(self, **kwargs):
        super().__init__(**kwargs)

    def start_mna(self, component, frequencies, **kwargs):
        return self.script


class Bad(LumpedModel):
    def __init__(self):
        pass


class Runner:
    """Reports the given statuses one per poll, then keeps reporting the last one."""

    def __init__(self, *statuses, mna_matrix=None):
        self.statuses = list(statuses)
        self.mna_matrix = mna_matrix

    @property
    def status(self):
        return self.statuses.pop(0) if len(self.statuses) > 1 else self.statuses[0]


def test_repr_and_port_map_forms():
    m = RC()
    assert repr(m) == "RC(resistance=50.0, port_map={'in': ('in', 50.0)})" and str(m) == "RC"
    p = Plain()
    assert p.port_map is None and repr(p) == "Plain()"
    p.port_map = {"b": ("sig", "ref", 50 - 1j), "a": ("x", 25), "c": ("sig", "", 75)}
    assert list(p.port_map.items()) == [("a", ("x", 25.0)), ("b", ("sig", "ref", 50 - 1j)), ("c", ("sig", "", 75.0))]
    assert type(p.port_map["a"][1]) is float
    assert repr(p) == "Plain(port_map={'a': ('x', 25.0), 'b': ('sig', 'ref', (50-1j)), 'c': ('sig', '', 75.0)})"
    assert repr(Bad()) == "Bad(<uninitialized>)"
    del p.port_map
    assert p.port_map is None
    p.port_map = {"a": ("x", 1)}
    p.port_map = None
    assert p.port_map is None


@pytest.mark.parametrize("value, error, message", [
    ([], TypeError, "'port_map' must be a dict."),
    ({1: ("sig", 50)}, TypeError, "'port_map' keys must be strings (port names)."),
    ({"P1": ["sig", 50]}, TypeError, "'port_map' values must be tuples of (signal_terminal, impedance) or "
                                     "(signal_terminal, reference_terminal, impedance)."),
    ({"P1": (1, 50)}, TypeError, "'port_map' signal terminal must be a string."),
    ({"P1": ("sig", None, 50)}, TypeError, "Differential port_map entries must use a non-empty reference terminal string."),
    ({"P1": ("sig", 3, 50)}, TypeError, "'port_map' reference terminal must be a string or None."),
    ({"P1": ("sig", "50")}, TypeError, "'port_map' impedance must be a number (float or complex)."),
    ({"P1": ("sig", "sig", 50)}, ValueError, "A differential port_map entry must use distinct signal and reference terminals."),
])
def test_port_map_errors_keep_previous_map(value, error, message):
    m = Plain(port_map={"old": ("n", 50)})
    with raises_exactly(error, message):
        m.port_map = {"first": ("ok", 1), **value} if isinstance(value, dict) else value
    assert m.port_map == {"old": ("n", 50.0)}
    with raises_exactly(error, message):
        Plain(port_map=value)


def test_init_and_not_initialized():
    with raises_exactly(RuntimeError, "'LumpedModel.__init__()' takes no positional arguments. Use keyword "
                                      "arguments only in 'super().__init__(...)'."):
        LumpedModel.__init__(Plain(), 1)
    m = Plain(port_map={"a": ("x", 1)}, gain=2)
    assert m.parametric_kwargs == {"gain": 2} and m.parametric_function == "__init__"
    m.__init__(port_map=None, gain=3)
    assert m.port_map == {"a": ("x", 1.0)} and m.parametric_kwargs == {"gain": 3}
    with raises_exactly(NotImplementedError, "Classes derived from LumpedModel must implement a 'start_mna' method."):
        LumpedModel().start_mna(None, [1])
    b = Bad()
    for name, call in [("port_map", lambda: b.port_map), ("start", lambda: b.start()), ("update", b.update),
                       ("__copy__", lambda: copy.copy(b)), ("__deepcopy__", lambda: copy.deepcopy(b)),
                       ("s_matrix", lambda: b.s_matrix()), ("time_stepper", lambda: b.time_stepper)]:
        with raises_exactly(RuntimeError, NOT_INIT.format(name)):
            call()
    assert b != RC() and not (b == RC())
    assert RC() == RC() and RC() != RC(resistance=25.0) and RC().__eq__(3) is NotImplemented
    with pytest.raises(TypeError):
        hash(RC())


# Model's initialiser run first gives the object a core of plain models; LumpedModel's replaces it.
def test_lumped_initialiser_after_model_initialiser():
    m = Plain.__new__(Plain)
    lumora.Model.__init__(m, gain=1)
    with raises_exactly(RuntimeError, NOT_INIT.format("port_map")):
        m.port_map
    LumpedModel.__init__(m, port_map={"a": ("x", 1)}, gain=2)
    assert m.port_map == {"a": ("x", 1.0)} and m.parametric_kwargs == {"gain": 2}
    assert m == Plain(port_map={"a": ("x", 1)}, gain=2)


def test_copies_and_update_keep_port_map():
    m = Plain(gain=1)
    m.port_map = {"b": ("s", "r", 30 + 2j)}
    for c in (copy.copy(m), copy.deepcopy(m), m.update(gain=2)):
        assert type(c) is Plain and c.port_map == {"b": ("s", "r", 30 + 2j)}
    assert m.parametric_kwargs == {"gain": 2} and copy.copy(m) == m and Plain(gain=2) != m
    m.parametric_kwargs = None
    with raises_exactly(RuntimeError, "Missing parametric data in lumped model."):
        copy.copy(m)


def test_s_matrix_through_component(capfd):
    component = Component("C")
    port = Port((0, 0), 0, PortSpec("e", 2, (0, 1), path_profiles={"signal": (1, 0, (5, 0))}, voltage_path=[]))
    component.add_port(port, "in")
    m = RC(resistance=150.0)
    s = m.s_matrix(component, [1e9, 2e9], model_kwargs={"mode": 1})
    assert capfd.readouterr().out == "Starting...\rProgress: 100% \n"
    assert m.calls[-1][0] is component and m.calls[-1][1].tolist() == [1e9, 2e9] and m.calls[-1][2] == {"mode": 1}
    assert numpy.allclose(s[("in@0", "in@0")], (1 - 50 / 150) / (1 + 50 / 150))
    assert s.ports["in"] is component.ports["in"]
    with raises_exactly(RuntimeError, "LumpedModel.start() requires a non-empty port_map."):
        Plain().start(component, [1e9])
    with raises_exactly(TypeError, "'component' must be a Component instance."):
        m.start(3, [1e9])
    with raises_exactly(RuntimeError, "Argument 'frequencies' cannot be empty."):
        m.start(component, [])
    with pytest.raises(TypeError):
        m.start(component=component, frequencies=[1e9])


def test_runner_attributes():
    component = Component("C")
    m = Plain(port_map={"P": ("n", 50)})
    mna = resistor([1e9], 50.0, "n")
    m.script = mna
    runner = m.start(component, [1e9])
    assert type(runner).__name__ == "LumpedModelRunner" and runner.mna_matrix is mna
    assert runner.status == {"message": "success", "progress": 100.0}
    s = runner.s_matrix
    assert runner.s_matrix is s and numpy.allclose(s[("P@0", "P@0")], 0)
    pending = Runner({"message": "running", "progress": 10})
    m.script = pending
    runner = m.start(component, [1e9], extra=1)
    assert runner.mna_matrix is None and runner.s_matrix is None and runner.status == {"message": "running", "progress": 10}
    pending.mna_matrix = mna
    first = runner.s_matrix
    pending.statuses = [{"message": "error", "progress": 0}]
    assert runner.s_matrix is first and runner.status == {"message": "success", "progress": 100.0}
    with pytest.raises(TypeError):
        type(runner)()


@pytest.mark.parametrize("script, error, message", [
    ([{"message": "running", "progress": 20}, {"message": "error", "progress": 0, "error": "boom"}],
     RuntimeError, "LumpedModel run resulted in error: boom"),
    ([{"message": "error", "progress": 0, "tasks": {"t": {"error": "x"}}}], RuntimeError, "LumpedModel run resulted in error."),
    ([{"message": "done", "progress": 0}], RuntimeError,
     "LumpedModel status 'message' must be one of 'success', 'error', or 'running' (found 'done')."),
    ([[]], TypeError, "LumpedModel status must be a dictionary."),
    ([{"message": "success"}], RuntimeError, "LumpedModel status dictionary must contain keys 'message' and 'progress'."),
    ([{"message": "success", "progress": "x"}], TypeError, "LumpedModel status 'progress' must be a number in the range 0-100."),
    ([{"message": 1, "progress": 0}], RuntimeError, "LumpedModel status 'message' must be one of 'success', 'error', or 'running'."),
    ([{"message": "success", "progress": 100}], RuntimeError,
     "start_mna() must return an MNAMatrix or a runner with an 'mna_matrix' attribute."),
])
def test_polled_start_mna_errors(script, error, message):
    m = Plain(port_map={"P": ("n", 50)})
    m.script = Runner(*script)
    with raises_exactly(error, message):
        m.s_matrix(Component("C"), [1e9], show_progress=False)


def test_polled_start_mna_progress(capfd):
    m = Plain(port_map={"P": ("n", 50)})
    m.script = Runner({"message": "running", "progress": 42.9}, {"message": "success", "progress": 100},
                      mna_matrix=resistor([1e9], 50.0, "n"))
    s = m.s_matrix(Component("C"), [1e9])
    assert capfd.readouterr().out == "Starting...\rProgress: 42% \\\rProgress: 100% \n"
    assert numpy.allclose(s[("P@0", "P@0")], 0)
