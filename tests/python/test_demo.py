import pathlib
import subprocess
import sys

import pytest

DEMO = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "demo.py"


def test_demo_writes_a_readable_layout_and_a_picture(tmp_path):
    result = subprocess.run([sys.executable, str(DEMO)], cwd=tmp_path, capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert "Warning" not in result.stderr, result.stderr
    gds, svg = tmp_path / "demo_out" / "demo.gds", tmp_path / "demo_out" / "demo.svg"
    assert svg.read_text().startswith("<svg ") and svg.read_text().count("<polygon ") == 14
    counts = {"DEMO": 14, "PAD": 1}
    assert f"lumora reads:  {counts}" in result.stdout
    gdstk = pytest.importorskip("gdstk")
    library = gdstk.read_gds(str(gds))
    assert {c.name: len(c.get_polygons()) for c in library.cells} == counts
    assert [c.name for c in library.top_level()] == ["DEMO"]
