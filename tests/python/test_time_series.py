import copy

import numpy as np
import pytest

from lumora import TimeSeries

from _assertions import raises_exactly


@pytest.fixture
def ts():
    return TimeSeries({"P0": [0, 1, 2, 3], "T1": [-1, -2, -3]}, 1e-10, 5)


def test_rows_samples_and_times(ts):
    assert np.array_equal(ts["T1"], [-1, -2, -3, 0]) and ts["T1"].dtype == np.complex128
    assert ts[6] == {"P0": 1, "T1": -2}
    assert len(ts) == 4 and ts.time_step == 1e-10 and ts.time_index == 5
    assert np.array_equal(ts.times, [(5 + t) * 1e-10 for t in range(4)])
    keys, data = ts._raw_data
    assert keys == ["P0", "T1"] and data.shape == (4, 2) and data[1, 1] == -2
    assert list(ts.values) == ["P0", "T1"] and np.array_equal(ts.values["P0"], [0, 1, 2, 3])
    assert str(ts) == "Time series with 2 values of length 4"
    ts.time_index = -2
    assert ts[-2]["P0"] == 0


@pytest.mark.parametrize("key, error, message", [
    (4, IndexError, "TimeSeries index out of range (index >= 5 and index < 9)."),
    (9, IndexError, "TimeSeries index out of range (index >= 5 and index < 9)."),
    ("P1", TypeError, "Key not found in TimeSeries."),
    (1.5, TypeError, "TimeSeries keys must be strings or integers."),
    (2**70, TypeError, "TimeSeries keys must be strings or integers."),
])
def test_subscript_errors(ts, key, error, message):
    with raises_exactly(error, message):
        ts[key]


def test_text_forms():
    ts = TimeSeries({"b": [1], "a": [1 - 2j, 3j, -0.5, 0]}, 1)
    assert repr(TimeSeries({"a": [1 - 2j, 3j, -0.5, 0]}, 1)) == \
        'TimeSeries(values={"a": [1-2j, 3j, -0.5+0j, 0j]}, time_step=1, time_index=0)'
    assert repr(ts).startswith('TimeSeries(values={"a": ')
    assert str(TimeSeries({}, 1)) == "Time series with 0 values of length 1"
    empty = TimeSeries({"a": [], "b": []}, 1)
    assert len(empty) == 1 and empty._raw_data[1].shape == (1, 2)


@pytest.mark.parametrize("values, error, message", [
    ([1, 2], TypeError, "'values' must be a dictionary mapping port names to sequences of values."),
    ({1: [1]}, TypeError, "Keys in 'values' must be strings."),
    ({"a": None}, TypeError, "'values['a']' cannot be 'None'."),
    ({"a": 3}, TypeError, "'values['a']' must be a sequence of numbers."),
    ({"a": [1, "x"]}, RuntimeError, "Error parsing item 'values['a'][1]'."),
    ({"a": np.zeros((2, 2))}, RuntimeError, "Cannot convert array 'values['a'][0]' to complex number."),
    ({"a": [1], "b": [np.zeros(1)]}, RuntimeError, "Cannot convert array 'values['b'][0]' to complex number."),
])
def test_constructor_errors_keep_the_old_series(ts, values, error, message):
    before = repr(ts)
    with raises_exactly(error, message):
        ts.__init__(values, 1.0)
    assert repr(ts) == before


def test_constructor_accepts_arrays_of_any_numeric_type():
    ts = TimeSeries({"f": np.array([1, 2, 3], dtype=np.float32), "b": np.array([True, False]),
                     "c": np.array([1j, 2], dtype=np.complex64)}, 0.5)
    assert np.array_equal(ts["f"], [1, 2, 3]) and np.array_equal(ts["b"], [1, 0, 0])


def test_addition_is_a_concatenation():
    a = TimeSeries({"a": np.arange(4), "b": np.arange(4) + 10}, 1e-3, 5)
    b = TimeSeries({"b": [20, 21], "c": [30, 31]}, 1e-3, 9)
    joined = a + b
    zeros = np.zeros
    assert joined._raw_data[0] == ["a", "b", "c"] and joined.time_index == 5
    assert np.array_equal(joined["a"], np.concatenate([np.arange(4), zeros(2)]))
    assert np.array_equal(joined["b"], np.concatenate([np.arange(4) + 10, [20, 21]]))
    assert np.array_equal(joined["c"], np.concatenate([zeros(4), [30, 31]]))
    assert a + 0 is a and 0 + a is a and a + False is a
    assert sum([a, b]) == joined
    b.time_index = 10
    with pytest.warns(RuntimeWarning) as record:
        a + b
    assert [str(w.message) for w in record] == [
        "'time_index' of second operand (10) does not match the end index of the first (9)."]
    with raises_exactly(RuntimeError, "Operation can only be performed between TimeSeries objects."):
        a + 1
    # The time steps are compared exactly.
    c = TimeSeries({"a": [1]}, np.nextafter(1e-3, 1), 9)
    with raises_exactly(RuntimeError, "Operation can only be performed between TimeSeries with equal 'time_step'."):
        a + c


def test_equality_and_copies(ts):
    other = TimeSeries({"P0": [0, 1, 2, 3], "T1": [-1, -2, -3, 1e-17]}, 1e-10, 5)
    other.properties.note = "x"
    assert ts == other and not ts != other
    assert ts != TimeSeries({"P0": [0, 1, 2, 3], "T1": [-1, -2, -3]}, 1e-10, 6)
    assert (ts == 1) is False
    for duplicate in (ts.copy(), copy.copy(ts), copy.deepcopy(ts)):
        assert duplicate == ts and duplicate is not ts
    with pytest.raises(TypeError):
        type("Sub", (TimeSeries,), {})


def test_time_index_setter_errors(ts):
    with pytest.raises(TypeError):
        ts.time_index = 1.5
    with pytest.raises(OverflowError):
        ts.time_index = 2**64
    with pytest.raises(AttributeError):
        ts.time_step = 1


@pytest.mark.filterwarnings("ignore:'time_index' of second operand")
@pytest.mark.parametrize("values", [
    {"x": np.array([1.5, -0.0, 3e-310, -2e300])},
    {"x": np.arange(12.0)[::3], "a": np.array([-1.0, 2.0])},
    {"b": np.array([0.25, -0.0]), "a": [1 - 1j, 2]},
    {"a": np.array([], dtype=float), "b": np.array([-0.0])},
])
def test_float_arrays_equal_the_same_values_given_as_complex(values):
    real = TimeSeries(values, 0.5, 3)
    as_complex = TimeSeries({k: np.asarray(v, dtype=complex) for k, v in values.items()}, 0.5, 3)
    assert repr(real) == repr(as_complex) and real == as_complex
    for a, b in [(real._raw_data[1], as_complex._raw_data[1])] + [
            (real[k], as_complex[k]) for k in values] + [(real.values[k], as_complex.values[k]) for k in values]:
        assert a.dtype == np.complex128 and a.tobytes() == b.tobytes()
    assert [real[i] for i in range(3, 3 + len(real))] == [as_complex[i] for i in range(3, 3 + len(real))]
    tail = TimeSeries({"x": [1j], "z": [2]}, 0.5, 3 + len(real))
    assert repr(real + tail) == repr(as_complex + tail) and repr(tail + real) == repr(tail + as_complex)


@pytest.mark.parametrize("length", [65535, 65536, 200001, 600001])
@pytest.mark.parametrize("dtype", [float, complex])
def test_long_rows_are_independent_arrays_that_own_their_memory(length, dtype):
    values = np.arange(length, dtype=dtype) * (1 - 0.5j if dtype is complex else 1)
    ts = TimeSeries({"x": values, "y": values[::-1]}, 1.0)
    rows = [ts["x"], ts.values["x"], ts["x"]]
    for row in rows:
        assert row.flags.owndata and row.flags.writeable and np.array_equal(row, values)
    rows[0][:] = 7
    assert np.array_equal(ts["x"], values) and np.array_equal(rows[2], values)
    grown = ts["y"]
    grown.resize(length + 3, refcheck=False)
    assert np.array_equal(grown[:length], values[::-1]) and not grown[length:].any()
    grown.resize(5, refcheck=False)
    assert np.array_equal(grown, values[::-1][:5])
    del rows, grown
    assert np.array_equal(ts["y"], values[::-1])
