import warnings

import pytest

import lumora

INVALID = "Invalid key for reference updates or kwargs dictionary: {}. Keys must be a string or a 2-tuple with string and integer."


def elements(**updates):
    return lumora.Reference(lumora.Component("C"), columns=4, **updates).get_repetition()


@pytest.mark.parametrize("updates, expected", [
    ({"w": 1, ("w", 2): 5}, [{"w": 1}, {"w": 1}, {"w": 5}, {"w": 1}]),
    ({("w", 2): 5, "w": 1}, [{"w": 1}] * 4),
    ({("w", -1): 9, ("w", 2**70): 9}, [{}] * 4),
    ({("w", True): 2}, [{}, {"w": 2}, {}, {}]),
])
def test_entries_per_element(updates, expected):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        got = [e.component_updates for e in elements(component_updates=updates)]
    assert got == expected


def test_invalid_keys_warn_once_per_filtered_dict():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = elements(model_updates={3: 1, ("w", "x"): 2, ("w", 1, 2): 3, "v": 4}, s_matrix_kwargs={(1, 2): 0})
    assert [e.model_updates for e in result] == [{"v": 4}] * 4
    texts = [str(w.message) for w in caught]
    assert all(w.category is UserWarning for w in caught)
    per_element = [INVALID.format("(1, 2)"), INVALID.format("3"), INVALID.format("('w', 'x')"),
                   INVALID.format("('w', 1, 2)")]
    assert texts == per_element * 4


def test_warnings_turned_into_errors_do_not_stop_the_expansion():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = elements(technology_updates={3: 1, "t": 2})
    assert [e.technology_updates for e in result] == [{"t": 2}] * 4
