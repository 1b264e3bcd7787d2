import numpy
import pytest

from lumora.extension import _connect_s_matrices
from _assertions import raises_exactly

skrf = pytest.importorskip("skrf")
pytest.importorskip("skrf.network")

COUNT = 5


def random_network(ports, seed):
    rng = numpy.random.default_rng(seed)
    s = (rng.normal(size=(COUNT, ports, ports)) + 1j * rng.normal(size=(COUNT, ports, ports))) * 0.3
    return skrf.Network(frequency=skrf.Frequency(1, 5, COUNT, unit="ghz"), s=s, z0=50)


def add_instance(s_dict, instance, s, names):
    """Entries of an S array (frequency, output, input) keyed ((instance, input), (instance, output))."""
    for i, output in enumerate(names):
        for j, input in enumerate(names):
            s_dict[(instance, input), (instance, output)] = s[:, i, j]


def result_array(result, ends):
    """The joined S array over the given (instance, port-mode name) ends, zeros for missing entries."""
    array = numpy.zeros((COUNT, len(ends), len(ends)), dtype=complex)
    for i, output in enumerate(ends):
        for j, input in enumerate(ends):
            array[:, i, j] = result.get((input, output), 0)
    return array


def test_three_port_to_two_port():
    a, b = random_network(3, 1), random_network(2, 2)
    s_dict = {}
    add_instance(s_dict, 0, a.s, ["p0@0", "p1@0", "p2@0"])
    add_instance(s_dict, 1, b.s, ["q0@0", "q1@0"])
    result = _connect_s_matrices(s_dict, [((0, "p2", 1), (1, "q0", 1))], 2)
    ends = [(0, "p0@0"), (0, "p1@0"), (1, "q1@0")]
    assert sorted(result) == sorted((i, o) for i in ends for o in ends)
    assert all(value.dtype == numpy.complex128 and value.shape == (COUNT,) for value in result.values())
    numpy.testing.assert_allclose(result_array(result, ends), skrf.network.connect(a, 2, b, 0).s, rtol=1e-12, atol=1e-14)


def test_inner_loop_of_four_port():
    a = random_network(4, 3)
    s_dict = {}
    add_instance(s_dict, 0, a.s, ["p0@0", "p1@0", "p2@0", "p3@0"])
    result = _connect_s_matrices(s_dict, [((0, "p1", 1), (0, "p2", 1))], 1)
    ends = [(0, "p0@0"), (0, "p3@0")]
    assert len(result) == 4
    numpy.testing.assert_allclose(result_array(result, ends), skrf.network.innerconnect(a, 1, 2).s, rtol=1e-12, atol=1e-14)


def test_chain_with_untouched_instance():
    chain = [random_network(2, 10 + i) for i in range(6)]
    alone = random_network(2, 99)
    s_dict = {}
    for i, network in enumerate(chain):
        add_instance(s_dict, i, network.s, ["in@0", "out@0"])
    add_instance(s_dict, 6, alone.s, ["in@0", "out@0"])
    connections = [((i, "out", 1), (i + 1, "in", 1)) for i in range(5)]
    result = _connect_s_matrices(s_dict, connections, 7)
    expected = chain[0]
    for network in chain[1:]:
        expected = skrf.network.cascade(expected, network)
    numpy.testing.assert_allclose(result_array(result, [(0, "in@0"), (5, "out@0")]), expected.s, rtol=1e-11,
                                  atol=1e-13)
    untouched = {key: value for key, value in result.items() if key[0][0] == 6}
    assert len(untouched) == 4 and len(result) == 8
    for key, value in untouched.items():
        assert numpy.array_equal(value, s_dict[key])


def test_long_chain_read_in_batches():
    # 120 two-ports at 4000 frequencies (31 MB) are read in several batches while joining, from strided
    # views, a real array and a list alike; the inputs stay as they were.
    count, n = 4000, 120
    rng = numpy.random.default_rng(3)
    phase = rng.uniform(0, 6, (n, 1)) + rng.uniform(1, 30, (n, 1)) * numpy.linspace(0, 1, count)
    s = numpy.empty((n + 1, count, 2, 2), dtype=complex)
    s[:n, :, 1, 0] = s[:n, :, 0, 1] = 0.97 * numpy.exp(1j * phase)
    s[:n, :, 0, 0] = 0.05 * numpy.exp(2j * phase)
    s[:n, :, 1, 1] = -0.04 * numpy.exp(-1j * phase)
    s[5, :, 0, 0] = s[5, :, 0, 0].real
    s[n] = 0.5
    s_dict = {}
    for k in range(n + 1):
        add_instance(s_dict, k, s[k], ["in@0", "out@0"])
    s_dict[(5, "in@0"), (5, "in@0")] = s[5, :, 0, 0].real.copy()
    s_dict[(7, "out@0"), (7, "out@0")] = list(s[7, :, 1, 1])
    before = {key: numpy.array(value) for key, value in s_dict.items()}
    result = _connect_s_matrices(s_dict, [((k, "out", 1), (k + 1, "in", 1)) for k in range(n - 1)], n + 1)
    frequency = skrf.Frequency.from_f(numpy.arange(1, count + 1), unit="ghz")
    expected = skrf.Network(frequency=frequency, s=s[0], z0=50)
    for k in range(1, n):
        expected = skrf.network.cascade(expected, skrf.Network(frequency=frequency, s=s[k], z0=50))
    ends = [(0, "in@0"), (n - 1, "out@0")]
    joined = numpy.stack([numpy.stack([result[i, o] for i in ends], axis=-1) for o in ends], axis=-2)
    numpy.testing.assert_allclose(joined, expected.s, rtol=1e-10, atol=1e-13)
    assert len(result) == 8 and all(numpy.array_equal(result[(n, a), (n, b)], s_dict[(n, a), (n, b)])
                                    for a in ("in@0", "out@0") for b in ("in@0", "out@0"))
    assert all(numpy.array_equal(s_dict[key], value) for key, value in before.items())


def test_two_modes_at_once():
    a, b = random_network(4, 4), random_network(4, 5)
    names = ["in@0", "in@1", "out@0", "out@1"]
    s_dict = {}
    add_instance(s_dict, 0, a.s, names)
    add_instance(s_dict, 1, b.s, names)
    result = _connect_s_matrices(s_dict, [((0, "out", 2), (1, "in", 2))], 2)
    ends = [(0, "in@0"), (0, "in@1"), (1, "out@0"), (1, "out@1")]
    numpy.testing.assert_allclose(result_array(result, ends), skrf.network.connect(a, 2, b, 0, num=2).s, rtol=1e-12,
                                  atol=1e-14)


def half_transmission(instance):
    return {((instance, "in@0"), (instance, "out@0")): [0.5], ((instance, "out@0"), (instance, "in@0")): [0.5]}


def test_example_and_modes():
    s_dict = {**half_transmission(0), **half_transmission(1)}
    for modes in (1, 2):
        result = _connect_s_matrices(s_dict, [((0, "out", 7), (1, "in", modes))], 2)
        assert {key: complex(value[0]) for key, value in result.items()} == {
            ((0, "in@0"), (1, "out@0")): 0.25, ((1, "out@0"), (0, "in@0")): 0.25,
            ((0, "in@0"), (0, "in@0")): 0, ((1, "out@0"), (1, "out@0")): 0}
    # Mode count 0 joins nothing; a mode written with a leading zero is never matched.
    assert _connect_s_matrices(s_dict, [((0, "out", 1), (1, "in", 0))], 2).keys() == s_dict.keys()
    odd = {((0, "a@00"), (0, "a@00")): [0.5]}
    result = _connect_s_matrices(odd, [((0, "a", 1), (1, "b", 1))], 2)
    assert result == {((0, "a@00"), (0, "a@00")): pytest.approx([0.5])}
    assert _connect_s_matrices({}, [], 0) == {}


def test_singular_connection_and_limits():
    loop = {((0, "a@0"), (0, "b@0")): [0.5, 1], ((0, "b@0"), (0, "a@0")): [0.5, 1]}
    with raises_exactly(RuntimeError, "Singular connection between port 'a' of instance 0 and port 'b' of instance 0 "
                                      "(mode 0) at frequency index 1."):
        _connect_s_matrices(loop, [((0, "a", 1), (0, "b", 1))], 1)
    # A large instance count costs nothing: the groups cover only the instances named.
    result = _connect_s_matrices({**half_transmission(0), **half_transmission(9_999_999)},
                                 [((0, "out", 1), (9_999_999, "in", 1))], 10**7)
    assert complex(result[(0, "in@0"), (9_999_999, "out@0")][0]) == 0.25
    with raises_exactly(ValueError, "Instance index 2 in 's_dict' is not smaller than 'num_instances' (2)."):
        _connect_s_matrices(half_transmission(2), [], 2)
    with raises_exactly(ValueError, "Instance index 5 in 'connections' is not smaller than 'num_instances' (2)."):
        _connect_s_matrices(half_transmission(0), [((0, "out", 1), (5, "in", 1))], 2)
    with raises_exactly(ValueError, "'s_dict' value for ((0, 'b@0'), (0, 'a@0')) has length 1, but 2 values were "
                                    "expected."):
        _connect_s_matrices({((0, "a@0"), (0, "b@0")): [1, 2], ((0, "b@0"), (0, "a@0")): [1]}, [], 1)


@pytest.mark.parametrize(
    "args, error, message",
    [
        (({}, []), RuntimeError, "Expected 3 arguments."),
        (([], [], 1), TypeError, "Argument 's_dict' must be a dictionary."),
        (({(0, 1, 2): [1]}, [], 1), TypeError, "'s_dict' key must be 2-tuples."),
        (({((0, "a"), (0, "b", 1)): [1]}, [], 1), TypeError, "'s_dict' key elements must be 2-tuples."),
        (({((0, "a"), (0, "b")): 1}, [], 1), TypeError, "'s_dict' value must be a sequence."),
        (({}, 5, 1), TypeError, "Argument 'connections' must be a sequence."),
        (({}, [((0, "a", 1),)], 1), TypeError, "'connections' items must be 2-tuples."),
        (({}, [((0, "a", 1), (1, "b"))], 1), TypeError, "'connections' must be tuples of 3-tuples."),
        (({}, [], -1), TypeError, "Argument 'num_instances' must be a non-negative integer."),
        (({}, [], "3"), TypeError, "Argument 'num_instances' must be a non-negative integer."),
    ],
)
def test_argument_errors(args, error, message):
    with raises_exactly(error, message):
        _connect_s_matrices(*args)


def test_conversion_errors_are_the_interpreters():
    with pytest.raises(OverflowError):
        _connect_s_matrices({((-1, "a"), (0, "b")): [1]}, [], 1)
    with pytest.raises(TypeError):
        _connect_s_matrices({((0, "a"), (0, "b")): ["x"]}, [], 1)
    with pytest.raises(TypeError):
        _connect_s_matrices({}, [((0, 5, 1), (1, "b", 1))], 2)
    with pytest.raises(TypeError):
        _connect_s_matrices({}, [], 1, connections=[])
