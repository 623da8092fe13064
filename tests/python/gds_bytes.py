"""GDSII files written byte by byte, for layouts that the peers' writers
cannot express: array references with any lattice and counts up to 65535,
label texts with any bytes."""
import struct


def gds_real8(value):
    """The GDSII eight-byte real: sign, base-16 exponent excess 64, 56-bit
    mantissa."""
    if value == 0:
        return bytes(8)
    sign = 0x80 if value < 0 else 0
    value = abs(value)
    exponent = 64
    while value >= 1:
        value /= 16
        exponent += 1
    while value < 1 / 16:
        value *= 16
        exponent -= 1
    mantissa = int(round(value * 2**56))
    return bytes([sign | exponent]) + mantissa.to_bytes(7, "big")


def record(kind, data_type, payload=b""):
    return struct.pack(">HBB", 4 + len(payload), kind, data_type) + payload


def text(kind, value):
    return text_bytes(kind, value.encode())


def text_bytes(kind, value):
    if len(value) % 2:
        value += b"\0"
    return record(kind, 6, value)


def library_start():
    """Header, library name and units of 1 nm."""
    out = record(0x00, 2, struct.pack(">h", 600))
    out += record(0x01, 2, bytes(24)) + text(0x02, "LIB")
    return out + record(0x03, 5, gds_real8(1e-3) + gds_real8(1e-9))


def boundary(points, layer=1):
    """A BOUNDARY element of integer points, closed here."""
    closed = list(points) + [points[0]]
    return (record(0x08, 0) + record(0x0D, 2, struct.pack(">h", layer)) + record(0x0E, 2, struct.pack(">h", 0))
            + record(0x10, 3, b"".join(struct.pack(">ii", *p) for p in closed)) + record(0x11, 0))


def label(value, origin, layer=5):
    """A TEXT element whose string is the bytes `value`."""
    return (record(0x0C, 0) + record(0x0D, 2, struct.pack(">h", layer)) + record(0x16, 2, struct.pack(">h", 0))
            + record(0x10, 3, struct.pack(">ii", *origin)) + text_bytes(0x19, value) + record(0x11, 0))


def array_gds(columns, rows, column_step, row_step, origin=(0, 0), size=(1000, 1000)):
    """GDSII bytes (1 nm units) of cell TOP holding one array reference of
    cell LEAF, a size[0] × size[1] box on layer 1; steps in nanometres."""
    out = library_start()
    out += record(0x05, 2, bytes(24)) + text(0x06, "LEAF")
    out += boundary([(0, 0), (size[0], 0), (size[0], size[1]), (0, size[1])])
    out += record(0x07, 0)
    out += record(0x05, 2, bytes(24)) + text(0x06, "TOP")
    ox, oy = origin
    corners = [(ox, oy), (ox + columns * column_step[0], oy + columns * column_step[1]),
               (ox + rows * row_step[0], oy + rows * row_step[1])]
    out += record(0x0B, 0) + text(0x12, "LEAF") + record(0x13, 2, struct.pack(">HH", columns, rows))
    out += record(0x10, 3, b"".join(struct.pack(">ii", *p) for p in corners)) + record(0x11, 0)
    out += record(0x07, 0) + record(0x04, 0)
    return out
