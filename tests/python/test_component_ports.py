import warnings

import pytest

from lumora import Component, FiberPort, GaussianPort, Port, PortSpec, Rectangle, Reference, Terminal
from _assertions import raises_exactly


@pytest.fixture(autouse=True)
def quiet_default_technology():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        yield


def strip():
    return PortSpec("wg", 0.5, (-0.2, 0.3), path_profiles={"core": (0.5, 0, (1, 0))})


def electrical():
    return PortSpec("e", 2, (0, 1), path_profiles={"signal": (1, 0, (5, 0))}, voltage_path=[])


def test_add_port_names_and_forms():
    c = Component("c")
    first = Port((0, 0), 0, strip())
    assert c.add_port(first) == "P0" and c.ports["P0"] is first
    c.add_port(Port((1, 0), 0, strip()), "P2")
    assert c.add_port(Port((2, 0), 0, strip())) == "P3"
    assert c.add_port(Port((3, 0), 0, electrical())) == "E0"
    assert c.add_port([Port((0, 1), 0, strip()), Port((0, 2), 0, strip())], "B") == ["B0", "B1"]
    assert c.add_port([]) == []
    assert c.add_port({"IN": Port((0, 3), 0, strip())}) == ["IN"]
    with raises_exactly(TypeError, "Object 'port[0]' is not an instance of a port class."):
        c.add_port("ab")
    with raises_exactly(TypeError, "Dictionary keys must be strings, because they will be used as port names."):
        c.add_port({"K": Port((0, 4), 0, strip()), 5: Port((0, 5), 0, strip())})
    assert "K" in c.ports, "earlier entries stay"
    with raises_exactly(TypeError, "Dictionary values must be instances of one of the port classes."):
        c.add_port({"V": 3})
    with raises_exactly(TypeError, "Argument 'port' must be an instance of one of the port classes, or a sequence "
                                   "or dictionary of ports."):
        c.add_port(5)


def test_remove_rename_and_select_ports():
    c = Component("c")
    optical, wire = Port((0, 0), 0, strip()), Port((1, 0), 0, electrical())
    c.add_port({"A": optical, "W": wire})
    assert list(c.select_ports("optical")) == ["A"] and c.select_ports("electrical")["W"] is wire
    with raises_exactly(ValueError, "Argument 'classification' must be one of 'electrical' or 'optical'."):
        c.select_ports("Optical")
    assert c.rename_port("A", "B") is c and c.ports["B"] is optical
    assert c.remove_port("B") is optical and c.remove_port("B") is None
    assert c["W"] is wire


def test_3d_ports_in_components_and_references():
    c = Component("c")
    fiber = FiberPort((0, 0, 1), (0, 0, -1), (10, 10), (-1, 1))
    beam = GaussianPort((5, 0, 1), (0, 0, -1), 4)
    c.add_port(Port((0, 0), 0, strip()), "P2")
    assert c.add_port(fiber) == "P1" and c.add_port([beam], "G") == ["G0"]
    assert c.add_port({"X": Port((1, 0), 0, electrical())}) == ["X"]
    assert c.ports["P1"] is fiber and c["G0"] is beam
    assert list(c.select_ports("optical")) == ["P2", "G0", "P1"] and list(c.select_ports("electrical")) == ["X"]
    # Planar and 3D ports share one name space.
    c.add_port(Port((2, 0), 0, strip()), "G0")
    assert isinstance(c.ports["G0"], Port)
    placed = Reference(c, (10, 0), 90).get_ports("P1")
    assert len(placed) == 1 and isinstance(placed[0], FiberPort) and placed[0] is not fiber
    assert placed[0].center.tolist() == [10, 0, 1] and fiber.center.tolist() == [0, 0, 1]
    assert c.query("P1") == fiber
    assert c.remove_port("P1") is fiber and c.remove_port("P1") is None


def test_terminals():
    c = Component("c")
    structure = Rectangle((0, 0), (1, 1))
    terminal = Terminal((3, 0), structure)
    assert c.add_terminal(terminal, add_structure=True) == "T0"
    assert c.structures[(3, 0)][0] is structure
    assert c.add_terminal([Terminal((1, 0), Rectangle((0, 0), (2, 2)))], "G", True, (4, 0)) == ["G0"]
    assert list(c.structures) == [(3, 0), (4, 0)]
    with raises_exactly(TypeError, "Object 'terminal[0]' is not a Terminal instance."):
        c.add_terminal([1])
    with raises_exactly(TypeError, "Dictionary values must be Terminal instances."):
        c.add_terminal({"X": 1})
    with raises_exactly(TypeError, "Argument 'terminal' must be a Terminal instance, or a sequence or dictionary "
                                   "of terminals."):
        c.add_terminal(1)
    assert c.rename_terminal("T0", "T9") is c
    assert c.remove_terminal("G0", remove_structure=False).structure.x_max == 2
    assert (4, 0) in c.structures
    assert c.remove_terminal("T9") is terminal and (3, 0) not in c.structures
    assert c.remove_terminal("T9") is None


def test_reference_geometry_and_ports():
    cell = Component("cell")
    cell.add((1, 0), Rectangle((0, 0), (10, 2)))
    cell.add_port(Port((0, 1), 0, strip()), "A")
    cell.add_terminal(Terminal((2, 0), Rectangle((0, 0), (2, 2))), "T")
    reference = Reference(cell, (5, 5), columns=2, rows=2, spacing=(20, 20))
    assert [tuple(x) for x in reference.bounds()] == [(5, 5), (35, 27)]
    assert tuple(reference.center()) == (20, 16) and tuple(reference.size()) == (30, 22)
    assert reference.convex_hull().shape == (4, 2)
    structures = reference.get_structures((1, 0))
    assert [s.x_min for s in structures] == [5, 25, 5, 25]
    assert list(reference.get_structures(depth=0)) == [(1, 0)]
    ports = reference.get_ports("A")
    assert [tuple(p.center) for p in ports] == [(5, 6), (25, 6), (5, 26), (25, 26)]
    ports[0].center = (100, 100)
    assert tuple(cell.ports["A"].center) == (0, 1)
    assert reference.get_ports("none") == [] and list(reference.get_ports()) == ["A"]
    assert len(reference.get_terminals("T")) == 4 and reference.get_terminals("U") == []
    assert list(reference.get_terminals()) == ["T"]
    with raises_exactly(ValueError, "Layer name not found in technology."):
        reference.get_structures("NO SUCH LAYER")
    empty = Reference(Component("e"))
    assert [tuple(x) for x in empty.bounds()] == [(0, 0), (0, 0)] and empty.convex_hull().shape == (0, 2)


@pytest.mark.parametrize("own, target, rotation", [(0, 0, 180), (270, 0, -90)])
def test_connect_turns_and_lands(own, target, rotation):
    cell = Component("cell")
    cell.add_port(Port((0, 0), own, strip()), "A")
    reference = Reference(cell, columns=2, spacing=(20, 0))
    to_port = Port((50, 50), target, strip())
    assert reference.connect("A", to_port, 1) is reference
    assert reference.rotation == rotation
    placed = reference.get_ports("A")[1]
    assert tuple(placed.center) == (50, 50)


def test_connect_errors():
    cell = Component("cell")
    cell.add_port(Port((0, 0), 0, strip()), "A")
    reference = Reference(cell)
    with raises_exactly(TypeError, "'to_port' must be an instance of Port"):
        reference.connect("A", 5)
    with raises_exactly(RuntimeError, "Index larger than the number of repetitions in this reference."):
        reference.connect("A", Port((0, 0), 0, strip()), -1)
    with raises_exactly(RuntimeError, "Port not found in this reference's component (3D ports not included)."):
        reference.connect("B", Port((0, 0), 0, strip()))
    assert tuple(reference.origin) == (0, 0)


def test_transformed_component():
    cell = Component("cell")
    cell.add((1, 0), Rectangle((0, 0), (1, 1)))
    cell.add_port(Port((0, 0.5), 0, strip()), "A")
    cell.add_terminal(Terminal((2, 0), Rectangle((0, 0), (2, 2))), "T")
    sub = cell.add_reference(Component("sub"))
    reference = Reference(cell, (1, 0), 90, columns=3, rows=2, spacing=(10, 20))
    made = reference.transformed_component("made", 4)
    assert made.name == "made" and made.terminals == {}
    assert [tuple(x) for x in made.bounds(include_ports=False)] == [(10, 20), (11, 21)]
    assert tuple(made.ports["A"].center) == (10.5, 20)
    assert made.references[0].component is sub.component and made.references[0].rotation == 90
    made.structures[(1, 0)][0].x_min = 50
    assert cell.structures[(1, 0)][0].x_min == 0
    with raises_exactly(ValueError, "'repetition_index' cannot be negative."):
        reference.transformed_component("x", -1)
    with raises_exactly(RuntimeError, "Index larger than the maximum repetition index"):
        reference.transformed_component("x", 6)


def query_hierarchy():
    leaf = Component("ARRAY")
    leaf.add_port(Port((0, 0), 0, strip()), "P1")
    leaf.add_terminal(Terminal((2, 0), Rectangle((0, 0), (1, 1))), "GND")
    mid = Component("mid")
    mid.add_reference(Reference(leaf, columns=3, spacing=(10, 0)))
    mid.add_reference(Reference(leaf, (0, 100)))
    top = Component("top")
    top.add_reference(Reference(mid, (1000, 0)))
    top.add_reference(Reference(leaf, (0, -100)))
    return top, mid, leaf


def test_query():
    top, mid, leaf = query_hierarchy()
    assert top.query() == []
    found = leaf.query("P1")
    assert isinstance(found, Port) and found is not leaf.ports["P1"]
    assert [tuple(p.center) for p in mid.query("ARRAY", "P1")] == [(0, 0), (10, 0), (20, 0), (0, 100)]
    third = mid.query("ARRAY", 2, "GND")
    assert isinstance(third, Terminal) and third.structure.x_min == 20
    assert tuple(mid.query("ARRAY", 3, "P1").center) == (0, 100), "instances counted over references"
    anywhere = top.query(None, None, "ARRAY", 0, "P1")
    assert [tuple(p.center) for p in anywhere] == [(0, -100), (1000, 0)], "this level first, then below"
    assert len(top.query(None, "ARRAY", "P1|GND")) == 10
    assert top.query("mid", "ARRAY", 1, "P1").center.tolist() == [1010, 0]
    reference = top.references[0]
    assert tuple(reference.query("ARRAY", 3, "P1").center) == (1000, 100)
    with raises_exactly(TypeError, "Argument 0 cannot be processed: expected a string, or 'None'."):
        top.query(0)
    with raises_exactly(TypeError, "Argument 2 cannot be processed: expected a string, or 'None'."):
        top.query("A", 1, 2)
    with raises_exactly(TypeError, "Argument 1 cannot be processed: expected a string, an integer, or 'None'."):
        top.query("A", 2.5)
    with raises_exactly(ValueError, "'(' is not a valid regular expression."):
        top.query("(")


def wide_port():
    return PortSpec("wide", 2, (-0.2, 0.3), path_profiles={"core": (0.5, 0, (1, 0))})


def waveguides(*spans, width=0.5):
    c = Component("wg")
    for x0, x1 in spans:
        c.add((1, 0), Rectangle((x0, -width / 2), (x1, width / 2)))
    return c


def test_detect_ports():
    spec = wide_port()
    ports = waveguides((0, 10)).detect_ports([spec])
    assert [(tuple(p.center), p.input_direction, p.inverted) for p in ports] == [((0, 0), 0, False),
                                                                               ((10, 0), 180, False)]
    assert ports[0].spec is spec
    assert len(waveguides((0, 10), (10, 20)).detect_ports([spec])) == 2
    assert len(waveguides((0, 10), (10, 20)).detect_ports([spec], skip_internal_connections=False)) == 4
    assert waveguides((0, 10), width=0.502).detect_ports([spec]) == []
    as_wide = PortSpec("full", 0.5, (-0.2, 0.3), path_profiles={"core": (0.5, 0, (1, 0))})
    assert waveguides((0, 10)).detect_ports([as_wide]) == []
    own = waveguides((0, 10))
    own.add_port(ports[0])
    assert [tuple(p.center) for p in own.detect_ports([spec])] == [(10, 0)]
    two = waveguides((0, 10), (10, 20))
    right = two.detect_ports([spec], on_boundary="+x", skip_internal_connections=False)
    assert [tuple(p.center) for p in right] == [(20, 0)]
    assert [tuple(p.center) for p in two.detect_ports([spec], bounds=[(-1, -1), (5, 1)])] == [(0, 0)]


@pytest.mark.parametrize("margin", [float("inf"), -float("inf"), 1e300, float("nan")])
def test_detect_ports_ignores_the_margin_off_the_boundary(margin):
    c = waveguides((0, 10))
    ports = c.detect_ports([wide_port()], boundary_margin=margin)
    assert [tuple(p.center) for p in ports] == [(0, 0), (10, 0)]


def test_detect_ports_arguments():
    c = waveguides((0, 10))
    with raises_exactly(TypeError, "'bounds' must be a sequence of exactly 2 points, 3 found."):
        c.detect_ports(bounds=[(0, 0), (1, 1), (2, 2)])
    with raises_exactly(RuntimeError, "Port specification 'X' not found in component's technology."):
        c.detect_ports(["X"])
    with raises_exactly(TypeError, "'specs' must be an iterable of 'PortSpec' instances."):
        c.detect_ports(5)
    with raises_exactly(TypeError, "All items in 'specs' must be strings or instances of 'PortSpec'."):
        c.detect_ports([5])
    with raises_exactly(ValueError, "Argument 'on_boundary' must be one of 'xy', 'x', '+x', '-x', 'y', '-y', "
                                    "'+y'."):
        c.detect_ports(on_boundary="z")
