import copy
import math
import warnings

import numpy as np
import pytest

import lumora as lm

NAN = float("nan")


def state(path):
    """Everything a failed builder must leave as it was."""
    end = [np.asarray(value).tolist() for value in path.at(path.size)]
    return (repr(path), str(path), path.size, path.spine().tolist(), end, path.copy())


@pytest.mark.parametrize("fraction", [0, 0.3, 1])
def test_turn_ends_where_a_circular_turn_does(fraction):
    path = lm.Path((0, 0), 1).turn(90, radius=10, euler_fraction=fraction)
    assert path.spine()[-1].tolist() == [10, 10]
    assert path.at(1, "gradient")[0] == pytest.approx(0, abs=1e-9)
    # The next section continues upwards from the exact end.
    assert path.segment((0, 5), relative=True).spine()[-1].tolist() == [10, 15]


def test_circular_arc():
    path = lm.Path((0, 0), 1).arc(0, 90, radius=10)
    spine = path.spine()
    assert spine[-1].tolist() == [-10, 10]
    assert np.abs(np.hypot(spine[:, 0] + 10, spine[:, 1]) - 10).max() < 0.0055
    assert path.length() == pytest.approx(5 * math.pi, abs=0.01)
    assert path.at(0, "gradient").tolist() == pytest.approx([0, 5 * math.pi])


def test_elliptical_rotated_and_corrected_arcs():
    ellipse = lm.Path((0, 0), 1).arc(0, 90, radius=(10, 5))
    assert ellipse.spine()[-1].tolist() == [-10, 5]
    rotated = lm.Path((0, 0), 1).arc(30, 120, radius=(10, 5), rotation=30)
    # The arc starts at the end of its own x radius: the centre lies 10 back along 30 degrees.
    end = rotated.spine()[-1] - (-10 * math.cos(math.pi / 6), -10 * math.sin(math.pi / 6))
    assert end.tolist() == pytest.approx([5 * math.cos(2 * math.pi / 3), 5 * math.sin(2 * math.pi / 3)], abs=1e-3)
    corrected = lm.Path((0, 0), 1).arc(0, 90, radius=10, endpoint=(-10.2, 9.9))
    assert corrected.spine()[-1].tolist() == [-10.2, 9.9]
    euler = lm.Path((0, 0), 1).arc(-90, 0, radius=10, euler_fraction=0.5, endpoint=(10, 10.5))
    assert euler.spine()[-1].tolist() == [10, 10.5]
    turned = lm.Path((0, 0), 1).turn(-90, radius=10, endpoint=(10.5, -10))
    assert turned.spine()[-1].tolist() == [10.5, -10]


def test_s_bend():
    path = lm.Path((0, 0), 1).s_bend((20, 5), relative=True)
    assert path.size == 2
    assert path.at(1, "position").tolist() == [10, 2.5]
    assert path.at(2, "position").tolist() == [20, 5]
    assert path.at(2, "gradient")[1] == pytest.approx(0, abs=1e-9)
    # Radius 21.25: the middle curvature of each arc.
    curvatures = path._integration_points()[3]
    assert curvatures[1] == pytest.approx(1 / 21.25) and curvatures[-1] == pytest.approx(-1 / 21.25)
    euler = lm.Path((0, 0), 1).s_bend((20, 5), euler_fraction=0.5, relative=True)
    assert euler.spine()[-1].tolist() == [20, 5]
    absolute = lm.Path((1, 1), 1).s_bend((21, 6))
    assert absolute.spine()[-1].tolist() == [21, 6]
    sideways = lm.Path((0, 0), 1).s_bend((5, 20), direction=(0, 1))
    assert sideways.at(2, "gradient")[0] == pytest.approx(0, abs=1e-9)
    straight = lm.Path((0, 0), 1).s_bend((10, 0))
    assert straight.spine().tolist() == [[0, 0], [10, 0]]


def test_bezier_and_parametric_spines():
    path = lm.Path((0, 0), 1).bezier([(0, 10), (10, 10)])
    position, width, offset, gradient = path.at(0.5)
    assert position.tolist() == [2.5, 7.5] and gradient.tolist() == [10, 10]
    relative = lm.Path((1, 1), 1).bezier([(0, 10), (10, 10)], relative=True)
    assert relative.spine()[-1].tolist() == [11, 11]

    tuples = lm.Path((1, 0), 0.5).parametric(("-5 * u", "5 * u^2"), (-5, "10 * u"))
    assert tuples.spine()[-1].tolist() == [-4, 5]
    assert tuples.at(1, "gradient").tolist() == [-5, 10]
    absolute = lm.Path((1, 0), 0.5).parametric(("1 - 5 * u", "5 * u^2"), (-5, "10 * u"), relative=False)
    assert absolute.spine().tolist() == tuples.spine().tolist()
    expression = lm.Expression("u", [("x", "-5 * u"), ("y", "5 * u^2"), ("dx", -5), ("dy", "10 * u")])
    from_expression = lm.Path((1, 0), 0.5).parametric(expression)
    assert from_expression.spine().tolist() == tuples.spine().tolist()
    assert from_expression == tuples


def test_curvatures():
    def curvature(path):
        return path._integration_points()[3]

    assert curvature(lm.Path((0, 0), 1).arc(0, 90, radius=10)).tolist() == pytest.approx([0.1] * 51, rel=1e-12)
    assert curvature(lm.Path((0, 0), 1, 0.5).arc(0, 90, radius=10))[0] == pytest.approx(1 / 9.5)
    assert curvature(lm.Path((0, 0), 1, 0.5).arc(90, 0, radius=10))[0] == pytest.approx(-1 / 10.5)
    spine = lm.Path((0, 0), 1, 0.5).arc(0, 90, radius=10)._integration_points(include_offset=False)[3]
    assert spine[0] == pytest.approx(0.1)
    euler = lm.Path((0, 0), 1).turn(90, radius=10, euler_fraction=0.5)
    values = euler._integration_points(curvature_rtol=0.05)[3]
    assert values[0] == pytest.approx(0, abs=1e-3)
    assert values.max() == pytest.approx(0.1416, abs=5e-4)


def test_defaults_come_from_the_configuration():
    with pytest.raises(RuntimeError) as info:
        lm.Path((0, 0), 1).turn(90)
    assert str(info.value) == (
        "Please set 'config.default_kwargs[\"Path\"][\"radius\"]' or 'config.default_kwargs[\"radius\"]' "
        "before trying to use it."
    )
    lm.config.default_kwargs = {"radius": 5}
    assert lm.Path((0, 0), 1).turn(90).spine()[-1].tolist() == [5, 5]
    lm.config.default_kwargs = {"radius": 5, "Path": {"radius": 10, "euler_fraction": 0.5}}
    default = lm.Path((0, 0), 1).turn(90)
    assert default == lm.Path((0, 0), 1).turn(90, radius=10, euler_fraction=0.5)
    assert default != lm.Path((0, 0), 1).turn(90, radius=10, euler_fraction=0)
    # Elliptical arcs take no default fraction.
    assert lm.Path((0, 0), 1).arc(0, 90, radius=(10, 5)).size == 1
    assert lm.Path((0, 0), 1).s_bend((20, 5)) == lm.Path((0, 0), 1).s_bend((20, 5), euler_fraction=0.5)


@pytest.mark.parametrize(
    "method, args, kwargs, error, message",
    [
        ("arc", (0, 90), {"radius": 0}, ValueError, "Arc radius must be positive."),
        ("arc", (0, 90), {"radius": (10, -1)}, ValueError, "Arc radius must be positive."),
        ("arc", (0, 90), {"radius": "a"}, TypeError, "'radius' must be a sequence of 2 numbers."),
        ("arc", (0, 90), {"radius": (10, 6), "euler_fraction": 0.5}, RuntimeError,
         "Argument 'euler_fraction' must be 0 for elliptical arcs."),
        ("arc", (0, 90), {"radius": 10, "euler_fraction": 1.5}, ValueError,
         "Argument 'euler_fraction' must be between 0 and 1."),
        ("arc", (0, 90), {"radius": 10, "euler_fraction": NAN}, ValueError,
         "Argument 'euler_fraction' must be between 0 and 1."),
        ("arc", (0, NAN), {"radius": 10}, ValueError, "'final_angle' must be finite."),
        ("arc", (0, 90), {"radius": 10, "endpoint": (1, 2, 3)}, TypeError,
         "'endpoint' must be a sequence of 2 numbers."),
        ("arc", (0, 90), {"radius": 10, "width": (1,)}, TypeError, "Interpolator 'width' must have length 2 or 3."),
        ("arc", (0, 90), {"radius": 10, "min_evals": -1}, ValueError, "'min_evals' value is out of range."),
        ("turn", (90,), {"radius": -1}, ValueError, "Arc radius must be positive."),
        ("turn", (90,), {"radius": 10, "euler_fraction": -0.1}, ValueError,
         "Argument 'euler_fraction' must be between 0 and 1."),
        ("turn", (350,), {"radius": 1, "euler_fraction": 1}, RuntimeError,
         "Arc angle too large for required Euler fraction. Please decrease the 'euler_fraction' value."),
        ("turn", (-350,), {"radius": 1, "euler_fraction": 1, "endpoint": (1, 1)}, RuntimeError,
         "Arc angle too large for required Euler fraction. Please decrease the 'euler_fraction' value."),
        ("arc", (0, 350), {"radius": 1, "euler_fraction": 1, "width": 3}, RuntimeError,
         "Arc angle too large for required Euler fraction. Please decrease the 'euler_fraction' value."),
        ("s_bend", ((-10, 5),), {"relative": True, "width": 2}, RuntimeError, "Invalid S bend endpoint."),
        ("s_bend", (None,), {}, TypeError, "'endpoint' cannot be 'None'."),
        ("s_bend", ((10, 5),), {"euler_fraction": 2}, ValueError, "Argument 'euler_fraction' must be between 0 and 1."),
        ("s_bend", ((10, 5),), {"euler_fraction": 2, "width": (1,)}, TypeError,
         "Interpolator 'width' must have length 2 or 3."),
        ("bezier", ([(1, 1)],), {}, ValueError,
         "Argument 'controls' must have at least 2 points. Use a segment instead of a Bézier curve with a single "
         "control point."),
        ("bezier", ((1, 1),), {}, ValueError,
         "Argument 'controls' must have at least 2 points. Use a segment instead of a Bézier curve with a single "
         "control point."),
        ("parametric", (("u", "u"),), {}, TypeError, "Argument 'gradient' must be a tuple with size 2."),
        ("parametric", (("u", "u", "u"), (1, 1)), {}, TypeError, "Argument 'position' must be a tuple with size 2."),
        ("parametric", (["u", "u"], (1, 1)), {}, TypeError, "Argument 'position' must be a tuple with size 2."),
        ("parametric", (("u", "u"), (None, 1)), {}, TypeError, "Unable to evaluate 'gradient[0]' as an expression."),
        ("parametric", (("u", "u +"), (1, 1)), {}, RuntimeError,
         'Compilation error near position 3 in expression "u +".'),
        ("parametric", (None,), {"width": (1,)}, TypeError, "Interpolator 'width' must have length 2 or 3."),
        ("parametric", (lm.Expression("u", [("x", "u"), ("y", 0), ("dx", 1), ("dy", 0)]), (1, 1)), {}, TypeError,
         "Argument 'gradient' must be None when 'position' is an Expression."),
        ("parametric", (lm.Expression(["u", "v"], [("x", "u"), ("y", 0), ("dx", 1), ("dy", 0)]),), {}, TypeError,
         "Expression has 2 paramteres, 1 expected."),
        ("parametric", (lm.Expression("u", [("x", "u"), ("y", 0), ("dx", 1)]),), {}, TypeError,
         "Expression has 3 expression, at least 4 are expected."),
        # Argument lists the builders read without the general parser when they are plain.
        ("turn", (90,), {"angle": 3}, TypeError, "argument for turn() given by name ('angle') and position (1)"),
        ("turn", (), {"radius": 3}, TypeError, "turn() missing required argument 'angle' (pos 1)"),
        ("turn", ("90",), {"radius": 3}, TypeError, "must be real number, not str"),
        ("turn", (90, 3), {"RADIUS".lower(): 4}, TypeError,
         "argument for turn() given by name ('radius') and position (2)"),
        ("s_bend", ((10, 5),), {"radius": 3}, TypeError, "'radius' is an invalid keyword argument for s_bend()"),
        ("s_bend", ((10, 5), 0, None, None, None, False, 0, 5, 6), {}, TypeError,
         "s_bend() takes at most 8 arguments (9 given)"),
        ("s_bend", ((10, 5),), {"min_evals": 1.5}, TypeError, "'float' object cannot be interpreted as an integer"),
        ("segment", ((10, 5),), {"max_evals": 2**70}, OverflowError, "int too big to convert"),
        ("turn", (90,), {"radius": 10**400}, OverflowError, "int too large to convert to float"),
        ("s_bend", ((10, 5),), {"euler_fraction": -(10**400)}, OverflowError, "int too large to convert to float"),
        ("arc", (0, 90), {"radius": 10**400}, RuntimeError, "Unable to get value from 'radius'."),
        ("segment", ((10, 5),), {"relative": np.array([1, 2])}, ValueError,
         "The truth value of an array with more than one element is ambiguous. Use a.any() or a.all()"),
    ],
)
def test_builder_errors_leave_the_path_unchanged(method, args, kwargs, error, message):
    path = lm.Path((0, 0), 1, 0.25).segment((10, 0)).turn(45, radius=5)
    before = state(path)
    with pytest.raises(error) as info:
        getattr(path, method)(*args, **kwargs)
    assert str(info.value) == message
    after = state(path)
    assert after[:5] == before[:5] and after[5] == before[5]


def argument_forms(build):
    """`build(values)` over plain values and over the forms the builders read another way (numpy scalars,
    names that are not interned, ints for truth values)."""
    spelled = {name: "".join(name) for name in ("radius", "euler_fraction", "relative", "min_evals", "width")}
    return [
        build(float, int, bool, lambda **kwargs: kwargs),
        build(np.float64, np.int64, bool, lambda **kwargs: kwargs),
        build(float, int, int, lambda **kwargs: {spelled.get(k, k): v for k, v in kwargs.items()}),
        build(np.float32, int, np.bool_, lambda **kwargs: kwargs),
    ]


@pytest.mark.parametrize(
    "build",
    [
        lambda f, i, b, names: lm.Path((0, 0), 0.5).turn(f(45), **names(radius=f(5), euler_fraction=f(0.5)))
        .turn(f(-30), f(8), **names(min_evals=i(3))),
        lambda f, i, b, names: lm.Path((0, 0), 0.5).s_bend((f(20), f(5)), f(0.25), **names(relative=b(True)))
        .s_bend([f(45), f(-3)], **names(width=f(1), min_evals=i(4))),
        lambda f, i, b, names: lm.Path((0, 0), 0.5).segment((f(20), f(5)), f(1), **names(relative=b(True)))
        .segment([(f(40), f(5)), (f(40), f(20))], **names(min_evals=i(4))),
        lambda f, i, b, names: lm.Path((0, 0), 0.5).s_bend((f(30), f(4)), i(1), **names(relative=b(True)))
        .turn(f(60), **names(radius=i(5), euler_fraction=i(1))).arc(f(0), f(40), i(7), euler_fraction=i(0)),
    ],
    ids=["turn", "s_bend", "segment", "integer values"],
)
def test_argument_forms_build_the_same_path(build):
    paths = argument_forms(build)
    for path in paths[1:]:
        assert path == paths[0]
        assert path.to_polygon().vertices.tolist() == paths[0].to_polygon().vertices.tolist()


def profile_chain():
    """Turns and S bends in a row: sections that continue the end values share their profiles."""
    path = lm.Path((0, 0), 0.5, 0.1)
    for i in range(6):
        path.turn(40, radius=10, euler_fraction=0.3 * (i % 3)).turn(-40, radius=10 + i)
        path.s_bend((30, 8 - 3 * i), euler_fraction=0.5 * (i % 2), relative=True)
        path.s_bend((25, 4), relative=True)
    path.s_bend((30, 6), relative=True, width=0.8, offset=(0.05, "smooth"))
    return path.s_bend((30, -6), relative=True).turn(30, radius=12)


@pytest.mark.parametrize(
    "change, width, offset",
    [
        (lambda p: p.scale(2), lambda w: 2 * w, lambda o: 2 * o),
        (lambda p: p.transform(scaling=3, x_reflection=True), lambda w: 3 * w, lambda o: -3 * o),
        (lambda p: p.mirror((1, 1)), lambda w: w, lambda o: -o),
        (lambda p: p.updated_copy(0.1, -0.02, relative=True), lambda w: w + 0.1, lambda o: o - 0.02),
        (lambda p: p.updated_copy(0.9, 0.2), lambda w: w + 0.4, lambda o: o + 0.1),
    ],
    ids=["scale", "transform", "mirror", "updated_copy_relative", "updated_copy"],
)
def test_changes_reach_every_section_of_chains_sharing_profiles(change, width, offset):
    path = profile_chain()
    params = np.linspace(0, path.size, 8 * path.size + 1)
    before = [(path.at(u, "width"), path.at(u, "offset")) for u in params]
    changed = change(path.copy())
    expected = np.array([(width(w), offset(o)) for w, o in before])
    got = np.array([(changed.at(u, "width"), changed.at(u, "offset")) for u in params])
    assert np.abs(got - expected).max() <= 1.5e-5
    # The original keeps its profiles.
    assert [(path.at(u, "width"), path.at(u, "offset")) for u in params] == before


def test_rotation_warning():
    path = lm.Path((0, 0), 1)
    with pytest.warns(RuntimeWarning, match="^Argument 'rotation' is ignored when 'euler_fraction' is not 0.$"):
        path.arc(-90, 0, radius=10, rotation=30, euler_fraction=0.5)
    assert path == lm.Path((0, 0), 1).arc(-90, 0, radius=10, euler_fraction=0.5)
    strict = lm.Path((0, 0), 1)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning):
            strict.arc(-90, 0, radius=10, rotation=30, euler_fraction=0.5)
    assert strict.size == 0


def every_kind():
    return {
        "segment": lm.Path((0, 0), 1, 0.1).segment([(5, 0), (5, 5)], width=(0.5, 2, "smooth")),
        "arc": lm.Path((0, 0), 1).arc(10, 80, radius=(10, 6), rotation=20, width=2),
        "euler": lm.Path((0, 0), 1).turn(60, radius=8, euler_fraction=0.4, offset=(0.2, "linear")),
        "s_bend": lm.Path((0, 0), 1).s_bend((20, 5), euler_fraction=0.3),
        "bezier": lm.Path((0, 0), 1).bezier([(5, 5), (10, -5), (15, 0)]),
        "parametric": lm.Path((0, 0), 1).parametric(
            ("10 * u", "2 * sin(3 * u)"), (10, "6 * cos(3 * u)"), width=("1 + u", "1")
        ),
    }


@pytest.mark.parametrize("kind", list(every_kind()))
def test_copies_equal_the_original(kind):
    path = every_kind()[kind]
    path.properties["a"] = 1
    for clone in (path.copy(), copy.copy(path), copy.deepcopy(path)):
        assert clone == path and not (clone != path)
        assert clone.to_polygon().vertices.tolist() == path.to_polygon().vertices.tolist()


@pytest.mark.parametrize("kind", list(every_kind()))
def test_transformations_of_every_kind(kind):
    path = every_kind()[kind]
    area = path.area()
    (x0, y0), (x1, y1) = path.bounds()
    moved = path.copy().translate((3, -2))
    assert moved.area() == pytest.approx(area, rel=1e-6)
    assert moved.bounds()[0].tolist() == pytest.approx([x0 + 3, y0 - 2], abs=2e-3)
    rotated = path.copy().rotate(90, center=(1, 1))
    assert rotated.area() == pytest.approx(area, rel=1e-3)
    assert rotated.bounds()[0].tolist() == pytest.approx([2 - y1, x0], abs=1e-2)
    scaled = path.copy().scale(2)
    assert scaled.area() == pytest.approx(4 * area, rel=2e-3)
    mirrored = path.copy().mirror((1, 0))
    assert mirrored.area() == pytest.approx(area, rel=1e-3)
    assert mirrored.bounds()[1].tolist() == pytest.approx([x1, -y0], abs=1e-2)
    # A transformed path continues from its transformed end.
    end = path.spine()[-1]
    assert rotated.spine()[-1].tolist() == pytest.approx([2 - end[1], end[0]], abs=1e-3)
    assert mirrored.spine()[-1].tolist() == pytest.approx([end[0], -end[1]], abs=1e-3)


@pytest.mark.parametrize(
    "change",
    [
        lambda p: p,
        lambda p: p.rotate(90, center=(1, 1)),
        lambda p: p.rotate(-37),
        lambda p: p.mirror((1, 2)),
        lambda p: p.scale(2, center=(3, 0)),
        lambda p: p.translate((3, -2)),
        lambda p: p.segment((4, 1), relative=True),
        lambda p: p.turn(-30, radius=6),
    ],
)
@pytest.mark.parametrize("kind", list(every_kind()))
def test_builders_continue_along_the_current_end_direction(kind, change):
    # A copy keeps nothing computed: turns and S bends after any change follow the same direction.
    path = change(every_kind()[kind])
    fresh = path.copy()
    for continued in (path, fresh):
        continued.turn(45, radius=5)
    # 10 ahead and 3 to the left of the end direction.
    gx, gy = fresh.at(fresh.size, "gradient") / np.hypot(*fresh.at(fresh.size, "gradient"))
    for continued in (path, fresh):
        continued.s_bend((10 * gx - 3 * gy, 10 * gy + 3 * gx), relative=True).turn(-20, radius=4, euler_fraction=0.5)
    # A copy of a transformed curve can differ from it in the last bits of its stored shape.
    assert path.spine()[-1].tolist() == pytest.approx(fresh.spine()[-1].tolist(), abs=2e-3)
    assert path.area() == pytest.approx(fresh.area(), rel=1e-4)


def unit_path(**kwargs):
    return lm.Path((0, 0), 1, **kwargs)


# Pairs of paths built by two calls on unit_path(): merged segments equal one call; evaluation limits and
# properties are not compared; section kinds, profiles, caps and flags are.
@pytest.mark.parametrize(
    "a, b, equal",
    [
        (lambda p: p.segment((1, 0)).segment((2, 0)), lambda p: p.segment([(1, 0), (2, 0)]), True),
        (lambda p: p.segment((1, 0), max_evals=200), lambda p: p.segment((1, 0)), True),
        (lambda p: p.turn(90, radius=5, min_evals=50), lambda p: p.turn(90, radius=5), True),
        (lambda p: p.segment((1, 0)), lambda p: p.segment((1, 0), width=1), False),
        (lambda p: p.segment((1, 0), width=2), lambda p: p.segment((1, 0), width=(1, 2, "smooth")), False),
        (lambda p: p.turn(90, radius=5), lambda p: p.turn(90, radius=5, euler_fraction=0.1), False),
        (lambda p: p.bezier([(0, 5), (5, 5)]), lambda p: p.bezier([(0, 5), (5, 6)]), False),
        (lambda p: p, lambda p: p.translate((0, 0.1)), False),
    ],
)
def test_equality(a, b, equal):
    first, second = a(unit_path()), b(unit_path())
    second.properties["name"] = "other"
    assert (first == second) is equal
    assert (first != second) is not equal


def test_caps_and_flags_count_in_equality():
    assert unit_path().segment((1, 0)) != unit_path(caps="round").segment((1, 0))
    assert unit_path().segment((1, 0)) != unit_path(scale_profile=False).segment((1, 0))
    assert unit_path() != lm.Path((0, 0), 1, 0.1)


def test_comparison_with_other_types():
    path = lm.Path((0, 0), 1).segment((1, 0))
    polygon = path.to_polygon()
    assert path.__eq__(polygon) is NotImplemented
    assert path != polygon
    assert path.__lt__(path) is NotImplemented
