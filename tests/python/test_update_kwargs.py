import copy
import signal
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


def test_interrupt_raised_by_a_warning_is_raised_again():
    def interrupt(*args, **kwargs):
        raise KeyboardInterrupt

    # The interrupt comes back as a pending SIGINT, which a run started with SIGINT ignored would drop.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        _raise_interrupt_through_a_warning(interrupt)
    finally:
        signal.signal(signal.SIGINT, previous)


def _raise_interrupt_through_a_warning(interrupt):
    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = interrupt
        with pytest.raises(KeyboardInterrupt):
            elements(technology_updates={3: 1, "t": 2})
            for _ in range(1000):
                pass


def test_array_elements_update_the_model_with_their_own_values():
    class Const(lumora.Model):
        def __init__(self, v=0, **kwargs):
            super().__init__(v=v, **kwargs)

    model = Const()
    c = lumora.Component("C")
    c.add_model(model, "m")
    array = lumora.Reference(c, columns=3, model_updates={"v": 1, ("v", 2): 5})
    for index, expected in [(2, 5), (0, 1), (2, 5), (1, 1)]:
        element = array.get_repetition()[index]
        assert element.model_updates == {"v": expected}
        element.update()
        assert model.parametric_kwargs == {"v": expected}


@pytest.mark.parametrize("part", ["technology_updates", "component_updates", "model_updates", "s_matrix_kwargs",
                                  "time_stepper_kwargs"])
def test_deep_copies_hold_their_own_dicts(part):
    reference = lumora.Reference(lumora.Component("C"), **{part: {"w": [1], ("w", 1): [2]}})
    deep = copy.deepcopy(reference)
    assert deep == reference and getattr(deep, part) == {"w": [1], ("w", 1): [2]}
    getattr(deep, part)["w"].append(3)
    assert deep != reference and getattr(reference, part) == {"w": [1], ("w", 1): [2]}
