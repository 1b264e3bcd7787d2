import copy
import math

import numpy as np
import pytest

import lumora as lm
from _assertions import raises_exactly

PLM = lm.PathLengthMatching

PHASE_MESSAGE = ("Objective 'phase' requires 'index' -- an interpolator over curvature holding n_eff values -- "
                 "or 'frequency', to mode-solve one from the route's own cross-section.")
GROUP_DELAY_MESSAGE = ("Objective 'group_delay' requires 'index' -- an interpolator over curvature holding "
                       "n_group values -- or 'frequency', to mode-solve one from the route's own cross-section.")


def index_table():
    return lm.Interpolator([0, 1], [2.4, 2.5])


def attributes(group):
    return {name: getattr(group, name) for name in (
        "nets", "target", "offsets", "objective", "index", "frequency", "tolerance", "bends", "min_gap", "strict")}


def test_defaults_and_texts():
    group = PLM()
    assert attributes(group) == {"nets": (), "target": None, "offsets": None, "objective": "length", "index": None,
                                 "frequency": None, "tolerance": 0.001, "bends": "free", "min_gap": None,
                                 "strict": False}
    assert repr(group) == 'PathLengthMatching(nets=(), target=None, objective="length", tolerance=0.001, bends="free")'
    bus = PLM([0, 1, 2], bends="equal", min_gap=10)
    assert repr(bus) == ('PathLengthMatching(nets=(0, 1, 2), target=None, objective="length", tolerance=0.001, '
                         'bends="equal", min_gap=10)')
    assert str(bus) == "PathLengthMatching 3 net(s), length"
    single = PLM((4,), target=1.5, objective="phase", frequency=2e14, strict=True)
    assert repr(single) == ('PathLengthMatching(nets=(4,), target=1.5, objective="phase", frequency=2e+14, '
                            'tolerance=0.005, bends="free", strict=True)')
    # Arguments after nets are also taken by position.
    assert PLM([1, 2], [3.0, 4.0], [0.5, 0.25]).offsets == (0.5, 0.25)
    assert PLM.__doc__.startswith("Path-length matching specification for one group of nets.")
    assert PLM.__text_signature__.startswith("(nets=(), *, target=None, offsets=None")


@pytest.mark.parametrize("kwargs, error, message", [
    ({"nets": [0, 0]}, ValueError, "Net index 0 repeated in 'nets'."),
    ({"nets": [-1, -1]}, ValueError, "Net indices in 'nets' must be non-negative."),
    ({"nets": [0, 1], "objective": "phase"}, ValueError, PHASE_MESSAGE),
    ({"objective": "group_delay"}, ValueError, GROUP_DELAY_MESSAGE),
    ({"frequency": 2e14}, ValueError, "'frequency' is only used by the optical objectives."),
    ({"index": "index"}, TypeError, "Argument 'index' must be an Interpolator or None."),
    ({"frequency": -1, "objective": "phase"}, ValueError, "'frequency' cannot be negative."),
    ({"tolerance": -1}, ValueError, "'tolerance' cannot be negative."),
    ({"min_gap": -1}, ValueError, "'min_gap' cannot be negative."),
    ({"frequency": "2e14"}, TypeError, "Argument 'frequency' must be a number or None."),
    ({"tolerance": [1]}, TypeError, "Argument 'tolerance' must be a number or None."),
    ({"min_gap": "1"}, TypeError, "Argument 'min_gap' must be a number or None."),
    ({"nets": [0, 1, 2], "target": [1.0, 2.0]}, ValueError,
     "'target' must be a single value or one value per net (3), not 2."),
    ({"nets": [0, 1, 2], "offsets": [1.0]}, ValueError, "'offsets' must have one value per net (3), not 1."),
    ({"objective": "delay"}, ValueError, "Argument 'objective' must be 'length', 'phase', or 'group_delay'."),
    ({"bends": "same"}, ValueError, "Argument 'bends' must be 'free', 'equal_added', or 'equal'."),
    ({"nets": 3}, TypeError, "'nets' must be a sequence of numbers."),
    ({"nets": [0, [1]]}, RuntimeError, "Error parsing item 'nets[1]'."),
    ({"nets": [0, np.array([1])]}, RuntimeError, "Cannot convert array 'nets[1]' to number."),
    ({"nets": [0, 1.5]}, RuntimeError, "Error parsing item 'nets[1]'."),
    ({"target": [1, "x"]}, RuntimeError, "Error parsing item 'target[1]'."),
    ({"offsets": "ab"}, TypeError, "'offsets' must be a sequence of numbers."),
])
def test_constructor_refusals(kwargs, error, message):
    with raises_exactly(error, message):
        PLM(**kwargs)


def test_constructor_accepts():
    assert PLM([0, 1], objective="phase", frequency=2e14).frequency == 2e14
    assert PLM([0, 1], objective="group_delay", index=index_table()).tolerance == 0.01
    assert PLM(np.array([3, 1, 2])).nets == (3, 1, 2)
    assert PLM([0, 1, 2], target=np.array([1, 2, 3])).target == (1.0, 2.0, 3.0)
    assert PLM(target=[1, 2]).target == (1.0, 2.0)  # counts are not checked without nets
    assert PLM(frequency=0, tolerance=None, min_gap=None).frequency is None
    with pytest.raises(TypeError):
        PLM(objective=1)
    with pytest.raises(TypeError):
        PLM(bends=None)


def test_failed_init_keeps_the_object():
    group = PLM([0, 1], bends="equal")
    with raises_exactly(ValueError, "Net index 2 repeated in 'nets'."):
        group.__init__([2, 2])
    assert group.nets == (0, 1) and group.bends == "equal"
    group.__init__([5])
    assert group.nets == (5,) and group.bends == "free"


def test_setters_check_only_their_own_values():
    group = PLM([0, 1])
    group.nets = [0, 0]  # not validated on assignment
    assert group.nets == (0, 0)
    group.nets = None
    assert group.nets == ()
    group.target = 2.5
    assert group.target == 2.5
    group.target = [1, 2]
    assert group.target == (1.0, 2.0)
    group.target = None
    assert group.target is None
    group.offsets = (1, 2, 3)
    assert group.offsets == (1.0, 2.0, 3.0)
    group.objective = "phase"  # no index nor frequency: accepted
    assert group.tolerance == 0.005
    group.objective = "group_delay"
    assert group.tolerance == 0.01
    group.tolerance = 0.2
    assert group.tolerance == 0.2
    group.tolerance = 0
    assert group.tolerance == 0.01
    group.strict = [1]
    assert group.strict is True
    index = index_table()
    group.index = index
    assert group.index is index
    group.index = None
    assert group.index is None
    group.frequency = 3e14
    assert group.frequency == 3e14
    group.min_gap = None
    assert group.min_gap is None
    group.bends = "equal_added"
    assert group.bends == "equal_added"


@pytest.mark.parametrize("name, value, error, message", [
    ("frequency", -1, ValueError, "Argument 'frequency' cannot be negative."),
    ("tolerance", -0.5, ValueError, "Argument 'tolerance' cannot be negative."),
    ("min_gap", -2, ValueError, "Argument 'min_gap' cannot be negative."),
    ("frequency", "1", TypeError, "Argument 'frequency' must be a number or None."),
    ("objective", "delay", ValueError, "Argument 'objective' must be 'length', 'phase', or 'group_delay'."),
    ("bends", "none", ValueError, "Argument 'bends' must be 'free', 'equal_added', or 'equal'."),
    ("index", 3, TypeError, "Argument 'index' must be an Interpolator or None."),
    ("nets", "01", TypeError, "'nets' must be a sequence of numbers."),
    ("index", lm.Interpolator.__new__(lm.Interpolator), RuntimeError, "Invalid object."),
])
def test_setter_refusals_leave_the_object(name, value, error, message):
    group = PLM([0, 1], target=3, min_gap=1)
    before = repr(group)
    with raises_exactly(error, message):
        setattr(group, name, value)
    assert repr(group) == before
    with pytest.raises(TypeError):
        group.objective = 0


def test_equality_uses_stored_values():
    a = PLM([0, 1], target=[1, 2], bends="equal", min_gap=5)
    b = PLM([0, 1], target=[1, 2], bends="equal", min_gap=5)
    assert a == b and not a != b
    b.tolerance = 0.001  # same effective tolerance, but set
    assert a.tolerance == b.tolerance
    assert a != b
    assert PLM([0, 1]) != PLM([1, 0])
    nan = PLM(target=math.nan)
    assert nan != nan.copy()
    assert nan == nan
    with_index = PLM([0], objective="phase", index=index_table())
    assert with_index == PLM([0], objective="phase", index=index_table())
    assert with_index != PLM([0], objective="phase", frequency=1)
    assert (a == 3) is False
    with pytest.raises(TypeError):
        a < b


@pytest.mark.parametrize("make_copy", [lambda g: g.copy(), copy.copy, copy.deepcopy])
def test_copies_are_deep(make_copy):
    group = PLM([2, 0], target=(5, 6), offsets=(1, 0), objective="phase", index=index_table(), tolerance=0.25,
                bends="equal", min_gap=3, strict=True)
    group.properties["k"] = [1, 2]
    duplicate = make_copy(group)
    assert duplicate is not group
    assert duplicate == group
    assert duplicate.index is not group.index
    assert duplicate.index == group.index
    assert duplicate.properties["k"] == (1, 2)
    duplicate.nets = [7]
    assert group.nets == (2, 0)


def test_object_without_init_is_refused():
    bare = PLM.__new__(PLM)
    for action in (lambda: bare.nets, lambda: bare.tolerance, lambda: setattr(bare, "nets", [1]),
                   lambda: setattr(bare, "strict", True), lambda: repr(bare), lambda: str(bare), bare.copy,
                   lambda: copy.deepcopy(bare), lambda: bare == PLM(), lambda: PLM() != bare):
        with raises_exactly(RuntimeError, "Invalid object."):
            action()
