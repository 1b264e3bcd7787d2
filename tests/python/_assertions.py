"""Assertions shared by the Python tests."""

import re

import pytest


def raises_exactly(error, message):
    """pytest.raises with the whole message matched literally."""
    return pytest.raises(error, match="^" + re.escape(message) + "$")
