"""Byte images of version-6 (and older) stream files, built field by field for the tests and the fuzz seeds."""

import struct


def group(code):
    """7-bit groups, least significant first, bit 7 on every byte but the last."""
    out = bytearray()
    while True:
        byte = code & 0x7F
        code >>= 7
        if code:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def u(value):
    return group(2 * value)


def s(value):
    return group(2 * abs(value) + (1 if value < 0 else 0))


def text(value):
    data = value.encode() if isinstance(value, str) else bytes(value)
    return u(len(data)) + data


def f64(value):
    return struct.pack("<d", value)


def layer(number, datatype=0):
    return u(number) + u(datatype)


def properties(version=6, entries=()):
    """Properties block: two strings (one before version 2), then the entries from version 6 on. Each entry
    is (name, [value bytes, ...]) with values made by prop_int, prop_float, prop_text or prop_list."""
    out = (text("") if version >= 2 else b"") + text("")
    if version >= 6:
        out += u(len(entries))
        for name, values in entries:
            out += text(name) + u(len(values)) + b"".join(values)
    return out


def prop_int(value):
    return b"\x01" + s(value)


def prop_float(value):
    return b"\x02" + f64(value)


def prop_text(value):
    return b"\x03" + text(value)


def prop_list(*items):
    return b"\x04" + u(len(items)) + b"".join(items)


# ---- tagged Python values ----

def v_none():
    return b"\x00"


def v_bool(value):
    return b"\x01" + bytes([1 if value else 0])


def v_int(value):
    return b"\x02" + s(value)


def v_float(value):
    return b"\x03" + f64(value)


def v_complex(value):
    return b"\x04" + f64(value.real) + f64(value.imag)


def v_text(value):
    return b"\x05" + text(value)


def v_bytes(value):
    return b"\x06" + text(value)


def v_dict(items):
    return b"\x07" + u(len(items)) + b"".join(k + v for k, v in items)


def v_tuple(*items):
    return b"\x08" + u(len(items)) + b"".join(items)


def v_list(*items):
    return b"\x09" + u(len(items)) + b"".join(items)


def v_object(type_number, offset):
    return b"\x0a" + bytes([type_number]) + u(offset)


def v_orvix(payload):
    return b"\x0b" + text(payload)


def v_random(kind, name, spec, value):
    return b"\x0c" + bytes([kind]) + name + spec + value


def v_expression(parameters=(), entries=()):
    return b"\x0d" + expression(parameters, entries)


def v_pattern(*items):
    return b"\x0e" + u(len(items)) + b"".join(items)


def expression(parameters=(), entries=()):
    out = u(len(parameters)) + b"".join(text(p) for p in parameters) + u(len(entries))
    for name, expr, value in entries:
        out += text(name) + text(expr) + f64(value)
    return out


# ---- records (bodies after the type byte) ----

def layer_spec(number=1, datatype=0, description="", color=(0, 0, 0, 255), pattern=0, version=6, absent=False):
    if absent:
        return b"\x01"
    return (b"\x00" + layer(number, datatype) + text(description) + bytes(color) + bytes([pattern]) +
            properties(version))


def mask_layer(number, datatype=0, dilation=None, translation=None):
    flags = (1 if dilation is not None else 0) | (2 if translation is not None else 0)
    out = bytes([flags, 1])
    if dilation is not None:
        out += s(dilation)
    if translation is not None:
        out += s(translation[0]) + s(translation[1])
    return out + layer(number, datatype)


def mask_boolean(operation, first, second, dilation=None):
    out = bytes([1 if dilation is not None else 0, 0])
    if dilation is not None:
        out += s(dilation)
    return (out + bytes([operation]) + u(len(first)) + b"".join(first) + u(len(second)) + b"".join(second))


def media(version, optical=None, electrical=None):
    """Media block: presence bits from version 3 on (before it the optical reference is always there)."""
    if version < 3:
        return u(optical)
    bits = (1 if optical is not None else 0) | (2 if electrical is not None else 0)
    out = bytes([bits])
    if optical is not None:
        out += u(optical)
    if electrical is not None:
        out += u(electrical)
    return out


def extrusion_spec(mask, limits, version=6, optical=None, electrical=None, sidewall=None, reference=None):
    flags = (1 if sidewall is not None else 0) | (2 if reference is not None else 0)
    out = bytes([flags]) + media(version, optical, electrical) + s(limits[0]) + s(limits[1])
    if sidewall is not None:
        out += f64(sidewall)
    if reference is not None:
        out += s(reference)
    return out + u(mask) + properties(version)


def port_spec(description="", width=0, limits=(0, 0), profiles=(), version=6, num_modes=1, added=None,
              polarization=0, target=0.0, radius=None, electrical=None):
    """profiles: (name, width, offset, (layer, datatype)); names are written from version 3 on."""
    flags = (1 if added is not None else 0) | (2 if electrical is not None else 0) | (4 if radius is not None else 0)
    out = bytes([flags]) + text(description) + s(width) + s(limits[0]) + s(limits[1])
    if radius is not None:
        out += s(radius)
    out += u(num_modes)
    if added is not None:
        out += u(added)
    out += bytes([polarization]) + f64(target) + u(len(profiles))
    for name, w, offset, lay in profiles:
        out += (text(name) if version >= 3 else b"") + s(w) + s(offset) + layer(*lay)
    if electrical is not None:
        out += u(electrical)
    return out + properties(version)


def points(*pts):
    out = u(len(pts))
    x = y = 0
    for px, py in pts:
        out += s(px - x) + s(py - y)
        x, y = px, py
    return out


def technology(name="T", version_text="1", layers=(), extrusions=(), ports=(), connections=(), version=6,
               optical=None, electrical=None, parametric=(v_none(), v_none(), v_none())):
    out = text(name) + text(version_text) + u(len(layers))
    for layer_name, offset in layers:
        out += text(layer_name) + u(offset)
    out += u(len(extrusions)) + b"".join(u(offset) for offset in extrusions)
    out += u(len(ports))
    for port_name, offset in ports:
        out += text(port_name) + u(offset)
    if version >= 3:
        out += u(len(connections))
        for a, b in connections:
            out += layer(*a) + layer(*b)
    return out + media(version, optical, electrical) + b"".join(parametric) + properties(version)


def model(class_name, payload, parametric=(v_none(), v_none(), v_none()), version=6):
    return b"\x00" + text(class_name) + text(payload) + b"".join(parametric) + properties(version)


def cbor(value):
    """CBOR of a JSON-like value (dicts, strings, integers, floats)."""
    def head(major, n):
        if n < 24:
            return bytes([major << 5 | n])
        if n < 256:
            return bytes([major << 5 | 24, n])
        return bytes([major << 5 | 26]) + struct.pack(">I", n)
    if isinstance(value, dict):
        return head(5, len(value)) + b"".join(cbor(k) + cbor(v) for k, v in value.items())
    if isinstance(value, str):
        data = value.encode()
        return head(3, len(data)) + data
    if isinstance(value, bool):
        return b"\xf5" if value else b"\xf4"
    if isinstance(value, int):
        return head(0, value) if value >= 0 else head(1, -1 - value)
    return b"\xfb" + struct.pack(">d", value)


class File:
    """A file under construction: records are appended after the grid and tolerance and get their offsets."""

    def __init__(self, version=6, grid=100, tolerance=500):
        self.version = version
        self.body = bytearray(u(grid) + u(tolerance))

    def add(self, type_number, body):
        offset = 26 + len(self.body)
        self.body += bytes([type_number]) + body
        return offset

    def image(self, components=(), technologies=(), stream_properties=None, size_delta=0, tables=None):
        """components: (offset, explicit, name); technologies: (offset, explicit, name, version)."""
        if tables is None:
            tables = u(len(components))
            for offset, explicit, name in components:
                tables += u(offset) + bytes([explicit]) + text(name)
            tables += u(len(technologies))
            for offset, explicit, name, version in technologies:
                tables += u(offset) + bytes([explicit]) + text(name) + text(version)
            tables += stream_properties if stream_properties is not None else properties(self.version)
        trailer_offset = 26 + len(self.body)
        data = bytes(self.body) + tables
        return (b"KADOLMX\x00" + struct.pack("<HQQ", self.version, 26 + len(data) + size_delta, trailer_offset) +
                data)


def value_image(*values, version=6, records=None, explicit=1):
    """A byte image of one Python value: a technology whose keyword arguments hold the value under "".
    `records` (a function of the File) may add records first and return the value bytes."""
    f = File(version)
    value = records(f) if records else values[0]
    kwargs = v_dict([(v_text(""), value)])
    offset = f.add(3, technology(version=version, parametric=(v_none(), kwargs, v_none()),
                                 optical=None if version >= 3 else f_medium(f)))
    return f.image(technologies=[(offset, explicit, "T", "1")])


def f_medium(f, permittivity=2.0):
    """A medium record of the sister package's stand-in in the file's own encoding."""
    model = {"type": "Medium", "permittivity": permittivity}
    if f.version >= 4:
        import json
        payload = json.dumps(model, sort_keys=True).encode()
    else:
        payload = cbor(model)
    return f.add(2, text(payload))


# ---- planar structures, labels, ports and components ----

def v2(point):
    return s(point[0]) + s(point[1])


def rectangle(center, size, rotation=None, version=6):
    return (b"\x00" + bytes([1 if rotation is not None else 0]) + v2(center) + v2(size) +
            (f64(rotation) if rotation is not None else b"") + properties(version))


def circle(radius, center, inner=None, sector=None, rotation=None, min_evals=None, version=6):
    flags = ((1 if inner is not None else 0) | (2 if sector is not None else 0) | (4 if rotation is not None else 0) |
             (8 if min_evals is not None else 0))
    out = b"\x01" + bytes([flags]) + v2(radius)
    if inner is not None:
        out += v2(inner)
    out += v2(center)
    if sector is not None:
        out += f64(sector[0]) + f64(sector[1])
    if rotation is not None:
        out += f64(rotation)
    if min_evals is not None:
        out += u(min_evals)
    return out + properties(version)


def polygon(outer=(), holes=(), absent=False, version=6):
    if absent:
        return b"\x02\x01"
    return (b"\x02\x00" + points(*outer) + u(len(holes)) + b"".join(points(*hole) for hole in holes) +
            properties(version))


def constant(value):
    return b"\x00" + f64(value)


def linear(start, end):
    return b"\x01" + f64(start) + f64(end)


def parametric_interpolator(expr, scaling, offset, version=6):
    return b"\x03" + expr + f64(scaling) + (f64(offset) if version >= 5 else b"")


def section(kind, body, width=None, offset=None, version=6, evals=(0, 10000)):
    head = bytes([kind]) + (u(evals[0]) + u(evals[1]) if version >= 6 else b"")
    return head + (width or constant(1000)) + (offset or constant(0)) + body


def segment(vertices, limit=-1.0, round_joins=0):
    return points(*vertices) + f64(limit) + bytes([round_joins])


def arc(delta, radius, center, initial, final, rotation=0.0):
    return b"".join(f64(v) for v in (*delta, *radius, *center, initial, final, rotation))


def euler(delta, origin, radius, initial, final, fraction):
    return b"".join(f64(v) for v in (*delta, *origin, radius, initial, final, fraction))


def path(sections, end=(0, 0), width=1000, offset=0, flags=0, caps=(0.0, 0.0), version=6):
    out = b"\x03" + bytes([flags]) + v2(end) + s(width) + s(offset)
    if flags & 1:
        out += f64(caps[0]) + f64(caps[1])
    return out + u(len(sections)) + b"".join(sections) + properties(version)


def label(label_text, origin=(0, 0), reflection=False, rotation=None, scaling=None, anchor=None, version=6):
    flags = ((1 if reflection else 0) | (2 if rotation is not None else 0) | (4 if scaling is not None else 0) |
             (8 if anchor is not None else 0))
    out = bytes([flags]) + text(label_text) + v2(origin)
    if rotation is not None:
        out += f64(rotation)
    if scaling is not None:
        out += f64(scaling)
    if anchor is not None:
        out += bytes([anchor])
    return out + properties(version)


def port(center, direction, spec, flags=0, bend=None, version=6):
    flags |= 4 if bend is not None else 0
    return (bytes([flags]) + v2(center) + f64(direction) + (s(bend) if bend is not None else b"") + u(spec) +
            properties(version))


def gaussian(waist=2.0, position=0.0, angle=0.0, tolerance=1e-3):
    return b"\x00" + f64(waist) + f64(position) + f64(angle) + f64(tolerance)


def port3d(center, vector, mode=None, absent=False, version=6):
    if absent:
        return b"\x01"
    return (b"\x00" + s(center[0]) + s(center[1]) + s(center[2]) + b"".join(f64(v) for v in vector) +
            (mode if mode is not None else gaussian()) + properties(version))


def terminal(routing_layer, structure, ignored=0, version=6):
    return bytes([ignored]) + layer(*routing_layer) + u(structure) + properties(version)


def component(name, tech, ports=(), ports3d=(), terminals=(), models=(), active="", electrical="", structures=(),
              labels=(), references=(), version=6, parametric=(v_none(), v_none(), v_none())):
    """ports, ports3d, terminals, models: (name, offset); structures, labels: ((layer, datatype), [offsets])."""
    def named(entries):
        return u(len(entries)) + b"".join(text(n) + u(o) for n, o in entries)

    def by_layer(entries):
        return u(len(entries)) + b"".join(layer(*lay) + u(len(offs)) + b"".join(u(o) for o in offs)
                                          for lay, offs in entries)
    out = text(name) + u(tech) + named(ports) + named(ports3d) + named(terminals) + u(0) + named(models)
    out += text(active) + (text(electrical) if version >= 3 else b"")
    out += by_layer(structures) + by_layer(labels) + u(len(references)) + b"".join(u(o) for o in references)
    return out + b"".join(parametric) + properties(version)


def reference(target, origin=(0, 0), reflection=False, rotation=None, scaling=None, repetition=None,
              connections=(), kwargs=(v_none(),) * 4, version=6):
    """repetition: (columns, rows, (dx, dy)); connections: (marker, other offset or None, port, index, port,
    index)."""
    flags = ((1 if reflection else 0) | (2 if rotation is not None else 0) | (4 if scaling is not None else 0) |
             (8 if repetition is not None else 0))
    out = bytes([flags]) + u(target) + v2(origin)
    if rotation is not None:
        out += f64(rotation)
    if scaling is not None:
        out += f64(scaling)
    if repetition is not None:
        out += u(repetition[0]) + u(repetition[1]) + v2(repetition[2])
    for marker, other, first, i, second, j in connections:
        out += bytes([marker]) + (u(other) if marker == 1 else b"") + text(first) + u(i) + text(second) + u(j)
    return out + b"\x00" + b"".join(kwargs) + properties(version)


def s_matrix(frequencies, elements=(), ports=(), ports3d=(), version=6):
    """elements: ((first, second), [complex per frequency]); ports: (name, offset or None)."""
    out = u(len(frequencies)) + b"".join(f64(f) for f in frequencies) + u(len(elements))
    for (first, second), values in elements:
        out += text(first) + text(second) + b"".join(f64(v.real) + f64(v.imag) for v in values)
    for entries in (ports, ports3d):
        out += u(len(entries))
        for name, offset in entries:
            out += text(name) + (b"\x01" + u(offset) if offset is not None else b"\x00")
    return out + properties(version)


def small_component_file(version=6):
    """Technology "T"/"1", a Rectangle on (1, 0) and the explicit Component "C"."""
    f = File(version)
    tech = f.add(3, technology(version=version))
    rect = f.add(8, rectangle((10, -5), (-6, 4), 90.0, version=version))
    comp = f.add(13, component("C", tech, structures=[((1, 0), [rect])], version=version))
    return f.image(components=[(comp, 1, "C")], technologies=[(tech, 1, "T", "1")])


# ---- solids, pole-residue matrices and time-domain models ----

def v3(point):
    return s(point[0]) + s(point[1]) + s(point[2])


def solid(kind, medium, body):
    """Solid record (type 9): kind 0 Polyhedron, 1 Extruded, 2 ConstructiveSolid, the medium, then the body."""
    return bytes([kind]) + u(medium) + body


def polyhedron(medium, vertices=(), triangles=(), absent=False, version=6):
    if absent:
        return solid(0, medium, b"\x01")
    out = b"\x00" + u(len(vertices))
    last = (0, 0, 0)
    for vertex in vertices:
        out += v3([a - b for a, b in zip(vertex, last)])
        last = vertex
    out += u(len(triangles))
    last = (0, 0, 0)
    for triangle in triangles:
        # A step to a smaller index is written wrapped to 64 bits.
        out += b"".join(u((a - b) % 2 ** 64) for a, b in zip(triangle, last))
        last = triangle
    return solid(0, medium, out + properties(version))


def extruded(medium, face, limits, dilations=None, axis=2, version=6):
    out = bytes([1 if dilations is not None else 0]) + u(face) + v2(limits)
    if dilations is not None:
        out += v2(dilations)
    return solid(1, medium, out + bytes([axis]) + properties(version))


def constructive_solid(medium, first=(), second=(), operation=0, absent=False, version=6):
    if absent:
        return solid(2, medium, b"\x01")
    out = b"\x00" + u(len(first)) + b"".join(u(o) for o in first) + u(len(second)) + b"".join(u(o) for o in second)
    return solid(2, medium, out + bytes([operation]) + properties(version))


def pole_residue_matrix(poles, residues=(), delays=(), ports=(), ports3d=(), scaling=1e12, version=6):
    """residues: ((first, second), [P + 1 complex]); delays: ((first, second), seconds), written from version 6
    on; ports: (name, offset or None)."""
    out = u(len(poles)) + b"".join(f64(p.real) + f64(p.imag) for p in map(complex, poles)) + u(len(residues))
    for (first, second), values in residues:
        out += text(first) + text(second) + b"".join(f64(v.real) + f64(v.imag) for v in map(complex, values))
    if version >= 6:
        out += u(len(delays)) + b"".join(text(a) + text(b) + f64(d) for (a, b), d in delays)
    for entries in (ports, ports3d):
        out += u(len(entries))
        for name, offset in entries:
            out += text(name) + (b"\x01" + u(offset) if offset is not None else b"\x00")
    return out + f64(scaling) + properties(version)


def time_domain_model(matrix, time_step, version=6):
    return u(matrix) + f64(time_step) + properties(version)
