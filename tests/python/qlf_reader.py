"""An independent reader of the design-file container (format version 7),
written from the format's description, to check the files the module writes.

It decodes the header, the trailing tables and the configuration block, and
checks everything the container promises without decoding record payloads:
the size field, the table offset, record heads at every listed offset, and
that the file ends with the configuration block.

At the end, a writer of files of the older versions (1 to 6), which the
module reads but never writes: their encodings, records and tagged Python
values, written field by field from the format's description."""
import re
import struct
from dataclasses import dataclass, field

IDENTIFIER = b"TRUVQLF\0"
HEADER_SIZE = 26
# Bias of the forms with 1 to 7 bytes after the first one; the 9-byte form
# (0xFF and 8 raw bytes) holds any value from the last entry up.
BIASES = [0x80, 0x4080, 0x204080, 0x10204080, 0x810204080, 0x40810204080, 0x2040810204080, 0x102040810204080]


class FormatError(Exception):
    pass


def read_varint(data, at):
    """(value, position after it) of the prefix varint at `at`."""
    if at >= len(data):
        raise FormatError(f"varint at {at} past the end")
    first = data[at]
    if first < 0x80:
        return first, at + 1
    if first == 0xFF:
        if at + 9 > len(data):
            raise FormatError(f"9-byte varint at {at} past the end")
        return int.from_bytes(data[at + 1:at + 9], "little"), at + 9
    n = 0
    while first & (0x80 >> n):
        n += 1
    if at + 1 + n > len(data):
        raise FormatError(f"varint at {at} past the end")
    low = first & ((1 << (7 - n)) - 1)
    rest = int.from_bytes(data[at + 1:at + 1 + n], "little")
    return low + (rest << (7 - n)) + BIASES[n - 1], at + 1 + n


def encode_varint(value):
    """The one form a writer uses for `value`."""
    if value < 0x80:
        return bytes([value])
    if value >= BIASES[7]:
        return b"\xff" + value.to_bytes(8, "little")
    n = 1
    while n < 7 and value >= BIASES[n]:
        n += 1
    d = value - BIASES[n - 1]
    first = ((0xFF00 >> n) & 0xFF) | (d & ((1 << (7 - n)) - 1))
    return bytes([first]) + (d >> (7 - n)).to_bytes(n, "little")


def read_signed_varint(data, at):
    u, at = read_varint(data, at)
    value = u >> 1
    return (-value if u & 1 else value), at


def encode_signed_varint(value):
    return encode_varint(2 * value if value >= 0 else 2 * -value + 1)


@dataclass
class Container:
    version: int
    size: int
    table_offset: int
    properties: int
    type_versions: list  # by type id, 0 to 36
    objects: list  # (offset, type) in table order
    explicit: list  # (offset, type) in list order
    config: bytes
    record_heads: dict = field(default_factory=dict)  # offset -> (type, properties offset)

    def offsets_of(self, type_id):
        return [offset for offset, t in self.objects if t == type_id]


@dataclass
class StoredConfig:
    grid: int
    tolerance: int
    mesh_refinement: float
    technology: int
    time_steppers: int
    kwargs: int


def parse(data):
    """The container of a version-7 file; FormatError when anything the
    format promises does not hold."""
    data = bytes(data)
    if len(data) < HEADER_SIZE:
        raise FormatError("shorter than the header")
    if data[:8] != IDENTIFIER:
        raise FormatError("identifier")
    version, size, table = struct.unpack_from("<HQQ", data, 8)
    if version != 7:
        raise FormatError(f"version {version}")
    if size != len(data):
        raise FormatError(f"size field {size} for {len(data)} bytes")
    if not HEADER_SIZE <= table < size:
        raise FormatError(f"table offset {table}")

    at = table
    properties, at = read_varint(data, at)
    count = data[at]
    at += 1
    if count != 36:
        raise FormatError(f"type-version count {count}")
    type_versions = [0] + list(data[at:at + 36])
    at += 36

    def entries(at):
        n, at = read_varint(data, at)
        if n > (len(data) - at) // 2:
            raise FormatError(f"{n} entries cannot fit")
        out = []
        for _ in range(n):
            offset, at = read_varint(data, at)
            out.append((offset, data[at]))
            at += 1
        return out, at

    objects, at = entries(at)
    explicit, at = entries(at)
    config_size, at = read_varint(data, at)
    config = data[at:at + config_size]
    if at + config_size != len(data):
        raise FormatError("the file does not end with the configuration block")

    container = Container(version, size, table, properties, type_versions, objects, explicit, config)
    listed = {}
    for offset, t in objects:
        if offset in listed:
            raise FormatError(f"offset {offset} listed twice")
        if not HEADER_SIZE <= offset < table:
            raise FormatError(f"record offset {offset} outside the records")
        if data[offset] != t:
            raise FormatError(f"record at {offset} has type {data[offset]}, listed as {t}")
        listed[offset] = t
    for offset, t in objects:
        props, _ = read_varint(data, offset + 1)
        if props and (listed.get(props) != 2 or props >= offset):
            raise FormatError(f"record at {offset} names properties at {props}")
        container.record_heads[offset] = (t, props)
    for offset, t in explicit:
        if listed.get(offset) != t:
            raise FormatError(f"explicit entry {offset} not in the object table as type {t}")
    if len(set(explicit)) != len(explicit):
        raise FormatError("explicit entry listed twice")
    if properties and listed.get(properties) != 2:
        raise FormatError("stream properties are not a Properties record")
    if objects and min(listed) != HEADER_SIZE:
        raise FormatError("the first record does not follow the header")
    return container


def parse_config(container):
    block = container.config
    grid, at = read_signed_varint(block, 0)
    tolerance, at = read_signed_varint(block, at)
    (mesh_refinement,) = struct.unpack_from("<d", block, at)
    at += 8
    technology, at = read_varint(block, at)
    steppers, at = read_varint(block, at)
    kwargs, at = read_varint(block, at)
    if at != len(block):
        raise FormatError("bytes after the configuration block's fields")
    return StoredConfig(grid, tolerance, mesh_refinement, technology, steppers, kwargs)


def read_file(path):
    with open(path, "rb") as file:
        return parse(file.read())


def check_files_under(folder):
    """Parses every current-version design file under `folder`; older files
    a test wrote on purpose are left to that test."""
    for path in folder.rglob("*.qlf"):
        head = path.read_bytes()[:10]
        if len(head) == 10 and int.from_bytes(head[8:10], "little") < 7:
            continue
        read_file(path)


def build_file(records, explicit=None, config=b"", versions=None, properties=0, listed=None):
    """A version-7 file laid out by hand: `records` (whole records, type byte
    first) from offset 26 on, an object table listing each by its type byte
    (or `listed`, (offset, type) pairs, instead), the explicit list
    (`explicit` as indices into `records`, or (offset, type) pairs; all
    records by default), `config` as the configuration block (empty: the file
    stores none). Returns (bytes, offsets of the records)."""
    body = bytearray(IDENTIFIER + struct.pack("<HQQ", 7, 0, 0))
    offsets = []
    for record in records:
        offsets.append(len(body))
        body += record
    table = len(body)
    if versions is None:
        versions = [0] * 37
        versions[2], versions[7], versions[24], versions[26], versions[32] = 1, 2, 1, 1, 2
    body += encode_varint(properties) + bytes([36]) + bytes(versions[1:37])
    if listed is None:
        listed = [(offset, record[0]) for offset, record in zip(offsets, records)]
    body += encode_varint(len(listed))
    for offset, t in listed:
        body += encode_varint(offset) + bytes([t])
    if explicit is None:
        explicit = list(range(len(records)))
    pairs = [(offsets[e], records[e][0]) if isinstance(e, int) else e for e in explicit]
    body += encode_varint(len(pairs))
    for offset, t in pairs:
        body += encode_varint(offset) + bytes([t])
    body += encode_varint(len(config)) + config
    struct.pack_into("<QQ", body, 10, len(body), table)
    return bytes(body), offsets


def native_record(body):
    """A native-value record without properties: the encoding version, then
    the tagged value `body`."""
    return b"\x05\x00\x01" + body


def with_tables(data, records=None, objects=None, explicit=None, versions=None, properties=None, config=None):
    """The file `data` with its trailing tables written again, each part
    replaced where given (`records`: the bytes from offset 26 up to the
    tables), and the header's size and table offset made to fit, so that a
    change reaches the reader beyond the header checks."""
    container = parse(data)
    records = data[HEADER_SIZE:container.table_offset] if records is None else records
    body = bytearray(data[:HEADER_SIZE]) + records
    table = len(body)
    body += encode_varint(container.properties if properties is None else properties)
    versions = container.type_versions if versions is None else versions
    body += bytes([36]) + bytes(versions[1:37])
    for entries in (container.objects if objects is None else objects,
                    container.explicit if explicit is None else explicit):
        body += encode_varint(len(entries))
        for offset, t in entries:
            body += encode_varint(offset) + bytes([t])
    config = container.config if config is None else config
    body += encode_varint(len(config)) + config
    struct.pack_into("<QQ", body, 10, len(body), table)
    return bytes(body)


# ---------------------------------------------------------------------------
# Files of the older versions, written field by field for the tests of their
# reader (never by the module, which only reads them).

def older_varint(value, width=None):
    """A varint of the older versions: base-128 groups of twice the value,
    least significant first; with `width`, padded with empty groups to that
    many bytes (so that an offset can be filled in later)."""
    code, out = 2 * value, bytearray()
    while True:
        out.append((code & 0x7F) | (0x80 if code > 0x7F else 0))
        code >>= 7
        if not code:
            break
    if width is not None:
        if len(out) > width:
            raise ValueError(f"{value} does not fit in {width} bytes")
        while len(out) < width:
            out[-1] |= 0x80
            out.append(0)
    return bytes(out)


def older_signed(value):
    """The signed varint of the older versions: bit 0 the sign."""
    code = 2 * value if value >= 0 else 2 * -value + 1
    out = bytearray()
    while True:
        out.append((code & 0x7F) | (0x80 if code > 0x7F else 0))
        code >>= 7
        if not code:
            return bytes(out)


def older_string(text):
    data = text.encode() if isinstance(text, str) else bytes(text)
    return older_varint(len(data)) + data


def f64(value):
    return struct.pack("<d", value)


def older_trailer(version, properties=None):
    """The trailer ending a record: one unused text (version 1) or two, then
    for version 6 the properties, name -> list of int, float, bytes or list
    values."""
    out = bytearray(older_string("note"))
    if version >= 2:
        out += older_string("")
    if version >= 6:
        properties = properties or {}
        out += older_varint(len(properties))
        for name, values in properties.items():
            out += older_string(name) + older_varint(len(values))
            for value in values:
                if isinstance(value, list):
                    out += b"\x04" + older_varint(len(value))
                    for item in value:
                        out += _older_property_scalar(item)
                else:
                    out += _older_property_scalar(value)
    return bytes(out)


def _older_property_scalar(value):
    if isinstance(value, int):
        return b"\x01" + older_signed(value)
    if isinstance(value, float):
        return b"\x02" + f64(value)
    return b"\x03" + older_string(value)


class CoreRef:
    """A stored core object (tag 10): its older kind and record offset."""

    def __init__(self, kind, offset):
        self.kind, self.offset = kind, offset


class Raw:
    """Bytes put into a value as they are."""

    def __init__(self, data):
        self.data = bytes(data)


class OlderRandomVariable:
    """A random variable (tag 12): kind 0 fixed, 1 normal, 2 uniform, 3
    discrete, then name, value spec and value."""

    def __init__(self, kind, name, spec, value=None):
        self.kind, self.name, self.spec, self.value = kind, name, spec, value


class OlderExpression:
    """An expression (tag 13): variable names, then (name, text, value)
    entries."""

    def __init__(self, variables, entries):
        self.variables, self.entries = variables, entries


class OlderMedium:
    """A simulation-package object (tag 11) by its stored bytes."""

    def __init__(self, data):
        self.data = bytes(data)


def older_value(value):
    """The tagged encoding of a Python value in the older versions."""
    if isinstance(value, Raw):
        return value.data
    if value is None:
        return b"\x00"
    if isinstance(value, bool):
        return b"\x01" + bytes([value])
    if isinstance(value, int):
        return b"\x02" + older_signed(value)
    if isinstance(value, float):
        return b"\x03" + f64(value)
    if isinstance(value, complex):
        return b"\x04" + f64(value.real) + f64(value.imag)
    if isinstance(value, str):
        return b"\x05" + older_string(value)
    if isinstance(value, bytes):
        return b"\x06" + older_string(value)
    if isinstance(value, dict):
        return b"\x07" + older_varint(len(value)) + b"".join(older_value(k) + older_value(v) for k, v in value.items())
    if isinstance(value, tuple):
        return b"\x08" + older_varint(len(value)) + b"".join(older_value(v) for v in value)
    if isinstance(value, list):
        return b"\x09" + older_varint(len(value)) + b"".join(older_value(v) for v in value)
    if isinstance(value, CoreRef):
        return b"\x0a" + bytes([value.kind]) + older_varint(value.offset)
    if isinstance(value, OlderMedium):
        return b"\x0b" + older_string(value.data)
    if isinstance(value, OlderRandomVariable):
        return (b"\x0c" + bytes([value.kind]) + older_value(value.name) + older_value(value.spec)
                + older_value(value.value))
    if isinstance(value, OlderExpression):
        return b"\x0d" + older_expression(value.variables, value.entries)
    if isinstance(value, re.Pattern):
        return b"\x0e" + older_value((value.pattern, value.flags))[1:]
    raise TypeError(f"no older form for {value!r}")


def older_expression(variables, entries):
    out = bytearray(older_varint(len(variables)))
    for name in variables:
        out += older_string(name)
    out += older_varint(len(entries))
    for name, text, value in entries:
        out += older_string(name) + older_string(text) + f64(value)
    return bytes(out)


def older_parametric(function=None, kwargs=None, random_variables=None):
    """Parametric data: the function, keyword and random-variable values."""
    return older_value(function) + older_value(kwargs) + older_value(random_variables)


def cbor(value):
    """The CBOR document of a JSON value (what versions 1 to 3 stored for a
    simulation-package object)."""

    def head(major, n):
        if n < 24:
            return bytes([major << 5 | n])
        for extra, size in ((24, 1), (25, 2), (26, 4), (27, 8)):
            if n < 1 << (8 * size):
                return bytes([major << 5 | extra]) + n.to_bytes(size, "big")
        raise ValueError("too large")

    if value is None:
        return b"\xf6"
    if value is True or value is False:
        return b"\xf5" if value else b"\xf4"
    if isinstance(value, int):
        return head(0, value) if value >= 0 else head(1, -1 - value)
    if isinstance(value, float):
        return b"\xfb" + struct.pack(">d", value)
    if isinstance(value, str):
        data = value.encode()
        return head(3, len(data)) + data
    if isinstance(value, list):
        return head(4, len(value)) + b"".join(cbor(v) for v in value)
    if isinstance(value, dict):
        return head(5, len(value)) + b"".join(cbor(k) + cbor(v) for k, v in value.items())
    raise TypeError(f"no CBOR form for {value!r}")


# Older kind codes.
MODEL, MEDIUM, TECHNOLOGY, LAYER_SPEC, EXTRUSION_SPEC, MASK_SPEC, PORT_SPEC, STRUCTURE = range(1, 9)
PORT, LABEL, COMPONENT, REFERENCE, POLE_RESIDUE_MATRIX, ELECTRICAL_SPEC, TIME_DOMAIN_MODEL = 10, 12, 13, 14, 16, 17, 19


class OlderFile:
    """A design file of an older version built record by record: the header
    with grid and tolerance, the records in the order added, then the
    component and technology tables and the file's own trailer. Each writer
    method appends one record and returns its offset; references name
    offsets written before, or offsets filled in later with `patch`."""

    def __init__(self, version=6, grid=100, tolerance=500):
        self.version = version
        self.data = bytearray(IDENTIFIER + struct.pack("<HQQ", version, 0, 0))
        self.data += older_varint(grid) + older_varint(tolerance)
        self.components = []  # (offset, explicit, name)
        self.technologies = []  # (offset, explicit, name, version)

    def next(self):
        return len(self.data)

    def add(self, kind, payload):
        offset = len(self.data)
        self.data += bytes([kind]) + payload
        return offset

    def patch(self, at, value, width):
        """Writes the padded varint `value` over the `width` bytes at `at`."""
        self.data[at:at + width] = older_varint(value, width)

    def trailer(self, properties=None):
        return older_trailer(self.version, properties)

    def component(self, offset, name, explicit=True):
        self.components.append((offset, explicit, name))

    def technology(self, offset, name, version, explicit=True):
        self.technologies.append((offset, explicit, name, version))

    def bytes(self, properties=None):
        out = bytearray(self.data)
        table = len(out)
        out += older_varint(len(self.components))
        for offset, explicit, name in self.components:
            out += older_varint(offset) + bytes([explicit]) + older_string(name)
        out += older_varint(len(self.technologies))
        for offset, explicit, name, version in self.technologies:
            out += older_varint(offset) + bytes([explicit]) + older_string(name) + older_string(version)
        out += older_trailer(self.version, properties)
        struct.pack_into("<QQ", out, 10, len(out), table)
        return bytes(out)

    # ---- Records

    def medium(self, data):
        """A medium record of its stored bytes (no trailer)."""
        return self.add(MEDIUM, older_string(data))

    def media(self, optical=None, electrical=None):
        """A media pair of medium offsets (versions 1 and 2: the optical one
        only, and it must be given)."""
        if self.version < 3:
            return older_varint(optical)
        out = bytearray([(optical is not None) | (electrical is not None) << 1])
        for offset in (optical, electrical):
            if offset is not None:
                out += older_varint(offset)
        return bytes(out)

    def layer_spec(self, layer, description="", color=(0, 0, 0, 255), pattern=0, properties=None):
        payload = (b"\x00" + older_varint(layer[0]) + older_varint(layer[1]) + older_string(description)
                   + bytes(color) + bytes([pattern]) + self.trailer(properties))
        return self.add(LAYER_SPEC, payload)

    def technology_record(self, name, version, layers=(), port_specs=(), media=None, parametric=None,
                          properties=None):
        """`layers` and `port_specs`: (name, offset) pairs; `media`: a media
        pair's bytes (none present by default, from version 3 on)."""
        out = bytearray(older_string(name) + older_string(version))
        out += older_varint(len(layers))
        for layer_name, offset in layers:
            out += older_string(layer_name) + older_varint(offset)
        out += older_varint(0)  # no extrusion specs
        out += older_varint(len(port_specs))
        for spec_name, offset in port_specs:
            out += older_string(spec_name) + older_varint(offset)
        if self.version >= 3:
            out += older_varint(0)  # no connected layers
        out += media if media is not None else self.media()
        out += parametric if parametric is not None else older_parametric()
        return self.add(TECHNOLOGY, bytes(out) + self.trailer(properties))

    def port_spec(self, description, width, limits, profiles=()):
        """`profiles`: (name, width, offset, layer) entries."""
        out = bytearray(b"\x00" + older_string(description) + older_signed(width) + older_signed(limits[0])
                        + older_signed(limits[1]) + older_varint(1) + b"\x00" + f64(0.0))
        out += older_varint(len(profiles))
        for name, profile_width, offset, layer in profiles:
            if self.version >= 3:
                out += older_string(name)
            out += older_signed(profile_width) + older_signed(offset) + older_varint(layer[0]) + older_varint(layer[1])
        return self.add(PORT_SPEC, bytes(out) + self.trailer())

    def port(self, center, direction, spec):
        payload = (b"\x00" + older_signed(center[0]) + older_signed(center[1]) + f64(direction)
                   + older_varint(spec) + self.trailer())
        return self.add(PORT, payload)

    def rectangle_payload(self, center, size, properties=None):
        return (b"\x00\x00" + older_signed(center[0]) + older_signed(center[1]) + older_signed(size[0])
                + older_signed(size[1]) + self.trailer(properties))

    def rectangle(self, center, size, properties=None):
        """A rectangle by its centre and size in database units."""
        return self.add(STRUCTURE, self.rectangle_payload(center, size, properties))

    def label(self, text, origin):
        payload = b"\x00" + older_string(text) + older_signed(origin[0]) + older_signed(origin[1]) + self.trailer()
        return self.add(LABEL, payload)

    def model(self, class_name, form, parametric=None, absent=False, properties=None):
        if absent:
            return self.add(MODEL, b"\x01")
        payload = (b"\x00" + older_string(class_name) + older_string(form)
                   + (parametric if parametric is not None else older_parametric()) + self.trailer(properties))
        return self.add(MODEL, payload)

    def pole_residue_matrix(self, poles, elements, frequency_scaling=1.0):
        """`elements`: (input key, output key) -> residues, one per pole, and
        the feedthrough last; no delays and no ports."""
        out = bytearray(older_varint(len(poles)))
        for pole in poles:
            out += f64(pole.real) + f64(pole.imag)
        out += older_varint(len(elements))
        for (key_in, key_out), values in elements.items():
            out += older_string(key_in) + older_string(key_out)
            for value in values:
                out += f64(value.real) + f64(value.imag)
        if self.version >= 6:
            out += older_varint(0)
        out += older_varint(0) + older_varint(0) + f64(frequency_scaling)
        return self.add(POLE_RESIDUE_MATRIX, bytes(out) + self.trailer())

    def time_domain_model(self, matrix, time_step):
        return self.add(TIME_DOMAIN_MODEL, older_varint(matrix) + f64(time_step) + self.trailer())

    def component_record(self, name, technology, ports=(), models=(), active_models=("", ""), structures=(),
                         labels=(), references=(), parametric=None, properties=None, reference_width=None):
        """`ports` and `models`: (name, offset) pairs; `structures` and
        `labels`: (layer, [offsets]) groups; `references`: offsets (with
        `reference_width`, padded to it for `patch`; the positions of the
        padded fields are in `self.reference_fields`)."""
        out = bytearray(older_string(name) + older_varint(technology))
        for named in (ports, (), ()):
            out += older_varint(len(named))
            for item_name, offset in named:
                out += older_string(item_name) + older_varint(offset)
        out += older_varint(0)  # a count these versions never used
        out += older_varint(len(models))
        for model_name, offset in models:
            out += older_string(model_name) + older_varint(offset)
        out += older_string(active_models[0])
        if self.version >= 3:
            out += older_string(active_models[1])
        for groups in (structures, labels):
            out += older_varint(len(groups))
            for layer, offsets in groups:
                out += older_varint(layer[0]) + older_varint(layer[1]) + older_varint(len(offsets))
                for offset in offsets:
                    out += older_varint(offset)
        out += older_varint(len(references))
        self.reference_fields = []
        for offset in references:
            self.reference_fields.append(len(self.data) + 1 + len(out))
            out += older_varint(offset, reference_width)
        out += parametric if parametric is not None else older_parametric()
        return self.add(COMPONENT, bytes(out) + self.trailer(properties))

    def reference(self, component, origin=(0, 0), rotation=0.0, scaling=1.0, x_reflection=False, repetition=None,
                  connections=(), kwargs=(None, None, None, None), component_width=None, properties=None):
        """`connections`: (other, first port, first index, second port, second
        index) entries, `other` the offset of the reference the second end
        lies on, or None for this one; `kwargs`: the four update values.
        With `component_width` the component offset is padded to it (its
        position in `self.component_field`)."""
        flags = x_reflection | (rotation != 0) << 1 | (scaling != 1) << 2 | (repetition is not None) << 3
        out = bytearray([flags])
        self.component_field = len(self.data) + 2
        out += older_varint(component, component_width) + older_signed(origin[0]) + older_signed(origin[1])
        if rotation != 0:
            out += f64(rotation)
        if scaling != 1:
            out += f64(scaling)
        if repetition is not None:
            columns, rows, spacing = repetition
            out += older_varint(columns) + older_varint(rows) + older_signed(spacing[0]) + older_signed(spacing[1])
        for other, port1, index1, port2, index2 in connections:
            out += b"\x02" if other is None else b"\x01" + older_varint(other)
            out += older_string(port1) + older_varint(index1) + older_string(port2) + older_varint(index2)
        out += b"\x00" + b"".join(older_value(v) for v in kwargs)
        return self.add(REFERENCE, bytes(out) + self.trailer(properties))


def older_value_form(value, version=6):
    """The byte form older versions (3 to 6 here) gave a Python value: a
    whole file whose one explicit technology keeps the value in its keyword
    arguments under the empty string."""
    file = OlderFile(version)
    technology = file.technology_record("value", "", parametric=older_parametric(None, {"": value}))
    file.technology(technology, "value", "")
    return file.bytes()


def older_empty_file(grid, tolerance, version=6):
    """A file of an older version holding no object: its grid and tolerance,
    empty component and technology tables and the file's trailer."""
    return OlderFile(version, grid, tolerance).bytes()


def older_file_ending_in_technology(parametric, version=6):
    """A file whose one explicit technology (named "t", no layers) comes
    last, after the tables, so that the values of its parametric data
    (`parametric`, as older_parametric gives them) can be cut short by the
    end of the data (with `cut_older_file`)."""
    file = OlderFile(version)
    table = file.next()
    entry_size = 8 + 1 + len(older_string("t")) + len(older_string(""))
    block_size = 2 + entry_size + len(older_trailer(version))
    record = table + block_size
    block = (older_varint(0) + older_varint(1) + older_varint(record, 8) + b"\x01" + older_string("t")
             + older_string("") + older_trailer(version))
    assert len(block) == block_size
    data = bytearray(file.data) + block
    file.data = data
    file.technology_record("t", "", parametric=parametric)
    data = file.data
    struct.pack_into("<QQ", data, 10, len(data), table)
    return bytes(data)


def cut_older_file(data, size):
    """The first `size` bytes of an older file, its size field made to fit."""
    out = bytearray(data[:size])
    struct.pack_into("<Q", out, 10, size)
    return bytes(out)
