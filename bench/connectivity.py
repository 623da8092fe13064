"""Times electrical connectivity extraction against KLayout's LayoutToNetlist.

A 200 x 200 grid of rectangles alternating between two connected layers
(40 000 conductors): strips abut along x into rows, and every seventh column
is tall enough to join a row to the next, except after every fifth row (40
nets). A terminal point sits on every
second cell of every second row (10 000 terminals). The grid is built flat
and as a 100 x 100 array of a 2 x 2 cell; KLayout extracts the same layouts
and probes the same points.

Run with the development package on the path, e.g.
PYTHONPATH=build/dev/pkg:standins/orthovex python3 bench/connectivity.py
"""

import time
import warnings

import klayout.db as kdb
import orthovex

import zelphane.extension as zx

N = 200
PITCH = 10
M1, M2 = (1, 0), (2, 0)


def cell_rect(i, j):
    """Layer and box (x0, y0, x1, y1) in micrometres of grid cell (i, j)."""
    height = PITCH if i % 7 == 0 and j % 5 != 4 else 6
    return (M1 if (i + j) % 2 == 0 else M2), (i * PITCH, j * PITCH, i * PITCH + PITCH, j * PITCH + height)


def terminal_cells():
    return [(i, j) for i in range(0, N, 2) for j in range(0, N, 2)]


def technology():
    layers = {"M1": zx.LayerSpec(M1, "M1", conductive=True), "M2": zx.LayerSpec(M2, "M2", conductive=True)}
    return zx.Technology("T", "1", layers, [], {}, orthovex.Medium(permittivity=1.0), connected_layers=[(M1, M2)])


def point_terminal(layer, x, y):
    return zx.Terminal(layer, zx.Rectangle((x, y), (x, y)))


def zelk_flat(tech):
    top = zx.Component("flat", tech)
    for i in range(N):
        for j in range(N):
            layer, (x0, y0, x1, y1) = cell_rect(i, j)
            top.add(layer, zx.Rectangle((x0, y0), (x1, y1)))
    for k, (i, j) in enumerate(terminal_cells()):
        layer, _ = cell_rect(i, j)
        top.add_terminal(point_terminal(layer, i * PITCH + 5, j * PITCH + 3), f"t{k}")
    return top


def zelk_array(tech):
    # The 2 x 2 cell joins its two rows through its first column (100 nets).
    cell = zx.Component("cell", tech)
    for i in range(2):
        for j in range(2):
            layer = M1 if (i + j) % 2 == 0 else M2
            height = PITCH if i == 0 and j == 0 else 6
            cell.add(layer, zx.Rectangle((i * PITCH, j * PITCH), (i * PITCH + PITCH, j * PITCH + height)))
    cell.add_terminal(point_terminal(M1, 5, 3), "t")
    top = zx.Component("array", tech)
    top.add_reference(zx.Reference(cell, columns=N // 2, rows=N // 2, spacing=(2 * PITCH, 2 * PITCH)))
    return top


def klayout_extract(flat):
    layout = kdb.Layout()
    layout.dbu = 0.001
    l1, l2 = layout.layer(*M1), layout.layer(*M2)
    top = layout.create_cell("TOP")
    points = []
    if flat:
        for i in range(N):
            for j in range(N):
                layer, (x0, y0, x1, y1) = cell_rect(i, j)
                top.shapes(l1 if layer == M1 else l2).insert(kdb.Box(x0 * 1000, y0 * 1000, x1 * 1000, y1 * 1000))
        for i, j in terminal_cells():
            points.append((cell_rect(i, j)[0], i * PITCH + 5, j * PITCH + 3))
    else:
        cell = layout.create_cell("CELL")
        for i in range(2):
            for j in range(2):
                height = PITCH if i == 0 and j == 0 else 6
                cell.shapes(l1 if (i + j) % 2 == 0 else l2).insert(
                    kdb.Box(i * PITCH * 1000, j * PITCH * 1000, (i + 1) * PITCH * 1000, (j * PITCH + height) * 1000))
        step = 2 * PITCH * 1000
        top.insert(kdb.CellInstArray(cell.cell_index(), kdb.Trans(), kdb.Vector(step, 0), kdb.Vector(0, step),
                                     N // 2, N // 2))
        points = [(M1, 2 * PITCH * a + 5, 2 * PITCH * b + 3) for a in range(N // 2) for b in range(N // 2)]
    start = time.perf_counter()
    l2n = kdb.LayoutToNetlist(kdb.RecursiveShapeIterator(layout, top, []))
    r1, r2 = l2n.make_layer(l1, "m1"), l2n.make_layer(l2, "m2")
    l2n.connect(r1)
    l2n.connect(r2)
    l2n.connect(r1, r2)
    l2n.extract_netlist()
    nets = set()
    for layer, x, y in points:
        net = l2n.probe_net(r1 if layer == M1 else r2, kdb.DPoint(x, y))
        nets.add(net.cluster_id if net is not None else None)
    return time.perf_counter() - start, len(nets)


def best(f, repeat=3):
    result, times = None, []
    for _ in range(repeat):
        t = time.perf_counter()
        result = f()
        times.append(time.perf_counter() - t)
    return min(times), result


def main():
    tech = technology()
    for name, build, flat in (("flat", zelk_flat, True), ("array", zelk_array, False)):
        # A fresh component per run: a repeated call would be served from the
        # extraction cache.
        times = []
        for _ in range(3):
            component = build(tech)
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                start = time.perf_counter()
                nets = component.extract_connectivity()
                times.append(time.perf_counter() - start)
        zelk_time = min(times)
        # Net conductors are never cached; they add the conductor copies.
        conductor_time, _ = best(lambda: component._extract_net_conductors(), repeat=3)
        k_time, k_nets = min((klayout_extract(flat) for _ in range(3)), key=lambda r: r[0])
        print(f"{name:6s} zelk {zelk_time * 1e3:8.1f} ms ({len(nets)} nets, conductors {conductor_time * 1e3:.1f} ms)"
              f"   klayout {k_time * 1e3:8.1f} ms ({k_nets} nets)   ratio {zelk_time / k_time:5.2f}")


if __name__ == "__main__":
    main()
