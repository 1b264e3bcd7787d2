import copy

import numpy
import pytest

from lumora import LayerSpec

from _assertions import raises_exactly

LENGTH_MESSAGE = ("String length invalid: 'color' format must match one of 'RGB', 'RGBA', 'RRGGBB', or 'RRGGBBAA' "
                  "(3, 4, 6 or 8 hexadecimal digits) with an optional '#' prefix.")
CONSTRUCTOR_PATTERN_MESSAGE = ("Argument 'pattern' must be one of 'solid', 'hollow', '', '\\', '/', '//', '|', '||', "
                               "'-', '=', 'x', 'xx', '+', '++', '.', or ':'.")
SETTER_PATTERN_MESSAGE = ("Argument 'pattern' must be one of 'solid', 'hollow', '\\', '\\\\', '/', '//', '-', '=', "
                          "'x', 'xx', '+', '++', '.', or ':'.")
PATTERNS = ["solid", "hollow", "\\", "\\\\", "/", "//", "|", "||", "-", "=", "x", "xx", "+", "++", ".", ":"]


def test_required_repr():
    spec = LayerSpec((1, 0), "Silicon layer", "blue", "//")
    assert repr(spec) == ('LayerSpec(layer=(1, 0), description="Silicon layer", color="#198cff18", pattern="//", '
                          'conductive=False, device_marker=False)')
    assert str(spec) == "LayerSpec (1, 0)"
    assert spec.color.tolist() == [25, 140, 255, 24] and spec.color.dtype == numpy.uint8
    assert spec.pattern == "//" and spec.min_width is None


@pytest.mark.parametrize(
    "layer, color, expected",
    [
        ((1, 0), None, [255, 25, 25, 24]),
        ((0, 0), None, [0x2E, 0x4C, 0x6B, 24]),
        ((8, 0), None, [0xCC, 0xCC, 0xCC, 24]),
        ((3, 1), None, [0x8C, 0x5E, 0xBA, 24]),
        ((1, 0), "grey", [0x8C, 0x8C, 0x8C, 24]),
        ((1, 0), "gray", [0x8C, 0x8C, 0x8C, 24]),
        ((5, 5), "#0f0", [0, 255, 0, 255]),
        ((5, 5), "0F0A", [0, 255, 0, 170]),
        ((5, 5), "#12ab3C", [0x12, 0xAB, 0x3C, 255]),
        ((5, 5), "12ab3C7f", [0x12, 0xAB, 0x3C, 0x7F]),
        ((5, 5), (255, 0, 0), [255, 0, 0, 255]),
        ((5, 5), [1, 2, 3, 4], [1, 2, 3, 4]),
        ((5, 5), numpy.array([9, 8, 7], dtype=numpy.int64), [9, 8, 7, 255]),
    ],
)
def test_colors(layer, color, expected):
    assert LayerSpec(layer, "", color).color.tolist() == expected
    if color is not None and not (isinstance(color, str) and color in ("grey", "gray")):
        spec = LayerSpec((2, 0), "")
        spec.color = color
        assert spec.color.tolist() == expected


@pytest.mark.parametrize(
    "color, message",
    [
        ("12345", LENGTH_MESSAGE),
        ("#123456789", LENGTH_MESSAGE),
        ("", LENGTH_MESSAGE),
        ("12345z", "Character 'color[5]' is not a valid hexadecimal digit (0-9, a-f, A-F)."),
        ("#12345z", "Character 'color[5]' is not a valid hexadecimal digit (0-9, a-f, A-F)."),
        ("Blue", "Character 'color[1]' is not a valid hexadecimal digit (0-9, a-f, A-F)."),
        ((256, 0, 0), "Component 'color[0]' outside valid range [0-255]."),
        ((1.5, 0, 0), "Component 'color[0]' outside valid range [0-255]."),
        ((0, 0, -1), "Component 'color[2]' outside valid range [0-255]."),
        ((1, 2), "Tuple 'color' must have 3 (RGB) of 4 (RGBA) color components."),
        ((1, 2, 3, 4, 5), "Tuple 'color' must have 3 (RGB) of 4 (RGBA) color components."),
        ([0] * 10**7, "Tuple 'color' must have 3 (RGB) of 4 (RGBA) color components."),
        (5, "Argument 'color' must be a color string or tuple."),
    ],
)
def test_color_errors(color, message):
    with raises_exactly(ValueError, message):
        LayerSpec((1, 0), "", color)
    spec = LayerSpec((1, 0), "")
    with raises_exactly(ValueError, message):
        spec.color = color
    assert spec.color.tolist() == [255, 25, 25, 24]


class CountedIndex:
    calls = 0

    def __index__(self):
        CountedIndex.calls += 1
        return 0


@pytest.mark.parametrize("count", [2, 5, 10**6])
def test_color_count_refused_before_components_are_read(count):
    CountedIndex.calls = 0
    with raises_exactly(ValueError, "Tuple 'color' must have 3 (RGB) of 4 (RGBA) color components."):
        LayerSpec((1, 0), "", [CountedIndex()] * count)
    assert CountedIndex.calls == 0


def test_color_setter_takes_no_generated_colors():
    spec = LayerSpec((1, 0), "")
    with raises_exactly(ValueError, "Argument 'color' must be a color string or tuple."):
        spec.color = None
    with raises_exactly(ValueError, "Character 'color[1]' is not a valid hexadecimal digit (0-9, a-f, A-F)."):
        spec.color = "blue"
    other = LayerSpec((3, 0), "", "#01020304")
    spec.color = other.color
    assert spec.color.tolist() == [1, 2, 3, 4]


@pytest.mark.parametrize("layer, pattern", [((0, 0), "\\"), ((5, 0), "||"), ((14, 0), "\\"), ((3, 10), "="),
                                            ((1, 0), "\\\\")])
def test_generated_patterns(layer, pattern):
    assert LayerSpec(layer, "").pattern == pattern


def test_patterns():
    spec = LayerSpec((1, 0), "")
    for name in PATTERNS:
        assert LayerSpec((1, 0), "", pattern=name).pattern == name
        spec.pattern = name
        assert spec.pattern == name
    with raises_exactly(ValueError, CONSTRUCTOR_PATTERN_MESSAGE):
        LayerSpec((1, 0), "", pattern="hatch")
    for value in ("", "Solid"):
        with raises_exactly(ValueError, SETTER_PATTERN_MESSAGE):
            spec.pattern = value
    with pytest.raises(TypeError):
        spec.pattern = 3
    assert spec.pattern == ":"


@pytest.mark.parametrize("name", ["min_width", "min_spacing"])
def test_minimum_sizes(name):
    assert getattr(LayerSpec((1, 0), "", **{name: 0}), name) is None
    spec = LayerSpec((1, 0), "", **{name: 0.25})
    assert getattr(spec, name) == 0.25
    assert f", {name}=0.25)" in repr(spec)
    for value in (-1, float("nan"), float("inf"), 1e15):
        with raises_exactly(ValueError, f"Argument '{name}' must be a finite, non-negative length."):
            LayerSpec((1, 0), "", **{name: value})
        with raises_exactly(ValueError, f"Argument '{name}' must be a finite, non-negative length."):
            setattr(spec, name, value)
    assert getattr(spec, name) == 0.25
    with pytest.raises(TypeError):
        setattr(spec, name, "wide")
    setattr(spec, name, 1e-5)
    assert getattr(spec, name) == 1e-5
    setattr(spec, name, None)
    assert getattr(spec, name) is None
    setattr(spec, name, 2)
    delattr(spec, name)
    assert getattr(spec, name) is None


def test_constructor_arguments():
    spec = LayerSpec(layer=[7, 2], description="Metal", color=(1, 2, 3), pattern="xx", conductive=1,
                     device_marker=[0], min_width=0.1, min_spacing=0.2)
    assert (spec.layer, spec.description, spec.pattern, spec.conductive, spec.device_marker) == (
        (7, 2), "Metal", "xx", True, True)
    assert repr(spec) == ('LayerSpec(layer=(7, 2), description="Metal", color="#010203ff", pattern="xx", '
                          'conductive=True, device_marker=True, min_width=0.1, min_spacing=0.2)')
    with pytest.raises(TypeError):
        LayerSpec((1, 0), "x", None, "", True)  # the flags are keyword-only
    with pytest.raises(TypeError):
        LayerSpec((1, 0))
    with pytest.raises(TypeError):
        LayerSpec((1, 0), 5)
    with raises_exactly(ValueError, "Layer name not found in technology."):
        LayerSpec("NO_SUCH_LAYER", "")
    with raises_exactly(RuntimeError, "Error converting 'layer[0]' to positive integer."):
        LayerSpec((-1, 0), "")


def test_attributes():
    spec = LayerSpec((1, 0), "a")
    spec.layer = (4, 5)
    spec.description = "ü"
    spec.conductive = "yes"
    spec.device_marker = 1
    assert (spec.layer, spec.description, spec.conductive, spec.device_marker) == ((4, 5), "ü", True, True)
    with raises_exactly(ValueError, "Layer name not found in technology."):
        spec.layer = "NO_SUCH_LAYER"
    assert spec.layer == (4, 5)
    with pytest.raises(TypeError):
        spec.description = 4
    for name in ("layer", "description", "color", "pattern", "conductive", "device_marker"):
        with pytest.raises(TypeError):
            delattr(spec, name)


def test_equality_and_copies():
    spec = LayerSpec((1, 0), "core", "red", "/", conductive=True, min_width=0.5)
    spec.properties["tag"] = 1
    same = LayerSpec((1, 0), "core", "red", "/", conductive=True, min_width=0.5)
    assert spec == same and not spec != same
    for change in ("layer", "description", "color", "pattern", "conductive", "device_marker", "min_width",
                   "min_spacing"):
        other = LayerSpec((1, 0), "core", "red", "/", conductive=True, min_width=0.5)
        setattr(other, change, {"layer": (1, 1), "description": "x", "color": "#000", "pattern": "x",
                                "conductive": False, "device_marker": True, "min_width": 0.6,
                                "min_spacing": 1}[change])
        assert spec != other, change
    assert spec != (1, 0)
    with pytest.raises(TypeError):
        spec < same
    with pytest.raises(TypeError):
        hash(spec)
    for make_copy in (LayerSpec.copy, copy.copy, copy.deepcopy):
        c = make_copy(spec)
        assert c is not spec and c == spec
        assert c.properties["tag"] == 1
        c.description = "changed"
        assert spec.description == "core"


def test_reinitialisation_keeps_one_wrapper_per_core():
    spec = LayerSpec((1, 0), "a")
    spec.__init__((2, 0), "b")
    assert spec.layer == (2, 0)
    with pytest.raises(TypeError):
        spec.__init__((3, 0))
    assert spec.layer == (2, 0)
