"""Components and references in store documents: round trips, shared
specifications and placed components, and the reader's refusals."""

import json
import re

import orthovex
import pytest

import zelphane.extension as zx
from zelphane.extension import (
    Component,
    GaussianPort,
    Label,
    LayerSpec,
    Port,
    PortSpec,
    RandomVariable,
    Rectangle,
    Reference,
    Technology,
    Terminal,
)

from helpers import store_round_trip, store_round_trip_changed


def exact(message):
    return "^" + re.escape(message) + "$"


def strip():
    return PortSpec("Strip", 1.5, (-0.5, 0.75), path_profiles={"core": (0.5, 0, (1, 0))})


@pytest.fixture
def tech():
    return Technology("T", "1.0", {"WG": LayerSpec((1, 0), "Core")}, [], {"strip": strip()},
                      orthovex.Medium(permittivity=1.0))


def leaf(tech, name="leaf"):
    c = Component(name, tech)
    c.add((1, 0), Rectangle((0, 0), (2, 1)), (2, 0), Label("L", (1, 1)))
    c.add_port(Port((0, 0), 180, tech.ports["strip"]), "P")
    c.add_terminal(Terminal((1, 0), Rectangle((0, 0), (1, 1))), "T")
    return c


def rich(tech):
    """A component using every member of the form: layout on two layers,
    planar ports (shared and own specification), a 3D port, a terminal,
    references (an array with update kwargs, one with an empty dict kept
    apart from an empty slot), connections, nets, properties and parametric
    data whose arguments place a component."""
    child = leaf(tech)
    top = Component("top", tech)
    top.add((3, 1), Rectangle((0, 0), (5, 5), rotation=10), Label("top", (2, 2), rotation=90))
    top.add_port(Port((10, 0), 0.1, tech.ports["strip"]), "P1")
    top.add_port(Port((0, 10), 90, strip(), inverted=True, bend_radius=-5), "P10")
    top.add_port(GaussianPort((0, 0, 1), (0, 0, -1), 2.5), "G")
    top.add_terminal(Terminal((1, 0), Rectangle((3, 3), (4, 4))), "VDD")
    array = top.add_reference(Reference(child, (1, 2), 30, 2, True, columns=3, rows=2, spacing=(10, 20),
                                        model_updates={"a": 1, ("b", 2): [1.5]}, s_matrix_kwargs={}))
    single = top.add_reference(Reference(child, (-40, 0)))
    top.add_virtual_connection(array, "P", single, "P", 5, 0)
    top.add_virtual_net(["VDD", (single, "T"), (array, ("P", "core"), 4), (None, ("P1", "core"))])
    top.properties["note"] = "kept"
    variable = RandomVariable("w", value=0.5, stdev=0.01)
    top.parametric_function = "tests.cell"
    top.parametric_kwargs = {"width": variable, "inner": child, "sizes": (1, 2.5)}
    top.random_variables = [variable]
    return top


def stored_form(obj):
    _, data = zx._export(obj)
    return json.loads(data)["data"][obj._id]


def test_rich_component_round_trip(tech):
    top = rich(tech)
    (loaded,) = store_round_trip(top)
    assert loaded == top and loaded is not top
    assert loaded.properties["note"] == [b"kept"]
    assert loaded.parametric_function == "tests.cell" and loaded.random_variables == top.random_variables
    assert loaded.parametric_kwargs["inner"] is loaded.references[0].component
    assert loaded.virtual_nets == [[(None, "VDD", 0), (loaded.references[1], "T", 0),
                                    (loaded.references[0], ("P", "core"), 4), (None, ("P1", "core"), 0)]]
    array = loaded.references[0]
    assert array.model_updates == {"a": 1, ("b", 2): [1.5]}
    # The stored empty dict and the empty slots stay apart.
    args = (array.component, (1, 2), 30, 2, True, 3, 2, (10, 20))
    assert array != Reference(*args, model_updates={"a": 1, ("b", 2): [1.5]})
    assert array == Reference(*args, model_updates={"a": 1, ("b", 2): [1.5]}, s_matrix_kwargs={})


def test_empty_component_form(tech):
    c = Component("empty", tech)
    form = stored_form(c)
    assert form == {
        "active_electrical_model_name": "", "active_optical_model_name": "", "labels": [], "models": [],
        "name": "empty", "parametric_data": None, "ports": [], "properties": None, "references": [],
        "structures": [], "technology": tech._id, "terminals": [], "type": 26, "type_version": "0.0",
        "virtual_connections": [], "virtual_nets": [],
    }
    (loaded,) = store_round_trip(c)
    assert loaded == c and loaded.technology == tech


def test_reference_form(tech):
    child = Component("child", tech)
    top = Component("top", tech)
    top.add_reference(Reference(child, (1, 2)))
    (form,) = stored_form(top)["references"]
    assert form == {
        "columns": 1, "component": child._id, "origin": [100000, 200000], "properties": None, "rotation": 0.0,
        "rows": 1, "scaling": 1.0, "spacing": [0, 0], "type": 25, "type_version": "0.0",
        "update_kwargs": {"component_updates": None, "model_updates": None, "s_matrix_kwargs": None,
                          "technology_updates": None, "time_stepper_kwargs": None},
        "x_reflection": 0,
    }


def test_reference_alone_round_trip(tech):
    ref = Reference(leaf(tech), (3, 4), 45, 0.5, columns=2, spacing=(7, 0), technology_updates={"t": None})
    (loaded,) = store_round_trip(ref)
    assert loaded == ref and loaded.technology_updates == {"t": None}


def test_specifications_shared_by_technology_name(tech):
    top = rich(tech)
    ports = dict(stored_form(top)["ports"])
    assert ports["P1"]["spec"] == "strip" and isinstance(ports["P10"]["spec"], dict)
    (loaded,) = store_round_trip(top)
    assert loaded.ports["P1"].spec is loaded.technology.ports["strip"]
    assert loaded.ports["P10"].spec == strip() and loaded.ports["P10"].spec is not loaded.technology.ports["strip"]


def test_input_direction_kept_in_double_precision(tech):
    (loaded,) = store_round_trip(rich(tech))
    assert loaded.ports["P1"].input_direction == 0.1


def test_placed_component_read_once(tech):
    top = rich(tech)
    child = top.references[0].component
    loaded_top, loaded_child = store_round_trip(top, child)
    assert loaded_top.references[0].component is loaded_child
    assert loaded_top.references[1].component is loaded_child
    assert loaded_child.technology is loaded_top.technology


def test_dependencies_list_placed_components_and_the_technology(tech):
    top = rich(tech)
    child = top.references[0].component
    found = zx._dependencies(top)
    assert found[top._id] is top and found[child._id] is child and found[tech._id] is tech
    assert not any(isinstance(obj, Reference) for obj in found.values())


def test_connection_to_a_reference_outside_the_list_is_left_out(tech):
    child = leaf(tech)
    top = Component("top", tech)
    inside = top.add_reference(Reference(child))
    top.add_virtual_connection(Reference(child), "P", inside, "P")
    top.add_virtual_connection(inside, "P", inside, "P", 0, 0)
    assert len(stored_form(top)["virtual_connections"]) == 1
    (loaded,) = store_round_trip(top)
    assert loaded.virtual_connections == [((loaded.references[0], "P", 0), (loaded.references[0], "P", 0))]


def test_forms_without_nets_and_sparse_members(tech):
    def edit(form):
        form["virtual_nets"] = [[{"terminal_name": "A"}, {"terminal_name": "T", "reference": 1, "port_name": "P"}]]

    loaded = store_round_trip_changed(rich(tech), edit)
    assert loaded.virtual_nets == [[(None, "A", 0), (loaded.references[1], ("P", "T"), 0)]]
    assert store_round_trip_changed(rich(tech), lambda form: form.pop("virtual_nets")).virtual_nets == []


def test_deep_hierarchy_round_trip(tech):
    # Far deeper than any nesting a reader follows by recursion.
    cells = [Component("c0", tech)]
    for i in range(1, 3000):
        cells.append(Component(f"c{i}", tech))
        cells[-1].add_reference(Reference(cells[-2]))
    (loaded,) = store_round_trip(cells[-1])
    depth, c = 0, loaded
    while c.references:
        c, depth = c.references[0].component, depth + 1
    assert depth == 2999 and c.name == "c0"


def test_cycle_is_refused_by_the_writer(tech):
    a, b = Component("a", tech), Component("b", tech)
    a.add_reference(b)
    closing = b.add_reference(Component("x", tech))
    closing.component = a  # the setter does not look for cycles
    with pytest.raises(RuntimeError, match=exact("Dependency cycle found: component 'a' places itself.")):
        zx._export(a)
    with pytest.raises(RuntimeError, match=exact("Dependency cycle found: component 'b' places itself.")):
        zx._export(Reference(b))
    closing.component = Component("x", tech)


def test_update_kwargs_that_cannot_be_stored_fail_the_export(tech):
    top = Component("top", tech)
    top.add_reference(Reference(leaf(tech), model_updates={"a": object()}))
    with pytest.raises(RuntimeError, match=exact("Unable to serialize object of type 'object'.")):
        zx._export(top)


def test_cycle_in_a_document_is_refused(tech):
    a, b = Component("a", tech), Component("b", tech)
    a.add_reference(b)
    b.add_reference(Component("x", tech))
    _, data = zx._export(a)
    document = json.loads(data)
    document["data"][b._id]["references"][0]["component"] = a._id
    with pytest.raises(RuntimeError, match=exact("Dependency cycle found: component 'a' places itself.")):
        zx._import(byte_repr=json.dumps(document).encode())


def test_component_in_its_own_arguments_is_refused(tech):
    c = Component("self", tech)
    c.parametric_kwargs = {"me": c}
    message = "Unable to store Component in native value: the value belongs to it."
    with pytest.raises(RuntimeError, match=exact(message)):
        zx._export(c)


def reference_form(form):
    return form["references"][0]


# Each case edits the stored form of rich(); the import must fail with the message.
CORRUPT = [
    (lambda f: f.update(type=25), "Expected type 'Component', found 'Reference'."),
    (lambda f: f.update(technology=""), "Technology required, but missing in stored data."),
    (lambda f: f.update(technology="nowhere"), "Technology not found in data: nowhere"),
    (lambda f: f.pop("labels"), "key 'labels' not found"),
    (lambda f: f.update(references={}), "Component member 'references' must be an array."),
    (lambda f: f.update(structures=[[[-1, 0], None]]), "Layer number out of range."),
    (lambda f: f.update(models=[["m", {"type": 24}]]), "key 'name' not found"),
    (lambda f: dict(f["ports"])["P1"].update(spec="nope"), "Port spec 'nope' not found in technology."),
    (lambda f: dict(f["ports"])["P1"].update(inverted=True), "Expected integer 0 or 1."),
    (lambda f: dict(f["ports"])["P1"].update(input_direction=False), "type must be number, but is boolean"),
    (lambda f: dict(f["ports"])["P1"].update(center=[1]), "array index 1 is out of range"),
    (lambda f: dict(f["ports"])["P1"].update(center=[2**62, 0]), "Port center and bend radius must be within"),
    (lambda f: f["virtual_connections"][0][1].update(reference=2),
     "Virtual connection reference index out of range: 2"),
    (lambda f: f["virtual_connections"][0][0].update(reference=-1),
     "Virtual connection reference index out of range: -1"),
    (lambda f: f["virtual_connections"][0][0].update(reference=True), "Reference index must be an integer."),
    (lambda f: f["virtual_connections"][0][0].pop("port_name"), "key 'port_name' not found"),
    (lambda f: f["virtual_nets"][0][1].update(reference=5), "Net reference index out of range: 5"),
    (lambda f: f["virtual_nets"][0][1].update(repetition_index=-3), "Repetition index out of range."),
    (lambda f: f["virtual_nets"][0][1].pop("terminal_name"), "key 'terminal_name' not found"),
    (lambda f: f.update(parametric_data={"function": None, "kwargs": [[1]], "random_variables": None}),
     "Invalid parametric data: a keyword argument is not a [name, value] pair."),
    (lambda f: reference_form(f).update(type=26), "Expected type 'Reference', found 'Component'."),
    (lambda f: reference_form(f).update(x_reflection=True), "Expected integer 0 or 1."),
    (lambda f: reference_form(f).update(x_reflection=2), "Expected integer 0 or 1."),
    (lambda f: reference_form(f).update(columns=-1), "Reference columns out of range."),
    (lambda f: reference_form(f).update(rows=2**40), "Reference rows out of range."),
    (lambda f: reference_form(f).update(rows=False), "type must be number, but is boolean"),
    (lambda f: reference_form(f).update(rotation="x"), "type must be number, but is string"),
    (lambda f: reference_form(f).update(origin=[1]), "array index 1 is out of range"),
    (lambda f: reference_form(f).update(spacing=7), "Reference member must be an array of two integers."),
    (lambda f: reference_form(f).update(component=""), "Component required, but missing in stored data."),
    (lambda f: reference_form(f).update(component="nowhere"), "Component not found in data: nowhere"),
    (lambda f: reference_form(f).update(component=f["technology"]),
     "Expected type 'Component', found 'Technology'."),
    (lambda f: reference_form(f).pop("update_kwargs"), "key 'update_kwargs' not found"),
    (lambda f: reference_form(f)["update_kwargs"].pop("time_stepper_kwargs"), "key 'time_stepper_kwargs' not found"),
    (lambda f: reference_form(f)["update_kwargs"].update(model_updates={"version": 1, "value": ["list", []]}),
     "Invalid update kwargs: 'model_updates' is not a dictionary."),
    (lambda f: reference_form(f).update(properties=[]), "cannot use at() with array"),
]


@pytest.mark.parametrize("change, message", CORRUPT)
def test_corrupt_forms_are_refused(tech, change, message):
    with pytest.raises(RuntimeError, match=re.escape(message)):
        store_round_trip_changed(rich(tech), change)
