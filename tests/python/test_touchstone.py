import os
import pathlib
import subprocess
import sys
import warnings

import numpy
import pytest

import lumora
from lumora import SMatrix, load_snp
from _assertions import raises_exactly

skrf = pytest.importorskip("skrf")

V2_HEAD = "[Version] 2.0\n# GHz S RI\n[Number of Ports] 1\n"


def write(tmp_path, text, name="data.s2p"):
    path = tmp_path / name
    path.write_bytes(text.encode() if isinstance(text, str) else text)
    return path


def load(path, **kwargs):
    """load_snp with its warnings collected: (S array, frequencies, warning texts)."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        s, f = load_snp(path, **kwargs)
    assert all(w.category is RuntimeWarning for w in caught)
    return s, f, [str(w.message) for w in caught]


# ---------------------------------------------------------------------------------------------------- writer


def test_writer_bytes(tmp_path):
    path = tmp_path / "one.s1p"
    written = SMatrix([1e9], {("P@0", "P@0"): [0.5]})
    assert written.write_snp(path) is written
    assert path.read_bytes() == (
        b"[Version] 2.0\n# Hz S RI\n[Number of Ports] 1\n[Number of Frequencies] 1\n[Network Data]\n"
        b"1000000000 0.5 0\n[End]\n"
    )
    # Two ports: rows of the matrix in order, frequencies sorted with their matrices.
    two = SMatrix([2e9, 1e9], {("A@0", "A@0"): [1, 11], ("B@0", "A@0"): [2, 12], ("A@0", "B@0"): [3, 13j],
                               ("B@0", "B@0"): [0.1 + 1 / 3, -1e-300]})
    two.write_snp(str(path))
    assert path.read_text().splitlines()[3:7] == [
        "[Two-Port Data Order] 12_21", "[Number of Frequencies] 2", "[Network Data]",
        "1000000000 11 0 12 0 0 13 -1e-300 0",
    ]
    assert path.read_text().splitlines()[7] == "2000000000 1 0 2 0 3 0 0.4333333333333333 0"
    # Port modes in byte order: P10@0 before P1@0; a port without elements writes zeros.
    ordered = SMatrix([1], {("P1@0", "P10@0"): [5]}, {"Q": None})
    ordered.write_snp(os.fsencode(path))
    assert path.read_text().splitlines()[-2] == "1 0 0 5 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0"
    SMatrix([3, 1], {}).write_snp(path)
    assert path.read_text() == (
        "[Version] 2.0\n# Hz S RI\n[Number of Ports] 0\n[Number of Frequencies] 2\n[Network Data]\n1\n3\n[End]\n"
    )


def test_writer_failures_keep_the_old_file(tmp_path):
    missing = tmp_path / "missing" / "x.s1p"
    with raises_exactly(RuntimeError, f"Unable to open file '{missing}' for writing."):
        SMatrix([1], {("a", "a"): [1]}).write_snp(missing)
    with raises_exactly(RuntimeError, f"Unable to open file '{tmp_path}' for writing."):
        SMatrix([1], {("a", "a"): [1]}).write_snp(tmp_path)

    # A write that fails part way (the file-size limit stands in for a full disk) reports the failure and
    # leaves the earlier file and no temporary file behind.
    target = tmp_path / "keep.s1p"
    target.write_text("old contents")
    script = f"""
import resource, signal, sys
sys.path[:0] = {sys.path!r}
import lumora, numpy
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
s = lumora.SMatrix(numpy.arange(1000.0), {{("a", "a"): numpy.ones(1000) / 3}})
try:
    s.write_snp({str(target)!r})
except RuntimeError as error:
    print(error)
"""
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert result.stdout.strip() == f"Error writing '{target}'."
    assert target.read_text() == "old contents"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["keep.s1p"]


def test_writer_keeps_permissions_and_links(tmp_path):
    target = tmp_path / "mode.s1p"
    target.write_text("")
    target.chmod(0o640)
    link = tmp_path / "link.s1p"
    link.symlink_to(target)
    SMatrix([1], {("a", "a"): [1]}).write_snp(link)
    assert link.is_symlink()
    assert target.stat().st_mode & 0o777 == 0o640
    assert target.read_text().endswith("1 1 0\n[End]\n")


# ---------------------------------------------------------------------------------------------------- reader

ONE_PORT_V2 = V2_HEAD + "[Number of Frequencies] 1\n[Network Data]\n1 0.5 0\n[End]\n"


def test_empty_file_and_defaults(tmp_path):
    s, f, messages = load(write(tmp_path, ""))
    assert s.shape == (0, 0, 0) and s.dtype == numpy.complex128 and f.shape == (0,) and messages == []
    # Version 1, default GHz and MA; two-port order S11 S21 S12 S22.
    s, f, _ = load(write(tmp_path, "! comment\n1 1 0 2 90 3 180 4 -90 ! trailing\n"))
    assert f.tolist() == [1e9]
    numpy.testing.assert_allclose(s[0], [[1, -3], [2j, -4j]], atol=1e-15)


@pytest.mark.parametrize(
    "options, values, factor, expected",
    [
        ("# Hz S RI", "0.5 -0.25", 1, 0.5 - 0.25j),
        ("# kHz S MA", "2 90", 1e3, 2j),
        ("# MHz S DB", "20 180", 1e6, -10),
        ("# GHz S ri", "1e-3 0x1p-2", 1e9, 1e-3 + 0.25j),
        ("# THz", "1 0", 1e12, 1),
        ("# PHz RI S R 75", "inf -nan", 1e15, None),
        ("#   s   db  hz", "-inf 0", 1, 0),
    ],
)
def test_formats_and_units(tmp_path, options, values, factor, expected):
    s, f, messages = load(write(tmp_path, f"{options}\n2.5 {values}\n"))
    assert messages == [] and f.tolist() == [2.5 * factor]
    if expected is None:
        assert numpy.isinf(s[0, 0, 0].real) and numpy.isnan(s[0, 0, 0].imag)
    else:
        assert s[0, 0, 0] == pytest.approx(expected, abs=1e-14)


def test_matrix_layouts_and_orders(tmp_path):
    head = "[Version] 2.0\n# Hz S RI\n[Number of Ports] 2\n"
    full = "1 1 0 2 0\n 3 0 4 0\n"
    s, _, _ = load(write(tmp_path, head + "[Network Data]\n" + full + "[End]\n"))
    assert s[0].tolist() == [[1, 3], [2, 4]]
    s, _, _ = load(write(tmp_path, head + "[Two-Port Data Order] 12_21\n[Network Data]\n" + full + "[End]\n"))
    assert s[0].tolist() == [[1, 2], [3, 4]]
    for layout in ("Upper", "LOWER"):
        s, _, _ = load(write(tmp_path, head + f"[Matrix Format] {layout}\n[Network Data]\n1 1 0\n2 0 3 0\n[End]\n"))
        assert s[0].tolist() == [[1, 2], [2, 3]]
    # Version 1 with four ports: the frequency line has an odd number of values, continuation lines even.
    rows = "\n".join(" ".join(f"{4 * r + c} 0" for c in range(4)) for r in range(4))
    s, f, _ = load(write(tmp_path, "# Hz S RI\n1 " + rows + "\n2 " + rows + "\n"))
    assert s.shape == (2, 4, 4) and s[1].real.tolist() == numpy.arange(16.0).reshape(4, 4).tolist()


def test_noise_sections(tmp_path):
    v1 = "# Hz S RI\n1 1 0 2 0 3 0 4 0\n2 5 0 6 0 7 0 8 0\n1 0.5 10 20 0.3\n2 0.5 10 20 0.3\n"
    s, f, messages = load(write(tmp_path, v1))
    assert f.tolist() == [1, 2] and s[1].real.tolist() == [[5, 7], [6, 8]]
    path = tmp_path / "data.s2p"
    assert messages == [f"Noise data from file '{path}' not currently supported."]
    v2 = ("[Version] 2.0\n# Hz S RI\n[Number of Ports] 1\n[Number of Noise Frequencies] 1\n[Network Data]\n"
          "1 0.5 0\n[Noise Data]\n1 2 3 4 5\n[End]\n")
    s, f, messages = load(write(tmp_path, v2))
    assert s.tolist() == [[[0.5]]] and messages == [
        f"Number of noise frequencies from file '{path}' not currently supported.",
        f"Noise data from file '{path}' not currently supported.",
    ]


def reader_cases(path):
    p = str(path)
    ok = "[Network Data]\n1 0.5 0\n[End]\n"
    return [
        # (file text, error or None, expected warnings)
        ("# GHz Y RI\n1 0 0\n", "Currently, only S parameters are supported in snp files.", []),
        ("# GHz S RI R\n1 0.5 0\n", None, [f"Malformed option line in '{p}': missing reference resistance."]),
        ("# GHz S RI FOO\n1 0.5 0\n", None, [f"Malformed option line in '{p}': 'foo' is not a recognized value."]),
        ("[Version] 1.1\n# S RI\n[Number of Ports] 1\n" + ok, None,
         [f"File '{p}' has unexpected version 1.1. Assuming version 2.0."]),
        ("[Version] 2.0\n[Two-Port Data Order] 12_21\n[Number of Ports] 1\n" + ok, None,
         [f"Invalid two-port order setting for 0 ports in file '{p}.'"]),
        ("[Version] 2.0\n[Number of Ports] 2\n[Two-Port Data Order] 11_22\n[Network Data]\n1 0 0 0 0 0 0 0 0\n[End]\n",
         None, [f"Invalid two-port order setting in file '{p}': 11_22"]),
        (V2_HEAD + "[Reference] 50 0\n" + ok, f"Invalid reference value in file '{p}': 0", []),
        (V2_HEAD + "[Reference] abc\n" + ok, "Invalid floating point value in file: abc", []),
        ("[Version] 2.0\n[Number of Ports] 2\n[Reference] 50\n" + ok,
         f"Invalid number of reference values in file '{p}': expected 2, but found 1.", []),
        (V2_HEAD + "[Matrix Format] Diagonal\n" + ok, None,
         [f"Invalid matrix format in file '{p}': diagonal (expected full, upper, or lower)."]),
        (V2_HEAD + "[Mixed-Mode Order] D2,1 C2,1\n" + ok, None,
         [f"Mixed-mode order from file '{p}' not currently supported."]),
        (V2_HEAD + "[Foo Bar] 1\n2 3\n" + ok, None, [f"Unrecognized keyword [foobar] in file '{p}': skipping to next keyword."]),
        (V2_HEAD + "[Number of", f"Keyword missing closing bracket in '{p}': [numberof", []),
        (V2_HEAD + ok + "more\n", None, [f"Contents after [end] keyword ignored in '{p}'."]),
        ("[Version]", f"Expected value after keyword [version] in file '{p}'.", []),
        ("[Version] 2.0 5\n", f"Unexpected value in '{p}': 5 at position 15 bytes.", []),
        (V2_HEAD + "[Network Data]\n1 0.5 0\n[Network Data]\n2 0 0\n[End]\n",
         f"File '{p}' has multiple network data keywords.", []),
        ("[Version] 2.0\n" + ok, f"Missing number of ports in file '{p}'.", []),
        ("1 0.5\n", f"Invalid network data format in file '{p}'.", []),
        ("1 1 0 1 0 1 0 1 0\n2 1 0\n", f"Invalid network data format in file '{p}'.", []),
        ("1 1 0 1 0 1 0 1 0\n2 1 0 1 0 1 0 1 0 1 0\n", f"Invalid network data format in file '{p}'.", []),
        (V2_HEAD + "[Network Data]\n1 0.5 0 7\n[End]\n", f"Invalid network data format in file '{p}'.", []),
        ("1 1 0 1 0\n", f"Invalid matrix size in file '{p}': 2 is not a perfect square.", []),
        (V2_HEAD + "[Network Data]\n1 0.5", f"Unexpected end of file '{p}'.", []),
        (V2_HEAD + "[Network Data]\n1 0.5 0\n2 0.5 0\n1.5 0 0\n3 0 0\n[End]\n", None,
         [f"Invalid network data format in file '{p}' detected. Parsing stopped at frequency << 1.5e+09 Hz "
          f"(file position {len(V2_HEAD) + 34} bytes)."]),
        (V2_HEAD + "[Number of Frequencies] 3\n" + ok, None, [f"Expected 3 frequencies in file '{p}', but 1 found."]),
        (V2_HEAD + "[Network Data]\n1 0.5 0\n", f"Unexpected end of file '{p}' reached while reading.", []),
        ("#GHz S RI\n1 0.5 0\n", "Invalid floating point value in file: #ghz", []),
        ("[Version] 2.0\n[Number of Ports] two\n", "Invalid unsigned integer value in file: two", []),
        # A port count changed after the data no longer describes it.
        ("# Hz S RI\n1 0.5 0\n2 0.5 0\n[Number of Ports] 2\n[End]\n", f"Invalid network data format in file '{p}'.", []),
        (V2_HEAD + "[Network Data]\n1 0.5 0\n[Number of Ports] 2\n[End]\n",
         f"Invalid network data format in file '{p}'.", []),
        ("[Version] 2.0\n[Number of Ports] 4294967296\n" + ok, f"Invalid network data format in file '{p}'.", []),
        ("[Version] 2.0\n[Number of Ports] -1\n" + ok, f"Invalid network data format in file '{p}'.", []),
        # A declared count reserves no more than the file holds.
        (V2_HEAD + "[Number of Frequencies] 1000000000000000\n" + ok, None,
         [f"Expected 1000000000000000 frequencies in file '{p}', but 1 found."]),
    ]


def test_reader_messages(tmp_path):
    path = tmp_path / "data.s2p"
    for text, error, expected in reader_cases(path):
        write(tmp_path, text)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            if error is None:
                load_snp(path)
            else:
                with raises_exactly(RuntimeError, error):
                    load_snp(path)
        # Warnings come before an error: they are reported only when there is none.
        assert [str(w.message) for w in caught] == (expected if error is None else []), text
        assert all(w.category is RuntimeWarning for w in caught)


@pytest.mark.parametrize(
    "keyword, value, name",
    [
        ("Version", "2.0", "version"),
        ("Number of Ports", "1", "number of ports"),
        ("Two-Port Data Order", "12_21", "two-port data order"),
        ("Number of Frequencies", "1", "number of frequencies"),
        ("Number of Noise Frequencies", "1", "number of noise frequencies"),
        ("Reference", "50", "reference"),
        ("Matrix Format", "Full", "matrix format"),
        ("Mixed-Mode Order", "D1,1", "mixed-mode order"),
        ("Noise Data", "1 2 3 4 5", "noise data"),
        ("Begin Information", "x", "begin information"),
        ("End Information", "x", "end information"),
    ],
)
def test_repeated_keywords(tmp_path, keyword, value, name):
    line = f"[{keyword}] {value}\n"
    path = write(tmp_path, V2_HEAD + line + line + "[Network Data]\n1 0.5 0\n[End]\n")
    s, _, messages = load(path)
    assert s.tolist() == [[[0.5]]]
    assert f"File '{path}' has multiple {name} keywords." in messages


def test_unreadable_and_missing_files(tmp_path):
    missing = tmp_path / "none.s1p"
    with raises_exactly(RuntimeError, f"Unable to open file '{missing}' for reading."):
        load_snp(missing)
    with raises_exactly(RuntimeError, f"Unable to open file '{missing}' for reading."):
        SMatrix.load_snp(str(missing))
    # A directory is no file to open.
    with raises_exactly(RuntimeError, f"Unable to open file '{tmp_path}' for reading."):
        load_snp(tmp_path)


def test_s_matrix_load_snp(tmp_path):
    values = "1 " + " ".join(f"{k} 0" for k in range(9)) + "\n"
    path = write(tmp_path, "# Hz S RI\n" + values, "three.s3p")
    s = SMatrix.load_snp(path, [("A", 2), "B"])
    assert s.ports == {"A": None, "B": None}
    assert s[("A@1", "B@0")].tolist() == [7]
    assert s[("B@0", "A@1")].tolist() == [5]
    assert len(s.elements) == 9
    default = SMatrix.load_snp(os.fsencode(path))
    assert list(default.ports) == ["P0", "P1", "P2"] and default[("P2@0", "P0@0")].tolist() == [2]
    # Loaded names are held as planar ports, constructed ones in the 3D map: both are known by name only, so
    # the matrices are equal.
    assert default == SMatrix(default.frequencies, default.elements)
    assert SMatrix.load_snp(path, ports=[("A", 1), ("B", 1), ("C", 1), ("D", 0)]).ports == dict.fromkeys("ABCD")

    with raises_exactly(RuntimeError, f"Number of port modes does not match the number in file '{path}': expected 3 "
                                      "port modes."):
        SMatrix.load_snp(path, [("A", 2)])
    with raises_exactly(TypeError, "'ports' must be a sequence of strings."):
        SMatrix.load_snp(path, None)

    class NoLength:
        def __getitem__(self, index):
            return "A"

    with raises_exactly(RuntimeError, "Unable to get lenght of 'ports'."):
        SMatrix.load_snp(path, NoLength())
    for bad in ([("A", 1), ("B", 1.0)], ["A", ("B",)], ["A", 3], ["A", (1, "B")]):
        with raises_exactly(TypeError, "'ports[1]' is not a string or tuple[string, int]."):
            SMatrix.load_snp(path, bad)
    with pytest.raises(OverflowError):
        SMatrix.load_snp(tmp_path / "not-there.s2p", [("A", -1)])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        SMatrix.load_snp(write(tmp_path, "# GHz S RI R\n1 0.5 0\n", "w.s1p"))
    assert [str(w.message) for w in caught] == [
        f"Malformed option line in '{tmp_path / 'w.s1p'}': missing reference resistance."]


# ---------------------------------------------------------------------------------------------------- peers


def random_network(ports, count, seed):
    rng = numpy.random.default_rng(seed)
    s = rng.normal(size=(count, ports, ports)) + 1j * rng.normal(size=(count, ports, ports))
    frequency = skrf.Frequency.from_f(numpy.linspace(1, 3, count), unit="ghz")
    return skrf.Network(frequency=frequency, s=s, z0=50)


@pytest.mark.parametrize("ports", [1, 2, 3, 4, 7, 16])
@pytest.mark.parametrize("form", ["ri", "ma", "db"])
@pytest.mark.parametrize("version", ["1.0", "2.0"])
def test_files_of_the_peer(tmp_path, ports, form, version):
    network = random_network(ports, 5, ports)
    network.write_touchstone(str(tmp_path / "peer"), form=form, version=version)
    (path,) = tmp_path.iterdir()
    reference = skrf.Network(str(path))
    s, f, messages = load(path)
    assert messages == []
    numpy.testing.assert_array_equal(f, reference.f)
    if form == "ri":
        numpy.testing.assert_array_equal(s, reference.s)
    else:
        numpy.testing.assert_allclose(s, reference.s, rtol=1e-13, atol=1e-15)


@pytest.mark.parametrize("ports", [1, 2, 3, 16])
def test_files_for_the_peer(tmp_path, ports):
    rng = numpy.random.default_rng(ports)
    frequencies = numpy.sort(rng.uniform(1e9, 1e11, 6))
    names = [f"P{i}@0" for i in range(ports)]
    elements = {(a, b): rng.normal(size=6) + 1j * rng.normal(size=6) for a in names for b in names}
    path = tmp_path / f"ours.s{ports}p"
    SMatrix(frequencies, elements).write_snp(path)
    network = skrf.Network(str(path))
    ours, f, _ = load(path)
    order = sorted(names)
    expected = numpy.array([[elements[(order[c], order[r])] for c in range(ports)] for r in range(ports)])
    numpy.testing.assert_allclose(network.s, numpy.moveaxis(expected, 2, 0), rtol=1e-15)
    numpy.testing.assert_allclose(network.f, frequencies, rtol=1e-15)
    numpy.testing.assert_array_equal(ours, network.s)


@pytest.mark.parametrize("layout", ["Upper", "Lower", "Full"])
def test_hand_written_files_read_alike(tmp_path, layout):
    count = {"Full": 9, "Upper": 6, "Lower": 6}[layout]
    rows = [" ".join(f"{0.1 * (k + f)} {-0.05 * k}" for k in range(count)) for f in range(2)]
    text = ("! hand written\n[Version] 2.0\n# MHz S RI R 50\n[Number of Ports] 3\n[Number of Frequencies] 2\n"
            f"[Reference] 50 60\n 70\n[Matrix Format] {layout}\n[Network Data]\n"
            f"1 {rows[0]}\n2.5 {rows[1]}\n[End]\n")
    path = write(tmp_path, text, "hand.s3p")
    network = skrf.Network(str(path))
    s, f, _ = load(path)
    numpy.testing.assert_array_equal(s, network.s)
    numpy.testing.assert_array_equal(f, network.f)
