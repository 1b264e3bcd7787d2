import copy
import math
import statistics

import pytest

import lumora
from lumora.monte_carlo import RandomVariable

from _assertions import raises_exactly


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((1,), {"value": 1}, TypeError, "Argument 'name' must be a string."),
    (("a", 5), {"value": 1}, TypeError, "Argument 'parent' must be None, or a Component, Technology, or Model instance."),
    (("a",), {"value": 1, "values": [1, 2]}, RuntimeError, "Only one of 'value', 'values', or 'value_range' can be specified."),
    (("a",), {"value": 1, "value_range": (1, 2)}, RuntimeError, "Only one of 'value', 'values', or 'value_range' can be specified."),
    (("a",), {}, RuntimeError, "One of 'value', 'values', or 'value_range' must be specified."),
    (("a",), {"stdev": 1}, RuntimeError, "One of 'value', 'values', or 'value_range' must be specified."),
    (("a",), {"values": [1, 2], "value_range": (1, 2)}, RuntimeError, "Only one of 'value', 'values', or 'value_range' can be specified."),
    (("a",), {"values": [1, 2], "stdev": 1}, RuntimeError, "Argument 'stdev' can only be specified with 'value'."),
    (("a",), {"values": []}, TypeError, "'values' must be a sequence with length greater than 0."),
    (("a",), {"values": 3}, TypeError, "'values' must be a sequence with length greater than 0."),
    (("a",), {"value_range": (1, 2, 3)}, TypeError, "'value_range' must be a sequence with length 2."),
])
def test_constructor_errors(args, kwargs, error, message):
    with raises_exactly(error, message):
        RandomVariable(*args, **kwargs)


def test_failed_init_keeps_the_variable():
    v = RandomVariable("a", value=2)
    with pytest.raises(RuntimeError):
        v.__init__("b")
    assert v.name == "a" and v.value == 2


@pytest.mark.parametrize("kwargs, kind, size, spec", [
    ({"value": 0.5}, "fixed", 1, {"value": 0.5}),
    ({"value": 0.5, "stdev": 0}, "fixed", 1, {"value": 0.5}),
    ({"value": 0.5, "stdev": 0.0}, "fixed", 1, {"value": 0.5}),
    ({"value": 0.5, "stdev": 0j}, "fixed", 1, {"value": 0.5}),
    ({"value": 0.5, "stdev": 1e-9}, "normal", None, {"value": 0.5, "stdev": 1e-9}),
    ({"values": [3]}, "fixed", 1, {"value": 3}),
    ({"values": (1, 2, 3)}, "discrete", 3, {"values": (1, 2, 3)}),
    ({"value_range": [2, 1]}, "uniform", None, {"value_range": (2, 1)}),
])
def test_kinds(kwargs, kind, size, spec):
    v = RandomVariable("w", **kwargs)
    assert v.type == kind and v.size() == size and v.value_spec == spec
    assert v.value == (spec["value"] if kind == "fixed" else None)


def test_text():
    v = RandomVariable("a", value=1, stdev=0.1)
    assert repr(v) == "RandomVariable('a', **{'value': 1, 'stdev': 0.1})"
    assert str(v) == "Normal random variable 'a'"
    assert str(RandomVariable("b", values=[1, 2])) == "Discrete random variable 'b'"
    assert repr(RandomVariable("c", value_range=(0, 1))) == "RandomVariable('c', **{'value_range': (0, 1)})"


def test_set_by_cdf():
    u = RandomVariable("u", value_range=(2, 1))
    assert u.set_by_cdf(0.25) == 1.75 and u.value == 1.75
    d = RandomVariable("d", values=["a", "b", "c", "d"])
    assert [d.set_by_cdf(x) for x in (0, 0.5, 1)] == ["a", "c", "d"]
    f = RandomVariable("f", value=7)
    assert f.set_by_cdf(cdf=0.9) == 7 and f.value == 7
    n = RandomVariable("n", value=10, stdev=2)
    assert n.set_by_cdf(0.5) == 10.0
    low, high = n.set_by_cdf(0.0), n.set_by_cdf(1.0)
    assert math.isfinite(low) and math.isfinite(high)
    assert low == pytest.approx(10 - 2 * 8.222082216130435, abs=1e-12)
    for x in (-0.1, 1.1, math.nan):
        with raises_exactly(ValueError, "CDF value out of range 0 - 1."):
            n.set_by_cdf(x)
        assert n.value == high


def test_normal_quantiles_match_the_standard_library():
    reference = statistics.NormalDist()
    v = RandomVariable("z", value=0.0, stdev=1.0)
    for x in [1e-16, 1e-12, 1e-5, 0.01, 0.02425, 0.1, 0.3, 0.5, 0.7, 0.97575, 0.999, 1 - 1e-12, 1 - 2**-53]:
        assert v.set_by_cdf(x) == pytest.approx(reference.inv_cdf(x), rel=1e-14, abs=1e-14), x
    # Clamped below at 1e-16 and above at 1 - 2**-53.
    assert v.set_by_cdf(0) == pytest.approx(reference.inv_cdf(1e-16), rel=1e-14)
    assert v.set_by_cdf(1) == pytest.approx(reference.inv_cdf(1 - 2**-53), rel=1e-14)


def test_python_arithmetic_of_values():
    c = RandomVariable("c", value=1 + 2j, stdev=1j)
    assert c.set_by_cdf(0.5) == 1 + 2j
    assert isinstance(c.value, complex)
    i = RandomVariable("i", value=3, stdev=1)
    assert i.set_by_cdf(0.5) == 3.0 and isinstance(i.value, float)
    u = RandomVariable("u", value_range=(1j, 3j))
    assert u.set_by_cdf(0.5) == 2j


def test_comparison_and_copies():
    technology = lumora.basic_technology()
    a = RandomVariable("a", technology, value=1, stdev=0.1)
    b = RandomVariable("a", value=1, stdev=0.1)
    assert a == b and not a != b
    assert a != RandomVariable("a", value=1, stdev=0.2)
    assert (a == 1) is False and a.__eq__(1) is NotImplemented
    with pytest.raises(TypeError):
        a < b
    with pytest.raises(TypeError):
        hash(a)
    d = RandomVariable("d", values=[[1], [2]])
    d.set_by_cdf(0)
    shallow, deep = copy.copy(d), copy.deepcopy(d)
    assert shallow == d == deep
    assert shallow.value is d.value and deep.value is not d.value
    assert shallow.value_spec["values"] is d.value_spec["values"]
    assert deep.value_spec["values"][0] is not d.value_spec["values"][0]
    assert copy.copy(a).parent is technology and copy.deepcopy(a).parent is technology


def test_attributes():
    v = RandomVariable("a", value=1)
    v.name = "b"
    assert v.name == "b"
    with raises_exactly(TypeError, "'name' must be a string."):
        v.name = 3
    technology = lumora.basic_technology()
    v.parent = technology
    assert v.parent is technology
    with raises_exactly(TypeError, "'parent' must be None, or a Component, Technology, or Model instance."):
        v.parent = 3
    v.parent = None
    assert v.parent is None
    for name in ("name", "parent"):
        with raises_exactly(TypeError, f"Attribute '{name}' cannot be deleted."):
            delattr(v, name)
    with pytest.raises(AttributeError):
        v.value = 3
    with pytest.raises(TypeError):
        type("Sub", (RandomVariable,), {})
    assert type(v).__name__ == "RandomVariable" and type(v).__module__ == "lumora.monte_carlo"
    assert lumora.RandomVariable is RandomVariable


def lmx_round_trip(variable, tmp_path):
    lumora.write_lmx(tmp_path / "v.lmx", variable)
    return lumora.load_full_lmx(tmp_path / "v.lmx")[0]


def json_round_trip(variable, tmp_path):
    from lumora.extension import _export, _import
    return _import(byte_repr=_export(variable)[1])[0][0]


def component_round_trip(variable, tmp_path):
    component = lumora.Component("C", lumora.basic_technology())
    component.random_variables = [variable]
    lumora.write_lmx(tmp_path / "c.lmx", component)
    return lumora.load_full_lmx(tmp_path / "c.lmx")[0].random_variables[0]


@pytest.mark.parametrize("round_trip", [lmx_round_trip, json_round_trip, component_round_trip])
def test_variable_without_arguments_is_stored_with_value_none(round_trip, tmp_path):
    blank = RandomVariable.__new__(RandomVariable)
    back = round_trip(blank, tmp_path)
    assert (back.name, back.type, back.value, back.value_spec) == ("", "fixed", None, {"value": None})
    assert round_trip(RandomVariable("w", values=[1, 2]), tmp_path) == RandomVariable("w", values=[1, 2])
