"""Media (models of the simulation package) in store documents: their stored
form, sharing inside values, and failures of the package's byte form."""
import base64
import gc
import json
import math
import subprocess
import sys
import weakref

import orthovex
import pytest

import zelphane.extension as zx
from helpers import store_round_trip

MODELS = [
    orthovex.material_library["cSi"]["Li1993_293K"],
    orthovex.material_library["SiO2"]["Palik_LowLoss"],
    orthovex.material_library["Cu"]["JohnsonChristy1972"],
    orthovex.Medium(permittivity=12.3),
    orthovex.Medium(),
    orthovex.PEC,
    orthovex.LossyMetalMedium(conductivity=5.8e7, name="métal"),
    orthovex.Medium(permittivity=complex(2, -math.inf), extra=[None, True, {"k": (1, 2)}], inner=orthovex.Medium()),
]


def export_document(*objects, **kwargs):
    _, data = zx._export(*objects, **kwargs)
    return json.loads(data)


def import_document(doc):
    objects, _ = zx._import(byte_repr=json.dumps(doc).encode())
    return objects


def media_entries(doc):
    return [entry for entry in doc["data"].values() if entry["type"] == 6]


@pytest.mark.parametrize("model", MODELS, ids=repr)
def test_store_round_trip(model):
    doc = export_document(model)
    (entry,) = media_entries(doc)
    assert entry["properties"] is None and entry["type_version"] == "0.0"
    # The package's byte form is a JSON text, kept readable in the document.
    assert entry["medium"]["class"] == type(model).__name__
    (back,) = import_document(doc)
    assert type(back) is type(model)
    assert back == model and back is not model
    assert store_round_trip(model, model) == [model, model]


def test_media_inside_values_are_records():
    model = MODELS[0]
    doc = export_document({"core": model, "clad": [model, MODELS[1]]})
    assert len(media_entries(doc)) == 2  # one record per model, however often it is referred to
    (value,) = import_document(doc)
    assert value == {"core": model, "clad": [model, MODELS[1]]}
    assert value["core"] is value["clad"][0]


def test_media_keep_their_store_ids():
    technology = zx.basic_technology()
    walked = zx._dependencies(technology)
    exported, data = zx._export(technology)
    doc = json.loads(data)
    assert zx._dependencies(technology).keys() == walked.keys() == exported.keys() == doc["data"].keys()
    media = [key for key, value in walked.items() if isinstance(value, orthovex.OrthovexBaseModel)]
    assert len(media) >= 5 and all(exported[key] is walked[key] for key in media)
    assert len(media_entries(doc)) == len(media)
    (back,) = import_document(doc)
    assert back == technology
    # Remembering the id keeps no model alive.
    model = orthovex.Medium(permittivity=5)
    (key,) = zx._dependencies(model)
    assert key in zx._dependencies([model, model])
    watch = weakref.ref(model)
    del model
    gc.collect()
    assert watch() is None


def test_binary_byte_forms_are_base64():
    doc = export_document(orthovex.Medium(permittivity=2.0))
    (entry,) = media_entries(doc)
    entry["medium"] = base64.b64encode(b"\0\0" + json.dumps(
        {"class": "Medium", "args": [], "kwargs": {"permittivity": 3.0}}).encode()).decode()
    assert import_document(doc) == [orthovex.Medium(permittivity=3.0)]


@pytest.mark.parametrize(
    "medium, cause",
    [
        ("@@not base64@@", "Invalid base64 data of an orthovex model."),
        (base64.b64encode(b"\x01binary").decode(), "Not an orthovex model byte form."),
        ({"class": "system", "args": [], "kwargs": {}}, "Unknown orthovex model class 'system'."),
        ({"class": "Box", "args": [], "kwargs": {"size": {"eval": "1"}}}, "Invalid tag 'eval' in an orthovex model byte form."),
        ({"class": "Medium"}, "Invalid orthovex model byte form."),
        ([1, 2], "Invalid orthovex model byte form."),
    ],
)
def test_corrupt_stored_media(medium, cause):
    doc = export_document(orthovex.Medium(permittivity=2.0))
    (entry,) = media_entries(doc)
    entry["medium"] = medium
    with pytest.raises(RuntimeError, match=r"^Error in object deserialization\.$") as info:
        import_document(doc)
    assert str(info.value.__cause__) == cause


@pytest.mark.parametrize("member", ["medium", "properties", "type"])
def test_missing_members(member):
    doc = export_document(orthovex.Medium(permittivity=2.0))
    del media_entries(doc)[0][member]
    with pytest.raises(RuntimeError, match=f"key '{member}' not found"):
        import_document(doc)


def test_wrong_type():
    doc = export_document(orthovex.Medium(permittivity=2.0))
    media_entries(doc)[0]["type"] = 7
    with pytest.raises(RuntimeError, match=r"^Expected type 'Medium', found 'LayerSpec'\.$"):
        import_document(doc)


@pytest.mark.parametrize("wrap", [lambda m: m, lambda m: {"m": [m]}], ids=["medium", "in a value"])
def test_unserializable_model_fails_the_export(wrap, tmp_path):
    good = orthovex.Medium(permittivity=2.0)
    bad = orthovex.Medium(permittivity=object())
    with pytest.raises(RuntimeError, match=r"^Error in object serialization\.$") as info:
        zx._export(good, wrap(bad))
    assert isinstance(info.value.__cause__, TypeError)

    # A failed export to a file leaves the file that was there before (here
    # one holding only the medium that can be written).
    path = tmp_path / "partial.json"
    zx._export(good, filename=path)
    old = path.read_bytes()
    with pytest.raises(RuntimeError, match=r"^Error in object serialization\.$"):
        zx._export(good, wrap(bad), filename=path)
    assert path.read_bytes() == old and list(tmp_path.iterdir()) == [path]
    assert zx._import(filename=path)[0] == [good]


HELPER_SCRIPT = """
import zelphane, orthovex
import zelphane.extension as zx
{replacement}
try:
    zx._export(orthovex.Medium(permittivity=2.0))
except RuntimeError as error:
    print(type(error.__cause__).__name__, error, error.__cause__, sep="|")
"""


@pytest.mark.parametrize(
    "replacement, expected",
    [
        ("zelphane._orthovex_to_bytes = lambda model: 'text'",
         "TypeError|Error in object serialization.|'_orthovex_to_bytes' must return bytes, not 'str'."),
        ("def fail(model):\n    raise KeyError('no bytes')\nzelphane._orthovex_to_bytes = fail",
         "KeyError|Error in object serialization.|'no bytes'"),
    ],
)
def test_package_byte_form_failures(replacement, expected):
    # The package's helpers are looked up once per process: replace them
    # before any medium needs them, in a process of its own.
    script = HELPER_SCRIPT.format(replacement=replacement)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == expected
