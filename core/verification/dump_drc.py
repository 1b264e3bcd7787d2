# Lumora: JSON dump of a KLayout report database (DRC results).
#
# Command line:
#   klayout -b -r dump_drc.py -rd input=<report database> -rd output=<JSON file> [-rd max_results=<n>]
#
# Every -rd variable arrives as a global str variable of this script. Lengths are written in micrometres,
# rounded to 9 decimal places. Only the first value of each item is dumped.

import json

import pya


# dump_prelude.py


def _edge(edge):
    # The coordinate accessors of the edge spare the point objects of p1 and p2.
    return [[_rounded(edge.x1), _rounded(edge.y1)], [_rounded(edge.x2), _rounded(edge.y2)]]


def _marker(item):
    for value in item.each_value():
        if value.is_edge_pair():
            pair = value.edge_pair()
            return {
                "kind": "edge_pair",
                "edges": [_edge(pair.first), _edge(pair.second)],
                "symmetric": bool(pair.symmetric),
            }
        if value.is_edge():
            return {"kind": "edge", "edge": _edge(value.edge())}
        if value.is_polygon():
            return dict(kind="polygon", **_polygon(value.polygon()))
        if value.is_box():
            return dict(kind="polygon", **_polygon(pya.DPolygon(value.box())))
        if value.is_path():
            return dict(kind="polygon", **_polygon(value.path().polygon()))
        if value.is_text():
            text = value.text()
            return {"kind": "text", "text": text.string, "position": [_rounded(text.x), _rounded(text.y)]}
        return {"kind": "value", "value": value.to_s()}
    return {"kind": "value", "value": ""}


def _dump(input_path, output_path, limit):
    database = pya.ReportDatabase("")
    database.load(input_path)

    # Categories depth first, each with its dotted path; a stack instead of recursion.
    paths = {}
    categories = []
    stack = [(category, "") for category in reversed(list(database.each_category()))]
    while stack:
        category, parent = stack.pop()
        name = parent + "." + category.name() if parent else category.name()
        paths[category.rdb_id()] = name
        categories.append({"name": name, "description": category.description})
        stack.extend((sub, name) for sub in reversed(list(category.each_sub_category())))

    qualified = {}

    def qname(cell_id):
        if cell_id not in qualified:
            cell = database.cell_by_id(cell_id)
            qualified[cell_id] = cell.qname() if cell is not None else ""
        return qualified[cell_id]

    markers = []
    if limit is None or limit > 0:
        for item in database.each_item():
            marker = _marker(item)
            marker["category"] = paths.get(item.category_id(), "")
            marker["cell"] = qname(item.cell_id())
            markers.append(marker)
            if limit is not None and len(markers) >= limit:
                break

    cells = []
    for cell in database.each_cell():
        references = []
        for reference in cell.each_reference():
            entry = {"parent": qname(reference.parent_cell_id)}
            entry.update(_placement(reference.trans))
            references.append(entry)
        cells.append({"name": cell.name(), "variant": cell.variant(), "references": references})

    dump = {
        "description": database.description,
        "generator": database.generator,
        "top_cell": database.top_cell_name,
        "categories": categories,
        "cells": cells,
        "total": database.num_items(),
        "markers": markers,
    }
    # json.dumps encodes in C in one go; json.dump to a stream takes the pure-Python encoder.
    text = json.dumps(dump)
    with open(output_path, "w", encoding="utf-8") as stream:
        stream.write(text)


_limit = globals().get("max_results")
_dump(input, output, int(_limit) if _limit else None)  # noqa: F821 (input and output come from -rd)
