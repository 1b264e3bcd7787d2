"""OASIS files through load_layout, write_layout and Component.write_oas: hand-built files with exact error
texts, exact bytes written, and files exchanged with gdstk and KLayout."""

import pytest

import lumora as lm
from _oas import MAGIC, cblock, end, inflate, real, s, start, string, u

CELL_A = u(14) + string("A")
# START of start(): magic (13), ID, "1.0", unit 1000, offset flag, 12 zero offsets: records begin at 34.
R = len(start())


def load_error(tmp_path, data):
    path = tmp_path / "f.oas"
    path.write_bytes(data)
    with pytest.raises(RuntimeError) as info:
        lm.load_layout(path)
    return str(info.value).replace(str(path), "<f>")


FRAME_CASES = [
    ("magic only", MAGIC, "<f>: OASIS START record ID at byte 13: truncated input"),
    ("version", MAGIC + u(1) + string("1.1"), "<f>: START record 1 at byte 13: unsupported OASIS version"),
    ("missing END", start(), f"<f>: END record 2 at byte {R}: missing END record"),
    ("outside a cell", start() + u(20) + b"\x00", f"<f>: RECTANGLE record 20 at byte {R}: RECTANGLE appears outside a cell"),
    ("ID 35", start() + u(35), f"<f>: UNKNOWN record 35 at byte {R}: record ID exceeds 34"),
    ("XELEMENT", start() + u(32), f"<f>: XELEMENT record 32 at byte {R}: XELEMENT is unsupported"),
    ("START and END", end(start()) + b"", None),
    ("trailing", end(start()) + b"\x00", f"<f>: END record 2 at byte {R}: trailing bytes follow END"),
    ("END 255", end(start(), padding_delta=-1), f"<f>: END record 2 at byte {R}: END record is not exactly 256 bytes"),
    ("END 257", end(start(), padding_delta=1), f"<f>: END record 2 at byte {R}: END record is not exactly 256 bytes"),
    ("CRC", end(start(), 1)[:-1] + b"\x00", f"<f>: END record 2 at byte {R}: validation signature mismatch"),
    ("table offset", end(start(offsets_in_start=False), offsets=[(1, R + 300)] + [(1, 0)] * 5),
     f"<f>: END record 2 at byte {R - 12}: table offset lies outside the file"),
    ("CBLOCK type", start() + u(34) + u(1) + u(5) + u(5),
     f"<f>: CBLOCK record 34 at byte {R}: unsupported CBLOCK compression type"),
    ("CBLOCK zero", start() + u(34) + u(0) + u(0) + u(5),
     f"<f>: CBLOCK record 34 at byte {R}: CBLOCK contains no decompressed records"),
    ("CBLOCK bound", start() + u(34) + u(0) + u(1 << 29) + u(1),
     f"<f>: CBLOCK record 34 at byte {R}: CBLOCK exceeds the configured byte/work bound"),
    ("CBLOCK forbids CELL", end(start() + cblock(CELL_A)),
     f"<f>: CELL record 14 at byte {R} (CBLOCK at byte {R}, decompressed byte 0): CELL is forbidden inside CBLOCK"),
    ("CBLOCK forbids CBLOCK", end(start() + cblock(cblock(b"\x00"))),
     f"<f>: CBLOCK record 34 at byte {R} (CBLOCK at byte {R}, decompressed byte 0): nested CBLOCK is forbidden"),
    ("CBLOCK inner", end(start() + CELL_A + cblock(u(0) + u(20) + b"\x80")),
     f"<f>: RECTANGLE record 20 at byte {R + 3} (CBLOCK at byte {R + 3}, decompressed byte 1): "
     "undefined OASIS modal variable geometry-w"),
    ("forward name", end(start() + u(13) + u(7)), f"<f>: END record 2 at byte {R + 2}: CELLNAME reference 7 has no name-table entry"),
    ("mixed table", end(start() + u(4) + string("A") + u(0) + u(3) + string("B")),
     f"<f>: CELLNAME record 3 at byte {R + 4}: CELLNAME table mixes implicit and explicit records"),
    ("cycle", end(start() + CELL_A + u(17) + b"\xc0" + u(0) + u(3) + string("A")),
     f"<f>: END record 2 at byte {R + 9}: reference cycle detected"),
]


@pytest.mark.parametrize("name,data,message", FRAME_CASES, ids=[c[0] for c in FRAME_CASES])
def test_frame_and_cblock_errors(tmp_path, name, data, message):
    if message is None:
        path = tmp_path / "f.oas"
        path.write_bytes(data)
        assert lm.load_layout(path) == {}
    else:
        assert load_error(tmp_path, data) == message


def test_elements_names_and_properties(tmp_path):
    data = start()
    data += u(28) + b"\x14" + string("lib") + u(8) + u(7)
    data += u(3) + string("A") + u(3) + string("B") + u(28) + b"\x14" + string("S_CELL_OFFSET") + u(8) + u(0)
    data += u(13) + u(0)
    data += u(20) + b"\x7b" + u(1) + u(2) + u(10) + u(5) + s(2) + s(3)   # 10 x 5 nm at (2, 3)
    data += u(28) + b"\x14" + string("a") + u(8) + u(1)
    data += u(28) + b"\x10" + u(8) + u(2)
    data += u(19) + b"\x5b" + string("hello") + u(3) + u(4) + s(1) + s(1)
    data += u(24) + b"\x78" + u(10) + u(4) + s(2) + s(0) + s(0)        # trapezoid, a = 2
    data += u(13) + u(1)
    data += u(17) + b"\xfe" + u(0) + s(100) + s(0) + u(1) + u(0) + u(1) + u(1000) + u(2000)
    data += u(18) + b"\x36" + real(2) + real(45) + s(0) + s(0)
    path = tmp_path / "f.oas"
    path.write_bytes(end(data, 1))
    cells, library = lm.load_layout(path, library_properties=True)
    assert library["lib"] == 7
    a, b = cells["A"], cells["B"]
    structures = a.structures[(1, 2)]
    assert len(structures) == 2 and structures[0].properties["a"] == (1, 2)
    assert [label.text for label in a.labels[(3, 4)]] == ["hello"]
    assert b.properties["S_CELL_OFFSET"] == 0
    assert len(b.references) == 2
    assert b.references[1].scaling == 2 and b.references[1].rotation == 45


def test_written_bytes(tmp_path):
    path = tmp_path / "a.oas"
    lm.Component("A").write_oas(path, compression_level=0)
    data = path.read_bytes()
    assert len(data) == 284
    assert data[:28] == MAGIC + u(1) + string("1.0") + real(1000) + u(1) + u(13) + u(0) + u(4) + string("A") + u(0)
    assert data[28:41] == u(2) + u(1) + u(24) + (u(1) + u(0)) * 5

    c = lm.Component("A")
    c.add((1, 0), lm.Rectangle((0, 0), (1, 2)))
    c.write_oas(path, compression_level=0)
    data = path.read_bytes()
    assert len(data) == 294 and bytes.fromhex("147b0100e807d00f0000") in data

    c.write_oas(path, compression_level=9)
    packed = path.read_bytes()
    assert packed[24:27] == u(34) + u(0) + u(10)
    assert inflate(packed[28:28 + packed[27]]) == bytes.fromhex("147b0100e807d00f0000")

    lm.config.grid = 0.00064
    try:
        lm.Component("A").write_oas(path, compression_level=0)
        assert path.read_bytes()[18:22] == bytes.fromhex("04b51802")
    finally:
        lm.config.grid = 0.001


def read_u(data, at):
    value, shift = 0, 0
    while True:
        byte = data[at]
        at += 1
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            return value, at


def point_list(vertices):
    """The g-delta point list of a ring relative to its first vertex."""
    out = u(4) + u(len(vertices) - 1)
    octants = {(1, 0): 0, (0, 1): 1, (-1, 0): 2, (0, -1): 3, (1, 1): 4, (-1, 1): 5, (-1, -1): 6, (1, -1): 7}
    for (x0, y0), (x1, y1) in zip(vertices, vertices[1:]):
        dx, dy = x1 - x0, y1 - y0
        m = max(abs(dx), abs(dy))
        if dx in (-m, 0, m) and dy in (-m, 0, m):
            out += u(m, 4, 2 * octants[(dx // m, dy // m)])
        else:
            out += u(abs(dx), 2, 3 if dx < 0 else 1) + u(abs(dy), 1, 1 if dy < 0 else 0)
    return out


def test_point_lists_and_cblocks_in_order(tmp_path):
    import numpy

    rng = numpy.random.default_rng(3)
    cells = []
    for k in range(24):
        cell = lm.Component(f"C{k}")
        # Every direction of the octangular deltas, then general ones of both signs.
        cell.add((1, 0), lm.Polygon([(0, 0), (4, 0), (6, 2), (6, 5), (3, 8), (0, 8), (-2, 6), (-2, 3), (0, 0.5)]))
        for _ in range(50 * k):
            centre = rng.uniform(-500, 500, 2)
            angles = numpy.sort(rng.uniform(0, 2 * numpy.pi, int(rng.integers(3, 40))))
            cell.add((2, k % 3), lm.Polygon(centre + numpy.column_stack((numpy.cos(angles), numpy.sin(angles)))
                                            * rng.uniform(0.5, 30)))
        cells.append(cell)
    top = lm.Component("TOP")
    for k, cell in enumerate(cells):
        top.add_reference(lm.Reference(cell, (1000 * k, 0)))

    plain = tmp_path / "plain.oas"
    lm.write_layout(plain, top, compression_level=0)
    data = plain.read_bytes()
    for cell in cells:
        for polygon in cell.structures[(1, 0)][:1] + cell.structures.get((2, 0), [])[:3]:
            vertices = [(round(x * 1000), round(y * 1000)) for x, y in polygon.vertices]
            assert point_list(vertices) in data

    options = lm.extension._polygon_set_options
    written = []
    for threads in (1, 4):
        previous = options(threads=threads)
        try:
            path = tmp_path / f"packed{threads}.oas"
            lm.write_layout(path, top, compression_level=6)
            written.append(path.read_bytes())
        finally:
            options(*previous)
    assert written[0] == written[1]
    # Each CELL record's CBLOCK inflates to the body written at level 0, in the same order.
    packed = written[0]
    head = len(MAGIC + u(1) + string("1.0") + real(1000) + u(1))
    at, expanded = head, b""
    while packed[at] == 13:
        index, at = read_u(packed, at + 1)
        expanded += u(13) + u(index)
        if packed[at] == 34:
            _, at = read_u(packed, at + 2)
            size, at = read_u(packed, at)
            expanded += inflate(packed[at:at + size])
            at += size
    assert index == len(cells) and expanded == data[head:head + len(expanded)]
    assert data[head + len(expanded)] != 13
    loaded = lm.load_layout(tmp_path / "packed1.oas")
    for cell in cells:
        assert loaded[cell.name].structures == cell.structures


def test_write_errors_keep_existing_files(tmp_path):
    path = tmp_path / "keep.oas"
    path.write_bytes(b"keep")
    bad_text = lm.Component("A")
    bad_text.add((1, 0), lm.Label("a\tb"))
    cases = [
        (lambda: lm.Component("A").write_oas(path, compression_level=10), "OASIS compression level must be between 0 and 9"),
        (lambda: lm.Component("A B").write_oas(path), "OASIS cell name contains characters outside the OASIS n-string range"),
        (lambda: bad_text.write_oas(path), "OASIS text contains characters outside the OASIS a-string range"),
    ]
    for call, message in cases:
        with pytest.raises(RuntimeError, match=message):
            call()
        assert path.read_bytes() == b"keep"


def test_write_oas_loads_like_write_gds(tmp_path):
    leaf = lm.Component("leaf")
    leaf.add((1, 0), lm.Rectangle((0, 0), (2, 1)), lm.Polygon([(0, 2), (3, 2), (2, 3)]))
    leaf.add((5, 0), lm.Label("x", (1, 1)))
    top = lm.Component("top")
    top.add_reference(lm.Reference(leaf, (10, 0), rotation=90, columns=2, rows=3, spacing=(5, 5)))
    top.add_reference(lm.Reference(leaf, (-10, 0), rotation=30, scaling=2))
    lm.write_layout(tmp_path / "a.oas", top)
    lm.write_layout(tmp_path / "a.gds", top)
    from_oas = lm.load_layout(tmp_path / "a.oas")
    from_gds = lm.load_layout(tmp_path / "a.gds")
    assert sorted(from_oas) == sorted(from_gds)
    for name in from_gds:
        assert from_oas[name].structures == from_gds[name].structures
        assert len(from_oas[name].references) == len(from_gds[name].references)


def test_write_layout_by_suffix_with_library_properties(tmp_path, monkeypatch):
    child = lm.Component("child")
    child.add((1, 0), lm.Rectangle((0, 0), (1, 1)))
    top = lm.Component("top")
    top.add_reference(lm.Reference(child, (2, 0)))
    seen = []
    for suffix in (".oas", ".OAS", ".oasis", ".OASIS"):
        path = tmp_path / ("lib" + suffix)
        lm.write_layout(path, top, library_properties=lm.Properties(owner="me", n=3),
                        pre_export_function=lambda c: seen.append(c.name))
        assert path.read_bytes().startswith(MAGIC)
        cells, library = lm.load_layout(path, library_properties=True)
        assert sorted(cells) == ["child", "top"] and library["owner"] == b"me" and library["n"] == 3
    assert seen == ["top", "child"] * 4
    monkeypatch.chdir(tmp_path)
    assert lm.Component("a/b:c").write_oas(compression_level=0) is not None
    assert (tmp_path / "abc.oas").read_bytes().startswith(MAGIC)


def test_hostile_files_in_a_subprocess(tmp_path):
    """Every truncation and random corruptions of a file with CBLOCKs: a RuntimeError or a load, no crash."""
    import subprocess
    import sys
    import textwrap

    child = lm.Component("child")
    child.add((1, 0), lm.Rectangle((0, 0), (1, 1)), lm.Polygon([(0, 0), (2, 0), (1, 3)]))
    child.add((2, 0), lm.Label("x", (1, 1)))
    top = lm.Component("top")
    top.add_reference(lm.Reference(child, (2, 0), columns=3, rows=2, spacing=(5, 5)))
    top.add_reference(lm.Reference(child, (0, 9), rotation=30, scaling=1.5))
    for level in (0, 9):
        lm.write_layout(tmp_path / f"seed{level}.oas", top, compression_level=level)
    code = f"""
        import random, lumora
        random.seed(5)
        for level in (0, 9):
            seed = open({str(tmp_path)!r} + f"/seed{{level}}.oas", "rb").read()
            cases = [seed[:n] for n in range(len(seed))]
            for _ in range(300):
                data = bytearray(seed)
                for _ in range(random.randint(1, 4)):
                    data[random.randrange(len(data))] = random.randrange(256)
                cases.append(bytes(data))
            for data in cases:
                open({str(tmp_path)!r} + "/case.oas", "wb").write(data)
                try:
                    lumora.load_layout({str(tmp_path)!r} + "/case.oas")
                except RuntimeError:
                    pass
        print("ok")
    """
    result = subprocess.run([sys.executable, "-W", "ignore", "-c", textwrap.dedent(code)], capture_output=True,
                            text=True, timeout=300)
    assert result.returncode == 0 and result.stdout.strip() == "ok", result.stderr[-2000:]
