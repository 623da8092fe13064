"""Damaged and hostile design files: every one is refused with its message,
in a child process with a memory limit and a timeout, so that a crash, a
runaway allocation or a hang fails the test instead of the test run."""
import json
import random
import struct
import textwrap

import pytest

import zelphane.extension as zx
import qlf_reader
from helpers import run_in_child
from qlf_reader import build_file, encode_varint, native_record, with_tables
from qlf_samples import sample_component

# The child's address space may grow by this much: far more than any of the
# files needs, far less than one count taken from a file would take.
CHILD_MEMORY = 256 << 20

HEADER = "Unable to read header from qlf stream."
SIZE = "Invalid qlf stream size."


def outcomes(files, calls=("load_full_qlf",), timeout=300):
    """{(name, call): (exception type name or None, message)} of each call on
    each file (name -> bytes), all in one limited child process."""
    script = textwrap.dedent(f"""
        import json, sys
        sys.path.insert(0, {str(pytest_dir())!r})
        import qlf_samples
        qlf_samples.register_models()
        import zelphane.extension as zx
        results = {{}}
        with open({str(files_json(files))!r}) as listing:
            names = json.load(listing)
        for name, path in names.items():
            for call in {list(calls)!r}:
                try:
                    if call == "load_full_qlf":
                        zx.load_full_qlf(path, set_config=False)
                    elif call == "load_qlf":
                        zx.load_qlf(path, only_explicit=False, set_config=False)
                    else:
                        stream = zx.QlfStream(path, set_config=False)
                        stream.contents(False)
                        stream.data()
                        stream.close()
                    results[name + "|" + call] = [None, ""]
                except Exception as error:
                    results[name + "|" + call] = [type(error).__name__, str(error)]
        print(json.dumps(results))
        """)
    out = run_in_child(script, timeout=timeout, memory=CHILD_MEMORY)
    return {tuple(key.split("|")): tuple(value) for key, value in json.loads(out.splitlines()[-1]).items()}


_directory = {}


def pytest_dir():
    import pathlib
    return pathlib.Path(__file__).parent


def files_json(files):
    directory = _directory["path"]
    listing = {}
    for i, (name, data) in enumerate(files.items()):
        path = directory / f"f{i}.qlf"
        path.write_bytes(data)
        listing[name] = str(path)
    path = directory / "files.json"
    path.write_text(json.dumps(listing))
    return path


@pytest.fixture(autouse=True)
def scratch(tmp_path):
    _directory["path"] = tmp_path
    yield


@pytest.fixture(scope="module")
def good_file(tmp_path_factory):
    path = tmp_path_factory.mktemp("good") / "design.qlf"
    technology = zx.basic_technology()
    zx.write_qlf(path, sample_component(technology), technology, {"k": [1, 2.5, "x"]}, 7)
    return path.read_bytes()


def put(data, at, value, size=8):
    data = bytearray(data)
    data[at:at + size] = value.to_bytes(size, "little")
    return bytes(data)


def tables_at(data):
    return struct.unpack_from("<Q", data, 18)[0]


# ---------------------------------------------------------------------------
# Header


def header_cases(good):
    table = tables_at(good)
    return {
        "short": (good[:25], "Invalid header size for qlf stream."),
        "identifier": (b"TRUVQLG" + good[7:], "Invalid identifier in qlf stream header."),
        "version 0": (put(good, 8, 0, 2),
                      "This qlf file was created with a beta version of zelphane and it is not supported by "
                      "this release."),
        "version 8": (put(good, 8, 8, 2),
                      "This qlf file was created with a more recent version of zelphane and cannot be loaded "
                      "in this version."),
        "version 6": (put(good, 8, 6, 2), "This qlf file does not support this function."),
        "one byte more": (good + b"\0", SIZE),
        "one byte less": (good[:-1], SIZE),
        "never closed": (put(put(good, 10, 0), 18, 0), SIZE),
        "size field": (put(good, 10, len(good) + 1), SIZE),
        "table at 0": (put(good, 18, 0), HEADER),
        "table past the end": (put(good, 18, len(good)), HEADER),
        "table at 2^63": (put(good, 18, 1 << 63), HEADER),
        "version table 37": (good[:table + 1] + b"\x25" + good[table + 2:],
                             "Invalid type version table size: corrupted or invalid file."),
        "object count 2^60": (replace_count(good, "objects", 1 << 60), HEADER),
        "explicit count 2^60": (replace_count(good, "explicit", 1 << 60), HEADER),
        "configuration length 2^32-1": (replace_count(good, "config", 0xFFFFFFFF), HEADER),
        "tables cut": (cut_tables(good), HEADER),
    }


def replace_count(data, which, count):
    """The file with one count of its tables replaced (the entries after it
    left as they were), its size field fitted."""
    container = qlf_reader.parse(data)
    at = container.table_offset + len(encode_varint(container.properties)) + 37
    parts = [("objects", len(container.objects), 1 + sum(len(encode_varint(o)) + 1 for o, _ in container.objects)),
             ("explicit", len(container.explicit), 1 + sum(len(encode_varint(o)) + 1 for o, _ in container.explicit)),
             ("config", len(container.config), 0)]
    for name, old, size in parts:
        if name == which:
            changed = data[:at] + encode_varint(count) + data[at + len(encode_varint(old)):]
            return put(changed, 10, len(changed))
        at += size - 1 + len(encode_varint(old))
    raise ValueError(which)


def cut_tables(data):
    """The file cut in the middle of its object table, its size field fitted."""
    cut = data[:tables_at(data) + 45]
    return put(cut, 10, len(cut))


def test_header_and_table_checks(good_file):
    cases = header_cases(good_file)
    results = outcomes({name: data for name, (data, _) in cases.items()}, ("load_full_qlf", "load_qlf", "stream"))
    for name, (_, message) in cases.items():
        for call in ("load_full_qlf", "load_qlf", "stream"):
            if name == "version 6" and call != "load_full_qlf":
                # Files of the older versions go to their own reader.
                assert results[name, call][0] == "RuntimeError", name
                continue
            assert results[name, call] == ("RuntimeError", message), (name, call)


def test_version_table_shorter_than_the_type_ids(good_file):
    # A count of 10 leaves the later type ids at version 0, which every
    # reader takes; ids up to 10 keep theirs.
    container = qlf_reader.parse(good_file)
    table = container.table_offset + len(encode_varint(container.properties))
    short = good_file[:table] + b"\x0a" + bytes(container.type_versions[1:11]) + good_file[table + 37:]
    short = put(short, 10, len(short))
    results = outcomes({"short table": short, "newer component": with_tables(
        good_file, versions=[2 if i == 26 else v for i, v in enumerate(container.type_versions)])})
    # The component read as a record of version 0 (it holds no nets, so its
    # fields read the same).
    assert results["short table", "load_full_qlf"] == (None, "")
    assert results["newer component", "load_full_qlf"] == (
        "RuntimeError", "Expected type 'Component <= 1' , found 'Component == 2'.")


# ---------------------------------------------------------------------------
# Records


def record_cases(good):
    container = qlf_reader.parse(good)
    (component, _), (technology, _), *_ = container.explicit
    deep_chain = [b"\x02\x00\x00"]
    chain_offsets = [26]
    for _ in range(2500):
        record = b"\x02" + encode_varint(chain_offsets[-1]) + b"\x00"
        chain_offsets.append(chain_offsets[-1] + len(deep_chain[-1]))
        deep_chain.append(record)
    return {
        "unlisted offset": (with_tables(good, explicit=[(500, 26)]),
                            "Component not found in data: unknown location 0x1f4"),
        "offset 0": (with_tables(good, explicit=[(0, 26)]),
                     "Component required, but no location provided. Invalid qlf file."),
        "offset past the records": (with_tables(good, objects=container.objects + [(1 << 62, 11)],
                                                explicit=[(1 << 62, 11)]),
                                    "Truncated or corrupted Technology record in qlf stream."),
        "technology as component": (with_tables(good, explicit=[(technology, 26)]),
                                    "Expected type 'Component <= 1' , found 'Technology == 0'."),
        "component as technology": (with_tables(good, explicit=[(component, 11)]),
                                    "Expected type 'Technology <= 0' , found 'Component == 1'."),
        "type 0": (with_tables(good, explicit=[(component, 0)]), "Unsupported type in qlf stream."),
        "type 1": (with_tables(good, explicit=[(component, 1)]), "Unsupported type in qlf stream."),
        "type 37": (with_tables(good, explicit=[(component, 37)]), "Unsupported type in qlf stream."),
        "type 255": (with_tables(good, explicit=[(component, 255)]), "Unsupported type in qlf stream."),
        "time series": (with_tables(good, explicit=[(component, 30)]),
                        "Expected type 'TimeSeries <= 0' , found 'Component == 1'."),
        "time stepper": (with_tables(good, explicit=[(component, 31)]),
                         "Expected type 'TimeStepper <= 0' , found 'Component == 1'."),
        "length matching": (with_tables(good, explicit=[(component, 36)]),
                            "Expected type 'PathLengthMatching <= 0' , found 'Component == 1'."),
        "own properties": (build_file([b"\x05\x1a\x01\x00"])[0],
                           "Object at 0x1a is self-referencing. Invalid file."),
        "properties of each other": (build_file([b"\x02\x1d\x00", b"\x02\x1a\x00"])[0],
                                     "Object at 0x1a is self-referencing. Invalid file."),
        "properties chain of 2500": (build_file(deep_chain, explicit=[len(deep_chain) - 1])[0], None),
        "native list of 2^60 items": (build_file([native_record(b"\x0b" + encode_varint(1 << 60))])[0], None),
        "native string of 2^32-1 bytes": (build_file([native_record(b"\x07" + encode_varint(0xFFFFFFFF))])[0],
                                          None),
        "native array of 2^40 items": (build_file([native_record(
            b"\x0f\x03<f8\x01" + encode_varint(1 << 40) + encode_varint(16) + bytes(16))])[0], None),
        "native nested 100000 deep": (build_file([native_record(b"\x0b\x01" * 100000 + b"\x00")])[0], None),
        "native cut": (build_file([native_record(b"\x0b\x05\x00\x00")])[0], None),
        "unknown native tag": (build_file([native_record(b"\x63")])[0], None),
    }


def test_damaged_records(good_file):
    cases = record_cases(good_file)
    results = outcomes({name: data for name, (data, _) in cases.items()}, ("load_full_qlf", "stream"))
    for name, (_, message) in cases.items():
        for call in ("load_full_qlf", "stream"):
            kind, text = results[name, call]
            assert kind == "RuntimeError", (name, call, kind, text)
            # A stream lists its contents first, which may meet the damage
            # from another side.
            if message is not None and call == "load_full_qlf":
                assert text == message, name
    assert results["properties chain of 2500", "load_full_qlf"][1].endswith(" is nested too deeply. Invalid file.")
    assert "nested too deeply" in results["native nested 100000 deep", "load_full_qlf"][1]


def test_counts_inside_records_beyond_the_file(good_file):
    # Every count of the component record (and of the records it refers
    # to) set to 2^60 in turn: each is refused before anything is allocated.
    container = qlf_reader.parse(good_file)
    start = 26
    files = {}
    records = good_file[start:container.table_offset]
    for at in range(0, len(records)):
        if records[at] >= 0x80:
            continue
        # A one-byte field read as a varint becomes the 9-byte form of 2^60;
        # the offsets after it move, so the tables are written again.
        grown = records[:at] + encode_varint(1 << 60) + records[at + 1:]
        shift = len(encode_varint(1 << 60)) - 1

        def moved(offset):
            return offset + shift if offset > start + at else offset

        files[f"at {at}"] = with_tables(
            good_file, records=grown,
            objects=[(moved(o), t) for o, t in container.objects],
            explicit=[(moved(o), t) for o, t in container.explicit])
    results = outcomes(files, ("load_full_qlf",), timeout=600)
    kinds = {kind for kind, _ in results.values()}
    assert kinds <= {None, "RuntimeError"}, kinds


def test_truncated_and_overwritten_files(good_file):
    rng = random.Random(1)
    container = qlf_reader.parse(good_file)
    records = good_file[26:container.table_offset]
    files = {}
    # Records cut short behind tables that still list them.
    for cut in sorted(rng.sample(range(len(records)), 80)):
        files[f"cut {cut}"] = with_tables(good_file, records=records[:cut])
    # Bytes overwritten in place, the header and tables included.
    for at in sorted(rng.sample(range(len(good_file)), 150)):
        for value in (0x00, 0xFF, rng.randrange(256)):
            data = bytearray(good_file)
            data[at] = value
            files[f"byte {at} = {value}"] = bytes(data)
    # Truncated at any length, the size field left or fitted.
    for length in sorted(rng.sample(range(len(good_file)), 60)):
        files[f"length {length}"] = good_file[:length]
        files[f"fitted length {length}"] = put(good_file[:length], 10, length) if length >= 26 else good_file[:length]
    results = outcomes(files, ("load_full_qlf", "load_qlf", "stream"), timeout=900)
    unexpected = {key: value for key, value in results.items() if value[0] not in (None, "RuntimeError")}
    assert not unexpected
    # Cut records are never loaded as if whole.
    assert all(value[0] == "RuntimeError" for (name, call), value in results.items()
               if name.startswith("cut ") and call == "load_full_qlf")
