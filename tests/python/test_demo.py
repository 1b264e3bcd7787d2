import pathlib
import re
import subprocess
import sys

import pytest

DEMO = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "demo.py"


def test_demo_writes_a_readable_layout_and_a_picture(tmp_path):
    result = subprocess.run([sys.executable, str(DEMO)], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert "Warning" not in result.stderr, result.stderr
    gds, svg = tmp_path / "demo_out" / "demo.gds", tmp_path / "demo_out" / "demo.svg"
    picture = svg.read_text()
    assert picture.startswith("<svg ") and picture.count("<polygon ") == 14
    # Every text of the picture (the label, the port names), with its width, lies inside the view box.
    vx, vy, vw, vh = map(float, re.search(r'viewBox="([^"]+)"', picture).group(1).split())
    texts = re.findall(r'<text x="([^"]+)" y="([^"]+)" font-size="([^"]+)"[^>]*>([^<]*)<', picture)
    assert {t[3] for t in texts} == {"demo", "in", "out"}
    for x, y, size, text in texts:
        half = 0.3 * float(size) * len(text)
        assert vx <= float(x) - half and float(x) + half <= vx + vw and vy <= float(y) <= vy + vh, text
    counts = {"DEMO": 14, "PAD": 1}
    assert f"lumora reads:  {counts}" in result.stdout
    gdstk = pytest.importorskip("gdstk")
    library = gdstk.read_gds(str(gds))
    assert {c.name: len(c.get_polygons()) for c in library.cells} == counts
    assert [c.name for c in library.top_level()] == ["DEMO"]
