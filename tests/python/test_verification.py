import json
import os
import pathlib
import re
import signal
import stat
import subprocess
import sys
import textwrap
import time
import warnings

import pytest

import lumora
from lumora import Component, Port, PortSpec, Rectangle, Reference, extension
from lumora import _config

from _assertions import raises_exactly
from _klayout_batch import write_launcher

pya = pytest.importorskip("pya")
import klayout  # noqa: E402

# ---- runsets (Python scripts run by the batch launcher, as KLayout runs its DRC and LVS scripts) ----

WIDTH_DRC = """
layout = pya.Layout()
layout.read({layout})
top = layout.top_cell()
print("checking", {layout}, top.name)
region = pya.Region(top.begin_shapes_rec(layout.layer(1, 0)))
pairs = region.width_check(int(round(float(globals().get("min_width", "0.3")) / layout.dbu)))
database = pya.ReportDatabase("DRC")
database.top_cell_name = top.name
cell = database.create_cell(top.name)
category = database.create_category("width")
category.description = "min width"
database.create_items(cell.rdb_id(), category.rdb_id(), pya.CplxTrans(layout.dbu), pairs)
database.save({results})
"""

LVS_RUNSET = """
import shutil
import sys
if "copy_schematic" in globals():
    shutil.copyfile(schematicfile, copy_schematic)
layout = pya.Layout()
layout.read(gdsfile)
lvs = pya.LayoutVsSchematic(pya.RecursiveShapeIterator(layout, layout.top_cell(), []))
metal = lvs.make_layer(layout.layer(1, 0), "metal1")
labels = lvs.make_text_layer(layout.layer(1, 0), "metal1_lbl")
body = lvs.make_layer(layout.layer(2, 0), "res")
lvs.extract_devices(pya.DeviceExtractorResistor("RES", 1.0), {"R": body, "C": metal})
lvs.connect(metal)
lvs.connect(metal, labels)
lvs.extract_netlist()
reference = pya.Netlist()
reference.read(schematicfile, pya.NetlistSpiceReader())
lvs.reference = reference
matched = lvs.compare(pya.NetlistComparer())
lvs.write(resultsfile)
sys.exit(0 if matched else 1)
"""

RESISTOR = ".SUBCKT TOP A B\nR1 A B 2\n.ENDS\n"
TWO_RESISTORS = ".SUBCKT TOP A B\nR1 A B 2\nR2 A B 5\n.ENDS\n"


@pytest.fixture(scope="module")
def launcher(tmp_path_factory):
    return write_launcher(tmp_path_factory.mktemp("klayout"))


@pytest.fixture
def run_dirs(tmp_path, monkeypatch):
    """The temporary directory of the runs, empty at the start."""
    directory = tmp_path / "tmp"
    directory.mkdir()
    monkeypatch.setenv("TMPDIR", str(directory))
    return directory


@pytest.fixture
def kl(launcher, run_dirs):
    """KLayout configured as the launcher."""
    _config.set_setting("klayout_executable", str(launcher))
    return launcher


def write(path, text, mode=None):
    path = pathlib.Path(path)
    path.write_text(textwrap.dedent(text), encoding="utf-8")
    if mode is not None:
        path.chmod(mode)
    return path


def width_runset(directory, layout="gdsfile", results="resultsfile", name="width.drc"):
    return write(pathlib.Path(directory) / name, WIDTH_DRC.format(layout=layout, results=results))


def boxes(count=1, name="boxes"):
    """Boxes 0.2 µm wide and 2 µm high on (1, 0), 1 µm apart."""
    component = Component(name)
    for k in range(count):
        component.add((1, 0), Rectangle((k, 0), (k + 0.2, 2)))
    return component


def oracle_pairs(gds, limit=0.3):
    """The width check of the runset, run in this process with KLayout's module."""
    layout = pya.Layout()
    layout.read(str(gds))
    region = pya.Region(layout.top_cell().begin_shapes_rec(layout.layer(1, 0)))
    pairs = region.width_check(int(round(limit / layout.dbu)))
    to_um = pya.CplxTrans(layout.dbu)
    result = []
    for pair in pairs.each():
        p = pair.transformed(to_um)
        result.append([[[round(e.p1.x, 9), round(e.p1.y, 9)], [round(e.p2.x, 9), round(e.p2.y, 9)]]
                       for e in (p.first, p.second)])
    return result


def run_quietly(call, *args, **kwargs):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = call(*args, **kwargs)
    return result, [str(w.message) for w in caught]


# ---- KLayout DRC ----

def test_drc_of_a_component(kl, tmp_path, run_dirs, capsys):
    runset = width_runset(tmp_path)
    component = boxes()
    gds = tmp_path / "boxes.gds"
    component.write_gds(gds)
    results = lumora.drc_check(component, runset)
    assert list(vars(results)) == ["description", "generator", "top_cell", "categories", "cells", "total",
                                   "markers", "log", "exit_code"]
    assert results.categories == [{"name": "width", "description": "min width"}]
    assert results.top_cell == "boxes" and results.exit_code == 0
    assert [m["kind"] for m in results.markers] == ["edge_pair"] * len(results.markers)
    assert [m["edges"] for m in results.markers] == oracle_pairs(gds)
    assert results.total == len(oracle_pairs(gds)) > 0
    assert {(m["category"], m["cell"]) for m in results.markers} == {("width", "boxes")}
    # The runset saw the component exported into the run directory, with the component's name on top.
    checked = re.search(r"checking (\S+) (\S+)", results.log)
    layout = pathlib.Path(checked.group(1))
    assert layout.name == "layout.gds" and re.fullmatch(r"lumora_verify_\d+_\d+", layout.parent.name)
    assert layout.parent.parent == run_dirs and checked.group(2) == "boxes"
    assert list(run_dirs.iterdir()) == []
    out = capsys.readouterr().out
    assert re.fullmatch(r"Starting…\r(?:.*\r)?\rKLayout DRC finished in \d+ s\n", out, re.S), out

    relaxed = lumora.drc_check(component, runset, args={"min_width": 0.1}, show_progress=False)
    assert relaxed.markers == [] and relaxed.total == 0
    assert capsys.readouterr().out == ""


def test_limits_results_file_and_reload(kl, tmp_path):
    runset = width_runset(tmp_path, layout="in_gds", results="out_db")
    component = boxes(5)
    gds = tmp_path / "five.gds"
    component.write_gds(gds)
    kept = tmp_path / "kept.lyrdb"
    kept.write_text("replaced")
    results, caught = run_quietly(lumora.drc_check, gds, runset, max_results=2, results_file=kept,
                                  variable_names={"gdsfile": "$in_gds", "resultsfile": "out_db"},
                                  show_progress=False)
    expected = oracle_pairs(gds)
    assert results.total == len(expected) == 5
    assert [m["edges"] for m in results.markers] == expected[:2]
    assert caught == ["Only 2 of 5 markers were loaded ('max_results')."]
    database = pya.ReportDatabase("")
    database.load(str(kept))
    assert database.num_items() == 5
    reloaded = lumora.load_drc_results(kept, show_progress=False)
    assert [m["edges"] for m in reloaded.markers] == expected
    assert (reloaded.log, reloaded.exit_code) == ("", 0)


def holed_square():
    polygon = pya.DPolygon(pya.DBox(0, 0, 4, 4))
    polygon.insert_hole(pya.DBox(1, 1, 2, 2))
    return polygon


# Each value kind of a report database and the marker the dump makes of it.
MARKER_KINDS = [
    (lambda: pya.DEdgePair(pya.DEdge(0, 0, 0.1 + 0.2, 0), pya.DEdge(0, 1, 0.3, 1)),
     {"kind": "edge_pair", "edges": [[[0.0, 0.0], [0.3, 0.0]], [[0.0, 1.0], [0.3, 1.0]]], "symmetric": False}),
    (lambda: pya.DEdge(1, -2, 3.25, 4),
     {"kind": "edge", "edge": [[1.0, -2.0], [3.25, 4.0]]}),
    (lambda: pya.DBox(0, 0, 1.5, 1),
     {"kind": "polygon", "hull": [[0.0, 0.0], [0.0, 1.0], [1.5, 1.0], [1.5, 0.0]], "holes": []}),
    (holed_square,
     {"kind": "polygon", "hull": [[0.0, 0.0], [0.0, 4.0], [4.0, 4.0], [4.0, 0.0]],
      "holes": [[[1.0, 1.0], [2.0, 1.0], [2.0, 2.0], [1.0, 2.0]]]}),
    (lambda: pya.DPath([pya.DPoint(0, 0), pya.DPoint(2, 0)], 0.2),
     {"kind": "polygon", "hull": [[0.0, -0.1], [0.0, 0.1], [2.0, 0.1], [2.0, -0.1]], "holes": []}),
    (lambda: pya.DText("pin", pya.DTrans(pya.DVector(0.5, 0.7))),
     {"kind": "text", "text": "pin", "position": [0.5, 0.7]}),
    (lambda: "a note", {"kind": "value", "value": "text: 'a note'"}),
    (None, {"kind": "value", "value": ""}),
]


def test_marker_kinds_and_nested_categories(kl, tmp_path):
    database = pya.ReportDatabase("kinds")
    database.top_cell_name = "TOP"
    cell = database.create_cell("TOP")
    width = database.create_category("width")
    metal = database.create_category(width, "metal1")
    metal.description = "on metal"
    for index, (value, _) in enumerate(MARKER_KINDS):
        item = database.create_item(cell.rdb_id(), (metal if index % 2 else width).rdb_id())
        if value is not None:
            item.add_value(value())
            item.add_value(pya.DBox(9, 9, 10, 10))  # only the first value counts
    path = tmp_path / "kinds.lyrdb"
    database.save(str(path))
    results = lumora.load_drc_results(path, show_progress=False)
    assert results.categories == [{"name": "width", "description": ""},
                                  {"name": "width.metal1", "description": "on metal"}]
    assert results.total == len(MARKER_KINDS)
    assert results.markers == [dict(expected, category="width.metal1" if index % 2 else "width", cell="TOP")
                               for index, (_, expected) in enumerate(MARKER_KINDS)]


def edge_pair_database(path):
    database = pya.ReportDatabase("pairs")
    cell = database.create_cell("TOP")
    item = database.create_item(cell.rdb_id(), database.create_category("width").rdb_id())
    item.add_value(pya.DEdgePair(pya.DEdge(0, 0, 1, 0), pya.DEdge(0, 0.25, 1, 0.25)))
    database.save(str(path))
    return path


# Scripts run by the launcher and what they print: its `pya` must behave as the whole module does.
LAUNCHER_PYA = [
    # Core names load the core modules only, and objects of one core module's types reached through
    # another are bound.
    ("import sys\ndatabase = pya.ReportDatabase('')\ndatabase.load(pairs)\n"
     "value = next(next(database.each_item()).each_value())\n"
     "print(value.edge_pair().second.y1, 'klayout.pyacore' in sys.modules)\n",
     "0.25 False\n"),
    # Names the whole module defines itself are its own, not those of a core module.
    ("import pya as again\nprint(again is pya, pya.PCellDeclarationHelper.__module__, pya.Region is again.Region)\n",
     "True pya True\n"),
    ("from pya import *\nprint(Region.__name__, LayoutView.__name__, all(n in globals() for n in pya.__all__))\n",
     "Region LayoutView True\n"),
    ("print(dir(pya) == {dir})\n", "True\n"),
    ("pya.Region\npya.NoSuchName\n", "AttributeError: module 'pya' has no attribute 'NoSuchName'"),
]


@pytest.mark.parametrize("body, expected", LAUNCHER_PYA)
def test_launcher_pya(launcher, tmp_path, body, expected):
    script = write(tmp_path / "script.py", body.format(dir=repr(dir(pya))))
    done = subprocess.run([str(launcher), "-b", "-r", str(script), "-rd",
                           f"pairs={edge_pair_database(tmp_path / 'pairs.lyrdb')}"],
                          capture_output=True, text=True, timeout=120)
    if expected.startswith("AttributeError"):
        assert done.returncode == 1 and done.stderr.rstrip().endswith(expected)
    else:
        assert (done.returncode, done.stdout, done.stderr) == (0, expected, "")


@pytest.mark.parametrize("body, message", [
    ("raise RuntimeError('broken rule')\n",
     "KLayout DRC exited with code 1: the runset ended in an error and wrote no results.\nKLayout's output:\n"),
    ("pass\n",
     "KLayout DRC wrote no results file. KLayout writes it only when the runset calls report(...) with "
     "$resultsfile; if the runset uses another variable name, set it with 'variable_names'.\n"
     "KLayout's output: (none)"),
])
def test_failing_runsets(kl, tmp_path, run_dirs, body, message):
    runset = write(tmp_path / "bad.drc", body)
    with pytest.raises(RuntimeError) as info:
        lumora.drc_check(boxes(), runset, show_progress=False)
    assert str(info.value).startswith(message)
    if "broken" in body:
        assert "Traceback" in str(info.value) and "RuntimeError: broken rule" in str(info.value)
    else:
        assert str(info.value) == message
    assert list(run_dirs.iterdir()) == []


def test_run_directory_is_private_and_removed_after_a_time_out(kl, tmp_path, run_dirs):
    pid_file = tmp_path / "child.pid"
    runset = write(tmp_path / "slow.drc", f"""
        import os, stat, subprocess, time
        directory = os.path.dirname(resultsfile)
        print(os.path.basename(directory), oct(stat.S_IMODE(os.stat(directory).st_mode)), flush=True)
        child = subprocess.Popen(["sleep", "60"])
        with open({str(pid_file)!r}, "w") as f:
            f.write(str(child.pid))
        time.sleep(60)
    """)
    start = time.monotonic()
    with pytest.raises(TimeoutError):
        lumora.drc_check(boxes(), runset, timeout=3, show_progress=False)
    assert time.monotonic() - start < 30
    assert list(run_dirs.iterdir()) == []
    # The whole process group was stopped, grandchildren included.
    child = int(pid_file.read_text())
    for _ in range(50):
        try:
            os.kill(child, 0)
        except ProcessLookupError:
            break
        time.sleep(0.1)
    else:
        pytest.fail("the runset's child process survived the time-out")

    probe = write(tmp_path / "probe.drc", """
        import os, stat
        directory = os.path.dirname(resultsfile)
        raise SystemExit(directory + " " + oct(stat.S_IMODE(os.stat(directory).st_mode)))
    """)
    with pytest.raises(RuntimeError) as info:
        lumora.drc_check(boxes(), probe, show_progress=False)
    directory, mode = re.search(r"KLayout's output:\n(\S+) (\S+)", str(info.value)).groups()
    assert re.fullmatch(r"lumora_verify_\d+_\d+", pathlib.Path(directory).name) and mode == "0o700"
    assert not pathlib.Path(directory).exists()


# ---- KLayout LVS ----

def lvs_layout(path):
    layout = pya.Layout()
    layout.dbu = 0.001
    top = layout.create_cell("TOP")
    metal, body = layout.layer(1, 0), layout.layer(2, 0)
    top.shapes(metal).insert(pya.Box(0, 0, 1000, 1000))
    top.shapes(metal).insert(pya.Box(3000, 0, 4000, 1000))
    top.shapes(body).insert(pya.Box(1000, 0, 3000, 1000))
    top.shapes(metal).insert(pya.Text("A", pya.Trans(500, 500)))
    top.shapes(metal).insert(pya.Text("B", pya.Trans(3500, 500)))
    layout.write(str(path))
    return path


def test_lvs_of_layout_files(kl, tmp_path):
    gds = lvs_layout(tmp_path / "res.gds")
    runset = write(tmp_path / "res.lvs", LVS_RUNSET)
    matching = write(tmp_path / "match.cir", RESISTOR)
    results = lumora.lvs_check(gds, runset, schematic=matching, show_progress=False)
    assert [(c["layout"], c["schematic"], c["status"]) for c in results.comparisons] == [("TOP", "TOP", "match")]
    assert results.unit == 0.001 and results.exit_code == 0
    assert results.layout["top_circuit"] == "TOP" and results.schematic["top_circuit"] is None
    device = results.layout["circuits"][0]["devices"][0]
    assert device["device_class"] == "RES" and device["parameters"]["R"] == 2.0
    assert results.layout["layers"][0]["connected_to"] == ["metal1", "metal1_lbl"]

    kept = tmp_path / "kept.lvsdb"
    extra = write(tmp_path / "extra.cir", TWO_RESISTORS)
    mismatch = lumora.lvs_check(gds, runset, schematic=extra, results_file=kept, load_shapes=False,
                                show_progress=False)
    assert [c["status"] for c in mismatch.comparisons] == ["nomatch"]
    assert mismatch.exit_code == 1
    assert all(net["shapes"] == {} for net in mismatch.layout["circuits"][0]["nets"])
    reloaded = lumora.load_lvs_results(kept, show_progress=False)
    assert reloaded.comparisons == mismatch.comparisons and reloaded.exit_code == 0
    assert any(net["shapes"] for net in reloaded.layout["circuits"][0]["nets"])

    with raises_exactly(TypeError, "'schematic' is required when 'source' is a file."):
        lumora.lvs_check(gds, runset, show_progress=False)


# ---- SPICE schematics ----

def ring_parts(ring_name="ring"):
    spec = PortSpec("wg", 0.5, (-0.2, 0.3))
    ring = Component(ring_name)
    ring.add((1, 0), Rectangle((0, -0.25), (10, 0.25)))
    ring.add_port(Port((0, 0), 0, spec), "a")
    ring.add_port(Port((10, 0), 180, spec), "b")
    top = Component("top")
    top.add_reference(Reference(ring))
    top.add_reference(Reference(ring, (10, 0)))
    top.add_port(Port((0, 0), 0, spec), "in")
    top.add_port(Port((20, 0), 180, spec), "out")
    return spec, ring, top


def schematic_of(component, runset, tmp_path, **kwargs):
    """The schematic written for the component (the runset copies it) and the LVS results."""
    copy = tmp_path / "schematic_copy.cir"
    results = lumora.lvs_check(component, runset, args={"copy_schematic": copy}, show_progress=False, **kwargs)
    return copy.read_text(), results


def test_ring_schematic_and_its_placements(kl, tmp_path):
    runset = write(tmp_path / "copy.lvs", LVS_RUNSET)
    spec, ring, top = ring_parts()
    text, results = schematic_of(top, runset, tmp_path)
    assert text == ".SUBCKT ring a b\n.ENDS\n.SUBCKT top in out\nX0 in N1 ring\nX1 N1 out ring\n.ENDS\n"
    circuits = {c["name"].lower(): c for c in results.schematic["circuits"]}
    assert [s["name"] for s in circuits["top"]["subcircuits"]] == ["0", "1"]
    assert [s["placement"] for s in circuits["top"]["subcircuits"]] == [
        {"x": 0.0, "y": 0.0, "rotation": 0.0, "mirror": False, "scale": 1.0},
        {"x": 10.0, "y": 0.0, "rotation": 0.0, "mirror": False, "scale": 1.0}]


def test_schematic_names_routes_and_placements(kl, tmp_path):
    # Instances: a ring, a route (a wire: no line, its ports one net), a ring, a ring turned by -90 degrees,
    # and a component without ports (no line, no subcircuit). The pin n1 of top makes N2 the first net name.
    spec, ring, _ = ring_parts("ring-1")
    ring.add_port(Port((5, 0.25), -90, spec), "N1")
    wire = Component("wire")
    wire.add_port(Port((0, 0), 0, spec), "p")
    wire.add_port(Port((5, 0), 180, spec), "q")
    wire.parametric_function = "lumora.parametric.route_auto"
    top = Component("top")
    for reference in (Reference(ring), Reference(wire, (10, 0)), Reference(ring, (15, 0)),
                      Reference(ring, (50, 0), -90), Reference(Component("empty"))):
        top.add_reference(reference)
    top.add_port(Port((0, 0), 0, spec), "in")
    top.add_port(Port((25, 0), 180, spec), "out")
    top.add_port(Port((50, 0), 270, spec), "n1")
    copy = tmp_path / "schematic_copy.cir"
    runset = write(tmp_path / "copy.lvs", f"import shutil\nshutil.copyfile(schematicfile, {str(copy)!r})\n")
    with pytest.raises(RuntimeError, match="^KLayout LVS wrote no results file"):
        lumora.lvs_check(top, runset, show_progress=False)
    assert copy.read_text() == (
        '.SUBCKT "ring-1" N1 a b\n.ENDS\n'
        ".SUBCKT top in n1 out\nX0 N2 in N3 ring-1\nX2 N4 N3 out ring-1\nX3 N5 n1 N6 ring-1\n.ENDS\n")


@pytest.mark.parametrize("change, message", [
    (lambda ring, top: ring.add_port(ring.ports["a"].copy(), "A"),
     "Component 'ring' has ports or terminals named 'a' that differ only in case."),
    (lambda ring, top: ring.add_port(ring.ports["a"].copy(), "x=1"),
     "Port or terminal 'x=1' of component 'ring' cannot be written to a SPICE schematic: names must be "
     "non-empty, without whitespace, '=', '\"' or \"'\", and must not start with '*' or ';'."),
    (lambda ring, top: top.add_reference(Reference(ring_parts("Ring")[1], (0, 20))),
     "Components 'ring' and 'Ring' differ only in case, which SPICE schematics do not distinguish."),
])
def test_schematic_refusals(kl, tmp_path, change, message):
    runset = write(tmp_path / "copy.lvs", LVS_RUNSET)
    spec, ring, top = ring_parts()
    change(ring, top)
    with raises_exactly(RuntimeError, message):
        lumora.lvs_check(top, runset, show_progress=False)


# ---- argument checks ----

@pytest.mark.parametrize("call, error, message", [
    (lambda c, r: lumora.drc_check(c, r, engine="KLayout"), ValueError,
     "Unknown verification engine 'KLayout'. Expected 'klayout' or 'calibre'."),
    (lambda c, r: lumora.drc_check(c, r, engine=1), TypeError, "'engine' must be a str or None."),
    (lambda c, r: lumora.drc_check(c, r, pre_export_function=1), TypeError, "'pre_export_function' must be callable."),
    (lambda c, r: lumora.drc_check(c, r, top_level="TOP"), ValueError,
     "'top_level' sets Calibre's LAYOUT PRIMARY. A KLayout runset chooses its own top cell, for example with "
     "source($gdsfile, $topcell) and the name in 'args'."),
    (lambda c, r: lumora.drc_check(c, r, top_level=1), TypeError, "'top_level' must be a str or None."),
    (lambda c, r: lumora.drc_check(c, r, max_results=0), ValueError, "'max_results' must be a positive integer."),
    (lambda c, r: lumora.drc_check(c, r, timeout=0), ValueError, "'timeout' must be positive."),
    (lambda c, r: lumora.drc_check(c, r, args=["x"]), TypeError, "'args' must be a dict with str keys."),
    (lambda c, r: lumora.drc_check(c, r, variable_names={1: "x"}), TypeError,
     "'variable_names' must be a dict with str keys."),
    (lambda c, r: lumora.lvs_check(c, r, engine="calibre"), ValueError,
     "Calibre runs DRC only; use engine='klayout' for lvs_check."),
    (lambda c, r: lumora.load_lvs_results(r, engine="calibre"), ValueError,
     "Calibre runs DRC only; use engine='klayout' for lvs_check."),
])
def test_arguments_are_checked_before_anything_runs(kl, tmp_path, run_dirs, call, error, message):
    log = tmp_path / "ran"
    rules = write(tmp_path / "r.drc", f"open({str(log)!r}, 'w').close()\n")
    with raises_exactly(error, message):
        call(boxes(), rules)
    assert not log.exists() and list(run_dirs.iterdir()) == []


@pytest.mark.parametrize("check, kwargs, message", [
    ("drc", {"variable_names": {"gdsfile": "9x"}}, "Runset variable name '9x' for 'gdsfile' is not a valid identifier."),
    ("drc", {"variable_names": {"schematicfile": "s"}},
     "Unknown runset variable 'schematicfile' in 'variable_names'. Expected 'gdsfile' or 'resultsfile'."),
    ("drc", {"variable_names": {"gdsfile": "f", "resultsfile": "f"}},
     "Runset variable name 'f' is used for more than one file."),
    ("drc", {"args": {"$gdsfile": "x"}}, "Argument '$gdsfile' names a file variable of the runset."),
    ("lvs", {"args": {"a-b": "x"}}, "Argument name 'a-b' is not a valid runset variable."),
    ("drc", {"rules": "r.txt"}, "KLayout DRC rules must be a '.drc' or '.lydrc' file, not 'r.txt'."),
    ("drc", {"rules": "R.DRC"}, "KLayout DRC rules must be a '.drc' or '.lydrc' file, not 'R.DRC'."),
    ("drc", {"rules": "missing.drc"}, "Rules file '{dir}/missing.drc' not found."),
    ("drc", {"results_file": "r.drc"}, "Results file '{dir}/r.drc' is an input."),
    ("drc", {"results_file": "nowhere/x.lyrdb"},
     "Results file '{dir}/nowhere/x.lyrdb' is a directory or its directory does not exist."),
])
def test_runset_files_and_variables(kl, tmp_path, monkeypatch, check, kwargs, message):
    monkeypatch.chdir(tmp_path)
    log = tmp_path / "ran"
    for name in ("r.drc", "r.lvs", "r.txt", "R.DRC"):
        write(tmp_path / name, f"open({str(log)!r}, 'w').close()\n")
    rules = kwargs.pop("rules", "r." + check)
    call = lumora.drc_check if check == "drc" else lumora.lvs_check
    with raises_exactly(RuntimeError, message.format(dir=tmp_path)):
        call(boxes(), rules, show_progress=False, **kwargs)
    assert not log.exists()


# ---- discovery ----

def fake_tool(directory, name, output, code=0):
    return write(pathlib.Path(directory) / name,
                 f"#!/bin/sh\ncat <<'EOF'\n{output}EOF\nexit {code}\n", mode=0o755)


def test_klayout_version(launcher, tmp_path):
    assert extension._klayout_version(launcher) == klayout.__version__
    cases = [
        ("KLayout 0.30\n", "0.30.0"),
        ("KLayout 0.29.12\n", "0.29.12"),
        ("KLayout 0.29.11\n", "KLayout 0.29.11 at '{path}' is older than 0.29.12, the oldest version Lumora "
                              "supports. Install a newer KLayout or point 'klayout_executable' at one."),
        ("klayout 0.30.1\n", "Unable to read the KLayout version from '{path} -b -v'.\nKLayout's output:\n"
                             "klayout 0.30.1"),
    ]
    for k, (output, expected) in enumerate(cases):
        path = fake_tool(tmp_path, f"tool{k}", output)
        if expected[0].isdigit():
            assert extension._klayout_version(path) == expected
        else:
            with raises_exactly(RuntimeError, expected.format(path=path)):
                extension._klayout_version(path)
    long = fake_tool(tmp_path, "long", "".join(f"line {k}\n" for k in range(1, 52)))
    with pytest.raises(RuntimeError) as info:
        extension._klayout_version(long)
    assert str(info.value).endswith("KLayout's output, last 50 of 51 lines:\n" +
                                    "\n".join(f"line {k}" for k in range(2, 52)))


@pytest.mark.parametrize("failure, version_error", [
    (KeyboardInterrupt("stop"), KeyboardInterrupt),
    (MemoryError("full"), MemoryError),
    (OSError(8, "Exec format error"), RuntimeError),
])
def test_failures_of_the_tool_start(kl, tmp_path, monkeypatch, failure, version_error):
    # The process start raises: the runs raise that exception itself; the version query names the tool in
    # place of an ordinary exception, never of an interruption or a lack of memory.
    def start(*args):
        raise failure

    monkeypatch.setattr("lumora.verification._run_process", start)
    drc, lvs = width_runset(tmp_path), write(tmp_path / "a.lvs", LVS_RUNSET)
    for run in (lambda: lumora.drc_check(boxes(), drc, show_progress=False),
                lambda: lumora.lvs_check(boxes(), lvs, show_progress=False)):
        with pytest.raises(type(failure)) as raised:
            run()
        assert raised.value is failure
    expected = f"'{kl}' could not be run." if version_error is RuntimeError else str(failure)
    with raises_exactly(version_error, expected):
        extension._klayout_version(kl)


def test_discovery(launcher, tmp_path, monkeypatch):
    empty, tools = tmp_path / "empty", tmp_path / "tools"
    empty.mkdir()
    tools.mkdir()
    (tools / "klayout").symlink_to(launcher)
    monkeypatch.setenv("PATH", f"{empty}::relative:{tools}")
    monkeypatch.delenv("CALIBRE_HOME", raising=False)
    monkeypatch.delenv("MGC_HOME", raising=False)
    assert extension._find_klayout() == str(tools / "klayout")
    _config.set_setting("klayout_executable", str(tmp_path / "nothing"))
    with raises_exactly(RuntimeError, f"KLayout executable '{tmp_path / 'nothing'}' (the 'klayout_executable' "
                                      "setting) does not exist."):
        extension._find_klayout()
    _config.set_setting("klayout_executable", None)
    monkeypatch.setenv("PATH", str(empty))
    with raises_exactly(RuntimeError, "KLayout not found. Install it, add it to PATH, or set 'klayout_executable' "
                                      "in lumora's configuration."):
        extension._find_klayout()
    with raises_exactly(RuntimeError, "No DRC engine found. Install KLayout or Calibre and add it to PATH, or set "
                                      "'klayout_executable', 'calibre_executable' or 'default_drc_lvs_engine' in "
                                      "lumora's configuration."):
        lumora.drc_check(boxes(), "r.drc")
    with raises_exactly(RuntimeError, "No LVS engine found. Install KLayout and add it to PATH, or set "
                                      "'klayout_executable' or 'default_drc_lvs_engine' in lumora's configuration."):
        lumora.lvs_check(boxes(), "r.lvs")
    # A Calibre default does not apply to LVS: KLayout alone is searched.
    _config.set_setting("default_drc_lvs_engine", "calibre")
    with pytest.raises(RuntimeError, match="^No LVS engine found"):
        lumora.lvs_check(boxes(), "r.lvs")
    home = tmp_path / "home"
    (home / "bin").mkdir(parents=True)
    fake_tool(home / "bin", "calibre", "")
    monkeypatch.setenv("CALIBRE_HOME", str(home))
    assert extension._find_calibre() == str(home / "bin" / "calibre")


# ---- Calibre ----

CALIBRE_DATABASE = """\
TOP 1000
width
2 2 2 Jan 1 2026
Rule File Pathname: /rules/drc.svrf
Minimum width 0.2
p 1 4
0 0
0 1000
1500 1000
1500 0
e 2 2
CN RING 0 1 -1 0 5000 0
5000 10 5000 20
5010 10 5010 20
"""


def test_calibre_results_database(tmp_path, run_dirs):
    database = write(tmp_path / "results.db", CALIBRE_DATABASE)
    results = lumora.load_drc_results(database, engine="calibre", show_progress=False)
    assert results.generator == "Calibre" and results.top_cell == "TOP"
    assert results.categories == [{"name": "width", "description": "Minimum width 0.2"}]
    assert results.markers == [
        {"kind": "polygon", "hull": [[0.0, 0.0], [0.0, 1.0], [1.5, 1.0], [1.5, 0.0]], "holes": [],
         "category": "width", "cell": "TOP"},
        {"kind": "edge_pair", "edges": [[[0.01, 0.0], [0.02, 0.0]], [[0.01, -0.01], [0.02, -0.01]]],
         "symmetric": None, "category": "width", "cell": "RING"},
    ]
    assert results.cells[1] == {"name": "RING", "variant": "", "references": [
        {"parent": "TOP", "x": 5.0, "y": 0.0, "rotation": 90.0, "mirror": False, "scale": 1.0}]}
    limited, caught = run_quietly(lumora.load_drc_results, database, engine="calibre", max_results=1,
                                  show_progress=False)
    assert limited.total == 2 and len(limited.markers) == 1 and len(caught) == 1
    missing = tmp_path / "missing.db"
    with raises_exactly(RuntimeError, f"Calibre results database '{missing}' not found."):
        lumora.load_drc_results(missing, engine="calibre", show_progress=False)


FAKE_CALIBRE = """\
#!{python}
import json, pathlib, re, sys
here = pathlib.Path(__file__).parent
deck = pathlib.Path(sys.argv[-1]).read_text()
with open(here / "calls.jsonl", "a") as calls:
    calls.write(json.dumps({{"argv": sys.argv, "deck": deck}}) + "\\n")
target = re.search(r'DRC RESULTS DATABASE "([^"]*)" ASCII', deck).group(1)
pathlib.Path(target).write_text((here / "template.db").read_text())
print("CALIBRE done")
"""


@pytest.fixture
def calibre(tmp_path, run_dirs):
    directory = tmp_path / "calibre"
    directory.mkdir()
    write(directory / "template.db", CALIBRE_DATABASE)
    tool = write(directory / "calibre", FAKE_CALIBRE.format(python=sys.executable), mode=0o755)
    _config.set_setting("calibre_executable", str(tool))

    def calls():
        path = directory / "calls.jsonl"
        return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []
    return calls


def test_calibre_drc(calibre, tmp_path):
    deck = write(tmp_path / "rules.svrf", "LAYOUT PATH \"old.gds\"\nLAYER M1 1\n")
    kept = tmp_path / "kept.db"
    results = lumora.drc_check(boxes(name="chip"), deck, engine="calibre", args=("-hier", "-turbo", 4),
                               results_file=kept, show_progress=False)
    assert results.total == 2 and results.log == "CALIBRE done\n" and results.exit_code == 0
    assert kept.read_text() == CALIBRE_DATABASE
    (call,) = calibre()
    argv = call["argv"]
    assert argv[1:4] == ["-drc", "-hier", "-turbo"] and argv[4] == "4"
    assert pathlib.Path(argv[5]).name == "rules.prepared.svrf"
    assert call["deck"].splitlines()[2] == 'LAYOUT PRIMARY "chip"'
    assert re.search(r'^LAYOUT PATH ".*/layout.gds"$', call["deck"], re.M)


@pytest.mark.parametrize("kwargs, error, message", [
    ({"args": ("-drc",)}, RuntimeError, "Calibre's 'args' must not contain '-drc': Lumora passes it."),
    ({"args": "-hier"}, TypeError, "Calibre's 'args' must be a sequence of command-line arguments, one per item, "
                                   "such as ('-hier', '-turbo', '4')."),
    ({"args": {"a": 1}}, TypeError, "Calibre's 'args' must be a sequence of command-line arguments, one per item, "
                                    "such as ('-hier', '-turbo', '4')."),
    ({"variable_names": {"gdsfile": "x"}}, ValueError, "'variable_names' applies to KLayout runsets. Lumora finds "
                                                       "the statements of a Calibre rule deck in the deck itself."),
    ({"top_level": 'TOP" \nDRC RESULTS DATABASE "/tmp/x'}, ValueError,
     "Top cell 'TOP\" \\nDRC RESULTS DATABASE \"/tmp/x' cannot be written to a Calibre rule deck: it holds a double "
     "quote, a line break or a NUL character."),
    ({"name": 'chip"\rINCLUDE "/etc/x'}, ValueError,
     "Top cell 'chip\"\\rINCLUDE \"/etc/x' cannot be written to a Calibre rule deck: it holds a double quote, a "
     "line break or a NUL character."),
])
def test_calibre_refusals(calibre, tmp_path, run_dirs, kwargs, error, message):
    deck = write(tmp_path / "rules.svrf", "LAYER M1 1\n")
    with raises_exactly(error, message):
        lumora.drc_check(boxes(name=kwargs.pop("name", "chip")), deck, engine="calibre", show_progress=False,
                         **kwargs)
    assert calibre() == [] and list(run_dirs.iterdir()) == []


def test_calibre_refuses_paths_that_would_end_a_deck_line(calibre, tmp_path):
    deck = write(tmp_path / "rules.svrf", "LAYER M1 1\n")
    layout = tmp_path / 'a"b.gds'
    boxes().write_gds(layout)
    with pytest.raises(ValueError, match="^Layout path .* cannot be written to a Calibre rule deck"):
        lumora.drc_check(layout, deck, engine="calibre", show_progress=False)
    # The deck's own path goes into the header comment of the prepared copy.
    deck = write(tmp_path / "rules\nDRC RESULTS DATABASE x.svrf", "LAYER M1 1\n")
    with pytest.raises(ValueError, match="^Rules file .* cannot be written to a Calibre rule deck"):
        lumora.drc_check(boxes(), deck, engine="calibre", show_progress=False)
    assert calibre() == []


# ---- the process runner ----

def test_run_process(tmp_path):
    from lumora.verification import _run_process

    script = "import sys; sys.stdout.buffer.write(b'out \\xff\\n'); sys.stdout.flush(); sys.stderr.write('err'); sys.exit(3)"
    assert _run_process([sys.executable, "-c", script], "Test", str(tmp_path), None, False) == (3, "out \ufffd\nerr")
    code, output = _run_process([sys.executable, "-c", "import os; print(os.getcwd())"], "Test", str(tmp_path), 10.0,
                                True)
    assert (code, output) == (0, f"{tmp_path}\n")
    # No shell: the argument reaches the program as it is.
    assert _run_process(["/bin/echo", "$HOME; ls"], "Test", None, None, False) == (0, "$HOME; ls\n")
    with pytest.raises(TimeoutError, match="^Test did not finish within 0.5 s and was stopped.$"):
        _run_process(["sleep", "30"], "Test", None, 0.5, False)
