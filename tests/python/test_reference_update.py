import warnings

import pytest

import lumora
from lumora import Component, Rectangle, Reference
from _assertions import raises_exactly

MODIFIED = "Component '{}' will not be updated because it has been modified after creation."


@pytest.fixture
def setting():
    """Parametric components on one parametric technology; `make(name, children, matches)` registers a
    function that rebuilds the component (or, with matches False, something else)."""
    registry = lumora.extension._component_registry
    technology = lumora.basic_technology()
    made = {}

    def make(name, children=(), matches=True):
        def build(size=1, **options):
            # As a parametric function does: the result carries its function and arguments.
            c = Component(name, technology=technology)
            c.add((1, 0), Rectangle((0, 0), (size, 1)))
            for child in children:
                c.add_reference(Reference(made[child]))
                c.add_reference(Reference(made[child], (5, 0)))
            c.parametric_function = "test." + name
            c.parametric_kwargs = {"size": size}
            return c

        made[name] = component = build()
        registry["test." + name] = build if matches else (lambda **kwargs: Component("other"))
        return component

    yield technology, make
    for name in made:
        registry.pop("test." + name, None)


def test_arguments(setting):
    technology, make = setting
    reference = Reference(make("A"))
    assert reference.update() == []
    for keyword in ("technology_updates", "component_updates", "model_updates"):
        with raises_exactly(TypeError, f"Argument '{keyword}' must be a dictionary."):
            reference.update(**{keyword: None})
    with raises_exactly(ValueError, "Argument 'classification' must be one of 'electrical' or 'optical'."):
        reference.update(classification="Optical")
    with pytest.raises(TypeError, match=r"connect\(\)"):
        reference.update(1, 2, 3, 4, 5, 6)


def test_technology_stage_and_chain_order(setting):
    technology, make = setting
    make("D", matches=False)
    make("B", ["D"], matches=False)
    a = make("A", ["B"], matches=False)
    reference = Reference(a)
    reference.technology_updates = {"core_thickness": 0.4, "slab_thickness": 0.1}
    before = technology.parametric_kwargs
    with pytest.warns(RuntimeWarning) as record:
        result = reference.update(technology_updates={"core_thickness": 0.3})
    # Deepest first, each component once; the referenced one is only checked.
    assert [str(w.message) for w in record] == [MODIFIED.format(n) for n in ("D", "B", "A")]
    assert len(result) == 1 and result[0][0] is technology and result[0][1] is before
    assert technology.parametric_kwargs["core_thickness"] == 0.3
    assert technology.parametric_kwargs["slab_thickness"] == 0.1

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = reference.update(technology_updates={"core_thickness": 0.2}, chain_technology_updates=False)
    assert len(result) == 1 and technology.parametric_kwargs["core_thickness"] == 0.2

    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="Component 'D' will not"):
            reference.update(technology_updates={"core_thickness": 0.25})


def test_model_updates(setting):
    technology, make = setting
    a = make("CELL")
    reference = Reference(a)
    with raises_exactly(RuntimeError, "Component 'CELL' has no active model after update."):
        reference.update(model_updates={"length": 1.0})
    # Without model updates for the active model's name nothing is looked up.
    assert reference.update(model_updates={"Other": {"verbose": False}}) == []
    reference.model_updates = {"length": 3.0}
    with raises_exactly(RuntimeError, "Component 'CELL' has no active model after update."):
        reference.update(classification="electrical")


def test_technology_update_rebuilds_the_referenced_component(setting):
    # Fault: with the chain on, the referenced component was only checked, never rebuilt, and kept what it had
    # made with the old technology.
    technology, make = setting
    a = make("A")
    before, own = technology.parametric_kwargs, a.parametric_kwargs
    old = a.structures[(1, 0)][0]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = Reference(a).update(technology_updates={"core_thickness": 0.3})
    assert len(result) == 2 and result[0][0] is technology and result[0][1] is before
    assert result[1][0] is a and result[1][1] is own
    assert a.structures[(1, 0)][0] is not old and a.technology is technology
    assert technology.parametric_kwargs["core_thickness"] == 0.3


def test_technology_update_chain_order(setting):
    # A references B twice, B references D twice: technology, D, B, A, each once, the chained ones with new
    # empty dicts and A with its own keyword arguments.
    technology, make = setting
    d = make("D")
    b = make("B", ["D"])
    a = make("A", ["B"])
    own = a.parametric_kwargs
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        result = Reference(a).update(technology_updates={"core_thickness": 0.3})
    assert [item for item, _ in result] == [technology, d, b, a]
    assert result[1][1] == {} and result[2][1] == {} and result[1][1] is not result[2][1]
    assert result[3][1] is own


def test_modified_component_in_the_chain_warns_once(setting):
    technology, make = setting
    d = make("D")
    make("B", ["D"], matches=False)
    a = make("A", ["B"])
    with pytest.warns(RuntimeWarning) as record:
        result = Reference(a).update(technology_updates={"core_thickness": 0.3})
    assert [str(w.message) for w in record] == [MODIFIED.format("B")]
    assert [item for item, _ in result] == [technology, d, a]
