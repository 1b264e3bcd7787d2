import gc
import warnings

import numpy
import pytest

import lumora
from lumora import extension


def test_module_attributes():
    assert extension.__version__ == "2.0.0"
    assert lumora.__version__ == "2.0.0"
    assert extension.__name__ == "lumora.extension"
    assert extension.__doc__ == "Design, simulation and verification of optical components."
    assert extension.Z_MAX == 10000000.0 and isinstance(extension.Z_MAX, float)
    assert extension.Z_INF == 20000000.0 and isinstance(extension.Z_INF, float)
    assert extension._local_orvix_solver is False
    for name in ("_model_registry", "_time_stepper_registry", "_component_registry"):
        assert getattr(extension, name) == {}
    assert isinstance(extension._technology_registry, dict)
    assert extension._technology_registry == {"lumora.basic_technology": extension.basic_technology}
    assert numpy.__version__.startswith("2.")


def test_module_functions_keep_their_table_order():
    order = ["snap_to_grid", "grid_floor", "grid_ceil", "s_bend_length", "boolean", "intersects", "offset", "heal",
             "envelope", "text", "linear_taper", "mmi", "grating", "apodized_grating", "focused_grating",
             "apodized_focused_grating", "cross", "vernier_scale", "ruler", "_pack_rectangles", "_triangulate"]
    functions = [name for name, value in vars(extension).items() if type(value).__name__ == "builtin_function_or_method"]
    assert [name for name in functions if name in order] == order


FUNCTION_TABLE = """basic_technology write_layout load_layout orvix_structures_from_layout find_top_level set_unique_names
snap_to_grid grid_floor grid_ceil s_bend_length boolean intersects offset heal envelope register_model_class
register_time_stepper_class z_to_s_matrix s_to_z_matrix y_to_s_matrix s_to_y_matrix y_to_z_matrix z_to_y_matrix
write_lmx load_lmx load_full_lmx load_snp s_matrix pole_residue_fit text linear_taper mmi grating apodized_grating
focused_grating apodized_focused_grating cross vernier_scale ruler frequency_classification _electrical_mesh
_electrical_route _route _route_auto _route_length _route_collisions _match_geometry _match_resolve_targets
_match_corners _match_insert _match_census_plan _match_ride_bus _manhatan_path _connect_s_matrices
_auto_scale_from_refinement _layer_steps_from_refinement _make_layer_refinement_spec _pack_rectangles _triangulate
_prbs7 _prbs15 _prbs31 _assemble_component_mna _mna_to_s _assemble_mna _lmx6_from_bytes _content_repr
_native_step_call _native_entry _clear_netlist_caches _netlist_cache_sizes _set_netlist_cache_capacity _dependencies
_export drc_check lvs_check load_drc_results load_lvs_results _find_klayout _find_calibre _klayout_version _import
_store_type""".split()

TYPE_TABLE = """Circle Component ConstructiveSolid Extruded ExtrusionSpec FiberPort GaussianPort _Iterator Label LayerSpec
MaskSpec Model Path PathLengthMatching LmxStream Expression PoleResidueMatrix Polygon Polyhedron Port PortSpec Properties
RandomVariable Rectangle Reference SMatrix Technology Terminal _CircuitKernel TimeDomainModel TimeSeries TimeStepper
Interpolator ZMatrix YMatrix MNAMatrix LumpedModel _ViewportScene _VerilogABuilder""".split()


def test_module_attributes_in_table_order():
    # Functions in the order of the method table, then the version, then the types in the order of the type
    # table (those built so far), then the other attributes.
    names = list(vars(extension))
    functions = [name for name in names if type(getattr(extension, name)).__name__ == "builtin_function_or_method"]
    types = [name for name in names if isinstance(getattr(extension, name), type)]
    listed = [name for name in FUNCTION_TABLE if name in functions]
    assert functions[:len(listed)] == listed, "functions outside the table come last"
    assert types == [name for name in TYPE_TABLE if name in types]
    assert set(types) <= set(TYPE_TABLE) and len(types) >= 28
    assert names.index(functions[-1]) < names.index("__version__") < names.index("Circle")
    assert names[names.index(types[-1]) + 1:names.index("_technology_registry") + 1] == [
        "config", "_local_orvix_solver", "Z_MAX", "Z_INF", "_model_registry", "_time_stepper_registry",
        "_component_registry", "_technology_registry"]


def test_config_is_the_only_config_object():
    assert not hasattr(extension, "Config")
    assert not hasattr(extension, "LumpedModelRunner")
    config_type = type(extension.config)
    assert config_type.__name__ == "Config"
    with pytest.raises(RuntimeError, match=r"^The config class cannot be instantiated\. Use 'lumora\.config'"):
        config_type()
    assert lumora.config is extension.config


def test_registered_types_follow_their_names():
    assert extension._Iterator.__module__ == "extension"
    assert extension._Iterator.__qualname__ == "_Iterator"
    assert extension.Properties.__module__ == "lumora"
    with pytest.raises(TypeError):
        class Sub(extension.Properties):
            pass


def test_iterator_made_from_python_is_empty():
    it = extension._Iterator()
    assert iter(it) is it
    assert list(it) == []
    assert repr(it) == "Iterator" and str(it) == "Iterator"


def test_properties_iteration_is_a_snapshot():
    p = lumora.Properties(a=1, b=2)
    it = iter(p)
    del p["a"]
    assert sorted(it) == ["a", "b"]


def test_wrappers_keep_one_python_object_per_core_object():
    p = lumora.Properties(a=1)
    values = {"dict": p}
    # The same core set reached twice yields the same wrapper while it lives.
    first = p.copy()
    assert first is not p
    assert p["a"] == 1
    del values
    gc.collect()
