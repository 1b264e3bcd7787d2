import pathlib
import sys
import warnings

import pytest

# The sister-package stand-in of this tree comes before an installed one.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "standins" / "orvix"))

import lumora  # noqa: E402
from lumora import _config  # noqa: E402

# Layer names resolve in the default technology; setting it here spares every test the warning that
# creating it on first use gives.
lumora.config.default_technology = lumora.basic_technology()


@pytest.fixture(autouse=True)
def fresh_configuration():
    """Every test starts and ends with the default configuration."""
    saved = {name: getattr(lumora.config, name) for name in (
        "grid", "tolerance", "default_mesh_refinement", "svg_reference_depth", "svg_label_scaling",
        "svg_ports", "svg_port_names", "svg_labels", "svg_virtual_connections", "svg_reference_names",
        "svg_reference_ports", "svg_reference_port_names", "svg_reference_labels", "default_technology")}
    lumora.config.default_time_steppers = {}
    lumora.config.default_kwargs = {}
    yield
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name, value in saved.items():
            setattr(lumora.config, name, value)
    _config.reset_settings()


@pytest.fixture
def registered():
    """Registers functions under test names; yields the registering function."""
    registry = lumora.extension._component_registry
    names = []

    def register(name, function):
        registry[name] = function
        names.append(name)

    yield register
    for name in names:
        registry.pop(name, None)
