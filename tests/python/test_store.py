"""The JSON object store from Python: _export, _import, _dependencies and _store_type."""

import json
import math
import inspect
import pathlib
import re
import subprocess
import sys
import textwrap
import uuid

import numpy
import orvix
import pytest

import lumora
from lumora.extension import _content_repr, _dependencies, _export, _import, _store_type
from lumora.monte_carlo import RandomVariable

from _assertions import raises_exactly
from test_lmx_stream import hand_made, SavedModel, SavedStepper, registered_classes, samples, small_technology, square_cell  # noqa: F401

UNSUPPORTED = ("Parameter type not supported for serialization: {!r}. Parametric components must only use the "
               "following as parameters: None, bool, int, float, complex, str, bytes, tuple, list, dict, re.Pattern, "
               "most lumora objects, and orvix objects. Sequence-like types are converted to lists.")
UNRECOGNIZED = "Unrecognized serialized data type: invalid or corrupted file."


def key(value):
    return _content_repr(value, include_config=False)


def document(value):
    """The stored JSON form of one value (its "data" member)."""
    _, text = _export(value)
    parsed = json.loads(text)
    (identifier, _), = parsed["top_content"]
    return parsed["data"][identifier]["data"], parsed


def with_value(form):
    """A document holding one native value in the given JSON form."""
    return json.dumps({"config": {}, "data": {"v": {"type": 5, "type_version": "0.0", "data": form}},
                       "properties": None, "top_content": [["v", 5]], "type": 1}).encode()


# ---- native values ----


@pytest.mark.parametrize("value, form", [
    (None, None),
    (True, {"type": "bool", "value": 1}),
    (False, {"type": "bool", "value": 0}),
    (7, {"type": "integer", "value": 7}),
    (2.5, 2.5),
    (1 + 2j, {"imag": 2.0, "real": 1.0, "type": "complex"}),
    ("é", "é"),
    (b"\x00\xff", {"type": "b64encoded", "value": "AP8="}),
    (b"", {"type": "b64encoded", "value": ""}),
    ({1: "a", (2, 3): "b"}, {"type": "dict", "values": [
        [{"type": "integer", "value": 1}, "a"],
        [{"type": "tuple", "values": [{"type": "integer", "value": 2}, {"type": "integer", "value": 3}]}, "b"]]}),
    ([1, [None]], [{"type": "integer", "value": 1}, [None]]),
    (re.compile("a+", re.I), {"flags": 34, "pattern": "a+", "type": "regex"}),
])
def test_native_value_forms(value, form):
    data, _ = document(value)
    assert data == form
    (back,), _ = _import(byte_repr=_export(value)[1])
    assert back == value and type(back) is type(value)


def test_other_values():
    values = [range(3), (1, (2, "x")), numpy.float32(0.25), float("nan"), float("inf")]
    back, _ = _import(byte_repr=_export(*values)[1])
    assert back[:3] == [[0, 1, 2], (1, (2, "x")), 0.25]
    assert back[3] is None and back[4] is None
    assert _import(byte_repr=with_value(7))[0] == [7.0]
    assert type(_import(byte_repr=with_value(7))[0][0]) is float


def test_product_objects_in_values():
    technology = small_technology()
    cells = [square_cell(name, technology) for name in "abc"]
    polygon = lumora.Polygon([(0, 0), (2, 0), (0, 3)])
    objects, text = _export({"t": [technology, technology, technology], "p": polygon, "c": cells[0]})
    parsed = json.loads(text)
    assert [key for key, entry in parsed["data"].items() if entry["type"] == 11].count("T") == 1
    assert "T" in parsed["data"]
    (identifier, _), = parsed["top_content"]
    entries = parsed["data"][identifier]["data"]["values"]
    assert entries[0][1] == [{"id": "T", "type": "lumora_ref"}] * 3
    assert entries[1][1]["type"] == "lumora" and entries[1][1]["data"]["type"] == 14
    assert entries[2][1] == {"id": "a", "type": "lumora_ref"}
    assert objects["T"] is technology and objects["a"] is cells[0]
    (back,), _ = _import(byte_repr=text)
    assert back["t"][0] is back["t"][1] is back["t"][2] is back["c"].technology
    assert back["p"] == polygon and back["c"] == cells[0]
    # Media of the sister package carry their model's JSON form.
    medium = orvix.Medium(permittivity=3)
    data, _ = document([medium])
    assert data[0]["type"] == "orvix" and isinstance(data[0]["value"], (dict, str))
    (back,), _ = _import(byte_repr=_export([medium])[1])
    assert key(back[0]) == key(medium)


@pytest.mark.parametrize("value, error, message", [
    ({1, 2}, TypeError, UNSUPPORTED.format({1, 2})),
    ([frozenset()], TypeError, UNSUPPORTED.format(frozenset())),
    (2**64, OverflowError, None),
])
def test_values_without_a_form(value, error, message):
    # The value's own exception, not the collector's summary.
    with pytest.raises(error) as raised:
        _export(value)
    if message:
        assert str(raised.value) == message


class Grower:
    """A sequence member whose length appends to a list it is written in."""

    def __init__(self, target):
        self.target = target

    def __len__(self):
        self.target.append(0)
        return 0

    def __getitem__(self, index):
        raise IndexError


# A list that grows while its members are written: native bytes carry its count first and refuse it; the JSON
# form keeps the list as it was when it began.
@pytest.mark.parametrize("form", ["bytes", "json"])
def test_list_growing_while_written(form):
    value = [1, "a"]
    value.append(Grower(value))
    value.append(2)
    if form == "bytes":
        with raises_exactly(RuntimeError, "List changed size during serialization."):
            key(value)
    else:
        data, _ = document(value)
        assert data == [{"type": "integer", "value": 1}, "a", [], {"type": "integer", "value": 2}]
    assert len(value) == 5


@pytest.mark.parametrize("form, error, message", [
    (True, RuntimeError, "Boolean native values must be encoded as {'type': 'bool', 'value': 0|1}."),
    ({"type": "bool", "value": 2}, RuntimeError, "Native bool value must be integer 0 or 1."),
    ({"type": "bool", "value": 1.0}, RuntimeError, "Native bool value must be integer 0 or 1."),
    ({"type": "set", "values": []}, RuntimeError, UNRECOGNIZED),
    ({"type": "lumora", "data": {"type": 11}}, RuntimeError, UNRECOGNIZED),
    ({"type": "lumora", "data": {"type": 26}}, RuntimeError, UNRECOGNIZED),
    # A record of no kind a value may hold, with no reason given, is damaged data.
    ({"type": "lumora", "data": {"type": 0}}, RuntimeError, UNRECOGNIZED),
    # JSON dicts report a key that is no hashable value with the dict's own error.
    ({"type": "dict", "values": [[[1], 2]]}, TypeError, "unhashable type: 'list'"),
    ({"type": "lumora_ref", "id": "nowhere"}, RuntimeError, UNRECOGNIZED),
    ({"value": 1}, RuntimeError, "[json.exception.out_of_range.403] key 'type' not found"),
    ({"type": "dict", "values": [[1]]}, RuntimeError,
     "[json.exception.out_of_range.401] array index 1 is out of range"),
])
def test_native_value_read_errors(form, error, message):
    with raises_exactly(error, message):
        _import(byte_repr=with_value(form))


def nested_in_bytes(tmp_path, depth):
    path = tmp_path / f"deep{depth}.lmx"
    record = b"\x05\x00" + b"\x0a\x01" * (depth - 1) + b"\x0a\x00"
    path.write_bytes(hand_made(record, index=[(30, 5)], explicit=[(30, 5)]))
    return lambda: lumora.load_full_lmx(path, set_config=False)[0]


def nested_in_json(tmp_path, depth):
    data = with_value("deep").replace(b'"deep"', b"[" * depth + b"]" * depth)
    return lambda: _import(byte_repr=data)[0][0]


@pytest.mark.parametrize("nested", [nested_in_bytes, nested_in_json])
def test_values_nested_past_the_recursion_limit(tmp_path, nested):
    # The readers keep their place on the heap; the interpreter's recursion limit bounds the depth all the same.
    limit = len(inspect.stack(0)) + 100
    shallow, deep = nested(tmp_path, 50), nested(tmp_path, limit + 10)
    old = sys.getrecursionlimit()
    sys.setrecursionlimit(limit)
    try:
        value = shallow()
        with raises_exactly(RecursionError, "maximum recursion depth exceeded while reading a serialized value"):
            deep()
    finally:
        sys.setrecursionlimit(old)
    for _ in range(49):
        (value,) = value
    assert value == []


# ---- documents ----


def test_export_of_one_value_in_a_fresh_interpreter():
    code = (f"import sys; sys.path.insert(0, {STANDIN!r}); from lumora.extension import _export; "
            "sys.stdout.buffer.write(_export(7)[1])")
    text = subprocess.run([sys.executable, "-c", code], capture_output=True, check=True).stdout
    assert b"\n" not in text
    parsed = json.loads(text)
    assert list(parsed) == ["config", "data", "properties", "top_content", "type", "type_version"]
    (identifier, value), = parsed["data"].items()
    assert uuid.UUID(identifier).version == 4 and str(uuid.UUID(identifier)) == identifier
    expected = ('{"config":{"default_kwargs":{"type":"dict","values":[]},"default_technology":null,'
                '"default_time_steppers":{"type":"dict","values":[]},"grid":100,"mesh_refinement":20.0,'
                '"tolerance":500},"data":{"%s":{"data":{"type":"integer","value":7},"type":5,"type_version":"0.0"}},'
                '"properties":null,"top_content":[["%s",5]],"type":1,"type_version":"0.0"}') % (identifier, identifier)
    assert text.decode() == expected


@pytest.mark.parametrize("change, message", [
    ({"type": 2}, "Expected type 'LumoraStore', found 'Properties'."),
    ({"type": 200}, "Expected type 'LumoraStore', found ''."),
    ({"type": 257}, "Expected type 'LumoraStore', found ''."),
    ({"properties": "delete"}, "[json.exception.out_of_range.403] key 'properties' not found"),
    ({"config": "delete"}, "[json.exception.out_of_range.403] key 'config' not found"),
])
def test_document_errors(change, message):
    parsed = json.loads(_export(1)[1])
    for name, value in change.items():
        if value == "delete":
            del parsed[name]
        else:
            parsed[name] = value
    with raises_exactly(RuntimeError, message):
        _import(byte_repr=json.dumps(parsed).encode())


def test_record_envelope_errors():
    parsed = json.loads(_export(1)[1])
    record, = [entry for entry in parsed["data"].values() if entry["type"] == 5]
    record["type"] = 3
    with raises_exactly(RuntimeError, "Expected type 'Native', found 'RandomVariable'."):
        _import(byte_repr=json.dumps(parsed).encode())
    record["type"] = 5
    del record["data"]
    with raises_exactly(RuntimeError, "[json.exception.out_of_range.403] key 'data' not found"):
        _import(byte_repr=json.dumps(parsed).encode())


def test_text_after_the_document_is_ignored():
    assert _import(byte_repr=_export(3)[1] + b" \n{garbage")[0] == [3]


@pytest.mark.parametrize("kwargs, error, message", [
    ({}, RuntimeError, "One (and only one) of 'filename' or 'byte_repr' must be set."),
    ({"filename": "x", "byte_repr": b"{}"}, RuntimeError,
     "One (and only one) of 'filename' or 'byte_repr' must be set."),
    ({"byte_repr": None}, RuntimeError, "One (and only one) of 'filename' or 'byte_repr' must be set."),
    ({"byte_repr": "{}"}, TypeError, "Argument 'byte_repr' must be a bytes instance."),
])
def test_import_arguments(kwargs, error, message):
    with raises_exactly(error, message):
        _import(**kwargs)


def test_export_arguments(tmp_path):
    with raises_exactly(RuntimeError, "Only 'filename' is accepted as a keyword argument."):
        _export(1, filename=tmp_path / "a.json", other=1)
    with raises_exactly(RuntimeError, "Only 'filename' is accepted as a keyword argument."):
        _export(1, name=None)
    objects, text = _export(1, filename=None)
    assert json.loads(text)["top_content"][0][1] == 5 and 1 in objects.values()
    with raises_exactly(RuntimeError, f"Unable to open '{tmp_path / 'none' / 'a.json'}'."):
        _export(1, filename=tmp_path / "none" / "a.json")


def test_files(tmp_path):
    path = tmp_path / "a.json"
    objects = _export(small_technology(), 5, filename=path)
    assert list(objects) == ["T"] or set(objects) >= {"T"}
    back, config = _import(filename=path)
    assert back[1] == 5 and back[0].name == "T"
    assert config["grid"] == 0.001
    # A failed export leaves the file as it was and no other file beside it.
    with pytest.raises(TypeError):
        _export(small_technology(), {1}, filename=path)
    assert _import(filename=str(path))[0][1] == 5
    assert [p.name for p in tmp_path.iterdir()] == ["a.json"]
    with raises_exactly(RuntimeError, f"Unable to open '{tmp_path / 'missing.json'}'."):
        _import(filename=tmp_path / "missing.json")
    with pytest.raises(TypeError):
        _import(filename=None)


def test_store_type():
    assert _store_type("Component") == 26 and _store_type(26) == "Component"
    assert _store_type(True) == "Store" and _store_type(type_id=1) == "Store"
    for value in ("Void", "Nothing", 0, 37, 257, -1):
        with raises_exactly(ValueError, "Invalid 'type_id'."):
            _store_type(value)
    with raises_exactly(TypeError, "Expected str or int type."):
        _store_type(1.5)
    with pytest.raises(OverflowError):
        _store_type(2**40)


# ---- round trips ----


def test_every_kind_round_trips(registered_classes):  # noqa: F811
    objects = samples()
    for i, o in enumerate(objects):
        if not isinstance(o, lumora.Properties) and hasattr(o, "properties"):
            o.properties.index = i
    stored, text = _export(*objects, objects[7])
    back, _ = _import(byte_repr=text)
    assert [type(b) for b in back] == [type(o) for o in objects + [objects[7]]]
    assert back[-1] is back[7]
    for i, (o, b) in enumerate(zip(objects, back)):
        if isinstance(o, lumora.Properties):
            assert b == o
            continue
        if isinstance(o, lumora.SMatrix):
            # Ports without a port record read back as planar ports: equal objects, other content bytes.
            assert b == o and list(b.ports) == list(o.ports)
            assert all((b.elements[k] == o.elements[k]).all() for k in o.elements)
        else:
            assert key(b) == key(o), type(o).__name__
        if hasattr(o, "properties"):
            assert b.properties.index == i, type(o).__name__


def test_parametric_data_and_reference_updates():
    technology = small_technology()
    cell = square_cell("cell", technology, 2.0)
    cell.parametric_function = "test.stored_cell"
    cell.parametric_kwargs = {"size": 2.0, "tech": technology, "layers": [(1, 0)]}
    top = lumora.Component("top", technology)
    top.add_reference(lumora.Reference(cell, (1, 0)))
    top.references[0].component_updates = {"size": 3.0}
    top.references[0].technology_updates = {"layers": ((2, 0),)}
    (back,), _ = _import(byte_repr=_export(top)[1])
    assert back == top
    child = back.references[0].component
    assert child.parametric_function == "test.stored_cell"
    assert child.parametric_kwargs == {"size": 2.0, "tech": child.technology, "layers": [(1, 0)]}
    assert child.parametric_kwargs["tech"] is back.technology
    assert back.references[0].component_updates == {"size": 3.0}
    assert back.references[0].technology_updates == {"layers": ((2, 0),)}


def test_dependencies_and_configuration(tmp_path):
    technology = small_technology()
    other = lumora.Technology("U", "1", {}, [], {}, orvix.Medium(permittivity=2))
    lumora.config.default_technology = other
    leaf = square_cell("leaf", technology)
    middle = lumora.Component("middle", technology)
    middle.add_reference(leaf)
    top = lumora.Component("top", technology)
    top.add_reference(middle)
    top.add((1, 0), lumora.Rectangle((0, 0), (1, 1)))
    found = _dependencies(top)
    assert found == {"top": top, "middle": middle, "leaf": leaf, "T": technology, "U": other}
    assert list(tmp_path.iterdir()) == []
    with pytest.raises(TypeError):
        _dependencies(top, x=1)

    lumora.config.grid = 0.002
    _, text = _export(top)
    lumora.config.grid = 0.001
    back, config = _import(byte_repr=text)
    assert config["grid"] == 0.002 and lumora.config.grid == 0.001
    assert config["default_technology"].name == "U"
    _import(byte_repr=text, set_config=True)
    assert lumora.config.grid == 0.002 and lumora.config.default_technology.name == "U"


def test_components_of_one_name_stay_apart():
    technology = small_technology()
    first, second = square_cell("A", technology, 1), square_cell("A", technology, 2)
    stored, text = _export(first, second, lumora.Component("T", technology))
    assert stored["A"] is first and stored[second._id] is second
    back, _ = _import(byte_repr=text)
    assert back[0] == first and back[1] == second and back[0] is not back[1]
    # A component sharing its technology's name.
    assert back[2].name == "T" and back[2].technology.name == "T"


# ---- hostile input, each in its own interpreter ----


STANDIN = str(pathlib.Path(__file__).resolve().parents[2] / "standins" / "orvix")


def run_limited(code, timeout=300):
    script = (f"import os, sys, json\nsys.path.insert(0, {STANDIN!r})\nimport lumora\n"
              "from lumora.extension import _export, _import\n" + textwrap.dedent(code))
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=timeout)
    assert result.returncode == 0, result.stderr[-3000:]
    return result.stdout.split()


def test_hostile_cycle():
    # Python refuses to build the cycle: the document is edited so that B places A, which places B.
    out = run_limited("""
        technology = lumora.Technology("T", "1", {}, [], {}, {})
        a, b = lumora.Component("A", technology), lumora.Component("B", technology)
        a.add_reference(b)
        document = json.loads(_export(a)[1])
        reference = dict(document["data"]["A"]["references"][0], component="A")
        document["data"]["B"]["references"] = [reference]
        try:
            _import(byte_repr=json.dumps(document).encode())
        except RuntimeError as error:
            print(str(error).replace(" ", "_"))
    """)
    assert out == ["Reference_cycle_involving_component_'A'."]


def test_hostile_nesting():
    out = run_limited("""
        def outcome(data):
            try:
                _import(byte_repr=data)
                return "value"
            except RuntimeError as error:
                return str(error).replace(" ", "_")
        head = b'{"config":{},"data":{"v":{"type":5,"data":'
        tail = b'}},"properties":null,"top_content":[["v",5]],"type":1}'
        print(outcome(head + b"[" * 100_000 + b"]" * 100_000 + tail))
        print(outcome(head + b'{"type":"tuple","values":[' * 100_000 + b"]}" * 100_000 + tail))
        medium = b'{"type":"orvix","value":' + b'{"a":[' * 100_000 + b']}' * 100_000 + b'}'
        print(outcome(head + medium + tail))
        print(outcome(b"[" * 200_000))
        value = []
        value.append(value)
        try:
            _export(value)
        except RecursionError:
            print("RecursionError")
        nested = None
        for i in range(100_000):
            nested = (nested,)
        try:
            _export(nested)
        except RecursionError:
            print("RecursionError")
    """)
    assert out == ["JSON_data_nested_too_deeply:_invalid_or_corrupted_file."] * 4 + ["RecursionError"] * 2


def test_hostile_damaged_real_document():
    out = run_limited("""
        import orvix
        def outcome(data):
            try:
                _import(byte_repr=data)
                return "value"
            except (RuntimeError, TypeError, ValueError, KeyError, UnicodeDecodeError, OverflowError) as error:
                return "error"
        technology = lumora.Technology("T", "1", {"Core": lumora.LayerSpec((1, 0), "core")}, [], {},
                                       orvix.Medium(permittivity=2))
        leaf = lumora.Component("leaf", technology)
        leaf.add((1, 0), lumora.Rectangle((0, 0), (1, 1)), lumora.Polygon([(0, 0), (2, 0), (0, 2)]))
        top = lumora.Component("top", technology)
        top.add_reference(leaf)
        top.properties.note = "x"
        _, original = _export(top, {"k": [1, 2.5, "s", (leaf,)]}, technology)
        seen = set()
        for length in range(len(original)):
            seen.add(outcome(original[:length]))
        for position in range(0, len(original), 3):
            for replacement in b'0"[{,x':
                data = bytearray(original)
                data[position] = replacement
                seen.add(outcome(bytes(data)))
        print(outcome(original), *sorted(seen))
        sys.stdout.flush()
        os._exit(0)
    """, timeout=600)
    assert out == ["value", "error", "value"]
