"""NaN and infinities in every stored kind: the JSON object store and lmx files give them back as they were."""

import cmath
import json

import orvix
import pytest

import lumora
from lumora.extension import _export, _import, load_full_lmx, write_lmx
from lumora.monte_carlo import RandomVariable

from _assertions import raises_exactly
from test_lmx_stream import small_technology

NAN, INF = float("nan"), float("inf")


class Resistor(lumora.LumpedModel):
    def __init__(self, z=50, **kwargs):
        super().__init__(z=z, port_map={"in": ("in", z)}, **kwargs)

    def start_mna(self, component, frequencies, **kwargs):
        return None


@pytest.fixture
def resistor_class():
    lumora.register_model_class(Resistor)
    yield
    lumora.extension._model_registry.pop("Resistor", None)


def cell():
    return lumora.Component("cell", small_technology())


def with_kwargs(v):
    component = cell()
    component.parametric_kwargs = {"x": complex(v, 1), "y": [complex(1, v)]}
    return component


def pole_residue(v, poles=None):
    return lumora.PoleResidueMatrix(poles or [complex(v, -1), -2], {("a@0", "b@0"): [complex(1, v), v, 0.5]},
                                    delays=abs(v))


# Kind, the object holding v, and the numbers it holds.
KINDS = [
    ("Properties", lambda v: lumora.Properties(a=v, b=[1, v, "x"]), lambda o: [o["a"], o["b"][1]]),
    ("Expression", lambda v: lumora.Expression("u", [("a", v)]), lambda o: [o(0)]),
    ("ExtrusionSpec", lambda v: lumora.ExtrusionSpec(lumora.MaskSpec((1, 0)), orvix.Medium(permittivity=4), (0, 1),
                                                     sidewall_angle=v), lambda o: [o.sidewall_angle]),
    ("PortSpec", lambda v: lumora.PortSpec("s", 2, (-1, 1), target_neff=v), lambda o: [o.target_neff]),
    # An impedance of real values: the interpolator's record holds plain numbers, not pairs.
    ("Interpolator", lambda v: lumora.PortSpec("e", 1, (0, 1), voltage_path=[], impedance=v),
     lambda o: list(o.impedance.y[0])),
    ("FiberPort", lambda v: lumora.FiberPort((0, 0, 1), (0, 0, -1), (-2, 3), (-1, 1), target_neff=v),
     lambda o: [o.target_neff]),
    ("GaussianPort", lambda v: lumora.GaussianPort((0, 0, 1), (0, 0, -1), 5, waist_position=abs(v),
                                                   polarization_angle=v),
     lambda o: [o.waist_position, o.polarization_angle]),
    ("Reference", lambda v: lumora.Reference(cell(), (5, 0), rotation=v, scaling=v), lambda o: [o.rotation, o.scaling]),
    ("Component", with_kwargs, lambda o: [o.parametric_kwargs["x"], o.parametric_kwargs["y"][0]]),
    ("SMatrix", lambda v: lumora.SMatrix([1e14, v], {("a@0", "b@0"): [complex(v, 1), complex(1, v)]}),
     lambda o: [*o.frequencies, *o.elements[("a@0", "b@0")]]),
    ("YMatrix", lambda v: lumora.YMatrix([v], {("a", "a"): [complex(v, -v)]}),
     lambda o: [*o.frequencies, *o.elements[("a", "a")]]),
    ("ZMatrix", lambda v: lumora.ZMatrix([v], {("a", "a"): [complex(v, -v)]}),
     lambda o: [*o.frequencies, *o.elements[("a", "a")]]),
    ("MNAMatrix", lambda v: lumora.MNAMatrix([v], {("a", "a"): [complex(v, -v)]}),
     lambda o: [*o.frequencies, *o.elements[("a", "a")]]),
    ("PoleResidueMatrix", pole_residue,
     lambda o: [*o.poles, *o.residues[("a@0", "b@0")], o.delays[("a@0", "b@0")]]),
    # Its poles must be finite.
    ("TimeDomainModel", lambda v: lumora.TimeDomainModel(pole_residue(v, [-1e9, -2e9]), 1e-12),
     lambda o: [*o.pole_residue_matrix.residues[("a@0", "b@0")]]),
    ("TimeSeries", lambda v: lumora.TimeSeries({"a@0": [v, complex(1, v)]}, 1e-12), lambda o: list(o.values["a@0"])),
    ("PathLengthMatching", lambda v: lumora.PathLengthMatching([0, 1], target=v, offsets=[v, 1], tolerance=abs(v)),
     lambda o: [o.target, *o.offsets, o.tolerance]),
    ("Native", lambda v: [complex(v, 1), {"k": complex(1, v)}], lambda o: [o[0], o[1]["k"]]),
    ("Model", lambda v: Resistor(z=complex(v, 1)), lambda o: [o.parametric_kwargs["z"], o.port_map["in"][1]]),
    ("RandomVariable", lambda v: RandomVariable("w", value=complex(v, 1)), lambda o: [o.value]),
    ("Medium", lambda v: orvix.Medium(permittivity=v), lambda o: [o.permittivity]),
]


def same_numbers(a, b):
    """Equal lists of numbers, NaN equal to NaN in each part."""
    def parts(numbers):
        return [(z.real, z.imag) for z in map(complex, numbers)]
    return len(a) == len(b) and all(
        x == y or (cmath.isnan(x) and cmath.isnan(y)) for p, q in zip(parts(a), parts(b)) for x, y in zip(p, q))


def refuse_constant(name):
    raise ValueError(f"{name} is no JSON")


@pytest.mark.parametrize("value", [NAN, INF, -INF], ids=["nan", "inf", "-inf"])
@pytest.mark.parametrize("kind, make, numbers", KINDS, ids=[kind for kind, _, _ in KINDS])
def test_numbers_without_a_json_form_come_back(tmp_path, resistor_class, kind, make, numbers, value):
    # Before: the store wrote null for them and then refused its own document.
    original = make(value)
    expected = numbers(original)
    assert any(not cmath.isfinite(complex(x)) for x in expected)
    _, text = _export(original)
    # Strict JSON: no NaN or Infinity literals.
    json.loads(text, parse_constant=refuse_constant)
    (back,), _ = _import(byte_repr=text)
    assert same_numbers(numbers(back), expected)
    write_lmx(tmp_path / "a.lmx", original)
    (loaded,) = load_full_lmx(tmp_path / "a.lmx")
    assert same_numbers(numbers(loaded), expected)


@pytest.mark.parametrize("value", [NAN, INF, -INF])
def test_plain_floats_of_values(tmp_path, value):
    # A float of a stored value has no JSON form and reads back as None; lmx files keep it.
    values = [[value, 1.5], {"k": value}]
    back, _ = _import(byte_repr=_export(*values)[1])
    assert back == [[None, 1.5], {"k": None}]
    write_lmx(tmp_path / "a.lmx", *values)
    listed, keyed = load_full_lmx(tmp_path / "a.lmx")
    assert same_numbers([*listed, keyed["k"]], [value, 1.5, value])


def test_configuration_numbers(tmp_path):
    # Before: an infinite mesh refinement was written as null and the document refused on import.
    lumora.config.default_mesh_refinement = INF
    _, config = _import(byte_repr=_export(1.5)[1])
    assert config["mesh_refinement"] == INF
    write_lmx(tmp_path / "a.lmx", 1.5)
    assert lumora.LmxStream(tmp_path / "a.lmx").config["mesh_refinement"] == INF


def test_texts_are_numbers_only_where_a_number_is_read():
    # Texts elsewhere stay texts.
    values = ["NaN", {"Infinity": "-Infinity"}, lumora.Properties(name="NaN")]
    back, _ = _import(byte_repr=_export(*values)[1])
    assert back[:2] == values[:2] and back[2]["name"] == b"NaN"


# Written before numbers without a JSON form were kept as texts.
EARLIER_DOCUMENT = (
    b'{"config":{"default_kwargs":{"type":"dict","values":[]},"default_technology":null,"default_time_steppers":'
    b'{"type":"dict","values":[]},"grid":100,"mesh_refinement":20.0,"tolerance":500},"data":{'
    b'"1a6f0ef1-fcb2-476d-a5d0-ff5a1fb0ee4f":{"center":[0,0,100000],"field_tolerance":0.001,"input_vector":'
    b'[0.0,0.0,-1.0],"polarization_angle":0.0,"properties":null,"type":22,"type_version":"0.0","waist_position":'
    b'250000.0,"waist_radius":500000.0},'
    b'"626671c8-c4aa-4168-a9dd-0b65b4a123f1":{"data":[1.5,{"imag":-2.0,"real":1.0,"type":"complex"},{"type":'
    b'"dict","values":[["k",0.25]]}],"type":5,"type_version":"0.0"},'
    b'"63ec2a20-3b78-4a9a-af5b-cc5f2e583df8":{"data":[{"name":"b","values":[{"value":1,"variant":"int64"},'
    b'{"value":2.5,"variant":"double"}]},{"name":"a","values":[{"value":1.5,"variant":"double"}]}],"type":2,'
    b'"type_version":"0.0"},'
    b'"700585a6-2fbc-4b34-b800-49b5679bcbdb":{"added_solver_modes":0,"default_radius":0,"description":"s",'
    b'"electrical_spec":null,"limits":[-100000,100000],"num_modes":1,"path_profiles":[],"polarization":"",'
    b'"properties":null,"target_neff":2.2,"type":10,"type_version":"0.0","width":200000},'
    b'"8b211f46-c0d2-40a7-b48f-a87a64354713":{"keys":["a@0"],"properties":null,"shape":[1,2,2],"time_index":0,'
    b'"time_step":1e-12,"type":30,"type_version":"0.0","values":[1.0,0.0,0.0,0.5]},'
    b'"97bb2b84-930d-4a71-882c-c7668701e623":{"coords":"real_imag","extrapolation":"extrapolate","method":'
    b'"linear","parameter_names":[],"properties":null,"scalar_value":1,"type":32,"type_version":"0.0","x":'
    b'[[0.0],[1.0],[2.0]],"y":[[-1.0,1.0,1.0]]},'
    b'"c0d52554-7762-49dc-9946-608bdd74a64a":{"elements":[[["a@0","b@0"],[[0.5,0.0],[0.0,0.25]]]],"frequencies":'
    b'[100000000000000.0,200000000000000.0],"ports":[["a",null],["b",null]],"properties":null,"type":27,'
    b'"type_version":"0.0"},'
    b'"f808c4b8-2532-4a07-83c3-7e2d0e528b78":{"delays":[],"frequency_scaling":6.283185307179586,"poles":'
    b'[[-1.0,2.0]],"ports":[["a",null],["b",null]],"properties":null,"residues":[[["a@0","b@0"],[[0.5,0.0],'
    b'[0.1,0.0]]]],"type":28,"type_version":"0.0"}},"properties":null,"top_content":['
    b'["c0d52554-7762-49dc-9946-608bdd74a64a",27],["1a6f0ef1-fcb2-476d-a5d0-ff5a1fb0ee4f",22],'
    b'["63ec2a20-3b78-4a9a-af5b-cc5f2e583df8",2],["626671c8-c4aa-4168-a9dd-0b65b4a123f1",5],'
    b'["97bb2b84-930d-4a71-882c-c7668701e623",32],["700585a6-2fbc-4b34-b800-49b5679bcbdb",10],'
    b'["8b211f46-c0d2-40a7-b48f-a87a64354713",30],["f808c4b8-2532-4a07-83c3-7e2d0e528b78",28]],"type":1,'
    b'"type_version":"0.0"}'
)


def test_earlier_documents_import_unchanged():
    expected = [
        lumora.SMatrix([1e14, 2e14], {("a@0", "b@0"): [0.5, 0.25j]}),
        lumora.GaussianPort((0, 0, 1), (0, 0, -1), 5, waist_position=2.5),
        lumora.Properties(a=1.5, b=[1, 2.5]),
        [1.5, complex(1, -2), {"k": 0.25}],
        lumora.Interpolator([0, 1, 2], [-1, 1, 1]),
        lumora.PortSpec("s", 2, (-1, 1), target_neff=2.2),
        lumora.TimeSeries({"a@0": [1, 0.5j]}, 1e-12),
        lumora.PoleResidueMatrix([-1 + 2j], {("a@0", "b@0"): [0.5, 0.1]}),
    ]
    back, _ = _import(byte_repr=EARLIER_DOCUMENT)
    assert [type(b) for b in back] == [type(e) for e in expected]
    for b, e in zip(back, expected):
        assert b == e, type(e).__name__


def test_gaussian_port_records_are_named_as_such():
    # Before: a damaged GaussianPort record was reported as a FiberPort record.
    _, text = _export(lumora.GaussianPort((0, 0, 1), (0, 0, -1), 5))
    document = json.loads(text)
    (identifier, _), = document["top_content"]
    del document["data"][identifier]["waist_radius"]
    with raises_exactly(RuntimeError, "Unable to read GaussianPort JSON record: key 'waist_radius' not found."):
        _import(byte_repr=json.dumps(document).encode())


def test_values_are_refused_where_numbers_are_read():
    # A text that stands for no number is the kind error of a number.
    _, text = _export(lumora.SMatrix([1e14], {("a@0", "b@0"): [1]}))
    document = json.loads(text)
    (identifier, _), = document["top_content"]
    document["data"][identifier]["frequencies"] = ["nan"]
    with raises_exactly(RuntimeError, "Unable to read SMatrix JSON record: type must be number, but is string."):
        _import(byte_repr=json.dumps(document).encode())
