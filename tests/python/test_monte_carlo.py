import math

import pytest

import lumora
from lumora import monte_carlo

from _assertions import raises_exactly


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((lumora.Component(),), {}, TypeError, "'s_matrix' expects at least 2 positional arguments: component and frequencies."),
    ((lumora.Component(), None), {"corner_coverage": 0}, TypeError, "'frequencies' cannot be 'None'."),
    ((lumora.Component(), [1, 2j]), {"corner_coverage": 0}, RuntimeError, "Expected real values. 'frequencies[1]' is complex."),
    ((lumora.Component(), [1]), {"corner_coverage": 0}, ValueError, "Argument 'corner_coverage' must be strictly between 0 and 1."),
    ((lumora.Component(), [1]), {"corner_coverage": 1}, ValueError, "Argument 'corner_coverage' must be strictly between 0 and 1."),
    ((lumora.Component(), [1]), {"corner_coverage": math.nan}, ValueError, "Argument 'corner_coverage' must be strictly between 0 and 1."),
    ((lumora.Component(), [1]), {"component_args": [1], "model_kwargs": 1}, TypeError, "Argument 'component_args' must be a tuple."),
    ((lumora.Component(), [1]), {"component_kwargs": [], "callback_fn": 1}, TypeError, "Argument 'component_kwargs' must be a dict."),
    ((lumora.Component(), [1]), {"model_kwargs": [], "callback_fn": 1}, TypeError, "Argument 'model_kwargs' must be a dict."),
    ((lumora.Component(), [1]), {"callback_fn": 1, "random_seed": 1.5}, TypeError, "Argument 'callback_fn' must be callable."),
    ((lumora.Component(), [1]), {"random_seed": 1.5}, TypeError, "Argument 'random_seed' must be an integer."),
    ((3, [1]), {}, TypeError, "Argument 'component' must be a Component instance or a callable that returns a Component instance."),
    ((lambda: 3, [1]), {}, TypeError, "Return object from 'component' function must be a Component instance."),
    ((lumora.Component("C"), [2e14]), {}, RuntimeError, "Component 'C' has no active optical model."),
    ((lumora.Component("C"), [1e9, 2e14]), {}, RuntimeError, "Component 'C' has no active electrical model."),
])
def test_argument_errors(args, kwargs, error, message):
    with raises_exactly(error, message):
        monte_carlo.s_matrix(*args, **kwargs)


def test_seed_range_and_keywords():
    with pytest.raises(OverflowError):
        monte_carlo.s_matrix(lumora.Component("C"), [1], random_seed=2**40)
    with pytest.raises(TypeError):
        monte_carlo.s_matrix(lumora.Component("C"), [1], unknown=1)
    calls = []

    def make(*args, **kwargs):
        calls.append((args, kwargs))
        return lumora.Component("F")

    with raises_exactly(RuntimeError, "Component 'F' has no active optical model."):
        monte_carlo.s_matrix(make, [2e14], component_args=(1,), component_kwargs={"w": 2}, random_seed=-5)
    assert calls == [((1,), {"w": 2})]
    assert monte_carlo.s_matrix.__doc__.startswith("s_matrix(component, frequencies, *variables, show_progress=True")
