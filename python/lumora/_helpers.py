"""Helper objects the extension fetches from the package on first use."""

import html
import json


class _Tree:
    """Tree view of a component hierarchy: the component's name and a child tree per referenced
    component (each once, in reference order), or per reference with ``by_reference``."""

    def __init__(self, component, by_reference=False, interactive=False, _path=()):
        self.component = component
        self.name = component.name
        self.by_reference = by_reference
        self.interactive = interactive
        path = (*_path, id(component))
        children = []
        for reference in component.references:
            child = reference.component
            if child is None or id(child) in path:
                continue
            if by_reference or all(c is not child for c in children):
                children.append(child)
        self.children = [_Tree(c, by_reference, interactive, path) for c in children]

    def _lines(self, depth=0):
        yield "  " * depth + str(self.name)
        for child in self.children:
            yield from child._lines(depth + 1)

    def __repr__(self):
        return "\n".join(self._lines())


class _TechnologyTable:
    """Read-only mapping view over one table of a technology."""

    _attribute = ""

    def __init__(self, technology):
        self._technology = technology

    def _items(self):
        items = getattr(self._technology, self._attribute, None) or {}
        # Extrusion specifications are a list: their keys are the positions.
        return dict(enumerate(items)) if isinstance(items, list) else dict(items)

    def __getitem__(self, key):
        return self._items()[key]

    def __iter__(self):
        return iter(self._items())

    def __len__(self):
        return len(self._items())

    def __contains__(self, key):
        return key in self._items()

    def keys(self):
        return self._items().keys()

    def values(self):
        return self._items().values()

    def items(self):
        return self._items().items()

    def __repr__(self):
        return f"{type(self).__name__}({self._items()!r})"


class LayerTable(_TechnologyTable):
    _attribute = "_layers"


class ExtrusionTable(_TechnologyTable):
    _attribute = "_extrusion_specs"


class PortSpecTable(_TechnologyTable):
    _attribute = "_ports"


def _technology_html(technology):
    return f"<pre>{html.escape(str(technology))}</pre>"


def _orvix_to_bytes(model):
    return json.dumps(model.to_dict(), sort_keys=True).encode("utf-8")


def _orvix_from_bytes(data):
    from orvix.components.base import OrvixBaseModel

    data = bytes(data)
    # Two zero bytes introduce the JSON text of a model written by a JSON record.
    if data[:2] == b"\0\0":
        data = data[2:]
    return OrvixBaseModel.from_dict(json.loads(data.decode("utf-8")))


def _orvix_to_str(model):
    return repr(model)
