"""The copy methods the wrapped types share: `copy()`, `copy.copy` and `copy.deepcopy` give a new object of the
same type equal to the original, and an object made without its initialiser either holds a default object
(its copies equal such an object) or refuses them with RuntimeError "Invalid object."."""

import copy

import pytest

import lumora as lm
import orvix
from _assertions import raises_exactly


def strip():
    return lm.PortSpec("wg", 0.5, (0, 0.5), path_profiles=[(0.5, 0, (1, 0))])


def cell():
    component = lm.Component("cell")
    component.add((1, 0), lm.Rectangle((0, 0), (2, 1)), lm.Label("x", (1, 1)))
    component.add_port(lm.Port((0, 0), 180, strip()), "P0")
    return component


def extrusion():
    return lm.ExtrusionSpec(lm.MaskSpec((1, 0), (2, 0), "+"), orvix.Medium(permittivity=2.1), (0, 0.2))


def technology():
    return lm.Technology("t", "1.0", {"core": lm.LayerSpec((1, 0), "Core")}, [extrusion()], {"wg": strip()},
                         orvix.Medium())


# Type, a maker of initialised objects, whether `copy` takes the keyword `deep`, and whether an object made
# without the initialiser is refused.
CASES = [
    (lm.Terminal, lambda: lm.Terminal((1, 0), lm.Rectangle((0, 0), (1, 1))), True, True),
    (lm.Port, lambda: lm.Port((0, 0), 90, strip()), True, True),
    (lm.FiberPort, lambda: lm.FiberPort((0, 0, 1), (0, 0, -1), (10, 10), (-1, 1)), True, True),
    (lm.GaussianPort, lambda: lm.GaussianPort((5, 0, 1), (0, 0, -1), 4), True, True),
    (lm.Component, cell, True, True),
    (lm.Reference, lambda: lm.Reference(cell(), (3, 4), 90), True, True),
    (lm.LayerSpec, lambda: lm.LayerSpec((2, 1), "Metal", "#ff0000", "//"), False, False),
    (lm.MaskSpec, lambda: lm.MaskSpec((1, 0), (2, 0), "-", dilation=0.5), False, False),
    (lm.PortSpec, strip, False, False),
    (lm.ExtrusionSpec, extrusion, True, False),
    (lm.Technology, technology, True, False),
]

IDS = [case[0].__name__ for case in CASES]


@pytest.mark.parametrize("kind, make, takes_deep, refused", CASES, ids=IDS)
def test_copies_are_new_equal_objects(kind, make, takes_deep, refused):
    original = make()
    copies = [original.copy(), copy.copy(original), copy.deepcopy(original), original.__deepcopy__({})]
    if takes_deep:
        copies += [original.copy(deep=True), original.copy(False)]
    for made in copies:
        assert type(made) is kind
        assert made is not original
        assert made == original
    with pytest.raises(TypeError):
        original.copy(True, True, True, True)


@pytest.mark.parametrize("kind, make, takes_deep, refused", CASES, ids=IDS)
def test_objects_made_without_initialiser(kind, make, takes_deep, refused):
    blank = kind.__new__(kind)
    calls = [blank.copy, lambda: copy.copy(blank), lambda: copy.deepcopy(blank)]
    if refused:
        for call in calls:
            with raises_exactly(RuntimeError, "Invalid object."):
                call()
    else:
        for call in calls:
            made = call()
            assert type(made) is kind and made is not blank
            assert made == kind.__new__(kind)
