import copy
import warnings

import numpy
import pytest

import lumora
from lumora import Port, PortSpec, Rectangle, Terminal
from _assertions import raises_exactly


def strip():
    return PortSpec("wg", 0.5, (-0.2, 0.3), path_profiles={"core": (0.5, 0, (1, 0)), "clad": (3, 0, (2, 0))})


def rib():
    # A rib off the axis: the profile fits only its mirror image.
    return PortSpec("rib", 2, (-0.2, 0.3), path_profiles={"core": (0.5, 0, (1, 0)), "rib": (0.2, 0.4, (3, 0))})


def electrical():
    return PortSpec("e", 2, (0, 1), path_profiles={"signal": (1, 0, (5, 0))}, voltage_path=[])


@pytest.mark.parametrize(
    "center, direction, expected",
    [
        ((0.0007, 0.0007), 0, (0.001, 0.0005)),
        ((0.0007, 0.0007), 90, (0.0005, 0.001)),
        ((0.0007, 0.0007), 45, (0.0005, 0.0005)),
        ((-0.00075, -0.00075), 0, (-0.001, -0.0005)),
        ((0.0007, 0.0007), 1e-17, (0.001, 0.0005)),
        ((0.0007, 0.0007), 360, (0.001, 0.0005)),
        ((0.0007, 0.0007), -180, (0.001, 0.0005)),
        ((0.0007, 0.0007), 450, (0.0005, 0.001)),
        (0.0007 + 0.0007j, 0, (0.001, 0.0005)),
    ],
)
def test_center_grid(center, direction, expected):
    port = Port(center, direction, strip())
    assert port.center.tolist() == pytest.approx(list(expected), abs=1e-12)


class _Pair:
    """A sequence that is no tuple or list: read item by item through the sequence protocol."""

    def __init__(self, *items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, index):
        return self.items[index]


class _Float(float):
    pass


class _Int(int):
    def __float__(self):
        return 2.0


@pytest.mark.parametrize(
    "items",
    [
        (1.5, -1),
        (-1.0, -1),
        (True, False),
        (_Float(0.25), 3),
        (_Int(7), 0.5),
        (2**53 + 1, 0),
        (numpy.float64(0.75), numpy.int32(-2)),
        (10**400, 0),
        (0, 1e300),
        (0, "a"),
        (0, None),
        (0, 1j),
        (0, [1]),
    ],
)
def test_center_tuple_and_list_read_like_any_sequence(items):
    # Tuples and lists of plain numbers are read in place; every item kind must give what the item-by-item
    # reading gives: the same center or the same error.
    def outcome(center):
        try:
            return Port(center, 0, strip()).center.tolist()
        except Exception as error:  # the kind and message are what is compared
            return type(error), str(error)

    expected = outcome(_Pair(*items))
    assert outcome(tuple(items)) == expected
    assert outcome(list(items)) == expected


def test_setting_the_direction_keeps_the_center():
    port = Port((0.0007, 0.0007), 0, strip())
    port.input_direction = 90
    assert port.center.tolist() == pytest.approx([0.001, 0.0005])
    port.center = (0.0007, 0.0007)
    assert port.center.tolist() == pytest.approx([0.0005, 0.001])


def test_attributes():
    spec = strip()
    port = Port((1, 2), 30, spec, extended=False, inverted=True, bend_radius=-2.5)
    assert port.spec is spec
    assert (port.extended, port.inverted, port.bend_radius, port.input_direction) == (False, True, -2.5, 30)
    assert port.classification == "optical"
    assert Port((0, 0), 0, electrical()).classification == "electrical"
    assert (port.num_modes, port.added_solver_modes) == (1, 0)
    port.extended = 1
    port.inverted = []
    port.bend_radius = 3
    assert (port.extended, port.inverted, port.bend_radius) == (True, False, 3)
    other = rib()
    port.spec = other
    assert port.spec is other
    with pytest.raises(AttributeError):
        port.classification = "electrical"
    with pytest.raises(TypeError):
        del port.center


def test_text_forms():
    spec = strip()
    port = Port((1.5, 0), 180, spec)
    assert repr(port) == (
        "Port(center=(1.5, 0), input_direction=180, spec=" + repr(spec) + ", extended=True, inverted=False, "
        "bend_radius=0)")
    assert str(port) == 'Port at (1.5, 0) at 180 deg with spec "wg"'


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((None, 0, "x"), TypeError, "'center' cannot be 'None'."),
        (((1, 2, 3), 0, "x"), TypeError, "'center' must be a sequence of 2 numbers."),
        ((("a", 1), 0, "x"), RuntimeError, "Error parsing item 'center[0]'."),
        (((0, 0), 0, 3), TypeError, "Argument 'spec' must be a PortSpec instance or name."),
        (((0, 0), 0, None), TypeError, "Argument 'spec' must be a PortSpec instance or name."),
    ],
)
def test_construction_errors(args, error, message):
    with raises_exactly(error, message):
        Port(*args)


def test_spec_by_name():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        technology = lumora.basic_technology()
    lumora.config.default_technology = technology
    assert Port((0, 0), 0, "Strip").spec is technology.ports["Strip"]
    with raises_exactly(ValueError, "Port specification name not found in technology."):
        Port((0, 0), 0, "Nothing")


def test_spec_setter_keeps_the_classification():
    optical = Port((0, 0), 0, strip())
    with raises_exactly(TypeError, "'spec' cannot be an electrical port specification."):
        optical.spec = electrical()
    wire = Port((0, 0), 0, electrical())
    with raises_exactly(TypeError, "'spec' must be an electrical port specification."):
        wire.spec = strip()
    with raises_exactly(TypeError, "Argument 'spec' must be an instance of PortSpec."):
        wire.spec = "Strip"


def test_failed_setters_change_nothing():
    port = Port((1, 1), 0, strip())
    with pytest.raises(TypeError):
        port.center = None
    with pytest.raises(TypeError):
        port.input_direction = "north"
    with pytest.raises(TypeError):
        port.bend_radius = "x"
    assert port.center.tolist() == [1, 1] and port.input_direction == 0 and port.bend_radius == 0


@pytest.mark.parametrize(
    "a, b, expected",
    [
        (Port((0, 0), 0, strip()), Port((0, 0), 360, strip()), (True, False, True)),
        (Port((0, 0), 0, strip()), Port((0, 0), 180, strip()), (False, True, True)),
        (Port((0, 0), 0, strip()), Port((9, 0), 90, strip()), (False, False, True)),
        (Port((0, 0), 0, rib()), Port((0, 0), 180, rib()), (False, False, False)),
        (Port((0, 0), 0, rib()), Port((0, 0), 180, rib(), inverted=True), (False, True, True)),
        (Port((0, 0), 0, rib()), Port((0, 0), 0, rib(), inverted=True), (False, False, True)),
        (Port((0, 0), 0, rib(), inverted=True), Port((0, 0), 0, rib(), inverted=True), (True, False, False)),
        (Port((0, 0), 0, strip()), Port((0, 0), 0, electrical()), (False, False, False)),
        (Port((0, 0), 0, electrical()), Port((0, 0), 180, electrical()), (False, True, True)),
    ],
)
def test_matching_and_connection(a, b, expected):
    assert (a.matches(b), a.is_connected_to(b), a.can_connect_to(b)) == expected
    assert (b.matches(a), b.is_connected_to(a), b.can_connect_to(a)) == expected


def test_test_arguments():
    port = Port((0, 0), 0, strip())
    for method in (port.matches, port.is_connected_to, port.can_connect_to):
        with raises_exactly(TypeError, "Argument 'port' must be an instance of one of the port classes."):
            method(3)
    assert port.matches(port=port)


@pytest.mark.parametrize(
    "method, deep",
    [(lambda p: p.copy(), False), (copy.copy, False), (lambda p: p.copy(deep=True), True), (copy.deepcopy, True)],
)
def test_copies(method, deep):
    port = Port((1, 2), 30, strip(), bend_radius=2)
    port.properties.tag = 5
    result = method(port)
    assert result is not port and result == port
    assert (result.spec is port.spec) != deep
    assert result.properties.tag == 5
    result.properties.tag = 6
    assert port.properties.tag == 5


def test_comparison():
    port = Port((0, 0), 90, strip())
    assert port == Port((0, 0), 450, strip())
    assert port != Port((0, 0), 90, rib())
    assert port.__eq__(5) is NotImplemented
    assert (port == 5) is False
    with pytest.raises(TypeError):
        port < port
    with pytest.raises(TypeError):
        hash(port)


def test_terminals():
    port = Port((1, 0), 90, electrical())
    terminals = port.terminals()
    assert list(terminals) == ["signal"]
    terminal = terminals["signal"]
    assert isinstance(terminal, Terminal) and terminal.routing_layer == (5, 0)
    assert numpy.allclose(terminal.bounds(), [[0.5, 0], [1.5, 0]])
    assert port.terminals("signal") == terminal
    assert port.terminals(name="other") is None
    unnamed = Port((0, 0), 0, PortSpec("u", 1, (0, 1), path_profiles=[(1, 0, (1, 0))]))
    assert unnamed.terminals() == {}


@pytest.mark.parametrize(
    "direction, expected",
    [
        (0, ([0, 0, 0.05], [0, 0.5, 0.5], "+", 0, 0)),
        (90, ([0, 0, 0.05], [0.5, 0, 0.5], "+", 0, 180)),
        (135, ([0, 0, 0.05], [0, 0.70711, 0.5], "-", 45, 180)),
    ],
)
def test_axis_aligned_properties(direction, expected):
    center, size, sign, theta, phi = Port((0, 0), direction, strip())._axis_aligned_properties()
    assert center.tolist() == pytest.approx(expected[0])
    assert size.tolist() == pytest.approx(expected[1])
    assert (sign, theta, phi) == pytest.approx(expected[2:])


def test_uninitialised_objects_raise():
    bare = Port.__new__(Port)
    other = Port((0, 0), 0, strip())
    calls = [lambda: bare.center, lambda: bare.spec, lambda: bare.copy(), lambda: copy.copy(bare),
             lambda: copy.deepcopy(bare), lambda: bare.terminals(), lambda: bare.matches(other),
             lambda: other.matches(bare), lambda: bare == other, lambda: bare._axis_aligned_properties(),
             lambda: bare.properties, lambda: bare.add_gds_property(1, "a"), lambda: repr(bare),
             lambda: bare.classification, lambda: bare.num_modes]
    for call in calls:
        with raises_exactly(RuntimeError, "Invalid object."):
            call()
    for name, value in [("center", (0, 0)), ("input_direction", 1), ("extended", True), ("bend_radius", 1)]:
        with raises_exactly(RuntimeError, "Invalid object."):
            setattr(bare, name, value)


def test_second_init_replaces_the_core_object():
    port = Port((0, 0), 0, strip())
    port.__init__((1, 1), 90, rib())
    assert port.spec.description == "rib" and port.input_direction == 90
