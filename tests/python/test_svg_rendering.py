"""A component's SVG document, rendered by two independent SVG renderers, against the same component written
as GDSII, flattened and rasterised by KLayout's module."""

import io
import re

import numpy
import orvix
import pytest

import lumora
from lumora import Component, Polygon, Reference

cairosvg = pytest.importorskip("cairosvg")
resvg_py = pytest.importorskip("resvg_py")
kdb = pytest.importorskip("klayout.db")
Image = pytest.importorskip("PIL.Image")

# The frame every raster shares: 48 x 48 user units from (-4, -4), 480 pixels a side.
ORIGIN, SIDE, PIXELS = -4.0, 48.0, 480


def drawing():
    technology = lumora.Technology("render", "1", {"A": lumora.LayerSpec((1, 0), "", "#2060c0ff", "solid")}, [], {},
                                   orvix.Medium())
    # An L with unequal arms, so that mirroring and turning show.
    arm = Component("arm", technology)
    arm.add((1, 0), Polygon([(0, 0), (6, 0), (6, 1), (1, 1), (1, 3), (0, 3)]))
    top = Component("top", technology)
    top.add((1, 0), Polygon([(0, 0), (16, 0), (16, 16), (0, 16)], [[(4, 4), (12, 4), (12, 12), (4, 12)]]))
    top.add_reference(Reference(arm, (30, 6), 30, 1.5, True))
    top.add_reference(Reference(arm, (8, 28), -20, 1, False, columns=3, rows=2, spacing=(9, 6)))
    return top


def svg_for_raster(document):
    """The document in the shared frame, shapes filled opaque black without outlines."""
    frame = f'width="{PIXELS}" height="{PIXELS}" viewBox="{ORIGIN} {-(ORIGIN + SIDE)} {SIDE} {SIDE}"'
    document, replaced = re.subn(r'height="[^"]*rem" viewBox="[^"]*"', frame, document, count=1)
    assert replaced == 1
    return document.replace("</style>", ".layer_1_0{stroke:none;fill:#000000;fill-opacity:1;}</style>", 1)


def dark_pixels(png):
    image = numpy.asarray(Image.open(io.BytesIO(png)).convert("L"))
    assert image.shape == (PIXELS, PIXELS)
    return image < 128


def klayout_pixels(component, path):
    component.write_gds(str(path))
    layout = kdb.Layout()
    layout.read(str(path))
    top = layout.top_cell()
    region = kdb.Region(top.begin_shapes_rec(layout.layer(1, 0)))
    region.merge()
    step = round(SIDE / PIXELS / layout.dbu)
    start = round(ORIGIN / layout.dbu)
    areas = numpy.array(region.rasterize(kdb.Point(start, start), kdb.Vector(step, step), PIXELS, PIXELS),
                        dtype=float)
    # Rows count upwards from the origin; image rows count downwards.
    return areas[::-1] > 0.5 * step * step


@pytest.mark.parametrize("render", [
    lambda svg: cairosvg.svg2png(bytestring=svg.encode(), background_color="white"),
    lambda svg: bytes(resvg_py.svg_to_bytes(svg_string=svg, background="#ffffff")),
], ids=["cairosvg", "resvg"])
def test_rendered_document_matches_the_flattened_layout(render, tmp_path):
    component = drawing()
    expected = klayout_pixels(component, tmp_path / "drawing.gds")
    assert expected.sum() > 0.1 * PIXELS * PIXELS
    rendered = dark_pixels(render(svg_for_raster(component._repr_svg_())))
    union = numpy.logical_or(rendered, expected).sum()
    assert numpy.logical_and(rendered, expected).sum() / union >= 0.97
