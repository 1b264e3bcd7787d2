"""The small layouts and the thread harness the viewport tests share."""

import threading

from lumora import Component, Label, Path, Rectangle, Reference
from lumora.extension import _ViewportScene


def example_scene():
    """B (a unit square on (1, 0)) placed once and as a 3 x 2 array with spacing (2, 2)."""
    b = Component("B")
    b.add((1, 0), Rectangle((0, 0), (1, 1)))
    top = Component("top")
    top.add_reference(b)
    top.add_reference(Reference(b, columns=3, rows=2, spacing=(2, 2)))
    return _ViewportScene.from_component(top)


def example_layout():
    """B (a unit square and a label) placed once and as a 3 x 2 array with spacing (2, 2), and a path."""
    b = Component("B")
    b.add((1, 0), Rectangle((0, 0), (1, 1)))
    b.add((2, 0), Label("b", (0.5, 0.25)))
    top = Component("top")
    top.add_reference(b)
    top.add_reference(Reference(b, columns=3, rows=2, spacing=(2, 2)))
    top.add((3, 0), Path((0, 0), 0.2).segment((10, 0)))
    return top


def run_in_threads(work, count=8):
    """Runs work(k) for k in range(count) on as many threads; no call may raise or hang."""
    errors = []

    def guarded(k):
        try:
            work(k)
        except Exception as error:  # noqa: BLE001
            errors.append(error)

    threads = [threading.Thread(target=guarded, args=(k,)) for k in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not errors and not any(t.is_alive() for t in threads)
