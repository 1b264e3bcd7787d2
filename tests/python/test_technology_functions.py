import math
import warnings

import numpy
import pytest

import lumora
import orvix
from lumora import ExtrusionSpec, MaskSpec, basic_technology, frequency_classification
from lumora import extension

from _assertions import raises_exactly

KEYWORDS = [
    "core_medium", "clad_medium", "trench_medium", "metal_medium", "top_medium", "substrate_medium",
    "core_thickness", "slab_thickness", "metal_thickness", "metal_separation", "clad_thickness", "box_thickness",
    "port_z_gap", "core_layer", "slab_layer", "clad_layer", "trench_layer", "metal_layer", "strip_width",
    "rib_width", "clad_width", "cpw_width", "cpw_gap", "min_metal_width", "min_metal_spacing", "mask_dilation",
    "sidewall_angle", "core_fill", "core_thickness_stdev", "slab_thickness_stdev", "clad_thickness_stdev",
    "box_thickness_stdev", "mask_dilation_stdev", "sidewall_angle_stdev",
]


def test_basic_technology_defaults():
    bt = basic_technology()
    assert str(bt) == "Basic Technology 2.0.0"
    assert len(bt._extrusion_specs) == 6 and list(bt._layers) == ["METAL", "SLAB", "TRENCH", "WG_CLAD", "WG_CORE"]
    assert [s.limits.tolist() for s in bt._extrusion_specs] == [
        [-2e7, 0], [-2, 1.72], [0, 0.22], [0, 0.07], [1.72, 2.22], [-2e7, 2e7]]
    cpw = bt._ports["CPW"]
    assert cpw.width == pytest.approx(18.7398) and cpw.classification == "electrical"
    assert cpw.voltage_path.tolist() == [[2.8, 1.97], [1.8, 1.97]]
    assert cpw.path_profiles["gnd1"] == (pytest.approx(6.8199), pytest.approx(6.20995), (5, 0))
    assert bt._ports["Strip"].width == 2.25 and bt._ports["Rib"].limits.tolist() == [-1, 1.22]
    assert bt._layers["METAL"].conductive and bt.connected_layers == []

    assert bt.parametric_function == "lumora.basic_technology"
    kwargs = bt.parametric_kwargs
    assert list(kwargs) == KEYWORDS
    assert kwargs["core_layer"] == (2, 0) and kwargs["core_fill"] is False and kwargs["sidewall_angle_stdev"] == 2.0
    core = kwargs["core_medium"]
    assert set(core) == {"optical", "electrical"} and core["electrical"] == orvix.Medium(permittivity=12.3)
    assert kwargs["metal_medium"]["electrical"].is_pec
    assert isinstance(kwargs["metal_medium"]["optical"], orvix.LossyMetalMedium)
    assert kwargs["top_medium"] == {"optical": orvix.Medium(), "electrical": orvix.Medium()}
    assert bt.background_medium == kwargs["top_medium"]

    variables = bt.random_variables
    assert [v.name for v in variables] == ["core_thickness", "slab_thickness", "clad_thickness", "box_thickness",
                                           "mask_dilation", "sidewall_angle"]
    assert [v.type for v in variables] == ["normal"] * 6
    assert variables[5].value_spec == {"value": 0.0, "stdev": 2.0}
    assert repr(variables[0]) == "RandomVariable('core_thickness', **{'value': 0.22, 'stdev': 0.002})"
    assert str(variables[0]) == "Normal random variable 'core_thickness'"
    assert variables[0].value is None and variables[0].parent is bt
    assert variables[0] == basic_technology().random_variables[0] and variables[0] != variables[1]


def test_basic_technology_arguments():
    fixed = basic_technology(core_thickness_stdev=0, core_medium=orvix.Medium(permittivity=9))
    variable = fixed.random_variables[0]
    assert variable.type == "fixed" and variable.value == 0.22 and variable.value_spec == {"value": 0.22}
    assert fixed.parametric_kwargs["core_medium"] == orvix.Medium(permittivity=9)
    assert fixed._extrusion_specs[2].get_medium("electrical") == orvix.Medium(permittivity=9)

    filled = basic_technology(core_fill=True, mask_dilation=0.01, sidewall_angle=5, core_layer="SLAB",
                              metal_thickness=0)
    assert len(filled._extrusion_specs) == 7 and filled._layers["WG_CORE"].layer == (3, 0)
    assert filled._extrusion_specs[3].sidewall_angle == -5
    assert filled._extrusion_specs[2].mask_spec == MaskSpec()

    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert str(basic_technology(use_parametric_cache=True)) == "Basic Technology 2.0.0"
    assert [str(w.message) for w in caught] == ["Basic technology never uses parametric cache."]
    with pytest.raises(TypeError):
        basic_technology(1)


@pytest.mark.parametrize("kwargs, error, message", [
    ({"core_thickness": 0}, ValueError, "'core_thickness' must be positive."),
    ({"core_thickness": -1, "slab_thickness": -1}, ValueError, "'core_thickness' must be positive."),
    ({"slab_thickness": math.nan}, ValueError, "'slab_thickness' must be positive."),
    ({"clad_thickness": math.inf}, ValueError, "'clad_thickness' must be positive."),
    ({"box_thickness": 1e300}, ValueError, "'box_thickness' must be positive."),
    ({"metal_thickness": -0.1}, ValueError, "'metal_thickness' may not be negative."),
    ({"metal_separation": math.nan}, ValueError, "'metal_separation' may not be negative."),
    ({"min_metal_spacing": -1}, ValueError, "'min_metal_spacing' may not be negative."),
    ({"cpw_gap": 0}, ValueError, "'cpw_gap' must be positive."),
    ({"mask_dilation": math.nan}, ValueError, "'mask_dilation' must be finite."),
    ({"mask_dilation": 1e300}, ValueError, "'mask_dilation' is out of range."),
    ({"sidewall_angle": math.inf}, ValueError, "'sidewall_angle' must be finite."),
    ({"box_thickness_stdev": math.nan}, ValueError, "'box_thickness_stdev' must be finite."),
    ({"core_layer": "NO_SUCH_LAYER"}, ValueError, "Layer name not found in technology."),
    ({"metal_layer": (1,)}, TypeError, "'metal_layer' must be a sequence of 2 non-negative integers or layer name."),
    ({"top_medium": 5}, TypeError, "Argument 'top_medium' is expected to be a Orvix base model or a dictionary."),
])
def test_basic_technology_errors(kwargs, error, message):
    with raises_exactly(error, message):
        basic_technology(**kwargs)


class _FailingTruth:
    def __bool__(self):
        raise ValueError("no truth")


# The keyword table converts each argument as the interpreter's own argument codes do, in keyword order.
@pytest.mark.parametrize("args, kwargs, error, message", [
    ((1,), {}, TypeError, "basic_technology() takes no positional arguments"),
    ((), {"nope": 1}, TypeError, "'nope' is an invalid keyword argument for basic_technology()"),
    ((), {"core_thickness": "x"}, TypeError, "must be real number, not str"),
    ((), {"sidewall_angle_stdev": None}, TypeError, "must be real number, not NoneType"),
    ((), {"core_fill": _FailingTruth()}, ValueError, "no truth"),
    ((), {"cpw_gap": "x", "nope": 2}, TypeError, "must be real number, not str"),
    ((), {"use_parametric_cache": _FailingTruth(), "core_thickness": "x"}, TypeError, "must be real number, not str"),
])
def test_basic_technology_argument_conversion(args, kwargs, error, message):
    with raises_exactly(error, message):
        basic_technology(*args, **kwargs)


def test_basic_technology_missing_library_entry(monkeypatch):
    monkeypatch.setitem(orvix.material_library, "cSi", {})
    with raises_exactly(RuntimeError, "Missing base model."):
        basic_technology()
    monkeypatch.setitem(orvix.material_library, "cSi", {"Li1993_293K": None})
    with raises_exactly(RuntimeError, "Missing base model."):
        basic_technology()
    monkeypatch.setitem(orvix.material_library, "cSi", 5)
    with raises_exactly(TypeError, "Material item is not a mapping object."):
        basic_technology()


@pytest.mark.parametrize("frequencies, expected", [
    (1e9, "electrical"), ([2e14, 1e12], "electrical"), ([2e14], "optical"), ([], "optical"), (6e12, "optical"),
    (numpy.array([1e13, 5e12]), "electrical"), ([math.nan], "optical"), (numpy.array([1, 2], dtype=int), "electrical"),
])
def test_frequency_classification(frequencies, expected):
    assert frequency_classification(frequencies) == expected


@pytest.mark.parametrize("frequencies, error, message", [
    (None, TypeError, "'frequencies' cannot be 'None'."),
    ([1e9, 2j], RuntimeError, "Expected real values. 'frequencies[1]' is complex."),
    ([1e9, "a"], RuntimeError, "Error parsing item 'frequencies[1]'."),
    ([numpy.zeros(2)], RuntimeError, "Cannot convert array 'frequencies[0]' to number."),
    ("abc", TypeError, "'frequencies' must be a sequence of numbers."),
    (object(), TypeError, "'frequencies' must be a sequence of numbers."),
])
def test_frequency_classification_errors(frequencies, error, message):
    with raises_exactly(error, message):
        frequency_classification(frequencies)


def test_refinement_helpers():
    auto_scale = extension._auto_scale_from_refinement
    steps = extension._layer_steps_from_refinement
    assert auto_scale(2) == auto_scale(6) == pytest.approx(1.8142857142857)
    assert auto_scale(20) == pytest.approx(1.2428571428571) and auto_scale(27.5) == pytest.approx(1.2) and auto_scale(1000) == 1.2
    assert math.isnan(auto_scale(math.nan))
    assert [steps(r) for r in (4, -7, 15, 20, 100)] == [2, 2, 2, 6, 150]
    # Counts that do not fit a 32-bit integer, and NaN, give None.
    assert steps(1e7) is None and steps(math.nan) is None and steps(math.inf) is None
    for function in (auto_scale, steps):
        with raises_exactly(RuntimeError, "Expected 1 positional argument."):
            function(1, 2)
        with pytest.raises(TypeError):
            function("a")


def test_layer_refinement_spec():
    bt = basic_technology()
    make = extension._make_layer_refinement_spec
    metal = make(bt._extrusion_specs[4], 5, "electrical")
    assert isinstance(metal, orvix.LayerRefinementSpec)
    assert (metal.axis, metal.bounds, metal.bounds_snapping, metal.min_steps_along_axis) == (2, (1.72, 2.22), "bounds", 4.9)
    assert metal.corner_finder.medium == "metal" and metal.corner_refinement.dl == pytest.approx(0.2)
    assert metal.refinement_inside_sim_only is False
    core = make(bt._extrusion_specs[2], 5, "optical")
    assert core.bounds_snapping == "lower" and core.corner_finder.medium == "dielectric"
    assert not hasattr(core, "min_steps_along_axis") and not hasattr(core.corner_refinement, "dl")
    lossy = make(bt._extrusion_specs[4], 0, "optical")
    assert lossy.corner_finder.medium == "metal" and lossy.bounds_snapping == "lower"

    with raises_exactly(RuntimeError, "Expected 3 positional arguments."):
        make(bt._extrusion_specs[4], 5)
    with raises_exactly(TypeError, "Argument 0 must be an ExtrusionSpec instance."):
        make(bt._layers["METAL"], 5, "optical")
    with raises_exactly(ValueError, "Argument 2 must be 'optical' or 'electrical'."):
        make(bt._extrusion_specs[4], 5, "both")
    with pytest.raises(OverflowError):
        make(bt._extrusion_specs[4], 2**40, "optical")
    without = ExtrusionSpec(MaskSpec(), {"electrical": orvix.Medium()}, (0, 1))
    with raises_exactly(RuntimeError, "Invalid medium type for extrusion specification."):
        make(without, 1, "optical")


class Untestable:
    def __bool__(self):
        raise ValueError("no truth")


class UnsureMedium(orvix.Medium):
    @property
    def is_pec(self):
        return Untestable()


@pytest.mark.parametrize("media, steps, classification, expected", [
    (orvix.PEC, 3, "optical", {"bounds_snapping": "bounds", "min_steps_along_axis": 2.9, "medium": "metal", "dl": 2 / 3}),
    (orvix.PEC, 0, "optical", {"bounds_snapping": "lower", "medium": "metal"}),
    (orvix.LossyMetalMedium(), -2, "optical", {"bounds_snapping": "lower", "medium": "metal"}),
    (orvix.Medium(), 3, "optical", {"bounds_snapping": "lower", "medium": "dielectric"}),
    # An electrical request without an electrical medium takes the optical one.
    (orvix.PEC, 3, "electrical", {"bounds_snapping": "bounds", "min_steps_along_axis": 2.9, "medium": "metal",
                                  "dl": 2 / 3}),
    ({"optical": orvix.Medium(), "electrical": orvix.PEC}, 3, "optical", {"bounds_snapping": "lower",
                                                                          "medium": "dielectric"}),
])
def test_layer_refinement_keywords(media, steps, classification, expected):
    spec = ExtrusionSpec(MaskSpec(), media, (-0.5, 0.5))
    result = extension._make_layer_refinement_spec(spec, steps, classification)
    keywords = dict(axis=2, bounds=(-0.5, 0.5), bounds_snapping=expected["bounds_snapping"])
    if "min_steps_along_axis" in expected:
        keywords["min_steps_along_axis"] = pytest.approx(expected["min_steps_along_axis"])
    keywords.update(corner_finder=orvix.CornerFinderSpec(medium=expected["medium"]),
                    corner_refinement=orvix.GridRefinement(num_cells=2, **(
                        {"dl": pytest.approx(expected["dl"])} if "dl" in expected else {})),
                    refinement_inside_sim_only=False)
    assert type(result) is orvix.LayerRefinementSpec
    assert list(vars(result)) == list(keywords)
    assert vars(result) == keywords


def test_layer_refinement_raises_the_truth_test_error():
    # An error of the metal test is raised, not taken for a metal layer with the error left pending.
    spec = ExtrusionSpec(MaskSpec(), UnsureMedium(), (0, 1))
    with raises_exactly(ValueError, "no truth"):
        extension._make_layer_refinement_spec(spec, 2, "optical")
    assert extension._make_layer_refinement_spec(ExtrusionSpec(MaskSpec(), orvix.Medium(), (0, 1)), 2, "optical")

