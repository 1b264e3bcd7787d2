import sys
import types
import warnings
from xml.etree import ElementTree

import orvix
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


SVG = "{http://www.w3.org/2000/svg}"


def svg_tree(text):
    root = ElementTree.fromstring(text)
    assert root.tag == SVG + "svg"
    return root


def uses(root):
    return [use.get("href") for use in root.iter(SVG + "use") if use.get("href", "").startswith("#C")]


def defined_groups(root):
    return [g.get("data-name") for g in root.find(SVG + "defs").iter(SVG + "g") if g.get("id")]


def test_repr_svg_defines_a_referenced_component_once_and_uses_it_per_element():
    leaf = Component("leaf")
    leaf.add((1, 0), Rectangle((0, 0), (1, 1)))
    top = Component("a<b")
    top.add_reference(Reference(leaf))
    top.add_reference(Reference(leaf, (2, 0), columns=3, spacing=(2, 0)))
    top.add((2, 0), Rectangle((0, 0), (10, 1)))
    root = svg_tree(top._repr_svg_())
    assert defined_groups(root) == ["leaf"]
    leaf_id = next(root.find(SVG + "defs").iter(SVG + "g")).get("id")
    assert uses(root) == ["#" + leaf_id] * 4
    body = root.findall(SVG + "g")[-1]
    assert [(g.get("data-name"), [e.get("class") for e in g if e.tag == SVG + "rect"]) for g in body] == [
        ("a<b", ["layer_2_0"])]

    reference = top.references[1]
    root = svg_tree(reference._repr_svg_())
    assert defined_groups(root) == ["leaf"] and len(uses(root)) == 3
    assert Reference(leaf, columns=0)._repr_svg_() == ""
    with pytest.raises(TypeError):
        reference._repr_svg_(True)
    for blank in (Component.__new__(Component), Reference.__new__(Reference)):
        with pytest.raises(RuntimeError, match="^Invalid object.$"):
            blank._repr_svg_()


def test_repr_svg_carries_the_layer_styles_on_dark_and_light_pages():
    technology = lumora.Technology("T", "1", layers={"Core": lumora.LayerSpec((1, 0), "", "#6db5dd18", "/")},
                                   extrusion_specs=[], ports={}, background_medium=orvix.Medium())
    cell = Component("cell", technology)
    cell.add("Core", Rectangle((0, 0), (10, 4)))
    for light_page, color in ((False, "#6db5dd"), (True, "#5b98b9")):
        root = svg_tree(cell._repr_svg_(light_page=light_page))
        style = root.find(SVG + "style").text
        assert f".layer_1_0{{stroke:{color};fill:url(#pat-layer_1_0);" in style
        assert [p.get("id") for p in root.find(SVG + "defs").iter(SVG + "pattern")] == ["pat-layer_1_0"]
    root = svg_tree(Reference(cell)._repr_svg_())
    assert ".layer_1_0{stroke:#6db5dd;" in root.find(SVG + "style").text
    assert defined_groups(root) == ["cell"]


def test_repr_svg_partial_needs_a_pda_id():
    top = Component("top")
    with pytest.raises(RuntimeError, match="^Missing PDA id for partial SVG in top$"):
        top._repr_svg_(partial=True)
    top._pda_id = "TOP"
    leaf = Component("leaf")
    leaf._pda_id = "LEAF"
    top.add_reference(Reference(leaf))
    root = svg_tree(top._repr_svg_(partial=True))
    assert defined_groups(root) == [] and [u.get("href") for u in root.iter(SVG + "use")][-1] == "#LEAF"
    leaf._pda_id = 'x"/><script>1</script>'
    root = svg_tree(top._repr_svg_(partial=True))
    assert [u.get("href") for u in root.iter(SVG + "use")][-1] == "#" + leaf._pda_id
    assert not list(root.iter(SVG + "script"))
    assert svg_tree(Component("")._repr_svg_()).find(SVG + "g")[0].get("data-name") is None
