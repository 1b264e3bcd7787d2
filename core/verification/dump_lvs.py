# Lumora: JSON dump of a KLayout LVS database.
#
# Command line:
#   klayout -b -r dump_lvs.py -rd input=<LVS database> -rd output=<JSON file> [-rd load_shapes=0]
#
# Every -rd variable arrives as a global str variable of this script. Runs on KLayout 0.29.12 and newer.
# Lengths are written in micrometres; placements and polygons of the layout are rounded to 9 decimal
# places. What KLayout's Python module does not expose (layer connectivity, device abstracts, circuit-pair
# descriptions and comparison logs) is read from the database text.

import base64
import gzip
import json
import math
import re

import pya


def _get(obj, name):
    # KLayout versions differ in which getters are properties and which are methods.
    value = getattr(obj, name)
    return value() if callable(value) else value


# dump_prelude.py


def _encode(value):
    # Iterative: a stack of (source, target list) pairs instead of recursion.
    def leaf(item):
        if isinstance(item, (bytes, bytearray)):
            return {"bytes": base64.b64encode(bytes(item)).decode("ascii")}, None
        if isinstance(item, float) and not math.isfinite(item):
            return {"float": repr(item)}, None
        if isinstance(item, dict):
            pairs = []
            return {"dict": pairs}, ("dict", item, pairs)
        if isinstance(item, (list, tuple)):
            items = []
            return items, ("list", item, items)
        return item, None

    result, job = leaf(value)
    stack = [job] if job else []
    while stack:
        kind, source, target = stack.pop()
        if kind == "list":
            for item in source:
                encoded, nested = leaf(item)
                target.append(encoded)
                if nested:
                    stack.append(nested)
        else:
            for key, item in source.items():
                pair = []
                target.append(pair)
                stack.append(("list", (key, item), pair))
    return result


def _properties(obj):
    return [[_encode(key), _encode(obj.property(key))] for key in obj.property_keys()]


_STATUS = {"Match": "match", "NoMatch": "nomatch", "Mismatch": "mismatch", "MatchWithWarning": "warning",
           "Skipped": "skipped"}

_TEMPLATES = {
    "DeviceClassResistor": "RES", "DeviceClassResistorWithBulk": "RES3", "DeviceClassCapacitor": "CAP",
    "DeviceClassCapacitorWithBulk": "CAP3", "DeviceClassInductor": "IND", "DeviceClassDiode": "DIODE",
    "DeviceClassMOS3Transistor": "MOS3", "DeviceClassMOS4Transistor": "MOS4", "DeviceClassBJT3Transistor": "BJT3",
    "DeviceClassBJT4Transistor": "BJT4",
}

_SEVERITY = {"error": "error", "e": "error", "warning": "warning", "w": "warning", "info": "info", "i": "info"}


def _status(status):
    return _STATUS.get(status.to_s() if hasattr(status, "to_s") else str(status))


def _name_or_none(name):
    return name if name else None


# ---- the database text ----

_TOKEN = re.compile(r"""\s+|,|\#[^\n]*|\(|\)|'(?:[^'\\]|\\.)*'?|"(?:[^"\\]|\\.)*"?|[^\s(),'"#]+""", re.S)


def _unquote(token):
    """The text of a quoted string token: backslash escapes one character, up to three octal digits give a
    byte, the bytes form UTF-8 text."""
    quote = token[0]
    data = bytearray()
    i, n = 1, len(token)
    while i < n:
        c = token[i]
        if c == quote:
            break
        if c == "\\" and i + 1 < n:
            j = k = i + 1
            while k < n and k < j + 3 and token[k] in "01234567":
                k += 1
            if k > j:
                data.append(int(token[j:k], 8) & 0xFF)
                i = k
                continue
            data += {"n": b"\n", "t": b"\t", "r": b"\r"}.get(token[j], token[j].encode("utf-8"))
            i = j + 1
            continue
        data += c.encode("utf-8")
        i += 1
    return bytes(data).decode("utf-8", "replace")


class _Record:
    __slots__ = ("keyword", "items")

    def __init__(self, keyword):
        self.keyword = keyword
        self.items = []


def _parse(text):
    """The records of the text: a list of records and atoms. A record has a keyword ('' for a group) and
    its items; unclosed records end with the text."""
    root = _Record("")
    stack = [root]
    pending = None
    for match in _TOKEN.finditer(text):
        token = match.group(0)
        first = token[0]
        if first.isspace() or first == "," or first == "#":
            if pending is not None:
                stack[-1].items.append(pending)
                pending = None
            continue
        if first == "(":
            record = _Record(pending if pending is not None else "")
            pending = None
            stack[-1].items.append(record)
            stack.append(record)
            continue
        if pending is not None:
            stack[-1].items.append(pending)
            pending = None
        if first == ")":
            if len(stack) > 1:
                stack.pop()
            continue
        if first in "'\"":
            stack[-1].items.append(_unquote(token))
        else:
            pending = token
    if pending is not None:
        stack[-1].items.append(pending)
    return root.items


def _records(items, *keywords):
    return [item for item in items if isinstance(item, _Record) and item.keyword in keywords]


def _atoms(items):
    return [item for item in items if isinstance(item, str)]


def _first_record(items):
    for item in items:
        if isinstance(item, _Record):
            return item
    return None


def _section(text, pattern):
    match = re.search(pattern, text, re.M)
    return match.start() if match else None


class _Units:
    def __init__(self, dbu):
        n = round(1.0 / dbu) if dbu > 0 else 0
        self.divisor = n if n > 0 and abs(n * dbu - 1.0) < 1e-9 else None
        self.dbu = dbu

    def __call__(self, value):
        return value / self.divisor if self.divisor else value * self.dbu


def _shape_points(record, units, previous):
    """Points of a rect or polygon record: bare pairs are absolute ('*' keeps a coordinate), groups of two
    atoms are offsets from the previous point."""
    points = []
    atoms = []
    for item in record.items[1:]:
        if isinstance(item, _Record):
            values = _atoms(item.items)
            if len(values) == 2:
                previous[0] += int(values[0])
                previous[1] += int(values[1])
                points.append((previous[0], previous[1]))
            continue
        atoms.append(item)
        if len(atoms) == 2:
            x = previous[0] if atoms[0] == "*" else int(atoms[0])
            y = previous[1] if atoms[1] == "*" else int(atoms[1])
            previous[0], previous[1] = x, y
            points.append((x, y))
            atoms = []
    if record.keyword in ("rect", "R") and len(points) == 2:
        (x1, y1), (x2, y2) = points
        points = [(x1, y1), (x1, y2), (x2, y2), (x2, y1)]
    return [[units(x), units(y)] for x, y in points]


def _header_data(text, units, load_shapes):
    connectivity = {}
    abstracts = []
    end = _section(text, r"^[ \t]*(?:circuit|X)\(")
    items = _parse(text[:end] if end is not None else text)
    top = _first_record(items)
    if top is None:
        return connectivity, abstracts
    lists = {"connect": "connected_to", "C": "connected_to", "softconnect": "soft_connected_to",
             "CS": "soft_connected_to", "global": "global_nets", "G": "global_nets", "softglobal": "soft_global_nets",
             "GS": "soft_global_nets"}
    for record in top.items:
        if not isinstance(record, _Record):
            continue
        if record.keyword in lists:
            names = _atoms(record.items)
            if names:
                connectivity.setdefault(names[0], []).append((lists[record.keyword], names[1:]))
        elif record.keyword in ("device", "D"):
            names = _atoms(record.items)
            terminals = {}
            for terminal in _records(record.items, "terminal", "T"):
                terminal_names = _atoms(terminal.items)
                if not terminal_names:
                    continue
                shapes = {}
                previous = [0, 0]
                if load_shapes:
                    for shape in _records(terminal.items, "rect", "R", "polygon", "Q"):
                        layer = _atoms(shape.items[:1])
                        if layer:
                            shapes.setdefault(layer[0], []).append(_shape_points(shape, units, previous))
                terminals[terminal_names[0]] = shapes
            abstracts.append({
                "name": names[0] if names else None,
                "device_class": names[1] if len(names) > 1 else None,
                "terminal_shapes": terminals,
            })
    return connectivity, abstracts


def _log_geometry(text):
    contours = []
    for contour in text.strip().strip("()").split("/"):
        points = []
        for point in contour.split(";"):
            coordinates = point.split(",")
            if len(coordinates) == 2:
                try:
                    points.append([float(coordinates[0]), float(coordinates[1])])
                except ValueError:
                    pass
        contours.append(points)
    if not contours or not contours[0]:
        return None
    return {"hull": contours[0], "holes": contours[1:]}


def _log_entries(records):
    messages = []
    for log in records:
        for entry in _records(log.items, "entry", "M"):
            atoms = _atoms(entry.items)
            message = {"severity": _SEVERITY.get(atoms[0].lower()) if atoms else None, "text": None, "cell": None,
                       "net": None, "category": None, "category_description": None, "geometry": None}
            for record in entry.items:
                if not isinstance(record, _Record):
                    continue
                values = _atoms(record.items)
                if record.keyword in ("description", "B") and values:
                    message["text"] = values[0]
                elif record.keyword in ("cell", "C") and values:
                    message["cell"] = values[0]
                elif record.keyword in ("net", "N") and values:
                    message["net"] = values[0]
                elif record.keyword in ("cat", "X") and values:
                    message["category"] = values[0]
                    if len(values) > 1:
                        message["category_description"] = values[1]
                elif record.keyword in ("polygon", "Q") and values:
                    message["geometry"] = _log_geometry(values[0])
            messages.append(message)
    return messages


def _xref_data(text):
    """Descriptions and log entries per (layout name, schematic name), and the section's own log."""
    start = _section(text, r"^(?:xref|Z)\(")
    pairs = {}
    if start is None:
        return pairs, []
    xref = _first_record(_parse(text[start:]))
    if xref is None:
        return pairs, []
    for circuit in _records(xref.items, "circuit", "X"):
        names = [item if isinstance(item, str) else None for item in circuit.items[:2]]
        while len(names) < 2:
            names.append(None)
        descriptions = [_atoms(r.items) for r in _records(circuit.items, "description", "B")]
        description = descriptions[0][0] if descriptions and descriptions[0] else None
        key = (names[0], names[1])
        if key not in pairs:
            pairs[key] = (description, _log_entries(_records(circuit.items, "log", "L")))
    return pairs, _log_entries(_records(xref.items, "log", "L"))


# ---- netlists ----

def _net_id(net, layout=True):
    return _get(net, "cluster_id") if net is not None else None


def _number_schematic_nets(netlist):
    # Schematic nets have no cluster ids: each circuit's nets are numbered 1, 2, 3, ... in net order.
    for circuit in netlist.each_circuit():
        for number, net in enumerate(circuit.each_net(), 1):
            net.cluster_id = number


class _Netlists:
    def __init__(self, lvs, units, load_shapes):
        self.lvs = lvs
        self.units = units
        self.load_shapes = load_shapes

    def net_shapes(self, net):
        shapes = {}
        labels = []
        if not self.load_shapes:
            return shapes, labels
        for index in self.lvs.layer_indexes():
            layer = self.lvs.layer_name(index)
            target = pya.Shapes()
            self.lvs.shapes_of_net(net, self.lvs.layer_by_index(index), False, target)
            for shape in target.each():
                if shape.is_text():
                    position = shape.text_pos
                    labels.append({"layer": layer, "text": shape.text_string,
                                   "position": [self.units(position.x), self.units(position.y)]})
                else:
                    polygon = shape.polygon
                    if polygon is None:
                        continue
                    shapes.setdefault(layer, []).append(
                        [[self.units(p.x), self.units(p.y)] for p in polygon.each_point_hull()])
        return shapes, labels

    def circuit(self, circuit, layout):
        nets = []
        for net in circuit.each_net():
            connections = []
            for ref in net.each_pin():
                pin = _get(ref, "pin")
                connections.append({"kind": "pin", "pin": _get(pin, "id"), "name": _name_or_none(_get(pin, "name"))})
            for ref in net.each_terminal():
                device = _get(ref, "device")
                connections.append({"kind": "device_terminal", "device": _get(device, "id"),
                                     "name": _get(_get(ref, "terminal_def"), "name")})
            for ref in net.each_subcircuit_pin():
                pin = _get(ref, "pin")
                connections.append({"kind": "subcircuit_pin", "subcircuit": _get(_get(ref, "subcircuit"), "id"),
                                    "pin": _get(pin, "id"), "name": _name_or_none(_get(pin, "name"))})
            shapes, labels = self.net_shapes(net) if layout else ({}, [])
            nets.append({"id": _net_id(net, layout), "name": _name_or_none(_get(net, "name")),
                         "connections": connections, "shapes": shapes, "labels": labels,
                         "properties": _properties(net)})
        pins = []
        for pin in circuit.each_pin():
            pins.append({"index": _get(pin, "id"), "name": _name_or_none(_get(pin, "name")),
                         "net": _net_id(circuit.net_for_pin(pin), layout), "properties": _properties(pin)})
        devices = []
        for device in circuit.each_device():
            device_class = _get(device, "device_class")
            terminals = list(device_class.terminal_definitions())
            terminal_names = {_get(t, "id"): _get(t, "name") for t in terminals}
            abstract = _get(device, "device_abstract")
            routes = []
            for terminal in terminals:
                for reconnected in device.each_reconnected_terminal_for(_get(terminal, "id")):
                    routes.append([_get(reconnected, "device_index"), _get(terminal, "name"),
                                   terminal_names.get(_get(reconnected, "other_terminal_id"))])
            devices.append({
                "id": _get(device, "id"),
                "device_class": _get(device_class, "name"),
                "name": _name_or_none(_get(device, "name")),
                "abstract": _get(abstract, "name") if abstract is not None else None,
                "placement": _placement(_get(device, "trans")) if layout else None,
                "parameters": {_get(p, "name"): device.parameter(_get(p, "name"))
                               for p in device_class.parameter_definitions()},
                "terminals": {_get(t, "name"): _net_id(device.net_for_terminal(_get(t, "id")), layout)
                              for t in terminals},
                "parts": [{"abstract": _get(_get(part, "device_abstract"), "name"),
                           "placement": _placement(_get(part, "trans"))} for part in device.each_combined_abstract()],
                "terminal_routes": routes,
                "properties": _properties(device),
            })
        subcircuits = []
        for subcircuit in circuit.each_subcircuit():
            referenced = _get(subcircuit, "circuit_ref")
            pin_nets = []
            if referenced is not None:
                for pin in referenced.each_pin():
                    net = subcircuit.net_for_pin(_get(pin, "id"))
                    if net is not None:
                        pin_nets.append([_get(pin, "id"), _net_id(net, layout)])
            subcircuits.append({
                "id": _get(subcircuit, "id"),
                "circuit": _get(referenced, "name") if referenced is not None else None,
                "name": _name_or_none(_get(subcircuit, "name")),
                "placement": _placement(_get(subcircuit, "trans")) if layout else None,
                "pins": pin_nets,
                "properties": _properties(subcircuit),
            })
        boundary = None
        if layout:
            polygon = _get(circuit, "boundary")
            points = [_point(p) for p in polygon.each_point_hull()] if polygon is not None else []
            boundary = points or None
        return {"name": _get(circuit, "name"), "boundary": boundary, "nets": nets, "pins": pins, "devices": devices,
                "subcircuits": subcircuits, "properties": _properties(circuit)}

    def netlist(self, netlist, layout, abstracts, layers):
        if netlist is None:
            return {"top_circuit": None, "circuits": [], "device_classes": [], "device_abstracts": [], "layers": []}
        top = None
        if layout and netlist.top_circuit_count() == 1:
            top = _get(netlist.top_circuit(), "name")
        classes = []
        for device_class in netlist.each_device_class():
            classes.append({
                "name": _get(device_class, "name"),
                "template": _TEMPLATES.get(type(device_class).__name__),
                "terminals": [_get(t, "name") for t in device_class.terminal_definitions()],
                "parameters": [[_get(p, "name"), bool(_get(p, "is_primary")), _get(p, "default_value")]
                               for p in device_class.parameter_definitions()],
            })
        return {
            "top_circuit": top,
            "circuits": [self.circuit(c, layout) for c in netlist.each_circuit()],
            "device_classes": classes,
            "device_abstracts": abstracts if layout else [],
            "layers": layers if layout else [],
        }


def _pairs(generator, identify):
    result = []
    for pair in generator:
        first, second = _get(pair, "first"), _get(pair, "second")
        result.append([identify(first, True) if first is not None else None,
                       identify(second, False) if second is not None else None, _status(_get(pair, "status")), None])
    return result


def _dump(input_path, output_path, load_shapes):
    lvs = pya.LayoutVsSchematic()
    lvs.read(input_path)
    dbu = lvs.internal_layout().dbu
    units = _Units(dbu)

    with open(input_path, "rb") as stream:
        raw = stream.read()
    if raw[:2] == b"\x1f\x8b":
        raw = gzip.decompress(raw)
    text = raw.decode("utf-8", "replace")
    del raw
    connectivity, abstracts = _header_data(text, units, load_shapes)
    descriptions, xref_messages = _xref_data(text)

    layers = []
    for index in lvs.layer_indexes():
        name = lvs.layer_name(index)
        source = lvs.layer_info(index).to_s()
        layer = {"name": name, "source": source or None, "connected_to": [], "soft_connected_to": [],
                 "global_nets": [], "soft_global_nets": []}
        for key, names in connectivity.get(name, []):
            layer[key].extend(names)
        layers.append(layer)

    netlists = _Netlists(lvs, units, load_shapes)
    layout_netlist = lvs.netlist()
    reference = _get(lvs, "reference")
    if reference is not None:
        _number_schematic_nets(reference)

    comparisons = []
    xref = lvs.xref()
    if xref is not None:
        for pair in xref.each_circuit_pair():
            first, second = _get(pair, "first"), _get(pair, "second")
            names = (_get(first, "name") if first is not None else None,
                     _get(second, "name") if second is not None else None)
            description, messages = descriptions.get(names, (None, []))
            comparisons.append({
                "layout": names[0],
                "schematic": names[1],
                "status": _status(_get(pair, "status")),
                "description": description,
                "messages": messages,
                "nets": _pairs(xref.each_net_pair(pair), _net_id),
                "pins": _pairs(xref.each_pin_pair(pair), lambda o, side: _get(o, "id")),
                "devices": _pairs(xref.each_device_pair(pair), lambda o, side: _get(o, "id")),
                "subcircuits": _pairs(xref.each_subcircuit_pair(pair), lambda o, side: _get(o, "id")),
            })

    extraction_messages = []
    for entry in lvs.each_log_entry():
        severity = _get(entry, "severity")
        geometry = _get(entry, "geometry")
        extraction_messages.append({
            "severity": _SEVERITY.get(severity.to_s().lower()),
            "text": _get(entry, "message"),
            "cell": _get(entry, "cell_name"),
            "net": _get(entry, "net_name") if hasattr(entry, "net_name") else None,
            "category": _get(entry, "category_name"),
            "category_description": _get(entry, "category_description"),
            "geometry": _polygon(geometry) if geometry is not None and geometry.num_points() > 0 else None,
        })

    dump = {
        "unit": dbu,
        "layout": netlists.netlist(layout_netlist, True, abstracts, layers),
        "schematic": netlists.netlist(reference, False, [], []),
        "comparisons": comparisons,
        "messages": xref_messages,
        "extraction_messages": extraction_messages,
    }
    # json.dumps encodes in C in one go; json.dump to a stream takes the pure-Python encoder.
    text = json.dumps(dump)
    with open(output_path, "w", encoding="utf-8") as stream:
        stream.write(text)


_dump(input, output, globals().get("load_shapes") != "0")  # noqa: F821 (input and output come from -rd)
