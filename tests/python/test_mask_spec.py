import copy

import numpy
import pytest

import orvix
from lumora import ExtrusionSpec, MaskSpec, Properties

from _assertions import raises_exactly

OPERATION_MESSAGE = "Argument 'operation' must be one of '+', '*', '-', or '^'."
COMBINATION_MESSAGE = "Operation can only be performed between MaskSpec instances and layers."
DILATION_MESSAGE = "Dilation operation can only be performed between MaskSpec instances and a number."
OPERANDS_MESSAGE = "Operands must be either a layer, a MaskSpec, or an iterable of those."
ITEMS_MESSAGE = "All items in 'operands' must be MaskSpec instances or layers."

A, B, C = (1, 0), (2, 0), (3, 0)


def layer(pair):
    return MaskSpec(pair)


# ---- construction ----


@pytest.mark.parametrize(
    "args, kwargs, text, shape",
    [
        ((), {}, "()", ([], [], "+")),
        ((), {"dilation": 1, "operation": "*", "translation": (1, 2)}, "()", ([], [], "+")),
        ((A,), {}, "(1, 0)", ([], [], "+")),
        (([A, B],), {}, "(1, 0) + (2, 0)", ([A, B], [], "+")),
        ((A, B, "-"), {}, "(1, 0) - (2, 0)", ([A], [B], "-")),
        (((A, B), (C,), "^"), {}, "((1, 0) + (2, 0)) ^ (3, 0)", ([A, B], [C], "^")),
        ((), {"operand2": A, "operation": "-"}, "(1, 0)", ([], [], "+")),
        ((iter([A, B]), [B, C], "*"), {}, "((1, 0) + (2, 0)) * ((2, 0) + (3, 0))", ([A, B], [B, C], "*")),
        ((A,), {"dilation": -0.5, "translation": 1 - 2j}, "(1, 0)**(-0.5)@(1, -2)", ([], [], "+")),
        (([MaskSpec(A), numpy.array([2, 0])],), {"translation": numpy.array([0.5, 0])},
         "((1, 0) + (2, 0))@(0.5, 0)", ([A, B], [], "+")),
    ],
)
def test_constructor(args, kwargs, text, shape):
    m = MaskSpec(*args, **kwargs)
    assert str(m) == text
    first, second, operation = shape
    assert [o.layer for o in m.operand1] == first
    assert [o.layer for o in m.operand2] == second
    assert m.operation == operation


def test_bounds_and_layer_attributes():
    assert MaskSpec().dilation == 0 and MaskSpec(dilation=1).dilation == 0
    assert MaskSpec().layer is None
    assert MaskSpec(A).layer == A
    assert MaskSpec([A, A]).layer == A
    assert MaskSpec(A, B, "*").layer is None


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"operand1": A, "operation": ""}, ValueError, OPERATION_MESSAGE),
        ({"operand1": A, "operation": "++"}, ValueError, OPERATION_MESSAGE),
        ({"operation": "/"}, ValueError, OPERATION_MESSAGE),
        ({"operand1": 3.5}, TypeError, OPERANDS_MESSAGE),
        ({"operand1": [A, 5]}, TypeError, ITEMS_MESSAGE),
        ({"operand2": "NO_SUCH_LAYER"}, TypeError, ITEMS_MESSAGE),
        ({"operand1": A, "translation": "ab"}, TypeError, "'translation' must be a sequence of 2 numbers."),
        ({"operand1": A, "translation": (1,)}, TypeError, "'translation' must be a sequence of 2 numbers."),
        ({"operand1": A, "translation": (1, "a")}, RuntimeError, "Error parsing item 'translation[1]'."),
        ({"operand1": A, "translation": (float("inf"), 0)}, ValueError, "'translation' must be finite."),
        ({"operand1": A, "translation": (0, 1e300)}, ValueError, "'translation' is out of range."),
        ({"operand1": A, "dilation": float("nan")}, ValueError, "'dilation' must be finite."),
        ({"operand1": A, "dilation": -1e15}, ValueError, "'dilation' is out of range."),
    ],
)
def test_constructor_errors(kwargs, error, message):
    with raises_exactly(error, message):
        MaskSpec(**kwargs)


def test_failed_initialisation_keeps_the_specification():
    m = MaskSpec(A, B, "*")
    with pytest.raises(ValueError):
        m.__init__(C, dilation=float("inf"))
    assert m == MaskSpec(A, B, "*")


def test_reinitialisation_releases_the_old_core():
    m = MaskSpec(A)
    spec = ExtrusionSpec(m, orvix.Medium(), (0, 1))
    assert spec.mask_spec is m
    m.__init__(B)
    held = spec.mask_spec
    assert held is not m
    assert held == MaskSpec(A) and m == MaskSpec(B)
    assert spec.mask_spec is held


# ---- algebra ----


def test_required_forms():
    assert str(MaskSpec((0, 0)) * (1, 0)) == "(0, 0) * (1, 0)"
    assert str((MaskSpec(A) ** 0.1) ** -0.05) == "((1, 0)**0.1)**(-0.05)"
    assert -(-MaskSpec(A)) == MaskSpec(A)
    assert repr(-(-MaskSpec(A))) == "MaskSpec((1, 0))"
    with raises_exactly(RuntimeError, COMBINATION_MESSAGE):
        MaskSpec(A) + 3


@pytest.mark.parametrize(
    "make, text",
    [
        (lambda: MaskSpec(A) + B, "(1, 0) + (2, 0)"),
        (lambda: B + MaskSpec(A), "(2, 0) + (1, 0)"),
        (lambda: MaskSpec(A) - B - C, "(1, 0) - ((2, 0) + (3, 0))"),
        (lambda: A - MaskSpec(B), "(1, 0) - (2, 0)"),
        (lambda: MaskSpec(A) * B ^ C, "((1, 0) * (2, 0)) ^ (3, 0)"),
        (lambda: -MaskSpec(A), "() - (1, 0)"),
        (lambda: -(MaskSpec(A) * B), "() - ((1, 0) * (2, 0))"),
        (lambda: MaskSpec(A) ** 0.1 ** 1, "(1, 0)**0.1"),
        (lambda: (MaskSpec(A) ** 0.1) ** 0.2, "(1, 0)**0.3"),
        (lambda: MaskSpec(A) + A, "(1, 0)"),
        (lambda: MaskSpec() + MaskSpec(), "()"),
        (lambda: MaskSpec(A) + (MaskSpec(B) + C), "(1, 0) + (2, 0) + (3, 0)"),
    ],
)
def test_operators(make, text):
    assert str(make()) == text


@pytest.mark.parametrize(
    "operation",
    [
        lambda m: m + 3,
        lambda m: 3 * m,
        lambda m: m - None,
        lambda m: m ^ "no such layer",
        lambda m: [(1, 0)] + m,
        lambda m: m * (1, -1),
    ],
)
def test_operator_errors(operation):
    with raises_exactly(RuntimeError, COMBINATION_MESSAGE):
        operation(MaskSpec(A))


@pytest.mark.parametrize(
    "operation",
    [
        lambda m: 2 ** m,
        lambda m: m ** "a",
        lambda m: m ** m,
        lambda m: m ** float("inf"),
        lambda m: m ** float("nan"),
        lambda m: m ** 1e300,
        lambda m: pow(m, 2, 3) if False else (1, 0) ** m,
    ],
)
def test_dilation_errors(operation):
    with pytest.raises((RuntimeError, TypeError)) as info:
        operation(MaskSpec(A))
    if info.type is RuntimeError:
        assert str(info.value) == DILATION_MESSAGE


def test_dilation_rounds_to_nearest_everywhere():
    by_constructor = MaskSpec(A, dilation=0.29)
    by_power = MaskSpec(A) ** 0.29
    by_setter = MaskSpec(A)
    by_setter.dilation = 0.29
    assert by_constructor == by_power == by_setter
    assert by_constructor.dilation == 0.29
    assert repr(by_power) == "MaskSpec((1, 0), dilation=0.29)"
    assert (MaskSpec(A) ** -0.000005).dilation == -1e-5  # half a database unit, away from zero


def test_equality_ignores_operand_order_and_repetition():
    assert MaskSpec([A, B, C]) == MaskSpec([C, A, B]) == MaskSpec([B, C, A, C])
    assert MaskSpec([A, B], C, "*") == MaskSpec([B, A, B], C, "*")
    assert MaskSpec([A, B], C, "*") != MaskSpec(C, [A, B], "*")
    assert (MaskSpec(A) - B) - B == MaskSpec(A) - B
    assert MaskSpec(A) != MaskSpec(A) ** 0.1
    assert MaskSpec(A) != A
    assert (MaskSpec(A) == A) is False
    with pytest.raises(TypeError):
        MaskSpec(A) < MaskSpec(B)
    with pytest.raises(TypeError):
        {MaskSpec(A): 1}


# ---- attributes ----


def test_operand_attributes():
    m = MaskSpec(A, B, "*")
    operands = m.operand1
    operands[0].dilation = 1
    assert m == MaskSpec(A, B, "*")
    m.operand1 = [A, C]
    assert str(m) == "((1, 0) + (3, 0)) * (2, 0)"
    m.operand2 = []
    # One operand list: the text joins it with "+" whatever the operation.
    assert str(m) == "(1, 0) + (3, 0)" and m.operation == "*"
    assert m != MaskSpec([A, C])
    m.operand1 = A
    assert m == MaskSpec(A) and m.layer == A
    with raises_exactly(TypeError, ITEMS_MESSAGE):
        m.operand2 = [A, 1.5]
    with raises_exactly(TypeError, OPERANDS_MESSAGE):
        m.operand1 = 2.5
    assert m == MaskSpec(A)
    for name in ("operand1", "operand2", "operation"):
        with pytest.raises(TypeError):
            delattr(m, name)
    with pytest.raises(AttributeError):
        m.layer = B


def test_operation_dilation_and_translation_attributes():
    m = MaskSpec([A, B], C, "*")
    m.operation = "^"
    assert m.operation == "^" and str(m) == "((1, 0) + (2, 0)) ^ (3, 0)"
    with raises_exactly(ValueError, OPERATION_MESSAGE):
        m.operation = "**"
    with pytest.raises(TypeError):
        m.operation = 1
    assert m.operation == "^"

    m.dilation = -0.25
    assert m.dilation == -0.25
    with raises_exactly(ValueError, "'dilation' must be finite."):
        m.dilation = float("inf")
    with pytest.raises(TypeError):
        m.dilation = "x"
    assert m.dilation == -0.25

    m.translation = (1.5, -2)
    assert isinstance(m.translation, numpy.ndarray) and m.translation.tolist() == [1.5, -2.0]
    m.translation = 3j
    assert m.translation.tolist() == [0.0, 3.0]
    assert m.uses_translation()
    with raises_exactly(TypeError, "'translation' cannot be 'None'."):
        m.translation = None
    with raises_exactly(ValueError, "'translation' is out of range."):
        m.translation = (1e14, 0)
    assert m.translation.tolist() == [0.0, 3.0]
    assert str(m) == "(((1, 0) + (2, 0)) ^ (3, 0))**(-0.25)@(0, 3)"

    bounds = MaskSpec()
    bounds.dilation = 2
    assert bounds.dilation == 0


def test_queries():
    m = (MaskSpec(A) * MaskSpec(B, translation=(0, 1))) - C
    assert m.get_layers() == {A, B, C}
    assert MaskSpec().get_layers() == set()
    assert m.uses_translation()
    assert not (MaskSpec(A) * B).uses_translation()


# ---- copies and text ----


@pytest.mark.parametrize("make_copy", [MaskSpec.copy, copy.copy, copy.deepcopy])
def test_copies(make_copy):
    m = MaskSpec(A, B, "-", dilation=0.5)
    m.properties["name"] = "etch"
    c = make_copy(m)
    assert c is not m and c == m
    assert c.properties["name"] == b"etch"
    c.dilation = 1
    assert m.dilation == 0.5


@pytest.mark.parametrize(
    "m, text, representation",
    [
        (MaskSpec(), "()", "MaskSpec(operand1=[], operand2=[], operation='+')"),
        (MaskSpec(A), "(1, 0)", "MaskSpec((1, 0))"),
        (MaskSpec((0, 0)) * (1, 0), "(0, 0) * (1, 0)",
         "MaskSpec(operand1=[MaskSpec((0, 0))], operand2=[MaskSpec((1, 0))], operation='*')"),
        (MaskSpec(A, dilation=1.5, translation=(1, 2)), "(1, 0)**1.5@(1, 2)",
         "MaskSpec((1, 0), dilation=1.5, translation=(1, 2))"),
        (MaskSpec([A, B], dilation=-0.1), "((1, 0) + (2, 0))**(-0.1)",
         "MaskSpec(operand1=[MaskSpec((1, 0)), MaskSpec((2, 0))], operand2=[], operation='+', dilation=-0.1)"),
        (MaskSpec(A) - (MaskSpec(B) ** 0.2), "(1, 0) - (2, 0)**0.2",
         "MaskSpec(operand1=[MaskSpec((1, 0))], operand2=[MaskSpec((2, 0), dilation=0.2)], operation='-')"),
    ],
)
def test_text_forms(m, text, representation):
    assert str(m) == text
    assert repr(m) == representation


def test_type():
    assert MaskSpec.__text_signature__ == '(operand1=None, operand2=None, operation="+", dilation=0, translation=(0, 0))'

    with pytest.raises(TypeError):
        type("Sub", (MaskSpec,), {})
    assert isinstance(MaskSpec(A).properties, Properties)
