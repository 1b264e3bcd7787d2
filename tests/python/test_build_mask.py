import warnings

import pytest
import shapely
from shapely import affinity

from lumora import Component, MaskSpec, Polygon, Rectangle, Reference, config
from _assertions import raises_exactly

A, B, C, D, EMPTY = (1, 0), (2, 0), (3, 0), (4, 0), (9, 0)
MITRE = dict(join_style="mitre", mitre_limit=5)


@pytest.fixture(autouse=True)
def quiet_default_technology():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        yield


def to_shapely(polygons):
    return shapely.MultiPolygon([shapely.Polygon(p.vertices, [h for h in p.holes]) for p in polygons])


def layer_region(component, layer):
    return shapely.unary_union([shapely.Polygon(s.to_polygon().vertices) for s in component.get_structures(layer)])


@pytest.fixture(scope="module")
def component():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        cell = Component("cell")
        cell.add(A, Rectangle((0, 0), (3, 1)), B, Rectangle((1, -1), (2, 3)))
        top = Component("top")
        top.add(A, Rectangle((0, 0), (10, 4)), Rectangle((5, 2), (15, 8)))
        top.add(A, Polygon([(20, 0), (26, 0), (28, 2), (28, 6), (26, 8), (20, 8)]))
        top.add(B, Rectangle((-2, -2), (12, 3)), Rectangle((22, 1), (30, 5)))
        top.add_reference(Reference(cell, (40, 0), rotation=30))
        top.add_reference(Reference(cell, (0, 20), columns=4, rows=3, spacing=(2.5, 2)))
    return top


def oracle_cases(component):
    a, b = layer_region(component, A), layer_region(component, B)
    low, high = component.bounds(include_labels=False)
    box = shapely.box(*low, *high)
    return [
        (MaskSpec(A) + B, a.union(b)),
        (MaskSpec(A) * B, a.intersection(b)),
        (MaskSpec(A) - B, a.difference(b)),
        (MaskSpec(A) ^ B, a.symmetric_difference(b)),
        (-MaskSpec(A), box.difference(a)),
        (MaskSpec(A) ** 0.6, a.buffer(0.6, **MITRE)),
        (MaskSpec(A) ** -0.3, a.buffer(-0.3, **MITRE)),
        (MaskSpec(MaskSpec(A) ** 1.5, dilation=-1.5), a.buffer(1.5, **MITRE).buffer(-1.5, **MITRE)),
        (MaskSpec(MaskSpec(A) - B, translation=(3, -1)), affinity.translate(a.difference(b), 3, -1)),
        (MaskSpec(A, translation=(-2, 0.5)), affinity.translate(a, -2, 0.5)),
    ]


@pytest.mark.parametrize("index", range(10))
def test_masks_agree_with_shapely(component, index):
    mask, expected = oracle_cases(component)[index]
    result = to_shapely(component.build_mask(mask))
    assert result.area == pytest.approx(expected.area, rel=1e-4, abs=1e-3)
    # Vertices of rotated and offset shapes are snapped to the 1 nm grid.
    assert result.symmetric_difference(expected).area < 1e-2
    assert len(component.build_mask(mask)) == len(getattr(expected, "geoms", [expected]))


def test_layers_merge_through_the_hierarchy(component):
    for layer in (A, B):
        expected = layer_region(component, layer)
        polygons = component.build_mask(layer)
        assert len(polygons) == len(expected.geoms)
        assert to_shapely(polygons).symmetric_difference(expected).area < 1e-6
    # The first rectangle alone is passed on unchanged.
    single = Component("single")
    single.add(A, Rectangle((0, 0), (2, 1)))
    (polygon,) = single.build_mask(A)
    assert polygon.area() == pytest.approx(2)


def test_empty_sides_and_bounds(component):
    a = component.build_mask(A)
    area = to_shapely(a).area
    for mask, expected in [
        (MaskSpec(EMPTY), 0),
        (MaskSpec(EMPTY) - A, 0),
        (MaskSpec(A) * EMPTY, 0),
        (MaskSpec(EMPTY) * A, 0),
        (MaskSpec(EMPTY) + A, area),
        (MaskSpec(EMPTY) ^ A, area),
        (MaskSpec(A) - EMPTY, area),
    ]:
        result = component.build_mask(mask)
        assert to_shapely(result).area == pytest.approx(expected), mask
    low, high = component.bounds(include_labels=False)
    (bounds,) = component.build_mask(MaskSpec())
    assert tuple(bounds.bounds()[0]) == pytest.approx(tuple(low), abs=1e-3)
    assert tuple(bounds.bounds()[1]) == pytest.approx(tuple(high), abs=1e-3)
    (moved,) = component.build_mask(MaskSpec(MaskSpec(), translation=(1, 2)))
    assert tuple(moved.bounds()[1]) == pytest.approx((high[0] + 1, high[1] + 2), abs=1e-3)
    # Nothing to bound: no polygon.
    assert Component("nothing").build_mask(MaskSpec()) == []
    assert Component("nothing").build_mask(-MaskSpec(A)) == []


def test_heal_at_every_node():
    c = Component("gaps")
    for layer in (C, D):
        c.add(layer, Rectangle((0, 0), (10, 10)), Rectangle((10.004, 0), (20, 10)),
              Rectangle((5, 10), (5.004, 13)))
    for mask in (MaskSpec(C), MaskSpec(C) + D, MaskSpec(C) - MaskSpec(D, translation=(0, 30))):
        assert len(c.build_mask(mask)) == 2
        (healed,) = c.build_mask(mask, heal=0.01)
        low, high = healed.bounds()
        assert tuple(low) == pytest.approx((0, 0)) and tuple(high) == pytest.approx((20, 10))
        assert healed.area() == pytest.approx(200)
    tolerance = config.tolerance
    try:
        config.tolerance = 0.01
        assert c.build_mask(C, heal=True) == c.build_mask(C, heal=0.01)
        assert c.build_mask(C, heal=False) == c.build_mask(C)
    finally:
        config.tolerance = tolerance


def test_argument_errors(component):
    with raises_exactly(TypeError, "Argument 'mask_spec' must be an instance of MaskSpec or layer."):
        component.build_mask(3.5)
    with pytest.raises(TypeError, match="must be real number, not NoneType"):
        component.build_mask(A, heal=None)

