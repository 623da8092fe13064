"""Example design script for zelphane.extension."""
import zelphane.extension as zx

print(f"zelphane.extension {zx.__version__}")
print(zx.config)

# A property set: named lists of integers, floats and byte strings.
properties = zx.Properties()
properties["designer"] = "example"
properties["wavelengths"] = [1.31, 1.55]
properties["revision"] = 3

# Round trip through an in-memory store document, with a plain Python value
# stored next to the properties.
settings = {"radius": 5.0, "layers": [(1, 0), (2, 0)]}
objects, document = zx._export(properties, settings)
print(f"Exported {len(objects)} objects into a document of {len(document)} bytes.")

(loaded_properties, loaded_settings), stored_config = zx._import(byte_repr=document)
assert loaded_properties == properties
assert loaded_settings == settings
print("Loaded properties:", repr(loaded_properties))
print("Loaded settings:", loaded_settings)
print("Stored grid:", stored_config["grid"])

# Planar structures: a rectangle, a ring sector, a polygon with a hole and a label.
import os

os.makedirs("examples/out", exist_ok=True)
pad = zx.Rectangle(center=(0, 0), size=(20, 10))
ring = zx.Circle(radius=8, inner_radius=6, center=(30, 0), sector=(0, 270))
frame = zx.Polygon([(-15, -15), (15, -15), (15, 15), (-15, 15)], holes=[[(-12, -12), (-12, 12), (12, 12), (12, -12)]])
label = zx.Label("pad", origin=(0, 7))
for name, structure in (("pad", pad), ("ring", ring), ("frame", frame)):
    print(f"{name}: area {structure.area():.4f} um^2, bounds {structure.bounds()}")
print(label)

# Booleans and offsets: merge the pad into the frame, grow it, and check overlaps.
merged = zx.boolean(frame, pad, "+")
grown = zx.offset(merged, 1.0)
print(f"frame + pad: {len(merged)} polygon(s), area {sum(p.area() for p in merged):.1f} um^2")
print(f"grown by 1 um: area {sum(p.area() for p in grown):.1f} um^2")
print("ring overlaps the grown frame:", zx.intersects(ring, grown))

# Vector-font text, and the triangles of a polygon with a hole.
title = zx.text("ZELPHANE", 5, origin=(-15, 20))
print(f"title: {len(title)} glyph polygons")

with open("examples/out/frame.svg", "w") as svg:
    svg.write(frame._repr_svg_())
print("wrote examples/out/frame.svg")

# A waveguide: a straight run, an Euler bend, an S bend with a linear taper,
# and a U turn, with the default bend radius taken from the configuration.
zx.config.default_kwargs = {"Path": {"radius": 10.0, "euler_fraction": 0.2}}
waveguide = zx.Path((-40, -30), 0.5)
waveguide.segment((20, 0), relative=True)
waveguide.turn(90)
waveguide.s_bend((12, 30), relative=True, width=(0.5, 0.8, "linear"))
waveguide.turn(-180, 8)
waveguide.segment((0, -10), relative=True, width=0.8)
print(f"waveguide: {waveguide.size} sections, length {waveguide.length():.3f} um, "
      f"outline area {waveguide.area():.3f} um^2")
with open("examples/out/waveguide.svg", "w") as svg:
    svg.write(waveguide._repr_svg_())
print("wrote examples/out/waveguide.svg")

# The basic technology: a generic silicon-photonics stack (substrate, buried
# oxide, core with a partially etched slab, cladding, metal and a deep trench)
# with strip, rib and coplanar-waveguide port specifications.
technology = zx.basic_technology(core_thickness=0.25, rib_width=0.45)
print(technology)
for name, layer_spec in technology.layers.items():
    print(f"  layer {name}: {layer_spec.layer} {layer_spec.description}")
for extrusion in technology.extrusion_specs:
    print(f"  {extrusion}: {extrusion.mask_spec.format(technology=technology)}")
for name, port_spec in technology.ports.items():
    print(f"  port {name}: {port_spec.classification}, width {port_spec.width:g} um, "
          f"limits {port_spec.limits.tolist()}")

# A mask expression over the technology's layer names: read, then written back.
mask = zx.MaskSpec.parse("('WG_CORE' + 'SLAB')**0.1 - 'TRENCH'", technology)
print("mask:", repr(mask))
print("mask text:", mask.format(technology=technology))

# The technology through a store document: an equal, parametric copy that can
# be regenerated with other keyword values.
(loaded_technology,), _ = zx._import(byte_repr=zx._export(technology)[1])
assert loaded_technology == technology and loaded_technology is not technology
loaded_technology.update(core_thickness=0.22)
print(f"reloaded and updated: core {loaded_technology.extrusion_specs[2].limits[1]:g} um thick, "
      f"still equal to the original: {loaded_technology == technology}")

# A small circuit: a straight waveguide with a port at each end, chained port
# to port, then a 1 x 3 array, placed turned, whose middle instance is turned
# back to meet the chain (the array spacing stays in the circuit's frame).
strip = technology.ports["Strip"]
straight = zx.Component("STRAIGHT", technology)
straight.add("WG_CORE", zx.Rectangle((0, -0.25), (10, 0.25)))
straight.add_port(zx.Port((0, 0), 0, strip), "P0")
straight.add_port(zx.Port((10, 0), 180, strip), "P1")
circuit = zx.Component("CIRCUIT", technology)
first = circuit.add_reference(zx.Reference(straight))
second = circuit.add_reference(zx.Reference(straight)).connect("P0", first["P1"])
array = circuit.add_reference(zx.Reference(straight, rotation=90, columns=1, rows=3, spacing=(0, 5)))
array.connect("P0", second["P1"], repetition_index=1)
for reference in circuit.references:
    low, high = reference.bounds()
    print(f"  {reference}: bounds {low.round(3).tolist()} to {high.round(3).tolist()}")
print("array's middle P0 meets the chain at", array["P0"][1].center.tolist())

# The circuit as a layout: a bend component drawn with a path, and a ring of
# four bends connected port to port, placed above the chain. Everything is
# written to a GDSII file, loaded back, and compared cell by cell; KLayout's
# module, when installed, reads the same cells from the same file.
bend = zx.Component("BEND", technology)
bend.add("WG_CORE", zx.Path((0, 0), 0.5).turn(90, 5))
bend.add_port(zx.Port((0, 0), 0, strip), "P0")
bend.add_port(zx.Port((5, 5), -90, strip), "P1")
ring = zx.Component("RING", technology)
corners = [ring.add_reference(zx.Reference(bend))]
for _ in range(3):
    corners.append(ring.add_reference(zx.Reference(bend)).connect("P0", corners[-1]["P1"]))
ring.add((7, 0), zx.Label("ring", (5, 5)))
circuit.add_reference(zx.Reference(ring, (0, 20)))

layout_path = "examples/out/circuit.gds"
zx.write_layout(layout_path, circuit)
loaded = zx.load_layout(layout_path, technology=technology)
print(f"wrote {layout_path} and loaded back the cells {sorted(loaded)}")
for name in sorted(loaded):
    original = next(c for c in [circuit, straight, bend, ring] if c.name == name)
    areas = {layer: sum(s.area() for s in structures) for layer, structures in loaded[name].get_structures().items()}
    expected = {layer: sum(s.area() for s in structures) for layer, structures in original.get_structures().items()}
    assert sorted(areas) == sorted(expected)
    assert all(abs(areas[layer] - expected[layer]) < 1e-3 * max(1, expected[layer]) for layer in areas)
    assert len(loaded[name].references) == len(original.references)
    labels = [label.text for labels in loaded[name].labels.values() for label in labels]
    assert labels == [label.text for labels in original.labels.values() for label in labels]
    print(f"  {name}: {len(loaded[name].references)} references, labels {labels}, "
          + ", ".join(f"{layer} {area:.3f} um^2" for layer, area in sorted(areas.items())))
try:
    import klayout.db as kdb
except ImportError:
    print("KLayout's module is not installed: skipping its reading of the file")
else:
    layout = kdb.Layout()
    layout.read(layout_path)
    klayout_cells = sorted(cell.name for cell in layout.each_cell())
    assert klayout_cells == sorted(loaded)
    for cell in layout.each_cell():
        for index in layout.layer_indexes():
            info = layout.get_info(index)
            theirs, shapes = 0, cell.begin_shapes_rec(index)
            while not shapes.at_end():
                if not shapes.shape().is_text():
                    theirs += shapes.shape().polygon.transformed(shapes.trans()).area() * layout.dbu**2
                shapes.next()
            ours = sum(s.area() for s in loaded[cell.name].get_structures((info.layer, info.datatype)))
            assert abs(theirs - ours) < 1e-3 * max(1, theirs), (cell.name, info, theirs, ours)
    print(f"KLayout reads the same cells with the same areas: {klayout_cells}")

# A lumped RC low-pass filter as a circuit model: its MNA stamp becomes the
# component's S matrix, which goes through a Touchstone file and is fitted by
# a stable, passive pole-residue model.
import numpy as np


class RCLowPass(zx.LumpedModel):
    """Series resistor from "in" to "out", capacitor from "out" to ground."""

    def __init__(self, *, resistance, capacitance, **kwargs):
        super().__init__(resistance=resistance, capacitance=capacitance, **kwargs)

    def start_mna(self, component, frequencies, **kwargs):
        g = 1 / self.parametric_kwargs["resistance"]
        y = 2j * np.pi * np.asarray(frequencies) * self.parametric_kwargs["capacitance"]
        ones = np.ones(len(frequencies))
        return zx.MNAMatrix(frequencies, {("in", "in"): g * ones, ("out", "out"): g + y,
                                          ("in", "out"): -g * ones, ("out", "in"): -g * ones})


rc = zx.Component("RC_FILTER", technology)
rc.add_port(zx.Port((0, 0), 0, strip), "in")
rc.add_port(zx.Port((10, 0), 180, strip), "out")
rc.add_model(RCLowPass(resistance=50.0, capacitance=1e-12, port_map={"in": ("in", 50.0), "out": ("out", 50.0)}),
             "rc")
frequencies = np.linspace(1e8, 2e10, 101)
s = rc.s_matrix(frequencies, show_progress=False)
corner = 1 / (2 * np.pi * 100.0 * 1e-12)  # 50-ohm source and load in series with the resistor
s21 = np.asarray(s[("in@0", "out@0")])
print(f"RC filter: |S21| at {frequencies[0]:.1e} Hz {abs(s21[0]):.3f}, at {frequencies[-1]:.1e} Hz "
      f"{abs(s21[-1]):.3f} (corner near {corner:.2e} Hz)")
touchstone_path = "examples/out/rc_filter.s2p"
s.write_snp(touchstone_path)
values, read_frequencies = zx.load_snp(touchstone_path)
assert np.allclose(read_frequencies, frequencies) and np.allclose(values[:, 1, 0], s21)
# The fit works in s = -i h f, so data of the exp(+i omega t) convention of the
# stamp above is conjugated first. S22 tends to -1 (the capacitor shorts the
# output at high frequencies): the model needs a constant term.
conjugated = zx.SMatrix(frequencies, {key: np.conj(values) for key, values in s.elements.items()})
model, rms_error = zx.pole_residue_fit(conjugated, max_poles=6, feedthrough=True)
print(f"wrote {touchstone_path}; pole-residue fit with {len(model.poles)} poles, rms error {rms_error:.1e}, "
      f"passive: {model.is_passive()}")
assert model.is_passive() and rms_error < 1e-3

# A small circuit in time: two all-pass rings (the built-in "ring" element),
# the second behind a delay line of 3 samples, planned in flow order by the
# circuit kernel and stepped as one native step by a time stepper over a
# constant carrier envelope. The steady state is the square of the ring's
# closed-form transmission.
class Element(zx.TimeStepper):
    """A time stepper around one native element."""


def ring_element(length, kappa, phase, loss):
    state = np.zeros(39)
    state[[5, 8, 9]] = [length, phase, loss]  # round trip in samples, phase and loss per sample
    cstate = np.zeros(4 + 2 * length, complex)
    cstate[:2] = [-1j * np.sqrt(kappa), np.sqrt(1 - kappa)]  # cross and bar coupling
    element = Element()
    element.bind_native("ring", ["a", "b"], state, cstate)
    return element._native_step


def idle(inputs, outputs, time_index, update_state, shutdown):
    """Python step of an instance that only runs natively."""


ring_length, kappa, ring_phase, ring_loss = 6, 0.2, 0.9, 0.01
circuit = zx._CircuitKernel(
    [(idle, ring_element(ring_length, kappa, ring_phase, ring_loss), 2, None) for _ in range(2)],
    [],  # no mode factors
    [(0, 1, 1, 0), (1, 0, 0, 1)],  # ring 0 port 1 <-> ring 1 port 0
    [(0, 0, 0), (1, 1, 1)],  # key 0 drives ring 0 port 0; key 1 reads ring 1 port 1
    [], 2, 1e-12, 1e-12, 20,
    delays=[(1, 0, 3, 0)],
)
print("circuit schedule (instance, commits, in a loop):", circuit.schedule)
print("circuit path delays:", circuit.path_delays)
stepper = Element()
address, context, _, _ = circuit._native_step
stepper.bind_native(address, ["in", "out"], context=context)
envelope = stepper.step(zx.TimeSeries({"in": np.ones(3000)}, 1e-12), show_progress=False)
round_trip = (np.exp(-ring_loss) * np.exp(1j * ring_phase)) ** ring_length
through = np.sqrt(1 - kappa) - kappa * round_trip / (1 - np.sqrt(1 - kappa) * round_trip)
steady = envelope["out"][-1]
print(f"two rings in time: steady output {steady:.6f}, closed form {through**2:.6f}; "
      f"first output after {np.flatnonzero(envelope['out'])[0]} samples")
assert abs(steady - through**2) < 1e-9
