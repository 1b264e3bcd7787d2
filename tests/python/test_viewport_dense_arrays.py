"""Picks and queries of repetition arrays whose elements overlap by the million: the elements near the point or
the view are solved for from the lattice, so an answer costs what it shows, and it is the answer of the same
layout with every element placed by a reference of its own."""

import json
import os
import struct
import subprocess
import sys
import textwrap
from fractions import Fraction

import pytest

from lumora.extension import _ViewportScene

from _gds import ANGLE, STRANS, aref, boundary, library, real8, record, sref, structure, uint2

# The layouts here use a database unit of 1e-5 user units, finer than the configured grid.
pytestmark = pytest.mark.filterwarnings("ignore:current config.grid does not exactly support")

# Column step, row step (database units, 1e-5 user units) and the elements' STRANS (flags, angle).
LATTICES = {
    "axis-aligned": ((20, 0), (0, 30), None),
    "axis-aligned, steps reversed": ((-20, 0), (0, -30), None),
    "skewed": ((20, 10), (-15, 30), None),
    "sheared": ((20, 10), (30, 14), None),
    "mirrored and rotated": ((-20, 5), (10, -30), (0x8000, 90)),
    "parallel steps": ((20, 0), (50, 0), None),
}
ORIGIN = (-400, 250)


def layout(lattice, columns, rows, child, expanded=False, colrow=None):
    """A top cell "T" placing cell "A" (one rectangle `child`, database units) as a columns x rows array at
    ORIGIN, or with `expanded` as one reference per element, row by row in the array's element order."""
    column_step, row_step, strans = lattice
    (x0, y0), (x1, y1) = child
    cell = structure("A", boundary([(x0, y0), (x1, y0), (x1, y1), (x0, y1)]))
    extra = b""
    if strans:
        extra = record(STRANS, 1, uint2(strans[0])) + record(ANGLE, 5, real8(strans[1]))
    if expanded:
        elements = [sref("A", element_origin(lattice, i, j), extra) for j in range(rows) for i in range(columns)]
    else:
        corner = lambda n, s: (ORIGIN[0] + n * s[0], ORIGIN[1] + n * s[1])  # noqa: E731
        elements = [aref("A", *(colrow or (columns, rows)), ORIGIN, corner(columns, column_step),
                         corner(rows, row_step), extra)]
    return library(cell, structure("T", *elements), user=Fraction(1, 100000), metres=Fraction(1, 10**11), name="LB")


def element_origin(lattice, i, j):
    (cx, cy), (rx, ry), _ = lattice
    return ORIGIN[0] + i * cx + j * rx, ORIGIN[1] + i * cy + j * ry


def user(point):
    return point[0] / 1e5, point[1] / 1e5


def probe_points(lattice, child, columns, rows):
    """Points (user units) on element corners and edges, inside elements, between them and outside."""
    (x0, y0), (x1, y1) = child
    points = [(-1.0, -1.0), (1e3, 1e3)]
    for i, j in [(0, 0), (columns - 1, rows - 1), (columns // 2, rows // 3), (columns - 1, 0), (1, rows - 2)]:
        ox, oy = element_origin(lattice, i, j)
        for dx, dy in [(x0, y0), (x1, y1), (x0, (y0 + y1) / 2), (x1 + 7, y0 + 11), (x0 - 3, y1 + 5), (5, 7)]:
            points.append(user((ox + dx, oy + dy)))
    return points


def open_pair(folder, name, columns, rows, child):
    """The array as one placement and as one reference per element."""
    scenes = []
    for expanded in (False, True):
        path = folder / f"{name.replace(' ', '_')}_{columns}_{expanded}.gds"
        path.write_bytes(layout(LATTICES[name], columns, rows, child, expanded=expanded))
        scenes.append(_ViewportScene.open(path, cache_dir=""))
    return scenes


SMALL = (33, 17, ((0, 0), (130, 170)))


@pytest.fixture(scope="module")
def small_pairs(tmp_path_factory):
    folder = tmp_path_factory.mktemp("arrays")
    return {name: open_pair(folder, name, *SMALL) for name in LATTICES}


@pytest.mark.parametrize("name", LATTICES)
def test_picks_match_one_reference_per_element(small_pairs, name):
    array, references = small_pairs[name]
    hits = 0
    for x, y in probe_points(LATTICES[name], *SMALL[2:], *SMALL[:2]):
        got, expected = array.pick(x, y), references.pick(x, y)
        assert (got is None) == (expected is None), (x, y)
        if got is None:
            continue
        hits += 1
        assert got["placement_path"] == [0] and got["repetition_path"] == expected["placement_path"], (x, y)
        assert (got["aabb"], got["depth"], got["cell_name"]) == (expected["aabb"], 1, "A"), (x, y)
    assert hits > 10


@pytest.mark.parametrize("name", LATTICES)
def test_queries_match_one_reference_per_element(small_pairs, name):
    array, references = small_pairs[name]
    views = [(-1, -1, 1, 1)]
    for x, y in probe_points(LATTICES[name], *SMALL[2:], *SMALL[:2])[2:]:
        # Views whose edges pass along element edges are left out: the block of an axis-aligned array comes
        # from divisions, and an element whose box only touches such a view may or may not be in it.
        x, y = x + 3.7e-6, y + 3.7e-6
        views += [(x - 2e-3, y - 1e-3, x + 1e-3, y + 3e-3), (x, y, x + 1e-5, y + 1e-5)]
        assert array.query(*views[-2]) == references.query(*views[-2]), views[-2]
        assert array.query(*views[-1]) == references.query(*views[-1]), views[-1]
        if name != "parallel steps":
            # Fewer instances than a small view holds (an array in view as a whole is summed up at once,
            # and one of parallel steps instance by instance): the rest become boxes in the same order.
            assert array.query(*views[-1], max_instances=7) == references.query(*views[-1], max_instances=7)
    assert array.query(*views[0]) == references.query(*views[0])


def represented(packet):
    """The represented count of a query packet's cell instance section."""
    for k in range(6):
        ident, _, offset, _ = struct.unpack_from("<IIQQ", packet, 32 + 24 * k)
        if ident == 2:
            return struct.unpack_from("<I", packet, offset + 12)[0]
    raise AssertionError("no cell instance section")


@pytest.mark.parametrize("name", ["axis-aligned", "skewed", "mirrored and rotated"])
def test_views_inside_more_elements_than_the_packet_holds(tmp_path, name):
    """About 100,000 elements hold a view: past the instance budget and the box list, the elements that hold
    the whole view are summed up a row at a time; the packet is that of one reference per element."""
    array, references = open_pair(tmp_path, name, 400, 250, ((-10000, -10000), (10000, 10000)))
    x, y = user(element_origin(LATTICES[name], 200, 125))
    x, y = x + 3.7e-6, y + 3.7e-6
    views = [(x, y, x + 1e-5, y + 1e-5), (x + 0.02, y - 0.01, x + 0.021, y - 0.0099), (x - 0.01, y, x + 0.01, y + 1e-5)]
    counts = []
    for view in views:
        packet = array.query(*view, max_instances=7)
        assert packet == references.query(*view, max_instances=7), view
        counts.append(represented(packet))
    assert max(counts) > 70000


# The dense arrays: the 254-byte file of one AREF whose COLROW of -1 and -32768 is read as 65,535 x 32,768
# elements, and 32,767 x 32,767 lattices that are not axis-aligned; each element 1 x 1 user unit, so that
# millions of them hold any point inside. Under a 2 GiB address-space limit every answer comes within a
# second (a second per call; more under the address sanitizer, whose runtime takes no such limit).
DENSE = {
    "negative counts": ("axis-aligned", (65535, 32768), (-1, -32768)),
    "skewed": ("skewed", (32767, 32767), None),
    "sheared": ("sheared", (32767, 32767), None),
}
DENSE_CHILD = ((0, 0), (100000, 100000))

DENSE_RUN = textwrap.dedent("""
    import json, resource, sys, time
    paths, limit, probes = sys.argv[1:3], sys.argv[3] == "1", json.loads(sys.argv[4])
    if limit:
        resource.setrlimit(resource.RLIMIT_AS, (2 << 30, resource.RLIM_INFINITY))
    from lumora.extension import _ViewportScene
    scenes = [_ViewportScene.open(path, cache_dir="") for path in paths]
    out = []
    for x, y, w in probes:
        answers = []
        for scene in scenes:
            start = time.perf_counter()
            hit = scene.pick(x, y)
            middle = time.perf_counter()
            packet = scene.query(x, y, x + w, y + w)
            answers.append([middle - start, time.perf_counter() - middle, hit, packet.hex()])
        out.append(answers)
    print(json.dumps(out))
""")


def sanitized():
    return "asan" in os.environ.get("LD_PRELOAD", "")


def solve_rows(lattice, rows, columns, low, high):
    """Per row j (descending): j and the first and last column i whose origin lies in [low, high] (integers,
    both axes), for the rows that have any."""
    (cx, cy), (rx, ry), _ = lattice
    for j in range(rows - 1, -1, -1):
        first, last = 0, columns - 1
        for c, at, lo, hi in ((cx, ORIGIN[0] + j * rx, low[0], high[0]), (cy, ORIGIN[1] + j * ry, low[1], high[1])):
            if c == 0:
                if not lo <= at <= hi:
                    first, last = 1, 0
                continue
            if c < 0:
                c, lo, hi, at = -c, -hi, -lo, -at
            first, last = max(first, -((at - lo) // c)), min(last, (hi - at) // c)
        if first <= last:
            yield j, first, last


@pytest.mark.parametrize("name", DENSE)
def test_dense_arrays_answer_by_what_is_seen(tmp_path, name):
    lattice_name, (columns, rows), colrow = DENSE[name]
    lattice = LATTICES[lattice_name]
    big, small = tmp_path / "big.gds", tmp_path / "small.gds"
    big.write_bytes(layout(lattice, columns, rows, DENSE_CHILD, colrow=colrow))
    small.write_bytes(layout(lattice, 40, 30, DENSE_CHILD))
    if colrow:
        assert big.stat().st_size == 254
    # Deep inside, half a database unit off the elements' edges, where millions of elements overlap.
    X, Y = element_origin(lattice, 6000, 4000)
    deep = [(X + 0.5) / 1e5, (Y + 0.5) / 1e5, 1e-5]
    # Near the first elements, which both arrays hold alike: on an element's corner, on a left and a bottom
    # edge, and outside.
    near = []
    probes = [(3, 2, (0, 0), 1e-5), (5, 1, (0, 37), 1e-3), (2, 6, (13, 0), 1e-5), (0, 0, (-9, -9), 1e-5)]
    for i, j, (dx, dy), w in probes:
        ox, oy = element_origin(lattice, i, j)
        near.append([*user((ox + dx, oy + dy)), w])
    run = subprocess.run([sys.executable, "-c", DENSE_RUN, str(big), str(small), "0" if sanitized() else "1",
                          json.dumps([deep] + near)], capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr[-2000:]
    answers = json.loads(run.stdout)
    limit = 30.0 if sanitized() else 1.0
    assert all(t < limit for probe in answers for t in probe[0][:2]), [probe[0][:2] for probe in answers]

    # Deep: the last element holding the point, and every element meeting the view counted.
    (_, _, hit, packet), _ = answers[0]
    low, high = (X + 1 - 100000, Y + 1 - 100000), (X, Y)
    j, _, i = next(solve_rows(lattice, rows, columns, low, high))
    assert hit["repetition_path"] == [j * columns + i] and hit["placement_path"] == [0]
    count = sum(last - first + 1 for _, first, last in solve_rows(lattice, rows, columns, low, (X + 1, Y + 1)))
    assert represented(bytes.fromhex(packet)) == count > 10**6

    # Near: the same element and the same packet as the small array's (checked above against references).
    for (_, _, big_hit, big_packet), (_, _, small_hit, small_packet) in answers[1:]:
        assert big_packet == small_packet
        assert (big_hit is None) == (small_hit is None)
        if big_hit:
            (k,), (s,) = big_hit["repetition_path"], small_hit["repetition_path"]
            assert divmod(k, columns) == divmod(s, 40) and big_hit["aabb"] == small_hit["aabb"]
    assert sum(probe[0][2] is not None for probe in answers[1:]) >= 3
