import json
import subprocess
import sys

import numpy as np
import pytest

# Each chain runs in a child process with a time limit, so that a sampler that never finishes fails the test
# instead of stopping the run. Arcs whose start angles jump by 37 degrees from one to the next meet at kinks,
# where the join of an edge can lie past a section's end; the edge is then sampled beyond the arc.
CHILD = r"""
import json, sys
import numpy as np
import lumora as lm
from lumora import extension as ext

arcs, width, tolerance = json.loads(sys.argv[1])
lm.config.tolerance = tolerance

def outcome(threads, query):
    ext._polygon_set_options(threads=threads)
    path = lm.Path((0, 0), width)
    for start, angle, radius in arcs:
        path.arc(start, start + angle, radius=radius, euler_fraction=0)
    try:
        points = np.asarray(query(path), dtype=float)
    except RuntimeError as error:
        return ["error", str(error)]
    return ["points", len(points), bool(np.isfinite(points).all())]

print(json.dumps({
    "right": outcome(1, lambda p: p.right_vertices()),
    "left": outcome(1, lambda p: p.left_vertices()),
    "outline": outcome(1, lambda p: p.to_polygon().vertices),
    "outline on threads": outcome(4, lambda p: p.to_polygon().vertices),
}))
"""

KNOWN_ERRORS = ("Maximal number of path evaluations performed", "Unable to find intersection between path sections")


def kinked_chain(count, seed):
    """Alternating turns of 40 to 80 degrees, radii 5 to 50, each arc starting 37 degrees on from the last."""
    rng = np.random.default_rng(seed)
    radii = np.round(rng.uniform(5, 50, size=count), 3)
    angles = np.round(rng.uniform(40, 80, size=count), 3) * np.where(np.arange(count) % 2 == 0, 1, -1)
    return [(i * 37.0 % 360, float(a), float(r)) for i, (r, a) in enumerate(zip(radii, angles))]


TWO_ARCS = [(0.0, 41.546, 10.786), (37.0, -44.61, 27.468)]


# The right line of the two arcs samples at the coarser tolerance, and keeps doing so.
@pytest.mark.parametrize("arcs, width, tolerance, right_samples", [
    (TWO_ARCS, 1.2, 0.0005, False),
    (TWO_ARCS, 1.2, 0.001, True),
    (kinked_chain(120, 5)[:28], 1.2, 0.0005, False),
    (kinked_chain(120, 5)[:34], 0.5, 0.0005, False),
    (kinked_chain(120, 11)[:8], 1.2, 0.0005, False),
], ids=["two arcs", "two arcs coarser", "chain 28", "chain 34 narrow", "chain 8"])
def test_kinked_arc_chains_finish(arcs, width, tolerance, right_samples):
    result = subprocess.run([sys.executable, "-c", CHILD, json.dumps([arcs, width, tolerance])],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr[-3000:]
    outcomes = json.loads(result.stdout)
    for name, entry in outcomes.items():
        if entry[0] == "error":
            assert entry[1].startswith(KNOWN_ERRORS), (name, entry[1])
        else:
            assert entry[1] > 2 and entry[2], (name, entry)
    # One thread or several: the same outcome.
    assert outcomes["outline on threads"] == outcomes["outline"]
    if right_samples:
        assert outcomes["right"][0] == "points", outcomes["right"]
