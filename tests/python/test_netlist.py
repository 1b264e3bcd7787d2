import warnings

import pytest

import lumora
from lumora import Component, LayerSpec, Port, PortSpec, Rectangle, Reference, Technology, Terminal
from lumora import extension

from _assertions import raises_exactly

M1, M2, VIA, DEV, NC = (10, 0), (11, 0), (12, 0), (20, 0), (30, 0)


def technology(conductive=True, pairs=(("M1", "VIA"), ("VIA", "M2")), device=True):
    layers = {
        "WG": LayerSpec((1, 0), "wg"),
        "M1": LayerSpec(M1, "m1", conductive=conductive),
        "M2": LayerSpec(M2, "m2", conductive=conductive),
        "VIA": LayerSpec(VIA, "via", conductive=conductive),
        "DEV": LayerSpec(DEV, "dev", device_marker=device),
        "NC": LayerSpec(NC, "nc"),
    }
    return Technology("t", "1", layers, [], {}, {}, list(pairs))


def strip(width=0.5):
    return PortSpec("wg", width, (-0.2, 0.3), path_profiles={"core": (width, 0, (1, 0))})


def waveguide(tech, spec=None, name="WG"):
    spec = spec or strip()
    c = Component(name, tech)
    c.add((1, 0), Rectangle((0, -0.25), (10, 0.25)))
    c.add_port(Port((0, 0), 0, spec), "P0")
    c.add_port(Port((10, 0), 180, spec), "P1")
    return c


def pad(tech, layer=M1, name="PAD"):
    c = Component(name, tech)
    c.add(layer, Rectangle((0, 0), (10, 10)))
    c.add_terminal(Terminal(layer, Rectangle((0, 0), (10, 10))), "T")
    return c


def run(call, *args, **kwargs):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = call(*args, **kwargs)
    return result, [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]


@pytest.fixture(autouse=True)
def fresh_caches():
    extension._set_netlist_cache_capacity(64)
    extension._clear_netlist_caches()
    yield
    extension._set_netlist_cache_capacity(64)
    extension._clear_netlist_caches()


def test_facing_waveguides_and_boundary_ports():
    tech = technology()
    wg = waveguide(tech)
    top = Component("TOP", tech)
    top.add_reference(Reference(wg))
    top.add_reference(Reference(wg, (10, 0)))
    top.add_port(Port((0, 0), 0, strip()), "IN")
    top.add_port(Port((20, 0), 180, strip()), "OUT")
    netlist, messages = run(top.get_netlist)
    assert list(netlist) == ["instances", "ports", "terminals", "connections", "butt couplings",
                             "virtual connections", "nets", "virtual nets"]
    assert [tuple(r.origin) for r in netlist["instances"]] == [(0, 0), (10, 0)]
    assert netlist["connections"] == [((0, "P1", 1), (1, "P0", 1))]
    assert netlist["ports"] == {(0, "P0", 1): "IN", (1, "P1", 1): "OUT"}
    assert netlist["butt couplings"] == [] and netlist["virtual connections"] == []
    assert messages == []


def test_wrong_way_boundary_port_warnings():
    tech = technology()
    top = Component("TOP", tech)
    top.add_reference(Reference(waveguide(tech)))
    top.add_port(Port((0, 0), 180, strip()), "X")
    top.add_port(Port((10, 0), 180, strip()), "OUT")
    netlist, messages = run(top.get_netlist)
    assert netlist["ports"] == {(0, "P1", 1): "OUT"}
    assert messages == [
        "Port 'X' at (0, 0) from component 'TOP' does not match any reference ports and will be ignored.",
        "Port 'P0' at (0, 0) from reference to 'WG' is not connected and will be ignored."]
    assert run(top.get_netlist, suppress_warnings=True)[1] == []


def test_butt_couplings_arrays_and_unconnected_ports():
    tech = technology()
    narrow, wide = waveguide(tech), waveguide(tech, strip(0.8), "WIDE")
    top = Component("TOP", tech)
    top.add_reference(Reference(narrow))
    top.add_reference(Reference(wide, (10, 0)))
    netlist, messages = run(top.get_netlist)
    assert netlist["connections"] == [] and netlist["butt couplings"] == [((0, "P1", 1), (1, "P0", 1))]
    assert messages == ["These ports are not connected and will be ignored: 'P0' at (0, 0) from reference to 'WG', "
                        "'P1' at (20, 0) from reference to 'WIDE'."]

    array = Component("ARRAY", tech)
    array.add_reference(Reference(narrow, columns=3, spacing=(10, 0)))
    netlist = run(array.get_netlist, suppress_warnings=True)[0]
    assert [tuple(r.origin) for r in netlist["instances"]] == [(0, 0), (10, 0), (20, 0)]
    assert sorted(netlist["connections"]) == [((0, "P1", 1), (1, "P0", 1)), ((1, "P1", 1), (2, "P0", 1))]
    assert array.disconnected_reference_ports() and len(array.disconnected_reference_ports()) == 2
    assert run(array.add_reference_ports)[0] == ["P0", "P1"]
    assert tuple(array.ports["P0"].center) == (0, 0) and tuple(array.ports["P1"].center) == (30, 0)
    assert array.disconnected_reference_ports() == []


def test_netlist_and_extraction_argument_errors():
    tech = technology()
    top = Component("TOP", tech)
    top.add_reference(Reference(pad(tech)))
    with raises_exactly(ValueError, "A layer cannot be connected to itself. Set 'LayerSpec.conductive' instead."):
        top.extract_connectivity(connected_layers=[((1, 0), (1, 0))])
    with raises_exactly(TypeError, "All items in 'connected_layers' must contain exactly 2 layers."):
        top.extract_connectivity(connected_layers=[((1, 0),)])
    with raises_exactly(TypeError, "Argument 'excluded_layers' must be an iterable of layers."):
        top.get_netlist(excluded_layers=None)
    with raises_exactly(ValueError, "Argument 'black_boxes' names no component 'NOPE'."):
        top.extract_connectivity(black_boxes=["NOPE"])
    with raises_exactly(TypeError, "All items in 'conductive_components' must be Component instances or names."):
        top.extract_connectivity(conductive_components=[3])
    with raises_exactly(TypeError, "Argument 'add_model' must be a Model instance."):
        top.add_reference_ports(add_model="m")


def two_pads(tech, wire=True, second_layer=M1):
    top = Component("TOP", tech)
    first, second = pad(tech), pad(tech, second_layer, "PAD2")
    top.add_reference(Reference(first))
    top.add_reference(Reference(second, (100, 0)))
    if wire:
        top.add(M1, Rectangle((5, 4), (105, 6)))
    return top


def test_pads_wires_vias_and_results():
    tech = technology()
    top = two_pads(tech)
    nets, messages = run(top.extract_connectivity)
    assert messages == []
    assert nets == [[(top.references[0], "T", 0), (top.references[1], "T", 0)]]
    assert nets[0][0][0] is top.references[0]
    conductors = top._extract_net_conductors()
    assert len(conductors) == 1 and sorted(layer for layer, _ in conductors[0]) == [M1, M1, M1]
    assert sorted(round(p.area(), 6) for _, p in conductors[0]) == [100, 100, 200]

    via = two_pads(tech, wire=False, second_layer=M2)
    via.add(M1, Rectangle((5, 4), (55, 6)))
    via.add(M2, Rectangle((50, 4), (105, 6)))
    nets, messages = run(via.extract_connectivity)
    assert len(nets) == 2 and messages == [
        "These terminals are dangling, each forming a net with no other terminal: 'T' from reference to 'PAD', "
        "'T' from reference to 'PAD2'."]
    via.add(VIA, Rectangle((51, 4), (54, 6)))
    nets, messages = run(via.extract_connectivity)
    assert len(nets) == 1 and messages == []


@pytest.mark.parametrize("abutment, count", [(True, 1), (False, 2)])
def test_abutment(abutment, count):
    tech = technology()
    top = two_pads(tech, wire=False, second_layer=M2)
    top.add(M1, Rectangle((5, 4), (50, 6)))
    top.add(M2, Rectangle((50, 4), (105, 6)))
    nets = run(top.extract_connectivity, connected_layers=[(M1, M2)], connect_by_abutment=abutment)[0]
    assert len(nets) == count


def test_device_markers_and_islands():
    tech = technology()
    top = two_pads(tech)
    top.add(DEV, Rectangle((40, 0), (60, 10)))
    nets, messages = run(top.extract_connectivity)
    assert len(nets) == 2 and messages[0].startswith("These terminals are dangling")
    assert len(run(top.extract_connectivity, device_layers=[])[0]) == 1
    with raises_exactly(RuntimeError, "Layer (10, 0) is both conductive and a device layer. A device marker removes "
                                      "the conductor beneath it, so it cannot be a conductor itself."):
        top.extract_connectivity(device_layers=[M1])

    split = Component("TOP", tech)
    split.add(M1, Rectangle((0, 0), (10, 10)), Rectangle((20, 0), (30, 10)))
    split.add_terminal(Terminal(M1, Rectangle((5, 4), (25, 6))), "T")
    nets, messages = run(split.extract_connectivity)
    assert nets == [] and messages == [
        "Terminal probe 'T' touches multiple disconnected conductor islands and will be ignored."]


def test_declaration_and_terminal_warnings():
    plain = technology(conductive=False, pairs=())
    top = two_pads(plain)
    nets, messages = run(top.extract_connectivity)
    assert nets == [] and messages == [
        "Electrical connectivity extraction found no conductive layers. Declare them in 'LayerSpec.conductive' or "
        "pass 'conductive_layers' explicitly."]
    assert run(top.extract_connectivity, conductive_layers=[]) == ([], [])

    undeclared = two_pads(technology(conductive=False, pairs=((M1, M2),)))
    nets, messages = run(undeclared.extract_connectivity)
    assert len(nets) == 1 and messages == [
        "Connected layer pairs use undeclared conductive layers (10, 0), (11, 0), which extraction treats as "
        "conductive. Declare them in 'LayerSpec.conductive'."]

    tech = technology()
    lone = Component("TOP", tech)
    lone.add(M1, Rectangle((0, 0), (10, 10)))
    lone.add_terminal(Terminal(M1, Rectangle((0, 0), (1, 1))), "T")
    lone.add_terminal(Terminal(NC, Rectangle((0, 0), (1, 1))), "N")
    nets, messages = run(lone.extract_connectivity)
    assert nets == [[(None, "T", 0)]]
    assert messages == [
        "Terminal 'N' from component 'TOP' is on layer (30, 0), which is not conductive in this extraction, so it "
        "is not reported.",
        "Terminal 'T' from component 'TOP' is dangling: it forms a net with no other terminal."]


def test_boundary_terminal_exported_by_net():
    tech = technology()
    top = Component("TOP", tech)
    top.add_reference(Reference(pad(tech)))
    top.add_terminal(Terminal(M1, Rectangle((0, 0), (10, 10))), "OUT")
    netlist, messages = run(top.get_netlist)
    assert netlist["terminals"] == {(0, "T"): "OUT"}
    assert netlist["nets"] == [[(None, "OUT"), (0, "T")]]
    assert messages == []


def test_cache_sizes_keys_and_capacities():
    tech = technology()
    top = two_pads(tech)
    assert extension._netlist_cache_sizes() == (0, 0)
    run(top.extract_connectivity)
    assert extension._netlist_cache_sizes() == (1, 0)
    run(top.get_netlist)
    assert extension._netlist_cache_sizes() == (1, 1)
    run(top.get_netlist)
    assert extension._netlist_cache_sizes() == (1, 1)
    run(top.get_netlist, connect_by_abutment=False)
    assert extension._netlist_cache_sizes() == (2, 1)
    top.add(M1, Rectangle((0, 20), (1, 21)))
    run(top.get_netlist)
    assert extension._netlist_cache_sizes() == (3, 1)
    lumora.config.grid = 0.002
    run(top.get_netlist)
    assert extension._netlist_cache_sizes() == (4, 2)
    extension._clear_netlist_caches()
    assert extension._netlist_cache_sizes() == (0, 0)

    components = [two_pads(tech) for _ in range(3)]
    extension._set_netlist_cache_capacity(2)
    for c in components:
        run(c.get_netlist)
    assert extension._netlist_cache_sizes() == (2, 2)
    for capacity in (0, -5):
        extension._set_netlist_cache_capacity(capacity)
        for c in components:
            run(c.get_netlist)
        assert extension._netlist_cache_sizes() == (3, 3)
    run(components[0].get_netlist)
    extension._set_netlist_cache_capacity(1)
    assert extension._netlist_cache_sizes() == (1, 1)
    run(components[0].get_netlist)
    assert extension._netlist_cache_sizes() == (1, 1)
    with pytest.raises(TypeError):
        extension._set_netlist_cache_capacity("2")


def test_assemble_component_mna_refusals():
    import collections

    tech = technology(conductive=False, pairs=())
    top = Component("TOP", tech)
    with raises_exactly(TypeError, "Argument 'component' must be a 'Component' instance."):
        extension._assemble_component_mna(1, [1e9])
    with raises_exactly(TypeError, "Argument 'kwargs' must be a dict or None."):
        extension._assemble_component_mna(top, [1e9], collections.OrderedDict())
    with raises_exactly(TypeError, "'frequencies' cannot be 'None'."):
        extension._assemble_component_mna(top, None)
    with raises_exactly(RuntimeError, "Cannot assemble an MNA matrix from zero instances."):
        extension._assemble_component_mna(top, [1e9])
    wg = waveguide(tech)
    top.add_reference(Reference(wg))
    top.add_reference(Reference(wg, (10, 0)))
    with raises_exactly(RuntimeError, "Component 'TOP' contains physical, butt-coupled, or virtual wave port "
                                      "connections that cannot be assembled into one MNA block."):
        extension._assemble_component_mna(top, [1e9])
    resistor = Component("R", tech)
    resistor.add_terminal(Terminal(M1, Rectangle((0, 0), (1, 1))), "a")
    open_circuit = Component("OPEN", tech)
    open_circuit.add_reference(Reference(resistor))
    matrix = extension._assemble_component_mna(open_circuit, [1e9, 2e9])
    assert matrix.terminals == {} and list(matrix.frequencies) == [1e9, 2e9]


def test_instance_maps():
    tech = technology()
    wg = waveguide(tech)
    top = Component("TOP", tech)
    top.add_reference(Reference(wg, columns=2, spacing=(20, 0)))
    top.add_reference(Reference(wg, (0, 10)))
    assert top.get_instance_maps() == ({(0, 0): 0, (0, 1): 1, (1, 0): 2}, [(0, 0), (0, 1), (1, 0)])
    assert Component("E", tech).get_instance_maps() == ({}, [])


def test_add_reference_ports_orders_by_centre():
    tech = technology()
    leaf = Component("LEAF", tech)
    leaf.add_port(Port((0, 0), 0, strip()), "P")
    leaf.add_port(lumora.GaussianPort((0, 0, -2), (0, 0, 1), 4), "G")
    top = Component("TOP", tech)
    top.add_reference(Reference(leaf, (0, 5)))
    top.add_reference(Reference(leaf, (-1, 7)))
    assert len(top.disconnected_reference_ports()) == 4
    names = run(top.add_reference_ports)[0]
    added = [top.ports[name] for name in names]
    assert [type(p).__name__ for p in added] == ["GaussianPort", "Port", "GaussianPort", "Port"]
    assert [tuple(p.center) for p in added] == [(-1, 7, -2), (-1, 7), (0, 5, -2), (0, 5)]
    assert top.disconnected_reference_ports() == []


def test_assemble_component_mna_of_series_resistors():
    import numpy

    class Resistor(lumora.LumpedModel):
        def __init__(self, resistance=25.0):
            super().__init__(resistance=resistance, port_map={"a": ("a", 50)})

        def start_mna(self, component, frequencies, **kwargs):
            g = numpy.full(len(frequencies), 1 / self.parametric_kwargs["resistance"])
            return lumora.MNAMatrix(frequencies, {("a", "a"): g, ("b", "b"): g, ("a", "b"): -g, ("b", "a"): -g})

    tech = technology(conductive=False, pairs=())
    resistor = Component("R", tech)
    resistor.add_terminal(Terminal(M1, Rectangle((0, 0), (1, 1))), "a")
    resistor.add_terminal(Terminal(M1, Rectangle((9, 0), (10, 1))), "b")
    resistor.add_model(Resistor(), "r")
    top = Component("TOP", tech)
    first = top.add_reference(Reference(resistor))
    second = top.add_reference(Reference(resistor, (50, 0)))
    top.add_terminal(Terminal(M1, Rectangle((-1, 0), (0, 1))), "IN")
    top.add_terminal(Terminal(M1, Rectangle((60, 0), (61, 1))), "OUT")
    top.add_virtual_net([(first, "b"), (second, "a")])
    top.add_virtual_net(["IN", (first, "a")])
    top.add_virtual_net([(second, "b"), "OUT"])
    matrix = extension._assemble_component_mna(top, [1e9, 2e9])
    assert sorted(matrix.terminals) == ["0\x1db", "IN", "OUT"]
    assert matrix.terminals["IN"] is top.terminals["IN"] and matrix.terminals["OUT"] is top.terminals["OUT"]
    s = extension._mna_to_s(matrix, {"P1": ("IN", 50), "P2": ("OUT", 50)})
    assert numpy.allclose(s[("P1@0", "P1@0")], 1 / 3) and numpy.allclose(s[("P1@0", "P2@0")], 2 / 3)
