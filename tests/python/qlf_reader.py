"""An independent reader of the design-file container (format version 7),
written from the format's description, to check the files the module writes.

It decodes the header, the trailing tables and the configuration block, and
checks everything the container promises without decoding record payloads:
the size field, the table offset, record heads at every listed offset, and
that the file ends with the configuration block."""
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


def older_varint(value):
    """A varint of the older versions: base-128 groups of twice the value,
    least significant first."""
    code, out = 2 * value, bytearray()
    while True:
        out.append((code & 0x7F) | (0x80 if code > 0x7F else 0))
        code >>= 7
        if not code:
            return bytes(out)


def older_empty_file(grid, tolerance, version=6):
    """A file of an older version holding no object: its grid and tolerance,
    empty component and technology tables and the file's trailer."""
    body = bytearray(IDENTIFIER + struct.pack("<HQQ", version, 0, 0))
    body += older_varint(grid) + older_varint(tolerance)
    table = len(body)
    body += older_varint(0) + older_varint(0)  # no components, no technologies
    body += older_varint(0) * (1 if version == 1 else 2)  # unused strings
    if version == 6:
        body += older_varint(0)  # no properties
    struct.pack_into("<QQ", body, 10, len(body), table)
    return bytes(body)
