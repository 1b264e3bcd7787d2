"""Native stream files from Python: LmxStream, write_lmx, load_lmx, load_full_lmx and _content_repr."""

import decimal
import fractions
import gc
import math
import os
import re
import struct

import numpy
import orvix
import pytest

import lumora
from lumora import LmxStream, load_full_lmx, load_lmx, write_lmx
from lumora.extension import _content_repr
from lumora.monte_carlo import RandomVariable

from _assertions import raises_exactly
from _limits import run_limited as run_bounded

CLOSED = "LmxStream instance already closed."
NOT_READ = "LmxStream not opened in read mode. Contents unavailable."
NOT_WRITE = "LmxStream must be opened in write mode."


def key(*values):
    return _content_repr(*values, include_config=False)


def varint(value):
    """The unsigned varint of values below 2**14 + 2**7 (enough for the offsets of small files)."""
    if value < 0x80:
        return bytes([value])
    value -= 0x80
    return bytes([0x80 | (value & 0x3F), value >> 6])


def svarint(value):
    return varint(2 * value if value >= 0 else 2 * -value + 1)


def header(size, version=7, trailer=0, magic=b"KADOLMX\x00"):
    return magic + struct.pack("<HQQ", version, size, trailer)


def small_technology():
    return lumora.Technology("T", "1", {"Core": lumora.LayerSpec((1, 0), "core")}, [], {}, orvix.Medium(permittivity=1))


def square_cell(name, technology, size=1.0):
    cell = lumora.Component(name, technology)
    cell.add((1, 0), lumora.Rectangle((0, 0), (size, size)))
    return cell


class Number:
    """A number without __complex__: only the float and integer conversions."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return float(self.value)

    def __int__(self):
        return int(self.value)

    __index__ = __int__

    def __add__(self, other):
        return NotImplemented


# ---- content bytes ----


def test_content_bytes_of_one():
    expected = b"KADOLMX\x00\x07\x00" + (31).to_bytes(8, "little") + bytes(8) + b"\x05\x09\x01\x03\x02"
    assert _content_repr(1, include_config=False) == expected
    assert _content_repr(1, include_config=0) == expected
    assert _content_repr(include_config=False) == expected[:10] + (29).to_bytes(8, "little") + bytes(8) + b"\x05\x09\x00"


@pytest.mark.parametrize("value, encoding", [
    (None, b"\x00"),
    (False, b"\x01"),
    (True, b"\x02"),
    (-1, b"\x03\x03"),
    (100, b"\x03\x88\x01"),
    (10000, b"\x03\xc0\x6d\x00"),
    ([100, -10000, 1.5, "x"], b"\x0a\x04\x03\x88\x01\x03\xc1\x6d\x00\x04" + struct.pack("<d", 1.5) + b"\x06\x01x"),
    (-2**63, b"\x03" + b"\xff" * 9),
    (2**63 - 1, b"\x03\xff\xfe" + b"\xff" * 7),
    (1.5, b"\x04" + struct.pack("<d", 1.5)),
    (1 - 2j, b"\x05" + struct.pack("<dd", 1, -2)),
    ("é", b"\x06\x02\xc3\xa9"),
    (b"ab", b"\x07\x02ab"),
    ({2: "a", 1: "b"}, b"\x08\x02" + b"\x03\x04\x06\x01a" + b"\x03\x02\x06\x01b"),
    ((), b"\x09\x00"),
    ([1, [None]], b"\x0a\x02\x03\x02\x0a\x01\x00"),
    ({7}, b"\x0b\x01\x03\x0e"),
    (set(), b"\x0b\x00"),
    (re.compile("a+", re.I), b"\x0c\x02a+\x44"),
    (bytearray(b"\x01\x02"), b"\x0a\x02\x03\x02\x03\x04"),
    (range(3), b"\x0a\x03\x03\x00\x03\x02\x03\x04"),
    (fractions.Fraction(1, 2), b"\x05" + struct.pack("<dd", 0.5, 0)),
    (decimal.Decimal("2.5"), b"\x05" + struct.pack("<dd", 2.5, 0)),
    (Number(3.0), b"\x03\x06"),
    (Number(0.5), b"\x04" + struct.pack("<d", 0.5)),
    (numpy.float32(0.25), b"\x04" + struct.pack("<d", 0.25)),
])
def test_content_bytes_of_every_tag(value, encoding):
    record = b"\x05\x09\x01" + encoding
    assert key(value) == header(26 + len(record)) + record


def test_content_bytes_with_the_configuration():
    lumora.config.default_technology = small_technology()
    plain = key(1)
    with_config = _content_repr(1)
    assert with_config.startswith(plain[:10]) and with_config[26:31] == plain[26:]
    assert with_config[10:18] == len(with_config).to_bytes(8, "little")
    # It ends with the configuration record after its length: the grid, the tolerance, the refinement and
    # three references to records before it.
    record = svarint(100) + svarint(500) + struct.pack("<d", 20.0)
    at = with_config.rindex(record)
    assert with_config[at - 1] == len(with_config) - at
    offsets = with_config[at + len(record):]
    assert len(offsets) == 3 and all(26 < offset < at for offset in offsets)
    lumora.config.grid = 0.002
    changed = _content_repr(1)
    assert changed != with_config and svarint(200) + svarint(500) in changed
    assert key(1) == plain


@pytest.mark.parametrize("kwargs", [{"x": 1}, {"include_config": True, "x": 1}, {"include": False}])
def test_content_bytes_keywords(kwargs):
    with raises_exactly(RuntimeError, "Only 'include_config' accepted as keyword argument."):
        _content_repr(1, **kwargs)


def test_content_bytes_refusals():
    with raises_exactly(OverflowError, "int too big to convert"):
        key(2**63)
    with pytest.raises(TypeError, match=r"^Parameter type not supported for serialization: frozenset\(\)\. "):
        key(frozenset())
    with pytest.raises(TypeError, match=r"^Numeric type not supported for serialization"):
        key(type("N", (), {"__float__": lambda s: 1 / 0, "__int__": lambda s: 1 / 0, "__add__": lambda s, o: 0})())
    nested = []
    nested.append(nested)
    with pytest.raises(RecursionError):
        key(nested)


# ---- the LmxStream object ----


def test_stream_states(tmp_path):
    path = tmp_path / "a.lmx"
    stream = LmxStream.__new__(LmxStream)
    assert (str(stream), repr(stream), stream.config) == ("LmxStream closed", "LmxStream(...)", None)
    assert stream.close() is None
    for call in (stream.contents, stream.load_component, stream.load_technology, stream.write, stream.data):
        with raises_exactly(RuntimeError, CLOSED):
            call()

    stream.__init__(path, "w")
    assert (str(stream), repr(stream), stream.config) == ("LmxStream in write mode", "LmxStream(..., 'w')", None)
    with raises_exactly(RuntimeError, NOT_READ):
        stream.contents()
    assert stream.load_component() == [] and stream.load_technology() == [] and stream.data() == []
    assert stream.write() is stream
    c = square_cell("c", small_technology())
    assert stream.write(c, 5) is stream
    with pytest.raises(RuntimeError, match=r"^Component not found in data: unknown location 0x"):
        stream.load_component()
    # data() names no kind for components.
    with pytest.raises(RuntimeError, match=r"^Object not found in data: unknown location 0x"):
        stream.data()
    assert stream.close() is None and stream.close() is None
    assert (str(stream), repr(stream), stream.config) == ("LmxStream closed", "LmxStream(...)", None)

    stream = LmxStream(str(path))
    assert (str(stream), repr(stream)) == ("LmxStream in read mode", "LmxStream(..., 'r')")
    assert set(stream.config) == {"grid", "tolerance", "mesh_refinement", "default_technology",
                                  "default_time_steppers", "default_kwargs"}
    with raises_exactly(RuntimeError, NOT_WRITE):
        stream.write(1)
    assert stream.contents() == {"components": {"c"}, "technologies": set()}
    assert stream.data()[1] == 5
    stream.close()
    with raises_exactly(RuntimeError, CLOSED):
        stream.data()


@pytest.mark.parametrize("mode", ["rb", "", "rw", "a", "W"])
def test_mode_is_checked_before_anything_opens(tmp_path, mode):
    with raises_exactly(ValueError, "Argument 'mode' must be one of 'r' or 'w'."):
        LmxStream(tmp_path / "a.lmx", mode)
    assert list(tmp_path.iterdir()) == []


def test_second_init_closes_the_first_file(tmp_path):
    stream = LmxStream(tmp_path / "a.lmx", "w").write({"k": 1})
    stream.__init__(tmp_path / "b.lmx", "w")
    assert load_full_lmx(tmp_path / "a.lmx") == ({"k": 1},)
    stream.write(2)
    stream.__init__(tmp_path / "a.lmx")
    assert stream.data() == [{"k": 1}] and load_full_lmx(tmp_path / "b.lmx") == (2,)
    # A failed init leaves the object closed.
    with raises_exactly(RuntimeError, f"Unable to open '{tmp_path / 'none.lmx'}'."):
        stream.__init__(tmp_path / "none.lmx")
    assert str(stream) == "LmxStream closed"


def test_stream_properties_are_kept(tmp_path):
    stream = LmxStream(tmp_path / "a.lmx", "w")
    stream.properties.author = "me"
    stream.properties.revision = [1, 2]
    stream.close()
    back = LmxStream(tmp_path / "a.lmx")
    assert back.properties.author == b"me" and back.properties.revision == (1, 2)


def test_argument_errors(tmp_path):
    with raises_exactly(TypeError, "write_lmx() missing required argument 'filename' (pos 1)"):
        write_lmx()
    with pytest.raises(TypeError):
        write_lmx(3, 1)
    write_lmx(tmp_path / "a.lmx", 1)
    stream = LmxStream(tmp_path / "a.lmx")
    for call in (lambda: stream.load_component(None), lambda: stream.load_technology("T", None)):
        with pytest.raises(TypeError):
            call()


def test_configuration_is_installed_when_asked(tmp_path):
    lumora.config.grid = 0.002
    lumora.config.default_kwargs = {"radius": 5}
    write_lmx(tmp_path / "a.lmx")
    lumora.config.grid = 0.001
    lumora.config.default_kwargs = {}
    assert load_lmx(tmp_path / "a.lmx", set_config=False) == {"components": [], "technologies": []}
    assert lumora.config.grid == 0.001 and lumora.config.default_kwargs == {}
    stream = LmxStream(tmp_path / "a.lmx")
    assert stream.config["grid"] == 0.002 and stream.config["default_kwargs"] == {"radius": 5}
    assert lumora.config.grid == 0.002 and lumora.config.default_kwargs == {"radius": 5}


# ---- what a file holds ----


def test_components_and_technologies_by_name(tmp_path):
    technology = small_technology()
    other = lumora.Technology("T", "2", {}, [], {}, orvix.Medium(permittivity=2))
    leaf = square_cell("leaf", technology)
    top = lumora.Component("top", technology)
    top.add_reference(leaf)
    twin = square_cell("leaf", technology, 2.0)
    lumora.config.default_technology = technology
    write_lmx(tmp_path / "a.lmx", top, other, twin)
    stream = LmxStream(tmp_path / "a.lmx")
    assert stream.contents() == {"components": {"top", "leaf"}, "technologies": {("T", "2")}}
    assert stream.contents(False) == {"components": {"top", "leaf"}, "technologies": {("T", "1"), ("T", "2")}}
    assert [c.name for c in stream.load_component()] == ["top", "leaf"]
    leaves = stream.load_component("leaf")
    assert sorted(c.size()[0] for c in leaves) == [1.0, 2.0]
    assert stream.load_component("leaf", only_explicit=True) == leaves
    assert stream.load_component("none") == []
    assert [t.version for t in stream.load_technology("T")] == ["2"]
    assert [t.version for t in stream.load_technology("T", only_explicit=False)] == ["1", "2"]
    assert [t.version for t in stream.load_technology("T", "1")] == ["1"]
    assert [t.version for t in stream.load_technology(version="1", only_explicit=False)] == ["1"]
    assert stream.load_technology("T", "3") == []
    loaded = load_lmx(tmp_path / "a.lmx", only_explicit=False)
    assert sorted(c.name for c in loaded["components"]) == ["leaf", "leaf", "top"]
    assert len(loaded["technologies"]) == 2


def test_explicit_entries_in_order_and_once(tmp_path):
    technology = small_technology()
    c = square_cell("c", technology)
    d = {"a": [1, 2]}
    stream = LmxStream(tmp_path / "a.lmx", "w")
    stream.write(c, d, d, c, technology)
    stream.close()
    back = LmxStream(tmp_path / "a.lmx").data()
    assert len(back) == 4
    assert back[0].name == "c" and back[3] == technology and back[0].technology is back[3]
    # A Python value handed over twice is stored twice; a component once.
    assert back[1] == back[2] == d and back[1] is not back[2]
    assert write_lmx(tmp_path / "empty.lmx") is None
    assert LmxStream(tmp_path / "empty.lmx").data() == [] and load_full_lmx(tmp_path / "empty.lmx") == ()
    assert load_lmx(tmp_path / "empty.lmx") == {"components": [], "technologies": []}


VALUES = [
    None, True, False, 0, -2**63 + 1, 2**63 - 1, 1.25, math.inf, -0.0, 3 - 4j, "", "text é", b"\x00\xff",
    (), (1, (2, "x")), [], [None, [1.5]], {}, {2: "a", 1: "b", (1, 2): [3]}, {1, "a"}, set(),
    re.compile("a+b", re.I | re.M), re.compile(""),
]


def test_every_value_kind_round_trips(tmp_path):
    write_lmx(tmp_path / "a.lmx", *VALUES, math.nan)
    back = load_full_lmx(tmp_path / "a.lmx")
    assert list(back[:-1]) == VALUES
    assert [type(v) for v in back[:-1]] == [type(v) for v in VALUES]
    assert math.isnan(back[-1])
    assert math.copysign(1, back[8]) < 0


class SavedModel(lumora.Model):
    def __init__(self, v=0.5, **kwargs):
        super().__init__(v=v, **kwargs)


class SavedStepper(lumora.TimeStepper):
    def __init__(self, order=1):
        super().__init__(order=order)


@pytest.fixture
def registered_classes():
    lumora.register_model_class(SavedModel)
    lumora.register_time_stepper_class(SavedStepper)
    yield
    lumora.extension._model_registry.pop("SavedModel", None)
    lumora.extension._time_stepper_registry.pop("SavedStepper", None)


def samples():
    technology = small_technology()
    spec = lumora.PortSpec("strip", 2, (-1, 1), path_profiles=[(0.5, 0, (1, 0))])
    port = lumora.Port((1, 2), 90, spec)
    cell = square_cell("cell", technology)
    cell.add_port(port, "P0")
    top = lumora.Component("top", technology)
    top.add_reference(cell)
    frequencies = [1e14, 2e14]
    return [
        lumora.Properties(a=1, b="x"),
        lumora.Expression("u", [("a", "2 * u + 1")]),
        lumora.LayerSpec((3, 1), "slab", "#ff000018", "/"),
        lumora.MaskSpec((1, 0), (2, 0), "+"),
        lumora.ExtrusionSpec(lumora.MaskSpec((1, 0)), orvix.Medium(permittivity=4), (0, 0.2)),
        spec,
        technology,
        lumora.Rectangle((0, 0), (1, 2)),
        lumora.Circle(1.5, (1, 1)),
        lumora.Polygon([(0, 0), (2, 0), (0, 3)]),
        lumora.Path((0, 0), 0.5).segment((3, 0)),
        lumora.Label("L", (1, 1)),
        port,
        lumora.FiberPort((0, 0, 1), (0, 0, -1), (-2, 3), (-1, 1)),
        lumora.GaussianPort((0, 0, 1), (0, 0, -1), 5),
        lumora.Terminal((1, 0), lumora.Rectangle((0, 0), (1, 1))),
        lumora.Reference(cell, (5, 0)),
        top,
        lumora.SMatrix(frequencies, {("A@0", "B@0"): numpy.array([0.5, 0.25j])}),
        lumora.Interpolator([0, 1, 2], [-1, 1, 1]),
        lumora.YMatrix(frequencies, {("a", "a"): numpy.array([1, 2j])}),
        lumora.ZMatrix(frequencies, {("a", "a"): numpy.array([3, 4j])}),
        lumora.MNAMatrix(frequencies, {("a", "a"): numpy.array([5, 6j])}),
        RandomVariable("w", value=0.5, stdev=0.1),
        SavedModel(v=[1, "x"]),
        SavedStepper(order=3),
        orvix.Medium(permittivity=3),
    ]


def test_every_kind_round_trips_with_its_properties(tmp_path, registered_classes):
    objects = samples()
    for i, o in enumerate(objects):
        if not isinstance(o, lumora.Properties) and hasattr(o, "properties"):
            o.properties.index = i
    write_lmx(tmp_path / "a.lmx", *objects)
    back = load_full_lmx(tmp_path / "a.lmx")
    assert [type(b) for b in back] == [type(o) for o in objects]
    for i, (o, b) in enumerate(zip(objects, back)):
        if isinstance(o, lumora.Properties):
            # Property sets are written in the order of their hash table.
            assert b == o
            continue
        assert key(b) == key(o), type(o).__name__
        if hasattr(o, "properties"):
            assert b.properties.index == i, type(o).__name__


def test_shared_objects_come_back_shared(tmp_path):
    technology = small_technology()
    leaf = square_cell("leaf", technology)
    top = lumora.Component("top", technology)
    for x in range(3):
        top.add_reference(lumora.Reference(leaf, (5 * x, 0)))
    polygon = lumora.Polygon([(0, 0), (1, 0), (0, 1)])
    write_lmx(tmp_path / "a.lmx", top, [polygon, {"p": polygon}], polygon)
    back_top, (first, holder), alone = load_full_lmx(tmp_path / "a.lmx")
    first_leaf, *others = [r.component for r in back_top.references]
    assert len(others) == 2 and all(other is first_leaf for other in others)
    assert first is holder["p"] is alone and first == polygon


# ---- faults ----


def test_failed_value_is_not_stored(tmp_path):
    # The file used to keep a Native record with tag 3 and -1 for the refused value, read back as -1.
    stream = LmxStream(tmp_path / "a.lmx", "w")
    stream.write(1)
    with raises_exactly(OverflowError, "int too big to convert"):
        stream.write([2, 2**63])
    stream.write("after")
    stream.close()
    assert load_full_lmx(tmp_path / "a.lmx") == (1, "after")


def test_failed_save_keeps_the_file_on_disk(tmp_path):
    path = tmp_path / "work.lmx"
    write_lmx(path, "old work")
    saved = path.read_bytes()
    with raises_exactly(OverflowError, "int too big to convert"):
        write_lmx(path, square_cell("c", small_technology()), 2**63)
    with pytest.raises(TypeError):
        write_lmx(path, frozenset())
    assert path.read_bytes() == saved
    stream = LmxStream(path, "w")
    assert path.read_bytes() == saved
    stream.write("new work")
    del stream
    gc.collect()
    # A stream dropped without close still finishes its file.
    assert load_full_lmx(path) == ("new work",)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["work.lmx"]


def test_failed_configuration_keeps_the_file_on_disk(tmp_path):
    path = tmp_path / "work.lmx"
    write_lmx(path, 1)
    saved = path.read_bytes()
    lumora.config.default_kwargs = {"bad": frozenset()}
    with pytest.raises(TypeError):
        write_lmx(path, 2)
    assert path.read_bytes() == saved and os.listdir(tmp_path) == ["work.lmx"]


# ---- hand-made files ----


def trailer(index=(), explicit=(), versions=None, config=b""):
    versions = versions or bytes(36)
    out = b"\x00" + bytes([len(versions)]) + versions + varint(len(index))
    for offset, kind in index:
        out += varint(offset) + bytes([kind])
    out += varint(len(explicit))
    for offset, kind in explicit:
        out += varint(offset) + bytes([kind])
    return out + varint(len(config)) + config


# Every hand-made file starts with an empty dict at 26, which its configuration names for both defaults;
# the records of a test follow at 30.
CONFIG = svarint(100) + svarint(500) + struct.pack("<d", 20.0) + b"\x00\x1a\x1a"


def hand_made(records, index=(), **kwargs):
    body = b"\x05\x00\x08\x00" + records
    tail = trailer(index=[(26, 5), *index], config=CONFIG, **kwargs)
    size = 26 + len(body) + len(tail)
    return header(size, trailer=26 + len(body)) + body + tail


NATIVE_VERSION_1 = bytes(4) + b"\x01" + bytes(31)


@pytest.mark.parametrize("data, message", [
    (header(26)[:25], "Invalid header size for lmx stream."),
    (header(26, version=0), "This lmx file was created with a beta version of lumora and it is not supported by this release."),
    (header(26, version=6), "This lmx file does not support this function."),
    (header(26, version=8), "This lmx file was created with a more recent version of lumora and cannot be loaded in this version."),
    (header(26, version=9, magic=b"KADOLMY\x00"), "Invalid identifier in lmx stream header."),
    (header(27), "Invalid lmx stream size."),
    (hand_made(b"", versions=bytes(37)), "Invalid type version table size: corrupted or invalid file."),
    (hand_made(b"", explicit=[(0x23, 5)]), "Native not found in data: unknown location 0x23"),
    (hand_made(b"", versions=NATIVE_VERSION_1), "Expected type 'Native <= 0' , found 'Native == 1'."),
    (hand_made(b"\x05\x00\x00", index=[(30, 5)], explicit=[(30, 99)]), "Unsupported type in lmx stream."),
    (hand_made(b"\x05\x00\x00", index=[(30, 5)], explicit=[(30, 1)]), "Unsupported type in lmx stream."),
    (hand_made(b"\x05\x00\x0f", index=[(30, 5)], explicit=[(30, 5)]),
     "Unrecognized serialized data type: invalid or corrupted file."),
    (hand_made(b"\x05\x00\x0e\x1e", index=[(30, 5)], explicit=[(30, 5)]),
     "Unrecognized serialized data type: invalid or corrupted file."),
    # A dict key that is no hashable value (an empty list).
    (hand_made(b"\x05\x00\x08\x01\x0a\x00\x00", index=[(30, 5)], explicit=[(30, 5)]),
     "Unrecognized serialized data type: invalid or corrupted file."),
    (hand_made(b"\x0e\x00\x00\x00", index=[(30, 14)], explicit=[(26, 5), (30, 14), (30, 26)]),
     "Object at 0x1e holds a Polygon. Invalid lmx file."),
])
def test_hand_made_files(tmp_path, data, message):
    path = tmp_path / "a.lmx"
    path.write_bytes(data)
    with raises_exactly(RuntimeError, message):
        load_full_lmx(path, set_config=False)


@pytest.mark.parametrize("record, context", [
    (b"\x05\x00\x08\x01\x0a\x00\x00", TypeError),  # a dict key that is no hashable value (an empty list)
    (b"\x05\x00\x0b\x01\x0a\x00", TypeError),  # a set member that is no hashable value
    (b"\x05\x00\x0c\x01\x28\x00", re.error),  # a pattern that does not compile: "("
])
def test_values_python_refuses_are_damaged_data(tmp_path, record, context):
    # In native bytes the refusal is damaged data; Python's own error stays as the context.
    path = tmp_path / "a.lmx"
    path.write_bytes(hand_made(record, index=[(30, 5)], explicit=[(30, 5)]))
    with raises_exactly(RuntimeError, "Unrecognized serialized data type: invalid or corrupted file.") as raised:
        load_full_lmx(path, set_config=False)
    assert type(raised.value.__context__) is context


def test_hand_made_file_with_a_short_type_table(tmp_path):
    # A table of 10 entries; the kinds after it read as version 0.
    path = tmp_path / "a.lmx"
    path.write_bytes(hand_made(b"\x05\x00\x06\x02ok", index=[(30, 5)], explicit=[(30, 5), (26, 5)],
                               versions=bytes(10)))
    assert load_full_lmx(path, set_config=False) == ("ok", {})
    assert LmxStream(path, set_config=False).contents() == {"components": set(), "technologies": set()}


def test_documentation():
    assert LmxStream.__doc__.startswith("Create a LmxStream object for writing or loading lmx files.")
    assert LmxStream.__text_signature__ == "(filename, mode='r', set_config=True)"
    for name, signature, first in [
        ("write_lmx", "(filename, *args)", "Save a lmx file with lumora or other objects."),
        ("load_lmx", "(filename, only_explicit=True, set_config=True)", "Load the contents of a lmx file."),
        ("load_full_lmx", "(filename, set_config=True)", "Load all the contents of a lmx file."),
        ("_content_repr", "(*args, include_config=True)", "Internal use."),
    ]:
        function = getattr(lumora.extension, name)
        assert function.__text_signature__ == signature and function.__doc__.split("\n")[0] == first
    for name, signature, first in [
        ("close", "(self)", "Close the stream."),
        ("contents", "(self, only_explicit=True)", "Index of the stream contents."),
        ("load_component", "(self, name=None, only_explicit=True)", "Load components from this stream."),
        ("load_technology", "(self, name=None, version=None, only_explicit=True)", "Load technologies from this stream."),
        ("write", "(self, *args)", "Write objects to this lmx stream file."),
        ("data", "(self)", "List of all objects stored in the lmx stream file."),
    ]:
        method = getattr(LmxStream, name)
        assert method.__text_signature__ == signature and method.__doc__.split("\n")[0] == first
    assert LmxStream.config.__doc__ == "dict[str, object] | None: Configuration present in lmx files (read only)."


# ---- hostile files, each in a fresh interpreter under an address-space limit ----

HOSTILE_HELPERS = r'''
import os, struct, sys
import lumora

BASES = [0x80]
for j in range(2, 9):
    BASES.append(BASES[-1] + (1 << (7 * j)))

def varint(v):
    if v < 0x80:
        return bytes([v])
    if v >= BASES[7]:
        return b"\xff" + v.to_bytes(8, "little")
    n = next(k for k in range(1, 8) if v < BASES[k])
    w = v - BASES[n - 1]
    first = ((0xFF << (8 - n)) & 0xFF) | (w & ((1 << (7 - n)) - 1))
    return bytes([first]) + (w >> (7 - n)).to_bytes(n, "little")

CONFIG = varint(200) + varint(1000) + struct.pack("<d", 20.0) + b"\x00\x1a\x1a"

def stream(records, explicit):
    """A file of the dict at 26 (the configuration's defaults) and the records (offset, type, bytes)."""
    parts = [b"\x05\x00\x08\x00"]
    index = [(26, 5)]
    end = 30
    for offset, kind, record in records:
        assert offset == end
        parts.append(record)
        index.append((offset, kind))
        end += len(record)
    body = b"".join(parts)
    tail = b"\x00\x24" + bytes(36) + varint(len(index))
    tail += b"".join(varint(o) + bytes([k]) for o, k in index)
    tail += varint(len(explicit)) + b"".join(varint(o) + bytes([k]) for o, k in explicit)
    tail += varint(len(CONFIG)) + CONFIG
    size = 26 + len(body) + len(tail)
    return b"KADOLMX\x00\x07\x00" + struct.pack("<QQ", size, 26 + len(body)) + body + tail

def outcome(data):
    """'value' or 'RuntimeError'; any other exception escapes."""
    with open(PATH, "wb") as f:
        f.write(data)
    try:
        lumora.load_full_lmx(PATH, set_config=False)
        stream = lumora.LmxStream(PATH, set_config=False)
        stream.contents(False)
        stream.load_component()
        stream.load_technology(only_explicit=False)
        return "value"
    except RuntimeError:
        return "RuntimeError"
'''


def run_limited(tmp_path, code, timeout=300):
    import textwrap

    script = HOSTILE_HELPERS + f"PATH = {str(tmp_path / 'h.lmx')!r}\n" + textwrap.dedent(code)
    result = run_bounded(script, 3 << 30, timeout, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr[-3000:]
    return result.stdout.split()


def test_hostile_chain_of_references(tmp_path):
    # 200,000 values, each referring to the one before it.
    out = run_limited(tmp_path, """
        records, offset = [], 30
        for i in range(200_000):
            record = b"\\x05\\x00" + (b"\\x0e" + varint(previous) if records else b"\\x00")
            records.append((offset, 5, record))
            previous, offset = offset, offset + len(record)
        print(outcome(stream(records, [(records[-1][0], 5)])))
    """)
    assert out == ["RuntimeError"]


def test_hostile_components_nested_too_deeply_to_write(tmp_path):
    out = run_limited(tmp_path, """
        lumora.write_lmx(PATH, "old")
        technology = lumora.Technology("T", "1", {}, [], {}, {})
        top = current = lumora.Component("0", technology)
        for i in range(200_000):
            current.add_reference(lumora.Component(str(i), technology))
            current = current.references[0].component
        try:
            lumora.write_lmx(PATH, top)
        except RuntimeError as error:
            print(str(error).replace(" ", "_"), lumora.load_full_lmx(PATH, set_config=False))
        sys.stdout.flush()
        os._exit(0)  # the chain itself is not released
    """)
    assert out == ["Objects_nested_too_deeply_to_be_written.", "('old',)"]


@pytest.mark.parametrize("head, expected", [
    (b"\x05\x00\x08", "RuntimeError"), (b"\x05\x00\x09", "RuntimeError"), (b"\x05\x00\x0a", "RuntimeError"),
    (b"\x05\x00\x0b", "RuntimeError"), (b"\x05\x00\x0a\x0a", "RuntimeError"), (b"\x0e\x00", "RuntimeError"),
    (b"\x0e\x00\x00", "RuntimeError"), (b"\x02\x00", "RuntimeError"), (b"\x02\x00\x01\x01a", "RuntimeError"),
    # A text length is 32 bits: the low 32 bits of these counts are 0, an empty text.
    (b"\x05\x00\x06", "value"),
])
def test_hostile_counts(tmp_path, head, expected):
    kind = head[0]
    out = run_limited(tmp_path, f"""
        for bits in range(33, 41):
            record = ({head!r} + varint(1 << bits) + bytes(20))[:20]
            print(outcome(stream([(30, {kind}, record)], [(30, {kind})])))
    """)
    assert out == [expected] * 8


def test_hostile_nested_lists(tmp_path):
    out = run_limited(tmp_path, """
        record = b"\\x05\\x00" + b"\\x0a\\x01" * 200_000 + b"\\x00"
        print(outcome(stream([(30, 5, record)], [(30, 5)])))
    """)
    assert out == ["RuntimeError"]


def test_hostile_damaged_real_file(tmp_path):
    out = run_limited(tmp_path, """
        import orvix
        technology = lumora.Technology("T", "1", {"Core": lumora.LayerSpec((1, 0), "core")}, [], {},
                                       orvix.Medium(permittivity=2))
        lumora.config.default_technology = technology
        leaf = lumora.Component("leaf", technology)
        leaf.add((1, 0), lumora.Rectangle((0, 0), (1, 1)), lumora.Polygon([(0, 0), (2, 0), (0, 2)]))
        leaf.add_port(lumora.Port((0, 0.5), 180, lumora.PortSpec("s", 1, (-1, 1), path_profiles=[(0.5, 0, (1, 0))])),
                      "P0")
        top = lumora.Component("top", technology)
        top.add_reference(leaf)
        top.add_reference(lumora.Reference(leaf, (3, 0)))
        top.properties.note = "x"
        lumora.write_lmx(PATH, top, {"k": [1, 2.5, "s", (leaf,)]}, technology)
        with open(PATH, "rb") as f:
            original = f.read()
        assert outcome(original) == "value"
        seen = set()
        for length in range(len(original)):
            data = bytearray(original[:length])
            if length >= 18:
                data[10:18] = length.to_bytes(8, "little")
            seen.add(outcome(bytes(data)))
        for position in range(len(original)):
            for flip in (0x01, 0x80, 0xFF):
                data = bytearray(original)
                data[position] ^= flip
                seen.add(outcome(bytes(data)))
        print(len(original) > 300, *sorted(seen))
        sys.stdout.flush()
        os._exit(0)
    """, timeout=600)
    assert out == ["True", "RuntimeError", "value"]
