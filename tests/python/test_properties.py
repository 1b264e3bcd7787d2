import copy
import fractions

import numpy
import pytest

from lumora import Properties

UNSUPPORTED = "Only objects of type int, float, str, bytes, or sequences of those can be set as properties."


@pytest.mark.parametrize(
    "value, expected",
    [
        (1, 1),
        ([1], 1),
        ([1, 2.5], (1, 2.5)),
        ([], ()),
        ([[1, 2]], (1, 2)),
        ([[1, 2], 3], ((1, 2), 3)),
        ("text", b"text"),
        (b"\xff", b"\xff"),
        (True, 1),
        (fractions.Fraction(1, 2), 0.5),
        (range(3), (0, 1, 2)),
        (numpy.array([1.5, 2.5]), (1.5, 2.5)),
        ((b"a", "é"), (b"a", "é".encode())),
    ],
)
def test_values_convert_and_read_back(value, expected):
    p = Properties(a=value)
    assert p["a"] == expected
    assert type(p["a"]) is type(expected)
    assert p.a == expected


@pytest.mark.parametrize("value", [None, {"a": 1}, {1, 2}, [[[1]]], object()])
def test_unsupported_values(value):
    with pytest.raises(TypeError, match=f"^{UNSUPPORTED}$"):
        Properties(a=value)
    p = Properties(a=1)
    with pytest.raises(TypeError, match=f"^{UNSUPPORTED}$"):
        p["a"] = value
    assert p["a"] == 1  # a failed assignment leaves the entry as it was


def test_overflow_and_encoding_errors():
    with pytest.raises(OverflowError):
        Properties(a=2**64)
    with pytest.raises(UnicodeEncodeError):
        Properties(a="\ud800")


def test_mapping_and_attribute_access():
    p = Properties(keys=5)
    assert p.keys == 5  # property names shadow methods
    assert p.get("keys") == 5
    assert list(p) == ["keys"]
    assert len(p) == 1
    p.b = [1, 2]
    assert p["b"] == (1, 2)
    del p["missing"]
    del p.missing
    del p.b
    assert "b" not in list(p)
    assert p.get("absent") is None and p.get("absent", 3) == 3
    with pytest.raises(KeyError, match="Key not found in properties."):
        p["absent"]
    with pytest.raises(KeyError, match="Key not found in properties."):
        p.absent
    with pytest.raises(KeyError):
        hasattr(p, "absent")
    with pytest.raises(TypeError, match="^Property keys must be of type 'str'.$"):
        p[1]
    with pytest.raises(TypeError, match="^Property keys must be of type 'str'.$"):
        p[1] = 2
    with pytest.raises(RuntimeError, match="^Only keyword arguments are allowed in initializer.$"):
        Properties(1)


def test_comparison_and_hashing():
    assert Properties(a=1) == Properties(a=1)
    assert Properties(a=1) != Properties(a=1.0)
    assert not (Properties(a=1) == {"a": 1})
    assert Properties(a=float("nan")) != Properties(a=float("nan"))
    with pytest.raises(TypeError):
        Properties(a=1) < Properties(a=2)
    with pytest.raises(TypeError):
        hash(Properties())


def test_text_forms():
    assert str(Properties()) == "Properties with 0 values"
    assert repr(Properties()) == "Properties()"
    assert str(Properties(a=1)) == "Properties with 1 value"
    assert repr(Properties(a=[])) == 'Properties(**{"a": []})'
    assert repr(Properties(s="a\nb")) == 'Properties(**{"s": b"a\\x0ab"})'
    assert repr(Properties(v=[2.5, "x"])) == 'Properties(**{"v": [2.5, b"x"]})'


@pytest.mark.parametrize("make_copy", [lambda p: p.copy(), copy.copy, copy.deepcopy])
def test_copies_are_independent(make_copy):
    p = Properties(a=1)
    q = make_copy(p)
    assert q == p and q is not p
    q["a"] = 2
    assert p["a"] == 1


def test_gds_properties():
    p = Properties()
    assert p.add_gds_property(5, "abc") is p
    p.add_gds_property(5, b"abc")
    assert p["S_GDS_PROPERTY"] == ((5, b"abc"), (5, b"abc"))
    with pytest.raises(ValueError, match="^Argument 'attribute' cannot be negative.$"):
        p.add_gds_property(-1, "x")
    with pytest.raises(TypeError, match="^Argument 'value' must be a str or bytes instance.$"):
        p.add_gds_property(1, 2)
    with pytest.raises(TypeError):
        p.add_gds_property("a", "x")


def test_keys_iterator_snapshot():
    p = Properties(a=1, b=2)
    keys = p.keys()
    p["c"] = 3
    assert sorted(keys) == ["a", "b"]
