"""Polyhedron, Extruded and ConstructiveSolid: construction, attributes, texts, copies, operators, PLY files and
conversion to Orvix structures (with the stand-in)."""

import copy
import os
import subprocess
import sys

import numpy as np
import orvix
import pytest
import trimesh

import lumora
from lumora import Circle, ConstructiveSolid, Extruded, Polygon, Polyhedron, Rectangle
from _assertions import raises_exactly

MEDIUM = orvix.Medium(permittivity=2.0)
OTHER = orvix.Medium(permittivity=3.0)
TETRA_VERTICES = [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)]
TETRA_TRIANGLES = [(0, 2, 1), (0, 1, 3), (0, 3, 2), (1, 2, 3)]
CUBE_TRIANGLES = [(0, 2, 1), (1, 2, 3), (4, 5, 6), (5, 7, 6), (0, 1, 4), (1, 5, 4),
                  (2, 6, 3), (3, 6, 7), (0, 4, 2), (2, 4, 6), (1, 3, 5), (3, 7, 5)]
INVALID = "Make sure the mesh is closed and non-overlapping."


def tetra(medium=MEDIUM, shift=0):
    return Polyhedron(medium, [(x + shift, y, z) for x, y, z in TETRA_VERTICES], TETRA_TRIANGLES)


def cube(size=2, shift=0, medium=MEDIUM):
    vertices = [((i & 1) * size + shift, (i >> 1 & 1) * size, (i >> 2 & 1) * size) for i in range(8)]
    return Polyhedron(medium, vertices, CUBE_TRIANGLES)


def slab(medium=MEDIUM, **kwargs):
    return Extruded(medium, Rectangle((0, 0), (1, 2)), (0, 1), **kwargs)


SOLIDS = [tetra, slab, lambda medium=MEDIUM: ConstructiveSolid(tetra(), [], "+", medium)]


# ---- Polyhedron ----

def test_polyhedron_texts_and_arrays():
    t = tetra()
    assert str(t) == "Polyhedron with 4 vertices and 4 triangles"
    assert repr(t) == ("Polyhedron(vertices=[(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)], triangles=[(0, 2, 1), "
                       f"(0, 1, 3), (0, 3, 2), (1, 2, 3)], medium={MEDIUM!r})")
    assert t.vertices.dtype == np.float64 and t.vertices.shape == (4, 3)
    assert t.triangles.dtype == np.uint64 and t.triangles.tolist() == [list(x) for x in TETRA_TRIANGLES]
    assert t.medium is MEDIUM
    assert Polyhedron(MEDIUM, np.zeros((0, 3)), np.zeros((0, 3), dtype=int)).vertices.shape == (0, 3)


@pytest.mark.parametrize("triangles, closed", [
    ([], True),
    ([(0, 1, 2)], False),
    ([(0, 1, 2), (0, 2, 1)], True),
    (TETRA_TRIANGLES, True),
    ([(0, 1, 2), *TETRA_TRIANGLES[1:]], False),
    ([(0, 2, 99), (0, 99, 3), (0, 3, 2), (99, 2, 3)], True),
    (np.array(TETRA_TRIANGLES, dtype=np.int32), True),
    (np.array(TETRA_TRIANGLES, dtype=np.uint16), True),
])
def test_polyhedron_closed_mesh_table(triangles, closed):
    if closed:
        assert len(Polyhedron(MEDIUM, TETRA_VERTICES, triangles).triangles) == len(triangles)
    else:
        with raises_exactly(RuntimeError, f"Created polyhedron is invalid. {INVALID}"):
            Polyhedron(MEDIUM, TETRA_VERTICES, triangles)


def test_polyhedron_setters_keep_the_new_list():
    t = tetra()
    with raises_exactly(RuntimeError, f"Polyhedron is invalid. {INVALID}"):
        t.triangles = [(0, 1, 2)]
    assert t.triangles.tolist() == [[0, 1, 2]]
    t.triangles = TETRA_TRIANGLES
    # A vertex list of another length is checked by the edge test alone.
    t.vertices = [(0, 0, 0)]
    assert t.vertices.tolist() == [[0, 0, 0]]
    with raises_exactly(RuntimeError, "Error parsing item 'vertices[1]'."):
        t.vertices = [(0, 0, 0), "abc"]
    assert t.vertices.tolist() == [[0, 0, 0]]


@pytest.mark.parametrize("vertices, triangles, error, message", [
    (None, [], TypeError, "'vertices' cannot be 'None'."),
    (5, [], TypeError, "'vertices' must be a sequence."),
    ([(0, 0)], [], RuntimeError, "Error parsing item 'vertices[0]'."),
    ([(0, 0, 0), (0, "x", 0)], [], RuntimeError, "Error parsing item 'vertices[1]'."),
    ([(0, 0, float("nan"))], [], ValueError, "'vertices' must be finite."),
    (np.array([[0, 0, 1e20]]), [], ValueError, "'vertices' is out of range."),
    ([], None, TypeError, "'triangles' cannot be 'None'."),
    ([], 3, TypeError, "'triangles' must be a sequence."),
    ([], [(0, 1, 2), None], RuntimeError, "Error parsing item 'triangles[1]'."),
    ([], [(0, 1)], RuntimeError, "Error parsing item 'triangles[0]'."),
    ([], [(0, 1, -2)], RuntimeError, "Error parsing item 'triangles[0]'."),
    ([], [(0, 1, 2.5)], RuntimeError, "Error parsing item 'triangles[0]'."),
    ([], np.array([[0, 1, 2], [0, -2, 1]]), RuntimeError, "Error parsing item 'triangles[1]'."),
])
def test_polyhedron_parsing_messages(vertices, triangles, error, message):
    with raises_exactly(error, message):
        Polyhedron(MEDIUM, vertices, triangles)


def test_polyhedron_coordinates_round_half_away_from_zero():
    p = Polyhedron(MEDIUM, [(0.0000049, 0.000005, -0.000005)], [])
    assert p.vertices.tolist() == [[0, 1e-5, -1e-5]]


# ---- Shared protocol ----

@pytest.mark.parametrize("make", SOLIDS)
def test_medium_attribute_and_copies(make):
    solid = make()
    marker = object()
    solid.medium = marker
    assert solid.medium is marker
    solid.medium = MEDIUM
    for duplicate in (solid.copy(), copy.copy(solid), copy.deepcopy(solid, {"ignored": 1})):
        assert type(duplicate) is type(solid) and duplicate is not solid
        assert repr(duplicate) == repr(solid) and duplicate.medium is MEDIUM
    # Constructive solids compare their members by identity, which a deep copy replaces.
    assert copy.copy(solid) == solid
    assert (copy.deepcopy(solid) == solid) == (not isinstance(solid, ConstructiveSolid))
    del solid.medium
    with raises_exactly(RuntimeError, "Missing base model."):
        solid.medium
    # Without a medium, texts say None, comparisons and copies still work, conversion refuses.
    assert repr(solid).endswith("medium=None)")
    assert solid == copy.copy(solid) and solid != make()
    if not isinstance(solid, Extruded):
        with raises_exactly(RuntimeError, "Missing base model."):
            solid.to_orvix()
    with pytest.raises(TypeError):
        hash(solid)


@pytest.mark.parametrize("make", SOLIDS)
def test_comparisons_with_other_objects(make):
    solid = make()
    assert solid != 3 and solid != tetra(shift=5) and not (solid == "x")
    with pytest.raises(TypeError):
        solid < make()


# ---- Extruded ----

def test_extruded_arguments():
    e = Extruded(MEDIUM, Rectangle((0, 0), (1, 2)), (1, -1), axis="Y")
    assert e.limits.tolist() == [-1, 1] and e.dilations.tolist() == [0, 0] and e.axis == "y"
    e = Extruded(MEDIUM, Circle(1), 2 + 3j, dilations=None)
    assert e.limits.tolist() == [2, 3] and e.dilations.tolist() == [0, 0] and e.axis == "z"
    face = Polygon([(0, 0), (1, 0), (0, 1)])
    e = Extruded(MEDIUM, face, [0, 1], (0.1, -0.2), "x")
    assert e.face is face and e.dilations.tolist() == [0.1, -0.2]


@pytest.mark.parametrize("kwargs, error, message", [
    ({"limits": None, "axis": "xy"}, ValueError, "Argument 'axis' must be one of 'x', 'y', or 'z'."),
    ({"limits": None}, TypeError, "'limits' cannot be 'None'."),
    ({"limits": (1, 2, 3)}, TypeError, "'limits' must be a sequence of 2 numbers."),
    ({"limits": ("a", 1)}, RuntimeError, "Error parsing item 'limits[0]'."),
    ({"dilations": [1]}, TypeError, "'dilations' must be a sequence of 2 numbers."),
    ({"face": "square", "dilations": [1]}, TypeError, "'dilations' must be a sequence of 2 numbers."),
    ({"face": "square"}, TypeError, "Argument 'face' must be a Rectangle, Circle, Polygon or Path instance."),
])
def test_extruded_argument_errors_in_order(kwargs, error, message):
    arguments = {"medium": MEDIUM, "face": Rectangle((0, 0), (1, 1)), "limits": (0, 1), **kwargs}
    with raises_exactly(error, message):
        Extruded(**arguments)


@pytest.mark.parametrize("name, value, error, message", [
    ("dilations", None, TypeError, "'dilations' cannot be 'None'."),
    ("limits", ("a", 0), RuntimeError, "Error parsing item 'limits[0]'."),
    ("axis", "w", ValueError, "Argument 'axis' must be one of 'x', 'y', or 'z'."),
    ("axis", 1, TypeError, None),
    ("face", Polyhedron(MEDIUM, [], []), TypeError,
     "Argument 'face' must be a Rectangle, Circle, Polygon or Path instance."),
])
def test_extruded_failed_setters_keep_the_value(name, value, error, message):
    e = Extruded(MEDIUM, Rectangle((0, 0), (1, 1)), (0, 1), (0.5, 0.25), "x")
    before = e.copy()
    with pytest.raises(error) as raised:
        setattr(e, name, value)
    if message:
        assert str(raised.value) == message
    assert e == before
    with pytest.raises(TypeError):
        delattr(e, "limits")


def test_extruded_setters_and_equality():
    e = slab()
    f = slab()
    assert e == f and e.face is not f.face
    e.limits = (3, -3)
    assert e.limits.tolist() == [-3, 3]
    e.limits = (0, 1)
    e.axis = "X"
    assert e.axis == "x" and e != f
    e.axis = "z"
    circle = Circle(1)
    e.face = circle
    assert e.face is circle and e != f
    deep = e.copy(True)
    assert deep == e and deep.face is not circle and e.copy().face is circle


def test_extruded_texts():
    e = Extruded(MEDIUM, Rectangle((0, 0), (1, 2)), (-0.5, 0.5), axis="x")
    assert repr(e) == (f"Extruded(face={Rectangle((0, 0), (1, 2))!r}, limits=(-0.5, 0.5), dilations=(0, 0), "
                       f"axis=x, medium={MEDIUM!r})")
    assert str(e) == f"Extruded {Rectangle((0, 0), (1, 2))}, with x between -0.5 and 0.5"


# ---- ConstructiveSolid ----

def test_constructive_solid_operators():
    s1, s2, s3 = tetra(), cube(medium=OTHER), slab()
    total = sum([s1, s2, s3])
    assert type(total) is ConstructiveSolid and total.operation == "+"
    assert [id(x) for x in total.operand1] == [id(s1), id(s2), id(s3)] and total.operand2 == []
    assert total.medium is MEDIUM
    for result in (s1 + 0, 0 + s1, False + s1, s1 + s1, s1 * s1):
        assert result is s1
    assert s1 - s1 is None and s1 ^ s1 is None
    difference = (s1 + s2) - s1
    assert difference.operation == "-"
    assert [x is s2 for x in difference.operand1] == [True] and [x is s1 for x in difference.operand2] == [True]
    assert s1 - (s1 + s2) is None
    assert ((s1 - s2) + s3).operand1[0] == s1 - s2
    assert (s2 * s1).medium is OTHER
    product = (s1 + s2) * (s2 + s1)
    assert product.operation == "+" and {id(x) for x in product.operand1} == {id(s1), id(s2)}
    assert (s1 + s2) ^ (s2 + s1) is None
    for bad in (1, 0.0, "a", None):
        with raises_exactly(RuntimeError, "Operation can only be performed between 3D structures."):
            s1 + bad
        with raises_exactly(RuntimeError, "Operation can only be performed between 3D structures."):
            bad - s1


@pytest.mark.parametrize("operand1, operand2, operation, error, message", [
    ([], [], "+", ValueError, "ConstructiveSolid requires at least 1 operand."),
    ([], [], "*", ValueError, "ConstructiveSolid requires at least 1 operand."),
    (tetra(), [], "++", ValueError, "Argument 'operation' must be one of '+', '*', '-', or '^'."),
    (tetra(), [], "", ValueError, "Argument 'operation' must be one of '+', '*', '-', or '^'."),
    (3, [], "/", ValueError, "Argument 'operation' must be one of '+', '*', '-', or '^'."),
    (3, [], "+", TypeError, "Argument 'operand1' must be either a 3D structure or an iterable of those."),
    (tetra(), "ab", "+", TypeError, "All items in 'operand2' must be 3D structures."),
    ([tetra(), Rectangle((0, 0), (1, 1))], [], "+", TypeError, "All items in 'operand1' must be 3D structures."),
])
def test_constructive_solid_constructor_messages(operand1, operand2, operation, error, message):
    with raises_exactly(error, message):
        ConstructiveSolid(operand1, operand2, operation)


def test_constructive_solid_attributes():
    a, b = tetra(medium=OTHER), cube()
    solid = ConstructiveSolid((x for x in [a]), b, "-")
    assert solid.medium is OTHER
    assert ConstructiveSolid(a, b, "-", MEDIUM).medium is MEDIUM
    assert ConstructiveSolid([], [b, a], "^").medium is MEDIUM
    assert str(solid) == "ConstructiveSolid from 1 - 1 operands"
    assert repr(solid) == f"ConstructiveSolid(operation='-', operand1=[{a!r}], operand2=[{b!r}], medium={OTHER!r})"
    solid.operation = "*"
    for bad in ("", "**", 1):
        with raises_exactly(ValueError, "Argument 'operation' must be one of '+', '*', '-', or '^'."):
            solid.operation = bad
    assert solid.operation == "*"
    solid.operand2 = []
    assert solid.operand2 == []
    with raises_exactly(TypeError, "All items in 'operand1' must be 3D structures."):
        solid.operand1 = [a, 1]
    assert solid.operand1[0] is a
    # A solid that held itself could never be walked to its end.
    outer = solid + b
    with raises_exactly(ValueError, "A ConstructiveSolid cannot contain itself."):
        solid.operand1 = [outer]
    with raises_exactly(TypeError, "Attribute 'operation' cannot be deleted."):
        del solid.operation


def test_constructive_solid_equality_and_deep_copy():
    a, b = tetra(), cube()
    assert ConstructiveSolid(a, b, "-") == ConstructiveSolid([a], [b], "-", orvix.Medium(permittivity=2.0))
    assert ConstructiveSolid(a, b, "-") != ConstructiveSolid(a.copy(), b, "-")
    inner = a + b
    solid = ConstructiveSolid([inner], [a], "-")
    deep = solid.copy(True)
    assert deep.operand1[0] is not inner and deep.operand2[0] is not a
    assert deep.operand1[0].operand1[0] is deep.operand2[0]
    shallow = copy.copy(solid)
    assert shallow.operand1[0] is inner and shallow == solid


# ---- Conversion ----

def test_polyhedron_to_orvix():
    structure = tetra().to_orvix()
    assert isinstance(structure, orvix.Structure) and structure.medium is MEDIUM
    assert isinstance(structure.geometry, orvix.TriangleMesh)
    expected = trimesh.Trimesh(np.array(TETRA_VERTICES, dtype=float), np.array(TETRA_TRIANGLES)).triangles
    assert np.array_equal(structure.geometry.triangles, expected)


def test_polyhedron_with_a_zero_area_face_converts():
    # A tetrahedron and a flat face of three points on a line, with its reverse: closed, but of zero area.
    vertices = [*TETRA_VERTICES, (2, 0, 0), (3, 0, 0), (4, 0, 0)]
    solid = Polyhedron(MEDIUM, vertices, [*TETRA_TRIANGLES, (4, 5, 6), (4, 6, 5)])
    with pytest.raises(ValueError):
        orvix.TriangleMesh.from_triangles(trimesh.Trimesh(solid.vertices, solid.triangles).triangles)
    geometry = solid.to_orvix().geometry
    assert isinstance(geometry, orvix.TriangleMesh)
    assert np.array_equal(geometry.triangles, tetra().to_orvix().geometry.triangles)


def test_polyhedron_index_beyond_the_vertices_fails_in_conversion():
    solid = Polyhedron(MEDIUM, TETRA_VERTICES, [(0, 2, 99), (0, 99, 3), (0, 3, 2), (99, 2, 3)])
    assert "99" in repr(solid)
    with pytest.raises(Exception):
        solid.to_orvix()


def test_constructive_solid_to_orvix():
    a, b = tetra(), cube(shift=0.5)
    mesh_a = a.to_orvix().geometry
    mesh_b = b.to_orvix().geometry
    cases = [
        (a - b, orvix.ClipOperation(operation="difference", geometry_a=mesh_a, geometry_b=mesh_b)),
        (a ^ b, orvix.ClipOperation(operation="symmetric_difference", geometry_a=mesh_a, geometry_b=mesh_b)),
        (a * b, orvix.ClipOperation(operation="intersection", geometry_a=mesh_a, geometry_b=mesh_b)),
        (a + b, orvix.GeometryGroup(geometries=[mesh_a, mesh_b])),
        (ConstructiveSolid(a, [], "+"), mesh_a),
        (ConstructiveSolid(a, [], "-"), mesh_a),
        (ConstructiveSolid([], b, "^"), mesh_b),
    ]
    for solid, geometry in cases:
        structure = solid.to_orvix()
        assert structure == orvix.Structure(geometry=geometry, medium=MEDIUM), solid


@pytest.mark.parametrize("solid", [
    tetra() * tetra(shift=10),
    ConstructiveSolid(tetra(), [], "*"),
    ConstructiveSolid([], tetra(), "-"),
])
def test_empty_constructive_solids_do_not_convert(solid):
    with raises_exactly(RuntimeError, "Empty ConstructiveSolid cannot be converted to a Orvix geometry."):
        solid.to_orvix()


# ---- PLY ----

def test_write_ply(tmp_path):
    path = tmp_path / "tetra.ply"
    t = tetra()
    assert t.write_ply(path) is t
    data = path.read_bytes()
    assert b"\r" not in data
    lines = data.decode().split("\n")
    assert lines[:9] == ["ply", "format ascii 1.0", "element vertex 4", "property float x", "property float y",
                         "property float z", "element face 4", "property list uchar int vertex_indices",
                         "end_header"]
    assert lines[10] == "1 0 0" and lines[13] == "3 0 2 1"
    assert all(line.startswith("3 ") for line in lines[13:17])
    Polyhedron(MEDIUM, [(0.5, 0.00001, 1234567)], []).write_ply(str(path))
    assert path.read_text().split("\n")[9] == "0.5 1e-05 1.23457e+06"
    with raises_exactly(RuntimeError, f"Error writing '{tmp_path}'."):
        t.write_ply(tmp_path)


def test_ply_cube_reads_back_watertight(tmp_path):
    path = tmp_path / "cube.ply"
    cube().write_ply(path)
    mesh = trimesh.load(path)
    assert mesh.is_watertight and mesh.volume == pytest.approx(8)


def test_ply_default_name(tmp_path):
    script = ("import os, re, lumora, orvix; os.chdir(os.environ['TARGET']); "
              "lumora.Polyhedron(orvix.Medium(), [], []).write_ply(''); "
              "print(os.listdir('.'))")
    environment = dict(os.environ, TARGET=str(tmp_path), PYTHONPATH=os.pathsep.join(sys.path))
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=environment,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    names = os.listdir(tmp_path)
    assert len(names) == 1
    assert names[0].startswith("polyhedron_") and names[0].endswith(".ply") and len(names[0]) == 31
    assert all(c in "0123456789ABCDEF" for c in names[0][11:27])


def solids_to_store():
    a, b = tetra(), slab(dilations=(0.1, 0))
    return [a, b, (a + b) - cube()]


def test_solids_round_trip_through_streams(tmp_path):
    solids = solids_to_store()
    path = tmp_path / "solids.lmx"
    lumora.write_lmx(path, *solids)
    back = lumora.load_full_lmx(path)
    assert [repr(x) for x in back] == [repr(x) for x in solids]
    assert back[2].operand1[0] is back[0]


def test_solids_round_trip_through_the_store():
    solids = solids_to_store()
    _, document = lumora.extension._export(*solids)
    back, _ = lumora.extension._import(byte_repr=document)
    assert [repr(x) for x in back] == [repr(x) for x in solids]
