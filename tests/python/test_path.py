import copy
import math

import numpy as np
import pytest

import lumora as lm

NAN = float("nan")
INF = float("inf")
CAPS_MESSAGE = "Argument 'caps' must be a float, 'round', or a sequence with 2 values."
NOT_INTERPOLATION = "Argument 'width' is not an interpolation specification. It must be a number or a tuple."


def l_path(**segment_kwargs):
    """Width 1 from (0, 0) through (10, 0) to (10, 6)."""
    return lm.Path((0, 0), 1).segment([(10, 0), (10, 6)], **segment_kwargs)


def ring(path):
    """Outline vertices as a list of tuples, starting at the lowest-leftmost vertex."""
    vertices = [tuple(v) for v in path.to_polygon().vertices.round(6).tolist()]
    start = min(range(len(vertices)), key=lambda i: (vertices[i][1], vertices[i][0]))
    return vertices[start:] + vertices[:start]


@pytest.mark.parametrize(
    "origin, expected",
    [((1, 2), (1, 2)), (3 - 4j, (3, -4)), (np.array([0.5, 0.25]), (0.5, 0.25)), ([0.0014, -0.0016], (0.0015, -0.0015))],
)
def test_origin_forms(origin, expected):
    path = lm.Path(origin, 0.5)
    assert path.origin.tolist() == pytest.approx(expected, abs=1e-12)
    assert path.size == 0


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((None, 1), {}, TypeError, "'origin' cannot be 'None'."),
        (((1, 2, 3), 1), {}, TypeError, "'origin' must be a sequence of 2 numbers."),
        ((("a", 2), 1), {}, RuntimeError, "Error parsing item 'origin[0]'."),
        (((0, 0), -0.1), {}, ValueError, "Path width cannot be negative."),
        (((0, 0), NAN), {}, ValueError, "'width' must be finite."),
        (((0, 0), INF), {}, ValueError, "'width' must be finite."),
        (((0, 0), 1, NAN), {}, ValueError, "'offset' must be finite."),
        (((NAN, 0), 1), {}, ValueError, "'origin' must be finite."),
        (((0, 0), 1), {"caps": "flat"}, ValueError, CAPS_MESSAGE),
        (((0, 0), 1), {"caps": ("flat", 0)}, ValueError, "Argument 'caps[0]' must be a float or 'round'."),
        (((0, 0), 1), {"caps": (0, None)}, ValueError, "Argument 'caps[1]' must be a float or 'round'."),
        (((0, 0), 1), {"caps": (0, 1, 2)}, ValueError, CAPS_MESSAGE),
        (((0, 0), 1), {"caps": (INF, 0)}, ValueError, "'caps' must be finite."),
    ],
)
def test_constructor_errors(args, kwargs, error, message):
    with pytest.raises(error) as info:
        lm.Path(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "caps, expected",
    [(None, (0.0, 0.0)), ("round", ("round", "round")), (0.5, (0.5, 0.5)), ((0.5, "round"), (0.5, "round"))],
)
def test_caps(caps, expected):
    path = lm.Path((0, 0), 1) if caps is None else lm.Path((0, 0), 1, caps=caps)
    assert path.caps == expected


def test_text_forms_and_reinit():
    path = lm.Path((0, 0), 0.5)
    assert repr(path) == "Path(origin=(0, 0), width=0.5, offset=0, scale_profile=True)"
    assert str(path) == "Path with size 0 from (0, 0) to (0, 0)"
    path.__init__((1, 1), 2, 0.25, scale_profile=False)
    assert repr(path) == "Path(origin=(1, 1), width=2, offset=0.25, scale_profile=False)"
    assert str(l_path()) == "Path with size 2 from (0, 0) to (10, 6)"


@pytest.mark.parametrize(
    "endpoint, vertices",
    [
        ((3, 0), [(0, 0), (3, 0)]),
        (3 + 4j, [(0, 0), (3, 4)]),
        (np.array([3.0, 0.0]), [(0, 0), (3, 0)]),
        ([(3, 0), (3, 4)], [(0, 0), (3, 0), (3, 4)]),
        ([3 + 0j, (3, 4)], [(0, 0), (3, 0), (3, 4)]),
        (np.array([[3, 0], [3, 4]]), [(0, 0), (3, 0), (3, 4)]),
    ],
)
def test_segment_point_lists(endpoint, vertices):
    path = lm.Path((0, 0), 1).segment(endpoint)
    assert path.spine().tolist() == [list(v) for v in vertices]


@pytest.mark.parametrize(
    "endpoint, error, message",
    [
        ([], ValueError, "Argument 'endpoint' must have at least 2 point."),
        (None, TypeError, "'endpoint' cannot be 'None'."),
        (3, TypeError, "'endpoint' must be a sequence."),
        ((1, 2, 3), TypeError, "'endpoint' must be a sequence of 2 numbers."),
        ([(1, 2), (3,)], RuntimeError, "Error parsing item 'endpoint[1]'."),
        ([(1, 2), "ab"], RuntimeError, "Error parsing item 'endpoint[1]'."),
        ([(NAN, 2)], ValueError, "'endpoint' must be finite."),
    ],
)
def test_segment_point_list_errors(endpoint, error, message):
    path = lm.Path((0, 0), 1)
    with pytest.raises(error) as info:
        path.segment(endpoint)
    assert str(info.value) == message
    assert path.size == 0


def test_segment_keeps_a_closing_vertex_and_skips_repeats():
    path = lm.Path((0, 0), 0.1).segment([(1, 0), (1, 0), (1, 1), (0, 0)])
    assert path.spine().tolist() == [[0, 0], [1, 0], [1, 1], [0, 0]]
    assert path.size == 3
    # A piece that adds no point changes nothing, not even the end width.
    path.segment((0, 0), width=(2, "constant"))
    assert path.size == 3 and path.at(3, "width") == 0.1
    assert path.segment((0, 1)).at(4, "width") == 0.1


def test_builders_return_the_path_and_chain():
    path = lm.Path((0, 0), 1)
    assert path.segment((1, 0)) is path
    assert path.segment((2, 0)).segment((2, 1), relative=True) is path
    assert path.spine().tolist() == [[0, 0], [1, 0], [2, 0], [4, 1]]
    assert path.size == 3


# (width argument, width at u = 0, 0.25, 0.5 and 1) on a path starting at width 0.5.
@pytest.mark.parametrize(
    "width, values",
    [
        (None, (0.5, 0.5, 0.5, 0.5)),
        (1, (0.5, 0.625, 0.75, 1.0)),
        (np.float32(1.5), (0.5, 0.75, 1.0, 1.5)),
        ((1, "constant"), (1.0, 1.0, 1.0, 1.0)),
        ((1, "linear"), (0.5, 0.625, 0.75, 1.0)),
        ((1, "smooth"), (0.5, 0.578125, 0.75, 1.0)),
        ((2, 1, "linear"), (2.0, 1.75, 1.5, 1.0)),
        ((0.5, 1, "smooth"), (0.5, 0.578125, 0.75, 1.0)),
        (("2 + u", "1"), (2.0, 2.25, 2.5, 3.0)),
        (lm.Expression("t", [("w", "1 + t^2"), ("dw", "2 * t")]), (1.0, 1.0625, 1.25, 2.0)),
        (lm.Expression("t", [("c", 3), ("w", "c"), ("dw", "0")]), (3.0, 3.0, 3.0, 3.0)),
    ],
)
def test_width_forms(width, values):
    path = lm.Path((0, 0), 0.5).segment((8, 0), width=width)
    assert [path.at(u, output="width") for u in (0, 0.25, 0.5, 1)] == pytest.approx(values, abs=1e-5)


@pytest.mark.parametrize(
    "argument, error, message",
    [
        ([1, "linear"], TypeError, NOT_INTERPOLATION),
        ("1", TypeError, NOT_INTERPOLATION),
        ((1,), TypeError, "Interpolator 'width' must have length 2 or 3."),
        ((1, 2, 3, "linear"), TypeError, "Interpolator 'width' must have length 2 or 3."),
        (("u", "1", "x"), TypeError, "Expression tuple must have only 2 items, not 3."),
        (("u", 1), TypeError, "Second item in interpolator 'width' must be a string."),
        ((1, 2), TypeError, "Last item in interpolator 'width' must be a string."),
        ((None, "linear"), ValueError, "Interpolator 'width' value 0 cannot be parsed as a float."),
        ((1, "x", "linear"), ValueError, "Interpolator 'width' value 1 cannot be parsed as a float."),
        ((1, "cubic"), ValueError,
         "Last item in interpolator 'width' must be one of 'constant', 'linear', or 'smooth'."),
        ((1, 2, "constant"), ValueError, "Constant interpolator 'width' must have a single value."),
        ((NAN, "constant"), ValueError, "'width' must be finite."),
        (INF, ValueError, "'width' must be finite."),
        (("u +", "1"), RuntimeError, 'Compilation error near position 3 in expression "u +".'),
        (lm.Expression(["u", "v"], [("w", "u"), ("d", "1")]), TypeError, "Expression has 2 paramteres, 1 expected."),
        (lm.Expression("u", [("w", "u")]), TypeError, "Expression has 1 expression, at least 2 are expected."),
    ],
)
def test_width_form_errors(argument, error, message):
    path = lm.Path((0, 0), 0.5)
    with pytest.raises(error) as info:
        path.segment((1, 0), width=argument)
    assert str(info.value) == message
    assert path.size == 0


def test_offset_form_errors_name_the_offset():
    path = lm.Path((0, 0), 0.5)
    with pytest.raises(TypeError, match="^Interpolator 'offset' must have length 2 or 3.$"):
        path.segment((1, 0), width=1, offset=(1,))
    # The width is converted first.
    with pytest.raises(TypeError, match="^Interpolator 'width'"):
        path.segment((1, 0), width=(1,), offset=(1,))
    assert path.size == 0


def test_offset_profile():
    path = lm.Path((0, 0), 1, 0.5).segment((10, 0), offset=(0, "smooth"))
    assert path.at(0, output="offset") == 0.5
    assert path.at(1, output="offset") == 0
    assert path.center()[[0, -1]].tolist() == [[0, 0.5], [10, 0]]


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"min_evals": -1}, ValueError, "'min_evals' value is out of range."),
        ({"min_evals": 2**32}, ValueError, "'min_evals' value is out of range."),
        ({"max_evals": -1, "min_evals": -1}, ValueError, "'min_evals' value is out of range."),
        ({"max_evals": 2**32}, ValueError, "'max_evals' value is out of range."),
        ({"join_limit": "square"}, ValueError, "Argument 'join_limit' must be a float or 'round'."),
        ({"join_limit": None}, ValueError, "Argument 'join_limit' must be a float or 'round'."),
    ],
)
def test_segment_argument_errors(kwargs, error, message):
    path = lm.Path((0, 0), 0.5)
    with pytest.raises(error) as info:
        path.segment((1, 0), **kwargs)
    assert str(info.value) == message
    assert path.size == 0


def test_limits_accepted():
    path = lm.Path((0, 0), 0.5).segment((1, 0), min_evals=0, max_evals=5).segment((2, 0), max_evals=2**32 - 1)
    assert path.length() == 2


def test_straight_outline():
    path = lm.Path((0, 0), 0.5).segment((10, 0))
    assert ring(path) == [(0, -0.25), (10, -0.25), (10, 0.25), (0, 0.25)]
    assert path.area() == pytest.approx(5)
    assert path.perimeter() == pytest.approx(21)
    low, high = path.bounds()
    assert low.tolist() == [0, -0.25] and high.tolist() == [10, 0.25]


def test_cap_outlines():
    path = lm.Path((0, 0), 0.5, caps=(0.5, 0)).segment((10, 0))
    assert ring(path) == [(-0.25, -0.25), (0, -0.25), (10, -0.25), (10, 0.25), (0, 0.25), (-0.25, 0.25)]
    round_path = lm.Path((0, 0), 1, caps="round").segment((10, 0))
    vertices = round_path.to_polygon().vertices
    assert len(vertices) == 22
    assert round_path.x_min == -0.5 and round_path.x_max == 10.5


@pytest.mark.parametrize(
    "join_limit, area", [(-1.0, 16.0), (2, 16.0), (0.5, 15.875), ("round", 15.9434635)]
)
def test_corner_joins(join_limit, area):
    assert l_path(join_limit=join_limit).area() == pytest.approx(area, abs=1e-7)


def test_merged_and_separate_sections():
    merged = l_path()
    separate = lm.Path((0, 0), 1).segment((10, 0)).segment((10, 6), join_limit=0.5)
    assert separate.size == 2
    # Separate sections always meet at the intersection of their edges.
    assert ring(separate) == ring(merged) == [(0, -0.5), (10.5, -0.5), (10.5, 6), (9.5, 6), (9.5, 0.5), (0, 0.5)]
    chained = lm.Path((0, 0), 1).segment((10, 0)).segment((10, 6))
    assert ring(chained) == ring(merged)


def test_at():
    path = lm.Path((0, 0), 0.5).segment([(10, 0), (10, 6)], 1)
    assert path.size == 2
    position, width, offset, gradient = path.at(0.5)
    assert position.tolist() == [5, 0] and width == 0.625 and offset == 0 and gradient.tolist() == [10, 0]
    assert path.at(2, output="position").tolist() == [10, 6]
    assert path.at(2, output="gradient").tolist() == [0, 6]
    assert path.at(2, "width") == 1
    with pytest.raises(RuntimeError, match=r"^Invalid path position: outside range \[0, 2\].$"):
        path.at(2.5, output="normal")
    with pytest.raises(RuntimeError, match=r"^Invalid path position: outside range \[0, 2\].$"):
        path.at(NAN)
    with pytest.raises(ValueError) as info:
        path.at(1, output="normal")
    assert str(info.value) == "Argument 'output' must be one of 'all', 'position', 'width', 'offset', or 'gradient'."


def test_lines_with_offsets():
    path = lm.Path((0, 0), 1, 0.25).segment((10, 0))
    assert path.spine().tolist() == [[0, 0], [10, 0]]
    assert path.center().tolist() == [[0, 0.25], [10, 0.25]]
    assert path.left_vertices().tolist() == [[0, 0.75], [10, 0.75]]
    assert path.right_vertices().tolist() == [[0, -0.25], [10, -0.25]]
    assert path.length() == 10


def test_length():
    path = lm.Path((0, 0), 0.5).segment([(10, 0), (10, 6)], 1)
    assert path.length() == 16
    inside = lm.Path((0, 0), 1, 0.1).segment([(10, 0), (10, 6)])
    assert inside.length(include_offset=False) == 16
    assert inside.length() == pytest.approx(15.8)


def test_interpolate():
    path = l_path()
    positions, widths, offsets, gradients = path.interpolate([-5, 0, 5, 12, 16, 21])
    assert positions.tolist() == [[0, 0], [0, 0], [5, 0], [10, 2], [10, 6], [10, 6]]
    assert widths.tolist() == [1] * 6 and offsets.tolist() == [0] * 6
    assert gradients[2].tolist() == [1, 0] and gradients[3].tolist() == [0, 1]
    single = path.interpolate(3, output="position")
    assert single.shape == (1, 2) and single.tolist() == [[3, 0]]
    assert path.interpolate(np.array([1.5, 2.5]), output="width").tolist() == [1, 1]
    assert path.interpolate((np.float32(4),), include_offset=False, output="position").tolist() == [[4, 0]]


@pytest.mark.parametrize(
    "distances, error, message",
    [
        (None, TypeError, "'distances' cannot be 'None'."),
        ([1, 2j], RuntimeError, "Expected real values. 'distances[1]' is complex."),
        ([1, np.array([1, 2])], RuntimeError, "Cannot convert array 'distances[1]' to number."),
        ("1", TypeError, "'distances' must be a sequence of numbers."),
        (object(), TypeError, "'distances' must be a sequence of numbers."),
    ],
)
def test_interpolate_errors(distances, error, message):
    with pytest.raises(error) as info:
        l_path().interpolate(distances)
    assert str(info.value) == message


def test_interpolate_output_checked_after_distances():
    with pytest.raises(ValueError, match="^Argument 'output' must be one of"):
        l_path().interpolate([1], output="normal")


def test_integration_points():
    lengths, positions, directions, curvatures, widths, offsets = l_path()._integration_points()
    assert lengths.tolist() == [0, 10, 16]
    assert positions.tolist() == [[0, 0], [10, 0], [10, 6]]
    # A corner sample takes the direction of the segment that starts there.
    assert directions.tolist() == [[1, 0], [0, 1], [0, 1]]
    assert curvatures.tolist() == [0, 0, 0] and widths.tolist() == [1, 1, 1] and offsets.tolist() == [0, 0, 0]

    taper = lm.Path((0, 0), 1).segment((10, 0), width=3)
    assert len(taper._integration_points()[0]) == 2
    lengths, positions, directions, curvatures, widths, offsets = taper._integration_points(width_rtol=0.1)
    assert len(lengths) > 10
    assert np.all(np.diff(lengths) > 0)
    assert np.all(np.abs(np.diff(widths)) <= 0.1 * widths[1:] + 1e-12)
    assert widths[0] == 1 and widths[-1] == 3


def test_path_without_sections():
    path = lm.Path((1, 2), 1, 0.5)
    assert path.spine().tolist() == [[1, 2]]
    assert path.center().tolist() == [[1, 2.5]]
    assert path.left_vertices().tolist() == [[1, 3]]
    assert path.length() == 0
    assert path.to_polygon().vertices.shape == (0, 2)
    assert path.area() == 0
    position, width, offset, gradient = path.at(0)
    assert position.tolist() == [1, 2] and width == 1 and offset == 0.5 and gradient.tolist() == [0, 0]
    with pytest.raises(RuntimeError, match=r"^Invalid path position: outside range \[0, 0\].$"):
        path.at(0.5)
    positions, widths, offsets, gradients = path.interpolate([0, 1])
    assert positions.tolist() == [[1, 2], [1, 2]] and gradients.tolist() == [[1, 0], [1, 0]]
    lengths, positions, *_ = path._integration_points()
    assert lengths.tolist() == [0] and positions.tolist() == [[1, 2]]


def test_updated_copy():
    path = lm.Path((0, 0), 0.5, 0.1).segment((10, 0), width=1.5).segment((20, 0), width=(0.2, "constant"))
    shifted = path.updated_copy(2)
    assert shifted is not path and isinstance(shifted, lm.Path)
    assert [shifted.at(u, "width") for u in (0, 1, 1.5, 2)] == [2, 3, 1.7, 1.7]
    assert [shifted.at(u, "offset") for u in (0, 2)] == [0, 0]
    # Width shifts stop at zero.
    narrowed = path.updated_copy(-0.3, -0.2, relative=True)
    assert [narrowed.at(u, "width") for u in (0, 1, 2)] == [0.2, 1.2, 0]
    assert narrowed.at(0, "offset") == pytest.approx(-0.1)
    fixed = path.updated_copy(0.4, 0.3, constant_width=True, constant_offset=True)
    assert [fixed.at(u, "width") for u in (0, 1, 2)] == [0.4, 0.4, 0.4]
    assert fixed.at(2, "offset") == 0.3
    # The copy continues where the original ends, at its new end width.
    fixed.segment((30, 0))
    assert fixed.at(3, "width") == 0.4
    with pytest.raises(ValueError, match="^'width' must be finite.$"):
        path.updated_copy(NAN)


def test_copies_keep_end_and_profiles():
    path = lm.Path((0, 0), 1.00001).segment((1.23456, 0)).scale(1.5)
    for clone in (path.copy(), copy.copy(path), copy.deepcopy(path)):
        assert clone is not path
        assert clone.spine().tolist() == path.spine().tolist()
        assert clone.at(0, "width") == path.at(0, "width")
        # The next section starts where the original's would.
        assert clone.segment((5, 5)).spine()[1].tolist() == path.spine()[1].tolist()
        assert clone.to_polygon().vertices.tolist() == path.copy().segment((5, 5)).to_polygon().vertices.tolist()


def test_transformations():
    path = lm.Path((0, 0), 1, 0.2).segment((10, 0))
    assert path.translate((1, -1)) is path
    assert path.spine().tolist() == [[1, -1], [11, -1]]
    path.rotate(90, center=(1, -1))
    assert path.spine().round(9).tolist() == [[1, -1], [1, 9]]
    assert path.center().round(9).tolist() == [[0.8, -1], [0.8, 9]]

    for scale_profile in (True, False):
        scaled = lm.Path((0, 0), 1, 0.2, scale_profile=scale_profile).segment((10, 0)).scale(2)
        expected = (2, 0.4) if scale_profile else (1, 0.2)
        assert (scaled.at(0, "width"), scaled.at(0, "offset")) == expected
        assert scaled.spine().tolist() == [[0, 0], [20, 0]]
        transformed = lm.Path((0, 0), 1, 0.2, scale_profile=scale_profile).segment((10, 0))
        transformed.transform(scaling=2)
        assert ring(transformed) == ring(scaled)

    mirrored = lm.Path((0, 0), 1, 0.2).segment((10, 0)).mirror()
    assert mirrored.at(0, "offset") == -0.2
    assert mirrored.center().tolist() == [[0, -0.2], [10, -0.2]]
    vertical = lm.Path((0, 0), 1, 0.2).segment((10, 0)).mirror((5, 1), (5, 0))
    assert vertical.spine().tolist() == [[10, 0], [0, 0]]
    assert vertical.center().tolist() == [[10, 0.2], [0, 0.2]]
    # The end moves with the sections.
    assert vertical.segment((0, -3)).spine()[-1].tolist() == [0, -3]


def test_attributes():
    path = l_path()
    assert path.x_mid == 5.25 and path.y_mid == 2.75
    path.x_mid = 0
    assert path.spine()[0].tolist() == [-5.25, 0]
    path.origin = (1, 1)
    assert path.spine().tolist() == [[1, 1], [11, 1], [11, 7]]
    assert path.origin.tolist() == [1, 1] and path.size == 2
    path.caps = ("round", 0.25)
    assert path.caps == ("round", 0.25)
    assert path.x_min == pytest.approx(0.5)
    path.scale_profile = 0
    assert path.scale_profile is False


@pytest.mark.parametrize(
    "name, value, error, message",
    [
        ("caps", 0.5, ValueError, "'caps' must be a tuple with 2 values."),
        ("caps", "round", ValueError, "'caps' must be a tuple with 2 values."),
        ("caps", (0, "flat"), ValueError, "'caps[1]' must be a float or 'round'."),
        ("caps", (NAN, 0), ValueError, "'caps' must be finite."),
        ("x_mid", "a", TypeError, "'x_mid' must be a number."),
        ("y_mid", None, TypeError, "'y_mid' must be a number."),
        ("x_mid", INF, ValueError, "'x_mid' must be finite."),
        ("origin", None, TypeError, "'origin' cannot be 'None'."),
        ("origin", (1, 2, 3), TypeError, "'origin' must be a sequence of 2 numbers."),
        ("origin", (NAN, 0), ValueError, "'origin' must be finite."),
    ],
)
def test_setters_leave_the_path_unchanged(name, value, error, message):
    path = lm.Path((0, 0), 1, caps=(0.5, 0)).segment((10, 0))
    before = (path.caps, path.spine().tolist(), ring(path))
    with pytest.raises(error) as info:
        setattr(path, name, value)
    assert str(info.value) == message
    assert (path.caps, path.spine().tolist(), ring(path)) == before


def test_deleting_origin():
    with pytest.raises(TypeError, match="^'origin' cannot be 'None'.$"):
        del lm.Path((0, 0), 1).origin


def test_outline_cache_and_setters():
    path = lm.Path((0, 0), 1).segment((10, 0))
    first = path.to_polygon()
    first.translate((5, 5))
    assert ring(path) == [(0, -0.5), (10, -0.5), (10, 0.5), (0, 0.5)]
    path.caps = (0.5, 0.5)
    assert path.area() == pytest.approx(11)
    path.properties["name"] = "p"
    assert path.to_polygon().properties["name"] == path.properties["name"]


def test_shared_planar_methods():
    path = l_path()
    assert isinstance(path.to_polygon(), lm.Polygon)
    assert "<svg" in path._repr_svg_()
    path.add_gds_property(1, "x")
    assert path.copy().properties is not path.properties
    with pytest.raises(TypeError):
        hash(path)
    with pytest.raises(TypeError):
        class Sub(lm.Path):  # noqa: F841
            pass


@pytest.mark.parametrize("angle", [0, 30, 45, 137.5, 200, 315])
@pytest.mark.parametrize("offset, caps, ends", [(0, 0, "flush"), (0.2, 0, "flush"), (-0.3, 0.5, "extended")])
def test_single_straight_outline_matches_gdstk(angle, offset, caps, ends):
    gdstk = pytest.importorskip("gdstk")
    start = (0.1, -0.2)
    end = (start[0] + 7.3 * math.cos(math.radians(angle)), start[1] + 7.3 * math.sin(math.radians(angle)))
    vertices = lm.Path(start, 0.37, offset=offset, caps=caps).segment(end).to_polygon().vertices
    peer = gdstk.FlexPath([start, end], 0.37, offset=offset, ends=ends, tolerance=0.001).to_polygons()[0].points
    # Every corner within a grid step of the peer's, none missing or repeated.
    assert len(vertices) == len(peer)
    assert max(np.hypot(*(peer - v).T).min() for v in vertices) <= 0.001
    assert max(np.hypot(*(vertices - p).T).min() for p in peer) <= 0.001


@pytest.mark.parametrize("seed", [1, 2])
def test_outline_matches_layout_libraries(seed):
    gdstk = pytest.importorskip("gdstk")
    kdb = pytest.importorskip("klayout.db")
    rng = np.random.default_rng(seed)
    points = np.round(np.column_stack((2.0 * np.arange(60), rng.uniform(-1, 1, size=60))), 3)
    area = lm.Path(points[0], 0.5).segment(points[1:]).area()
    # Outline points snap to the 1 nm grid, so areas agree to about 1e-4.
    flex = gdstk.FlexPath(points, 0.5, joins="natural", ends="flush", tolerance=0.005)
    assert area == pytest.approx(sum(p.area() for p in flex.to_polygons()), rel=1e-4)
    assert area == pytest.approx(kdb.DPath([kdb.DPoint(x, y) for x, y in points], 0.5).polygon().area(), rel=1e-4)
    # Extended ends and round ends against the peers' own caps.
    extended = lm.Path(points[0], 0.5, caps=0.5).segment(points[1:]).area()
    flex = gdstk.FlexPath(points, 0.5, joins="natural", ends="extended", tolerance=0.005)
    assert extended == pytest.approx(sum(p.area() for p in flex.to_polygons()), rel=1e-4)
    rounded = lm.Path(points[0], 0.5, caps="round").segment(points[1:]).area()
    flex = gdstk.FlexPath(points, 0.5, joins="natural", ends="round", tolerance=0.005)
    assert rounded == pytest.approx(sum(p.area() for p in flex.to_polygons()), rel=1e-4)
