"""Files of stream format versions 1 to 6: header, file tables, technology records and tagged Python values.
Every file is built byte by byte (_lmx6.py)."""

import json
import os
import re
import sys
import textwrap
import threading
import warnings

import orvix
import pytest

import lumora
from lumora import LmxStream, load_full_lmx, load_lmx
from lumora.extension import _lmx6_from_bytes
from lumora.monte_carlo import RandomVariable

from _assertions import raises_exactly
from _limits import run_limited
import _lmx6 as v6
from _lmx6 import File, u, s, text

BAD_TAG = "Unrecognized parametric component data type: invalid or corrupted file."
BAD_OBJECT = "Unrecognized object type: invalid or corrupted file."
INVALID_IMAGE = "Invalid byte-representation for Python object."


@pytest.fixture(autouse=True)
def keep_config():
    grid, tolerance = lumora.config.grid, lumora.config.tolerance
    yield
    lumora.config.grid, lumora.config.tolerance = grid, tolerance
    for name in ("Flagged", "NoMethod", "NotCallable", "GivesNone"):
        lumora.extension._model_registry.pop(name, None)


def open_file(tmp_path, data, set_config=False):
    path = tmp_path / "old.lmx"
    path.write_bytes(data)
    return LmxStream(path, set_config=set_config)


def one_technology(tmp_path, f, records, version=None, **kwargs):
    """A file whose only technology is made by records(f) -> technology body; the loaded Technology."""
    offset = f.add(3, records(f))
    stream = open_file(tmp_path, f.image(technologies=[(offset, 1, "T", "1")]))
    loaded = stream.load_technology()
    assert len(loaded) == 1
    return loaded[0]


# ---- tagged values ----

class Flagged(lumora.Model):
    def __init__(self, value=0):
        super().__init__(value=value)
        self.value = value

    @classmethod
    def _from_lmx6_bytes(cls, data):
        return cls(value=json.loads(data)["value"])


def orvix_payload(version, permittivity=2.5):
    model = {"type": "Medium", "permittivity": permittivity}
    return json.dumps(model).encode() if version >= 4 else v6.cbor(model)


@pytest.mark.parametrize("value, expected", [
    (b"\x00", None),
    (b"\x01\x00", False),
    (b"\x01\x05", True),
    (b"\x02\x03", -1),
    (v6.v_int(-2 ** 62), -2 ** 62),
    (v6.v_float(0.25), 0.25),
    (v6.v_complex(1 - 2j), 1 - 2j),
    (b"\x05\x06abc", "abc"),
    (v6.v_bytes(b"\x00\xff"), b"\x00\xff"),
    (b"\x07\x00", {}),
    (v6.v_dict([(v6.v_text("a"), v6.v_int(1)), (v6.v_int(2), v6.v_list(v6.v_none(), v6.v_bool(True))),
                (v6.v_text("a"), v6.v_int(3))]), {"a": 3, 2: [None, True]}),
    (v6.v_tuple(v6.v_int(1), v6.v_tuple()), (1, ())),
    (v6.v_pattern(v6.v_text("a+"), v6.v_int(re.I | re.U)), re.compile("a+", re.I | re.U)),
    (v6.v_pattern(v6.v_text("a+"), v6.v_int(2)), re.compile("a+", 2)),
])
def test_tagged_values(value, expected):
    result = _lmx6_from_bytes(v6.value_image(value))
    assert result == expected and type(result) is type(expected)


def test_random_variable_and_expression_values():
    variable = _lmx6_from_bytes(v6.value_image(v6.v_random(1, v6.v_text("w"), v6.v_tuple(v6.v_float(0.5), v6.v_float(0.1)),
                                                            v6.v_float(0.5))))
    assert isinstance(variable, RandomVariable)
    assert variable.name == "w" and variable.value == 0.5 and variable.parent is None
    expression = _lmx6_from_bytes(v6.value_image(v6.v_expression(["x"], [("y", "2 * x", 0.0)])))
    assert isinstance(expression, lumora.Expression)
    assert expression.parameters == ["x"] and [name for name, _ in expression.expressions] == ["y"]


@pytest.mark.parametrize("version", [3, 6])
def test_orvix_model_value_by_format_version(version):
    # Version 3 keeps the model's JSON value as CBOR; version 4 on, the package's own bytes.
    model = _lmx6_from_bytes(v6.value_image(v6.v_orvix(orvix_payload(version)), version=version))
    assert isinstance(model, orvix.Medium) and model.to_dict()["permittivity"] == 2.5


def test_stored_object_values_are_shared():
    def records(f):
        offset = f.add(4, v6.layer_spec(3, 1, "wg"))
        return v6.v_list(v6.v_object(4, offset), v6.v_object(4, offset))
    first, second = _lmx6_from_bytes(v6.value_image(records=records))
    assert isinstance(first, lumora.LayerSpec) and first is second
    assert first.layer == (3, 1) and first.description == "wg"


def test_model_value_from_its_registered_class():
    lumora.register_model_class(Flagged)

    def records(f):
        kwargs = v6.v_dict([(v6.v_text("value"), v6.v_int(7))])
        offset = f.add(1, v6.model("Flagged", b'{"value": 7}', parametric=(v6.v_none(), kwargs, v6.v_none())))
        return v6.v_object(1, offset)
    model = _lmx6_from_bytes(v6.value_image(records=records))
    assert isinstance(model, Flagged) and model.value == 7 and model.parametric_kwargs == {"value": 7}


def test_absent_model_value_is_none():
    assert _lmx6_from_bytes(v6.value_image(records=lambda f: v6.v_object(1, f.add(1, b"\x01")))) is None


class NoMethod(lumora.Model):
    pass


class NotCallable(lumora.Model):
    _from_lmx6_bytes = 3


class GivesNone(lumora.Model):
    @classmethod
    def _from_lmx6_bytes(cls, data):
        return None


@pytest.mark.parametrize("class_name, error, message", [
    ("Unknown6", RuntimeError, "Model class 'Unknown6' not found in register: use the 'register_model_class' "
                               "function to register the class before loading a lmx file."),
    ("NoMethod", AttributeError, "Unable to get method '_from_lmx6_bytes' from class 'NoMethod'."),
    ("NotCallable", AttributeError, "Attribute '_from_lmx6_bytes' from class 'NotCallable' must be callable."),
    ("GivesNone", RuntimeError, "Object created by 'GivesNone._from_lmx6_bytes' must be an instance of 'Model'."),
])
def test_model_registry_messages(class_name, error, message):
    lumora.register_model_class(NoMethod, NotCallable, GivesNone)
    image = v6.value_image(records=lambda f: v6.v_object(1, f.add(1, v6.model(class_name, b""))))
    with raises_exactly(error, message):
        _lmx6_from_bytes(image)


@pytest.mark.parametrize("value, error, message", [
    (v6.v_list(v6.v_int(1), v6.v_int(2), b"\x0f"), RuntimeError, BAD_TAG),
    (b"\xff", RuntimeError, BAD_TAG),
    (v6.v_dict([(v6.v_text("a"), v6.v_int(1)), (b"\x0f", v6.v_int(2))]), RuntimeError, BAD_TAG),
    (v6.v_random(1, v6.v_text("w"), v6.v_none(), b"\x0f"), RuntimeError, BAD_TAG),
    (b"\x0a\x11" + u(26), TypeError, BAD_OBJECT),
    (b"\x0a\x00" + u(26), TypeError, BAD_OBJECT),
    (b"\x0a\x14" + u(26), TypeError, BAD_OBJECT),
    (b"\x0a\x04" + u(26), RuntimeError, "Unexpected object type: invalid or corrupted file."),
    (b"\x0a\x04" + u(0), RuntimeError, "Unexpected object type: invalid or corrupted file."),
    (b"\x05\x02\xff\xfe", UnicodeDecodeError, None),
    (v6.v_dict([(v6.v_list(), v6.v_none())]), TypeError, None),
])
def test_value_failures(value, error, message):
    if message is None:
        with pytest.raises(error):
            _lmx6_from_bytes(v6.value_image(value))
    else:
        with raises_exactly(error, message):
            _lmx6_from_bytes(v6.value_image(value))


def test_argument_and_image_messages():
    with raises_exactly(RuntimeError, "Exactly 1 positional argument expected."):
        _lmx6_from_bytes(b"", b"")
    with raises_exactly(RuntimeError, "Exactly 1 positional argument expected."):
        _lmx6_from_bytes()
    with raises_exactly(TypeError, "Object to convert must be a bytes instance."):
        _lmx6_from_bytes("text")
    assert _lmx6_from_bytes.__doc__ == "Internal LMX6 compatibility decoder."
    assert _lmx6_from_bytes.__text_signature__ == "(obj)"

    # No technology, two, one that is not explicit, one without parametric data, one without the key.
    f = File()
    empty = f.add(3, v6.technology())
    other = f.add(3, v6.technology(parametric=(v6.v_none(), v6.v_dict([(v6.v_text("x"), v6.v_int(1))]), v6.v_none())))
    for technologies in ([], [(empty, 1, "T", "1"), (other, 1, "U", "1")], [(other, 0, "T", "1")],
                         [(empty, 1, "T", "1")], [(other, 1, "T", "1")]):
        with raises_exactly(RuntimeError, INVALID_IMAGE):
            _lmx6_from_bytes(f.image(technologies=technologies))


def header(version=6, size=26, magic=b"KADOLMX\x00"):
    import struct
    return magic + struct.pack("<HQQ", version, size, 26)


@pytest.mark.parametrize("data, message", [
    (header()[:25], "Invalid header size for lmx stream."),
    (header(magic=b"KADOLMY\x00"), "Invalid identifier in lmx stream header."),
    (header(version=0), "This lmx file was created with a beta version of lumora and it is not supported by this release."),
    (header(version=7), "This lmx file is not supported by the LMX6 reader."),
    (header(size=27), "Invalid lmx stream size."),
    (File().image(size_delta=-1), "Invalid lmx stream size."),
    (header(size=26), "Unable to read header from lmx stream."),
    (header(size=27) + b"\x80", "Unable to read header from lmx stream."),
    # A table cut short, and a count larger than the bytes after it.
    (File().image(tables=u(2) + u(30) + b"\x01" + text("A")), "Unable to read header from lmx stream."),
    (File().image(tables=u(2 ** 40) + u(0) + v6.properties()), "Unable to read header from lmx stream."),
    (File().image(tables=u(0) + u(0) + text("") + text("") + u(1)), "Unable to read header from lmx stream."),
])
def test_header_messages(data, message):
    with raises_exactly(RuntimeError, message):
        _lmx6_from_bytes(data)


# ---- the stream ----

def test_stream_of_an_older_file(tmp_path):
    f = File(grid=3, tolerance=0)
    tech = f.add(3, v6.technology(name="T", version_text="2"))
    hidden = f.add(3, v6.technology(name="H", version_text="1"))
    data = f.image(components=[(30, 1, "A"), (30, 0, "B"), (31, 0, "C")],
                   technologies=[(tech, 1, "T", "2"), (hidden, 0, "H", "1")],
                   stream_properties=v6.properties(6, [("owner", [v6.prop_text("me")])]))
    stream = open_file(tmp_path, data, set_config=True)
    # The grid has a floor of 4 and a tolerance of 0 or less is the default 500.
    assert stream.config == {"grid": 4 / 100000, "tolerance": 500 / 100000}
    assert (lumora.config.grid, lumora.config.tolerance) == (0.00004, 0.005)
    assert str(stream) == "LmxStream in read mode" and repr(stream) == "LmxStream(..., 'r')"
    assert stream.properties["owner"] == b"me"
    # The first listing of an offset names it; explicit entries only by default.
    assert stream.contents() == {"components": {"A"}, "technologies": {("T", "2")}}
    assert stream.contents(only_explicit=False) == {"components": {"A", "C"},
                                                    "technologies": {("T", "2"), ("H", "1")}}
    first = stream.load_technology()
    assert [t.name for t in first] == ["T"] and stream.load_technology()[0] is first[0]
    assert sorted(t.name for t in stream.load_technology(only_explicit=False)) == ["H", "T"]
    assert stream.load_technology("H", "1")[0].version == "1"
    with raises_exactly(RuntimeError, "This LmxStream uses a older version of the lmx format. It does not support "
                                      "this function."):
        stream.data()
    with raises_exactly(RuntimeError, "LmxStream must be opened in write mode."):
        stream.write(1)
    stream.close()
    with raises_exactly(RuntimeError, "This lmx file does not support this function."):
        load_full_lmx(tmp_path / "old.lmx")
    # The component table lists offsets that hold no component record.
    with raises_exactly(RuntimeError, "Unexpected object type: invalid or corrupted file."):
        load_lmx(tmp_path / "old.lmx", set_config=False)


def test_config_without_set_config_leaves_the_configuration(tmp_path):
    lumora.config.grid, lumora.config.tolerance = 0.001, 0.01
    stream = open_file(tmp_path, File(grid=5, tolerance=7).image(), set_config=False)
    assert stream.config == {"grid": 5 / 100000, "tolerance": 7 / 100000}
    assert (lumora.config.grid, lumora.config.tolerance) == (0.001, 0.01)
    assert load_lmx(tmp_path / "old.lmx") == {"components": [], "technologies": []}
    assert (lumora.config.grid, lumora.config.tolerance) == (0.00005, 0.00007)


def test_layer_spec_record(tmp_path):
    f = File()
    body = bytes.fromhex("00 02 00 04 53 69 FF 00 00 80 02 00 00 00")
    layer_offset = f.add(4, body)
    spec = one_technology(tmp_path, f, lambda f: v6.technology(layers=[("Si", layer_offset)])).layers["Si"]
    assert spec.layer == (1, 0) and spec.description == "Si"
    assert list(spec.color) == [255, 0, 0, 128] and spec.pattern == "\\"
    assert (spec.conductive, spec.device_marker, spec.min_width, spec.min_spacing) == (False, False, None, None)
    assert list(spec.properties) == []


@pytest.mark.parametrize("version, block, expected", [
    (1, text("only"), {}),
    (2, text("a") + text("b"), {}),
    (5, text("a") + text("b"), {}),
    (6, v6.properties(6, []), {}),
    # The first entry of a name wins; tag 9 reads one byte and gives 0; lists hold scalars.
    (6, v6.properties(6, [("k", [v6.prop_int(-5), b"\x09", v6.prop_float(0.5)]), ("k", [v6.prop_int(1)]),
                          ("l", [v6.prop_list(v6.prop_text("x"), v6.prop_int(2), b"\x07")])]),
     {"k": (-5, 0, 0.5), "l": (b"x", 2, 0)}),
])
def test_properties_blocks(tmp_path, version, block, expected):
    f = File(version)
    medium = v6.f_medium(f) if version < 3 else None
    offset = f.add(4, b"\x00" + v6.layer(1) + text("") + bytes(4) + b"\x00" + block)
    tech = one_technology(tmp_path, f, lambda f: v6.technology(layers=[("L", offset)], version=version,
                                                                 optical=medium))
    props = tech.layers["L"].properties
    assert {name: props[name] for name in props} == expected


def extrusion_with_mask(tmp_path, mask_body):
    f = File()
    mask = f.add(6, mask_body + v6.properties())
    extrusion = f.add(5, v6.extrusion_spec(mask, (0, 10)))
    return one_technology(tmp_path, f, lambda f: v6.technology(extrusions=[extrusion])).extrusion_specs[0]


def test_mask_spec_bodies(tmp_path):
    spec = extrusion_with_mask(tmp_path, v6.mask_layer(2, 1, dilation=5, translation=(1, -2)))
    assert spec.mask_spec.layer == (2, 1) and spec.mask_spec.dilation == 5e-5
    assert spec.reference == "top" and spec.sidewall_angle == 0
    union = extrusion_with_mask(tmp_path, v6.mask_boolean(0, [v6.mask_layer(1)], [v6.mask_layer(2)]))
    assert union.mask_spec == lumora.MaskSpec((1, 0)) + lumora.MaskSpec((2, 0))


@pytest.mark.parametrize("body, message", [
    (bytes([3, 2]) + s(1) + s(2) + s(3), "Unexpected MaskSpec type: invalid or corrupted file."),
    (v6.mask_boolean(7, [v6.mask_layer(1)], [v6.mask_layer(2)]), "Unexpected MaskSpec operation: invalid or corrupted file."),
])
def test_mask_spec_messages(tmp_path, body, message):
    with raises_exactly(RuntimeError, message):
        extrusion_with_mask(tmp_path, body)


def test_port_spec_profiles_by_version(tmp_path):
    for version, names in [(2, ["T0", "T1", "T2"]), (3, ["a", "b", "c"])]:
        f = File(version)
        medium = v6.f_medium(f) if version < 3 else None
        profiles = [(name, 10, k, (k + 1, 0)) for k, name in enumerate(["a", "b", "c"])]
        electrical = f.add(17, v6.points((1, 1), (3, 1)) + v6.points())
        port = f.add(7, v6.port_spec("p", 100, (-5, 5), profiles, version=version, radius=50, added=2,
                                     polarization=1, target=2.5, electrical=electrical))
        spec = one_technology(tmp_path, f, lambda f: v6.technology(ports=[("P", port)], version=version,
                                                                    optical=medium)).ports["P"]
        assert sorted(spec.path_profiles) == names
        assert spec.description == "p" and spec.added_solver_modes == 2 and spec.target_neff == 2.5
        assert [list(p) for p in spec.voltage_path] == [[1e-5, 1e-5], [3e-5, 1e-5]]


def test_connections_and_media_by_version(tmp_path):
    f = File(6)
    a, b = v6.f_medium(f, 2.0), v6.f_medium(f, 3.0)
    tech = one_technology(tmp_path, f, lambda f: v6.technology(connections=[((1, 0), (1, 0)), ((2, 0), (1, 5))],
                                                                 optical=a, electrical=b))
    assert tech.connected_layers == [((1, 5), (2, 0))] or set(map(tuple, tech.connected_layers)) == {((1, 5), (2, 0))}
    media = tech.background_medium
    assert media["optical"].permittivity == 2.0 and media["electrical"].permittivity == 3.0
    f = File(2)
    a = v6.f_medium(f, 4.0)
    tech = one_technology(tmp_path, f, lambda f: v6.technology(version=2, optical=a))
    assert tech.background_medium.permittivity == 4.0
    assert not tech.connected_layers


def test_absent_layer_spec_is_skipped_with_a_warning(tmp_path):
    f = File()
    kept = f.add(4, v6.layer_spec(1))
    absent = f.add(4, v6.layer_spec(absent=True))
    with pytest.warns(RuntimeWarning, match="^" + re.escape(f"Object at 0x{absent:x} is marked absent and was skipped.") + "$"):
        tech = one_technology(tmp_path, f, lambda f: v6.technology(layers=[("A", kept), ("B", absent)]))
    assert list(tech.layers) == ["A"]


def test_self_referring_records_and_failed_entries(tmp_path):
    f = File()
    # A technology whose PortSpec's electrical reference points back at that PortSpec.
    port_at = 26 + len(f.body)
    port = f.add(7, v6.port_spec(electrical=port_at))
    assert port == port_at
    offset = f.add(3, v6.technology(ports=[("P", port)]))
    stream = open_file(tmp_path, f.image(technologies=[(offset, 1, "T", "1")]))
    with raises_exactly(RuntimeError, f"Object at 0x{port:x} is self-referencing: invalid or corrupted file."):
        stream.load_technology()
    # A mask record that holds itself as an operand is not possible; a record reached again while it is
    # read is: a tagged value of a technology that refers to that technology.
    f = File()
    tech_at = 26 + len(f.body)
    kwargs = v6.v_dict([(v6.v_text(""), v6.v_object(3, tech_at))])
    f.add(3, v6.technology(parametric=(v6.v_none(), kwargs, v6.v_none())))
    with raises_exactly(RuntimeError, f"Object at 0x{tech_at:x} is self-referencing: invalid or corrupted file."):
        _lmx6_from_bytes(f.image(technologies=[(tech_at, 1, "T", "1")]))


def test_failed_record_is_reported_again(tmp_path):
    f = File()
    broken = f.add(5, b"\x00\x00" + s(0) + s(1) + u(2))  # mask reference to the grid bytes
    t1 = f.add(3, v6.technology(name="A", extrusions=[broken]))
    t2 = f.add(3, v6.technology(name="B", extrusions=[broken]))
    stream = open_file(tmp_path, f.image(technologies=[(t1, 1, "A", "1"), (t2, 1, "B", "1")]))
    for name in ("A", "B"):
        with raises_exactly(RuntimeError, "Unexpected object type: invalid or corrupted file."):
            stream.load_technology(name, "1")


HOSTILE = textwrap.dedent("""
    import sys
    sys.path.insert(0, {standin!r})
    from lumora.extension import _lmx6_from_bytes
    for path in sys.argv[1:]:
        try:
            _lmx6_from_bytes(open(path, "rb").read())
            outcome = "value"
        except (RuntimeError, TypeError, UnicodeDecodeError) as error:
            outcome = type(error).__name__
        print(outcome, flush=True)
""")


def deep_value(depth):
    return b"\x09\x02" * depth + b"\x00"


def deep_mask(depth):
    body = v6.mask_layer(1)
    for _ in range(depth):
        body = v6.mask_boolean(0, [body], [])
    return body


def hostile_images():
    big = 2 ** 40
    f = File()
    # Counts of 2^40 in small records: a layer list, a port profile list, a points list, a property list.
    yield "layer count", v6.value_image(records=lambda f: v6.v_object(3, f.add(3, text("T") + text("1") + u(big))))
    yield "container count", v6.value_image(b"\x09" + u(big))
    yield "dict count", v6.value_image(b"\x07" + u(big))
    yield "text length", v6.value_image(b"\x05" + u(big))
    yield "points count", v6.value_image(records=lambda f: v6.v_object(7, f.add(7, v6.port_spec(electrical=f.add(17, u(big))))))
    yield "properties count", v6.value_image(records=lambda f: v6.v_object(4, f.add(4, b"\x00" + v6.layer(1) + text("") + bytes(5) + text("") + text("") + u(big))))
    yield "deep value", v6.value_image(deep_value(100000))
    yield "deep mask", v6.value_image(records=lambda f: v6.v_object(6, f.add(6, deep_mask(5000) + v6.properties())))
    yield "long integer", v6.value_image(b"\x02" + b"\xff" * 100 + b"\x01")
    yield "truncated", v6.value_image(v6.v_list(v6.v_int(1)))[:-5]


def test_hostile_images_end_in_a_result_or_an_error(tmp_path):
    # One interpreter under a 3 GiB address-space limit reads them all; a crash or a hang fails the test.
    names, paths = [], []
    for k, (name, data) in enumerate(hostile_images()):
        path = tmp_path / f"hostile{k}.lmx"
        path.write_bytes(data)
        names.append(name)
        paths.append(str(path))
    standin = os.path.join(os.path.dirname(__file__), "..", "..", "standins", "orvix")
    run = run_limited(HOSTILE.format(standin=standin), 3 << 30, 120, paths, capture_output=True, text=True)
    assert run.returncode == 0, run.stderr[-3000:]
    outcomes = dict(zip(names, run.stdout.split()))
    # Bits of an over-long integer beyond the 64th are dropped.
    assert outcomes == {name: "value" if name == "long integer" else "RuntimeError" for name in names}


# ---- load_lmx reading records with the interpreter lock released ----

def python_valued_file(version, model_class="Flagged", polygons=0):
    """Explicit component "C" whose technology (with a medium), model, reference and own data hold Python
    values, and `polygons` rectangles of a child component before them."""
    f = File(version)
    kwargs = v6.v_dict([(v6.v_text("value"), v6.v_int(7))])
    optical = v6.f_medium(f, 2.5)
    tech = f.add(3, v6.technology(version=version, optical=optical, parametric=(v6.v_none(), kwargs, v6.v_none())))
    shapes = [f.add(8, v6.rectangle((k, -k), (4, 6), version=version)) for k in range(polygons)]
    child = f.add(13, v6.component("D", tech, structures=[((1, 0), shapes)], version=version))
    model = f.add(1, v6.model(model_class, b'{"value": 7}', parametric=(v6.v_none(), kwargs, v6.v_none()),
                              version=version))
    ref = f.add(14, v6.reference(child, kwargs=(kwargs, v6.v_none(), v6.v_none(), v6.v_none()), version=version))
    top = f.add(13, v6.component("C", tech, models=[("m", model)], references=[ref], version=version,
                                 parametric=(v6.v_none(), kwargs, v6.v_none())))
    return f.image(components=[(top, 1, "C"), (child, 0, "D")], technologies=[(tech, 1, "T", "1")])


def python_values(component):
    technology = component.technology
    medium = technology.background_medium
    medium = medium["optical"] if isinstance(medium, dict) else medium
    [reference] = component.references
    return (component.parametric_kwargs, technology.parametric_kwargs, medium.permittivity,
            type(component.models["m"]).__name__, component.models["m"].value,
            component.models["m"].parametric_kwargs, reference.technology_updates,
            len(reference.component.structures[(1, 0)]))


@pytest.mark.parametrize("version", [2, 6])
def test_load_lmx_matches_the_stream_for_python_values(tmp_path, version):
    lumora.register_model_class(Flagged)
    path = tmp_path / "values.lmx"
    path.write_bytes(python_valued_file(version, polygons=3))
    [loaded] = load_lmx(path, set_config=False)["components"]
    [streamed] = LmxStream(path).load_component("C")
    expected = ({"value": 7}, {"value": 7}, 2.5, "Flagged", 7, {"value": 7}, {"value": 7}, 3)
    assert python_values(loaded) == python_values(streamed) == expected


@pytest.mark.parametrize("class_name, error, message", [
    ("Unknown6", RuntimeError, "Model class 'Unknown6' not found in register: use the 'register_model_class' "
                               "function to register the class before loading a lmx file."),
    ("GivesNone", RuntimeError, "Object created by 'GivesNone._from_lmx6_bytes' must be an instance of 'Model'."),
])
def test_load_lmx_passes_on_python_failures(tmp_path, class_name, error, message):
    lumora.register_model_class(GivesNone)
    path = tmp_path / "values.lmx"
    path.write_bytes(python_valued_file(6, class_name))
    with raises_exactly(error, message):
        load_lmx(path, set_config=False)


def test_other_threads_run_while_load_lmx_reads_records(tmp_path):
    # The model's class wakes a thread while the file is read, before the child component of many records:
    # the thread runs while the load goes on only if the interpreter lock is released meanwhile.
    loading = [False]
    go = threading.Event()

    class Waking(Flagged):
        @classmethod
        def _from_lmx6_bytes(cls, data):
            go.set()
            return super()._from_lmx6_bytes(data)

    lumora.register_model_class(Waking)
    path = tmp_path / "values.lmx"
    path.write_bytes(python_valued_file(6, "Waking", polygons=20000))
    interval = sys.getswitchinterval()
    # A waiting thread cannot take the lock from the main thread between instructions.
    sys.setswitchinterval(10.0)
    try:
        seen = []
        for _ in range(50):
            go.clear()
            worker = threading.Thread(target=lambda: (go.wait(), seen.append(loading[0])), daemon=True)
            worker.start()
            loading[0] = True
            try:
                load_lmx(path, set_config=False)
            finally:
                loading[0] = False
                go.set()
                worker.join()
            if seen[-1]:
                break
        assert seen[-1]
    finally:
        sys.setswitchinterval(interval)
        lumora.extension._model_registry.pop("Waking", None)
