import time
import warnings

import numpy
import pytest

import lumora
from lumora import Component, LumpedModel, Model, Port, PortSpec, Rectangle, Reference, SMatrix, Terminal, TimeStepper
from _assertions import raises_exactly


def strip(modes=1):
    return PortSpec("wg", 0.5, (-0.2, 0.3), num_modes=modes, path_profiles={"core": (0.5, 0, (1, 0))})


def wire():
    return PortSpec("e", 2, (0, 1), path_profiles={"signal": (1, 0, (5, 0))}, voltage_path=[])


@pytest.fixture
def cell():
    """CELL: optical ports P0 (1 mode) and P1 (2 modes), electrical port E0 with terminal 'signal',
    terminal G."""
    c = Component("CELL")
    c.add(Rectangle((0, 0), (10, 2)))
    c.add_port(Port((0, 1), 0, strip()), "P0")
    c.add_port(Port((10, 1), 180, strip(2)), "P1")
    c.add_port(Port((5, 0), 90, wire()), "E0")
    c.add_terminal(Terminal((1, 0), Rectangle((0, 0), (1, 1))), "G")
    return c


@pytest.fixture
def top(cell):
    """References A (2 x 3 array), B (no elements) and D, in that order: 7 instances."""
    c = Component("TOP")
    a = c.add_reference(Reference(cell, columns=2, rows=3, spacing=(20, 20)))
    b = c.add_reference(Reference(cell, columns=0))
    d = c.add_reference(Reference(cell, (100, 0)))
    return c, a, b, d


# Virtual connections.

@pytest.mark.parametrize("change, error, message", [
    ({"reference0": 1}, TypeError, "Argument 'reference0' is not a 'Reference' instance."),
    ({"reference1": "x"}, TypeError, "Argument 'reference1' is not a 'Reference' instance."),
    ({"repetition_index0": -1}, ValueError, "Argument 'repetition_index0' may not be negative."),
    ({"repetition_index1": -1}, ValueError, "Argument 'repetition_index1' may not be negative."),
    ({"reference0": 1, "repetition_index0": -1}, TypeError, "Argument 'reference0' is not a 'Reference' instance."),
])
def test_add_virtual_connection_errors(top, change, error, message):
    c, a, b, d = top
    arguments = dict(reference0=a, port_name0="P0", reference1=d, port_name1="P0") | change
    with raises_exactly(error, message):
        c.add_virtual_connection(**arguments)
    assert c.virtual_connections == []
    with pytest.raises(TypeError, match=r"add_connection\(\)"):
        c.add_virtual_connection(a, "P0")


def test_virtual_connections_validity_and_removal(top, cell):
    c, a, b, d = top
    foreign = Reference(cell)
    assert c.add_virtual_connection(a, "P0", d, "P0", 4) is c
    c.add_virtual_connection(a, "P9", d, "P0", 5)       # missing port
    c.add_virtual_connection(foreign, "P0", d, "P0")    # reference not in the component
    c.add_virtual_connection(a, "P1", d, "P0")          # 2 modes against 1
    c.add_virtual_connection(a, "P0", a, "P0", 6)       # element beyond the array
    assert c.virtual_connections[0] == ((a, "P0", 4), (d, "P0", 0))
    invalid = c.invalid_virtual_connections()
    assert invalid == [((a, "P9", 5), (d, "P0", 0)), ((foreign, "P0", 0), (d, "P0", 0)),
                       ((a, "P1", 0), (d, "P0", 0)), ((a, "P0", 6), (a, "P0", 0))]
    assert invalid[1][0][0] is foreign
    assert c.virtual_connections_by_instance == [((4, "P0"), (6, "P0")), ((5, "P9"), (6, "P0")),
                                                 ((0, "P1"), (6, "P0"))]

    # Removal by end: every connection with that end, the others keep their order.
    assert c.remove_virtual_connection(d, "P0") is True
    assert c.virtual_connections == [((a, "P0", 6), (a, "P0", 0))]
    assert c.remove_virtual_connection(d, "P0") is False
    assert c.remove_virtual_connection(a, "P0", 6) is True and c.virtual_connections == []
    with raises_exactly(TypeError, "Argument 'reference' is not a 'Reference' instance."):
        c.remove_virtual_connection(None, "P0")
    with raises_exactly(ValueError, "Argument 'repetition_index' may not be negative."):
        c.remove_virtual_connection(a, "P0", -1)

    # Removing a reference removes its connections.
    c.add_virtual_connection(a, "P0", d, "P0")
    c.add_virtual_connection(a, "P0", a, "P1", repetition_index1=1)
    c.remove(d)
    assert c.virtual_connections == [((a, "P0", 0), (a, "P1", 1))]


def test_virtual_connections_by_instance(top):
    c, a, b, d = top
    assert c.add_virtual_connection_by_instance(5, "P0", 6, "P1") is c
    assert c.virtual_connections == [((a, "P0", 5), (d, "P1", 0))]
    with pytest.warns(RuntimeWarning) as record:
        assert c.add_virtual_connection_by_instance(7, "P0", 0, "P0") is c
    assert [str(w.message) for w in record] == [
        "Virtual connection between instances 7 and 0 is invalid for component with 7 valid instances."]
    assert len(c.virtual_connections) == 1
    for arguments, message in [((-1, "P0", 0, "P0"), "Argument 'instance_index0' may not be negative."),
                               ((0, "P0", -1, "P0"), "Argument 'instance_index1' may not be negative."),
                               ((-1, "P0", -1, "P0"), "Argument 'instance_index0' may not be negative.")]:
        with raises_exactly(ValueError, message):
            c.add_virtual_connection_by_instance(*arguments)
    assert c.remove_virtual_connection_by_instance(7, "P0") is False
    assert c.remove_virtual_connection_by_instance(6, "P0") is False
    assert c.remove_virtual_connection_by_instance(6, "P1") is True and c.virtual_connections == []
    with raises_exactly(ValueError, "Argument 'instance_index' may not be negative."):
        c.remove_virtual_connection_by_instance(-1, "P0")


def test_copies_keep_connections_on_their_own_references(top):
    c, a, b, d = top
    c.add_virtual_connection(a, "P0", d, "P0", 3)
    c.add_virtual_net([(a, "G", 1), (d, ("E0", "signal")), "VDD"])
    for copy in (c.copy(), c.copy(deep=True)):
        (first, second), = copy.virtual_connections
        assert first[0] is copy.references[0] and second[0] is copy.references[2]
        assert first[1:] == ("P0", 3)
        net, = copy.virtual_nets
        assert net[0][0] is copy.references[0] and net[1][0] is copy.references[2] and net[2] == (None, "VDD", 0)
    assert c.virtual_connections[0][0][0] is a


# Instance numbering.

def test_get_instance_maps(cell):
    c = Component("TOP")
    assert c.get_instance_maps() == ({}, [])
    c.add_reference(Reference(cell, columns=2))
    c.add_reference(Reference(cell, columns=0))
    c.add_reference(Reference(cell))
    assert c.get_instance_maps() == ({(0, 0): 0, (0, 1): 1, (1, 0): 2}, [(0, 0), (0, 1), (1, 0)])


def test_get_instance_maps_of_a_large_array(cell):
    c = Component("TOP")
    c.add_reference(Reference(cell, columns=1000, rows=1000, spacing=(20, 20)))
    c.add_reference(Reference(cell))
    start = time.perf_counter()
    index, keys = c.get_instance_maps()
    elapsed = time.perf_counter() - start
    assert len(keys) == len(index) == 1000001
    assert keys[999999] == (0, 999999) and index[(1, 0)] == 1000000
    assert elapsed < 5, elapsed


# Virtual nets.

def test_add_virtual_net(top):
    c, a, b, d = top
    c.add_terminal(Terminal((0, 0), Rectangle((0, 0), (1, 1))), "GND")
    c.add_port(Port((0, 0), 0, wire()), "EX")
    assert c.add_virtual_net(["GND", (a, "G"), (a, ("E0", "signal"), 5), (None, ("EX", "signal"))]) is c
    net = [[(None, "GND", 0), (a, "G", 0), (a, ("E0", "signal"), 5), (None, ("EX", "signal"), 0)]]
    assert c.virtual_nets == net and c.virtual_nets[0][1][0] is a
    # A member given as a list is refused, and nothing is added.
    with pytest.raises(TypeError, match="^Each net member must be"):
        c.add_virtual_net(((d, "G", 0), [d, "Z"]))
    # Plain terminal names of a reference's component are not looked up; a port terminal is.
    assert c.add_virtual_net(iter([(d, "Z"), (d, ("E0", "signal"))])) is c
    assert c.virtual_nets == net + [[(d, "Z", 0), (d, ("E0", "signal"), 0)]]


@pytest.mark.parametrize("members, error, message", [
    (5, TypeError, "Argument 'terminals' must be a sequence of (reference, terminal) tuples."),
    (["GND"], ValueError, "A net must join at least two terminals."),
    (["GND", "GND"], ValueError, "A net may not contain duplicate terminals."),
    (["GND", 3], TypeError, "Each net member must be a '(reference, terminal[, repetition_index])' tuple, or a "
                            "string naming a component boundary terminal."),
    (["GND", ("X", "G")], TypeError, "Each terminal must be a '(Reference | None, terminal[, repetition_index])' tuple."),
    (["GND", ("FOREIGN", "G")], ValueError, "Each Reference in a net must already be added to this component."),
    (["GND", ("A", "G", 6)], ValueError, "A net terminal repetition index is out of range."),
    (["GND", ("A", "G", -1)], ValueError, "A repetition index may not be negative."),
    (["GND", ("A", ("P9", "signal"))], ValueError, "Component 'CELL' has no port 'P9'."),
    (["GND", ("A", ("E0", "x"))], ValueError, "Port 'E0' has no terminal 'x'."),
    (["GND", ("A", ("P0", "x"))], ValueError, "Port 'P0' has no terminal 'x'."),
    (["GND", (None, ("X", "signal"))], ValueError, "Component 'TOP' has no port 'X'."),
    (["GND", "G\x1dH"], ValueError,
     "A boundary terminal name may not contain the group separator control character (\\x1d)."),
    (["GND", (None, "G", 1)], ValueError, "A component boundary terminal cannot have a repetition index."),
    (["GND", ("A", "G", 1), ("A", "G", 1)], ValueError, "A net may not contain duplicate terminals."),
    (["GND", ("A", b"GG")], TypeError, "A terminal must be a terminal name or a '(port_name, terminal_name)' tuple."),
    (["GND", ("A", ("E0",))], TypeError, "A terminal must be a terminal name or a '(port_name, terminal_name)' tuple."),
    (["GND", ("A", ("", "T"))], TypeError,
     "A port terminal must be a '(port_name, terminal_name)' tuple of non-empty strings."),
    (["GND", ("A", ("E0", 1))], TypeError,
     "A port terminal must be a '(port_name, terminal_name)' tuple of non-empty strings."),
    (["GND", ("A", "")], ValueError, "A terminal name may not be empty."),
    (["GND", ""], ValueError, "A terminal name may not be empty."),
    # Checks run member by member: the first bad member decides.
    (["", ("A", "G", 6)], ValueError, "A terminal name may not be empty."),
    ([("A", "G", 6), 3], ValueError, "A net terminal repetition index is out of range."),
])
def test_add_virtual_net_errors(top, cell, members, error, message):
    c, a, b, d = top
    names = {"A": a, "FOREIGN": Reference(cell)}
    if isinstance(members, list):
        members = [(names.get(m[0], m[0]),) + m[1:] if isinstance(m, tuple) else m for m in members]
    with raises_exactly(error, message):
        c.add_virtual_net(members)
    assert c.virtual_nets == []


def test_remove_virtual_nets(top):
    c, a, b, d = top
    c.add_virtual_net(["GND", (a, "G", 2), (d, "G")])
    c.add_virtual_net([(a, "G", 2), (d, ("E0", "signal"))])
    c.add_virtual_net(["VDD", (a, ("E0", "signal"), 1)])
    # By member: the single str and (None, str) name the same boundary terminal.
    assert c.remove_virtual_net("GND") is True
    assert len(c.virtual_nets) == 2
    assert c.remove_virtual_net(None, "GND") is False
    with raises_exactly(ValueError, "A component boundary terminal cannot have a repetition index."):
        c.remove_virtual_net(None, "GND", 1)
    with raises_exactly(TypeError, "A single argument must be a string naming a component boundary terminal."):
        c.remove_virtual_net(a)
    with raises_exactly(TypeError, "A terminal must be a terminal name or a '(port_name, terminal_name)' tuple."):
        c.remove_virtual_net(a, None)
    with raises_exactly(TypeError, "Argument 'reference' must be a 'Reference' instance or None."):
        c.remove_virtual_net(1, "G")
    with raises_exactly(TypeError, "Argument 'reference' must be a 'Reference' instance, a string, or None."):
        c.remove_virtual_net_member(1, "G")
    with raises_exactly(ValueError, "Argument 'repetition_index' may not be negative."):
        c.remove_virtual_net_member(a, "G", -1)

    # By instance: instance 1 is element 1 of A.
    assert c.remove_virtual_net_by_instance(7, ("E0", "signal")) is False
    assert c.remove_virtual_net_by_instance(1, "signal") is False
    assert c.remove_virtual_net_by_instance(1, ("E0", "signal")) is True
    with raises_exactly(TypeError, "A terminal must be a terminal name or a '(port_name, terminal_name)' tuple."):
        c.remove_virtual_net_by_instance(-1, 5)
    with raises_exactly(ValueError, "Argument 'instance_index' may not be negative."):
        c.remove_virtual_net_by_instance(-1, "G")

    # Taking a member out prunes nets left with fewer than two members.
    c.add_virtual_net(["A0", "A1", (a, "G", 2)])
    assert c.remove_virtual_net_member(a, "G", 2) is True
    assert c.virtual_nets == [[(None, "A0", 0), (None, "A1", 0)]]
    assert c.remove_virtual_net_member(a, "G", 2) is False
    assert c.remove_virtual_net_member("A0") is True and c.virtual_nets == []

    # Removing a reference takes its members out.
    c.add_virtual_net(["A0", (a, "G"), (d, "G")])
    c.add_virtual_net([(d, "G"), (a, "G", 3)])
    c.remove(d)
    assert c.virtual_nets == [[(None, "A0", 0), (a, "G", 0)]]


# Models.

class Const(Model):
    def __init__(self, v=0.5, **kwargs):
        super().__init__(v=v, **kwargs)

    def start(self, component, frequencies, **kwargs):
        self.calls = getattr(self, "calls", []) + [(component, list(frequencies), kwargs)]
        return SMatrix(frequencies, {("A@0", "B@0"): numpy.full(len(frequencies), self.parametric_kwargs["v"])})


class Lumped(LumpedModel):
    def __init__(self, r=1.0, **kwargs):
        super().__init__(r=r, **kwargs)


class Stepper(TimeStepper):
    def __init__(self, order=1):
        super().__init__(order=order)

    def setup_state(self, **kwargs):
        self.state = kwargs


def test_add_model():
    c = Component("C")
    first, second = Const(), Const(v=1)
    assert c.add_model(first) == "Const"
    assert c.select_active_model("optical") is first and c.select_active_model("electrical") is first
    assert c.add_model(second, set_active="electrical") == "Const1"
    assert c.select_active_model("optical") is first and c.select_active_model("electrical") is second
    assert c.add_model(Const(), "X", set_active=False) == "X" and c.active_model_name == {"optical": "Const",
                                                                                          "electrical": "Const1"}
    assert c.add_model(Const(), "X", None) == "X" and c.models["X"] is not first
    lumped = Lumped()
    assert c.add_model(lumped, "L", "optical") == "L" and c.select_active_model("optical") is lumped
    assert c.models["L"] is lumped

    assert c.add_model([Const(), second], "M") == ["M0", "M1"]
    assert c.models["M1"] is second and c.active_model is second and c.active_model_name == "M1"
    assert c.add_model((Const(), Const()), set_active=False) == ["Const2", "Const3"]
    # A model held by two components is one object.
    other = Component("D")
    other.add_model(second)
    assert other.models["Const"] is c.models["M1"]


@pytest.mark.parametrize("arguments, error, message", [
    ((5,), TypeError, "Argument 'model' must be a Model instance or a sequence of models."),
    (("Const",), TypeError, "Argument 'model' must be a Model instance or a sequence of models."),
    ((5, None, 1), TypeError, "Argument 'set_active' must be \"optical\", \"electrical\", True, or False."),
    ((5, None, "both"), TypeError, "Argument 'set_active' must be \"optical\", \"electrical\", True, or False."),
    (([Const(), 7],), TypeError, "Object 'model[1]' is not an instance of Model."),
    ((Const(), 3), TypeError, None),
])
def test_add_model_errors(arguments, error, message):
    c = Component("C")
    with pytest.raises(error) as info:
        c.add_model(*arguments)
    if message is not None:
        assert str(info.value) == message
    # Items before a refused one stay stored.
    assert list(c.models) == (["Const"] if isinstance(arguments[0], list) else [])


def test_remove_activate_select_rename_models():
    c = Component("C")
    optical, electrical = Const(), Const(v=2)
    c.add_model(optical, "O", "optical")
    c.add_model(electrical, "E", "electrical")
    assert c.remove_model("nothing") is None
    assert c.remove_model("O") is optical and list(c.models) == ["E"]
    assert c.select_active_model("optical") is None and c.select_active_model("electrical") is electrical

    with pytest.raises(KeyError) as info:
        c.activate_model("O")
    assert info.value.args[0] == "No model with name 'O' found."
    c.add_model(optical, "O", False)
    with raises_exactly(TypeError, "Argument 'classification' must be \"optical\", \"electrical\", or None."):
        c.activate_model("O", "both")
    assert c.select_active_model("optical") is None
    assert c.activate_model("O", "optical") is optical and c.select_active_model("electrical") is electrical
    assert c.activate_model("E") is electrical and c.active_model_name == "E"
    with raises_exactly(ValueError, "Argument 'classification' must be one of 'electrical' or 'optical'."):
        c.select_active_model("Optical")

    assert c.rename_model("E", "F") is c
    assert c.active_model_name == "F" and c.models["F"] is electrical and "E" not in c.models


# Evaluation.

def test_s_matrix_dispatch(capfd):
    c = Component("C")
    with raises_exactly(RuntimeError, "No active model found in component 'C'."):
        c.s_matrix([2e14])
    with raises_exactly(RuntimeError, "No active electrical model found in component 'C'."):
        c.s_matrix([1e12, 2e14])
    optical, electrical = Const(v=1), Const(v=2)
    c.add_model(optical, "O", "optical")
    c.add_model(electrical, "E", "electrical")
    result = c.s_matrix(numpy.array([2e14, 3e14, 4e14]), show_progress=False, model_kwargs={"mode": 1})
    assert isinstance(result, SMatrix) and result.frequencies.tolist() == [2e14, 3e14, 4e14]
    assert optical.calls == [(c, [2e14, 3e14, 4e14], {"mode": 1})]
    assert result[("A@0", "B@0")].tolist() == [1, 1, 1]
    assert c.s_matrix([1e12, 2e14], False)[("A@0", "B@0")].tolist() == [2, 2]
    assert electrical.calls[0][1] == [1e12, 2e14]
    assert c.s_matrix([6e12], False)[("A@0", "B@0")].tolist() == [1]
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("args, kwargs, error, message", [
    (([],), {}, RuntimeError, "Argument 'frequencies' cannot be empty."),
    (([],), {"model_kwargs": {1: 2}}, RuntimeError, "Argument 'frequencies' cannot be empty."),
    (([1e14],), {"model_kwargs": {1: 2}}, TypeError,
     "Extra arguments must be passed as a keyword arguments dict with string keys."),
    (([1e14],), {"model_kwargs": type("D", (dict,), {})(a=1)}, TypeError,
     "Extra arguments must be passed as a keyword arguments dict with string keys."),
    (([1e14],), {"model_kwargs": None}, TypeError,
     "Extra arguments must be passed as a keyword arguments dict with string keys."),
    ((None,), {}, TypeError, "'frequencies' cannot be 'None'."),
])
def test_s_matrix_arguments(args, kwargs, error, message):
    c = Component("C")
    c.add_model(Const())
    with raises_exactly(error, message):
        c.s_matrix(*args, show_progress=False, **kwargs)


def test_setup_time_stepper_dispatch():
    c = Component("C")
    with raises_exactly(RuntimeError, "No active electrical model found in component 'C'."):
        c.setup_time_stepper(1e-12)
    with raises_exactly(RuntimeError, "No active model found in component 'C'."):
        c.setup_time_stepper(1e-13)
    optical, electrical = Const(), Const()
    optical.time_stepper, electrical.time_stepper = Stepper(order=1), Stepper(order=2)
    c.add_model(optical, "O", "optical")
    c.add_model(electrical, "E", "electrical")
    for args, order in [((1e-12,), 2), ((1e-13,), 1), ((1e-12, 2e14), 1), ((1e-13, 1e9), 2), ((0.0,), 1)]:
        stepper = c.setup_time_stepper(*args, show_progress=False, time_stepper_kwargs={"x": 1})
        assert stepper.parametric_kwargs == {"order": order}, args
        assert stepper.state["component"] is c and stepper.state["x"] == 1
        assert stepper.state["time_step"] == args[0]
    c.add_model(Const(), "bare", "optical")
    with raises_exactly(RuntimeError, "No default time stepper provided."):
        c.setup_time_stepper(1e-13)


# Update.

def parametric(calls, name="test.box"):
    def build(size=1, layer=(1, 0), use_parametric_cache=True):
        calls.append({"size": size, "layer": layer, "use_parametric_cache": use_parametric_cache})
        c = Component(f"BOX{size}")
        c.add(layer, Rectangle((0, 0), (size, size)))
        c.add_model(Const(v=size), "M", "optical")
        c.add_model(Const(v=-size), f"N{size}", "electrical")
        c.parametric_function = name
        c.parametric_kwargs = {"size": size, "layer": layer}
        return c
    return build


def test_update(registered):
    calls = []
    build = parametric(calls)
    registered("test.box", build)
    c = build(size=1)
    identifier, held = c._id, c
    c.activate_model("N1", "optical")
    assert c.update(size=3) is c
    assert c is held and c._id == identifier and c.name == "BOX3"
    assert calls[-1] == {"size": 3, "layer": (1, 0), "use_parametric_cache": False}
    assert c.structures[(1, 0)][0].size.tolist() == [3, 3]
    assert c.parametric_kwargs == {"size": 3, "layer": (1, 0)}
    # The old active optical name does not exist any more: the new component's choice stays.
    assert c.active_model_name == {"optical": "M", "electrical": "N3"}
    assert c.update(layer=(2, 0)) is c and calls[-1]["size"] == 3 and list(c.structures) == [(2, 0)]
    # An active name that the new contents hold stays active.
    c.activate_model("M", "electrical")
    c.update()
    assert c.active_model_name == "M"
    # The function's own keyword default for the cache is overridden even when passed.
    c.update(use_parametric_cache=True)
    assert calls[-1]["use_parametric_cache"] is False


def test_update_errors(registered):
    c = Component("C")
    with raises_exactly(RuntimeError, "Missing parametric data in component."):
        c.update()
    c.parametric_function = "test.missing"
    c.parametric_kwargs = {}
    with raises_exactly(RuntimeError, "Parametric component function not found in component registry."):
        c.update()
    registered("test.missing", lambda **kwargs: 5)
    with raises_exactly(TypeError, "Updated object returned by parametric function 'test.missing' is not a 'Component' "
                                   "instance."):
        c.update()

    def failing(**kwargs):
        raise KeyError("inner")
    registered("test.missing", failing)
    with pytest.raises(KeyError, match="inner"):
        c.update()
    assert c.name == "C"


def test_update_with_a_result_held_elsewhere(registered):
    """A function that returns a component it keeps (a cache) keeps that component's contents."""
    calls = []
    build = parametric(calls, "test.cached")
    cache = {}

    def cached(size=1, **kwargs):
        if size not in cache:
            cache[size] = build(size=size, **kwargs)
        return cache[size]
    registered("test.cached", cached)
    c = build(size=1)
    c.parametric_function = "test.cached"
    c.update(size=2)
    kept = cache[2]
    assert c is not kept and c == kept and kept.name == "BOX2"
    assert c.structures[(1, 0)][0] is not kept.structures[(1, 0)][0]
    c.update(size=2)
    assert cache[2] is kept and kept.name == "BOX2" and kept.structures[(1, 0)][0].size.tolist() == [2, 2]
    # The component itself as the result changes nothing.
    registered("test.cached", lambda **kwargs: c)
    c.update()
    assert c == kept


def test_reference_update_runs_component_and_model_stages(registered):
    calls = []
    build = parametric(calls)
    registered("test.box", build)
    c = build(size=1)
    lumped = Lumped(r=1.0)
    c.add_model(lumped, "L", "electrical")
    reference = Reference(c, component_updates={"size": 4})
    result = reference.update(component_updates={"layer": (3, 0)}, model_updates={"v": 7})
    assert reference.component is c and c.name == "BOX4" and list(c.structures) == [(3, 0)]
    assert [item[0] for item in result] == [c, c.models["M"]]
    assert result[0][1] == {"size": 1, "layer": (1, 0)}
    assert c.models["M"].parametric_kwargs == {"v": 7}
    # A lumped active model is updated the same way.
    c.add_model(lumped, "L", "electrical")
    result = Reference(c).update(model_updates={"L": {"r": 2.5}, "M": {"v": 0}}, classification="electrical")
    assert result == [(lumped, {"r": 1.0})]
    assert lumped.parametric_kwargs == {"r": 2.5}
