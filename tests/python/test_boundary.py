"""The call boundary: C++ failures become Python exceptions, long core work lets other threads run, and
setters work up to the ends of the coordinate range."""

import subprocess
import sys

import pytest

import lumora
from _assertions import wakeups_during
from _limits import SANITIZED


def test_out_of_memory_raises_memory_error():
    # A circle outline of 2**24 vertices (the largest allowed) with 128 MiB of address space to spare.
    code = (
        "import resource\n"
        "import lumora\n"
        "size = next(int(line.split()[1]) for line in open('/proc/self/status') if line.startswith('VmSize:'))\n"
        "resource.setrlimit(resource.RLIMIT_AS, (size * 1024 + (128 << 20), resource.RLIM_INFINITY))\n"
        "circle = lumora.Circle(1, min_evals=2**24)\n"
        "try:\n"
        "    circle.to_polygon()\n"
        "except MemoryError:\n"
        "    print('MemoryError')\n"
    )
    if SANITIZED:
        # The sanitizer's allocator ends the process on a failed allocation instead of raising.
        pytest.skip("address-space limits do not apply under AddressSanitizer")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "MemoryError"


def test_boolean_lets_other_threads_run():
    squares = [lumora.Rectangle((i % 400, i // 400), (i % 400 + 0.75, i // 400 + 0.75)) for i in range(100_000)]
    shifted = [lumora.Rectangle((i % 400 + 0.5, i // 400), (i % 400 + 1.25, i // 400 + 0.75)) for i in range(100_000)]
    result, inside, seconds = wakeups_during(lambda: lumora.boolean(squares, shifted, "+"))
    assert len(result) == 250  # each row of squares joins into one polygon
    assert inside >= 5, (inside, seconds)


LIMIT = 9.19e13


@pytest.mark.parametrize(
    "make, name, value",
    [
        (lambda: lumora.Rectangle(center=(-LIMIT, 0), size=(2, 2)), "x_max", LIMIT),
        (lambda: lumora.Rectangle(center=(0, LIMIT), size=(2, 2)), "y_min", -LIMIT),
        (lambda: lumora.Polygon([(-LIMIT, 0), (-LIMIT + 1, 0), (-LIMIT, 1)]), "x_max", LIMIT),
        (lambda: lumora.Polygon([(0, LIMIT), (1, LIMIT), (0, LIMIT - 1)]), "y_mid", -LIMIT),
        (lambda: lumora.Circle(1, center=(-LIMIT, -LIMIT)), "y_max", LIMIT),
    ],
)
def test_bound_setters_cross_the_coordinate_range(make, name, value):
    structure = make()
    setattr(structure, name, value)
    assert getattr(structure, name) == value


def test_bound_setter_beyond_the_range_raises():
    wide = lumora.Polygon([(-LIMIT, 0), (LIMIT, 0), (LIMIT, 1)])
    with pytest.raises(RuntimeError, match="out of range"):
        wide.x_min = LIMIT
    assert wide.x_min == -LIMIT
