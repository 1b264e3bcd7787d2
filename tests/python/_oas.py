"""OASIS bytes for the layout tests, encoded independently of the library: integers, strings, reals,
START and END records (with their validation signatures) and CBLOCKs."""

import struct
import zlib

MAGIC = b"%SEMI-OASIS\r\n"


def u(value, k=0, info=0):
    """An unsigned integer with `k` info bits in front."""
    first_bits = 7 - k
    out = [info | ((value & ((1 << first_bits) - 1)) << k)]
    value >>= first_bits
    while value:
        out[-1] |= 0x80
        out.append(value & 0x7F)
        value >>= 7
    return bytes(out)


def s(value):
    return u(-value, 1, 1) if value < 0 else u(value, 1, 0)


def string(text):
    data = text.encode() if isinstance(text, str) else text
    return u(len(data)) + data


def real(value):
    """Integers as type 0/1; anything else as an IEEE double (type 7)."""
    if isinstance(value, int):
        return u(0 if value >= 0 else 1) + u(abs(value))
    return u(7) + struct.pack("<d", value)


def start(unit=1000, offsets_in_start=True):
    body = MAGIC + u(1) + string("1.0") + real(unit)
    if offsets_in_start:
        return body + u(0) + bytes(12)
    return body + u(1)


def end(data, scheme=0, padding_delta=0, offsets=None):
    """`data` followed by a 256-byte END (table offsets when START announced them at the end)."""
    head = u(2)
    if offsets is not None:
        for strict, offset in offsets:
            head += u(strict) + u(offset)
    room = 256 - len(head) - 1 - (4 if scheme else 0)
    padding = room - 2 if room - 2 >= 128 else room - 1
    padding += padding_delta
    record = head + u(padding) + bytes(padding) + u(scheme)
    full = data + record
    if scheme == 1:
        full += struct.pack("<I", zlib.crc32(full) & 0xFFFFFFFF)
    elif scheme == 2:
        full += struct.pack("<I", sum(full) & 0xFFFFFFFF)
    return full


def cblock(records, level=6):
    packer = zlib.compressobj(level, zlib.DEFLATED, -15)
    packed = packer.compress(records) + packer.flush()
    return u(34) + u(0) + u(len(records)) + u(len(packed)) + packed


def inflate(payload):
    return zlib.decompressobj(-15).decompress(payload)
