import copy

import pytest

import lumora
from lumora import Circle, Component, Label, Polygon, Rectangle, Reference, Technology
from _assertions import raises_exactly

ADD_ERROR = ("Argument {} cannot be processed: arguments must be 2D structures, labels, references, components, "
             "layer tuples, or layer names from this component's technology.")
ITEM_ERROR = ("Arguments must be 2D structures, labels, references, components, layer tuples, or layer names from "
              "this component's technology.")


def square(x=0):
    return Rectangle((x, 0), (x + 1, 1))


def test_text_forms_and_type():
    technology = lumora.basic_technology()
    component = Component("N", technology)
    assert str(component) == 'Component "N"'
    assert repr(component).startswith('Component(name="N", technology=Technology(name="Basic Technology", ')
    assert str(Component()) == "Unnamed Component"
    assert Component().name == ""
    assert Component().technology is lumora.config.default_technology
    with raises_exactly(TypeError, "Argument 'technology' must be a Technology instance or None."):
        Component("x", 3)
    with pytest.raises(TypeError):
        type("Sub", (Component,), {})
    with pytest.raises(TypeError):
        hash(component)


def test_add_layers_and_order():
    a, b, c = square(0), square(1), square(2)
    component = Component()
    assert component.add((2, 0), a, (1, 5), b, (1, 0), c) is component
    assert list(component.structures) == [(1, 0), (1, 5), (2, 0)]
    assert component.structures[(2, 0)][0] is a
    component.add((2**31, 0), square(), [3, 1], square())
    assert list(component.structures)[-2:] == [(3, 1), (2**31, 0)]
    # Each call starts on (0, 0); names of the technology select layers.
    component.add(square(), "SLAB", Label("x"), square())
    slab = lumora.config.default_technology.layers["SLAB"].layer
    assert len(component.structures[(0, 0)]) == 1
    assert len(component.structures[slab]) == 1
    assert len(component.labels[slab]) == 1


@pytest.mark.parametrize("bad, index", [([square()], 0), ("NO_SUCH_LAYER", 0), ((1, 2, 3), 0), ((-1, 0), 0),
                                        (5, 1), (None, 1)])
def test_add_refuses_unknown_arguments(bad, index):
    component = Component()
    first = square()
    arguments = (bad,) if index == 0 else (first, bad)
    with raises_exactly(TypeError, ADD_ERROR.format(index)):
        component.add(*arguments)
    # Arguments before the failing one stay added.
    assert component.structures == ({(0, 0): [first]} if index else {})


def test_add_iterators():
    structures = [square(i) for i in range(3)]
    component = Component()
    component.add(iter(structures), (4, 0), (s for s in [Circle(1)]), map(lambda t: Label(t), ["a", "b"]))
    assert component.structures[(0, 0)] == structures
    assert [s is t for s, t in zip(component.structures[(0, 0)], structures)] == [True] * 3
    assert len(component.structures[(4, 0)]) == 1
    assert [label.text for label in component.labels[(4, 0)]] == ["a", "b"]
    with raises_exactly(TypeError, ITEM_ERROR):
        component.add(iter([square(), 7]))
    assert len(component.structures[(0, 0)]) == 4
    with raises_exactly(TypeError, ITEM_ERROR):
        component.add(iter([iter([square()])]))

    def failing():
        yield square()
        raise ValueError("from the generator")

    with raises_exactly(ValueError, "from the generator"):
        component.add(failing())


def test_dependency_cycles():
    top, middle, bottom = Component("top"), Component("middle"), Component("bottom")
    top.add(middle)
    middle_reference = middle.add_reference(bottom)
    cases = [
        (lambda: top.add(top), "Adding this component would create a dependency cycle."),
        (lambda: bottom.add(top), "Adding this component would create a dependency cycle."),
        (lambda: bottom.add(middle_reference), "Adding this reference would create a dependency cycle."),
        (lambda: bottom.add(iter([top])), "Adding component would create a dependency cycle."),
        (lambda: bottom.add(iter([middle_reference])), "Adding reference would create a dependency cycle."),
        (lambda: bottom.add_reference(top), "Adding this component would create a dependency cycle."),
        (lambda: bottom.add_reference(middle_reference), "Adding this reference would create a dependency cycle."),
    ]
    for call, message in cases:
        with raises_exactly(RuntimeError, message):
            call()
    assert bottom.references == []
    with raises_exactly(TypeError, "'reference' must be an instance of Reference or Component."):
        top.add_reference(square())


def test_add_reference_returns_the_reference_held():
    child, top = Component("child"), Component("top")
    made = top.add_reference(child)
    assert isinstance(made, Reference)
    assert made.component is child
    assert top.references[0] is made
    given = Reference(child, (1, 2))
    assert top.add_reference(given) is given
    # The same reference object may be held several times and by several components.
    top.add(given)
    Component("other").add(given)
    assert [r is given for r in top.references] == [False, True, True]


def test_remove():
    a, b, circle = square(0), square(1), Circle(1)
    label = Label("x")
    component = Component()
    component.add((1, 0), a, b, label, (2, 0), a, circle)
    with raises_exactly(TypeError, "'remove()' expects only 'layer' keyword argument."):
        component.remove(a, layers=(1, 0))
    with raises_exactly(TypeError, "'remove()' expects only 1 keyword argument."):
        component.remove(a, layer=(1, 0), other=1)
    with raises_exactly(TypeError, "Argument 1 cannot be removed from a 2D component."):
        component.remove(a, Component())
    with raises_exactly(TypeError, "Object cannot be removed from a 2D component."):
        component.remove(iter([a, 3]))
    with raises_exactly(ValueError, "Layer name not found in technology."):
        component.remove(a, layer="NO_SUCH_LAYER")
    # Argument errors change nothing.
    assert component.structures == {(1, 0): [a, b], (2, 0): [a, circle]}
    assert component.remove(a, layer=(2, 0)) is component
    assert component.structures == {(1, 0): [a, b], (2, 0): [circle]}
    component.remove(iter([a, label]), circle, square())
    assert component.structures == {(1, 0): [b]}
    assert component.labels == {}


def test_remove_reference_takes_its_connections():
    child, top = Component("child"), Component("top")
    first = top.add_reference(child)
    second = top.add_reference(child)
    top.remove(second, layer=(5, 0))
    assert top.references == [first]
    assert top.references[0] is first


def test_indexing_comparison_and_attributes():
    component = Component("c")
    assert component["zz"] == []
    with raises_exactly(TypeError, "Indexing key must be a port or terminal name string."):
        component[0]
    with raises_exactly(TypeError, "Value must be an instance of Technology."):
        component.technology = None
    technology = Technology("t", "1", {}, [], {}, {})
    component.technology = technology
    assert component.technology is technology
    component.name = "renamed"
    component._pda_id = "pda"
    assert (component.name, component._pda_id) == ("renamed", "pda")
    with pytest.raises(TypeError):
        component.name = 5
    assert component.ports == {} and component.terminals == {} and component.models == {}
    assert component.active_model is None and component.active_model_name is None
    assert component.virtual_connections == [] and component.virtual_nets == []
    assert component.virtual_connections_by_instance == []

    other = Component("renamed", technology)
    assert component == other and not component != other
    other.add(square())
    assert component != other
    assert (component == 5) is False
    assert component != Reference(other)
    with pytest.raises(TypeError):
        component < other


def test_views_are_new_containers_of_the_objects_held():
    rectangle, label = square(), Label("t")
    child = Component("child")
    component = Component()
    component.add(rectangle, label, child)
    structures = component.structures
    assert structures is not component.structures
    assert structures[(0, 0)][0] is rectangle
    assert component.labels[(0, 0)][0] is label
    assert component.references[0] is component.references[0]
    structures[(0, 0)].append(square())
    del structures[(0, 0)]
    assert component.structures == {(0, 0): [rectangle]}
    rectangle.translate((5, 0))
    assert component.structures[(0, 0)][0].x_min == 5


def hierarchy():
    child = Component("child")
    child.add((1, 0), square())
    top = Component("top")
    top.add((2, 0), Polygon([(0, 0), (1, 0), (0, 1)]), Label("x"))
    top.add_reference(child)
    top.add_reference(Reference(child, (5, 0)))
    top._pda_id = "pda"
    top.properties.key = 1
    return top, child


@pytest.mark.parametrize("make, deep, copies_technology", [
    (lambda c: c.copy(), False, False),
    (lambda c: copy.copy(c), False, False),
    (lambda c: c.copy(deep=True), True, False),
    (lambda c: c.copy(True, True), True, True),
    (lambda c: copy.deepcopy(c), True, True),
    (lambda c: c.__deepcopy__(None), True, True),
])
def test_copies(make, deep, copies_technology):
    top, child = hierarchy()
    result = make(top)
    assert result == top
    assert result is not top
    assert result._pda_id == ""
    assert result._id != top._id
    assert result.properties.key == 1
    result.properties.key = 2
    assert top.properties.key == 1
    assert result.structures[(2, 0)][0] is not top.structures[(2, 0)][0]
    assert result.references[0] is not top.references[0]
    children = [r.component for r in result.references]
    assert children[0] is children[1]
    assert (children[0] is child) == (not deep)
    assert (result.technology is top.technology) == (not copies_technology)


def test_deepcopy_memo_and_cycles():
    top, _ = hierarchy()
    with raises_exactly(TypeError, "Deepcopy memo must be a dictionary."):
        top.__deepcopy__([])
    memo = {}
    assert top.__deepcopy__(memo) == top
    # A reference cycle (made through the reference's component setter) is copied once.
    child = top.references[0].component
    child.add_reference(Component("x")).component = top
    result = copy.deepcopy(top)
    assert result.references[0].component.references[0].component is result
    child.remove(child.references[0])


def test_uninitialised_objects_refuse_everything():
    component = Component.__new__(Component)
    with raises_exactly(RuntimeError, "Invalid object."):
        component.name
    with raises_exactly(RuntimeError, "Invalid object."):
        component.add(square())
    with raises_exactly(RuntimeError, "Invalid object."):
        Component().add(component)
    with raises_exactly(RuntimeError, "Invalid object."):
        component.copy()
