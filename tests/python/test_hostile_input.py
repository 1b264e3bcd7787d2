"""Inputs of a hostile caller: containers that change while they are converted, coordinates at the ends of
the range, outlines too large to build, complex points and malformed values. None may crash or hang the
interpreter or give a wrong result silently. Cases that used to crash run in a fresh interpreter."""

import subprocess
import sys
import textwrap
import warnings

import numpy
import pytest

import lumora

LIMIT = 9.2e13  # about the end of the coordinate range, in user units


def run_isolated(code, timeout=60):
    """Runs the code in a fresh interpreter, so that a crash fails this test only; returns its output."""
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=timeout
    )
    assert result.returncode == 0, result.stderr[-3000:]
    return result.stdout.strip()


SHRINKING = """
import lumora
class Shrink:
    # A number whose conversion empties the container that holds it.
    def __init__(self, owner):
        self.owner = owner
    def __float__(self):
        self.owner.clear()
        return 1.5
    __index__ = lambda self: int(self.__float__())
    def __len__(self):
        self.owner.clear()
        return 2
    def __getitem__(self, index):
        return [1.5, 1.5][index]
numbers = [1.0] * 20
numbers.insert(1, Shrink(numbers))
points = [(i + 1.0, i * i + 1.0) for i in range(20)]
points.insert(1, (Shrink(points), 1.2))
"""


@pytest.mark.parametrize(
    "call, expected",
    [
        ("lumora.snap_to_grid(numbers).shape", "(21,)"),
        ("lumora.grid_floor(numbers).shape", "(21,)"),
        ("lumora.grid_ceil(numbers).shape", "(21,)"),
        ("lumora.snap_to_grid(points).shape", "(21, 2)"),
        ("lumora.Polygon(points).vertices.shape", "(21, 2)"),
        ("lumora.Polygon([(0, 0), (500, 0), (500, 500), (0, 500)], [points]).holes[0].shape", "(21, 2)"),
        ("setattr(p := lumora.Polygon([(0, 0), (1, 0), (1, 1)]), 'vertices', points) or p.vertices.shape",
         "(21, 2)"),
        ("len(lumora.extension._pack_rectangles(points, 'blsf', (900, 900), 1.0, 1.2, False, False))", "21"),
        ("lumora.extension._triangulate(numbers, [21]) is None", "ValueError"),
        ("lumora.extension._triangulate(points, [21]) is None", "ValueError"),
        ("len(lumora.Properties(a=numbers).a)", "21"),
        ("(p := lumora.Properties()).__setitem__('a', numbers) or len(p.a)", "21"),
        ("len(lumora.Properties(a=[numbers] + [[1, 2]] * 20).a)", "21"),
    ],
)
def test_containers_emptied_during_conversion(call, expected):
    code = SHRINKING + f"try:\n    print({call})\nexcept Exception as error:\n    print(type(error).__name__)"
    assert run_isolated(code) == expected


def test_holes_emptied_during_conversion():
    code = SHRINKING + """
holes = [[(i, -1), (i + 0.5, -1), (i + 0.5, -0.5)] for i in range(5)]
holes.insert(1, [(Shrink(holes), 1), (2, 1), (2, 1.5)])
print(len(lumora.Polygon([(-9, -9), (9, -9), (9, 9)], holes=holes).holes))
"""
    assert run_isolated(code) == "6"


CHANGED_BY_A_FINALIZER = """
import gc
import lumora
import orvix
def during(change, read):
    # A garbage cycle whose finalizer changes the object; a collection on every allocation runs it in the middle
    # of the read.
    class Change:
        def __del__(self):
            change()
    def arm():
        cycle = Change()
        cycle.self = cycle
    arm()
    gc.set_threshold(1)
    try:
        return read()
    finally:
        gc.set_threshold(700)
unnamed = [(1, 0, (i, 0)) for i in range(5000)]
named = {f"p{i}": (1, 0, (i, 0)) for i in range(5000)}
spec = lumora.PortSpec("d", 2, (0, 1), path_profiles=unnamed)
named_spec = lumora.PortSpec("d", 2, (0, 1), path_profiles=named)
medium = orvix.Medium(permittivity=2)
fiber = lumora.FiberPort((0, 0, 1), (0, 0, -1), (10, 10), (-1, 1), [(lumora.Circle(1 + i), medium) for i in range(50)])
"""


@pytest.mark.parametrize(
    "change, read, expected",
    [
        ("setattr(spec, 'path_profiles', unnamed * 2)", "len(spec.path_profiles)", "5000"),
        ("setattr(spec, 'path_profiles', unnamed * 2)", "len(spec.path_profiles_list())", "5000"),
        ("setattr(spec, 'path_profiles', unnamed * 2)", "len(spec.get_paths((0, 0)))", "5000"),
        ("setattr(named_spec, 'path_profiles', {k + 'x': v for k, v in named.items()})",
         "sorted(named_spec.path_profiles) == sorted(named)", "True"),
        ("setattr(fiber, 'cross_section', [(lumora.Circle(2), medium)] * 80)", "len(fiber.cross_section)", "50"),
        ("setattr(fiber, 'cross_section', [(lumora.Circle(2), medium)] * 80)", "len(fiber.to_orvix_structures())",
         "50"),
    ],
)
def test_core_containers_changed_while_converted(change, read, expected):
    code = CHANGED_BY_A_FINALIZER + f"print(during(lambda: {change}, lambda: {read}))"
    assert run_isolated(code) == expected


def state(structure):
    if isinstance(structure, lumora.Path):
        return structure.spine().tolist(), repr(structure)
    if isinstance(structure, lumora.Label):
        return structure.origin.tolist(), structure.rotation, structure.scaling, structure.x_reflection
    if isinstance(structure, lumora.Polygon):
        return structure.vertices.tolist(), [h.tolist() for h in structure.holes]
    return repr(structure)


@pytest.mark.parametrize(
    "make, change",
    [
        (lambda: lumora.Rectangle((9.0e13, 0), (9.1e13, 1)), lambda r: r.translate((5e12, 0))),
        (lambda: lumora.Rectangle((-1, -1), (9.1e13, 1)), lambda r: r.scale(2)),
        (lambda: lumora.Rectangle((8e13, 8e13), (9.1e13, 9.1e13)), lambda r: r.rotate(45)),
        (lambda: lumora.Rectangle((8e13, 8e13), (9.1e13, 9.1e13)), lambda r: r.rotate(90, (-9e13, 0))),
        (lambda: lumora.Rectangle((0, 0), (9.1e13, 1)), lambda r: r.transform((3e13, 0), 0, 1.5)),
        (lambda: lumora.Rectangle((0, 0), (9e13, 1)), lambda r: r.mirror((1, 1), (-9e13, 0))),
        (lambda: lumora.Rectangle((0, 0), (9e13, 1)), lambda r: setattr(r, "x_min", 5e12)),
        (lambda: lumora.Rectangle((0, 0), (9e13, 1)), lambda r: setattr(r, "x_mid", 5e13)),
        (lambda: lumora.Rectangle((0, 0), (9e13, 1)), lambda r: setattr(r, "size", (9e13, 9.2e13))),
        (lambda: lumora.Rectangle((8.89e13, 0), (9.19e13, 3e12)), lambda r: setattr(r, "rotation", 45)),
        (lambda: lumora.Circle(1, center=(9.19e13, 0)), lambda c: c.translate((4e11, 0))),
        (lambda: lumora.Circle(1, center=(9.19e13, 0)), lambda c: setattr(c, "radius", 9e11)),
        (lambda: lumora.Circle(1, center=(9.19e13, 0)), lambda c: setattr(c, "center", (9.2e13, 0))),
        (lambda: lumora.Circle(4e13), lambda c: c.scale(3)),
        (lambda: lumora.Circle(4e13, center=(1, 1)), lambda c: c.transform(scaling=2.5)),
        (lambda: lumora.Circle(4e13), lambda c: setattr(c, "x_mid", 6e13)),
        (lambda: lumora.Polygon([(0, 0), (9e13, 0), (0, 1)]), lambda p: setattr(p, "x_max", -9.1e13)),
        (lambda: lumora.Polygon([(0, 0), (9e13, 0), (0, 1)]), lambda p: setattr(p, "x_mid", -9.1e13)),
        (lambda: lumora.Polygon([(0, 0), (9e13, 0), (0, 1)]), lambda p: p.rotate(180, (-9e13, 0))),
        (lambda: lumora.Polygon([(0, 0), (9e13, 0), (0, 1)]), lambda p: p.scale(-2, (1e13, 0))),
        (lambda: lumora.Polygon([(0, 0), (9e13, 0), (0, 1)]), lambda p: p.mirror((0, 1), (-9e13, 0))),
        (lambda: lumora.Path((9e13, 0), 1).segment((9.1e13, 0)), lambda p: p.translate((5e12, 0))),
        (lambda: lumora.Path((9e13, 0), 1).segment((9.1e13, 0)), lambda p: p.scale(2)),
        (lambda: lumora.Path((9e13, 0), 1).segment((9.1e13, 0)), lambda p: p.rotate(90, (-9e13, 0))),
        (lambda: lumora.Path((9e13, 0), 1).segment((9.1e13, 0)), lambda p: setattr(p, "x_min", 9.19e13)),
        (lambda: lumora.Path((9e13, 0), 1).segment((9.1e13, 0)), lambda p: p.mirror((0, 1), (-9e13, 0))),
        (lambda: lumora.Label("a", (9.19e13, 0)), lambda label: label.translate((1e12, 0))),
        (lambda: lumora.Label("a", (9e13, 0)), lambda label: label.rotate(180, (-9e13, 0))),
        (lambda: lumora.Label("a", (9e13, 0)), lambda label: label.transform(scaling=1.5)),
    ],
)
def test_results_beyond_the_range_raise_and_change_nothing(make, change):
    structure = make()
    before = state(structure)
    with pytest.raises((RuntimeError, ValueError), match="out of range"):
        change(structure)
    assert state(structure) == before


def test_envelope_beyond_the_range_raises():
    rectangle = lumora.Rectangle((8.9e13, 8.9e13), (9.1e13, 9.1e13))
    with pytest.raises(RuntimeError, match="out of range"):
        lumora.envelope(rectangle, 9e13, use_box=True)
    box = lumora.envelope(rectangle, 1e12, use_box=True)
    assert box.bounds()[0].tolist() == [8.8e13, 8.8e13] and box.bounds()[1].tolist() == [9.2e13, 9.2e13]


def test_empty_vertex_array():
    output = run_isolated(
        """
import numpy, lumora
try:
    lumora.Polygon(numpy.zeros((0, 2)))
except RuntimeError as error:
    print(error)
"""
    )
    assert output.startswith("Created polygon is invalid.")


@pytest.mark.parametrize(
    "call",
    [
        "lumora.Circle(1, min_evals=2**31 - 1).to_polygon()",
        "lumora.Circle(10, sector=(0, -9.3e13)).to_polygon()",
        "lumora.Circle(9.1e13).to_polygon()",
        "lumora.Circle(9e13).to_polygon()",
        "lumora.Circle((9e13, 1e13), sector=(0, 45)).area()",
        "lumora.offset(lumora.Circle(9e13), 0)",
        "lumora.boolean(lumora.Circle(9e13), lumora.Rectangle((0, 0), (1, 1)), '+')",
        "lumora.Polygon([(0, 0), (9e13, 0), (9e13, 9e13), (0, 9e13)]).fillet(9e13)",
        "lumora.offset(lumora.Rectangle((0, 0), (1, 1)), 5e12, round_joins=True)",
    ],
)
def test_outlines_beyond_the_vertex_limit_raise(call):
    output = run_isolated(
        f"""
import lumora
try:
    {call}
except RuntimeError as error:
    print(error)
""",
        timeout=30,
    )
    assert "more than 16777216 vertices" in output


@pytest.mark.parametrize(
    "kwargs, low, high",
    [
        ({"radius": 1.5e13, "inner_radius": 12}, (-1.5e13, -1.5e13), (1.5e13, 1.5e13)),
        ({"radius": 9e13, "sector": (0, 90)}, (0, 0), (9e13, 9e13)),
        ({"radius": (2, 1), "rotation": 45}, (-(2.5**0.5),) * 2, (2.5**0.5,) * 2),
        ({"radius": 2, "sector": (45, 135), "inner_radius": 1}, (-(2**0.5), 0.5**0.5), (2**0.5, 2)),
        ({"radius": 2, "sector": (-30, 30), "rotation": 90, "center": (1, 1)}, (0, 1), (2, 3)),
        ({"radius": (2, 1), "sector": (0, 720)}, (-2, -1), (2, 1)),
    ],
)
def test_circle_bounds_in_closed_form(kwargs, low, high):
    circle = lumora.Circle(**kwargs)
    bounds = circle.bounds()
    assert bounds[0] == pytest.approx(low, abs=1e-5)
    assert bounds[1] == pytest.approx(high, abs=1e-5)
    if max(numpy.abs(low + high)) < 1e3:
        outline = circle.to_polygon().bounds()
        assert numpy.all(outline[0] >= bounds[0] - 1e-3) and numpy.all(outline[1] <= bounds[1] + 1e-3)


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: lumora.Rectangle(numpy.complex64(1 + 2j), numpy.array(3 + 4j)).bounds(), [[1, 2], [3, 4]]),
        (lambda: lumora.Label("a", numpy.complex64(1 + 2j)).origin, [1, 2]),
        (lambda: lumora.Circle(1, center=numpy.clongdouble(1 - 2j)).center, [1, -2]),
        (lambda: lumora.Polygon(numpy.array([0, 1, 1j], numpy.complex64)).vertices, [[0, 0], [1, 0], [0, 1]]),
        (lambda: lumora.snap_to_grid(numpy.array([1 + 1j, 2])), [[1, 1], [2, 0]]),
        (lambda: lumora.Rectangle((0, 0), (1, 1)).translate(numpy.complex64(2j)).bounds(), [[0, 2], [1, 3]]),
    ],
)
def test_complex_scalars_are_points(make, expected):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        numpy.testing.assert_allclose(make(), expected, atol=1e-6)
    assert not caught


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda: lumora.Rectangle(numpy.array([1 + 2j, 3]), (5, 5)), TypeError, "'corner1' must be real, not complex."),
        (lambda: lumora.Rectangle((0, 0), (numpy.complex128(1j), 5)), TypeError,
         "'corner2[0]' must be real, not complex."),
        (lambda: lumora.Label("a", numpy.array([1j, 2])), TypeError, "'origin' must be real, not complex."),
        (lambda: lumora.Polygon(numpy.array([[0j, 0], [1, 0], [1, 1j]])), TypeError,
         "'vertices' must be real, not complex."),
        (lambda: lumora.extension._triangulate(numpy.array([[0j, 0], [1, 0], [1, 1]]), [3]), TypeError,
         "'vertices' must be real, not complex."),
        (lambda: lumora.extension._pack_rectangles(numpy.array([[1 + 1j, 2]]), "blsf", (9, 9), 1, 1.2, 0, 0),
         TypeError, "'sizes' must be real, not complex."),
        # An item of a list of points fails as a whole, as every failing item does.
        (lambda: lumora.Polygon([(0, 0), (1, 0), (numpy.complex64(1), 1)]), RuntimeError,
         "Error parsing item 'vertices[2]'."),
    ],
)
def test_complex_values_where_real_ones_are_required(make, error, message):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(error) as raised:
            make()
    assert str(raised.value) == message
    assert not caught



MASK_DEPTH = "ValueError: Mask expression nested deeper than 1000 levels."


@pytest.mark.parametrize(
    "text, expected",
    [
        # Runs of unions and of differences nest nothing, however long.
        ("' + '.join(f'({i}, 0)' for i in range(50000))", "50000 True"),
        ("'(0, 0) - ' + ' - '.join(f'({i}, 1)' for i in range(1, 50000))", "49999 True"),
        # Every intersection, every switch between '+' and '-' and every parenthesis nests one level more.
        ("' * '.join(f'({i}, 0)' for i in range(400))", "1 True"),
        ("' * '.join(f'({i}, 0)' for i in range(50000))", MASK_DEPTH),
        ("' ^ '.join(f'({i}, 0)' for i in range(50000))", MASK_DEPTH),
        ("''.join(f'({i}, 0) + ({i}, 1) - ' for i in range(25000)) + '(0, 2)'", MASK_DEPTH),
        ("'(' * 50000 + '(1, 0)' + ')' * 50000", MASK_DEPTH),
        ("'-(' * 50000 + '(1, 0)' + ')' * 50000", MASK_DEPTH),
    ],
)
def test_long_and_deep_mask_expressions(text, expected):
    code = f"""
import sys
sys.path[:0] = {sys.path!r}
import lumora
try:
    mask = lumora.MaskSpec.parse({text})
    print(max(len(mask.operand1), len(mask.operand2)), lumora.MaskSpec.parse(mask.format()) == mask)
except Exception as error:
    print(f"{{type(error).__name__}}: {{error}}")
"""
    assert run_isolated(code, timeout=120) == expected


TOUCHSTONE_HEADER = "[Version] 2.0\n# Hz S RI\n[Number of Ports] 65536\n"


FORMAT = "Invalid network data format in file '{}'."


@pytest.mark.parametrize(
    "text, message",
    [
        (TOUCHSTONE_HEADER + "[Network Data]\n[End]\n", FORMAT),
        (TOUCHSTONE_HEADER + "[Number of Frequencies] 4000000000\n[Network Data]\n[End]\n", FORMAT),
        # Data that stops short of one matrix: the reader's error where it stops.
        (TOUCHSTONE_HEADER + "[Matrix Format] Upper\n[Network Data]\n1 0.5 0.5\n[End]\n",
         "Invalid floating point value in file: [end]"),
        (TOUCHSTONE_HEADER + "[Number of Frequencies] 1\n[Network Data]\n1 0.5 0.5 0.5 0.5\n",
         "Unexpected end of file '{}'."),
        ("[Version] 2.0\n# Hz S RI\n[Number of Ports] 3037000500\n[Network Data]\n1 0.5 0.5\n[End]\n",
         "Invalid floating point value in file: [end]"),
    ],
)
def test_touchstone_headers_size_nothing(tmp_path, text, message):
    # Port counts the data cannot fill: the reader's own error, in little memory.
    path = tmp_path / "hostile.snp"
    path.write_text(text)
    code = f"""
import resource, sys
sys.path[:0] = {sys.path!r}
import lumora
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
for load in (lumora.load_snp, lumora.SMatrix.load_snp):
    try:
        load({str(path)!r})
        print("loaded")
    except Exception as error:
        print(f"{{type(error).__name__}}: {{error}}")
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) < 100 * 1024)
"""
    message = "RuntimeError: " + message.format(path)
    assert run_isolated(code).splitlines() == [message, message, "True"]
