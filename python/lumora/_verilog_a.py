"""Verilog-A export of time steppers: the port descriptions of a configured stepper and the emitter that
writes its behaviour through the extension's ``_VerilogABuilder``.

A time stepper class takes part in the export by defining
``_verilog_a_emit(builder, inputs, instance, carrier)``: it receives the builder, one ``_Signal`` per key
(the conjugated incident wave), the instance name and a ``_CarrierContext`` (or None), and returns one
``_Signal`` per key. It raises ``_UnsupportedCarrierExport`` when it cannot write the carrier-channel form.
"""

import re


class _UnsupportedCarrierExport(Exception):
    """The emitter cannot write the carrier-channel form; the export falls back to one carrier."""


class _Signal:
    """A signal as Verilog-A expressions of its real and imaginary parts (None for a real signal)."""

    __slots__ = ("real", "imag")

    def __init__(self, real, imag=None):
        self.real = real
        self.imag = imag if imag else None

    @property
    def is_complex(self):
        return self.imag is not None

    def __repr__(self):
        return f"_Signal({self.real!r}, {self.imag!r})"


class _CarrierContext:
    """The carrier-channel form: the reference of the per-channel carrier offset (Hz) and the carrier frequency
    the stepper was set up for."""

    __slots__ = ("offset", "carrier_frequency", "reference_frequency")

    def __init__(self, offset, carrier_frequency, reference_frequency):
        self.offset = offset
        self.carrier_frequency = carrier_frequency
        self.reference_frequency = reference_frequency


class _Port:
    """One key of a time stepper as the export declares it."""

    __slots__ = ("key", "name", "classification", "mode", "impedance")

    def __init__(self, key, name, classification, mode, impedance=None):
        self.key = key
        self.name = name
        self.classification = classification
        self.mode = mode
        self.impedance = impedance

    def __repr__(self):
        return (f"_Port({self.key!r}, {self.name!r}, {self.classification!r}, {self.mode!r}, "
                f"{self.impedance!r})")


_KEY = re.compile(r"^(?P<name>.*?)(?:@(?P<mode>\d+))?(?:#\d+)?$")


def _ports(stepper, instance):
    """The port descriptions of a configured stepper, one per key in key order. A key is a port or terminal
    name of the component, optionally followed by "@<mode>" and "#<index>"."""
    component = getattr(stepper, "_verilog_a_component", None)
    if component is None:
        raise RuntimeError("Time stepper must be configured with 'setup' before its Verilog-A export.")
    keys = getattr(stepper, "keys", None)
    if keys is None:
        raise RuntimeError(f"Time stepper '{type(stepper).__name__}' does not declare its 'keys'.")
    ports = component.ports
    terminals = component.terminals
    result = []
    for key in keys:
        match = _KEY.match(key)
        name = match.group("name")
        mode = int(match.group("mode") or 0)
        if name in terminals:
            result.append(_Port(key, name, "electrical", mode))
        elif name in ports:
            classification = getattr(ports[name], "classification", "optical")
            result.append(_Port(key, name, classification, mode))
        else:
            raise RuntimeError(f"Time-stepper key {key!r} names no port or terminal of component "
                               f"{component.name!r}.")
    return result


def _emit_time_stepper(stepper, builder, inputs, instance, carrier):
    """The output signals of a stepper, one per key, written through `builder`."""
    emit = getattr(stepper, "_verilog_a_emit", None)
    if emit is None:
        raise NotImplementedError(f"Time stepper '{type(stepper).__name__}' has no Verilog-A emitter.")
    return emit(builder, inputs, instance, carrier)
