"""The import of the extension takes every sister-package name it uses at start-up and fails without one."""

import json
import os
import pathlib
import subprocess
import sys

STANDIN = str(pathlib.Path(__file__).resolve().parents[2] / "standins" / "orvix")

# Each case changes the sister package (deletes an attribute, or sets it to the value of an expression)
# in a fork of one interpreter that has the packages loaded, then imports lumora and prints the outcome.
RUNNER = """
import json, os, sys
sys.path.insert(0, sys.argv[1])
import copy, numpy, trimesh, orvix
for owner, name, value in json.loads(sys.argv[2]):
    pid = os.fork()
    if pid:
        os.waitpid(pid, 0)
        continue
    try:
        target = eval(owner)
        if value is None:
            delattr(target, name)
        else:
            setattr(target, name, eval(value))
        import lumora
        outcome = "imported"
    except BaseException as e:
        outcome = f"{type(e).__name__}: {e}"
    sys.stdout.write(json.dumps(outcome) + "\\n")
    sys.stdout.flush()
    os._exit(0)
"""

TAKEN = [
    ("orvix", name) for name in (
        "components", "config", "Box", "Cylinder", "PolySlab", "TriangleMesh", "GeometryGroup", "ClipOperation",
        "Transformed", "MeshOverrideStructure", "GridSpec", "LayerRefinementSpec", "CornerFinderSpec",
        "GridRefinement", "ModeSpec", "ModeSortSpec", "Structure", "Simulation", "ModeMonitor",
        "GaussianOverlapMonitor", "ModeSource", "GaussianBeam", "GaussianPulse", "Medium", "LossyMetalMedium",
        "material_library", "PEC", "BoundarySpec", "Periodic", "AxisAlignedVoltageIntegral",
        "AxisAlignedCurrentIntegral", "Custom2DVoltageIntegral", "Custom2DCurrentIntegral", "ImpedanceCalculator")
] + [
    ("copy", "deepcopy"),
    ("orvix.plugins.mode", "ModeSolver"),
    ("orvix.config", "logging"),
    ("orvix.components", "base"),
    ("orvix.components.base", "OrvixBaseModel"),
    ("orvix.components", "geometry"),
    ("orvix.components.geometry", "polyslab"),
    ("orvix.components.geometry.polyslab", "ComplexPolySlabBase"),
    ("orvix.GridSpec", "auto"),
    ("orvix.TriangleMesh", "from_triangles"),
    ("trimesh", "Trimesh"),
    ("orvix.LayerRefinementSpec", "from_layer_bounds"),
    ("orvix.GaussianPulse", "from_frequency_range"),
    ("orvix.BoundarySpec", "all_sides"),
]

LIBRARY_MESSAGE = ("RuntimeError: Object 'orvix.material_library' does not support mapping interface. "
                   "Default materials will not be available.")


def run_cases(cases):
    environment = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    result = subprocess.run([sys.executable, "-c", RUNNER, STANDIN, json.dumps(cases)], capture_output=True,
                            text=True, timeout=300, env=environment)
    outcomes = [json.loads(line) for line in result.stdout.splitlines()]
    assert len(outcomes) == len(cases), result.stderr
    return outcomes


def test_start_up_fails_without_any_name_it_takes():
    deleted = [(owner, name, None) for owner, name in TAKEN]
    library = [("orvix", "material_library", value) for value in ("None", "5", "object()")]
    controls = [("orvix", "PECMedium", None), ("orvix", "material_library", "{}")]
    outcomes = run_cases(deleted + library + controls)
    for (owner, name, _), outcome in zip(deleted, outcomes):
        assert outcome.startswith("AttributeError: ") and repr(name) in outcome, (owner, name, outcome)
    assert outcomes[len(deleted):] == [LIBRARY_MESSAGE] * 3 + ["imported"] * 2
