import warnings

import numpy
import pytest

import lumora as lm

WARNING = "Text must be ASCII encoded and contain only printable characters in ranges 9-13 and 33-126."
PRINTABLE = "".join(chr(c) for c in range(33, 127))


def corners(polygons):
    """Lower-left corner of the bounds of each polygon."""
    return [tuple(numpy.round(p.bounds()[0], 6)) for p in polygons]


def shifted(polygons, dx, dy):
    return [p.vertices + (dx, dy) for p in polygons]


@pytest.mark.parametrize("typeface, polygons, holes", [(0, 105, 0), (1, 104, 26)])
def test_typefaces(typeface, polygons, holes):
    result = lm.text(PRINTABLE, 1, typeface=typeface)
    assert all(type(p) is lm.Polygon for p in result)
    assert len(result) == polygons
    assert sum(len(p.holes) for p in result) == holes
    assert [len(p.holes) for p in lm.text("O", 1, typeface=typeface)] == [typeface]


@pytest.mark.parametrize(
    "text, positions",
    [
        ("AB", [(0, 0), (0.59, 0)]),
        ("A B", [(0, 0), (1.15, 0)]),
        ("A\nB", [(0, 0), (0, -1.1)]),
        ("AB\rC", [(0, 0), (0.59, 0), (0, 0)]),
        ("A\r\nB", [(0, 0), (0, -1.1)]),
        ("A\vB", [(0, 0), (0, -4.4)]),
        ("A\fB", [(0, 0), (0, -4.4)]),
    ],
)
def test_layout(text, positions):
    glyphs = {c: lm.text(c, 1, typeface=1) for c in set(text) if c.isprintable() and c != " "}
    expected = []
    for c, (x, y) in zip((c for c in text if c in glyphs), positions):
        expected += shifted(glyphs[c], x + 2, y + 3)
    result = lm.text(text, 1, origin=(2, 3), typeface=1)
    assert len(result) == len(expected)
    for polygon, vertices in zip(result, expected):
        assert numpy.allclose(polygon.vertices, vertices, rtol=0, atol=1e-9)


def test_tab_is_four_spaces():
    tab = lm.text("x\ty", 2.5)
    spaces = lm.text("x    y", 2.5)
    assert [p.vertices.tolist() for p in tab] == [p.vertices.tolist() for p in spaces]
    assert lm.text(" \t\n\r\v\f", 1) == [] and lm.text("", 1) == []


def test_transformations():
    # Quarter turns at size 1 advance exactly.
    rotated = lm.text("AB", 1, rotation=90, typeface=1)
    assert numpy.array_equal(rotated[1].bounds(), [[-0.85, 0.59], [-0.2, 1.04]])
    # Mirrored: glyphs below the baseline's line, the next line above.
    mirrored = lm.text("L\nL", 2, x_reflection="yes")
    assert numpy.array_equal(mirrored[0].bounds(), [[0, -1.7], [0.8, -0.4]])
    assert numpy.array_equal(mirrored[1].bounds(), [[0, 0.5], [0.8, 1.8]])
    # Size scales the cell: 0.95 * size high.
    big = lm.text("|", 10, origin=3 + 4j)
    assert numpy.allclose(big[0].bounds(), [[3, 5], [4, 13.5]])


def test_vertices_follow_the_grid():
    lm.config.grid = 0.05
    for p in lm.text(PRINTABLE, 1.37, rotation=17):
        assert numpy.allclose(numpy.round(p.vertices / 0.05), p.vertices / 0.05, rtol=0, atol=1e-6)


@pytest.mark.parametrize("text", ["é O é", "\x01\x7fO", "O\u20ac\u20ac"])
def test_unsupported_bytes_warn_once(text):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = lm.text(text, 1)
    assert [str(w.message) for w in caught] == [WARNING]
    assert caught[0].category is RuntimeWarning and caught[0].filename == __file__
    assert len(result) == 1
    assert numpy.allclose(result[0].vertices, lm.text("O", 1)[0].vertices + (result[0].x_min, 0), rtol=0, atol=1e-9)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="^Text must be ASCII"):
            lm.text(text, 1)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"typeface": 2}, ValueError, "^'typeface' must be in range 0 to 1\\.$"),
        ({"typeface": -1}, ValueError, "^'typeface' must be in range 0 to 1\\.$"),
        ({"origin": (1, 2, 3)}, TypeError, "^'origin' must be a sequence of 2 numbers\\.$"),
        ({"origin": (1, "a")}, RuntimeError, "^Error parsing item 'origin\\[1\\]'\\.$"),
        ({"origin": (float("nan"), 0)}, ValueError, "^'origin' must be finite\\.$"),
        ({"size": float("inf")}, ValueError, "^'size' must be finite\\.$"),
        ({"rotation": float("nan")}, ValueError, "^'rotation' must be finite\\.$"),
        ({"text_string": "a\x00b"}, ValueError, "embedded null character"),
        ({"text_string": b"ab"}, TypeError, "str"),
        ({"size": "1"}, TypeError, "must be real number"),
    ],
)
def test_argument_errors(kwargs, error, message):
    arguments = {"text_string": "ab", "size": 1.0, **kwargs}
    with pytest.raises(error, match=message):
        lm.text(**arguments)


def test_docstring():
    assert lm.text.__text_signature__ == (
        "(text_string, size, origin=(0, 0), rotation=0, x_reflection=False, typeface=0)")
    assert lm.text.__doc__.splitlines()[0] == "Create polygonal text."
