"""Solids, pole-residue matrices and time-domain models in files of stream format versions 1 to 6, read back
as the objects made in Python. Every file is built byte by byte (_lmx6.py)."""

import numpy
import orvix
import pytest
import trimesh

import lumora
from lumora import (ConstructiveSolid, Extruded, LmxStream, PoleResidueMatrix, Polyhedron, Rectangle,
                    TimeDomainModel, TimeSeries, load_lmx)
from lumora.extension import _lmx6_from_bytes

from _assertions import raises_exactly
import _lmx6 as v6
from _lmx6 import File

UM = 100000  # database units per micrometre
MEDIUM = orvix.Medium(permittivity=2.0)
CUBE_VERTICES = [((i & 1) * 4, (i >> 1 & 1) * 4, (i >> 2 & 1) * 4) for i in range(8)]
CUBE_TRIANGLES = [(0, 2, 1), (1, 2, 3), (4, 5, 6), (5, 7, 6), (0, 1, 4), (1, 5, 4),
                  (2, 6, 3), (3, 6, 7), (0, 4, 2), (2, 4, 6), (1, 3, 5), (3, 7, 5)]
DT = 1e-12
SCALING = 2 * numpy.pi
POLES = [-2e11, -5e10 + 3e11j, -5e10 - 3e11j]
RESIDUES = {("A", "B"): [4e10, 1e10 - 2e10j, 1e10 + 2e10j, 0.1], ("B", "A"): [3e10, 0, 0, -0.2j]}
DELAYS = {("A", "B"): 2.5 * DT, ("B", "A"): 3 * DT}
INPUT_ERROR = "File input error."


class Fitted(lumora.Model):
    """A registered model class whose version-6 payload holds nothing."""

    @classmethod
    def _from_lmx6_bytes(cls, data):
        return cls()


@pytest.fixture(autouse=True)
def keep_config():
    grid, tolerance = lumora.config.grid, lumora.config.tolerance
    lumora.register_model_class(Fitted)
    yield
    lumora.config.grid, lumora.config.tolerance = grid, tolerance
    lumora.extension._model_registry.pop("Fitted", None)


def expected_objects():
    cube = Polyhedron(MEDIUM, CUBE_VERTICES, CUBE_TRIANGLES)
    slab = Extruded(MEDIUM, Rectangle(center=(2, 2), size=(2, 2)), (1, 3))
    matrix = PoleResidueMatrix(POLES, RESIDUES, frequency_scaling=SCALING, delays=DELAYS)
    return {"polyhedron": cube, "extruded": slab, "solid": ConstructiveSolid(cube, slab, "-", MEDIUM),
            "matrix": matrix, "model": TimeDomainModel(matrix, DT)}


def records(f):
    """The records of expected_objects(); the offsets by key."""
    medium = v6.f_medium(f)
    face = f.add(8, v6.rectangle((2 * UM, 2 * UM), (2 * UM, 2 * UM)))
    at = {"polyhedron": f.add(9, v6.polyhedron(medium, [tuple(UM * c for c in v) for v in CUBE_VERTICES],
                                               CUBE_TRIANGLES)),
          "extruded": f.add(9, v6.extruded(medium, face, (UM, 3 * UM)))}
    at["solid"] = f.add(9, v6.constructive_solid(medium, [at["polyhedron"]], [at["extruded"]], operation=2))
    at["matrix"] = f.add(16, v6.pole_residue_matrix(POLES, list(RESIDUES.items()), list(DELAYS.items()),
                                                    ports=[("A", None), ("B", None)], scaling=SCALING))
    at["model"] = f.add(19, v6.time_domain_model(at["matrix"], DT))
    at["medium"] = medium
    return at


def values(at, keys):
    return v6.v_dict([(v6.v_text(k), v6.v_object(9 if k in ("polyhedron", "extruded", "solid") else
                                                 16 if k == "matrix" else 19, at[k])) for k in keys])


def holding_file():
    """Component "C": the three solids in its keyword arguments, the matrix and the model in those of its
    model "m"; the explicit technology holds all five under "" (a byte image of a Python value)."""
    f = File()
    at = records(f)
    solids, fitted = ["polyhedron", "extruded", "solid"], ["matrix", "model"]
    model = f.add(1, v6.model("Fitted", b"", parametric=(v6.v_none(), values(at, fitted), v6.v_none())))
    everything = v6.v_dict([(v6.v_text(""), values(at, solids + fitted))])
    tech = f.add(3, v6.technology(parametric=(v6.v_none(), everything, v6.v_none())))
    comp = f.add(13, v6.component("C", tech, models=[("m", model)],
                                  parametric=(v6.v_none(), values(at, solids), v6.v_none())))
    return f.image(components=[(comp, 1, "C")], technologies=[(tech, 1, "T", "1")])


def from_component(component):
    return {**component.parametric_kwargs, **component.models["m"].parametric_kwargs}


LOADERS = {
    "load_lmx": lambda path: from_component(load_lmx(path)["components"][0]),
    "LmxStream": lambda path: from_component(LmxStream(path).load_component("C")[0]),
    "_lmx6_from_bytes": lambda path: _lmx6_from_bytes(path.read_bytes()),
}


def mesh(solid):
    """A trimesh of a polyhedron, an extruded convex face, or a difference whose second operand lies inside the
    first (the inner mesh inverted, so that the volumes subtract)."""
    if isinstance(solid, Polyhedron):
        return trimesh.Trimesh(solid.vertices, solid.triangles.astype(numpy.int64))
    if isinstance(solid, Extruded):
        # A convex face, triangulated as a fan.
        low, high = solid.limits
        outline = solid.face.to_polygon().vertices
        fan = [(0, k, k + 1) for k in range(1, len(outline) - 1)]
        prism = trimesh.creation.extrude_triangulation(outline, fan, high - low)
        prism.apply_translation((0, 0, low))
        return prism
    assert solid.operation == "-" and len(solid.operand1) == len(solid.operand2) == 1
    inner = mesh(solid.operand2[0])
    inner.invert()
    return trimesh.util.concatenate([mesh(solid.operand1[0]), inner])


@pytest.mark.parametrize("loader", LOADERS)
def test_read_back_as_made_in_python(tmp_path, loader):
    path = tmp_path / "held.lmx"
    path.write_bytes(holding_file())
    got = LOADERS[loader](path)
    want = expected_objects()
    assert sorted(got) == sorted(want)
    for key in ("polyhedron", "extruded", "solid", "matrix", "model"):
        assert type(got[key]) is type(want[key]), key
        if key != "solid":
            assert got[key] == want[key], key
    # Constructive solids compare their operands by identity: here member by member.
    solid, made = got["solid"], want["solid"]
    assert (solid.operation, solid.medium) == (made.operation, made.medium)
    assert [len(solid.operand1), len(solid.operand2)] == [1, 1]
    assert solid.operand1[0] == made.operand1[0] and solid.operand2[0] == made.operand2[0]
    # Records referred to twice are one object.
    assert got["solid"].operand1[0] is got["polyhedron"] and got["solid"].operand2[0] is got["extruded"]
    assert got["model"].pole_residue_matrix is got["matrix"]

    cube, slab = got["polyhedron"], got["extruded"]
    assert numpy.array_equal(cube.vertices, numpy.array(CUBE_VERTICES, dtype=float))
    assert cube.triangles.tolist() == [list(t) for t in CUBE_TRIANGLES]
    assert (tuple(slab.limits), tuple(slab.dilations), slab.axis) == ((1, 3), (0, 0), "z")
    assert cube.medium == MEDIUM
    for key, volume in (("polyhedron", 64), ("extruded", 8), ("solid", 56)):
        assert mesh(got[key]).volume == pytest.approx(volume, rel=1e-12), key
        assert mesh(want[key]).volume == pytest.approx(volume, rel=1e-12), key

    matrix = got["matrix"]
    assert matrix.delays == DELAYS and matrix.frequency_scaling == SCALING
    frequencies = [1e9, 4.7e10, 2e11]
    response, expected = matrix(frequencies), want["matrix"](frequencies)
    for key, residues in RESIDUES.items():
        assert numpy.array_equal(response.elements[key], expected.elements[key])
        s = -1j * SCALING * numpy.array(frequencies)
        formula = residues[-1] + sum(r / (s - p) for r, p in zip(residues, POLES))
        formula = formula * numpy.exp(2j * numpy.pi * numpy.array(frequencies) * DELAYS[key])
        assert numpy.allclose(response.elements[key], formula, rtol=1e-12, atol=0)

    model = got["model"]
    assert model.time_step == DT and model.keys == want["model"].keys == ("A", "B")
    step = TimeSeries({"A": numpy.ones(400), "B": numpy.zeros(400)}, DT)
    out, reference = model.step(step, show_progress=False), want["model"].step(step, show_progress=False)
    assert numpy.array_equal(out["B"], reference["B"]) and numpy.array_equal(out["A"], reference["A"])
    # The delay of 2.5 steps holds the response back; then it settles to the response at zero frequency.
    assert out["B"][0] == 0 and abs(out["B"][3]) > 0
    assert out["B"][-1] == pytest.approx(want["matrix"]([0.0]).elements[("A", "B")][0], rel=1e-6)


def add_chain(f, offsets):
    """Constructive solids, the k-th with the record at offsets[k + 1] (the last with offsets[0]) as operand;
    their offsets."""
    medium = v6.f_medium(f)
    return [f.add(9, v6.constructive_solid(medium, [offsets[(k + 1) % len(offsets)]])) for k in range(len(offsets))]


def settled(make, start):
    """make(guess) -> (result, actual) iterated until the guessed offsets are the actual ones."""
    guess = start
    for _ in range(5):
        result, actual = make(guess)
        if actual == guess:
            return result
        guess = actual
    raise AssertionError("offsets do not settle")


@pytest.mark.parametrize("length", [1, 3])
def test_self_referencing_constructive_solid(length):
    offsets = settled(lambda guess: (guess, add_chain(File(), guess)), [0] * length)

    def records(f):
        add_chain(f, offsets)
        return v6.v_object(9, offsets[0])
    image = v6.value_image(records=records)
    with raises_exactly(RuntimeError,
                        f"Structure3D at 0x{offsets[0]:x} is self-referencing: invalid or corrupted file."):
        _lmx6_from_bytes(image)


@pytest.mark.parametrize("medium_type, message", [
    (2, "Unexpected structure3d type: invalid or currupted file."),
    # The medium is resolved first: without one, the kind is not looked at.
    (8, "Unexpected object type: invalid or corrupted file."),
])
def test_unknown_solid_kind(medium_type, message):
    def records(f):
        medium = v6.f_medium(f) if medium_type == 2 else f.add(8, v6.rectangle((0, 0), (UM, UM)))
        return v6.v_object(9, f.add(9, bytes([3]) + v6.u(medium) + v6.properties()))
    with raises_exactly(RuntimeError, message):
        _lmx6_from_bytes(v6.value_image(records=records))


def difference_body(f):
    at = records(f)
    return v6.constructive_solid(at["medium"], [at["polyhedron"]], [at["extruded"]], operation=2)


# Type number and body of each kind; the body adds the records it refers to.
TRUNCATED = {
    "polyhedron": (9, lambda f: v6.polyhedron(v6.f_medium(f), [tuple(UM * c for c in v) for v in CUBE_VERTICES],
                                              CUBE_TRIANGLES)),
    "extruded": (9, lambda f: v6.extruded(v6.f_medium(f), f.add(8, v6.rectangle((0, 0), (UM, UM))), (0, UM), (1, 2))),
    "solid": (9, difference_body),
    "matrix": (16, lambda f: v6.pole_residue_matrix(POLES, list(RESIDUES.items()), list(DELAYS.items()))),
    "model": (19, lambda f: v6.time_domain_model(records(f)["matrix"], DT)),
}


def ending_with(type_number, make_body):
    """Component "C" whose keyword arguments hold a record cut in the middle, the last bytes of the file
    (after the file tables); the records it refers to come first."""
    def make(at):
        f = File()
        body = make_body(f)
        body = body[:len(body) // 2]
        tech = f.add(3, v6.technology())
        kwargs = v6.v_dict([(v6.v_text("x"), v6.v_object(type_number, at))])
        comp = f.add(13, v6.component("C", tech, parametric=(v6.v_none(), kwargs, v6.v_none())))
        image = f.image(components=[(comp, 1, "C")], technologies=[(tech, 1, "T", "1")], size_delta=1 + len(body))
        return image + bytes([type_number]) + body, len(image)
    return settled(make, 0)


@pytest.mark.parametrize("kind", TRUNCATED)
def test_truncated_record_loads_nothing(tmp_path, kind):
    path = tmp_path / "cut.lmx"
    path.write_bytes(ending_with(*TRUNCATED[kind]))
    with raises_exactly(RuntimeError, INPUT_ERROR):
        load_lmx(path)
    stream = LmxStream(path)
    # The failure is kept: a second load fails alike and reads nothing new.
    for _ in range(2):
        with raises_exactly(RuntimeError, INPUT_ERROR):
            stream.load_component()
