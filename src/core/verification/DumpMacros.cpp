// The two KLayout batch macros that turn native databases into results
// documents; written into the work directory for each dump.
#include "verification/DumpMacros.hpp"

namespace zelk {

// The raw string opens on the macro's first line so that the script starts with its own comment,
// and the text must never contain the closing delimiter. Categories are walked with an explicit
// stack, pushed in reverse so that a parent comes before its children and siblings keep their
// order; a child b of a gets the path "a.b". Cells are visited twice because a reference may name
// a parent listed later. An item yields one marker, from its first value. With max_results=2 and
// five items, two markers are written but "total" stays 5; an empty limit means no limit, while
// "0" keeps none.
const char* const klayout_drc_dump_macro = R"MACRO(# klayout -b -r dump_drc.py -rd input=<lyrdb> -rd output=<json> [-rd max_results=N]
# Writes the report database at 'input' as the JSON results document at 'output'.
import gc
import json

import pya


def _main(source, target, limit_text):
    limit = int(limit_text) if limit_text else None
    database = pya.ReportDatabase("")
    database.load(source)

    def point(p):
        return [round(p.x, 9), round(p.y, 9)]

    def edge(e):
        return [point(e.p1), point(e.p2)]

    def polygon(shape):
        return {
            "kind": "polygon",
            "hull": [point(p) for p in shape.each_point_hull()],
            "holes": [[point(p) for p in shape.each_point_hole(h)] for h in range(shape.holes())],
        }

    categories = []
    paths = {}
    pending = [(c, "") for c in reversed(list(database.each_category()))]
    while pending:
        category, parent = pending.pop()
        path = parent + "." + category.name() if parent else category.name()
        categories.append({"name": path, "description": category.description})
        paths[category.rdb_id()] = path
        pending.extend((c, path) for c in reversed(list(category.each_sub_category())))

    cell_names = {}
    cells = []
    for cell in database.each_cell():
        cell_names[cell.rdb_id()] = cell.qname()
    for cell in database.each_cell():
        references = []
        for reference in cell.each_reference():
            trans = reference.trans
            references.append({
                "parent": cell_names.get(reference.parent_cell_id, ""),
                "x": round(trans.disp.x, 9), "y": round(trans.disp.y, 9),
                "rotation": round(trans.angle, 9), "mirror": bool(trans.is_mirror()),
                "scale": round(trans.mag, 9),
            })
        cells.append({"name": cell.name(), "variant": cell.variant(), "references": references})

    markers = []
    append = markers.append
    for item in database.each_item():
        if limit is not None and len(markers) >= limit:
            break
        marker = None
        for value in item.each_value():
            if value.is_edge_pair():
                pair = value.edge_pair()
                marker = {"kind": "edge_pair", "edges": [edge(pair.first), edge(pair.second)],
                          "symmetric": bool(pair.symmetric)}
            elif value.is_edge():
                marker = {"kind": "edge", "edge": edge(value.edge())}
            elif value.is_polygon():
                marker = polygon(value.polygon())
            elif value.is_box():
                marker = polygon(pya.DPolygon(value.box()))
            elif value.is_path():
                marker = polygon(value.path().polygon())
            elif value.is_text():
                text = value.text()
                marker = {"kind": "text", "text": text.string,
                          "position": [round(text.x, 9), round(text.y, 9)]}
            else:
                marker = {"kind": "value", "value": value.to_s()}
            break
        if marker is None:
            marker = {"kind": "value", "value": ""}
        marker["category"] = paths.get(item.category_id(), "")
        marker["cell"] = cell_names.get(item.cell_id(), "")
        append(marker)

    document = {
        "description": database.description, "generator": database.generator,
        "top_cell": database.top_cell_name, "categories": categories, "cells": cells,
        "total": database.num_items(), "markers": markers,
    }
    # dumps, not dump: only the one-shot encoder is the fast one.
    text = json.dumps(document, ensure_ascii=False, allow_nan=False)
    with open(target, "w", encoding="utf-8") as stream:
        stream.write(text)


# The documents hold no cycles: collecting while they grow only costs time.
gc.disable()
_main(input, output, globals().get("max_results", ""))
)MACRO";

const char* const klayout_lvs_dump_macro = R"MACRO(# klayout -b -r dump_lvs.py -rd input=<lvsdb> -rd output=<json> [-rd load_shapes=0|1]
# Writes the LVS database at 'input' as the JSON results document at 'output'.
import base64
import gzip
import gc
import json
import math

import pya

_TEMPLATES = [
    ("DeviceClassResistorWithBulk", "RES3"), ("DeviceClassResistor", "RES"),
    ("DeviceClassCapacitorWithBulk", "CAP3"), ("DeviceClassCapacitor", "CAP"),
    ("DeviceClassInductor", "IND"), ("DeviceClassDiode", "DIODE"),
    ("DeviceClassMOS4Transistor", "MOS4"), ("DeviceClassMOS3Transistor", "MOS3"),
    ("DeviceClassBJT4Transistor", "BJT4"), ("DeviceClassBJT3Transistor", "BJT3"),
]
_STATUS = {"Match": "match", "NoMatch": "nomatch", "Mismatch": "mismatch",
           "MatchWithWarning": "warning", "Skipped": "skipped"}
_SEVERITY = {"error": "error", "e": "error", "warning": "warning", "w": "warning", "info": "info", "i": "info"}
# Records nest a few levels in a database; a deeper text is refused rather
# than followed without bound.
_MAX_DEPTH = 200


def _encode(value):
    if isinstance(value, (bytes, bytearray)):
        return {"bytes": base64.b64encode(bytes(value)).decode("ascii")}
    if isinstance(value, float) and not math.isfinite(value):
        return {"float": repr(value)}
    if isinstance(value, (list, tuple)):
        return [_encode(v) for v in value]
    if isinstance(value, dict):
        return {"dict": [[_encode(k), _encode(v)] for k, v in value.items()]}
    if value is None or isinstance(value, (bool, int, float, str)):
        return value
    return str(value)


def _properties(obj):
    try:
        keys = obj.property_keys()
    except Exception:
        return []
    return [[_encode(k), _encode(obj.property(k))] for k in keys]


def _r(v):
    return round(v, 9)


def _placement(trans):
    if trans is None:
        return None
    return {"x": _r(trans.disp.x), "y": _r(trans.disp.y), "rotation": _r(trans.angle),
            "mirror": bool(trans.is_mirror()), "scale": _r(trans.mag)}


def _status(status):
    for name, text in _STATUS.items():
        if status == getattr(pya.NetlistCrossReference, name):
            return text
    return None


def _template(device_class):
    for name, text in _TEMPLATES:
        cls = getattr(pya, name, None)
        if cls is not None and isinstance(device_class, cls):
            return text
    return None


# --- Text of the database ---------------------------------------------------

class _Record:
    __slots__ = ("keyword", "items")

    def __init__(self, keyword):
        self.keyword = keyword
        self.items = []


def _unescape(raw):
    out = bytearray()
    i = 0
    n = len(raw)
    while i < n:
        c = raw[i]
        if c == "\\" and i + 1 < n:
            j = i + 1
            digits = ""
            while j < n and len(digits) < 3 and raw[j] in "01234567":
                digits += raw[j]
                j += 1
            if digits:
                out.append(int(digits, 8) & 0xFF)
                i = j
                continue
            nxt = raw[i + 1]
            out += {"n": b"\n", "t": b"\t", "r": b"\r"}.get(nxt, nxt.encode("utf-8"))
            i += 2
            continue
        out += c.encode("utf-8")
        i += 1
    return out.decode("utf-8", "replace")


def _parse(text, start):
    """Parses records from `start` until the end, a stray character or the
    closing parenthesis of the top; iterative, so depth costs no stack."""
    top = _Record(None)
    stack = [top]
    i = start
    n = len(text)
    while i < n:
        c = text[i]
        if c in " \t\r\n,\f\v":
            i += 1
            continue
        if c == "#":
            j = text.find("\n", i)
            i = n if j < 0 else j + 1
            continue
        if c == "(":
            if len(stack) > _MAX_DEPTH:
                raise ValueError("records nested too deeply")
            record = _Record("")
            stack[-1].items.append(record)
            stack.append(record)
            i += 1
            continue
        if c == ")":
            if len(stack) == 1:
                break
            stack.pop()
            i += 1
            continue
        if c in "'\"":
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            stack[-1].items.append(_unescape(text[i + 1:j]))
            i = j + 1
            continue
        j = i
        while j < n and text[j] not in " \t\r\n,\f\v()'\"#":
            j += 1
        if j == i:
            break
        word = text[i:j]
        if j < n and text[j] == "(":
            if len(stack) > _MAX_DEPTH:
                raise ValueError("records nested too deeply")
            record = _Record(word)
            stack[-1].items.append(record)
            stack.append(record)
            i = j + 1
        else:
            stack[-1].items.append(word)
            i = j
    return top


def _records(record, *keywords):
    return [item for item in record.items if isinstance(item, _Record) and item.keyword in keywords]


def _plain(record):
    return [item for item in record.items if not isinstance(item, _Record)]


def _first_plain(record):
    items = _plain(record)
    return items[0] if items else None


def _line_start(text, prefixes, allow_blanks):
    position = 0
    while position <= len(text):
        end = text.find("\n", position)
        line = text[position:] if end < 0 else text[position:end]
        stripped = line.lstrip(" \t\r\f\v") if allow_blanks else line
        offset = len(line) - len(stripped)
        for prefix in prefixes:
            if stripped.startswith(prefix):
                return position + offset
        if end < 0:
            return -1
        position = end + 1
    return -1


def _geometry_text(text):
    text = text.strip()
    if text.startswith("(") and text.endswith(")"):
        text = text[1:-1]
    contours = []
    for contour in text.split("/"):
        points = []
        for point in contour.split(";"):
            if not point.strip():
                continue
            x, y = point.split(",")[:2]
            points.append([float(x), float(y)])
        contours.append(points)
    if not contours:
        return None
    return {"hull": contours[0], "holes": contours[1:]}


def _log_entries(record):
    entries = []
    for log in _records(record, "log", "L"):
        for entry in _records(log, "entry", "M"):
            message = {"severity": None, "text": "", "cell": None, "net": None, "category": None,
                       "category_description": None, "geometry": None}
            severity = _first_plain(entry)
            if severity is not None:
                message["severity"] = _SEVERITY.get(severity.lower())
            for keywords, key in ((("description", "B"), "text"), (("cell", "C"), "cell"), (("net", "N"), "net")):
                found = _records(entry, *keywords)
                if found and _plain(found[0]):
                    message[key] = _plain(found[0])[0]
            category = _records(entry, "cat", "X")
            if category:
                values = _plain(category[0])
                if values:
                    message["category"] = values[0]
                if len(values) > 1:
                    message["category_description"] = values[1]
            polygon = _records(entry, "polygon", "Q")
            if polygon and _plain(polygon[0]):
                try:
                    message["geometry"] = _geometry_text(_plain(polygon[0])[0])
                except ValueError:
                    message["geometry"] = None
            entries.append(message)
    return entries


def _shape(record, convert):
    values = record.items[1:]
    points = []
    x = y = 0
    i = 0
    while i < len(values):
        item = values[i]
        if isinstance(item, _Record):
            delta = _plain(item)
            if len(delta) >= 2:
                x += int(delta[0])
                y += int(delta[1])
                points.append([convert(x), convert(y)])
            i += 1
            continue
        if i + 1 < len(values) and not isinstance(values[i + 1], _Record):
            if item != "*":
                x = int(item)
            if values[i + 1] != "*":
                y = int(values[i + 1])
            points.append([convert(x), convert(y)])
            i += 2
            continue
        i += 1
    if record.keyword in ("rect", "R") and len(points) == 2:
        (x1, y1), (x2, y2) = points
        points = [[x1, y1], [x1, y2], [x2, y2], [x2, y1]]
    return points


def _main(source, target, load_shapes_text):
    load_shapes = load_shapes_text != "0"
    lvs = pya.LayoutVsSchematic()
    lvs.read(source)
    dbu = lvs.internal_layout().dbu
    n = round(1.0 / dbu) if dbu > 0 else 0
    if n > 0 and abs(n * dbu - 1.0) <= 1e-9:
        def convert(v):
            return v / n
    else:
        def convert(v):
            return v * dbu

    layer_names = {}
    layers = []
    for index in lvs.layer_indexes():
        name = lvs.layer_name(index)
        layer_names[index] = name
        info = lvs.layer_info(index)
        source_text = info.to_s() if info is not None else ""
        layers.append({"name": name, "source": source_text or None, "connected_to": [],
                       "soft_connected_to": [], "global_nets": [], "soft_global_nets": []})

    def point(p):
        return [convert(p.x), convert(p.y)]

    def netlist_object(netlist, layout_side, net_ids):
        circuits = []
        tops = []
        for circuit in netlist.each_circuit():
            if layout_side and not circuit.has_refs():
                tops.append(circuit.name)
            nets = []
            for net in circuit.each_net():
                net_id = net_ids(net, circuit.name)
                connections = []
                for ref in net.each_pin():
                    pin = ref.pin()
                    connections.append({"kind": "pin", "pin": pin.id(), "name": pin.name() or None})
                for ref in net.each_terminal():
                    connections.append({"kind": "device_terminal", "device": ref.device().id(),
                                        "name": ref.terminal_def().name})
                for ref in net.each_subcircuit_pin():
                    pin = ref.pin()
                    connections.append({"kind": "subcircuit_pin", "subcircuit": ref.subcircuit().id(),
                                        "pin": pin.id(), "name": pin.name() or None})
                shapes = {}
                labels = []
                if layout_side and load_shapes:
                    for index, name in layer_names.items():
                        region = lvs.shapes_of_net(net, lvs.layer_by_index(index), False)
                        polygons = [[point(p) for p in polygon.each_point_hull()] for polygon in region.each()]
                        if polygons:
                            shapes[name] = polygons
                        try:
                            texts = lvs.texts_of_net(net, lvs.layer_by_index(index), False)
                        except Exception:
                            texts = None
                        if texts is not None:
                            for text in texts.each():
                                labels.append({"layer": name, "text": text.string,
                                               "position": [convert(text.x), convert(text.y)]})
                nets.append({"id": net_id, "name": net.name or None, "connections": connections,
                             "shapes": shapes, "labels": labels, "properties": _properties(net)})
            pins = []
            for pin in circuit.each_pin():
                net = circuit.net_for_pin(pin)
                pins.append({"index": pin.id(), "name": pin.name() or None,
                             "net": net_ids(net, circuit.name) if net is not None else None, "properties": []})
            devices = []
            for device in circuit.each_device():
                device_class = device.device_class()
                parameters = {p.name: device.parameter(p.name) for p in device_class.parameter_definitions()}
                terminals = {}
                for definition in device_class.terminal_definitions():
                    net = device.net_for_terminal(definition.id())
                    terminals[definition.name] = net_ids(net, circuit.name) if net is not None else None
                abstract = device.device_abstract
                parts = [{"abstract": a.abstract.name if a.abstract is not None else None,
                          "placement": _placement(a.trans)} for a in device.each_combined_abstract()]
                routes = []
                for definition in device_class.terminal_definitions():
                    for r in device.each_reconnected_terminal_for(definition.id()):
                        other = device_class.terminal_definitions()[r.other_terminal_id].name
                        routes.append([r.device_index, definition.name, other])
                devices.append({"id": device.id(), "device_class": device_class.name, "name": device.name or None,
                                "abstract": abstract.name if abstract is not None else None,
                                "placement": _placement(device.trans()) if layout_side else None,
                                "parameters": parameters, "terminals": terminals, "parts": parts,
                                "terminal_routes": routes, "properties": _properties(device)})
            subcircuits = []
            for subcircuit in circuit.each_subcircuit():
                placed = subcircuit.circuit_ref()
                pins_of = []
                for pin in placed.each_pin():
                    net = subcircuit.net_for_pin(pin.id())
                    if net is not None:
                        pins_of.append([pin.id(), net_ids(net, circuit.name)])
                subcircuits.append({"id": subcircuit.id(), "circuit": placed.name, "name": subcircuit.name or None,
                                    "placement": _placement(subcircuit.trans) if layout_side else None,
                                    "pins": pins_of, "properties": _properties(subcircuit)})
            boundary = None
            if layout_side and circuit.boundary is not None:
                hull = [[_r(p.x), _r(p.y)] for p in circuit.boundary.each_point_hull()]
                boundary = hull or None
            circuits.append({"name": circuit.name, "boundary": boundary, "nets": nets, "pins": pins,
                             "devices": devices, "subcircuits": subcircuits, "properties": _properties(circuit)})
        classes = []
        for device_class in netlist.each_device_class():
            classes.append({
                "name": device_class.name, "template": _template(device_class),
                "terminals": [t.name for t in device_class.terminal_definitions()],
                "parameters": [[p.name, bool(p.is_primary), float(p.default_value)]
                               for p in device_class.parameter_definitions()],
            })
        return {"top_circuit": tops[0] if layout_side and len(tops) == 1 else None, "circuits": circuits,
                "device_classes": classes, "device_abstracts": [], "layers": []}

    layout_netlist = lvs.netlist()
    reference = lvs.reference

    schematic_numbers = {}
    if reference is not None:
        for circuit in reference.each_circuit():
            for number, net in enumerate(circuit.each_net(), 1):
                schematic_numbers[(circuit.name, net.expanded_name())] = number

    def layout_id(net, circuit_name):
        return net.cluster_id

    def schematic_id(net, circuit_name):
        return schematic_numbers.get((circuit_name, net.expanded_name()))

    layout_object = netlist_object(layout_netlist, True, layout_id) if layout_netlist is not None else \
        {"top_circuit": None, "circuits": [], "device_classes": [], "device_abstracts": [], "layers": []}
    schematic_object = netlist_object(reference, False, schematic_id) if reference is not None else \
        {"top_circuit": None, "circuits": [], "device_classes": [], "device_abstracts": [], "layers": []}

    with open(source, "rb") as stream:
        raw = stream.read()
    if raw[:2] == b"\x1f\x8b":
        raw = gzip.decompress(raw)
    text = raw.decode("utf-8", "replace")

    by_name = {layer["name"]: layer for layer in layers}
    abstracts = []
    end = _line_start(text, ("circuit(", "X("), True)
    head = _parse(text[:end] if end >= 0 else text, 0)
    first = next((item for item in head.items if isinstance(item, _Record)), None)
    if first is not None:
        for keywords, key in ((("connect", "C"), "connected_to"), (("softconnect", "CS"), "soft_connected_to"),
                              (("global", "G"), "global_nets"), (("softglobal", "GS"), "soft_global_nets")):
            for record in _records(first, *keywords):
                values = _plain(record)
                if values and values[0] in by_name:
                    by_name[values[0]][key].extend(values[1:])
        for record in _records(first, "device", "D"):
            values = _plain(record)
            terminal_shapes = {}
            for terminal in _records(record, "terminal", "T"):
                name = _first_plain(terminal)
                shapes = terminal_shapes.setdefault(name, {})
                if load_shapes:
                    for shape in _records(terminal, "rect", "R", "polygon", "Q"):
                        layer = _first_plain(shape)
                        shapes.setdefault(layer, []).append(_shape(shape, convert))
            abstracts.append({"name": values[0] if values else None,
                              "device_class": values[1] if len(values) > 1 else None,
                              "terminal_shapes": terminal_shapes})
    layout_object["layers"] = layers
    layout_object["device_abstracts"] = abstracts

    pair_notes = {}
    messages = []
    start = _line_start(text, ("xref(", "Z("), False)
    if start >= 0:
        section = _parse(text, start)
        xref_record = next((item for item in section.items if isinstance(item, _Record)), None)
        if xref_record is not None:
            messages = _log_entries(xref_record)
            for record in _records(xref_record, "circuit", "X"):
                names = [None if isinstance(item, _Record) else item for item in record.items[:2]]
                while len(names) < 2:
                    names.append(None)
                described = _records(record, "description", "B")
                description = _first_plain(described[0]) if described else None
                pair_notes.setdefault(tuple(names), (description, _log_entries(record)))

    comparisons = []
    xref = lvs.xref()
    if xref is not None:
        for pair in xref.each_circuit_pair():
            a, b = pair.first(), pair.second()
            names = (a.name if a is not None else None, b.name if b is not None else None)
            description, entries = pair_notes.get(names, (None, []))

            def net_pair_ids(p, schematic_circuit=names[1]):
                first, second = p.first(), p.second()
                return [first.cluster_id if first is not None else None,
                        schematic_id(second, schematic_circuit) if second is not None else None,
                        _status(p.status()), None]

            def object_ids(p):
                first, second = p.first(), p.second()
                return [first.id() if first is not None else None,
                        second.id() if second is not None else None, _status(p.status()), None]

            comparisons.append({
                "layout": names[0], "schematic": names[1], "status": _status(pair.status()),
                "description": description, "messages": entries,
                "nets": [net_pair_ids(p) for p in xref.each_net_pair(pair)],
                "pins": [object_ids(p) for p in xref.each_pin_pair(pair)],
                "devices": [object_ids(p) for p in xref.each_device_pair(pair)],
                "subcircuits": [object_ids(p) for p in xref.each_subcircuit_pair(pair)],
            })

    extraction = []
    for entry in lvs.each_log_entry():
        severity = str(entry.severity).split(".")[-1].lower()
        hull = None
        geometry = entry.geometry
        if geometry is not None and geometry.num_points_hull() > 0:
            hull = {"hull": [[_r(p.x), _r(p.y)] for p in geometry.each_point_hull()],
                    "holes": [[[_r(p.x), _r(p.y)] for p in geometry.each_point_hole(h)]
                              for h in range(geometry.holes())]}
        net_name = getattr(entry, "net_name", None)
        extraction.append({
            "severity": _SEVERITY.get(severity), "text": entry.message or None,
            "cell": entry.cell_name or None, "net": (net_name or None) if not callable(net_name) else None,
            "category": entry.category_name or None, "category_description": entry.category_description or None,
            "geometry": hull,
        })

    document = {"unit": dbu, "layout": layout_object, "schematic": schematic_object,
                "comparisons": comparisons, "messages": messages, "extraction_messages": extraction}
    # dumps, not dump: only the one-shot encoder is the fast one.
    text = json.dumps(document, ensure_ascii=False, allow_nan=False)
    with open(target, "w", encoding="utf-8") as stream:
        stream.write(text)


# The documents hold no cycles: collecting while they grow only costs time.
gc.disable()
_main(input, output, globals().get("load_shapes", "1"))
)MACRO";

}  // namespace zelk
