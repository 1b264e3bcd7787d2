"""GDSII stream bytes for the layout tests: a record builder, an exact 8-byte real encoder written
independently of the library, and a record parser."""

import struct
from fractions import Fraction
from typing import NamedTuple

HEADER, BGNLIB, LIBNAME, UNITS, ENDLIB, BGNSTR, STRNAME, ENDSTR = range(8)
BOUNDARY, PATH, SREF, AREF, TEXT, LAYER, DATATYPE, WIDTH, XY, ENDEL, SNAME, COLROW = range(8, 20)
TEXTNODE, NODE, TEXTTYPE, PRESENTATION, SPACING, STRING, STRANS, MAG, ANGLE = range(20, 29)
REFLIBS, FONTS, PATHTYPE = 31, 32, 33
NODETYPE, PROPATTR, PROPVALUE, BOX, BOXTYPE = 42, 43, 44, 45, 46
BGNEXTN, ENDEXTN = 48, 49


class Record(NamedTuple):
    type: int
    data_type: int
    payload: bytes
    offset: int

    def int16(self, index=0):
        return struct.unpack_from(">h", self.payload, 2 * index)[0]

    def uint16(self, index=0):
        return struct.unpack_from(">H", self.payload, 2 * index)[0]

    def int32s(self):
        return list(struct.unpack(f">{len(self.payload) // 4}i", self.payload))

    def points(self):
        values = self.int32s()
        return list(zip(values[0::2], values[1::2]))


def parse(data):
    """Records of a stream, stopping at the first incomplete one."""
    records = []
    offset = 0
    while offset + 4 <= len(data):
        length, record_type, data_type = struct.unpack_from(">HBB", data, offset)
        if length < 4 or offset + length > len(data):
            break
        records.append(Record(record_type, data_type, data[offset + 4:offset + length], offset))
        offset += length
    return records


def real8(value):
    """The 8-byte real nearest to an exact value (halves away from zero), as bytes."""
    v = Fraction(value)
    if v == 0:
        return bytes(8)
    sign = 0x80 if v < 0 else 0
    v = abs(v)
    e = 0
    while v >= Fraction(16) ** e:
        e += 1
    while v < Fraction(16) ** (e - 1):
        e -= 1
    scaled = v * 2**56 / Fraction(16) ** e
    m = scaled.numerator // scaled.denominator
    if 2 * (scaled - m) >= 1:
        m += 1
    if m == 2**56:
        m, e = 2**52, e + 1
    return bytes([sign | (e + 64)]) + m.to_bytes(7, "big")


def record(record_type, data_type=0, payload=b""):
    return struct.pack(">HBB", len(payload) + 4, record_type, data_type) + payload


def int2(*values):
    return struct.pack(f">{len(values)}h", *values)


def uint2(*values):
    return struct.pack(f">{len(values)}H", *values)


def int4(*values):
    return struct.pack(f">{len(values)}i", *values)


def text(value):
    data = value.encode() if isinstance(value, str) else value
    return data + b"\0" * (len(data) % 2)


def xy(*points):
    return record(XY, 3, int4(*[c for p in points for c in p]))


def library(*structures, user=Fraction(1, 1000), metres=Fraction(1, 10**9), name="LIB", trailer=b""):
    """A library of the given structure bytes; UNITS from exact values (or 16 raw bytes as `metres`)."""
    units = metres if isinstance(metres, bytes) else real8(user) + real8(metres)
    return (record(HEADER, 2, int2(600)) + record(BGNLIB, 2, bytes(24)) + record(LIBNAME, 6, text(name)) +
            record(UNITS, 5, units) + b"".join(structures) + record(ENDLIB) + trailer)


def structure(name, *elements):
    return record(BGNSTR, 2, bytes(24)) + record(STRNAME, 6, text(name)) + b"".join(elements) + record(ENDSTR)


def boundary(points, layer=1, datatype=0, extra=b""):
    """A closed BOUNDARY (the first point repeated at the end)."""
    return (record(BOUNDARY) + record(LAYER, 2, int2(layer)) + record(DATATYPE, 2, int2(datatype)) + extra +
            xy(*points, points[0]) + record(ENDEL))


def sref(name, origin, extra=b""):
    return record(SREF) + record(SNAME, 6, text(name)) + extra + xy(origin) + record(ENDEL)


def aref(name, columns, rows, origin, column_corner, row_corner, extra=b""):
    return (record(AREF) + record(SNAME, 6, text(name)) + extra + record(COLROW, 2, int2(columns, rows)) +
            xy(origin, column_corner, row_corner) + record(ENDEL))


def text_element(string, origin, layer=1, texttype=0, extra=b""):
    return (record(TEXT) + record(LAYER, 2, int2(layer)) + record(TEXTTYPE, 2, int2(texttype)) + extra +
            xy(origin) + record(STRING, 6, text(string)) + record(ENDEL))


def mask_timestamps(data):
    """The stream with the dates of BGNLIB and BGNSTR set to zero."""
    out = bytearray(data)
    for r in parse(data):
        if r.type in (BGNLIB, BGNSTR):
            out[r.offset + 4:r.offset + 28] = bytes(24)
    return bytes(out)
