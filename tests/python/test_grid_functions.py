import numpy
import pytest

import lumora
from lumora import grid_ceil, grid_floor, s_bend_length, snap_to_grid

VALUE_ERROR = "Argument 'value' must be a scalar, sequence of scalars, or sequence of 2D coordinates."


@pytest.mark.parametrize(
    "function, value, kwargs, expected",
    [
        (snap_to_grid, 0.0015, {}, 0.002),
        (snap_to_grid, -0.0015, {}, -0.001),
        (snap_to_grid, 0.0014999, {}, 0.002),
        (snap_to_grid, 0.003, {"multiple": 2}, 0.004),
        (snap_to_grid, -0.00003, {"grid": 0.00005}, -0.00005),
        (snap_to_grid, 0.00002, {"grid": 0.00005}, 0.0),
        (snap_to_grid, 0.12345, {"grid": 0.00001}, 0.12345),
        (snap_to_grid, 0.0, {"grid": 0.00001}, 0.0),
        (snap_to_grid, numpy.float32(0.5), {}, 0.5),
        (grid_floor, -0.0001, {}, -0.001),
        (grid_ceil, 0.0001, {}, 0.001),
        (grid_floor, 0.0019, {}, 0.001),
        (grid_ceil, 0.017, {}, 0.017),
        (grid_floor, 0.017, {}, 0.017),
        (grid_ceil, 0.0171, {}, 0.018),
        (grid_floor, -0.0171, {}, -0.018),
        (grid_ceil, 1.0, {"multiple": 3}, 1.002),
        (snap_to_grid, float("inf"), {}, float("inf")),
    ],
)
def test_scalars(function, value, kwargs, expected):
    result = function(value, **kwargs)
    assert isinstance(result, float)
    assert result == pytest.approx(expected, abs=1e-12)


@pytest.mark.parametrize("function", [snap_to_grid, grid_floor, grid_ceil])
def test_exact_multiples_stay(function):
    values = numpy.arange(-50, 50) * 0.001
    numpy.testing.assert_array_equal(function(values), numpy.round(values * 1e5) / 1e5)


@pytest.mark.parametrize(
    "value, expected_shape, expected",
    [
        ([1.23456, 2.0], (2,), [1.235, 2.0]),
        ([(0.0004, 0.0006)], (1, 2), [[0.0, 0.001]]),
        ([1 + 2j], (1, 2), [[1.0, 2.0]]),
        (numpy.array([0.0004, 0.0006]), (2,), [0.0, 0.001]),
        (numpy.array([[1, 2], [3, 4]], dtype=numpy.int32), (2, 2), [[1, 2], [3, 4]]),
        ([], (0, 2), []),
        ((numpy.float64(0.0011), 2), (2,), [0.001, 2.0]),
    ],
)
def test_arrays(value, expected_shape, expected):
    result = snap_to_grid(value)
    assert isinstance(result, numpy.ndarray) and result.dtype == numpy.float64
    assert result.shape == expected_shape
    numpy.testing.assert_allclose(result.reshape(-1), numpy.array(expected, dtype=float).reshape(-1), atol=1e-12)


@pytest.mark.parametrize("function", [grid_floor, grid_ceil])
def test_empty_lists_give_empty_points(function):
    assert function([]).shape == (0, 2)


@pytest.mark.parametrize("value", [1 + 2j, None, "abc", [[1, 2, 3]], [1, "a"], {"a": 1}])
def test_unsupported_values(value):
    with pytest.raises(TypeError, match=f"^{VALUE_ERROR}$"):
        snap_to_grid(value)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"grid": 0}, ValueError, "'grid' must be greater than 0."),
        ({"grid": 0.000004}, ValueError, "'grid' must be greater than 0."),
        ({"grid": float("nan")}, ValueError, "'grid' must be greater than 0."),
        ({"multiple": 0}, ValueError, "'multiple' must be greater than 0."),
        ({"grid": 0, "multiple": 0}, ValueError, "'grid' must be greater than 0."),
        ({"grid": "x"}, TypeError, None),
        ({"multiple": 1.5}, TypeError, None),
    ],
)
def test_bad_grid_arguments(kwargs, error, message):
    with pytest.raises(error) as info:
        grid_floor(1.0, **kwargs)
    if message:
        assert str(info.value) == message


def test_configured_grid_is_used():
    lumora.config.grid = 0.01
    assert snap_to_grid(0.016) == pytest.approx(0.02)
    assert grid_floor(0.016) == pytest.approx(0.01)


@pytest.mark.parametrize(
    "offset, kwargs, expected",
    [
        (0, {}, 0.0),
        (5, {}, 13.229),
        (-5, {}, 13.229),
        (20, {}, 20.0),
        (25, {}, 19.365),
        (30, {}, 17.321),
        (40, {}, 20.0),
        (25, {"meander": False}, 20.0),
    ],
)
def test_s_bend_length(offset, kwargs, expected):
    assert s_bend_length(offset, 10, **kwargs) == pytest.approx(expected, abs=1e-9)


def test_s_bend_length_radius_errors_and_default():
    for radius in (0, -1, 0.000001):
        with pytest.raises(ValueError, match="^Arc radius must be positive.$"):
            s_bend_length(1, radius)
    with pytest.raises(RuntimeError, match=r"""^Please set 'config.default_kwargs\["radius"\]' before"""):
        s_bend_length(1)
    lumora.config.default_kwargs["radius"] = 10
    assert s_bend_length(5) == pytest.approx(13.229)
