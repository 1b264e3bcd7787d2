"""Base class of the model objects."""

import copy

_registry = {}


class OrvixBaseModel:
    """A model object: keyword fields, equality by content and a plain dict form."""

    def __init_subclass__(cls, **kwargs):
        super().__init_subclass__(**kwargs)
        _registry[cls.__name__] = cls

    def __init__(self, **fields):
        self.__dict__.update(fields)

    def copy(self, deep=True):
        """A new model with the same fields (nested values copied when deep)."""
        fields = copy.deepcopy(self.__dict__) if deep else dict(self.__dict__)
        return type(self)(**fields)

    def to_dict(self):
        return {"type": type(self).__name__, **self.__dict__}

    @classmethod
    def from_dict(cls, data):
        data = dict(data)
        model_class = _registry.get(data.pop("type", cls.__name__), cls)
        return model_class(**data)

    def __eq__(self, other):
        return type(self) is type(other) and self.__dict__ == other.__dict__

    def __hash__(self):
        return hash((type(self).__name__, tuple(sorted(self.__dict__))))

    def __repr__(self):
        fields = ", ".join(f"{k}={v!r}" for k, v in self.__dict__.items())
        return f"{type(self).__name__}({fields})"


_registry["OrvixBaseModel"] = OrvixBaseModel
