# Lumora: helpers shared by the JSON dumps of KLayout databases (dump_drc.py and dump_lvs.py). CMake puts
# this text into each macro in place of its line "# dump_prelude.py".
#
# Lengths are rounded to 9 decimal places.

# Coordinates repeat (shared edges, grid positions): each distinct value is rounded once.
_ROUNDED = {}


def _rounded(value):
    rounded = _ROUNDED.get(value)
    if rounded is None:
        # Adding 0.0 turns a rounded -0.0 into 0.0.
        rounded = _ROUNDED[value] = round(float(value), 9) + 0.0
    return rounded


def _point(point):
    return [_rounded(point.x), _rounded(point.y)]


def _polygon(polygon):
    return {
        "hull": [_point(p) for p in polygon.each_point_hull()],
        "holes": [[_point(p) for p in polygon.each_point_hole(h)] for h in range(polygon.holes())],
    }


def _placement(trans):
    return {
        "x": _rounded(trans.disp.x),
        "y": _rounded(trans.disp.y),
        "rotation": _rounded(trans.angle),
        "mirror": bool(trans.is_mirror()),
        "scale": _rounded(trans.mag),
    }
