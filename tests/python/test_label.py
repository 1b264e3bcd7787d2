import copy
import math

import numpy
import pytest

import lumora
from lumora import Label, extension

ANCHOR_MESSAGE = "Argument 'anchor' must be one of 'NW', 'N', 'NE', 'W', 'O', 'E', 'SW', 'S', 'SE'."
NAN = float("nan")
INF = float("inf")


def fields(label):
    # Origins come back as database units times 1e-5, so compare them at that resolution.
    origin = tuple(round(float(v), 5) for v in label.origin)
    return (label.text, origin, label.anchor, label.rotation, label.scaling, label.x_reflection)


def raises_exactly(error, message):
    """pytest.raises with the whole message matched literally."""
    import re

    return pytest.raises(error, match="^" + re.escape(message) + "$")


# ---- construction ----


@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((), {}, ("", (0.0, 0.0), "NW", 0.0, 1.0, False)),
        (("A", (1, 2), "se"), {}, ("A", (1.0, 2.0), "SE", 0.0, 1.0, False)),
        (("B", 1 - 2j, "o", 45, 2.5, True), {}, ("B", (1.0, -2.0), "O", 45.0, 2.5, True)),
        ((), {"text": "ü€", "origin": numpy.array([0.5, -0.25]), "anchor": "nE"},
         ("ü€", (0.5, -0.25), "NE", 0.0, 1.0, False)),
        ((), {"origin": numpy.array([3, 4], dtype=numpy.int32), "rotation": numpy.float64(30),
              "scaling": numpy.int64(-2), "x_reflection": numpy.bool_(True)},
         ("", (3.0, 4.0), "NW", 30.0, -2.0, True)),
        ((), {"origin": None, "x_reflection": 7}, ("", (0.0, 0.0), "NW", 0.0, 1.0, True)),
        ((), {"origin": (1.234564, 0.000004)}, ("", (1.23456, 0.0), "NW", 0.0, 1.0, False)),
    ],
)
def test_constructor(args, kwargs, expected):
    label = Label(*args, **kwargs)
    assert fields(label) == expected


@pytest.mark.parametrize(
    "text, code_text",
    [(t, t.upper()) for t in ("NW", "N", "NE", "W", "O", "E", "SW", "S", "SE")]
    + [("nw", "NW"), ("sW", "SW"), ("Ne", "NE"), ("n", "N"), ("w", "W"), ("o", "O"), ("e", "E"), ("s", "S"),
       ("se", "SE")],
)
def test_anchor_texts_in_any_case(text, code_text):
    assert Label(anchor=text).anchor == code_text
    label = Label()
    label.anchor = text
    assert label.anchor == code_text


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"origin": (1, 2, 3)}, TypeError, "'origin' must be a sequence of 2 numbers."),
        ({"origin": 5}, TypeError, "'origin' must be a sequence of 2 numbers."),
        ({"origin": numpy.zeros(3)}, TypeError, "'origin' must be a sequence of 2 numbers."),
        ({"origin": (1, "a")}, RuntimeError, "Error parsing item 'origin[1]'."),
        ({"origin": "ab"}, RuntimeError, "Error parsing item 'origin[0]'."),
        ({"origin": (NAN, 0)}, ValueError, "'origin' must be finite."),
        ({"origin": (0, -INF)}, ValueError, "'origin' must be finite."),
        ({"origin": (1e14, 0)}, ValueError, "'origin' is out of range."),
        ({"origin": complex(0, NAN)}, ValueError, "'origin' must be finite."),
        ({"anchor": "X"}, ValueError, ANCHOR_MESSAGE),
        ({"anchor": "NN"}, ValueError, ANCHOR_MESSAGE),
        ({"anchor": "EN"}, ValueError, ANCHOR_MESSAGE),
        ({"anchor": ""}, ValueError, ANCHOR_MESSAGE),
        ({"anchor": "NWW"}, ValueError, ANCHOR_MESSAGE),
        ({"anchor": "ö"}, ValueError, ANCHOR_MESSAGE),
        ({"rotation": NAN}, ValueError, "'rotation' must be finite."),
        ({"rotation": INF}, ValueError, "'rotation' must be finite."),
        ({"scaling": -INF}, ValueError, "'scaling' must be finite."),
        ({"scaling": NAN}, ValueError, "'scaling' must be finite."),
    ],
)
def test_constructor_errors(kwargs, error, message):
    with raises_exactly(error, message):
        Label("A", **kwargs)


@pytest.mark.parametrize(
    "args, kwargs, error",
    [
        ((5,), {}, TypeError),
        ((None,), {}, TypeError),
        ((b"bytes",), {}, TypeError),
        (("a\0b",), {}, ValueError),
        (("A", None, None), {}, TypeError),
        (("A", None, 3), {}, TypeError),
        ((), {"rotation": "a"}, TypeError),
        ((), {"rotation": None}, TypeError),
        ((), {"scaling": 1j}, TypeError),
        ((), {"colour": 1}, TypeError),
        (("A", (0, 0), "NW", 0, 1, False, 1), {}, TypeError),
    ],
)
def test_constructor_argument_types(args, kwargs, error):
    with pytest.raises(error):
        Label(*args, **kwargs)


def test_object_without_initialiser_and_repeated_init():
    bare = Label.__new__(Label)
    assert fields(bare) == ("", (0.0, 0.0), "NW", 0.0, 1.0, False)
    assert repr(bare) == 'Label(text="", origin=(0, 0), anchor=NW, rotation=0, scaling=1, x_reflection=False)'
    label = Label("A", (1, 1))
    label.properties["k"] = 1
    old_id = label._id
    label.__init__("B", anchor="S")
    assert fields(label) == ("B", (0.0, 0.0), "S", 0.0, 1.0, False)
    assert "k" not in label.properties
    assert label._id != old_id
    with pytest.raises(ValueError):
        label.__init__("C", anchor="bad")
    assert label.text == "B"


def test_type_registration_and_documentation():
    assert lumora.Label is extension.Label
    assert Label.__module__ == "lumora" and Label.__name__ == "Label"
    assert Label.__basicsize__ == 32
    assert Label.__doc__.startswith("Text label.\n")
    assert Label.__text_signature__ == (
        '(text="", origin=(0, 0), anchor="NW", rotation=0, scaling=1, x_reflection=False)')
    names = list(vars(extension))
    assert names.index("_Iterator") < names.index("Label") < names.index("Polygon")
    with pytest.raises(TypeError):
        hash(Label())


# ---- attributes ----


@pytest.mark.parametrize(
    "name, value, expected",
    [
        ("text", "new text", "new text"),
        ("text", "", ""),
        ("origin", (1.5, -2), (1.5, -2.0)),
        ("origin", 3 + 4j, (3.0, 4.0)),
        ("origin", numpy.array([7, 8], dtype=numpy.float32), (7.0, 8.0)),
        ("anchor", "e", "E"),
        ("rotation", 45, 45.0),
        ("rotation", numpy.float32(-90), -90.0),
        ("scaling", numpy.int64(3), 3.0),
        ("scaling", True, 1.0),
        ("x_reflection", [], False),
        ("x_reflection", [0], True),
        ("x_reflection", numpy.bool_(True), True),
    ],
)
def test_attribute_set_and_get(name, value, expected):
    label = Label("A", (1, 1), "SW", 10, 2, True)
    setattr(label, name, value)
    result = getattr(label, name)
    if name == "origin":
        assert isinstance(result, numpy.ndarray) and result.dtype == numpy.float64 and result.shape == (2,)
        assert tuple(result) == pytest.approx(expected, rel=1e-15)
    else:
        assert result == expected
        assert type(result) is type(expected)


class BadBool:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


@pytest.mark.parametrize(
    "name, value, error, message",
    [
        ("text", 5, TypeError, None),
        ("text", None, TypeError, None),
        ("text", "a\0b", ValueError, "embedded null character"),
        ("origin", None, TypeError, "'origin' cannot be 'None'."),
        ("origin", (1, "a"), RuntimeError, "Error parsing item 'origin[1]'."),
        ("origin", [1], TypeError, "'origin' must be a sequence of 2 numbers."),
        ("origin", (INF, 1), ValueError, "'origin' must be finite."),
        ("anchor", "bad", ValueError, ANCHOR_MESSAGE),
        ("anchor", 3, TypeError, None),
        ("anchor", None, TypeError, None),
        ("rotation", "abc", TypeError, None),
        ("rotation", None, TypeError, None),
        ("rotation", NAN, ValueError, "'rotation' must be finite."),
        ("scaling", "abc", TypeError, None),
        ("scaling", INF, ValueError, "'scaling' must be finite."),
        ("x_reflection", BadBool(), ZeroDivisionError, "no truth"),
    ],
)
def test_attribute_errors_leave_label_unchanged(name, value, error, message):
    label = Label("A", (1, 1), "SW", 10, 2, True)
    before = fields(label)
    if message is None:
        with pytest.raises(error):
            setattr(label, name, value)
    else:
        with raises_exactly(error, message):
            setattr(label, name, value)
    assert fields(label) == before


@pytest.mark.parametrize("name", ["text", "origin", "anchor", "rotation", "scaling", "x_reflection"])
def test_attributes_cannot_be_deleted(name):
    label = Label("A")
    with raises_exactly(TypeError, f"Attribute '{name}' cannot be deleted."):
        delattr(label, name)


def test_origin_array_is_a_copy():
    label = Label(origin=(1, 2))
    origin = label.origin
    origin[0] = 100
    assert tuple(label.origin) == (1.0, 2.0)
    assert label.origin is not label.origin


# ---- text forms ----


@pytest.mark.parametrize(
    "label, expected_repr, expected_str",
    [
        (Label(), 'Label(text="", origin=(0, 0), anchor=NW, rotation=0, scaling=1, x_reflection=False)',
         'Label "" at (0, 0)'),
        (Label('a "b" <c>', (1.5, -2.25), "s", 1 / 3, 1e-7, True),
         'Label(text="a "b" <c>", origin=(1.5, -2.25), anchor=S, rotation=0.333333, scaling=1e-07, '
         'x_reflection=True)',
         'Label "a "b" <c>" at (1.5, -2.25)'),
        (Label("µm", (1234.5678, 0.00001), "O", -90, -2),
         'Label(text="µm", origin=(1234.57, 1e-05), anchor=O, rotation=-90, scaling=-2, x_reflection=False)',
         'Label "µm" at (1234.57, 1e-05)'),
    ],
)
def test_text_forms(label, expected_repr, expected_str):
    assert repr(label) == expected_repr
    assert str(label) == expected_str


# ---- equality and copies ----


@pytest.mark.parametrize(
    "other, equal",
    [
        (Label("A", (1, 2), "E", 30, 2, True), True),
        (Label("A", (1, 2), "e", 390, 2, True), True),
        (Label("A", (1, 2), "E", -330, 2, True), True),
        (Label("A", (1, 2), "E", 30.5, 2, True), False),
        (Label("A", (1, 2.00001), "E", 30, 2, True), False),
        (Label("A", (1, 2.000004), "E", 30, 2, True), True),
        (Label("a", (1, 2), "E", 30, 2, True), False),
        (Label("A", (1, 2), "W", 30, 2, True), False),
        (Label("A", (1, 2), "E", 30, 2.0000001, True), False),
        (Label("A", (1, 2), "E", 30, 2, False), False),
    ],
)
def test_equality(other, equal):
    label = Label("A", (1, 2), "E", 30, 2, True)
    assert (label == other) is equal
    assert (other == label) is equal
    assert (label != other) is (not equal)


def test_equality_with_other_types_and_ordering():
    label = Label("A")
    assert label == label
    assert (label == "A") is False and (label != "A") is True
    assert (label == lumora.Polygon([(0, 0), (1, 0), (0, 1)])) is False
    assert label != None  # noqa: E711
    with pytest.raises(TypeError):
        label < Label("A")
    tiny_a, tiny_b = Label(scaling=1e-17), Label(scaling=2e-17)
    assert tiny_a == tiny_b
    label.properties["k"] = 1
    assert label == Label("A")


@pytest.mark.parametrize("make_copy", [lambda x: x.copy(), copy.copy, copy.deepcopy, lambda x: x.__deepcopy__(1, 2)])
def test_copies_are_new_equal_labels_with_own_properties(make_copy):
    label = Label("A", (1, 2), "E", 30, 2, True)
    label.properties["k"] = [1, 2]
    duplicate = make_copy(label)
    assert type(duplicate) is Label
    assert duplicate is not label
    assert duplicate == label
    assert duplicate._id != label._id
    assert duplicate.properties["k"] == label.properties["k"]
    duplicate.properties["k"] = 5
    duplicate.rotate(90)
    assert label.properties["k"] == (1, 2)
    assert label.rotation == 30


# ---- transformations ----


def moved(label):
    x, y = label.origin
    return (round(x, 5), round(y, 5), label.rotation, label.scaling, label.x_reflection)


@pytest.mark.parametrize(
    "start, method, args, kwargs, expected",
    [
        (((1, 0),), "rotate", (90,), {}, (0.0, 1.0, 90.0, 1.0, False)),
        (((2, 0), "NW", 5), "rotate", (90,), {"center": (1, 0)}, (1.0, 1.0, 95.0, 1.0, False)),
        (((2, 0),), "rotate", (-90, 1 + 0j), {}, (1.0, -1.0, -90.0, 1.0, False)),
        (((1, 0),), "rotate", (45,), {"center": None}, (0.70711, 0.70711, 45.0, 1.0, False)),
        (((2, 3),), "scale", (2,), {"center": (1, 1)}, (3.0, 5.0, 0.0, 2.0, False)),
        (((2, 3), "NW", 30, 2), "scale", (-1,), {}, (-2.0, -3.0, 30.0, -2.0, False)),
        (((2, 3),), "translate", ((1, -1),), {}, (3.0, 2.0, 0.0, 1.0, False)),
        (((2, 3),), "translate", (1 + 2j,), {}, (3.0, 5.0, 0.0, 1.0, False)),
        (((2, 3),), "translate", (numpy.array([0.5, 0.5]),), {}, (2.5, 3.5, 0.0, 1.0, False)),
        (((2, 3), "NW", 10, 3, True), "transform", (), {}, (2.0, 3.0, 10.0, 3.0, True)),
        (((1, 0), "NW", 10), "transform", ((1, 1), 90, 2, True), {}, (1.0, 3.0, 80.0, 2.0, True)),
        (((1, 0), "NW", 10), "transform", (), {"translation": None, "rotation": 180}, (-1.0, 0.0, 190.0, 1.0, False)),
        (((1, 2), "NW", 10), "transform", (), {"x_reflection": True}, (1.0, -2.0, -10.0, 1.0, True)),
        (((1, 2), "NW", 10, 1, True), "transform", (), {"x_reflection": 1}, (1.0, -2.0, -10.0, 1.0, False)),
        (((1, 2), "NW", 10), "mirror", (), {}, (1.0, -2.0, -10.0, 1.0, True)),
        (((1, 2), "NW", 10), "mirror", ((0, 1),), {}, (-1.0, 2.0, 170.0, 1.0, True)),
        (((1, 2), "NW", 10), "mirror", ((1, 1),), {}, (2.0, 1.0, 80.0, 1.0, True)),
        (((1, 2), "NW", 10), "mirror", ((1, 1), (1, 1)), {}, (1.0, 2.0, 10.0, 1.0, False)),
        (((1, 2), "NW", 10), "mirror", ((5, 3), (0, 3)), {}, (1.0, 4.0, -10.0, 1.0, True)),
        (((1, 2), "NW", 10), "mirror", ((-5, 3),), {"axis_origin": (0, 3)}, (1.0, 4.0, -10.0, 1.0, True)),
        (((1, 2), "NW", 10), "mirror", (), {"axis_origin": None}, (1.0, -2.0, -10.0, 1.0, True)),
        (((1, 2), "NW", 10), "mirror", (), {"axis_origin": (5, 0)}, (1.0, -2.0, -10.0, 1.0, True)),
    ],
)
def test_transformations(start, method, args, kwargs, expected):
    label = Label("T", *start)
    result = getattr(label, method)(*args, **kwargs)
    assert result is label
    assert moved(label) == pytest.approx(expected, abs=1e-9)


def test_rotation_by_quarter_turns_is_exact():
    start = (0.00001, 123456789.12345)
    label = Label("T", start)
    for _ in range(4):
        label.rotate(90, center=(0.5, 0.25))
    assert tuple(label.origin) == tuple(Label("T", start).origin)
    assert label.rotation == 360


def test_mirror_twice_restores():
    label = Label("T", (1, 2), "NE", 25, 1.5)
    before = fields(label)
    label.mirror().mirror()
    assert fields(label) == before
    label.mirror((3, 1), (1, -1)).mirror((3, 1), (1, -1))
    assert moved(label)[:2] == pytest.approx((1, 2), abs=2e-5)
    assert label.rotation % 360 == pytest.approx(25)
    assert label.x_reflection is False


def test_mirror_default_axis_is_one_unit_along_x():
    # Without an end point the axis runs from the origin given towards (1, 0).
    label = Label("T", (1, 2), rotation=10)
    label.mirror(axis_origin=(5, 5))
    expected = Label("T", (1, 2), rotation=10).mirror((1, 0), (5, 5))
    assert label == expected
    assert moved(label)[:2] == pytest.approx((2.95122, 0.43902), abs=1e-5)
    angle = math.degrees(math.atan2(-5, -4))
    assert label.rotation == pytest.approx(2 * angle - 10)


@pytest.mark.parametrize(
    "method, args, kwargs, error, message",
    [
        ("translate", (None,), {}, TypeError, "'translation' cannot be 'None'."),
        ("translate", ((1,),), {}, TypeError, "'translation' must be a sequence of 2 numbers."),
        ("translate", (("x", 1),), {}, RuntimeError, "Error parsing item 'translation[0]'."),
        ("translate", ((NAN, 1),), {}, ValueError, "'translation' must be finite."),
        ("translate", (), {}, TypeError, None),
        ("transform", ((1, 2, 3),), {}, TypeError, "'translation' must be a sequence of 2 numbers."),
        ("transform", ((0, 1e15),), {}, ValueError, "'translation' is out of range."),
        ("transform", (None, NAN), {}, ValueError, "'rotation' must be finite."),
        ("transform", (None, 0, INF), {}, ValueError, "'scaling' must be finite."),
        ("transform", (None, "a"), {}, TypeError, None),
        ("transform", (), {"shift": 1}, TypeError, None),
        ("rotate", (), {}, TypeError, None),
        ("rotate", (None,), {}, TypeError, None),
        ("rotate", (INF,), {}, ValueError, "'rotation' must be finite."),
        ("rotate", (90, [1]), {}, TypeError, "'center' must be a sequence of 2 numbers."),
        ("rotate", (90, (1, "y")), {}, RuntimeError, "Error parsing item 'center[1]'."),
        ("scale", ("2",), {}, TypeError, None),
        ("scale", (NAN,), {}, ValueError, "'scaling' must be finite."),
        ("scale", (2, (INF, 0)), {}, ValueError, "'center' must be finite."),
        ("mirror", (None,), {}, TypeError, "'axis_endpoint' cannot be 'None'."),
        ("mirror", ((1, 1, 1),), {}, TypeError, "'axis_endpoint' must be a sequence of 2 numbers."),
        ("mirror", ((1, 1), (1, "x")), {}, RuntimeError, "Error parsing item 'axis_origin[1]'."),
        ("mirror", ((1, 1), 3), {}, TypeError, "'axis_origin' must be a sequence of 2 numbers."),
        ("mirror", (), {"axis_origin": (NAN, 0)}, ValueError,
         "'axis_origin' must be finite."),
    ],
)
def test_transformation_errors_leave_label_unchanged(method, args, kwargs, error, message):
    label = Label("T", (1, 2), "N", 15, 2, True)
    before = fields(label)
    if message is None:
        with pytest.raises(error):
            getattr(label, method)(*args, **kwargs)
    else:
        with raises_exactly(error, message):
            getattr(label, method)(*args, **kwargs)
    assert fields(label) == before
