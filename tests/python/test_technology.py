import copy
import subprocess
import sys

import pytest

import lumora
import orvix
from lumora import ExtrusionSpec, LayerSpec, MaskSpec, PortSpec, Technology

from _assertions import raises_exactly

SELF_CONNECTION = "A layer cannot be connected to itself. Set 'LayerSpec.conductive' instead."
AIR = orvix.Medium()


def small(**kwargs):
    arguments = dict(name="t", version="1", layers={"WG": LayerSpec((1, 0), "wg")}, extrusion_specs=[], ports={},
                     background_medium={})
    arguments.update(kwargs)
    return Technology(**arguments)


def extrusion(layer=(1, 0)):
    return ExtrusionSpec(MaskSpec(layer), AIR, (0, 1))


def test_constructor_and_text():
    layer = LayerSpec((1, 0), "wg")
    port = PortSpec("p", 1, (0, 1))
    spec = extrusion()
    t = Technology("t", "1", {"WG": layer, "B": layer}, [spec], {"P": port}, AIR, [("WG", (2, 0))])
    assert t._layers == {"B": layer, "WG": layer} and list(t._layers) == ["B", "WG"]
    assert t._layers["WG"] is layer and t._extrusion_specs[0] is spec and t._ports["P"] is port
    assert t.connected_layers == [((1, 0), (2, 0))]
    assert t.background_medium == AIR and t.get_background_medium("electrical") == AIR
    assert str(t) == "t 1" and str(small(name="", version="")) == "Unnamed technology"
    text = repr(t)
    assert text.startswith("Name: t\nVersion: 1\n\nLayers:\nLayerTable(")
    assert "\n\nBackground medium:\n- Optical: Medium(permittivity=1.0)\n- Electrical: Medium(permittivity=1.0)" in text
    assert text.endswith("\n\nConnected layers: [((1, 0), (2, 0))]")
    assert t._repr_html_().startswith("<pre>")
    layer.description = "changed"
    assert t.layers["B"].description == "changed"
    assert dict(t.ports) == {"P": port} and t.extrusion_specs[0] is spec


@pytest.mark.parametrize("kwargs, error, message", [
    ({"layers": 5}, TypeError, "Argument 'layers' must be a dictionary of layer names and specifications."),
    ({"layers": {"A": LayerSpec((1, 0), ""), 3: LayerSpec((1, 0), "")}}, TypeError,
     "Key 1 from 'layers' is not a string instance."),
    ({"layers": {"A": 5}}, TypeError, "Value 0 from 'layers' is not a LayerSpec instance."),
    ({"extrusion_specs": 5}, TypeError, "Argument 'extrusion_specs' must be an iterable of ExtrusionSpec instances."),
    ({"extrusion_specs": [5]}, TypeError, "All objects in 'extrusion_specs' must be ExtrusionSpec instances."),
    ({"ports": [1]}, TypeError, "Argument 'ports' must be a dictionary of port names and specifications."),
    ({"ports": {"P": LayerSpec((1, 0), "")}}, TypeError, "Value 0 from 'ports' is not a PortSpec instance."),
    ({"connected_layers": 5}, TypeError, "Argument 'connected_layers' must be an iterable of layer pairs."),
    ({"connected_layers": [(1, 0)]}, TypeError, "'layer[0]' must be a sequence of 2 non-negative integers or layer name."),
    ({"connected_layers": [((1, 0),)]}, TypeError, "All objects in 'connected_layers' must be sequences with 2 layers."),
    ({"connected_layers": [("WG", (1, 0))]}, ValueError, SELF_CONNECTION),
    ({"connected_layers": [("NO_SUCH_LAYER", (1, 0))]}, ValueError, "Layer name not found in technology."),
    ({"background_medium": None}, TypeError, "'background_medium' cannot be 'None'."),
])
def test_constructor_errors(kwargs, error, message):
    with raises_exactly(error, message):
        small(**kwargs)


def test_editing():
    t = small()
    first, second = extrusion((1, 0)), extrusion((2, 0))
    t.insert_extrusion_spec(100, first).insert_extrusion_spec(-100, second)
    assert t._extrusion_specs == [second, first]
    assert t.extrusion_layers() == {(1, 0), (2, 0)}
    with raises_exactly(IndexError, "Index out of range."):
        t.pop_extrusion_spec(2)
    assert t.pop_extrusion_spec() is first and t.pop_extrusion_spec(-1) is second
    with raises_exactly(TypeError, "Argument 'extrusion_spec' must be an instance of ExtrusionSpec."):
        t.insert_extrusion_spec(0, 5)

    metal = LayerSpec((2, 0), "metal")
    t.add_layer("METAL", metal).add_port("P", PortSpec("p", 1, (0, 1)))
    with raises_exactly(TypeError, "Argument 'layer_spec' must be an instance of LayerSpec."):
        t.add_layer("X", 5)
    with raises_exactly(TypeError, "Argument 'port_spec' must be an instance of PortSpec."):
        t.add_port("X", 5)
    t.add_connection((2, 1), (2, 0))
    assert t.connected_layers == [((2, 0), (2, 1))] and metal.conductive
    t.add_connection((2, 0), (2, 1)).add_connection("WG", (9, 9))
    assert t.connected_layers == [((1, 0), (9, 9)), ((2, 0), (2, 1))]
    t.remove_connection((2, 1), (2, 0)).remove_connection((5, 5), (6, 6))
    assert t.connected_layers == [((1, 0), (9, 9))]
    with raises_exactly(ValueError, SELF_CONNECTION):
        t.add_connection("WG", (1, 0))
    del t.connected_layers
    assert t.connected_layers == []
    t.remove_layer("METAL").remove_layer("NONE").remove_port("P").remove_port("NONE")
    assert list(t._layers) == ["WG"] and t._ports == {}

    t.name, t.version, t._pda_id = "n", "v", "pdk"
    assert (t.name, t.version, t._pda_id) == ("n", "v", "pdk")
    t.background_medium = {"electrical": AIR}
    assert t.background_medium == {"electrical": AIR}
    with raises_exactly(RuntimeError, "Medium for classification 'optical' is not available."):
        t.get_background_medium("optical")
    with raises_exactly(ValueError, "Argument 'classification' must be one of 'electrical' or 'optical'."):
        t.get_background_medium("both")
    for name, value, current in [("layers", {"A": 1}, lambda: t._layers), ("_ports", 3, lambda: t._ports),
                                 ("extrusion_specs", [1], lambda: t._extrusion_specs),
                                 ("connected_layers", [(1, 0)], lambda: t.connected_layers),
                                 ("background_medium", 5, lambda: t.background_medium)]:
        before = current()
        with pytest.raises(TypeError):
            setattr(t, name, value)
        assert current() == before


def test_copies_and_equality():
    t = lumora.basic_technology()
    t._pda_id = "pdk"
    shallow = t.copy()
    assert shallow == t and shallow._layers["SLAB"] is t._layers["SLAB"] and shallow._pda_id == "pdk"
    assert shallow.parametric_kwargs is t.parametric_kwargs
    deep = t.copy(deep=True)
    assert deep == t and deep._layers["SLAB"] is not t._layers["SLAB"] and deep._pda_id == ""
    assert deep.parametric_kwargs is not t.parametric_kwargs
    memo = {}
    copied = copy.deepcopy(t, memo)
    assert copied == t and copy.copy(t) == t
    with raises_exactly(TypeError, "Deepcopy memo must be a dictionary."):
        t.__deepcopy__(5)
    other = lumora.basic_technology(core_thickness=0.3)
    assert other != t and t != 5 and not (t == 5)
    with pytest.raises(TypeError):
        hash(t)

    shared = small()
    shared.add_layer("ALIAS", shared._layers["WG"])
    duplicate = shared.copy(deep=True)
    assert duplicate._layers["ALIAS"] is duplicate._layers["WG"] is not shared._layers["WG"]

    # A technology inside its own keyword arguments is copied once.
    shared.parametric_function = "f"
    shared.parametric_kwargs = {"me": shared}
    looped = copy.deepcopy(shared)
    assert looped.parametric_kwargs["me"] is looped


@pytest.mark.parametrize("where", ["background_medium", "extrusion_specs"])
def test_failing_medium_bytes_raise_in_comparison(where):
    # Media whose byte forms cannot be had used to compare equal with the package's error left pending.
    def made():
        medium = orvix.Medium(permittivity=object())
        if where == "background_medium":
            return small(background_medium=medium)
        return small(extrusion_specs=[ExtrusionSpec(MaskSpec((1, 0)), medium, (0, 1)) for _ in range(3)])

    a, b = made(), made()
    for compare in (lambda: a == b, lambda: a != b, lambda: b == a):
        with raises_exactly(TypeError, "Object of type object is not JSON serializable"):
            compare()
    assert a == a


def test_parametric_attributes():
    t = small()
    assert t.parametric_function is None and t.parametric_kwargs == {} and t.random_variables == []
    t.parametric_function = "f"
    t.parametric_kwargs = {"a": 1}
    assert t.parametric_function == "f" and t.parametric_kwargs == {"a": 1}
    with raises_exactly(TypeError, "'parametric_function' must be a string or None."):
        t.parametric_function = 3
    assert t.parametric_function == "f"
    with raises_exactly(TypeError, "Value assigned to 'parametric_kwargs' must be a dictionary."):
        t.parametric_kwargs = [1]
    assert t.parametric_kwargs == {"a": 1}
    variables = lumora.basic_technology().random_variables
    t.random_variables = variables[:2]
    assert [v.name for v in t.random_variables] == ["core_thickness", "slab_thickness"]
    assert all(v.parent is t for v in t.random_variables)
    with raises_exactly(TypeError, "Items in 'random_variables' must be instances of RandomVariable."):
        t.random_variables = [variables[0], 5]
    assert [v.name for v in t.random_variables] == ["core_thickness", "slab_thickness"]
    with raises_exactly(TypeError, "Value assigned to 'random_variables' must be an iterable of RandomVariable instances."):
        t.random_variables = 5


def test_update():
    with raises_exactly(RuntimeError, "Missing parametric data in technology."):
        small().update()
    t = lumora.basic_technology()
    objects = (t._layers["WG_CORE"], t._ports["Strip"], t._extrusion_specs[2], t._extrusion_specs[2].mask_spec)
    identity = id(t)
    t._pda_id = "pdk"
    assert t.update(core_thickness=0.3, core_layer=(7, 0)) is t and id(t) == identity
    assert objects == (t._layers["WG_CORE"], t._ports["Strip"], t._extrusion_specs[2], t._extrusion_specs[2].mask_spec)
    assert objects[0].layer == (7, 0) and objects[1].limits.tolist() == [-1.0, 1.3]
    assert objects[3] == MaskSpec((7, 0)) and t._pda_id == "pdk"
    assert t.parametric_kwargs["core_thickness"] == 0.3 and "use_parametric_cache" not in t.parametric_kwargs
    assert t == lumora.basic_technology(core_thickness=0.3, core_layer=(7, 0))
    t.update(core_fill=True)
    assert len(t._extrusion_specs) == 7

    registry = lumora.extension._technology_registry
    assert registry == {"lumora.basic_technology": lumora.basic_technology}
    t.parametric_function = "custom"
    with raises_exactly(RuntimeError, "Parametric technology function not found in technology registry."):
        t.update()
    registry["custom"] = lambda **kwargs: 5
    try:
        with raises_exactly(TypeError, "Updated object returned by parametric function 'custom' is not a 'Technology' "
                                       "instance."):
            t.update()
    finally:
        del registry["custom"]


def test_mask_text_with_layer_names():
    t = small()
    mask = MaskSpec.parse("'WG' + (2, 0)", technology=t)
    assert mask == MaskSpec([(1, 0), (2, 0)])
    assert mask.format(technology=t) == "'WG' + (2, 0)"
    assert mask.format(layer_names={(2, 0): "X"}) == "(1, 0) + 'X'"
    assert MaskSpec.parse("") == MaskSpec()
    assert MaskSpec.parse("'WG_CORE' - 'SLAB'") == MaskSpec((2, 0), (3, 0), "-")
    for text in ["'WG' * ((2, 0) ** 0.1)", "-'WG'", "'WG' ^ ((3, 4) + (5, 6))"]:
        assert MaskSpec.parse(MaskSpec.parse(text, t).format(technology=t), t) == MaskSpec.parse(text, t)
    with raises_exactly(RuntimeError, "LayerSpec name 'NOPE' not found in technology 't'."):
        MaskSpec.parse("'NOPE'", technology=t)
    with raises_exactly(TypeError, "Argument 'layer_names' must be a dictionary."):
        mask.format(layer_names=[1])
    with raises_exactly(TypeError, "Argument 'layer_names' must be a dictionary mapping layer tuples to strings."):
        mask.format(layer_names={(1, 0): 5})
    with raises_exactly(RuntimeError, "Error converting item 1 from layer sequence to positive integer."):
        mask.format(layer_names={(1, -1): "x"})
    assert lumora.LayerSpec("WG_CORE", "").layer == (2, 0)


def test_reinitialisation_releases_the_old_core():
    t = small()
    lumora.config.default_technology = t
    t.__init__("other", "2", {}, [], {}, AIR)
    held = lumora.config.default_technology
    assert held is not t and str(held) == "t 1" and str(t) == "other 2"


def test_default_technology_on_first_use():
    script = (
        "import warnings, lumora\n"
        "with warnings.catch_warnings(record=True) as caught:\n"
        "    warnings.simplefilter('always')\n"
        "    first = lumora.config.default_technology\n"
        "    second = lumora.config.default_technology\n"
        "assert first is second and str(first) == 'Basic Technology 2.0.0'\n"
        "assert [str(w.message) for w in caught] == [\"Setting default technology to a basic default. Set "
        "'lumora.config.default_technology' to the desired technology.\"]\n"
        "t = lumora.Technology('t', '1', {}, [], {}, {})\n"
        "lumora.config.default_technology = t\n"
        "assert lumora.config.default_technology is t\n"
        "try:\n"
        "    lumora.config.default_technology = 5\n"
        "except TypeError as e:\n"
        "    assert str(e) == 'The default technology must be an instance of the Technology class.'\n"
        "print('ok')\n"
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert result.stdout == "ok\n", result.stderr


@pytest.mark.parametrize("package, install", [
    ("orvix", "pip install ./standins/orvix (run in lumora's source tree; Orvix is lumora's sister simulation package)"),
    ("trimesh", "pip install trimesh"),
])
def test_start_up_names_a_missing_package(package, install):
    # A None entry in sys.modules makes the import fail as if the package were not installed.
    script = (
        "import sys\n"
        f"sys.modules[{package!r}] = None\n"
        "try:\n"
        "    import lumora\n"
        "except ModuleNotFoundError as e:\n"
        "    print(e.name, '|', e, '|', type(e.__cause__).__name__)\n"
    )
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert result.stdout == (f"{package} | lumora needs the package '{package}', which is not installed in this "
                             f"environment. Install it with: {install} | ModuleNotFoundError\n"), result.stderr
