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


def quietest_cpu(allowed, interval=0.2):
    """The allowed CPU that was idle longest over `interval` seconds (by /proc/stat), else the first allowed:
    on a shared machine a case pinned to a busy core waits for it (other benchmarks pin to the first one) and
    shares its caches with whoever runs there."""

    def idle():
        times = {}
        with open("/proc/stat") as stat:
            for line in stat:
                name, *fields = line.split()
                if name.startswith("cpu") and name[3:].isdigit():
                    times[int(name[3:])] = int(fields[3]) + int(fields[4])
        return times

    try:
        before = idle()
        time.sleep(interval)
        after = idle()
        return max(sorted(allowed), key=lambda cpu: after.get(cpu, 0) - before.get(cpu, 0))
    except (OSError, ValueError, IndexError):
        return sorted(allowed)[0]
