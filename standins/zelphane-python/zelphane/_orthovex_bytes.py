"""Stand-in byte form of orthovex models.

A model is written as two zero bytes followed by a JSON text naming its class
(a model class of the orthovex package, looked up by name) and its
arguments. Only plain values are accepted: None, bools, numbers, complex
numbers, strings, lists, tuples, dicts with str keys and nested models;
anything else raises TypeError. Reading builds the class named, never
arbitrary code.
"""
import json
import math

import orthovex
from orthovex.components.base import OrthovexBaseModel

_PREFIX = b"\0\0"


def _model_class(name):
    cls = getattr(orthovex, name, None) if isinstance(name, str) else None
    if not (isinstance(cls, type) and issubclass(cls, OrthovexBaseModel)):
        raise ValueError(f"Unknown orthovex model class {name!r}.")
    return cls


def _number(value):
    return value if math.isfinite(value) else {"float": repr(value)}


def _encode(value):
    if value is None or isinstance(value, (bool, int, str)):
        return value
    if isinstance(value, float):
        return _number(value)
    if isinstance(value, complex):
        return {"complex": [_number(value.real), _number(value.imag)]}
    if isinstance(value, tuple):
        return {"tuple": [_encode(v) for v in value]}
    if isinstance(value, list):
        return [_encode(v) for v in value]
    if isinstance(value, dict) and all(isinstance(k, str) for k in value):
        return {"dict": {k: _encode(v) for k, v in value.items()}}
    if isinstance(value, OrthovexBaseModel):
        return {"model": _describe(value)}
    raise TypeError(f"Values of type {type(value).__name__!r} cannot be serialized in an orthovex model.")


def _describe(model):
    _model_class(type(model).__name__)
    return {
        "class": type(model).__name__,
        "args": [_encode(v) for v in model.args],
        "kwargs": {k: _encode(v) for k, v in model.kwargs.items()},
    }


def _decode(value):
    if isinstance(value, list):
        return [_decode(v) for v in value]
    if not isinstance(value, dict):
        return value
    if len(value) != 1:
        raise ValueError("Invalid value in an orthovex model byte form.")
    (tag, body), = value.items()
    if tag == "float":
        return float(body)
    if tag == "complex":
        return complex(_decode(body[0]), _decode(body[1]))
    if tag == "tuple":
        return tuple(_decode(v) for v in body)
    if tag == "dict":
        return {k: _decode(v) for k, v in body.items()}
    if tag == "model":
        return _build(body)
    raise ValueError(f"Invalid tag {tag!r} in an orthovex model byte form.")


def _build(description):
    if not isinstance(description, dict) or set(description) != {"class", "args", "kwargs"}:
        raise ValueError("Invalid orthovex model byte form.")
    cls = _model_class(description["class"])
    args, kwargs = description["args"], description["kwargs"]
    if not isinstance(args, list) or not isinstance(kwargs, dict):
        raise ValueError("Invalid orthovex model byte form.")
    return cls(*[_decode(v) for v in args], **{k: _decode(v) for k, v in kwargs.items()})


def _orthovex_to_bytes(model):
    text = json.dumps(_describe(model), sort_keys=True, separators=(",", ":"), ensure_ascii=False, allow_nan=False)
    return _PREFIX + text.encode("utf-8")


def _orthovex_from_bytes(data):
    if not isinstance(data, (bytes, bytearray)) or not data.startswith(_PREFIX):
        raise ValueError("Not an orthovex model byte form.")
    return _build(json.loads(bytes(data[2:]).decode("utf-8")))


def _orthovex_to_str(model):
    return repr(model)
