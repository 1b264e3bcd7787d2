import math

import numpy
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
    # Seeds are signed 32-bit integers: the first values beyond each end.
    ((lumora.Component(), [1]), {"random_seed": 2**31}, OverflowError, "Argument 'random_seed' does not fit in a signed 32-bit integer."),
    ((lumora.Component(), [1]), {"random_seed": -2**31 - 1}, OverflowError, "Argument 'random_seed' does not fit in a signed 32-bit integer."),
    ((lumora.Component(), [1]), {"random_seed": 2**64}, OverflowError, "Argument 'random_seed' does not fit in a signed 32-bit integer."),
    # The keyword conversions keep the messages of Python's own argument codes.
    ((lumora.Component(), [1]), {"random_samples": 1.5}, TypeError, "'float' object cannot be interpreted as an integer"),
    ((lumora.Component(), [1]), {"parallel_jobs": None}, TypeError, "'NoneType' object cannot be interpreted as an integer"),
    ((lumora.Component(), [1]), {"corner_samples": 2**63}, OverflowError, "int too big to convert"),
    ((lumora.Component(), [1]), {"corner_coverage": "x"}, TypeError, "must be real number, not str"),
    ((lumora.Component(), [1]), {"chain_component_updates": numpy.ones(2)}, ValueError,
     "The truth value of an array with more than one element is ambiguous. Use a.any() or a.all()"),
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


# Runs through components holding Python models.

import copy
import statistics
import warnings
import weakref

import numpy

from lumora.monte_carlo import RandomVariable


class Const(lumora.Model):
    def __init__(self, v=0.5, d="a", **kwargs):
        super().__init__(v=v, d=d, **kwargs)
        # Updates run __init__ again: the record of starts is kept.
        self.__dict__.setdefault("starts", [])

    def start(self, component, frequencies, **kwargs):
        self.starts.append((dict(self.parametric_kwargs), copy.deepcopy(kwargs)))
        return lumora.SMatrix(frequencies, {("A@0", "B@0"): numpy.full(len(frequencies), 1.0)})


class Runner:
    """Finishes at its first poll (or fails there with `fail`); counts the runs in flight of its model."""
    alive = weakref.WeakSet()

    def __init__(self, model, frequencies, fail=False):
        self.model, self.fail = model, fail
        self.s_matrix = lumora.SMatrix(frequencies, {})
        model.running += 1
        model.most = max(model.most, model.running)
        Runner.alive.add(self)

    @property
    def status(self):
        if self.fail:
            return {"message": "error", "progress": 0}
        self.model.running -= 1
        return {"message": "success", "progress": 100}


class Counted(Const):
    def __init__(self, v=0, **kwargs):
        if v == "bad update":
            raise ValueError("update failed")
        super().__init__(v=v, **kwargs)
        self.__dict__.setdefault("running", 0)
        self.__dict__.setdefault("most", 0)

    def start(self, component, frequencies, **kwargs):
        v = self.parametric_kwargs["v"]
        if v == "bad start":
            raise ValueError("start failed")
        return Runner(self, frequencies, fail=v == "bad run")


def with_model(model, name="C", technology=None):
    technology = technology or plain_technology()
    c = lumora.Component(name, technology)
    c.add_model(model, "m")
    return c


def plain_technology():
    t = lumora.basic_technology()
    t.random_variables = []
    return t


@pytest.mark.parametrize("variables, error, message", [
    ((("x", "model"),), KeyError, "Const does not have a random variable 'x'."),
    ((("x", "thing"),), TypeError, "'object' string can only be 'component', 'model', or 'technology'."),
    ((("x", 3),), TypeError, "'object' must be a string or an instance of 'Technology', 'Component', or 'Model'."),
    ((("x", "model", []),), TypeError, "Random variable arguments must be given as a dictionary."),
    ((("x", "model", {"values": []}),), TypeError, "'values' must be a sequence with length greater than 0."),
    (((1, 2),), TypeError, "In tuple '(ref_spec, updates)', 'ref_spec' must be a tuple, and 'updates' a dictionary."),
    ((((1,), {"component_updates": 3}),), TypeError,
     "'updates[\"component_updates\"]' be a sequence of 'RandomVariable' instances."),
    ((((1,), {"model_updates": [RandomVariable("a", value=1), 2]}),), TypeError,
     "'updates[\"model_updates\"][1]' is not a 'RandomVariable' instance."),
    ((((1,), {"model_updates": [RandomVariable.__new__(RandomVariable)]}),), TypeError,
     "'updates[\"model_updates\"][0]' has no name."),
    ((RandomVariable.__new__(RandomVariable),), TypeError, "Random variables must have a name."),
    ((5,), TypeError, "Arguments must be RandomVariable instances or tuples of length 2 or 3 with '(parameter_name, "
                      "object)', '(parameter_name, object, random_variable_kwargs)', or '(ref_spec, updates)'."),
])
def test_variable_errors(variables, error, message):
    m = Const()
    with pytest.raises(error) as caught:
        monte_carlo.s_matrix(with_model(m), [2e14], *variables, show_progress=False)
    assert caught.value.args == (message,) and m.starts == []


def test_variable_limits():
    m = Const()
    c = with_model(m)
    many = [RandomVariable(f"v{i}", m, value=0, stdev=1) for i in range(63)]
    with raises_exactly(OverflowError, "Number of random variables is above the maximum allowed: 62."):
        monte_carlo.s_matrix(c, [2e14], *many, show_progress=False)
    # Fixed variables are not sampled and do not count.
    fixed = [RandomVariable(f"f{i}", m, value=0) for i in range(63)]
    assert len(monte_carlo.s_matrix(c, [2e14], *many[:62], *fixed, show_progress=False)[0]) == 125
    # All corners of 40 variables are refused before any update or start.
    with pytest.raises(MemoryError):
        monte_carlo.s_matrix(c, [2e14], *many[:40], show_progress=False, corner_samples=-1)
    assert m.starts == [] and m.parametric_kwargs == {"v": 0.5, "d": "a"}


def test_plans():
    m = Const(v=1.0)
    c = with_model(m)
    assert monte_carlo.s_matrix(c, [2e14], show_progress=False) == ([], [])
    variables, results = monte_carlo.s_matrix(c, [2e14], show_progress=False, random_samples=1)
    assert variables == [] and len(results) == 1 and isinstance(results[0][0], lumora.SMatrix)

    a, b = RandomVariable("v", m, values=[1, 2, 3]), RandomVariable("d", m, values=["x", "y"])
    for corners in (0, -1):
        _, results = monte_carlo.s_matrix(c, [2e14], a, b, random_samples=-1, corner_samples=corners,
                                          show_progress=False)
        assert [row[:2] for row in results] == [(1, "x"), (2, "x"), (3, "x"), (1, "y"), (2, "y"), (3, "y")]

    v = RandomVariable("v", m, value=1.0, stdev=0.1)
    n = statistics.NormalDist(1.0, 0.1)
    for coverage, low in ((0.95, 0.025), (0.9, 0.05)):
        m.starts.clear()
        _, results = monte_carlo.s_matrix(c, [2e14], v, show_progress=False, corner_samples=-1,
                                          corner_coverage=coverage, model_kwargs={"x": 1})
        values = [row[0] for row in results]
        assert values == pytest.approx([n.inv_cdf(low), n.inv_cdf(1 - low)], abs=1e-14)
        assert m.starts == [({"v": value, "d": "a"}, {"x": 1, "updates": {}}) for value in values]
        assert m.parametric_kwargs == {"v": 1.0, "d": "a"}
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert monte_carlo.s_matrix(c, [2e14], a, v, show_progress=False, random_samples=-1)[1] == []
    assert [(x.category, str(x.message)) for x in caught] == [(RuntimeWarning, (
        "Argument 'random_samples' ignored: negative value is only meaningful when all variables are discrete."))]


class MT:
    """The 32-bit Mersenne Twister with the standard seeding, and the sampler's draws from it."""

    def __init__(self, seed):
        self.bits = numpy.random.MT19937()
        self.bits._legacy_seeding(seed % 2**32)

    def draw(self):
        return int(self.bits.random_raw())

    def index(self, m):
        # Multiply and reject: the high word of m times a draw, with the biased low words drawn again.
        p = m * self.draw()
        if p % 2**32 < m:
            t = (2**32 - m) % m
            while p % 2**32 < t:
                p = m * self.draw()
        return p >> 32

    def real(self):
        a, b = self.draw(), self.draw()
        return (b * 2**21 + a // 2**11) * 2.0**-53

    def lhs(self, d, s):
        strata = [list(range(s)) for _ in range(d)]
        rows = []
        for r in range(s - 1, -1, -1):
            row = []
            for k in range(d):
                i = self.index(r + 1) if r > 0 else 0
                stratum = strata[k][i]
                strata[k][i] = strata[k][r]
                row.append((self.real() + stratum) / s)
            rows.append(row)
        return rows


@pytest.mark.parametrize("seed", [12345, 0, -5, 2**31 - 1])
def test_latin_hypercube_rows_follow_the_engine(seed):
    m = Const()
    u, w = RandomVariable("v", m, value_range=(0, 1)), RandomVariable("d", m, value_range=(0, 1))
    _, results = monte_carlo.s_matrix(with_model(m), [2e14], u, w, show_progress=False, random_seed=seed,
                                      corner_samples=2, random_samples=5)
    # Corners and random rows share one engine.
    mt = MT(seed)
    corners = [[0.0 if x < 0.5 else 1.0 for x in row] for row in mt.lhs(2, 2)]
    got = [list(row[:2]) for row in results]
    assert numpy.allclose(got, corners + mt.lhs(2, 5), rtol=0, atol=1e-15)
    # One random row per stratum in each column.
    for k in range(2):
        assert sorted(int(row[k] * 5) for row in got[2:]) == [0, 1, 2, 3, 4]


def test_attached_variables_without_arguments():
    t = lumora.basic_technology()
    m = Const()
    m.random_variables = [RandomVariable("v", value_range=(0, 1))]
    c = with_model(m, technology=t)
    before = dict(t.parametric_kwargs)
    variables, results = monte_carlo.s_matrix(c, [2e14], show_progress=False, random_samples=2, random_seed=3)
    assert [(v.name, v.parent) for v in variables] == [(v.name, t) for v in t.random_variables] + [("v", m)]
    assert len(results) == 2 and [start[0]["v"] for start in m.starts] == [row[-2] for row in results]
    assert t.parametric_kwargs == before and m.parametric_kwargs == {"v": 0.5, "d": "a"}


def test_run_with_callback_kwargs_and_reference_updates():
    m = Const()
    c = with_model(m)
    v = RandomVariable("v", m, values=[1, 2])
    t, k = RandomVariable("t", value=3), RandomVariable("k", values=[10, 20])
    seen = []

    def callback(component, variables):
        # Called after the updates of the sample, before its start.
        seen.append((component, variables, m.parametric_kwargs["v"], len(m.starts)))

    # Two entries with an equal ref_spec and different keys share one dict.
    variables, results = monte_carlo.s_matrix(
        c, [2e14], v, (("a", 0), {"technology_updates": [t]}), (("a", 0), {"model_updates": [k]}),
        show_progress=False, random_samples=-1, callback_fn=callback, model_kwargs={"x": 1})
    assert variables == [v, t, k]
    assert [row[:3] for row in results] == [(1, 3, 10), (2, 3, 10), (1, 3, 20), (2, 3, 20)]
    assert [(component, vs, value, count) for component, vs, value, count in seen] == [
        (c, (v, t, k), row[0], i) for i, row in enumerate(results)]
    assert [start[0]["v"] for start in m.starts] == [1, 2, 1, 2]
    assert [start[1] for start in m.starts] == [
        {"x": 1, "updates": {("a", 0): {"technology_updates": {"t": 3}, "model_updates": {"k": row[2]}}}}
        for row in results]


@pytest.mark.parametrize("jobs, expected", [
    # Without a bound every sample starts before the first poll; one job at a time alternates.
    (0, "Starting sample 1 of 2\u2026\nStarting sample 2 of 2\u2026\nSample 1 done.\nSample 2 done.\n"
        "All samples done!\n"),
    (1, "Starting sample 1 of 2\u2026\nSample 1 done.\nStarting sample 2 of 2\u2026\nSample 2 done.\n"
        "All samples done!\n"),
])
def test_progress_and_parallel_jobs(capfd, jobs, expected):
    m = Counted()
    c = with_model(m)
    monte_carlo.s_matrix(c, [2e14], RandomVariable("v", m, values=[1, 2]), random_samples=-1, parallel_jobs=jobs)
    assert capfd.readouterr().out == expected
    monte_carlo.s_matrix(c, [2e14], RandomVariable("v", m, values=[1, 2, 3]), random_samples=-1,
                         parallel_jobs=jobs, show_progress=False)
    assert m.most == (1 if jobs == 1 else 3) and capfd.readouterr().out == ""


def test_every_updated_object_is_rebuilt(registered):
    technology = lumora.basic_technology()

    def build(size=1, use_parametric_cache=True):
        c = lumora.Component(f"BOX{size}", technology)
        c.add_model(Const(v=size), "m")
        c.parametric_function = "test.mc_box"
        c.parametric_kwargs = {"size": size}
        return c

    registered("test.mc_box", build)
    c = build(size=1)
    m = c.models["m"]
    before = dict(technology.parametric_kwargs)
    seen = []
    monte_carlo.s_matrix(
        c, [2e14], ("core_thickness", "technology"), RandomVariable("size", c, values=[2, 3]),
        RandomVariable("d", m, values=["x"]), show_progress=False, random_samples=2, random_seed=1,
        callback_fn=lambda component, variables: seen.append(
            (component.name, technology.parametric_kwargs["core_thickness"], component.active_model.parametric_kwargs)))
    assert sorted(name for name, _, _ in seen) == ["BOX2", "BOX3"]
    assert all(thickness != before["core_thickness"] for _, thickness, _ in seen)
    # The model stage runs on the model that the component update gave the component.
    assert sorted(kwargs["v"] for _, _, kwargs in seen) == [2, 3] and all(kwargs["d"] == "x" for _, _, kwargs in seen)
    assert technology.parametric_kwargs == before
    assert c.name == "BOX1" and c.parametric_kwargs == {"size": 1}
    assert c.active_model.parametric_kwargs == {"v": 1, "d": "a"}


def test_reset_failure_warns():
    class Stubborn(Const):
        def rebuild(self, **kwargs):
            if kwargs["v"] == 0.5:
                raise ValueError("no")
            Const.__init__(self, **kwargs)

    expected = ("Model 'Stubborn' could not be reset after run. This can be caused by using positional arguments "
                "instead of keyword arguments when creating the parametric model (used kwargs: {'v': 0.5, 'd': 'a'}).")
    for callback, error in ((None, None), (lambda *args: 1 / 0, ZeroDivisionError)):
        s = Stubborn()
        s.parametric_function = "rebuild"
        c = with_model(s)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            if error:
                with pytest.raises(error):
                    monte_carlo.s_matrix(c, [2e14], RandomVariable("v", s, values=[1, 2]), show_progress=False,
                                         random_samples=-1, callback_fn=callback)
            else:
                monte_carlo.s_matrix(c, [2e14], RandomVariable("v", s, values=[1, 2]), show_progress=False,
                                     random_samples=-1)
        assert [(x.category, str(x.message)) for x in caught] == [(RuntimeWarning, expected)]


def fail_in_callback(component, variables):
    if variables[0].value == 3:
        raise KeyError("callback failed")


@pytest.mark.parametrize("values, callback, error, message", [
    ([1, 2, "bad update", 4], None, ValueError, "update failed"),
    ([1, 2, 3, 4], fail_in_callback, KeyError, "'callback failed'"),
    ([1, 2, "bad start", 4], None, ValueError, "start failed"),
    ([1, 2, "bad run", 4], None, RuntimeError, None),
])
def test_failing_sample_resets_and_releases_runners(values, callback, error, message):
    m = Counted(v=9)
    c = with_model(m)
    with pytest.raises(error) as caught:
        monte_carlo.s_matrix(c, [2e14], RandomVariable("v", m, values=values), show_progress=False,
                             random_samples=-1, callback_fn=callback)
    if message:
        assert str(caught.value) == message
    # The first error, the model as it was, and no runner kept.
    assert m.parametric_kwargs == {"v": 9, "d": "a"}
    del caught
    assert len(Runner.alive) == 0
