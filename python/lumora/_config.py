"""Settings of the outside tools, kept for the extension's ``config`` object."""

_DEFAULTS = {
    "use_local_mode_solver": False,
    "compile_circuit_time_steppers": False,
    "klayout_executable": None,
    "calibre_executable": None,
    "default_drc_lvs_engine": None,
}

_settings = dict(_DEFAULTS)


def get_setting(name):
    """Return the value of a setting (KeyError for unknown names)."""
    if name not in _settings:
        raise KeyError(f"Unknown setting {name!r}.")
    return _settings[name]


def set_setting(name, value):
    """Store the value of a setting (KeyError for unknown names)."""
    if name not in _settings:
        raise KeyError(f"Unknown setting {name!r}.")
    _settings[name] = value


def reset_settings():
    """Restore every setting to its default."""
    _settings.clear()
    _settings.update(_DEFAULTS)
