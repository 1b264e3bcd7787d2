import pathlib
import subprocess
import sys
from xml.etree import ElementTree

import pytest

SVG = "{http://www.w3.org/2000/svg}"
DEMO = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "demo.py"


def test_demo_writes_a_readable_layout_and_a_picture(tmp_path):
    result = subprocess.run([sys.executable, str(DEMO)], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert "Warning" not in result.stderr, result.stderr
    gds, svg = tmp_path / "demo_out" / "demo.gds", tmp_path / "demo_out" / "demo.svg"
    root = ElementTree.fromstring(svg.read_text())
    groups = {g.get("data-name"): g for g in root.iter(SVG + "g") if g.get("data-name")}
    assert {name: sum(1 for e in g if (e.get("class") or "").startswith("layer_")) for name, g in groups.items()} == {
        "DEMO": 10, "PAD": 1}
    assert [u.get("href") for u in groups["DEMO"].iter(SVG + "use")].count("#" + groups["PAD"].get("id")) == 4
    assert ".layer_10_0{" in root.find(SVG + "style").text
    counts = {"DEMO": 14, "PAD": 1}
    assert f"lumora reads:  {counts}" in result.stdout
    gdstk = pytest.importorskip("gdstk")
    library = gdstk.read_gds(str(gds))
    assert {c.name: len(c.get_polygons()) for c in library.cells} == counts
    assert [c.name for c in library.top_level()] == ["DEMO"]
