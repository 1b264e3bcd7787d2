import copy
import math

import numpy
import pytest

import lumora
import orvix
from lumora import Interpolator, PortSpec, Rectangle

from _assertions import raises_exactly

POLARIZATION_MESSAGE = "Argument 'polarization' must be 'TE', 'TM', or None."


def test_constructor_and_text():
    spec = PortSpec("d", 1, (1, -1))
    assert spec.limits.tolist() == [-1.0, 1.0]
    assert repr(spec) == ('PortSpec(description="d", width=1, limits=(-1, 1), num_modes=1, added_solver_modes=0, '
                          'polarization="", target_neff=0, default_radius=0, path_profiles=[])')
    assert str(spec) == 'PortSpec "d"'
    assert spec.classification == "optical"
    assert spec.target_neff is None and spec.voltage_path is None and spec.impedance is None

    full = PortSpec("wg", 2.5, 0.4 + 1.2j, num_modes=2, polarization="te", target_neff=2.4,
                    path_profiles={"core": (0.45, 0, (1, 0)), "clad": (2, 0.5, "WG_CLAD")},
                    added_solver_modes=3, default_radius=5, voltage_path=[(1, 2), (3, 4)], impedance=50)
    assert full.limits.tolist() == [0.4, 1.2]
    assert (full.num_modes, full.added_solver_modes, full.polarization, full.target_neff) == (2, 3, "TE", 2.4)
    assert full.default_radius == 5 and full.width == 2.5
    assert full.path_profiles == {"clad": (2.0, 0.5, (1, 0)), "core": (0.45, 0.0, (1, 0))}
    assert repr(full) == (
        'PortSpec(description="wg", width=2.5, limits=(0.4, 1.2), num_modes=2, added_solver_modes=3, '
        'polarization="TE", target_neff=2.4, default_radius=5, path_profiles={"clad": (2, 0.5, (1, 0)), '
        '"core": (0.45, 0, (1, 0))}, voltage_path=[(1, 2), (3, 4)], current_path=[], impedance=Interpolator('
        'x=[0, 1], y=[[50+0j, 50+0j], [50+0j, 50+0j]], method="linear", coords="real_imag", '
        'extrapolation="extrapolate", parameter_names=()))')
    assert str(full) == 'Electrical PortSpec "wg"'


@pytest.mark.parametrize("args, kwargs, error, message", [
    (("d", 0, (0, 1)), {}, ValueError, "Argument 'width' must be positive."),
    (("d", math.nan, (0, 1)), {}, ValueError, "Argument 'width' must be positive."),
    (("d", math.inf, (0, 1)), {}, ValueError, "'width' must be finite."),
    (("d", 1, (0, 1)), {"default_radius": -1}, ValueError, "Argument 'default_radius' cannot be negative."),
    (("d", 1, (0, 1)), {"default_radius": math.nan}, ValueError, "'default_radius' must be finite."),
    (("d", 1, None), {}, TypeError, "'limits' cannot be 'None'."),
    (("d", 1, (0, 1, 2)), {}, TypeError, "'limits' must be a sequence of 2 numbers."),
    (("d", 1, (0, "a")), {}, RuntimeError, "Error parsing item 'limits[1]'."),
    (("d", 1, (0, math.inf)), {}, ValueError, "'limits' must be finite."),
    (("d", 1, (0, 1)), {"num_modes": 0}, ValueError, "Argument 'num_modes' must be positive."),
    (("d", 1, (0, 1)), {"added_solver_modes": -1}, ValueError, "Argument 'added_solver_modes' cannot be negative."),
    (("d", 1, (0, 1)), {"polarization": "x"}, ValueError, POLARIZATION_MESSAGE),
    (("d", 1, (0, 1)), {"path_profiles": [(0.45, 0)]}, TypeError, "'path_profiles[0]' must be a sequence of length 3."),
    (("d", 1, (0, 1)), {"path_profiles": {"core": (1, 0)}}, TypeError, "'core' must be a sequence of length 3."),
    (("d", 1, (0, 1)), {"path_profiles": [None]}, TypeError, "'path_profiles[0]' cannot be 'None'."),
    (("d", 1, (0, 1)), {"path_profiles": [(0, 0, (1, 0))]}, ValueError, "Width must be positive."),
    (("d", 1, (0, 1)), {"path_profiles": [(math.nan, 0, (1, 0))]}, ValueError, "Width must be positive."),
    (("d", 1, (0, 1)), {"path_profiles": [(1, math.inf, (1, 0))]}, ValueError, "'path_profiles[0]' must be finite."),
    (("d", 1, (0, 1)), {"path_profiles": {3: (1, 0, (1, 0))}}, TypeError, "Keys in 'path_profiles' must be strings."),
    (("d", 1, (0, 1)), {"path_profiles": 5}, TypeError, "Argument 'path_profiles' must be iterable."),
    (("d", 1, (0, 1)), {"path_profiles": [(1, 0, "NO_SUCH_LAYER")]}, ValueError, "Layer name not found in technology."),
    (("d", 1, (0, 1)), {"voltage_path": [(0, math.inf)]}, ValueError, "'voltage_path' must be finite."),
    (("d", 1, (0, 1)), {"current_path": 5}, TypeError, "'current_path' must be a sequence."),
    (("d", 1, (0, 1)), {"impedance": "x"}, TypeError, None),
])
def test_constructor_errors(args, kwargs, error, message):
    with (raises_exactly(error, message) if message else pytest.raises(error)):
        PortSpec(*args, **kwargs)


def test_profiles_and_electrical_parts():
    unnamed = PortSpec("d", 1, (0, 1), path_profiles=[(0.45, 0, (1, 0)), (3, 0, (1, 2))])
    assert unnamed.path_profiles == [(0.45, 0.0, (1, 0)), (3.0, 0.0, (1, 2))]
    assert unnamed.path_profiles_list() == unnamed.path_profiles
    many = PortSpec("d", 1, (0, 1), path_profiles=[(i + 1, 0, (1, 0)) for i in range(12)])
    assert [p[0] for p in many.path_profiles] == [1, 2, 11, 12, 3, 4, 5, 6, 7, 8, 9, 10]

    electrical = PortSpec("e", 1, (0, 1), voltage_path=[])
    assert electrical.classification == "electrical" and electrical.voltage_path.shape == (0, 2)
    for name in ("voltage_path", "current_path", "impedance"):
        with raises_exactly(RuntimeError, f"'{name}' can only be set on electrical port specs."):
            setattr(unnamed, name, [(0, 0)] if name != "impedance" else 50)
    electrical.current_path = [(1, 2)]
    assert electrical.current_path.tolist() == [[1.0, 2.0]]
    with_outline = PortSpec("e", 1, (0, 1), current_path=Rectangle(center=(0, 0), size=(2, 1)))
    assert sorted(map(tuple, with_outline.current_path.tolist())) == [(-1, -0.5), (-1, 0.5), (1, -0.5), (1, 0.5)]
    # The setter takes a point list only: a structure is refused and the path stays as it was.
    with raises_exactly(TypeError, "'current_path' must be a sequence."):
        with_outline.current_path = Rectangle(center=(0, 0), size=(4, 4))
    assert sorted(map(tuple, with_outline.current_path.tolist())) == [(-1, -0.5), (-1, 0.5), (1, -0.5), (1, 0.5)]
    ring = lumora.Polygon([(0, 0), (4, 0), (4, 4), (0, 4)], [[(1, 1), (1, 2), (2, 2), (2, 1)]])
    with raises_exactly(RuntimeError, "Structures used as current paths cannot contain holes."):
        PortSpec("e", 1, (0, 1), current_path=ring)


def test_impedance_follows_the_mode_count():
    spec = PortSpec("e", 1, (0, 1), num_modes=2, impedance=50)
    impedance = spec.impedance
    assert isinstance(impedance, Interpolator) and spec.impedance is impedance
    assert len(impedance.y) == 2 and impedance.x.tolist() == [0.0, 1.0]
    spec.num_modes = 3
    assert len(spec.impedance.y) == 3 and spec.impedance is not impedance and len(impedance.y) == 2
    numpy.testing.assert_array_equal(spec.impedance.y[2], [50, 50])
    with raises_exactly(RuntimeError, "'impedance' interpolator must have a single value or one value per mode."):
        PortSpec("e", 1, (0, 1), num_modes=2, impedance=spec.impedance)
    single = PortSpec("e", 1, (0, 1), impedance=25 + 1j).impedance
    spread = PortSpec("e", 1, (0, 1), num_modes=4, impedance=single)
    assert len(spread.impedance.y) == 4 and spread.impedance is not single
    spread.impedance = None
    assert spread.impedance is None and spread.classification == "electrical"

    # The interpolator itself: sampled data handed out, compared, copied and printed.
    assert str(single) == "Interpolator for 1 value with 2 samples"
    assert repr(single) == ('Interpolator(x=[0, 1], y=[[25+1j, 25+1j]], method="linear", coords="real_imag", '
                            'extrapolation="extrapolate", parameter_names=())')
    assert (single.method, single.coords, single.extrapolation, single.parameter_names) == (
        "linear", "real_imag", "extrapolate", None)
    assert single.y[0].dtype == complex and single == single.copy() and single != spec.impedance
    assert copy.deepcopy(single) == single and single != 5
    # Handed-out interpolators evaluate like constructed ones.
    assert single(0.3).tolist() == [25 + 1j]
    assert spread.impedance is None and PortSpec("e", 1, (0, 1), impedance=single).impedance([0, 2]).shape == (1, 2)


def test_attributes():
    spec = PortSpec("d", 1, (0, 1))
    spec.width = 2
    spec.limits = (3, -3)
    spec.default_radius = 4
    spec.polarization = "tm"
    spec.target_neff = 2.4
    spec.description = "ü"
    spec.added_solver_modes = 2
    spec.path_profiles = {"core": (0.5, 0, (1, 0))}
    assert (spec.width, spec.limits.tolist(), spec.default_radius, spec.polarization, spec.target_neff) == (
        2, [-3, 3], 4, "TM", 2.4)
    assert spec.description == "ü" and spec.path_profiles == {"core": (0.5, 0, (1, 0))}
    spec.target_neff = None
    spec.polarization = None
    assert spec.target_neff is None and spec.polarization == ""
    failures = [
        ("width", 0, ValueError, "Argument 'width' must be positive."),
        ("width", math.nan, ValueError, "Argument 'width' must be positive."),
        ("default_radius", -1, ValueError, "Argument 'default_radius' cannot be negative."),
        ("num_modes", 0, ValueError, "Value out of range."),
        ("added_solver_modes", -1, ValueError, "Value out of range."),
        ("polarization", "x", ValueError, POLARIZATION_MESSAGE),
        ("polarization", 3, ValueError, POLARIZATION_MESSAGE),
        ("path_profiles", None, TypeError, "'path_profiles' cannot be 'None'."),
        ("path_profiles", [(1, 0, (1, 0)), (1, 0)], TypeError, "'path_profiles[1]' must be a sequence of length 3."),
        ("limits", (0, math.nan), ValueError, "'limits' must be finite."),
        ("target_neff", "x", TypeError, None),
    ]
    for name, value, error, message in failures:
        before = getattr(spec, name)
        with (raises_exactly(error, message) if message else pytest.raises(error)):
            setattr(spec, name, value)
        after = getattr(spec, name)
        assert (after == before).all() if isinstance(before, numpy.ndarray) else after == before
    with pytest.raises(AttributeError):
        spec.classification = "electrical"
    with pytest.raises(TypeError):
        del spec.width


def test_symmetry_inversion_and_combination():
    symmetric = PortSpec("d", 2, (0, 1), path_profiles=[(1, 0.5, (1, 0)), (1, -0.5, (1, 0))])
    asymmetric = PortSpec("d", 2, (0, 1), path_profiles=[(1, 0.5, (1, 0))], voltage_path=[(1, 2)])
    assert symmetric.symmetric() and symmetric.inverted() is symmetric
    inverted = asymmetric.inverted()
    assert not asymmetric.symmetric() and inverted is not asymmetric
    assert inverted.path_profiles == [(1, -0.5, (1, 0))] and inverted.voltage_path.tolist() == [[-1, 2]]
    assert inverted.inverted() == asymmetric

    combined = asymmetric.combined_with(symmetric, offset=3)
    assert combined.path_profiles == [(1, 0.5, (1, 0)), (1, 3.5, (1, 0)), (1, 2.5, (1, 0))]
    assert combined.classification == "electrical"
    assert symmetric.combined_with(asymmetric).classification == "optical"
    for method in (symmetric.combined_with, symmetric.profile_matches):
        with raises_exactly(TypeError, "'port_spec' must be a PortSpec instance."):
            method(5)
    with raises_exactly(ValueError, "'offset' must be finite."):
        symmetric.combined_with(symmetric, math.nan)

    split = PortSpec("d", 6, (0, 1), path_profiles=[(2, -2, (1, 0)), (4, 1, (1, 0)), (0.1, 9, (2, 0))])
    whole = PortSpec("d", 6, (0, 2), path_profiles={"w": (6, 0, (1, 0))}, default_radius=3)
    assert split.profile_matches(whole) and whole.profile_matches(split)
    assert not whole.profile_matches(PortSpec("d", 6, (0, 1), path_profiles=[(6, 0, (1, 0))], num_modes=2))


def test_queries_copies_and_comparison():
    spec = PortSpec("d", 2, (1, 1), path_profiles=[(1, 0.5, (1, 0)), (2, -1, (1, 0)), (3, 0, (2, 0))])
    assert spec.path_profile_for((2, 0)) == (3, 0)
    assert spec.path_profile_for("WG_CORE") == (3, 0)
    assert spec.path_profile_for((1, 0)) == ([1, 2], [0.5, -1])
    assert spec.path_profile_for((9, 0)) is None
    assert spec._is_1D()
    copies = [spec.copy(), copy.copy(spec), copy.deepcopy(spec)]
    assert all(c == spec and c is not spec for c in copies)
    assert spec != 3 and not (spec == 3)
    with pytest.raises(TypeError):
        hash(spec)
    other = PortSpec("other description", 2, (1, 1), path_profiles=spec.path_profiles)
    assert other == spec
    other.target_neff = 1e-15
    assert other != spec


def test_paths_of_the_profiles():
    spec = PortSpec("d", 2, (0, 1), path_profiles={"core": (0.5, 0.25, (1, 0)), "clad": (2, 0, (2, 0))})
    paths = spec.get_paths((1, 2))
    assert [layer for layer, _ in paths] == [(2, 0), (1, 0)]
    for (layer, path), width, offset in zip(paths, (2, 0.5), (0, 0.25)):
        assert isinstance(path, lumora.Path)
        path.segment((11, 2))
        assert path.length() == pytest.approx(10)
        assert path.area() == pytest.approx(10 * width)
        assert path.bounds()[0][1] == pytest.approx(2 + offset - width / 2)
    assert len(spec.get_paths(1 + 2j, scale_width=False)) == 2
    with raises_exactly(TypeError, "'origin' cannot be 'None'."):
        spec.get_paths(None)
    with raises_exactly(ValueError, "'origin' must be finite."):
        spec.get_paths((math.nan, 0))


def test_reinitialisation_releases_the_old_core():
    technology = lumora.basic_technology()
    strip = technology._ports["Strip"]
    strip.__init__("new", 1, (0, 1))
    assert technology._ports["Strip"] is not strip
    assert technology._ports["Strip"].description == "Strip waveguide"
    assert strip.description == "new"


def test_target_effective_index():
    technology = lumora.basic_technology()
    strip = technology._ports["Strip"]
    silicon, electrical_silicon = 12.11, 12.3
    assert strip._target_neff([2e14], technology) == pytest.approx(math.sqrt(silicon))
    assert strip._target_neff([2e14, 1e9], technology) == pytest.approx(math.sqrt(electrical_silicon))
    assert PortSpec("d", 1, (0, 1), target_neff=2.2)._target_neff([2e14], 5) == 2.2
    above = PortSpec("d", 1, (100, 101))
    assert above._target_neff([2e14], technology) == pytest.approx(1.0)
    touching = PortSpec("d", 1, (0.22, 0.5))
    assert touching._target_neff([2e14], technology) == pytest.approx(math.sqrt(silicon))
    # No frequencies: the media answer with empty arrays.
    assert touching._target_neff([], technology) == 1.0
    background = lumora.Technology("t", "1", {}, [], {}, orvix.Medium(permittivity=2.25))
    assert above._target_neff([2e14], background) == pytest.approx(1.5)
    with raises_exactly(TypeError, "Argument 'technology' must be a Technology instance or None."):
        above._target_neff([2e14], 5)
    with raises_exactly(TypeError, "'frequencies' cannot be 'None'."):
        above._target_neff(None)
    with raises_exactly(RuntimeError, "Expected real values. 'frequencies[1]' is complex."):
        above._target_neff([1, 2j])

    class Broken(orvix.Medium):
        def eps_diagonal_numerical(self, frequencies):
            raise ValueError("no permittivity")

    broken = lumora.Technology("t", "1", {}, [], {}, Broken())
    with raises_exactly(ValueError, "no permittivity"):
        above._target_neff([2e14], broken)
