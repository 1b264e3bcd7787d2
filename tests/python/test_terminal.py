import copy

import numpy
import pytest

from lumora import Circle, Rectangle, Terminal
from _assertions import raises_exactly


def unit_terminal():
    return Terminal((1, 0), Rectangle((0, 0), (1, 1)))


def test_construction_and_text():
    terminal = Terminal([2, 3], Circle(1, (0, 0)))
    assert terminal.routing_layer == (2, 3)
    assert isinstance(terminal.structure, Circle)
    assert str(Terminal((1, 0), Rectangle((0, 0), (1, 1)))) == "Terminal at (0.5, 0.5)"
    assert repr(unit_terminal()) == "Terminal(routing_layer=(1, 0), structure=" + repr(Rectangle((0, 0), (1, 1))) + ")"


@pytest.mark.parametrize(
    "args, error, message",
    [
        (((1, 0), "square"), TypeError, "Argument 'structure' must be a 2D structure."),
        (((1, 0), None), TypeError, "Argument 'structure' must be a 2D structure."),
        ((None, Rectangle((0, 0), (1, 1))), TypeError, "'routing_layer' cannot be 'None'."),
        (((1, 2, 3), Rectangle((0, 0), (1, 1))), TypeError,
         "'routing_layer' must be a sequence of 2 non-negative integers or layer name."),
    ],
)
def test_construction_errors(args, error, message):
    with raises_exactly(error, message):
        Terminal(*args)


def test_structure_object_stays_shared():
    rectangle = Rectangle((0, 0), (1, 1))
    terminal = Terminal((1, 0), rectangle)
    assert terminal.structure is rectangle
    rectangle.translate((1, 0))
    assert terminal.bounds()[0].tolist() == [1, 0]
    assert terminal.translate((0, 2)) is terminal
    assert rectangle.y_min == 2
    other = Circle(1, (5, 5))
    terminal.structure = other
    assert terminal.structure is other
    with raises_exactly(TypeError, "'structure' must be a 2D structure."):
        terminal.structure = 3


@pytest.mark.parametrize(
    "name, value, offset",
    [("x_min", 1, (1, 0)), ("x_max", 3, (1, 0)), ("y_min", -1, (0, -1)), ("y_max", 2, (0, 0)), ("x_mid", 0, (-1, 0)),
     ("y_mid", 2, (0, 1))],
)
def test_bound_setters_move_the_structure(name, value, offset):
    terminal = Terminal((1, 0), Rectangle((0, 0), (2, 2)))
    setattr(terminal, name, value)
    assert getattr(terminal, name) == value
    assert terminal.bounds()[0].tolist() == list(offset)


def test_midpoint_setter_uses_the_integer_midpoint():
    # Bounds from -2 to 1 database units in x: the integer midpoint is 0 (halved toward zero).
    terminal = Terminal((1, 0), Rectangle(center=(0, 0), size=(3e-5, 2)))
    assert terminal.x_mid == pytest.approx(-0.5e-5)
    terminal.x_mid = 1e-5
    assert terminal.x_min == pytest.approx(-1e-5)


def test_bound_setter_errors():
    terminal = unit_terminal()
    with raises_exactly(TypeError, "'y_max' must be a number."):
        terminal.y_max = "1"
    with pytest.raises(TypeError):
        del terminal.x_min
    with pytest.raises(TypeError):
        del terminal.routing_layer


def test_measures():
    terminal = Terminal((1, 0), Rectangle(center=(0, 0), size=(3e-5, 2)))
    low, high = terminal.bounds()
    assert low.tolist() == [-2e-5, -1] and high.tolist() == [1e-5, 1]
    assert terminal.center().tolist() == [0, 0]
    assert terminal.size().tolist() == [3e-5, 2]
    svg = terminal._repr_svg_()
    assert svg.startswith("<?xml") and 'class="terminal"' in svg


def test_transformations():
    terminal = unit_terminal()
    assert terminal.rotate(90, None) is terminal
    assert numpy.allclose(terminal.bounds(), [[-1, 0], [0, 1]])
    terminal.mirror()
    assert numpy.allclose(terminal.bounds(), [[-1, -1], [0, 0]])
    terminal.scale(2, (0, 0)).transform((1, 1), 0, 1, False)
    assert numpy.allclose(terminal.bounds(), [[-1, -1], [1, 1]])
    with raises_exactly(TypeError, "'axis_origin' cannot be 'None'."):
        terminal.mirror((1, 0), None)
    with raises_exactly(TypeError, "'translation' cannot be 'None'."):
        terminal.translate(None)
    with raises_exactly(TypeError, "'center' must be a sequence of 2 numbers."):
        terminal.rotate(90, (1, 2, 3))


@pytest.mark.parametrize(
    "method, deep",
    [(lambda t: t.copy(), False), (copy.copy, False), (lambda t: t.copy(deep=True), True), (copy.deepcopy, True)],
)
def test_copies(method, deep):
    terminal = unit_terminal()
    terminal.properties.net = 1
    result = method(terminal)
    assert result is not terminal and result == terminal
    assert (result.structure is terminal.structure) != deep
    assert result.properties.net == 1
    result.properties.net = 2
    assert terminal.properties.net == 1


def test_comparison():
    terminal = unit_terminal()
    assert terminal == unit_terminal()
    assert terminal != Terminal((1, 1), Rectangle((0, 0), (1, 1)))
    assert terminal != Terminal((1, 0), Rectangle((0, 0), (1, 2)))
    assert terminal.__eq__(1) is NotImplemented
    assert (terminal == 1) is False
    with pytest.raises(TypeError):
        terminal < terminal
    with pytest.raises(TypeError):
        hash(terminal)


def test_uninitialised_objects_raise():
    bare = Terminal.__new__(Terminal)
    for call in (lambda: bare.bounds(), lambda: bare.copy(), lambda: bare.structure, lambda: bare.routing_layer,
                 lambda: bare.x_min, lambda: bare.translate((1, 0)), lambda: bare.properties, lambda: bare._id,
                 lambda: bare.add_gds_property(1, "a"), lambda: bare == unit_terminal(), lambda: str(bare),
                 lambda: copy.deepcopy(bare), lambda: bare._repr_svg_()):
        with raises_exactly(RuntimeError, "Invalid object."):
            call()
    with raises_exactly(RuntimeError, "Invalid object."):
        bare.x_min = 1


def test_second_init_replaces_the_core_object():
    rectangle = Rectangle((0, 0), (1, 1))
    terminal = Terminal((1, 0), rectangle)
    terminal.__init__((2, 0), Circle(1, (0, 0)))
    assert terminal.routing_layer == (2, 0)
    assert isinstance(terminal.structure, Circle)
    assert rectangle.x_max == 1
