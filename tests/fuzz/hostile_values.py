"""Hostile Python values for the fuzz drivers of the module, written as recipes.

A recipe is a tree of tuples, lists and plain literals: its repr() reads back with ast.literal_eval, so a
failing case can be saved as text and replayed in a fresh interpreter. `build` turns a recipe into the
value; `strategies` give hypothesis strategies of recipes.

Recipe forms (the first item names the form):
    ("none",) ("b", bool) ("i", int) ("f", float.hex()) ("c", re.hex(), im.hex()) ("s", str) ("y", bytes)
    ("list", [recipe...]) ("tuple", [recipe...]) ("dict", [(key recipe, value recipe)...])
    ("array", dtype, shape, [element recipe...] or element recipe, layout)
        layout: "C", "F", "strided" (every second element of a larger array), "readonly", "0d"
    ("np", dtype, element recipe)                       a numpy scalar
    ("ring", kind, n, radius, cx, cy, seed, form)       n generated vertices (form "array" or "list")
    ("shrink", [recipe...], index, conversion)          a list that empties itself while one item converts
    ("grow", [recipe...], index)                        a list that grows while one item converts
    ("hostile", kind, recipe)                           an object that misbehaves in one conversion
    ("selfref",)                                        a list that contains itself
    ("call", name, [args], {kwargs})                    lumora.extension.<name>(...) (a value built by the module)
    ("method", receiver, name, [args], {kwargs}), ("set", receiver, name, value), ("del", receiver, name),
    ("get", receiver, name), ("config", {name: recipe}, case)   (the cases of api_fuzz.py)
"""

import functools
import math

import numpy
from hypothesis import strategies as st


class HostileError(Exception):
    """Raised by the hostile objects themselves; it must come out of the module unchanged."""


def _float_value(value):
    return float(value)


class Shrink:
    """A number whose conversion empties the list that holds it."""

    def __init__(self, owner, conversion, value):
        self.owner, self.conversion, self.value = owner, conversion, value

    def _empty(self):
        self.owner.clear()

    def __float__(self):
        self._empty()
        return float(self.value)

    def __index__(self):
        self._empty()
        return int(self.value) if math.isfinite(self.value) else 0

    def __complex__(self):
        self._empty()
        return complex(self.value)

    def __len__(self):
        self._empty()
        return 2

    def __getitem__(self, index):
        self._empty()
        if index in (0, 1):
            return self.value
        raise IndexError(index)


class Grow(Shrink):
    """A number whose conversion makes the list that holds it much longer."""

    def _empty(self):
        self.owner.extend([self.value] * 1000)


class Misbehaving:
    """An object that fails or lies in one conversion."""

    def __init__(self, kind, value):
        self.kind, self.value = kind, value

    def __float__(self):
        if self.kind == "float_raises":
            raise HostileError("float")
        if self.kind == "float_wrong_type":
            return "not a float"
        return float(self.value)

    def __index__(self):
        if self.kind == "index_raises":
            raise HostileError("index")
        if self.kind == "index_huge":
            return 2**100
        return int(self.value) if math.isfinite(self.value) else 0

    def __len__(self):
        if self.kind == "len_raises":
            raise HostileError("len")
        if self.kind == "len_negative":
            return -1
        if self.kind == "len_lies":
            return 5
        if self.kind == "len_huge":
            return 2**62
        return 2

    def __getitem__(self, index):
        if self.kind == "getitem_raises":
            raise HostileError("getitem")
        if isinstance(index, int) and 0 <= index < 2:
            return self.value
        raise IndexError(index)

    def __iter__(self):
        if self.kind == "iter_raises":
            raise HostileError("iter")
        yield self.value
        if self.kind == "iter_fails_late":
            raise HostileError("iter late")
        yield self.value

    def __bool__(self):
        if self.kind == "bool_raises":
            raise HostileError("bool")
        return bool(self.value)

    def __eq__(self, other):
        if self.kind == "eq_raises":
            raise HostileError("eq")
        return self is other

    def __hash__(self):
        if self.kind == "hash_raises":
            raise HostileError("hash")
        return 1

    def __str__(self):
        if self.kind == "str_raises":
            raise HostileError("str")
        return "misbehaving"

    __repr__ = __str__


class FloatSubclass(float):
    pass


class StrSubclass(str):
    pass


class ListSubclass(list):
    def __len__(self):
        return super().__len__() + 1


MISBEHAVIOURS = [
    "float_raises", "float_wrong_type", "index_raises", "index_huge", "len_raises", "len_negative", "len_lies",
    "len_huge", "getitem_raises", "iter_raises", "iter_fails_late", "bool_raises", "eq_raises", "hash_raises",
    "str_raises", "float_subclass", "str_subclass", "list_subclass",
]


def _ring(kind, n, radius, cx, cy, seed):
    rng = numpy.random.default_rng(seed)
    n = max(int(n), 0)
    if kind == "regular":
        t = numpy.linspace(0, 2 * numpy.pi, n, endpoint=False)
        points = numpy.stack([radius * numpy.cos(t), radius * numpy.sin(t)], axis=1)
    elif kind == "random":
        points = rng.uniform(-radius, radius, size=(n, 2))
    elif kind == "star":
        t = numpy.linspace(0, 2 * numpy.pi, n, endpoint=False)
        r = numpy.where(numpy.arange(n) % 2 == 0, radius, -0.5 * radius)
        points = numpy.stack([r * numpy.cos(t * 3), r * numpy.sin(t * 7)], axis=1)
    elif kind == "zigzag":
        x = numpy.linspace(-radius, radius, n)
        y = numpy.where(numpy.arange(n) % 2 == 0, radius, -radius) * rng.uniform(0.5, 1, size=n)
        points = numpy.stack([x, y], axis=1)
    elif kind == "collinear":
        x = numpy.linspace(-radius, radius, n)
        points = numpy.stack([x, 2 * x], axis=1)
    elif kind == "same":
        points = numpy.full((n, 2), radius)
    else:  # lattice points close together, many duplicates after snapping
        points = numpy.round(rng.uniform(-radius, radius, size=(n, 2)), 5)
    with numpy.errstate(all="ignore"):
        return points + numpy.array([cx, cy])


def build(recipe):
    """The value of a recipe."""
    tag = recipe[0]
    if tag == "none":
        return None
    if tag in ("b", "i", "s", "y"):
        return recipe[1]
    if tag == "f":
        return float.fromhex(recipe[1])
    if tag == "c":
        return complex(float.fromhex(recipe[1]), float.fromhex(recipe[2]))
    if tag == "list":
        return [build(item) for item in recipe[1]]
    if tag == "tuple":
        return tuple(build(item) for item in recipe[1])
    if tag == "dict":
        return {build(key): build(value) for key, value in recipe[1]}
    if tag == "np":
        return numpy.dtype(recipe[1]).type(build(recipe[2]))
    if tag == "array":
        return _array(*recipe[1:])
    if tag == "ring":
        kind, n, radius, cx, cy, seed, form = recipe[1:]
        points = _ring(kind, n, float.fromhex(radius), float.fromhex(cx), float.fromhex(cy), seed)
        return points if form == "array" else [tuple(p) for p in points.tolist()]
    if tag == "shrink" or tag == "grow":
        items = [build(item) for item in recipe[1]]
        index = min(recipe[2], len(items))
        value = items[index] if index < len(items) and isinstance(items[index], (int, float)) else 1.5
        hostile = (Shrink if tag == "shrink" else Grow)(items, recipe[3] if tag == "shrink" else "float", value)
        # The hostile item sits inside a pair when its neighbours are pairs.
        neighbour = items[index - 1] if index > 0 else (items[0] if items else None)
        if isinstance(neighbour, (tuple, list)) and len(neighbour) == 2:
            hostile = (hostile, 1.0)
        items.insert(index, hostile)
        return items
    if tag == "hostile":
        kind, inner = recipe[1], build(recipe[2])
        if kind == "float_subclass":
            return FloatSubclass(inner if isinstance(inner, float) else 1.0)
        if kind == "str_subclass":
            return StrSubclass(inner if isinstance(inner, str) else "x")
        if kind == "list_subclass":
            return ListSubclass(inner if isinstance(inner, list) else [inner])
        number = inner if isinstance(inner, (int, float)) and not isinstance(inner, bool) else 1.0
        return Misbehaving(kind, float(number))
    if tag == "selfref":
        items = [1.0, 2.0]
        items.append(items)
        return items
    raise ValueError(f"unknown recipe {tag!r}")


def _array(dtype, shape, elements, layout):
    dtype = numpy.dtype(dtype)
    count = int(numpy.prod(shape)) if shape else 1
    if isinstance(elements, list):
        values = [build(element) for element in elements] or [0]
    else:
        values = [build(elements)]
    values = (values * (count // len(values) + 1))[:count]
    with numpy.errstate(all="ignore"):
        if dtype.kind in "US":
            flat = numpy.array([str(v) for v in values], dtype=dtype)
        elif dtype.kind == "O":
            flat = numpy.empty(count, dtype=object)
            flat[:] = values
        elif dtype.kind == "c":
            flat = numpy.array([complex(v) if not isinstance(v, (str, bytes)) else 0 for v in values]).astype(dtype)
        else:
            real = []
            for v in values:
                try:
                    real.append(complex(v).real if isinstance(v, complex) else float(v))
                except (TypeError, ValueError, OverflowError):
                    real.append(0.0)
            flat = numpy.array(real, dtype=numpy.float64).astype(dtype)
    if layout == "0d":
        return numpy.array(flat[0], dtype=dtype)
    array = flat.reshape(shape)
    if layout == "F":
        return numpy.asfortranarray(array)
    if layout == "strided":
        wide = numpy.zeros((array.shape[0] * 2,) + array.shape[1:], dtype=dtype) if array.ndim else array
        if array.ndim:
            wide[::2] = array
            return wide[::2]
        return array
    if layout == "readonly":
        array.setflags(write=False)
    return array


# ---- strategies ----

FLOAT_EDGES = [
    0.0, -0.0, 5e-324, 1e-300, 1e-9, 1e-5, 4e-6, 5e-6, 0.5, 1.0, -1.0, 2.5, 1e5, 9.2e13, -9.2e13, 9.22e13,
    9.3e13, -9.3e13, 1.8e14, 1e300, -1e300, math.inf, -math.inf, math.nan, float(2**53 + 1), float(2**63),
    -float(2**63),
]
INT_EDGES = [0, 1, -1, 2, 3, 4, 255, 256, 2**31 - 1, -(2**31), 2**31, 2**32, 2**63 - 1, -(2**63), 2**63, 2**64, 10**30]
DTYPES = [
    "<f8", ">f8", "<f4", "<f2", "<i8", ">i4", "<i2", "i1", "<u8", "u1", "?", "<c16", ">c8", "clongdouble",
    "longdouble", "O", "<U3", "S2", "<M8[s]",
]


def f(value):
    return ("f", float(value).hex())


@functools.cache
def plain_floats():
    return st.one_of(
        st.sampled_from(FLOAT_EDGES),
        st.floats(allow_nan=True, allow_infinity=True),
        st.floats(-100, 100),
        st.floats(-1e14, 1e14),
    ).map(f)


@functools.cache
def lengths():
    """Mostly ordinary lengths in micrometres, sometimes extreme."""
    return st.one_of(
        st.floats(0.001, 100).map(f),
        st.floats(-100, 100).map(f),
        st.sampled_from(FLOAT_EDGES).map(f),
        st.sampled_from(INT_EDGES).map(lambda i: ("i", i)),
    )


@functools.cache
def ints():
    return st.one_of(st.integers(-5, 50), st.sampled_from(INT_EDGES)).map(lambda i: ("i", i))


@functools.cache
def texts():
    return st.one_of(
        st.sampled_from(["", "+", "-", "*", "^", "NW", "S", "blsf", "linear", "a", "top", "x*y+1", "\x00", "é" * 3]),
        st.text(max_size=12),
    ).map(lambda s: ("s", s))


@functools.cache
def complex_numbers():
    return st.tuples(plain_floats(), plain_floats()).map(lambda p: ("c", p[0][1], p[1][1]))


@functools.cache
def numpy_scalars(elements):
    return st.tuples(st.sampled_from(DTYPES[:15]), elements).map(lambda p: ("np", p[0], p[1]))


@functools.cache
def points():
    """One point: pairs, complex numbers, small arrays, in every form."""
    pair = st.tuples(lengths(), lengths())
    return st.one_of(
        pair.map(lambda p: ("tuple", list(p))),
        pair.map(lambda p: ("list", list(p))),
        complex_numbers(),
        numpy_scalars(complex_numbers()),
        st.tuples(st.sampled_from(DTYPES), pair, st.sampled_from(["C", "strided", "readonly"])).map(
            lambda p: ("array", p[0], [2], list(p[1]), p[2])),
        st.tuples(st.sampled_from(DTYPES[:14]), complex_numbers()).map(lambda p: ("array", p[0], [], p[1], "0d")),
        st.tuples(lengths(), lengths(), lengths()).map(lambda p: ("tuple", list(p))),
    )


@functools.cache
def rings():
    """Vertex lists: generated shapes up to thousands of vertices, small literal lists, arrays of every
    dtype, shape and layout."""
    generated = st.tuples(
        st.sampled_from(["regular", "random", "star", "zigzag", "collinear", "same", "lattice"]),
        st.one_of(st.integers(0, 8), st.integers(0, 5000)),
        st.one_of(st.floats(1e-4, 1e3), st.sampled_from([1e-5, 1e6, 4.6e13, 9.2e13, 1e14, 1e300])).map(
            lambda x: float(x).hex()),
        st.sampled_from([0.0, 1.0, -3.5, 9.1e13, -9.19e13]).map(lambda x: float(x).hex()),
        st.sampled_from([0.0, 2.0, 9.1e13, math.nan]).map(lambda x: float(x).hex()),
        st.integers(0, 2**16),
        st.sampled_from(["array", "list"]),
    ).map(lambda p: ("ring",) + p)
    literal = st.lists(points(), max_size=6).map(lambda items: ("list", items))
    arrays = st.tuples(
        st.sampled_from(DTYPES),
        st.sampled_from([[0, 2], [1, 2], [3, 2], [4, 2], [3, 3], [2, 3], [3], [6], [3, 2, 1], [0], [1, 0]]),
        st.lists(lengths(), min_size=1, max_size=8),
        st.sampled_from(["C", "F", "strided", "readonly"]),
    ).map(lambda p: ("array", p[0], p[1], p[2], p[3]))
    mutated = st.tuples(st.lists(st.tuples(lengths(), lengths()).map(lambda p: ("tuple", list(p))), min_size=1,
                                 max_size=20),
                        st.integers(0, 20), st.sampled_from(["float", "index"])).map(
        lambda p: ("shrink", p[0], p[1], p[2]))
    grown = st.tuples(st.lists(st.tuples(lengths(), lengths()).map(lambda p: ("tuple", list(p))), min_size=1,
                               max_size=20), st.integers(0, 20)).map(lambda p: ("grow", p[0], p[1]))
    return st.one_of(generated, generated, literal, arrays, mutated, grown)


@functools.cache
def number_lists():
    literal = st.lists(st.one_of(lengths(), ints(), complex_numbers()), max_size=8).map(lambda items: ("list", items))
    arrays = st.tuples(
        st.sampled_from(DTYPES),
        st.sampled_from([[0], [1], [5], [2, 2], [3, 1], []]),
        st.lists(lengths(), min_size=1, max_size=6),
        st.sampled_from(["C", "F", "strided", "readonly", "0d"]),
    ).map(lambda p: ("array", p[0], p[1], p[2], p[3]))
    mutated = st.tuples(st.lists(lengths(), min_size=1, max_size=30), st.integers(0, 30),
                        st.sampled_from(["float", "index"])).map(lambda p: ("shrink", p[0], p[1], p[2]))
    return st.one_of(literal, arrays, mutated)


@functools.cache
def misbehaving(inner):
    return st.tuples(st.sampled_from(MISBEHAVIOURS), inner).map(lambda p: ("hostile", p[0], p[1]))


@functools.cache
def anything(depth=2):
    """Any value: the wrong type for most parameters."""
    base = st.one_of(
        st.just(("none",)), st.booleans().map(lambda b: ("b", b)), ints(), plain_floats(), complex_numbers(),
        texts(), st.binary(max_size=8).map(lambda b: ("y", b)), numpy_scalars(plain_floats()),
        misbehaving(plain_floats()), st.just(("selfref",)),
    )
    if depth <= 0:
        return base
    inner = anything(depth - 1)
    return st.one_of(
        base, base, points(), rings(), number_lists(),
        st.lists(inner, max_size=4).map(lambda items: ("list", items)),
        st.lists(inner, max_size=4).map(lambda items: ("tuple", items)),
        st.lists(st.tuples(texts(), inner), max_size=3).map(lambda items: ("dict", items)),
    )
