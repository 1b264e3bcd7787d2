import sys
import types
import warnings
from xml.etree import ElementTree

import orvix
import pytest

import lumora
from lumora import Component, Rectangle, Reference, Terminal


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


# Well-formed documents: one line, unique ids, every `use` resolves, escaped texts read back.

def check_document(text, external=()):
    """`external`: ids that a partial document uses without defining them."""
    assert "\n" not in text and "\r" not in text
    root = svg_tree(text)
    ids = [e.get("id") for e in root.iter() if e.get("id") is not None]
    assert len(ids) == len(set(ids))
    for use in root.iter(SVG + "use"):
        assert use.get("href", "")[1:] in set(ids) | set(external)
    return root


def markup_component():
    name = 'a<b>&"c\'\x01d\te'
    leaf = Component("leaf<&>")
    leaf._pda_id = 'x"/><script>1</script>'
    leaf.add((1, 0), Rectangle((0, 0), (1, 1)))
    leaf.add(lumora.Label("<i>\x02note\nline</i>", (0.5, 0.5)))
    leaf.add_terminal(Terminal((2, 0), Rectangle((0, 0), (1, 1))), "t<&>")
    top = Component(name)
    top._pda_id = "top&'\x7f"
    top.add_reference(Reference(leaf, columns=2, spacing=(2, 0)))
    top.add_reference(Reference(leaf, (0, 3), 30, 2, True))
    top.add((3, 0), lumora.Circle(1, (5, 5)), lumora.Circle(1, (8, 5), inner_radius=0.5),
            lumora.Path((0, -2), 0.5).segment((4, -2)), lumora.Polygon([(0, 0), (1, 0), (0, 1)]))
    top.add_terminal(Terminal((2, 0), Rectangle((6, 0), (7, 1))), "T")
    top.add(lumora.Label("top<label>", (1, 1)))
    top.add_virtual_net([(top.references[0], "t<&>", 0), (top.references[0], "t<&>", 1), "T"])
    return top, leaf


@pytest.mark.parametrize("make", [
    lambda: markup_component()[0]._repr_svg_(),
    lambda: markup_component()[0].references[1]._repr_svg_(),
    lambda: Rectangle((0, 0), (2, 1), rotation=30)._repr_svg_(),
    lambda: lumora.Circle((1, 2), (3, 0))._repr_svg_(),
    lambda: lumora.Polygon([(0, 0), (4, 0), (4, 4), (0, 4)], [[(1, 1), (2, 1), (2, 2)]])._repr_svg_(),
    lambda: lumora.Path((0, 0), 1).segment((5, 5))._repr_svg_(),
    lambda: Terminal((1, 0), Rectangle((0, 0), (1, 1)))._repr_svg_(),
], ids=["component", "reference", "rectangle", "ellipse", "holed polygon", "path", "terminal"])
def test_documents_are_well_formed(make):
    check_document(make())


def test_markup_and_control_characters_read_back():
    lumora.config.svg_reference_labels = lumora.config.svg_reference_port_names = True
    top, leaf = markup_component()
    root = check_document(top._repr_svg_())
    names = [g.get("data-name") for g in root.iter(SVG + "g") if g.get("data-name") is not None]
    assert sorted(names) == sorted(['a<b>&"c\'d\te', "leaf<&>"])
    texts = [t.text for t in root.iter(SVG + "text")]
    assert {"<i>note\nline</i>", "top<label>", "t<&>"} <= set(texts)
    root = check_document(top._repr_svg_(partial=True, light_page=True), [leaf._pda_id])
    # Partial documents define only the symbols and the technology's patterns.
    assert {child.tag for child in root.find(SVG + "defs")[4:]} == {SVG + "pattern"}
    assert root.find(SVG + "g")[0].get("id") == "top&'\x7f"
    hrefs = {use.get("href") for use in root.iter(SVG + "use")}
    assert "#" + leaf._pda_id in hrefs
    assert not list(root.iter(SVG + "script"))


# Virtual nets: members grouped by the nodes of the connectivity extraction.

def pad_row(wired):
    layers = {"M1": lumora.LayerSpec((10, 0), "m1", conductive=True)}
    technology = lumora.Technology("t", "1", layers, [], {}, orvix.Medium())
    pad = Component("PAD", technology)
    pad.add((10, 0), Rectangle((0, 0), (10, 10)))
    pad.add_terminal(Terminal((10, 0), Rectangle((0, 0), (10, 10))), "T")
    top = Component("TOP", technology)
    references = [top.add_reference(Reference(pad, (x, 0))) for x in (60, 0, 20)]
    if wired:
        top.add((10, 0), Rectangle((5, 4), (25, 6)))
    top.add_virtual_net([(reference, "T") for reference in references])
    return top


@pytest.mark.parametrize("wired, path", [
    (False, "M 5.000000,5.000000 L 25.000000,5.000000 M 25.000000,5.000000 L 65.000000,5.000000"),
    (True, "M 25.000000,5.000000 L 65.000000,5.000000"),
])
def test_virtual_net_joins_extracted_nodes(wired, path):
    root = check_document(pad_row(wired)._repr_svg_())
    body = root.findall(SVG + "g")[-1][0]
    assert [use.get("href") for use in body.iter(SVG + "use")].count("#connection-symbol") == 3
    dashed = [p.get("d") for p in body.iter(SVG + "path") if p.get("class") == "virtual-connection dashed"]
    assert dashed == [path]
    lumora.config.svg_virtual_connections = False
    try:
        assert "connection-symbol\"" not in pad_row(wired)._repr_svg_().split("</defs>")[1]
    finally:
        lumora.config.svg_virtual_connections = True
