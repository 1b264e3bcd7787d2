"""Timing helper shared by the benchmark scripts (imported from the scripts' own folder)."""

import math
import time


def best_time(function, repeat=3):
    """The best wall time of `repeat` calls of function() and the last call's result."""
    best = math.inf
    result = None
    for _ in range(repeat):
        start = time.perf_counter()
        result = function()
        best = min(best, time.perf_counter() - start)
    return best, result
