"""orvix_structures_from_layout: a cell of a GDSII or OASIS file extruded into Orvix structures."""

import threading
import warnings

import gdstk
import orvix
import pytest

import lumora
from lumora import ExtrusionSpec, MaskSpec, Technology
from _assertions import raises_exactly

CORE_MEDIUM = orvix.Medium(permittivity=12.0)
BOX_MEDIUM = orvix.Medium(permittivity=2.1)


@pytest.fixture(scope="module")
def technology():
    specs = [ExtrusionSpec(MaskSpec((1, 0)), CORE_MEDIUM, (0, 0.22)), ExtrusionSpec(MaskSpec(), BOX_MEDIUM, (-1, 0))]
    return Technology("T", "1", {}, specs, {}, orvix.Medium())


def write_library(path, top_names):
    lib = gdstk.Library()
    child = lib.new_cell("child")
    child.add(gdstk.rectangle((0, 0), (1, 1), layer=1))
    for name in top_names:
        top = lib.new_cell(name)
        top.add(gdstk.rectangle((0, 0), (4, 0.5), layer=1), gdstk.Reference(child, (0, 2)))
    lib.write_gds(str(path))
    return path


@pytest.fixture(scope="module")
def two_tops(tmp_path_factory):
    return write_library(tmp_path_factory.mktemp("layout") / "two.gds", ["_aux", "chip"])


def test_two_top_cells_choose_the_visible_one(two_tops, technology):
    with pytest.warns(RuntimeWarning) as caught:
        structures = lumora.orvix_structures_from_layout(two_tops, technology)
    messages = [str(w.message) for w in caught]
    assert ("Multiple top-level cells found. Loading 'chip'. Specify 'cell_name' to select a specific cell."
            in messages)
    assert len(structures) == 3
    assert all(isinstance(s, orvix.Structure) for s in structures)
    assert [s.medium for s in structures] == [CORE_MEDIUM, CORE_MEDIUM, BOX_MEDIUM]


@pytest.mark.parametrize("cell_name, count", [("_aux", 3), ("child", 2), ("missing", 0)])
def test_named_cell(two_tops, technology, cell_name, count):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert len(lumora.orvix_structures_from_layout(two_tops, technology, cell_name)) == count


def test_one_top_cell_loads_without_warning(tmp_path, technology):
    path = write_library(tmp_path / "one.gds", ["chip"])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        structures = lumora.orvix_structures_from_layout(str(path), technology=technology)
    assert len(structures) == 3


@pytest.mark.parametrize("kwargs, error, message", [
    ({"classification": "Optical"}, ValueError, "Argument 'classification' must be one of 'electrical' or 'optical'."),
])
def test_argument_errors(two_tops, technology, kwargs, error, message):
    with raises_exactly(error, message):
        lumora.orvix_structures_from_layout(two_tops, technology, **kwargs)


def test_missing_file(tmp_path, technology):
    with pytest.raises(RuntimeError):
        lumora.orvix_structures_from_layout(tmp_path / "none.gds", technology)


def test_loading_while_another_thread_uses_the_technology(two_tops, technology):
    failures = []

    def load():
        try:
            for _ in range(20):
                assert len(lumora.orvix_structures_from_layout(two_tops, technology, "chip")) == 3
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(e)

    thread = threading.Thread(target=load)
    thread.start()
    while thread.is_alive():
        technology.name = "T"
        len(technology.extrusion_specs)
        repr(technology.layers)
    thread.join()
    assert failures == []
