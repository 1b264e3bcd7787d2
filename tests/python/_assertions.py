"""Assertions shared by the Python tests."""

import re
import sys
import threading
import time

import pytest


def raises_exactly(error, message):
    """pytest.raises with the whole message matched literally."""
    return pytest.raises(error, match="^" + re.escape(message) + "$")


def wakeups_during(call):
    """Runs call() while another thread wakes up every millisecond; returns its result, the number of
    wake-ups inside the call and its duration in seconds. Each wake-up needs the interpreter lock, so a call that held it throughout
    would allow at most one or two of them, whatever the machine's load."""
    wakeups = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            time.sleep(0.001)
            wakeups.append(time.perf_counter())

    interval = sys.getswitchinterval()
    sys.setswitchinterval(0.001)
    thread = threading.Thread(target=tick)
    try:
        thread.start()
        time.sleep(0.02)
        start = time.perf_counter()
        result = call()
        end = time.perf_counter()
    finally:
        stop.set()
        thread.join()
        sys.setswitchinterval(interval)
    return result, sum(start < t < end for t in wakeups), end - start
