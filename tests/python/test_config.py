import collections
import warnings

import pytest

import lumora
from lumora import _config

config = lumora.config
GRID_WARNING = "Grid value too small. Resetting to minimal value."


@pytest.mark.parametrize(
    "value, stored, warns",
    [
        (0.001, 0.001, False),
        (0.00003, 4e-05, True),
        (0.0000399, 4e-05, False),
        (-1, 4e-05, True),
        (float("nan"), 4e-05, True),
        (1e300, 4e-05, True),
        (0.25, 0.25, False),
    ],
)
def test_grid(value, stored, warns):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        config.grid = value
    assert config.grid == stored
    assert [str(w.message) for w in caught] == ([GRID_WARNING] if warns else [])


def test_grid_warning_as_error_leaves_grid_unchanged():
    config.grid = 0.002
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match=GRID_WARNING):
            config.grid = 0.00001
    assert config.grid == 0.002
    with pytest.raises(TypeError):
        config.grid = "x"


@pytest.mark.parametrize("value, stored", [(0.000005, 1e-05), (0.01, 0.01)])
def test_tolerance(value, stored):
    config.tolerance = value
    assert config.tolerance == stored


@pytest.mark.parametrize("value", [0.0000049, 0, -1, float("nan")])
def test_tolerance_refused(value):
    with pytest.raises(ValueError, match="^Tolerance must be a positive number after conversion."):
        config.tolerance = value
    assert config.tolerance == 0.005


def test_mesh_refinement_and_svg_settings():
    with pytest.raises(RuntimeError, match="^The default mesh_refinement must be positive.$"):
        config.default_mesh_refinement = 0
    config.default_mesh_refinement = 12.5
    assert config.default_mesh_refinement == 12.5
    config.svg_label_scaling = 0
    assert config.svg_label_scaling == -1.0
    config.svg_label_scaling = -2
    assert config.svg_label_scaling == -2.0
    config.svg_reference_depth = 3
    assert config.svg_reference_depth == 3
    with pytest.raises(OverflowError):
        config.svg_reference_depth = 2**70
    for name, default in [("svg_ports", True), ("svg_reference_names", False), ("svg_virtual_connections", True)]:
        assert getattr(config, name) is default
        setattr(config, name, not default)
        assert getattr(config, name) is (not default)
        with pytest.raises(RuntimeError, match=r"^Expected 'True' or 'False'.$"):
            setattr(config, name, 1)
    with pytest.raises(TypeError):
        del config.grid


def test_dictionary_defaults_are_live_and_exact_dicts():
    kwargs = config.default_kwargs
    kwargs["radius"] = 3
    assert config.default_kwargs is kwargs
    replacement = {"x": 1}
    config.default_kwargs = replacement
    assert config.default_kwargs is replacement
    for name in ("default_kwargs", "default_time_steppers"):
        with pytest.raises(RuntimeError, match=f"^'{name}' must be a dictionary.$"):
            setattr(config, name, collections.OrderedDict())
    assert config.default_kwargs is replacement


def test_tool_settings_go_through_the_package():
    assert config.use_local_mode_solver is False
    config.use_local_mode_solver = True
    assert _config.get_setting("use_local_mode_solver") is True
    with pytest.raises(RuntimeError, match=r"^Expected 'True' or 'False'.$"):
        config.compile_circuit_time_steppers = 1
    config.klayout_executable = "/opt/klayout"
    assert config.klayout_executable == "/opt/klayout"
    config.klayout_executable = None
    with pytest.raises(TypeError, match=r"^Expected a string or 'None'.$"):
        config.calibre_executable = 3
    config.default_drc_lvs_engine = "calibre"
    assert config.default_drc_lvs_engine == "calibre"
    config.default_drc_lvs_engine = None
    assert config.default_drc_lvs_engine is None
    with pytest.raises(ValueError, match=r"^Unknown verification engine 'KLayout'. Expected 'klayout' or 'calibre'.$"):
        config.default_drc_lvs_engine = "KLayout"
    with pytest.raises(TypeError, match=r"^Expected an engine name or 'None'.$"):
        config.default_drc_lvs_engine = b"klayout"


def test_repr_on_defaults():
    expected = "\n".join([
        "Current configuration:",
        "- grid: 0.001",
        "- tolerance: 0.005",
        "- default mesh refinement: 20",
        "- default technology: Basic Technology 2.0.0",
        "- default time steppers: {}",
        "- default kwargs: {}",
        "- use local mode solver: False",
        "- compile circuit time steppers: False",
    ])
    config.default_kwargs = {}
    config.default_time_steppers = {}
    assert repr(config) == expected
    assert str(config) == expected
    config.use_local_mode_solver = True
    assert repr(config).endswith("- use local mode solver: True\n- compile circuit time steppers: False")
