"""Readers of the viewer's binary packets, written from their byte layouts."""
import struct

import numpy as np


def sections(packet):
    """(kind, flags, generation, [(type, payload bytes)]) of a packet, after
    checking its header and that the payloads tile the packet."""
    magic, version, reserved, kind, flags, count, generation, total = struct.unpack_from("<4sHHHHIQQ", packet)
    assert (magic, version, reserved) == (b"QLLV", 1, 0)
    assert total == len(packet)
    out = []
    position = 32 + 24 * count
    for k in range(count):
        kind_k, reserved_k, offset, length = struct.unpack_from("<IIQQ", packet, 32 + 24 * k)
        assert reserved_k == 0 and offset == position
        out.append((kind_k, packet[offset : offset + length]))
        position += length
    assert position == len(packet)
    return kind, flags, generation, out


def query_sections(packet):
    """The six sections of a query packet by type, with the flags."""
    kind, flags, _, parts = sections(packet)
    assert kind == 2
    assert [t for t, _ in parts] == [2, 3, 5, 7, 8, 9]
    return flags, dict(parts)


def query_result(payload):
    """Section 2: the origin, the tally, instances per slot (arrays of six
    float32) and the density proxies."""
    reserved, slot_count, proxy_count, tally, ox, oy = struct.unpack_from("<IIIIdd", payload)
    assert reserved == 0
    table = [struct.unpack_from("<II", payload, 32 + 8 * k) for k in range(slot_count)]
    position = 32 + 8 * slot_count
    instances = {}
    for slot, count in table:
        instances[slot] = np.frombuffer(payload, "<f4", 6 * count, position).reshape(count, 6)
        position += 24 * count
    proxies = []
    for _ in range(proxy_count):
        cell, subtree = struct.unpack_from("<II", payload, position)
        values = struct.unpack_from("<8f", payload, position + 8)
        proxies.append({"cell": cell, "subtree": subtree, "box": values[:4], "color": values[4:]})
        position += 40
    assert position == len(payload)
    return {"origin": (ox, oy), "tally": tally, "instances": instances, "proxies": proxies}


def inline_geometry(payload):
    a, b, c, reserved, ox, oy = struct.unpack_from("<IIIIdd", payload)
    assert reserved == 0
    fill = np.frombuffer(payload, "<f4", 2 * a, 32).reshape(a, 2)
    fill_colors = np.frombuffer(payload, "<f4", 3 * a, 32 + 8 * a).reshape(a, 3)
    line = np.frombuffer(payload, "<f4", 2 * b, 32 + 20 * a).reshape(b, 2)
    line_colors = np.frombuffer(payload, "<f4", 3 * b, 32 + 20 * a + 8 * b).reshape(b, 3)
    items = []
    position = 32 + 20 * (a + b)
    for _ in range(c):
        cell, layer, datatype, nf, nl, zero = struct.unpack_from("<6I", payload, position)
        assert zero == 0
        items.append({"cell": cell, "layer": (layer, datatype), "fill": nf, "line": nl,
                      "box": struct.unpack_from("<4f", payload, position + 24)})
        position += 40
    assert position == len(payload)
    return {"origin": (ox, oy), "fill": fill, "fill_colors": fill_colors, "line": line,
            "line_colors": line_colors, "items": items}


def atlas_proxies(payload):
    ox, oy, p, k, proxy_size, block_size, r0, r1 = struct.unpack_from("<ddIIIIII", payload)
    assert (proxy_size, block_size, r0, r1) == (40, 64, 0, 0)
    assert len(payload) == 40 + 40 * p + 64 * k
    proxies = [struct.unpack_from("<4I6f", payload, 40 + 40 * j) for j in range(p)]
    blocks = [struct.unpack_from("<6I10f", payload, 40 + 40 * p + 64 * j) for j in range(k)]
    return {"origin": (ox, oy), "proxies": proxies, "blocks": blocks}


def density_image(payload):
    """Section 8 as (window, RGBA array of rows × columns × 4), or None."""
    if not payload:
        return None
    x0, y0, x1, y1, w, h, pixel_format, stride = struct.unpack_from("<4d4I", payload)
    assert pixel_format == 1 and stride == 4 * w and len(payload) == 48 + w * h * 4
    return (x0, y0, x1, y1), np.frombuffer(payload, np.uint8, w * h * 4, 48).reshape(h, w, 4)
