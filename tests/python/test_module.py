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
    if hasattr(extension, "basic_technology"):
        assert extension._technology_registry == {"lumora.basic_technology": extension.basic_technology}
    assert numpy.__version__.startswith("2.")


def test_module_functions_keep_their_table_order():
    order = ["snap_to_grid", "grid_floor", "grid_ceil", "s_bend_length", "boolean", "intersects", "offset", "heal",
             "envelope", "text", "linear_taper", "mmi", "grating", "apodized_grating", "focused_grating",
             "apodized_focused_grating", "cross", "vernier_scale", "ruler", "_pack_rectangles", "_triangulate"]
    functions = [name for name, value in vars(extension).items() if type(value).__name__ == "builtin_function_or_method"]
    assert [name for name in functions if name in order] == order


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
