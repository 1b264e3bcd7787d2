"""Deleting an attribute is refused the same way by every type: TypeError, the value unchanged. Read-only
attributes stay Python's own AttributeError; the few attributes whose deletion has a meaning of its own are
listed with the type."""

import numpy
import pytest

import lumora as lm


def strip():
    return lm.PortSpec("wg", 0.5, (0, 0.5), path_profiles=[(0.5, 0, (1, 0))])


def fiber_port():
    return lm.FiberPort((0, 0, 1), (0, 0, -1), (10, 10), (-1, 1), [(lm.Circle(4), 1.45)], polarization="TE",
                        target_neff=1.4)


TYPES = {
    "Port": (lambda: lm.Port((1, 2), 90, strip()), ()),
    "Terminal": (lambda: lm.Terminal((1, 0), lm.Rectangle((0, 0), (1, 1))), ()),
    "FiberPort": (fiber_port, ()),
    "GaussianPort": (lambda: lm.GaussianPort((0, 0, 1), (0, 0, -1), 5.2, 1.5, 10), ()),
    "Component": (lambda: lm.Component("C"), ()),
    "Reference": (lambda: lm.Reference(lm.Component("C"), (1, 2), 90, columns=2, spacing=(3, 0)), ()),
    "Rectangle": (lambda: lm.Rectangle((0, 0), (2, 1)), ()),
    "Circle": (lambda: lm.Circle(2, inner_radius=1), ()),
    # Deleting the holes leaves none.
    "Polygon": (lambda: lm.Polygon([(0, 0), (4, 0), (0, 4)]), ("holes",)),
    "Label": (lambda: lm.Label("x", (1, 2)), ()),
    "PortSpec": (strip, ()),
    # Deleting a spacing or width limit sets none.
    "LayerSpec": (lambda: lm.LayerSpec((1, 0), "core", "blue", "//"), ("min_width", "min_spacing")),
    "ExtrusionSpec": (lambda: lm.ExtrusionSpec(lm.MaskSpec((1, 0)), {}, (0, 0.2)), ()),
    "PathLengthMatching": (lambda: lm.PathLengthMatching([0, 1], target=2, min_gap=1), ()),
}


def state(value):
    if isinstance(value, numpy.ndarray):
        return value.tolist()
    if isinstance(value, list):
        return [state(v) for v in value]
    if isinstance(value, tuple):
        return tuple(state(v) for v in value)
    return value if isinstance(value, (int, float, str, bytes, type(None))) else repr(value)


@pytest.mark.parametrize("type_name", TYPES)
def test_deleting_an_attribute_raises_type_error(type_name):
    make, meaningful = TYPES[type_name]
    obj = make()
    descriptors = [name for name, value in vars(type(obj)).items()
                   if type(value).__name__ == "getset_descriptor" and not name.startswith("__")]
    refused = []
    for name in descriptors:
        if name in meaningful:
            continue
        before = state(getattr(obj, name))
        try:
            delattr(obj, name)
        except AttributeError as error:
            # A read-only attribute.
            assert "not writable" in str(error), (name, error)
            continue
        except TypeError:
            refused.append(name)
        else:
            pytest.fail(f"deleting {type_name}.{name} succeeded")
        assert state(getattr(obj, name)) == before, name
    assert refused and "properties" in refused and "_id" in refused
