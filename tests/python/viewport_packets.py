"""Readers of the viewport's binary replies, written from their byte layouts:
each checks the sizes and offsets it reads and returns plain Python values
(NumPy arrays for the bulk tables)."""
import struct

import numpy as np


class Reader:
    def __init__(self, data, offset=0):
        self.data = data
        self.offset = offset

    def take(self, fmt):
        values = struct.unpack_from("<" + fmt, self.data, self.offset)
        self.offset += struct.calcsize("<" + fmt)
        return values if len(values) > 1 else values[0]

    def array(self, dtype, count, width=1):
        dtype = np.dtype(dtype).newbyteorder("<")
        size = dtype.itemsize * count * width
        assert self.offset + size <= len(self.data)
        out = np.frombuffer(self.data, dtype, count * width, self.offset)
        self.offset += size
        return out.reshape(count, width) if width > 1 else out

    def bytes(self, size):
        assert self.offset + size <= len(self.data)
        out = self.data[self.offset : self.offset + size]
        self.offset += size
        return out

    def done(self):
        assert self.offset == len(self.data), (self.offset, len(self.data))


def parse_packet(data):
    """Header fields and the list of (type, payload), after checking the
    container's invariants."""
    r = Reader(data)
    assert r.bytes(4) == b"QLLV"
    version, reserved, kind, flags, count, generation, total = r.take("HHHHIQQ")
    assert (version, reserved) == (1, 0) and kind >> 8 == 0 and flags >> 8 == 0
    assert total == len(data)
    sections = []
    expected = 32 + 24 * count
    for _ in range(count):
        section_type, zero, offset, length = r.take("IIQQ")
        assert zero == 0 and offset == expected
        expected += length
        sections.append((section_type, data[offset : offset + length]))
    assert expected == total
    return {"kind": kind, "flags": flags, "generation": generation, "sections": sections}


def parse_resident_assets(payload):
    r = Reader(payload)
    s, t, e = r.take("III")
    slots = r.array("u4", s, 2)
    edge_slots = r.array("u4", s, 2)
    frames = []
    for _ in range(s):
        cx, cy = r.take("dd")
        rest = r.take("8f")
        frames.append({"center": (cx, cy), "bounds": rest[:4], "half": rest[4], "color": rest[5:]})
    out = {
        "slots": slots,
        "edge_slots": edge_slots,
        "frames": frames,
        "triangle_positions": r.array("f4", t, 2),
        "triangle_colors": r.array("f4", t, 3),
        "edge_positions": r.array("f4", e, 2),
        "edge_colors": r.array("f4", e, 3),
    }
    runs = r.take("I")
    out["runs_per_slot"] = r.array("u4", s)
    out["runs"] = [r.take("iiII") for _ in range(runs)]
    r.done()
    assert len(payload) == 16 + 68 * s + 20 * (t + e) + 16 * runs
    return out


def parse_atlas(payload):
    r = Reader(payload)
    c, p, o, cell_size, placement_size, offset_size = r.take("6I")
    assert (cell_size, placement_size, offset_size) == (72, 112, 16)
    limits = r.take("4I")
    cells = []
    for _ in range(c):
        bounds = r.take("4d")
        slot, layer, datatype, flags, first, count, geometry = r.take("IiiIIIQ")
        coverage, zero = r.take("fI")
        assert zero == 0
        cells.append({"bounds": bounds, "slot": slot, "layer": (layer, datatype), "flags": flags,
                      "recipe": (first, count), "geometry_count": geometry, "coverage": coverage})
    placements = []
    for _ in range(p):
        child, kind, mode, first_inline, inline, explicit, columns, rows = r.take("8I")
        linear = r.take("4d")
        origin = r.take("2d")
        steps = r.take("4d")
        placements.append({"child": child, "kind": kind, "mode": mode, "inline": (first_inline, inline),
                           "explicit": explicit, "columns": columns, "rows": rows, "linear": linear,
                           "origin": origin, "column_step": steps[:2], "row_step": steps[2:]})
    offsets = r.array("f8", o, 2)
    r.done()
    return {"limits": limits, "cells": cells, "placements": placements, "offsets": offsets}


def parse_overlay(payload):
    r = Reader(payload)
    c, l, p, n, *sizes = r.take("8I")
    assert sizes == [32, 64, 80, 96]
    k, b, zero0, zero1 = r.take("4I")
    assert zero0 == zero1 == 0
    raw_cells = [r.take("8I") for _ in range(c)]
    raw_labels = [r.take("4I4d2IQ") for _ in range(l)]
    raw_ports = [r.take("4I8d") for _ in range(p)]
    raw_connections = [r.take("8I8d") for _ in range(n)]
    index = [r.take("II") for _ in range(k)]
    blob = r.bytes(b)
    r.done()
    expected = 0
    strings = []
    for offset, length in index:
        assert offset == expected
        expected += length
        strings.append(blob[offset : offset + length].decode())
    assert expected == b and len(set(strings)) == len(strings)
    cells = [{"name": strings[v[0]], "label_range": v[1:3], "port_range": v[3:5], "connection_range": v[5:7],
              "slot": v[7]} for v in raw_cells]
    labels = []
    for v in raw_labels:
        assert v[9] == 0
        labels.append({"cell": v[0], "layer": v[1], "text": strings[v[2]], "x_reflection": v[3],
                       "origin": v[4:6], "rotation": v[6], "scaling": v[7], "anchor": v[8], "trailing": v[10]})
    ports = [{"cell": v[0], "name": strings[v[1]], "kind": v[2], "flags": v[3], "center": v[4:7],
              "input_vector": v[7:10], "width": v[10], "bend_radius": v[11]} for v in raw_ports]
    connections = []
    for v in raw_connections:
        assert v[5:8] == (0, 0, 0)
        connections.append({"cell": v[0], "definition_id": v[1], "names": (strings[v[2]], strings[v[3]]),
                            "same_center": v[4], "first": v[8:12], "second": v[12:16]})
    return {"cells": cells, "labels": labels, "ports": ports, "connections": connections, "strings": strings,
            "name_indices": [v[0] for v in raw_cells], "text_indices": [v[2] for v in raw_labels]}


def parse_edge_layer(payload):
    r = Reader(payload)
    c, runs, e, *rest = r.take("8I")
    assert rest == [40, 24, 16, 65536, 8388608]
    cells = []
    for _ in range(c):
        cell, one, first_run, run_count, first_edge, edge_count = r.take("6I")
        center = r.take("2d")
        assert one == 1
        cells.append({"cell": cell, "runs": (first_run, run_count), "edges": (first_edge, edge_count),
                      "center": center})
    run_list = []
    for _ in range(runs):
        layer, datatype, first, count, red, green, blue, zero, reserved = r.take("4I4BI")
        assert zero == 0 and reserved == 0
        run_list.append({"layer": (layer, datatype), "edges": (first, count), "color": (red, green, blue)})
    edges = r.array("f4", e, 4)
    r.done()
    return {"cells": cells, "runs": run_list, "edges": edges}


def query_sections(packet):
    """The six sections of a query packet by type, with the flags."""
    packet = parse_packet(packet)
    assert packet["kind"] == 2
    assert [t for t, _ in packet["sections"]] == [2, 3, 5, 7, 8, 9]
    return packet["flags"], dict(packet["sections"])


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
