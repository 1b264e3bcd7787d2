import copy
import warnings

import numpy
import pytest

import orvix
from lumora import ExtrusionSpec, MaskSpec

from _assertions import raises_exactly

LIMITS_MESSAGE = "Inconsistent extrusion limits: 'limits[0]' must be less than 'limits[1]'."
REFERENCE_MESSAGE = "Argument 'reference' must be a coordinate value or one of 'top', 'middle', or 'bottom'."
CLASSIFICATION_MESSAGE = "Argument 'classification' must be one of 'electrical' or 'optical'."

SI = orvix.Medium(permittivity=12.0)
OXIDE = orvix.Medium(permittivity=2.1)


def sample(**kwargs):
    arguments = {"mask_spec": MaskSpec((1, 0)) - (2, 0), "medium": SI, "limits": (0, 0.22)}
    arguments.update(kwargs)
    return ExtrusionSpec(**arguments)


def test_required_forms():
    assert ExtrusionSpec(None, {}, (0, 0.22), reference=0.11).reference == "middle"
    spec = sample(sidewall_angle=8)
    assert repr(spec) == ("ExtrusionSpec(mask_spec=MaskSpec(operand1=[MaskSpec((1, 0))], operand2=[MaskSpec((2, 0))], "
                          "operation='-'), medium=Medium(permittivity=12.0), limits=(0, 0.22), sidewall_angle=8, "
                          'reference="top")')
    assert str(spec) == "ExtrusionSpec for range 0 to 0.22"
    both = sample(medium={"optical": SI, "electrical": OXIDE}, reference=0.05)
    assert repr(both).endswith('medium={"optical": Medium(permittivity=12.0), "electrical": Medium(permittivity=2.1)}, '
                               "limits=(0, 0.22), sidewall_angle=0, reference=0.05)")


@pytest.mark.parametrize(
    "reference, expected",
    [(None, "top"), ("top", "top"), ("bottom", "bottom"), ("middle", "middle"), (0.11, "middle"), (0.22, "top"),
     (0, "bottom"), (0.05, 0.05), (-1, -1.0), (numpy.float32(0.5), 0.5)],
)
def test_reference(reference, expected):
    spec = sample() if reference is None else sample(reference=reference)
    assert spec.reference == expected


def test_limits_move_the_reference():
    for reference, after in (("top", "top"), ("bottom", "bottom"), ("middle", "middle"), (0.05, 0.05)):
        spec = sample(reference=reference)
        spec.limits = (0, 0.5)
        assert spec.limits.tolist() == [0, 0.5]
        assert spec.reference == after
    spec = sample(reference="top")
    spec.limits = (0.1, 0.6)
    assert spec.get_medium("optical") == SI
    assert "reference=\"top\"" in repr(spec) and "limits=(0.1, 0.6)" in repr(spec)


@pytest.mark.parametrize(
    "limits, error, message",
    [
        ((0.3, 0.3), ValueError, LIMITS_MESSAGE),
        ((0.3, 0.1), ValueError, LIMITS_MESSAGE),
        ((0, float("nan")), ValueError, "'limits' must be finite."),
        ((0, 1e20), ValueError, "'limits' is out of range."),
        (None, TypeError, "'limits' cannot be 'None'."),
        ((0, 1, 2), TypeError, "'limits' must be a sequence of 2 numbers."),
        ((0, "a"), RuntimeError, "Error parsing item 'limits[1]'."),
    ],
)
def test_limit_errors(limits, error, message):
    with raises_exactly(error, message):
        sample(limits=limits)
    spec = sample(reference=0.05)
    with raises_exactly(error, message):
        spec.limits = limits
    assert spec.limits.tolist() == [0, 0.22] and spec.reference == 0.05


@pytest.mark.parametrize(
    "reference, error, message",
    [
        ("centre", ValueError, REFERENCE_MESSAGE),
        ("", ValueError, REFERENCE_MESSAGE),
        (float("inf"), ValueError, "'reference' must be finite."),
        (-1e14, ValueError, "'reference' is out of range."),
        ([1], TypeError, None),
    ],
)
def test_reference_errors(reference, error, message):
    with pytest.raises(error) as info:
        sample(reference=reference)
    spec = sample(reference=0.05)
    with pytest.raises(error):
        spec.reference = reference
    assert spec.reference == 0.05
    if message:
        assert str(info.value) == message


def test_mask_spec_attribute():
    spec = sample(mask_spec=None)
    assert spec.mask_spec == MaskSpec()
    spec.mask_spec = (3, 0)
    assert spec.mask_spec == MaskSpec((3, 0))
    mask = MaskSpec((4, 0), dilation=0.1)
    spec.mask_spec = mask
    assert spec.mask_spec is mask
    mask.dilation = 0.2
    assert "dilation=0.2" in repr(spec)
    for value in (5, "NO_SUCH_LAYER", None):
        with raises_exactly(TypeError, "Argument 'mask_spec' must be either a layer tuple or an instance of MaskSpec."):
            spec.mask_spec = value
    assert spec.mask_spec is mask
    with raises_exactly(TypeError, "Argument 'mask_spec' must be an instance of MaskSpec."):
        sample(mask_spec=(1, 0))
    assert spec.mask_layers() == {(4, 0)}
    assert sample().mask_layers() == {(1, 0), (2, 0)}
    assert sample(mask_spec=None).mask_layers() == set()


def test_media():
    spec = sample()
    assert spec.medium is SI
    assert spec.get_medium("optical") is SI and spec.get_medium("electrical") is SI
    spec.medium = {"electrical": OXIDE}
    assert spec.medium == {"electrical": OXIDE}
    with raises_exactly(RuntimeError, "Medium for classification 'optical' is not available."):
        spec.get_medium("optical")
    assert spec.get_medium("electrical") is OXIDE
    spec.medium = {}
    assert spec.medium == {}
    with raises_exactly(RuntimeError, "Medium for classification 'electrical' is not available."):
        spec.get_medium("electrical")
    with raises_exactly(ValueError, CLASSIFICATION_MESSAGE):
        spec.get_medium("Optical")
    with pytest.warns(RuntimeWarning, match="Key 'thermal' in 'medium' is invalid and will be ignored"):
        spec.medium = {"optical": SI, "thermal": OXIDE}
    assert spec.medium is SI


@pytest.mark.parametrize(
    "medium, message",
    [
        (None, "'medium' cannot be 'None'."),
        (2.5, "Argument 'medium' is expected to be a Orvix base model or a dictionary."),
        ({"optical": 2.5}, "Dictionary value 'medium['optical']' is expected to be a Orvix base model."),
    ],
)
def test_medium_errors(medium, message):
    with raises_exactly(TypeError, message):
        sample(medium=medium)
    spec = sample()
    with raises_exactly(TypeError, message):
        spec.medium = medium
    assert spec.medium is SI


def test_sidewall_angle():
    spec = sample(sidewall_angle=-3.5)
    assert spec.sidewall_angle == -3.5
    spec.sidewall_angle = 10
    assert spec.sidewall_angle == 10.0
    with pytest.raises(TypeError):
        spec.sidewall_angle = "steep"
    assert spec.sidewall_angle == 10.0


def test_equality():
    assert sample() == sample()
    assert sample(medium=orvix.Medium(permittivity=12.0)) == sample()
    for different in (sample(medium=OXIDE), sample(limits=(0, 0.3)), sample(reference="bottom"),
                      sample(sidewall_angle=1e-10), sample(mask_spec=MaskSpec((1, 0))),
                      sample(medium={"optical": SI, "electrical": SI})):
        assert sample() != different
    assert sample() != "ExtrusionSpec"
    with pytest.raises(TypeError):
        hash(sample())


def test_copies_and_identity():
    spec = sample()
    spec.properties["step"] = 2
    for shallow in (spec.copy(), spec.copy(deep=False), copy.copy(spec)):
        assert shallow is not spec and shallow == spec
        assert shallow.mask_spec is spec.mask_spec
        assert shallow.properties["step"] == 2
    for deep in (spec.copy(True), copy.deepcopy(spec)):
        assert deep == spec
        assert deep.mask_spec is not spec.mask_spec and deep.mask_spec == spec.mask_spec
        assert deep.get_medium("optical") is SI
    assert spec.mask_spec is spec.mask_spec

    mask = MaskSpec((1, 0))
    first = sample(mask_spec=mask)
    first.__init__(MaskSpec((2, 0)), SI, (0, 1))
    assert first.mask_spec == MaskSpec((2, 0))
    with pytest.raises(ValueError):
        first.__init__(mask, SI, (1, 0))
    assert first.limits.tolist() == [0, 1]


def test_type():
    assert ExtrusionSpec.__text_signature__ == '(mask_spec, medium, limits, sidewall_angle=0, reference="top")'
    with pytest.raises(TypeError):
        type("Sub", (ExtrusionSpec,), {})
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        sample()


class Unprintable(orvix.OrvixBaseModel):
    def __repr__(self):
        raise ValueError("no text")


def test_failing_medium_text_raises():
    spec = sample(medium=Unprintable(permittivity=1.0))
    with raises_exactly(ValueError, "no text"):
        repr(spec)
    assert str(spec) == "ExtrusionSpec for range 0 to 0.22"


class Unnamed(orvix.OrvixBaseModel):
    def __repr__(self):
        raise KeyError("no name")


# The text of the other medium of a pair is made without the first failure pending, and that failure is the one
# raised (once, a medium whose text failed silently lost it and spoilt the next medium's text).
@pytest.mark.parametrize(
    "media",
    [
        lambda: {"optical": Unprintable(permittivity=1.0), "electrical": OXIDE},
        lambda: {"optical": SI, "electrical": Unprintable(permittivity=1.0)},
        lambda: {"optical": Unprintable(permittivity=1.0), "electrical": Unnamed(permittivity=2.0)},
    ],
)
def test_failing_medium_text_in_a_pair_raises_first_failure(media):
    spec = sample(medium=media())
    with raises_exactly(ValueError, "no text"):
        repr(spec)
    assert str(spec) == "ExtrusionSpec for range 0 to 0.22"
    spec.medium = {"optical": SI, "electrical": OXIDE}
    assert repr(spec).endswith('medium={"optical": Medium(permittivity=12.0), "electrical": '
                               'Medium(permittivity=2.1)}, limits=(0, 0.22), sidewall_angle=0, reference="top")')


def test_failing_medium_bytes_raise_in_comparison():
    a = sample(medium=orvix.Medium(permittivity=object()))
    b = sample(medium=orvix.Medium(permittivity=object()))
    with pytest.raises(TypeError):
        a == b
    assert a == a
