"""Components of stream format versions 1 to 6: planar structures, labels, ports, references and S matrices.
Every file is built byte by byte (_lmx6.py)."""

import os
import re
import textwrap

import numpy
import pytest

import lumora
from lumora import LmxStream, load_lmx

from _assertions import raises_exactly
from _limits import run_limited
import _lmx6 as v6
from _lmx6 import File, u, s, text

INVALID = "Invalid value in record: invalid or corrupted file."


@pytest.fixture(autouse=True)
def keep_config():
    grid, tolerance = lumora.config.grid, lumora.config.tolerance
    yield
    lumora.config.grid, lumora.config.tolerance = grid, tolerance


def technology(f):
    return f.add(3, v6.technology(version=f.version, optical=v6.f_medium(f) if f.version < 3 else None))


def image(f, tech, components):
    """components: offsets of components named "C0", "C1", ..., all explicit."""
    return f.image(components=[(offset, 1, f"C{k}") for k, offset in enumerate(components)],
                   technologies=[(tech, 1, "T", "1")])


def load(tmp_path, f, tech, comp, warn=None):
    path = tmp_path / "old.lmx"
    path.write_bytes(image(f, tech, [comp]))
    stream = LmxStream(path)
    if warn is None:
        return stream.load_component("C0")[0]
    with pytest.warns(RuntimeWarning, match=warn):
        return stream.load_component("C0")[0]


def with_structures(tmp_path, f, bodies, version=6):
    """The structures of layer (1, 0) of a component holding the given structure record bodies."""
    tech = technology(f)
    offsets = [f.add(8, body) for body in bodies]
    comp = f.add(13, v6.component("C", tech, structures=[((1, 0), offsets)], version=version))
    return load(tmp_path, f, tech, comp).structures[(1, 0)]


def test_small_component_file(tmp_path):
    data = v6.small_component_file()
    assert len(data) == 104
    path = tmp_path / "small.lmx"
    path.write_bytes(data)
    stream = LmxStream(path)
    assert stream.contents() == {"components": {"C"}, "technologies": {("T", "1")}}
    assert stream.config == {"grid": 0.001, "tolerance": 0.005}
    assert str(stream) == "LmxStream in read mode" and repr(stream) == "LmxStream(..., 'r')"
    [component] = stream.load_component()
    assert component.name == "C" and component.technology.name == "T"
    [rectangle] = component.structures[(1, 0)]
    # Database units of 10^-5 μm.
    assert tuple(rectangle.center) == pytest.approx((10e-5, -5e-5))
    assert tuple(rectangle.size) == pytest.approx((6e-5, 4e-5))
    assert rectangle.rotation == 90
    loaded = load_lmx(path)
    assert [c.name for c in loaded["components"]] == ["C"]
    assert [t.name for t in loaded["technologies"]] == ["T"]


def test_planar_structure_records(tmp_path):
    f = File()
    rect, circle, polygon = with_structures(tmp_path, f, [
        v6.rectangle((0, 0), (-500, 300)),
        v6.circle((500, 500), (0, 0), sector=(90, 30)),
        v6.polygon([(0, 0), (1000, 0), (149, 251)], holes=[[(1000, 1000), (2000, 1000), (2000, 2000)]]),
    ])
    assert tuple(rect.size) == pytest.approx((5e-3, 3e-3)) and rect.rotation == 0
    assert tuple(circle.sector) == (30, 90) and circle.rotation == 0
    # Snapped to the grid of 100 database units; hole deltas start again from (0, 0).
    assert numpy.allclose(polygon.vertices, [(0, 0), (0.01, 0), (0.001, 0.003)], rtol=0, atol=1e-12)
    assert numpy.allclose(polygon.holes[0], [(0.01, 0.01), (0.02, 0.01), (0.02, 0.02)], rtol=0, atol=1e-12)


def test_label_port_and_terminal_records(tmp_path):
    f = File()
    tech = technology(f)
    spec = f.add(7, v6.port_spec(width=100))
    port = f.add(10, v6.port((100, 200), 90.0, spec, flags=3))
    label = f.add(12, bytes.fromhex("090241000305000000"))
    shape = f.add(8, v6.rectangle((0, 0), (100, 100)))
    term = f.add(18, v6.terminal((2, 0), shape, ignored=0xAB))
    comp = f.add(13, v6.component("C", tech, ports=[("P", port)], terminals=[("T", term)],
                                  labels=[((3, 0), [label])]))
    c = load(tmp_path, f, tech, comp)
    [lab] = c.labels[(3, 0)]
    assert (lab.text, tuple(lab.origin), lab.rotation, lab.scaling, lab.anchor, lab.x_reflection) == \
        ("A", pytest.approx((0, -1e-5)), 0, 1, "O", True)
    p = c.ports["P"]
    assert p.extended and p.inverted and p.bend_radius == 0 and p.input_direction == 90
    assert c.terminals["T"].routing_layer == (2, 0)


@pytest.mark.parametrize("grid, center, expected", [(10, (7, 0, -7), (5, 0, -5)), (100, (25, -25, 0), (50, 0, 0))])
def test_port3d_snapped_and_normalised(tmp_path, grid, center, expected):
    f = File(grid=grid)
    tech = technology(f)
    port = f.add(11, v6.port3d(center, (0, 3, 4)))
    comp = f.add(13, v6.component("C", tech, ports3d=[("P", port)]))
    p = load(tmp_path, f, tech, comp).ports["P"]
    assert tuple(p.center) == pytest.approx(tuple(1e-5 * v for v in expected))
    assert tuple(p.input_vector) == pytest.approx((0, 0.6, 0.8))


def test_component_contents(tmp_path):
    f = File(2)
    tech = technology(f)
    spec = f.add(7, v6.port_spec(width=100, version=2))
    port = f.add(10, v6.port((0, 0), 0.0, spec, version=2))
    port3d = f.add(11, v6.port3d((0, 0, 0), (0, 0, 1), version=2))
    rect = f.add(8, v6.rectangle((0, 0), (100, 100), version=2))
    child = f.add(13, v6.component("D", tech, version=2))
    ref = f.add(14, v6.reference(child, repetition=(3, 2, (500, 600)), reflection=True, version=2,
                                 connections=[(2, None, "a", 0, "b", 1)]))
    linked = f.add(14, v6.reference(child, version=2, connections=[(1, ref, "x", 2, "y", 3)]))
    top = f.add(13, v6.component("C", tech, ports=[("P", port)], ports3d=[("P", port3d)], version=2,
                                 structures=[((1, 0), [rect]), ((2, 0), []), ((1, 0), [rect, rect])],
                                 references=[ref, linked, ref], active="m"))
    path = tmp_path / "old.lmx"
    path.write_bytes(image(f, tech, [top, child]))
    c = LmxStream(path).load_component("C0")[0]
    # The 3D port replaces the planar port of its name; version 2 stores no electrical model name.
    assert list(c.ports) == ["P"] and type(c.ports["P"]).__name__ == "GaussianPort"
    assert list(c.structures) == [(1, 0)] and len(c.structures[(1, 0)]) == 3
    first, second, third = c.references
    assert first is third and first.x_reflection and (first.columns, first.rows) == (3, 2)
    assert first.rotation == 0 and first.scaling == 1
    assert second.columns == 1 and second.rows == 1 and not second.x_reflection
    assert len(c.virtual_connections) == 3


def test_s_matrix_record(tmp_path):
    f = File()
    tech = technology(f)
    matrix = f.add(15, v6.s_matrix([1e14, 2e14, 3e14],
                                   elements=[(("a", "b"), [1, 2, 3]), (("a", "b"), [1j, 2j, 3j])],
                                   ports=[("a", None), ("a", None)]))
    kwargs = v6.v_dict([(v6.v_text(""), v6.v_object(15, matrix))])
    offset = f.add(3, v6.technology(parametric=(v6.v_none(), kwargs, v6.v_none())))
    result = lumora.extension._lmx6_from_bytes(f.image(technologies=[(offset, 1, "T", "1")]))
    assert list(result.frequencies) == [1e14, 2e14, 3e14]
    assert list(result.elements[("a", "b")]) == [1j, 2j, 3j]
    assert list(result.ports) == ["a"] and result.ports["a"] is None


@pytest.mark.parametrize("member", ["model", "polygon", "port3d"])
def test_absent_member_is_skipped_with_a_warning(tmp_path, member):
    f = File()
    tech = technology(f)
    if member == "model":
        absent = f.add(1, b"\x01")
        comp = f.add(13, v6.component("C", tech, models=[("M", absent)]))
    elif member == "polygon":
        absent = f.add(8, v6.polygon(absent=True))
        kept = f.add(8, v6.rectangle((0, 0), (100, 100)))
        comp = f.add(13, v6.component("C", tech, structures=[((1, 0), [absent, kept])]))
    else:
        absent = f.add(11, v6.port3d(None, None, absent=True))
        comp = f.add(13, v6.component("C", tech, ports3d=[("P", absent)]))
    c = load(tmp_path, f, tech, comp, warn="^" + re.escape(f"Object at 0x{absent:x} is marked absent and was skipped."))
    assert c.name == "C" and not c.models and not c.ports
    if member == "polygon":
        assert len(c.structures[(1, 0)]) == 1


def section_file(*sections, grid=100):
    f = File(grid=grid)
    tech = technology(f)
    shape = f.add(8, v6.path(list(sections)))
    comp = f.add(13, v6.component("C", tech, structures=[((1, 0), [shape])]))
    return image(f, tech, [comp])


@pytest.mark.parametrize("data, message", [
    (section_file(v6.section(9, b"")), "Unexpected PathSection type: invalid or corrupted file."),
    (section_file(v6.section(2, v6.euler((0, 0), (0, 0), float("nan"), 0, 90, 0.5))), INVALID),
    (section_file(v6.section(2, v6.euler((0, 0), (0, 0), float("inf"), 0, 90, 0.5))), INVALID),
    (section_file(v6.section(2, v6.euler((0, 0), (0, 0), 1e300, 0, 90, 0.5))), INVALID),
    (section_file(v6.section(1, v6.arc((0, 0), (1e6, 1e6), (0, 0), 0, 3.6e14))), INVALID),
])
def test_record_messages(tmp_path, data, message):
    path = tmp_path / "old.lmx"
    path.write_bytes(data)
    with raises_exactly(RuntimeError, message):
        LmxStream(path).load_component()


def test_structure_kind_message(tmp_path):
    f = File()
    tech = technology(f)
    bad = f.add(8, b"\x04")
    comp = f.add(13, v6.component("C", tech, structures=[((1, 0), [bad])]))
    path = tmp_path / "old.lmx"
    path.write_bytes(image(f, tech, [comp]))
    with raises_exactly(RuntimeError, "Unexpected structure type: invalid or currupted file."):
        LmxStream(path).load_component()


def self_referring_component():
    f = File()
    tech = technology(f)
    top = 26 + len(f.body)
    ref_at = top
    for _ in range(3):
        ref_at = top + 1 + len(v6.component("C", tech, references=[ref_at]))
    assert f.add(13, v6.component("C", tech, references=[ref_at])) == top
    assert f.add(14, v6.reference(top)) == ref_at
    return image(f, tech, [top]), top


def test_component_referring_to_itself(tmp_path):
    data, top = self_referring_component()
    path = tmp_path / "old.lmx"
    path.write_bytes(data)
    with raises_exactly(RuntimeError, f"Object at 0x{top:x} is self-referencing: invalid or corrupted file."):
        LmxStream(path).load_component()


def small_file():
    """A component with a label, a port and a rectangle."""
    f = File()
    tech = technology(f)
    spec = f.add(7, v6.port_spec(width=100))
    port = f.add(10, v6.port((100, 200), 90.0, spec))
    label = f.add(12, v6.label("A", (5, 5), anchor=5))
    rect = f.add(8, v6.rectangle((0, 0), (100, 100)))
    comp = f.add(13, v6.component("C", tech, ports=[("P", port)], structures=[((1, 0), [rect])],
                                  labels=[((2, 0), [label])]))
    return image(f, tech, [comp])


def hostile_files():
    big = 2 ** 40
    yield "self reference", self_referring_component()[0]
    f = File()
    tech = technology(f)
    yield "section count", image(f, tech, [f.add(13, v6.component("C", tech, structures=[((1, 0), [f.add(8, b"\x03\x00" + s(0) + s(0) + s(0) + s(0) + u(big))])]))])
    f = File()
    tech = technology(f)
    yield "reference count", image(f, tech, [f.add(13, text("C") + u(tech) + u(0) * 5 + text("") + text("") + u(0) + u(0) + u(big))])
    for radius in (float("nan"), float("inf"), float("-inf"), 1e300):
        yield f"euler {radius}", section_file(v6.section(2, v6.euler((0, 0), (0, 0), radius, 0, 90, 0.5)))
    data = small_file()
    for cut in range(26, len(data)):
        yield f"cut {cut}", data[:cut]
    for k in range(26, len(data)):
        yield f"byte {k}", data[:k] + bytes([data[k] ^ 0xFF]) + data[k + 1:]


HOSTILE = textwrap.dedent("""
    import sys, warnings
    sys.path.insert(0, {standin!r})
    warnings.simplefilter("ignore")
    from lumora import LmxStream
    for path in sys.argv[1:]:
        try:
            stream = LmxStream(path)
            stream.contents()
            stream.load_component()
            outcome = "value"
        except RuntimeError:
            outcome = "RuntimeError"
        print(outcome, flush=True)
""")


def test_hostile_files_end_in_a_result_or_an_error(tmp_path):
    # One interpreter under a 3 GiB address-space limit reads them all; a crash or a hang fails the test.
    names, paths = [], []
    for k, (name, data) in enumerate(hostile_files()):
        path = tmp_path / f"hostile{k}.lmx"
        path.write_bytes(data)
        names.append(name)
        paths.append(str(path))
    standin = os.path.join(os.path.dirname(__file__), "..", "..", "standins", "orvix")
    run = run_limited(HOSTILE.format(standin=standin), 3 << 30, 300, paths, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr[-3000:]
    outcomes = dict(zip(names, run.stdout.split()))
    assert len(outcomes) == len(names)
    for name in ("self reference", "section count", "reference count", "euler nan", "euler inf", "euler -inf",
                 "euler 1e+300"):
        assert outcomes[name] == "RuntimeError", name
