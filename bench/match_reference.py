"""Plain Python (numpy where it vectorises) re-implementation of the matching module functions
`_match_resolve_targets`, `_match_corners`, `_match_insert`, `_match_census_plan` and `_match_ride_bus`,
written from their description alone. The tests compare the extension with it on tables of cases and
bench/routing.py times both on the same inputs.

Lengths are in μm; points are rounded to database units (1e-5 μm), halves away from zero. `grid` is the
layout grid in μm (the extension reads it from `lumora.config.grid`).
"""

import math
from itertools import chain

import numpy as np

UNIT = 100000


def nearest(v):
    """v rounded to the nearest integer, halves away from zero (exactly: v - floor(v) is exact)."""
    f = math.floor(v)
    d = v - f
    if d > 0.5 or (d == 0.5 and v > 0):
        return float(f + 1)
    return float(f)


def nearest_array(v):
    f = np.floor(v)
    d = v - f
    return np.where((d > 0.5) | ((d == 0.5) & (v > 0)), f + 1, f)


def to_units(value):
    return int(nearest(value * UNIT))


def from_units(value):
    return value / UNIT


def _excess(bend_length, bend_radius, index):
    return bend_length - (index + index) * bend_radius


def resolve_targets(lengths, target, offsets):
    lengths = np.asarray(lengths, dtype=float)
    n = len(lengths)
    credit = np.zeros(n)
    if offsets is not None:
        offsets = np.asarray(offsets, dtype=float)
        if len(offsets) != n:
            raise ValueError("Matching offsets must have one value per net.")
        credit = offsets
    if target is None:
        targets = np.zeros(0)
    elif np.ndim(target) == 0:
        targets = np.array([float(target)])
    else:
        targets = np.asarray(target, dtype=float)
    if len(targets) == 0:
        if n == 0:
            return ()
        result = np.max(lengths + credit) - credit
    elif len(targets) == 1:
        result = targets[0] - credit
    elif len(targets) == n:
        result = targets - credit
    else:
        raise ValueError("Matching targets must be a single value or one value per net.")
    return tuple(float(x) for x in result)


def insert(kind, quantity, value, count, bend_length, bend_radius, index):
    if kind not in ("trombone", "staircase"):
        raise ValueError("Argument 'kind' must be 'trombone' or 'staircase'.")
    e = _excess(bend_length, bend_radius, index)
    h = (index + index) / 2
    f = count if count > 0 else 1
    if quantity == "depth":
        if kind == "staircase":
            depth = (value - 6 * e) / (4 * h)
        else:
            depth = (value - 4 * f * e) / (2 * f * h)
        least = 2 * bend_radius
        return least if depth < least else depth
    if quantity == "delta":
        if kind == "staircase":
            return 6 * e + 4 * abs(value) * h
        return f * 4 * e + f * 2 * abs(value) * h
    raise ValueError("Argument 'quantity' must be 'depth' or 'delta'.")


def _on_grid(v, grid):
    return grid * nearest(v / grid) if grid > 0 else v


def corners(kind, start, end, centre, width, depth, axis, count, gap, grid):
    """The polyline of a leg from start to end carrying trombones or a staircase, as (x, y) in μm."""
    if axis not in (0, 1):
        raise ValueError("Argument 'axis' must be 0 or 1.")
    if kind not in ("trombone", "staircase"):
        raise ValueError("Argument 'kind' must be 'trombone' or 'staircase'.")
    a = [to_units(c) for c in start]
    b = [to_units(c) for c in end]
    a_al, a_ac = from_units(a[axis]), from_units(a[1 - axis])
    b_al, b_ac = from_units(b[axis]), from_units(b[1 - axis])
    s = 1.0 if b_al > a_al else -1.0

    def across(p):
        if abs(b_al - a_al) >= 1e-9:
            return a_ac + (b_ac - a_ac) * (p - a_al) / (b_al - a_al)
        return a_ac

    def point(along, across_value):
        u, v = to_units(along), to_units(across_value)
        return (u, v) if axis == 0 else (v, u)

    points = [tuple(a)]
    if kind == "staircase":
        d1 = _on_grid(depth, grid)
        d2 = _on_grid(2 * depth, grid)
        p = centre - s * width / 2
        q = centre + s * width / 2
        points += [point(p, across(p)), point(p, across(p) + d1), point(centre, across(centre) + d1),
                   point(centre, across(centre) + d2), point(q, across(q) + d2), point(q, across(q))]
    else:
        n = count if count > 0 else 1
        k = count - 1 if count > 0 else 0
        w = (width - k * gap) / n
        total = 0.0
        for i in range(n):
            d = _on_grid((i + 1) * depth, grid) - total
            total += d
            c = (i - k / 2) * (w + gap) * s + centre
            p = c - s * w / 2
            q = c + s * w / 2
            points += [point(p, across(p)), point(p, across(p) + d), point(q, across(q) + d), point(q, across(q))]
    points.append(tuple(b))
    return tuple((from_units(x), from_units(y)) for x, y in points)


def _min_added(added, e, h, r):
    """Least added length per net for the bends it receives; -1 where no insert carries that many."""
    result = np.full(added.shape, -1.0)
    result[added == 0] = 0.0
    fours = (added > 0) & (added % 4 == 0)
    result[fours] = (added[fours] // 4) * (4 * e + 4 * r * h)
    result[added == 6] = 6 * e + 8 * r * h
    return result


def census_plan(lengths, bend_counts, bend_length, bend_radius, index, tolerance):
    lengths = np.asarray(lengths, dtype=float)
    bends = np.asarray(bend_counts, dtype=np.int64)
    if len(lengths) != len(bends):
        raise ValueError("'lengths' and 'bend_counts' must have the same size.")
    failed = {"handled": False, "bend_count": 0, "target": 0.0, "added_bends": ()}
    if len(lengths) == 0:
        return dict(failed, notes="bend_count: empty group")
    parity = bends & 1
    if np.any(parity != parity[0]):
        return dict(failed, notes="bend_count: mixed 90-parity group needs 45-degree movers (S-jog/wedge/corner-cut)")
    e = _excess(bend_length, bend_radius, index)
    h = (index + index) / 2
    top = int(bends.max())
    for rung in range(7):
        k = top + 2 * rung
        added = k - bends
        least = _min_added(added, e, h, bend_radius)
        if np.any(least < 0):
            continue
        target = float(np.max(lengths + least))
        receives = added != 0
        if np.any(receives):
            target += 0.05
        if np.any(~receives & ~(np.abs(target - lengths) <= tolerance)):
            continue
        return {"handled": True, "notes": f"bend_count K={k} T={target:g}", "bend_count": k, "target": target,
                "added_bends": tuple(added.tolist())}
    return dict(failed, notes="bend_count: no representable K ladder rung")


def _fan(starts, ends):
    """(axis, source, goal, source levels, goal levels) of an ordered fan, or None."""
    if len(starts) < 3:
        return None
    for axis in (0, 1):
        along_s, along_e = starts[:, axis], ends[:, axis]
        source, goal = along_s[0], along_e[0]
        if along_s.max() - along_s.min() > 0.001 or along_e.max() - along_e.min() > 0.001 or not source < goal:
            continue
        src, dst = starts[:, 1 - axis], ends[:, 1 - axis]
        order = np.argsort(src, kind="stable")
        if np.all(np.diff(src[order]) > 1e-6) and np.all(np.diff(dst[order]) > 1e-6):
            return axis, float(source), float(goal), src, dst
    return None


def ride_bus(nets, target, gap, bend_length, bend_radius, index=1.0, grid=0.001):
    if len(nets) < 3:
        return None
    flat = np.fromiter(chain.from_iterable(chain.from_iterable(nets)), float)
    if flat.size != 4 * len(nets):
        raise ValueError("every net must be two points of two coordinates")
    units = nearest_array(flat.reshape(len(nets), 2, 2) * UNIT)
    fan = _fan(units[:, 0, :] / UNIT, units[:, 1, :] / UNIT)
    if fan is None:
        return None
    axis, source, goal, src, dst = fan
    result = {"handled": False, "notes": "", "target": 0.0, "axis": axis, "source": source, "goal": goal,
              "source_levels": tuple(src.tolist()), "goal_levels": tuple(dst.tolist()), "rides": (),
              "source_risers": (), "goal_risers": ()}
    gap = gap if gap > 0 else 5.0
    weight = index if index > 0 else 1.0
    bends = 4 * _excess(bend_length, bend_radius, index)
    run = goal - source
    up = dst >= src
    top = max(src.max(), dst.max())
    bottom = min(src.min(), dst.min())
    if up.any() and (~up).any() and np.minimum(src, dst)[up].min() < np.maximum(src, dst)[~up].max():
        result["notes"] = "ride_bus: up/down groups share a transverse band"
        return result
    total = src + dst
    side = np.where(up, 2 * (top + gap + 1) - total, total - 2 * (bottom - gap - 1))
    side = np.maximum(side, 2 * gap)
    longest = float(np.max(bends + 0.0 + side * weight + run * weight))
    plan_target = max(longest, target) + 0.05

    def rides(length):
        need = (length - 0.0 - bends - run * weight) / weight
        return np.where(up, (total + need) / 2, (total - need) / 2)

    if grid > 0:
        raises = [step * grid / 8 for step in range(16)]
        ride = rides(plan_target + np.array(raises)[:, None])
        errors = np.max(2 * weight * np.abs(grid * nearest_array(ride / grid) - ride), axis=1)
        plan_target += raises[int(np.argmin(errors))]
    result["target"] = plan_target
    ride = rides(plan_target)
    ups = np.flatnonzero(up)
    downs = np.flatnonzero(~up)
    lanes = np.concatenate([ups[np.argsort(-ride[ups], kind="stable")], downs[np.argsort(ride[downs], kind="stable")]])
    position = np.empty(len(lanes), dtype=np.int64)
    position[lanes] = np.arange(len(lanes))
    first = bend_radius + 2
    pitch = gap + 1.5
    low = source + first + position * pitch
    high = goal - first - position * pitch
    if not high.min() > low.max() + gap:
        result["notes"] = "ride_bus: x budget exhausted (riser blocks overlap)"
        return result
    result.update(handled=True, rides=tuple(ride.tolist()), source_risers=tuple(low.tolist()),
                  goal_risers=tuple(high.tolist()))
    return result
