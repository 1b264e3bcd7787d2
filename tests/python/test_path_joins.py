import math

import numpy as np
import pytest

import lumora as lm


def turn_chain(count, seed):
    """Alternating left and right turns of 40 to 80 degrees with radii 15 to 150, on the 1 nm grid."""
    rng = np.random.default_rng(seed)
    radii = np.round(rng.uniform(5, 50, size=count), 3) * 3
    angles = np.round(rng.uniform(40, 80, size=count), 3) * np.where(np.arange(count) % 2 == 0, 1, -1)
    return list(zip(radii.tolist(), angles.tolist()))


# With the tolerance as fine as the grid, the edges of consecutive turns end on neighbouring grid points that
# can lie diagonally apart, farther than the tolerance: they still join where the turns meet.
@pytest.mark.parametrize("width", [1.2, 0.5])
@pytest.mark.parametrize("fraction", [0, 0.5])
def test_turn_chains_outline_with_the_tolerance_of_the_grid(width, fraction):
    lm.config.tolerance = lm.config.grid
    turns = turn_chain(300, seed=11)
    path = lm.Path((5, 7), width)
    for radius, angle in turns:
        path.turn(angle, radius=radius, euler_fraction=fraction)
    area = path.to_polygon().area()
    if fraction == 0:
        band = width * sum(radius * abs(angle) * math.pi / 180 for radius, angle in turns)
    else:
        # A band without self-overlap covers its width times its length.
        band = width * path.length()
    assert area == pytest.approx(band, rel=2e-5)
    assert len(path.left_vertices()) > 2 * len(turns)
    assert len(path.right_vertices()) > 2 * len(turns)
