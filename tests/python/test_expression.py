import copy
import locale
import math
import random

import numpy
import pytest

from lumora import Expression, Properties

SAMPLE_ITEMS = [("a", 2), ("b", "u^(a - 1)"), "a * b"]


def test_call_returns_named_values():
    e = Expression("u", SAMPLE_ITEMS)
    result = e(3)
    assert isinstance(result, numpy.ndarray) and result.dtype == numpy.float64 and result.ndim == 1
    assert result.tolist() == [2.0, 3.0, 6.0]
    assert e.parameters == ["u"]
    assert e.expressions == [("a", 2.0), ("b", "u^(a - 1)"), ("unnamed_2", "a * b")]
    assert type(e.expressions[0][1]) is float

    single = Expression("u", "2 * u")
    assert type(single(1.5)) is float and single(1.5) == 3.0

    polar = Expression(["x", "y"], ["sqrt(x^2 + y^2)", "atan2(y, x)"])
    assert polar(1, -1) == pytest.approx([math.sqrt(2), -math.pi / 4])
    assert polar(y=-1) == pytest.approx([1, -math.pi / 2])  # x is 0 when not given
    assert polar(x=3, y=4)[0] == 5
    assert polar(3, y=4)[0] == 5
    assert polar()[0] == 0

    # Python and numpy scalars alike; each call starts from zeros.
    for value in (2, 2.0, numpy.float32(2), numpy.int64(2), numpy.float64(2), True + 1):
        assert polar(value)[0] == 2
    assert polar(numpy.array(2.5))[0] == 2.5

    # Without named entries the result is an empty array.
    empty = Expression("x", [])
    assert empty(1).tolist() == [] and empty(1).dtype == numpy.float64
    assert Expression([], [("k", 1.5)])() == 1.5


@pytest.mark.parametrize(
    "parameter, items, expected",
    [
        ("x", ("a", "x + 1"), [("a", "x + 1")]),  # a tuple of two strings is one named entry
        ("x", ["2", "x + 1"], [("unnamed_0", "2"), ("unnamed_1", "x + 1")]),
        ("x", "", [("unnamed_0", 0.0)]),  # an empty text is the constant 0
        ("x", ("k", numpy.float32(0.5)), [("k", 0.5)]),
        ("x", ("k", 3), [("k", 3.0)]),
        ("x", [("k", 1), "k + x", ("n", "unnamed_1")], [("k", 1.0), ("unnamed_1", "k + x"), ("n", "unnamed_1")]),
        (("x", "y"), "x * y", [("unnamed_0", "x * y")]),
        (numpy.array(["x", "y"]), "x * y", [("unnamed_0", "x * y")]),
        ([], [], []),
        ("e", ("twice", "2 * e"), [("twice", "2 * e")]),
    ],
)
def test_construction_forms(parameter, items, expected):
    e = Expression(parameter, items)
    assert e.expressions == expected
    assert e.parameters == list(parameter) if not isinstance(parameter, str) else [parameter]


def test_entry_and_parameter_names_hide_builtins():
    assert Expression("e", ("twice", "2 * e"))(3) == 6
    assert Expression("x", [("sin", "x + 1"), "sin * 2"])(1).tolist() == [2, 4]
    with pytest.raises(RuntimeError, match=r"near position 4 in expression \"sin\(x\)\""):
        Expression(["x", "sin"], "sin(x)")


@pytest.mark.parametrize(
    "parameter, items, error, message",
    [
        (1, "x", TypeError, "Argument 'parameter' must be a string or sequence of strings."),
        (None, "x", TypeError, "Argument 'parameter' must be a string or sequence of strings."),
        (["x", 2], "x", TypeError, "Item 'parameter[1]' is not a string."),
        (b"x", "x", TypeError, "Item 'parameter[0]' is not a string."),
        ("x", ("a", "b", "c"), TypeError, "Argument 'expression' must be a string, a 2-tuple or a list of those."),
        ("x", 2.5, TypeError, "Argument 'expression' must be a string, a 2-tuple or a list of those."),
        ("x", ["x", ["a", "x"]], TypeError, "Argument 'expression' must be a string, a 2-tuple or a list of those."),
        ("x", ("x",), TypeError, "Argument 'expression' must be a string, a 2-tuple or a list of those."),
        ("x", (1, "x"), TypeError, "Expression tuples must contain a name string as first item."),
        ("x", ("a", None), TypeError, "Expression tuples must contain an expression string or float value as second item."),
        ("x", ("a", [1]), TypeError, "Expression tuples must contain an expression string or float value as second item."),
        ("x", ("a", "x +"), RuntimeError, 'Compilation error near position 3 in expression "x +".'),
        ("x", ["b + 1", ("b", "x")], RuntimeError, 'Compilation error near position 1 in expression "b + 1".'),
        ("x", ("a", "a + 1"), RuntimeError, 'Compilation error near position 1 in expression "a + 1".'),
        ("x", "_x", RuntimeError, 'Compilation error near position 1 in expression "_x".'),
        ("x", ".", RuntimeError, 'Compilation error near position 1 in expression ".".'),
        ("x", "1 2", RuntimeError, 'Compilation error near position 3 in expression "1 2".'),
        ("x", "(1", RuntimeError, 'Compilation error near position 2 in expression "(1".'),
        ("x", "foo(1)", RuntimeError, 'Compilation error near position 3 in expression "foo(1)".'),
        ("x", "x(2)", RuntimeError, 'Compilation error near position 2 in expression "x(2)".'),
        ("x", "1\x002", RuntimeError, "Compilation error near position 2 in expression"),
    ],
)
def test_construction_errors(parameter, items, error, message):
    with pytest.raises(error) as info:
        Expression(parameter, items)
    assert str(info.value).startswith(message)


def test_constructor_argument_errors():
    with pytest.raises(TypeError):
        Expression("x")
    with pytest.raises(TypeError):
        Expression(parameter="x")
    assert Expression(expression="2 * x", parameter="x")(2) == 4


def test_failing_init_keeps_previous_core():
    e = Expression("x", [("a", 1), "x + a"])
    props = e.properties
    props["tag"] = 1
    for args in (("x", ("a", "x +")), (5, "x"), ("x", ("a", None))):
        with pytest.raises((RuntimeError, TypeError)):
            e.__init__(*args)
        assert e(2).tolist() == [1, 3]
        assert e.properties["tag"] == 1
    e.__init__(["p", "q"], "p - q")
    assert e.parameters == ["p", "q"] and e(5, 2) == 3
    assert "tag" not in e.properties


def test_call_survives_reinitialisation_by_an_argument():
    names = [f"p{i}" for i in range(20)]

    class Reinitialises:
        def __float__(self):
            e.__init__(["q"], [("t", "q * 2"), ("u", "q"), ("v", "q")])
            [bytearray(64) for _ in range(10000)]
            return 1.0

    for _ in range(3):
        e = Expression(names, [("s", " + ".join(names))])
        assert e(Reinitialises(), *range(19)) == 1 + sum(range(19))
        assert e.parameters == ["q"] and e(3).tolist() == [6, 3, 3]


def test_uninitialised_object_raises():
    e = Expression.__new__(Expression)
    for action in (lambda: e(1), lambda: e.parameters, lambda: e.expressions, lambda: repr(e), lambda: str(e),
                   lambda: e.copy(), lambda: e.properties, lambda: e._id):
        with pytest.raises(RuntimeError, match=r"^Invalid object\.$"):
            action()
    assert e == e and e != Expression("x", "x")
    e.__init__("x", "3 * x")
    assert e(2) == 6


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((1, 2, 3), {}, RuntimeError, "Expression has only 2 parameters, but 3 arguments were provided."),
        ((1,), {"x": 2}, KeyError, "Parameter 'x' is already set."),
        ((), {"y": 1, "z": 2}, KeyError, "'z' is not a valid parameter name."),
        ((), {"x": "1"}, TypeError, "Keyword argument values must be floats."),
        ((), {"x": None}, TypeError, "Keyword argument values must be floats."),
        ((), {"x": 10**400}, TypeError, "Keyword argument values must be floats."),
        (("1",), {}, TypeError, "must be real number, not str"),
        ((None,), {}, TypeError, "must be real number, not NoneType"),
        ((10**400,), {}, OverflowError, "int too large to convert to float"),
    ],
)
def test_call_errors(args, kwargs, error, message):
    e = Expression(["x", "y"], ["x + y", "x - y"])
    with pytest.raises(error) as info:
        e(*args, **kwargs)
    assert info.value.args[0] == message
    assert Expression([], "1")() == 1
    with pytest.raises(RuntimeError, match=r"^Expression has only 0 parameters, but 1 arguments were provided\.$"):
        Expression([], "1")(1)


def test_duplicate_parameter_names_bind_the_first():
    e = Expression(["x", "x"], "x")
    assert e(1, 2) == 1
    assert e(x=3) == 3
    with pytest.raises(KeyError, match="already set"):
        e(1, x=3)


def test_text_forms():
    e = Expression("u", SAMPLE_ITEMS)
    assert repr(e) == 'Expression(parameter=u, expression=[("a", 2), ("b", "u^(a - 1)"), ("unnamed_2", "a * b")])'
    assert str(e) == "a = 2\nb = u^(a - 1)\nunnamed_2 = a * b"
    two = Expression(["x", "y"], ("k", 1 / 3))
    assert repr(two) == 'Expression(parameter=[x, y], expression=("k", 0.333333))'
    assert str(Expression("t", [("a", 1e-7), ("b", 1234567.0)])) == "a = 1e-07\nb = 1.23457e+06"
    assert str(Expression("t", [])) == ""


def test_equality_and_hash():
    a = Expression("u", SAMPLE_ITEMS)
    b = Expression("u", SAMPLE_ITEMS)
    assert a == b and not a != b
    b(5)  # values of expression entries are not compared
    b.properties["x"] = 1
    assert a == b
    assert Expression("x", ("a", 0.0)) == Expression("x", ("a", -0.0))
    assert Expression("x", ("a", "")) == Expression("x", ("a", 0.0))
    nan = Expression("x", ("a", math.nan))
    assert nan != nan.copy() and nan == nan
    assert Expression("x", ("a", 1)) != Expression("x", ("a", 2))
    assert Expression("x", "x") != Expression("y", "y")
    assert Expression("x", "x") != Expression("x", "x ")
    assert (a == 1) is False and (a != "u") is True
    with pytest.raises(TypeError):
        a < b
    with pytest.raises(TypeError, match="unhashable"):
        hash(a)


def test_not_subclassable():
    with pytest.raises(TypeError):
        type("Sub", (Expression,), {})


@pytest.mark.parametrize("make_copy", [lambda e: e.copy(), copy.copy, copy.deepcopy])
def test_copies_compile_anew(make_copy):
    e = Expression(["u"], SAMPLE_ITEMS)
    e.properties["name"] = "x"
    e(3)
    c = make_copy(e)
    assert type(c) is Expression and c is not e
    assert c == e
    assert c._id != e._id
    assert c.properties is not e.properties and c.properties["name"] == e.properties["name"]
    c.properties["name"] = "y"
    assert e.properties["name"] == b"x"
    assert c(4).tolist() == [2, 4, 8]
    assert e(3).tolist() == [2, 3, 6]


def test_numbers_do_not_follow_the_process_locale():
    saved = locale.setlocale(locale.LC_ALL)
    try:
        for name in ("de_DE.UTF-8", "de_DE.utf8"):
            try:
                locale.setlocale(locale.LC_ALL, name)
                break
            except locale.Error:
                continue
        else:
            pytest.skip("no locale with a decimal comma installed")
        assert locale.localeconv()["decimal_point"] == ","
        e = Expression("x", ["1.5 * x", ("k", 0.25)])
        assert e(2).tolist() == [3.0, 0.25]
        assert repr(e) == 'Expression(parameter=x, expression=[("unnamed_0", "1.5 * x"), ("k", 0.25)])'
    finally:
        locale.setlocale(locale.LC_ALL, saved)


def test_deep_texts_fail_without_crashing():
    for text in ("(" * 100000 + "1" + ")" * 100000, "x" + "+x" * 1000000, "sin " * 100000 + "x"):
        with pytest.raises(RuntimeError, match="^Compilation error near position"):
            Expression("x", text)
    assert Expression("x", "x" + "+x" * 4999)(1) == 5000


# Random expression trees against Python's math module, which wraps the same C functions.

def _fmin(a, b):
    return b if math.isnan(a) else a if math.isnan(b) else min(a, b)


def _fmax(a, b):
    return b if math.isnan(a) else a if math.isnan(b) else max(a, b)


# (text template, Python function); arguments stay in ranges where neither side raises or differs in kind.
UNARY = [
    ("sin({})", math.sin), ("cos({})", math.cos), ("atan({})", math.atan), ("tanh({})", math.tanh),
    ("abs({})", abs), ("floor({})", math.floor), ("ceil({})", math.ceil), ("-({})", lambda a: -a),
    ("exp(tanh({}))", lambda a: math.exp(math.tanh(a))), ("sqrt(abs({}))", lambda a: math.sqrt(abs(a))),
    ("log(1 + abs({}))", lambda a: math.log(1 + abs(a))), ("log10(2 + abs({}))", lambda a: math.log10(2 + abs(a))),
    ("asin(tanh({}))", lambda a: math.asin(math.tanh(a))), ("acos(tanh({}))", lambda a: math.acos(math.tanh(a))),
    ("cosh(tanh({}))", lambda a: math.cosh(math.tanh(a))), ("sinh(tanh({}))", lambda a: math.sinh(math.tanh(a))),
    ("tan(tanh({}))", lambda a: math.tan(math.tanh(a))),
]
BINARY = [
    ("({}) + ({})", lambda a, b: a + b), ("({}) - ({})", lambda a, b: a - b), ("({}) * ({})", lambda a, b: a * b),
    ("({}) / (1 + abs({}))", lambda a, b: a / (1 + abs(b))),
    ("(1 + abs({}))^tanh({})", lambda a, b: math.pow(1 + abs(a), math.tanh(b))),
    ("pow(1 + abs({}), tanh({}))", lambda a, b: math.pow(1 + abs(a), math.tanh(b))),
    ("({}) % (1 + abs({}))", lambda a, b: math.fmod(a, 1 + abs(b))),
    ("atan2({}, {})", math.atan2), ("min({}, {})", _fmin), ("max({}, {})", _fmax),
    ("and({}, {})", lambda a, b: b if a > 0 else a), ("or({}, {})", lambda a, b: a if a > 0 else b),
    ("({}, {})", lambda a, b: b),
]


def _random_tree(rng, depth):
    if depth == 0 or rng.random() < 0.2:
        choice = rng.random()
        if choice < 0.3:
            return "x", lambda x, y: x
        if choice < 0.5:
            return "y", lambda x, y: y
        if choice < 0.6:
            return "pi", lambda x, y: math.pi
        value = round(rng.uniform(-3, 3), rng.randrange(1, 6))
        return repr(value), lambda x, y: value
    kind = rng.random()
    if kind < 0.35:
        template, f = rng.choice(UNARY)
        text, g = _random_tree(rng, depth - 1)
        return template.format(text), lambda x, y: f(g(x, y))
    if kind < 0.9:
        template, f = rng.choice(BINARY)
        (ta, ga), (tb, gb) = _random_tree(rng, depth - 1), _random_tree(rng, depth - 1)
        return template.format(ta, tb), lambda x, y: f(ga(x, y), gb(x, y))
    (tc, gc), (ta, ga), (tb, gb) = (_random_tree(rng, depth - 1) for _ in range(3))
    return f"if({tc}, {ta}, {tb})", lambda x, y: ga(x, y) if gc(x, y) > 0 else gb(x, y)


def _within_one_ulp(a, b):
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    if math.isinf(a) or math.isinf(b):
        return a == b
    return abs(a - b) <= math.ulp(b)


def test_random_trees_match_python_math():
    rng = random.Random(20240611)
    for _ in range(400):
        text, reference = _random_tree(rng, 6)
        e = Expression(["x", "y"], text)
        for _ in range(5):
            x, y = rng.uniform(-4, 4), rng.uniform(-4, 4)
            got, expected = e(x, y), reference(x, y)
            assert _within_one_ulp(got, expected), (text, x, y, got, expected)
