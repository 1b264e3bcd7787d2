import math
import random
import warnings

import numpy as np
import pytest

from lumora import Component, Label, Rectangle, Reference, Circle, Polygon
from _assertions import raises_exactly

LAYERS_ERROR = "All items in 'layers' must be sequences of 2 non-negative integers or existing layer names."


@pytest.fixture(autouse=True)
def quiet_default_technology():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        yield


def cell(name="cell"):
    c = Component(name)
    c.add((1, 0), Rectangle((0, 0), (10, 2)))
    return c


def bounds_of(obj, **kwargs):
    low, high = obj.bounds(**kwargs)
    return tuple(low), tuple(high)


@pytest.mark.parametrize("kwargs, expected", [
    (dict(origin=(5, 5), rotation=90), ((3, 5), (5, 15))),
    (dict(origin=(5, 5), columns=3, rows=3, spacing=(20, 20)), ((5, 5), (55, 47))),
    (dict(origin=(5, 5), rotation=90, columns=2, spacing=(20, 0)), ((3, 5), (25, 15))),
    (dict(origin=(5, 5), rotation=90, x_reflection=True), ((5, 5), (7, 15))),
    (dict(origin=(5, 5), scaling=3), ((5, 5), (35, 11))),
    (dict(rows=0), ((0, 0), (0, 0))),
])
def test_reference_bounds(kwargs, expected):
    top = Component("top")
    reference = top.add_reference(Reference(cell(), **kwargs))
    assert bounds_of(top) == expected
    assert (reference.x_min, reference.y_min, reference.x_max, reference.y_max) == (*expected[0], *expected[1])
    assert reference.x_mid == (expected[0][0] + expected[1][0]) / 2


def test_reference_bound_setters_move_the_origin():
    reference = Reference(cell(), (-1, 0))
    reference.x_min = 0
    assert tuple(reference.origin) == (0, 0)
    reference.x_mid = 0
    assert tuple(reference.origin) == (-5, 0) and reference.x_min == -5
    reference.y_max = 10
    assert tuple(reference.origin) == (-5, 8)
    empty = Reference(Component("e"))
    assert empty.x_mid == 0
    empty.x_min = 5
    assert tuple(empty.origin) == (5, 0)
    for name in ("x_min", "y_min", "x_max", "y_max", "x_mid", "y_mid"):
        with raises_exactly(TypeError, f"'{name}' must be a number."):
            setattr(reference, name, "a")


def test_klayout_agrees_on_transform_chains_and_array_bounds():
    db = pytest.importorskip("klayout.db")
    rng = random.Random(7)
    layout = db.Layout()
    layout.dbu = 1e-5
    kcell = layout.create_cell("cell")
    kcell.shapes(layout.layer(1, 0)).insert(db.DBox(0, 0, 10, 2))
    lcell = cell()
    for _ in range(60):
        rotation = rng.choice([0, 90, 180, 270, rng.uniform(0, 360)])
        magnification = rng.choice([1, 0.5, 2.5])
        reflection = rng.random() < 0.5
        origin = (rng.uniform(-50, 50), rng.uniform(-50, 50))
        columns, rows = rng.randint(1, 4), rng.randint(1, 4)
        spacing = (rng.uniform(-30, 30), rng.uniform(-30, 30))
        reference = Reference(lcell, origin, rotation, magnification, reflection, columns, rows, spacing)
        # A chain of further placements composed after the reference's own, each step checked against
        # KLayout's composition of the placement before it (origins are kept in database units).
        for _ in range(3):
            before = db.DCplxTrans(reference.scaling, reference.rotation, reference.x_reflection,
                                   *reference.origin)
            step = db.DCplxTrans(1, rng.choice([0, 90, rng.uniform(0, 360)]), rng.random() < 0.5,
                                 rng.uniform(-20, 20), rng.uniform(-20, 20))
            assert reference.transform((step.disp.x, step.disp.y), step.angle, 1, step.is_mirror()) is reference
            expected = step * before
            assert reference.origin == pytest.approx((expected.disp.x, expected.disp.y), abs=1.01e-5)
            assert reference.rotation % 360 == pytest.approx(expected.angle % 360, abs=1e-9)
            assert reference.x_reflection == expected.is_mirror()
        trans = db.DCplxTrans(reference.scaling, reference.rotation, reference.x_reflection, *reference.origin)
        # Array vectors stay in the parent's frame, so the KLayout array is built from the final placement.
        top = layout.create_cell("top")
        array = db.DCellInstArray(kcell.cell_index(), trans, db.DVector(spacing[0], 0), db.DVector(0, spacing[1]),
                                  columns, rows)
        top.insert(array)
        box = top.dbbox()
        lumora_top = Component("top")
        lumora_top.add_reference(reference)
        (x0, y0), (x1, y1) = lumora_top.bounds()
        assert (x0, y0, x1, y1) == pytest.approx((box.left, box.bottom, box.right, box.top), abs=1.01e-5)
        layout.delete_cell(top.cell_index())


def test_component_bounds_filters_labels_ports_center_and_size():
    top = Component("top")
    top.add((5, 0), Rectangle((10, 10), (20, 20)))
    child = Component("child")
    child.add((1, 0), Rectangle((0, 0), (1, 1)))
    top.add_reference(Reference(child, (100, 100)))
    assert bounds_of(top, layers=[(5, 0)]) == ((10, 10), (20, 20))
    assert bounds_of(top, layers=[], include_ports=False) == ((0, 0), (0, 0))
    with raises_exactly(TypeError, "Argument 'layers' must be an iterable of layers or None."):
        top.bounds(layers=5)
    with raises_exactly(RuntimeError, LAYERS_ERROR):
        top.bounds(layers=[(1, 0), "NO SUCH LAYER"])
    tiny = Component("tiny")
    tiny.add(Label("a", (0, 0)), Label("b", (0.00001, 0.00003)))
    assert tuple(tiny.center()) == (0, 0.00001)
    assert tuple(tiny.size()) == pytest.approx((0.00001, 0.00003))
    assert tuple(tiny.center(include_labels=False)) == (0, 0)
    assert tiny.structure_count() == 0 and tiny.label_count() == 2 and top.structure_count() == 1


def test_convex_hull_through_references():
    top = Component("top")
    top.add(Circle(1, (0, 0)))
    top.add_reference(Reference(cell(), (0, 10), 45))
    hull = top.convex_hull()
    assert hull.shape[1] == 2
    (x0, y0), (x1, y1) = top.bounds()
    assert hull[:, 0].min() == pytest.approx(x0) and hull[:, 1].max() == pytest.approx(y1)
    assert top.convex_hull(layers=[(9, 0)]).shape == (0, 2)


def hierarchy():
    leaf = Component("leaf")
    leaf.add((1, 0), Rectangle((0, 0), (1, 1)), Rectangle((0, 0), (2, 2)), Label("x", (0, 0)))
    mid = Component("mid")
    mid.add_reference(Reference(leaf, columns=2, spacing=(10, 0)))
    top = Component("top")
    top.add((2, 0), Rectangle((0, 0), (5, 5)))
    top.add_reference(Reference(mid, (100, 0)))
    return top, mid, leaf


def test_get_structures_and_labels():
    top, mid, leaf = hierarchy()
    by_layer = top.get_structures()
    assert list(by_layer) == [(1, 0), (2, 0)]
    assert [s.x_max for s in by_layer[(1, 0)]] == [101, 111, 102, 112]
    assert top.get_structures((1, 0), depth=1) == []
    assert top.get_structures((3, 0)) == []
    assert len(top.get_structures((1, 0), skip_components=[top, "mid"])) == 4
    assert top.get_structures((1, 0), skip_components=["leaf"]) == []
    returned = top.get_structures((2, 0))[0]
    returned.x_min = 50
    assert top.structures[(2, 0)][0].x_min == 0
    labels = top.get_labels((1, 0))
    assert [tuple(label.origin) for label in labels] == [(100, 0), (110, 0)]
    with raises_exactly(TypeError, "Argument 'skip_components' must be an iterable of components or names."):
        top.get_labels(skip_components=5)
    with raises_exactly(TypeError, "All 'skip_components' items must be a Component instance or a string."):
        top.get_labels(skip_components=[5])
    with pytest.raises(OverflowError):
        top.get_structures(depth=2**32)


def test_layers_remap_and_filter():
    top, mid, leaf = hierarchy()
    assert top.layers() == {(2, 0)}
    assert top.layers(include_dependencies=True) == {(1, 0), (2, 0)}
    assert top.layers(include_dependencies=True, include_structures=False) == {(1, 0)}
    assert top.remap_layers({(1, 0): (2, 0), (2, 0): (1, 0)}, True) is top
    assert set(leaf.structures) == {(2, 0)} and set(top.structures) == {(1, 0)}
    with raises_exactly(TypeError, "Argument 'layer_map' must be a dictionary."):
        top.remap_layers([((1, 0), (2, 0))])
    with raises_exactly(ValueError, "Layer name not found in technology."):
        top.remap_layers({(1, 0): (3, 0), (2, 0): "NO SUCH LAYER"})
    assert set(top.structures) == {(1, 0)}, "a failed argument changes nothing"
    assert top.remap_label_layers({(1, 0): (4, 0)}, include_dependencies=True) is top
    assert set(leaf.labels) == {(4, 0)}
    assert top.filter_layers([], False, True) is top and set(leaf.structures) == {(2, 0)}
    with raises_exactly(TypeError, "Argument 'layers' must be an iterable of layers."):
        top.filter_layers(3, True)
    with raises_exactly(RuntimeError, LAYERS_ERROR):
        top.filter_layers([(1, 0), None], True)
    top.filter_layers([], True, True)
    assert top.structures == {} and leaf.structures == {}
    top.filter_label_layers([(4, 0)], False, True)
    assert leaf.labels == {}


def test_flatten():
    top, mid, leaf = hierarchy()
    assert top.flatten() is top
    assert top.references == [] and top.virtual_connections == [] and top.virtual_nets == []
    assert [len(top.structures[layer]) for layer in ((1, 0), (2, 0))] == [4, 1]
    assert len(top.labels[(1, 0)]) == 2
    assert len(mid.references) == 1, "referenced components are not changed"


def test_set_bounds():
    top = Component("top")
    top.add_reference(Reference(cell(), columns=3, spacing=(20, 0)))
    top.add((5, 0), Rectangle((20, 0), (40, 40)), Rectangle((20, 0), (40, 40), rotation=90), Circle(2, (26, 0)))
    top.add((6, 0), Label("in", (1, 1)), Label("out", (31, 1)))
    assert top.set_bounds([(26, 300), (0, 0)]) is top
    assert len(top.references) == 1 and top.references[0].columns == 1
    kinds = [type(s).__name__ for s in top.structures[(5, 0)]]
    assert kinds == ["Rectangle", "Polygon", "Polygon"]
    assert bounds_of(top) == ((0, 0), (26, 40))
    assert [label.text for label in top.labels[(6, 0)]] == ["in"]
    with raises_exactly(TypeError, "'bounds' must be a sequence of exactly 2 points, 3 found."):
        top.set_bounds([(0, 0), (1, 1), (2, 2)])


def test_slice_profile():
    wg = Component("wg")
    wg.add((2, 0), Rectangle((-5, -0.25), (5, 0.25)), (1, 0), Rectangle((-5, -1.25), (5, 1.25)))
    assert wg.slice_profile("x", (0.5, 0)) == [(2.5, 0, (1, 0)), (0.5, 0, (2, 0))]
    assert wg.slice_profile("y", (0, 0), length=4) == [(4, 0, (1, 0)), (4, 0, (2, 0))]
    top = Component("top")
    top.add_reference(wg)
    assert top.slice_profile("x", (0.5, 0), depth=0) == []
    for axis in ("z", "X", "xy"):
        with raises_exactly(ValueError, "Argument 'axis' must be one of 'x' or 'y'."):
            wg.slice_profile(axis, (0, 0))
    with raises_exactly(TypeError, "'center' cannot be 'None'."):
        wg.slice_profile("x", None)


def test_dependencies_cycles_and_technologies():
    top, mid, leaf = hierarchy()
    assert {c.name for c in top.dependencies()} == {"mid", "leaf"}
    assert leaf.dependencies() == [] and top.detect_dependency_cycle() is None
    technology = top.technology
    from lumora import Technology
    other = Technology("other", "", {}, {}, {}, {})
    assert top.replace_technology(other) is top and leaf.technology is other
    with raises_exactly(TypeError, "Argument 'new_technology' must be a Technology."):
        top.replace_technology(None)
    with raises_exactly(TypeError, "Argument 'old_technology' must be a Technology or None."):
        top.replace_technology(technology, 5)

    # A reference's component may be set to close a cycle: every walk stops with the component's name.
    reference = mid.references[0]
    reference.component = top
    assert top.detect_dependency_cycle() is not None
    message = "Reference cycle involving component '{}'."
    walks = [top.bounds, top.convex_hull, top.get_structures, top.get_labels, top.flatten,
             lambda: top.set_bounds([(0, 0), (1, 1)]), lambda: top.slice_profile("x", (0, 0)),
             lambda: reference.x_min, lambda: setattr(reference, "x_min", 1)]
    for walk in walks:
        with pytest.raises(RuntimeError, match=r"Reference cycle involving component '(top|mid)'\."):
            walk()
    assert top.copy(deep=True) is not None


def test_arrays_too_large_for_memory():
    top = Component("top")
    reference = top.add_reference(Reference(cell(), columns=2**31 - 1, rows=2**31 - 1, spacing=(1, 1)))
    assert reference.x_max > 0
    for call in (reference.get_repetition, top.flatten, lambda: top.set_bounds([(0, 0), (5, 5)])):
        with pytest.raises(MemoryError):
            call()


def test_reference_transform_methods_and_repetition():
    c = Component("c")
    reference = Reference(c)
    assert reference.rotate(90, (1, 0)) is reference and tuple(reference.origin) == (1, -1)
    reference = Reference(c)
    assert reference.scale(2, (1, 1)) is reference
    assert tuple(reference.origin) == (-1, -1) and reference.scaling == 2
    reference = Reference(c, (3, 0))
    assert reference.mirror((0, 1)) is reference
    assert (tuple(reference.origin), reference.rotation, reference.x_reflection) == ((-3, 0), 180, True)
    assert tuple(Reference(c, (1, 1)).translate((2, 3)).origin) == (3, 4)
    array = Reference(c, (1, 0), columns=3, rows=2, spacing=(1, 2))
    assert [tuple(r.origin) for r in array.get_repetition()] == [(1, 0), (2, 0), (3, 0), (1, 2), (2, 2), (3, 2)]
    assert tuple(array.get_repetition(4).origin) == (2, 2)
    with raises_exactly(RuntimeError, "Index larger than the maximum repetition index"):
        array.get_repetition(6)
