"""The small scene the viewport tests share."""

from lumora import Component, Rectangle, Reference
from lumora.extension import _ViewportScene


def example_scene():
    """B (a unit square on (1, 0)) placed once and as a 3 x 2 array with spacing (2, 2)."""
    b = Component("B")
    b.add((1, 0), Rectangle((0, 0), (1, 1)))
    top = Component("top")
    top.add_reference(b)
    top.add_reference(Reference(b, columns=3, rows=2, spacing=(2, 2)))
    return _ViewportScene.from_component(top)
