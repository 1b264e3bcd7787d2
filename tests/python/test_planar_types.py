"""Behaviour shared by the planar types (and, where it applies, labels): one table over the types."""

import pytest

import lumora as lm

NAN = float("nan")
INF = float("inf")

STRUCTURES = {
    "Circle": lambda: lm.Circle((2, 1), (1, 1), sector=(0, 90), rotation=10),
    "Rectangle": lambda: lm.Rectangle((0, 0), (2, 1), rotation=10),
    "Polygon": lambda: lm.Polygon([(0, 0), (1, 0), (1, 1), (0, 1)]),
}
OBJECTS = dict(STRUCTURES, Label=lambda: lm.Label("A", origin=(1, 2)))


@pytest.mark.parametrize("name", OBJECTS)
def test_types_are_not_subclassable(name):
    with pytest.raises(TypeError):
        type("Sub", (getattr(lm, name),), {})


@pytest.mark.parametrize("name", STRUCTURES)
def test_repr_svg_is_one_complete_document(name):
    svg = STRUCTURES[name]()._repr_svg_()
    assert isinstance(svg, str)
    assert svg.startswith("<?xml") and svg.count("<svg") == 1
    assert svg.rstrip().endswith("</svg>")


# Labels have no extent attributes.
SHARED_ATTRIBUTES = [(name, attribute) for name in OBJECTS
                     for attribute in ["properties", "_id", "x_min", "y_max", "x_mid", "y_mid"]
                     if name in STRUCTURES or attribute in ("properties", "_id")]


@pytest.mark.parametrize("name, attribute", SHARED_ATTRIBUTES)
def test_shared_attributes_cannot_be_deleted(name, attribute):
    obj = OBJECTS[name]()
    before = repr(obj)
    with pytest.raises(TypeError, match=f"^Attribute '{attribute}' cannot be deleted.$"):
        delattr(obj, attribute)
    assert repr(obj) == before


@pytest.mark.parametrize("name", STRUCTURES)
@pytest.mark.parametrize(
    "method, args, kwargs, error, message",
    [
        ("translate", (None,), {}, TypeError, "'translation' cannot be 'None'."),
        ("translate", ((1, 2, 3),), {}, TypeError, "'translation' must be a sequence of 2 numbers."),
        ("translate", ((1, "a"),), {}, RuntimeError, "Error parsing item 'translation[1]'."),
        ("translate", ((NAN, 0),), {}, ValueError, "'translation' must be finite."),
        ("translate", ((INF, 0),), {}, ValueError, "'translation' must be finite."),
        ("translate", ((0, 1e15),), {}, ValueError, "'translation' is out of range."),
        ("transform", (), {"rotation": NAN}, ValueError, "'rotation' must be finite."),
        ("transform", (), {"scaling": INF}, ValueError, "'scaling' must be finite."),
        ("transform", (), {"translation": 5}, TypeError, "'translation' must be a sequence of 2 numbers."),
        ("transform", (), {"rotation": None}, TypeError, None),
        ("rotate", (INF,), {}, ValueError, "'rotation' must be finite."),
        ("rotate", (NAN,), {}, ValueError, "'rotation' must be finite."),
        ("rotate", ("a",), {}, TypeError, None),
        ("rotate", (90,), {"center": (0, NAN)}, ValueError, "'center' must be finite."),
        ("scale", (NAN,), {}, ValueError, "'scaling' must be finite."),
        ("scale", (2, (NAN, 0)), {}, ValueError, "'center' must be finite."),
        ("mirror", (None,), {}, TypeError, "'axis_endpoint' cannot be 'None'."),
        ("mirror", ((1, 0), None), {}, TypeError, "'axis_origin' cannot be 'None'."),
        ("mirror", (), {"axis_origin": None}, TypeError, "'axis_origin' cannot be 'None'."),
        ("mirror", ((1, INF),), {}, ValueError, "'axis_endpoint' must be finite."),
        ("mirror", ((1, 0), (0, NAN)), {}, ValueError, "'axis_origin' must be finite."),
    ],
)
def test_transform_argument_errors_leave_the_object(name, method, args, kwargs, error, message):
    obj = STRUCTURES[name]()
    before = repr(obj)
    with pytest.raises(error) as info:
        getattr(obj, method)(*args, **kwargs)
    if message:
        assert str(info.value) == message
    assert repr(obj) == before


@pytest.mark.parametrize("name", OBJECTS)
def test_properties_ids_and_gds_properties(name):
    obj = OBJECTS[name]()
    first = obj.properties
    assert isinstance(first, lm.Properties) and len(first) == 0
    assert obj.properties is first  # one live wrapper per core object
    obj.properties = lm.Properties(a=1)
    assert obj.properties is first and first["a"] == 1
    source = lm.Properties(b=2)
    obj.properties = source
    source["b"] = 3
    assert obj.properties["b"] == 2
    obj.properties = obj.properties
    assert obj.properties["b"] == 2
    with pytest.raises(TypeError, match="^Value must be an instance of 'Properties'.$"):
        obj.properties = {"a": 1}

    assert obj.add_gds_property(3, "value") is None
    assert obj.properties["S_GDS_PROPERTY"] == (3, b"value")
    obj.add_gds_property(-1, "x")
    assert obj.properties["S_GDS_PROPERTY"] == ((3, b"value"), (-1, b"x"))
    with pytest.raises(TypeError):
        obj.add_gds_property(1, b"bytes")

    assert obj._id == obj._id and len(obj._id) == 36
    obj._id = "{0123456789ABCDEF0123456789ABCDEF}"
    assert obj._id == "01234567-89ab-cdef-0123-456789abcdef"
    with pytest.raises(RuntimeError, match="^Invalid UUID string at position "):
        obj._id = "0123abcd-ef0145-67-89ab-cdef01234567"
    assert obj._id == "01234567-89ab-cdef-0123-456789abcdef"
    with pytest.raises(TypeError):
        obj._id = 5
    assert obj.copy()._id != obj._id


# Values that convert but put the shape beyond the coordinate range: refused, the old value kept.
@pytest.mark.parametrize(
    "make, name, value",
    [
        (lambda: lm.Rectangle(center=(0, 0), size=(9e13, 1)), "center", (9e13, 0)),
        (lambda: lm.Rectangle(center=(0, 0), size=(9e13, 1)), "x_mid", 9e13),
        (lambda: lm.Rectangle(center=(9e13, 0), size=(1, 1)), "size", (9e13, 1)),
        (lambda: lm.Circle(9e13), "center", (9e13, 0)),
        (lambda: lm.Circle(9e13), "y_mid", -9e13),
        (lambda: lm.Circle(1, center=(9e13, 0)), "radius", 9e13),
    ],
)
def test_setters_beyond_the_coordinate_range_keep_the_shape(make, name, value):
    shape = make()
    before = repr(shape)
    with pytest.raises(ValueError) as info:
        setattr(shape, name, value)
    assert str(info.value) == f"'{name}' is out of range."
    assert repr(shape) == before
    shape.x_mid = 0
    assert shape.x_mid == 0
