import _thread
import copy
import signal
import threading
import time

import numpy
import pytest

import lumora
from lumora import LumpedModel, Model, SMatrix, TimeStepper
from lumora.monte_carlo import RandomVariable

from _assertions import raises_exactly


class Const(Model):
    def __init__(self, v=0.5, **kwargs):
        super().__init__(v=v, **kwargs)

    def start(self, component, frequencies, **kwargs):
        return SMatrix(frequencies, {("A@0", "B@0"): numpy.full(len(frequencies), self.parametric_kwargs["v"])})


class Bad(Model):
    def __init__(self, v=1):
        self.v = v


class Stepper(TimeStepper):
    def __init__(self, order=1):
        super().__init__(order=order)


class Runner:
    """Reports the given statuses one per poll, then keeps reporting the last one."""

    def __init__(self, *statuses, s_matrix=None):
        self.statuses = list(statuses)
        self.s_matrix = s_matrix

    @property
    def status(self):
        return self.statuses.pop(0) if len(self.statuses) > 1 else self.statuses[0]


class Scripted(Model):
    """A model whose start returns the runner in `script` and remembers its arguments."""

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.calls = []

    def start(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.script


def test_text():
    assert repr(Const()) == "Const(v=0.5)" and str(Const()) == "Const"
    assert repr(Const(v="x", w=[1])) == "Const(v='x', w=[1])"
    assert repr(Scripted()) == "Scripted()"
    assert repr(Bad()) == "Bad(<uninitialized>)"
    with raises_exactly(RuntimeError, "Invalid value repr."):
        repr(Const(v=type("R", (), {"__repr__": lambda self: 1})()))


def test_initialiser():
    with raises_exactly(RuntimeError, "'Model.__init__()' takes no positional arguments. Use keyword arguments only in 'super().__init__(...)'."):
        Model(1)
    m = Const()
    core_kwargs = m.parametric_kwargs
    assert m.parametric_function == "__init__" and core_kwargs == {"v": 0.5}
    m.parametric_function = "rebuild"
    Model.__init__(m, v=2)
    assert m.parametric_function == "rebuild" and m.parametric_kwargs == {"v": 2}
    with raises_exactly(NotImplementedError, "Classes derived from Model must implement a 'start' method."):
        Model().start(None, [1])
    with raises_exactly(NotImplementedError, "Classes derived from Model must implement an 'autograd_smatrix' method for autograd."):
        Model().autograd_smatrix()
    assert m.transform(translation=(1, 2), rotation=90) is m


@pytest.mark.parametrize("use", [
    lambda m: m.update(),
    lambda m: m.s_matrix(None, [1]),
    lambda m: m.__copy__(),
    lambda m: m.__deepcopy__(),
    lambda m: m.time_stepper,
    lambda m: m.setup_time_stepper(None, 1e-12),
])
def test_not_initialized(use):
    member = {0: "update", 1: "s_matrix", 2: "__copy__", 3: "__deepcopy__", 4: "time_stepper", 5: "setup_time_stepper"}
    with pytest.raises(RuntimeError) as info:
        use(Bad())
    name = str(info.value).split("'")[1]
    assert name in member.values()
    assert str(info.value) == f"Model instance is not initialized in '{name}'. Ensure derived __init__ calls super().__init__(...)."
    with raises_exactly(RuntimeError, "Model instance is not initialized. Ensure derived __init__ calls super().__init__(...)."):
        Bad().parametric_kwargs


@pytest.mark.parametrize("base", [Model, TimeStepper])
@pytest.mark.parametrize("attribute", ["parametric_function", "parametric_kwargs", "random_variables"])
def test_parametric_data_of_an_owner_never_initialised(base, attribute):
    class Bare(base):
        def __init__(self):
            pass

    message = f"{base.__name__} instance is not initialized. Ensure derived __init__ calls super().__init__(...)."
    with raises_exactly(RuntimeError, message):
        getattr(Bare(), attribute)
    with raises_exactly(RuntimeError, message):
        setattr(Bare(), attribute, None)


def test_update():
    class Resizable(Model):
        def __init__(self, w=1, h=2):
            super().__init__(w=w, h=h)

        def scale(self, *args, **kwargs):
            self.seen = (args, kwargs)

    m = Resizable()
    assert m.update(h=5) is m and m.parametric_kwargs == {"w": 1, "h": 5}
    m.parametric_function = "scale"
    assert m.update(3, w=7) is m and m.seen == ((3,), {"w": 7, "h": 5})
    assert m.parametric_kwargs == {"w": 1, "h": 5}
    m.parametric_kwargs = None
    with raises_exactly(RuntimeError, "Missing parametric data in model."):
        m.update()


def test_copies():
    m = Const(v=[1, 2])
    shallow, deep = copy.copy(m), copy.deepcopy(m)
    assert type(shallow) is Const and shallow == m == deep
    assert shallow.parametric_kwargs["v"] is m.parametric_kwargs["v"]
    assert deep.parametric_kwargs["v"] is not m.parametric_kwargs["v"]
    # Random variables are not carried over, and they take part in the comparison.
    m.random_variables = [RandomVariable("v", value=[1, 2])]
    assert copy.copy(m).random_variables == [] and copy.deepcopy(m).random_variables == []
    assert copy.copy(m) != m
    memo = {}
    inner = [1]
    pair = Const(v=inner)
    assert copy.deepcopy(pair, memo).parametric_kwargs["v"] is memo[id(inner)]
    m.parametric_kwargs = None
    with raises_exactly(TypeError, "Deepcopy memo must be a dictionary."):
        m.__deepcopy__(5)
    with raises_exactly(RuntimeError, "Missing parametric data in model."):
        m.__deepcopy__()
    with raises_exactly(RuntimeError, "Missing parametric data in model."):
        m.__copy__()


class Lumped(lumora.LumpedModel):
    def __init__(self, r=1.0):
        super().__init__(r=r, port_map={"in": ("in", 50)})


# A deepcopy memo can stand in anything for the stored keyword arguments: a dict is used, anything else refused.
@pytest.mark.parametrize("kind, missing", [
    (Const, "Missing parametric data in model."),
    (Stepper, "Missing parametric data in time stepper."),
    (Lumped, "Missing parametric data in lumped model."),
], ids=["model", "time stepper", "lumped model"])
def test_deepcopy_memo_replaces_keyword_arguments(kind, missing):
    obj = kind()
    kwargs = obj.parametric_kwargs
    key = next(iter(kwargs))
    replaced = copy.deepcopy(obj, {id(kwargs): {key: 7}})
    assert type(replaced) is kind and replaced.parametric_kwargs == {key: 7}
    for stand_in in (0, None, [1]):
        with raises_exactly(RuntimeError, missing):
            copy.deepcopy(obj, {id(kwargs): stand_in})


def test_copies_carry_the_time_stepper():
    m = Const()
    m.time_stepper = Stepper(order=[2])
    shallow, deep = copy.copy(m), copy.deepcopy(m)
    assert shallow.time_stepper == m.time_stepper == deep.time_stepper
    assert shallow.time_stepper is not m.time_stepper
    assert shallow.time_stepper.parametric_kwargs["order"] is m.time_stepper.parametric_kwargs["order"]
    assert deep.time_stepper.parametric_kwargs["order"] is not m.time_stepper.parametric_kwargs["order"]


class CopiedAs:
    """Subclasses whose copies are something else: `__copy__`/`__deepcopy__` give 5, or (with `made`) the class
    itself makes a `made` object after its first instance."""

    @staticmethod
    def copying(kind):
        return type("Odd", (kind,), {"__copy__": lambda self: 5, "__deepcopy__": lambda self, memo=None: 6})

    @staticmethod
    def making(kind, made):
        def new(cls, **kwargs):
            if cls.first:
                cls.first = False
                return kind.__new__(cls)
            return made(**kwargs)
        return type("Odd", (kind,), {"__new__": new, "first": True})


def _held_by_component(kind, **kwargs):
    component = lumora.Component("c")
    component.add_model(CopiedAs.copying(kind)(**kwargs), "m")
    return component


def _with_odd_stepper():
    owner = Const()
    owner.time_stepper = CopiedAs.copying(TimeStepper)(a=1)
    return owner


@pytest.mark.parametrize("make, copier, message", [
    # A component's copy, shallow or deep, copies its models deeply.
    (lambda: _held_by_component(Model, a=1), copy.copy,
     "Method '__deepcopy__' from model did not return a 'Model' subclass."),
    (lambda: _held_by_component(LumpedModel, port_map={"a": ("x", 50)}), copy.deepcopy,
     "Method '__deepcopy__' from lumped model did not return a 'LumpedModel' subclass."),
    # A model's copy copies its time stepper as deeply as itself.
    (_with_odd_stepper, copy.copy, "Method '__copy__' from time-stepper did not return a 'TimeStepper' subclass."),
    (_with_odd_stepper, copy.deepcopy,
     "Method '__deepcopy__' from time-stepper did not return a 'TimeStepper' subclass."),
])
def test_copies_of_another_kind_are_refused(make, copier, message):
    with raises_exactly(TypeError, message):
        copier(make())


@pytest.mark.parametrize("kind, made, with_stepper", [
    (Model, lambda **kwargs: 5, True),
    (LumpedModel, lambda **kwargs: 5, False),
    # A lumped model's copy that is a model, but not a lumped one, cannot take the port map.
    (LumpedModel, Const, False),
])
def test_class_copies_that_are_not_models_are_refused(kind, made, with_stepper):
    kwargs = {"port_map": {"a": ("x", 50)}} if kind is LumpedModel else {}
    owner = CopiedAs.making(kind, made)(**kwargs)
    if with_stepper:
        owner.time_stepper = Stepper(order=2)
    for copier in (copy.copy, copy.deepcopy):
        with raises_exactly(TypeError, "Model copy did not return a model."):
            copier(owner)


def test_comparison():
    assert Const() == Const(v=0.5) and Const() != Const(v=1)
    assert Const() != Scripted(v=0.5)
    assert Bad() != Bad() and not Bad() == Const()
    assert Const().__eq__(1) is NotImplemented and Const().__lt__(Const()) is NotImplemented
    with pytest.raises(TypeError):
        hash(Const())


def test_register_model_class():
    class C(Model):
        pass

    registry = lumora.extension._model_registry
    try:
        with raises_exactly(TypeError, "Argument 1 is not a subclass of 'Model'."):
            lumora.register_model_class(C, int)
        assert registry["C"] is C
    finally:
        registry.pop("C", None)
    with pytest.raises(TypeError):
        lumora.register_model_class(3)
    assert lumora.register_model_class() is None
    with pytest.raises(TypeError):
        lumora.register_model_class(model_classes=C)


def test_time_stepper_attribute():
    m = Const()
    with raises_exactly(RuntimeError, "No default time stepper defined."):
        m.time_stepper
    fallback, own = Stepper(order=1), Stepper(order=2)
    lumora.config.default_time_steppers = {"*": fallback}
    assert m.time_stepper is fallback
    lumora.config.default_time_steppers = {"*": fallback, "Const": own}
    assert m.time_stepper is own and Scripted().time_stepper is fallback
    assigned = Stepper(order=3)
    m.time_stepper = assigned
    assert m.time_stepper is assigned
    with raises_exactly(TypeError, "'time_stepper' must be an instance of the TimeStepper class or None."):
        m.time_stepper = 3
    assert m.time_stepper is assigned
    m.time_stepper = None
    assert m.time_stepper is own


@pytest.mark.parametrize("kind, what", [(Model, "model"), (LumpedModel, "lumped model"), (TimeStepper, "time stepper")])
def test_repr_names_the_kind_of_unusable_keyword_arguments(kind, what):
    owner = type("Made", (kind,), {})(a=1)
    assert repr(owner) == "Made(a=1)"
    owner.parametric_kwargs = {1: 2}
    with raises_exactly(RuntimeError, f"Invalid 'parametric_kwargs' key in {what}."):
        repr(owner)


def test_time_stepper_attribute_refuses_an_uninitialized_stepper():
    class Unset(TimeStepper):
        def __init__(self):
            pass

    m = Const()
    assigned = Stepper(order=3)
    m.time_stepper = assigned
    with raises_exactly(RuntimeError, "TimeStepper instance is not initialized. Ensure derived __init__ calls super().__init__(...)."):
        m.time_stepper = Unset()
    assert m.time_stepper is assigned


def test_estimate_cost():
    m = Scripted()
    m.script = Runner({"message": "running", "progress": 10},
                      {"message": "success", "progress": 100,
                       "tasks": {"a": {"estimated_cost": 2}, "b": {"estimated_cost": 0.5}, "c": {}, "d": 3}})
    assert m.estimate_cost(1, k=2) == 2.5
    assert m.calls == [((1,), {"k": 2, "cost_estimation": True})]
    m.script = Runner({"message": "success", "progress": "n/a"})
    assert m.estimate_cost() == 0.0
    m.script = Runner({"message": "success", "progress": 1, "tasks": [1]})
    assert m.estimate_cost() == 0.0
    m.script = SMatrix([1.0], {})
    assert m.estimate_cost() == 0.0
    m.script = Runner({"message": "success", "progress": 1, "tasks": {"a": {"estimated_cost": "x"}}})
    with pytest.raises(TypeError):
        m.estimate_cost()


@pytest.mark.parametrize("status, error, message", [
    (5, TypeError, "Model status must be a dictionary."),
    ({"message": "running"}, RuntimeError, "Model status dictionary must contain keys 'message' and 'progress'."),
    ({"message": 1, "progress": 0}, RuntimeError, "Model status 'message' must be one of 'success', 'error', or 'running'."),
    ({"message": "done", "progress": 0}, RuntimeError, "Model status 'message' must be one of 'success', 'error', or 'running' (found 'done')."),
    ({"message": "error", "progress": 0}, RuntimeError, "Model run resulted in error."),
    ({"message": "error", "progress": 0, "error": ValueError("bad")}, RuntimeError, "Model run resulted in error: bad"),
    ({"message": "error", "progress": 0, "tasks": {"a": {"error": "boom"}, "b": {}}}, RuntimeError,
     "Model run resulted in error: \nError from task a: boom"),
    ({"message": "error", "progress": 0, "tasks": {"a": {}}}, RuntimeError, "Model run resulted in error."),
    ({"message": "error", "progress": 0, "tasks": {2: {"error": 1.5}, "a": {"error": "boom"}}}, RuntimeError,
     "Model run resulted in error: \nError from task 2: 1.5\nError from task a: boom"),
    ({"message": "error", "progress": 0, "error": "bad", "tasks": {"a": {"error": "boom"}}}, RuntimeError,
     "Model run resulted in error: bad"),
    ({"message": "error", "progress": 0, "error": "a\0b"}, RuntimeError, "Model run resulted in error: a\0b"),
    ({"message": "error", "progress": 0, "error": "\ud800"}, RuntimeError, "Model run resulted in error: \ud800"),
])
def test_runner_status_errors(status, error, message):
    m = Scripted()
    m.script = Runner(status)
    with raises_exactly(error, message):
        m.estimate_cost()


class Endless:
    """Reports "running" for 5 s, then fails (so a missed interrupt cannot hang the tests)."""

    def __init__(self):
        self.end = time.monotonic() + 5

    @property
    def status(self):
        if time.monotonic() < self.end:
            return {"message": "running", "progress": 0}
        return {"message": "error", "progress": 0, "error": "not interrupted"}


def test_interrupt_ends_the_wait():
    m = Scripted()
    m.script = Endless()
    # Background jobs start with SIGINT ignored; the interrupt needs Python's handler.
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        timer = threading.Timer(0.1, _thread.interrupt_main)
        timer.start()
        begin = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            m.estimate_cost()
        assert time.monotonic() - begin < 1.0
        timer.join()
    finally:
        signal.signal(signal.SIGINT, previous)


def test_parametric_attributes():
    for owner in (Const(), Stepper(), lumora.basic_technology()):
        owner.random_variables = None
        owner.parametric_kwargs = None
        assert owner.parametric_kwargs == {} and owner.parametric_kwargs is not owner.parametric_kwargs
        kwargs = {"a": 1}
        owner.parametric_kwargs = kwargs
        assert owner.parametric_kwargs is kwargs
        owner.parametric_function = None
        assert owner.parametric_function is None
        with raises_exactly(TypeError, "'parametric_function' must be a string or None."):
            owner.parametric_function = 1
        with raises_exactly(TypeError, "Value assigned to 'parametric_kwargs' must be a dictionary."):
            owner.parametric_kwargs = [("a", 1)]
        assert owner.parametric_kwargs is kwargs
        assert owner.random_variables == []
        other = Const()
        v = RandomVariable("a", other, value=1)
        owner.random_variables = (v,)
        assert v.parent is None
        stored = owner.random_variables
        assert stored is owner.random_variables and stored == [v] and v.parent is owner
        with raises_exactly(TypeError, "Items in 'random_variables' must be instances of RandomVariable."):
            owner.random_variables = [RandomVariable("b", other, value=2), 3]
        assert owner.random_variables == [v]
        with raises_exactly(TypeError, "Value assigned to 'random_variables' must be an iterable of RandomVariable instances."):
            owner.random_variables = 3

        def failing():
            yield RandomVariable("c", other, value=3)
            raise ZeroDivisionError("iteration failed")

        with raises_exactly(ZeroDivisionError, "iteration failed"):
            owner.random_variables = failing()
        assert owner.random_variables == [v]
        stored.append(4)
        with raises_exactly(TypeError, "Item 'random_variables[1]' is not a RandomVariable instance."):
            owner.random_variables
        owner.random_variables = []
        assert owner.random_variables == [] and owner.random_variables is not owner.random_variables
        for name in ("parametric_function", "parametric_kwargs", "random_variables"):
            with pytest.raises(TypeError):
                delattr(owner, name)


def test_time_stepper_type():
    s = Stepper(order=2)
    assert repr(s) == "Stepper(order=2)" and str(s) == "Stepper"
    assert s == Stepper(order=2) and s != Stepper(order=3)
    assert s.update(order=4) is s and s.parametric_kwargs == {"order": 4}
    with raises_exactly(RuntimeError, "'TimeStepper.__init__()' takes no positional arguments. Use keyword arguments only in 'super().__init__(...)'."):
        TimeStepper(1)
    with raises_exactly(TypeError, "Deepcopy memo must be a dictionary."):
        s.__deepcopy__([])


def test_s_matrix(capfd):
    component = lumora.Component("C")
    m = Scripted()
    result = SMatrix([1e14, 2e14], {("A@0", "B@0"): [1, 2]})
    m.script = result
    assert m.s_matrix(component, numpy.array([1e14, 2e14]), model_kwargs={"mode": 1}) is result
    assert m.calls[-1][0][0] is component and m.calls[-1][0][1].tolist() == [1e14, 2e14]
    assert m.calls[-1][1] == {"mode": 1}
    assert capfd.readouterr().out == "Starting\u2026\rProgress: 100% \n"
    m.script = Runner({"message": "running", "progress": 42.9}, {"message": "running", "progress": 150},
                      {"message": "running", "progress": -3}, {"message": "success", "progress": 100},
                      s_matrix=result)
    assert m.s_matrix(component, [1e14]) is result
    assert capfd.readouterr().out == ("Starting\u2026\rProgress: 42% \\\rProgress: 100% |\rProgress: 0% /\r"
                                      "Progress: 100% \n")
    m.script = Runner({"message": "done", "progress": 0})
    with raises_exactly(RuntimeError, "Model status 'message' must be one of 'success', 'error', or 'running' (found 'done')."):
        m.s_matrix(component, [1e14], False)
    assert capfd.readouterr().out == ""


@pytest.mark.parametrize("args, kwargs, error, message", [
    ((lumora.Component(), []), {}, RuntimeError, "Argument 'frequencies' cannot be empty."),
    ((lumora.Component(), None), {}, TypeError, "'frequencies' cannot be 'None'."),
    ((lumora.Component(), [1, 2j]), {}, RuntimeError, "Expected real values. 'frequencies[1]' is complex."),
    ((3, [1]), {}, TypeError, "'component' must be a Component instance."),
    ((lumora.Component(), [1]), {"model_kwargs": {1: 2}}, TypeError, None),
    ((lumora.Component(), [1]), {"model_kwargs": None}, TypeError, "Extra arguments must be passed as a keyword arguments dict."),
])
def test_s_matrix_arguments(args, kwargs, error, message):
    m = Scripted()
    m.script = SMatrix([1.0], {})
    with pytest.raises(error) as info:
        m.s_matrix(*args, show_progress=False, **kwargs)
    if message is not None:
        assert str(info.value) == message


def test_setup_time_stepper():
    class Prepared(TimeStepper):
        def __init__(self, order=1):
            super().__init__(order=order)

        def setup_state(self, **kwargs):
            self.state = kwargs

    component = lumora.Component("C")
    m = Const()
    with raises_exactly(RuntimeError, "No default time stepper provided."):
        m.setup_time_stepper(component, 1e-12)
    with raises_exactly(TypeError, "'component' must be a Component instance."):
        m.setup_time_stepper(None, 1e-12)
    m.time_stepper = Prepared(order=2)
    first = m.setup_time_stepper(component, 1e-12, 2e14, False, {"extra": 1})
    second = m.setup_time_stepper(component, 2e-12)
    assert first is not second and first is not m.time_stepper and first == m.time_stepper
    assert first.state == {"component": component, "time_step": 1e-12, "carrier_frequency": 2e14,
                           "show_progress": False, "extra": 1}
    assert second.state["time_step"] == 2e-12 and not hasattr(m.time_stepper, "state")


def test_component_parametric_attributes_and_variable_parents():
    component = lumora.Component("C")
    assert component.parametric_function is None and component.random_variables == []
    v = RandomVariable("w", component, value=1)
    assert v.parent is component
    component.random_variables = [v]
    assert v.parent is None and component.random_variables[0].parent is component
    model = Const()
    v.parent = model
    assert v.parent is model
