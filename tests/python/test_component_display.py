import sys
import types
import warnings

import pytest

import lumora
from lumora import Component, Rectangle, Reference


@pytest.fixture(autouse=True)
def quiet_default_technology():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        yield


def hierarchy():
    leaf = Component("leaf")
    leaf.add((1, 0), Rectangle((0, 0), (1, 1)))
    middle = Component("middle")
    middle.add_reference(Reference(leaf))
    middle.add_reference(Reference(leaf, (2, 0)))
    top = Component("top")
    top.add_reference(Reference(middle))
    return top


def test_tree_view_passes_its_arguments():
    top = hierarchy()
    tree = top.tree_view()
    assert isinstance(tree, lumora._Tree) and tree.component is top and not tree.by_reference
    assert repr(tree) == "top\n  middle\n    leaf"
    for tree in (top.tree_view(True), top.tree_view(by_reference=True)):
        assert tree.by_reference and repr(tree) == "top\n  middle\n    leaf\n    leaf"
    assert top.tree_view(False, True).interactive
    with pytest.raises(TypeError):
        top.tree_view(unknown=1)


def test_repr_mimebundle_without_and_with_a_viewer(monkeypatch):
    top = hierarchy()
    assert top._repr_mimebundle_() is None
    assert top._repr_mimebundle_(1, 2, include=["a"], exclude=None, other=3) is None
    viewer = types.ModuleType("lumora._live_viewer.notebook")
    viewer.notebook_bundle = lambda component: {"text/plain": component.name}
    monkeypatch.setitem(sys.modules, "lumora._live_viewer", types.ModuleType("lumora._live_viewer"))
    monkeypatch.setitem(sys.modules, "lumora._live_viewer.notebook", viewer)
    assert top._repr_mimebundle_(include=None) == {"text/plain": "top"}
    viewer.notebook_bundle = lambda component: 1 / 0
    assert top._repr_mimebundle_() is None
