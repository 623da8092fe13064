import collections
import math
import os
import pathlib
import shutil
import subprocess
import sys
import warnings

import numpy
import pytest

import zelphane.extension as zx

config = zx.config

SETTINGS = (
    "grid",
    "tolerance",
    "default_mesh_refinement",
    "default_kwargs",
    "default_time_steppers",
    "svg_reference_depth",
    "svg_label_scaling",
    "svg_ports",
    "svg_port_names",
    "svg_labels",
    "svg_virtual_connections",
    "svg_reference_names",
    "svg_reference_ports",
    "svg_reference_port_names",
    "svg_reference_labels",
)


@pytest.fixture(autouse=True)
def restore_config():
    saved = {name: getattr(config, name) for name in SETTINGS}
    yield
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for name, value in saved.items():
            setattr(config, name, value)


def test_defaults():
    assert config.grid == 0.001
    assert config.tolerance == 0.005
    assert config.default_mesh_refinement == 20.0
    assert "default_technology=None" in repr(config)  # none configured; showing it builds none
    assert config.default_kwargs == {}
    assert config.default_time_steppers == {}
    assert config.svg_reference_depth == -1
    assert config.svg_label_scaling == -1.0
    for name in ("svg_ports", "svg_port_names", "svg_labels", "svg_virtual_connections"):
        assert getattr(config, name) is True
    for name in ("svg_reference_names", "svg_reference_ports", "svg_reference_port_names", "svg_reference_labels"):
        assert getattr(config, name) is False


def test_single_instance_of_its_type():
    assert isinstance(config, zx.Config)
    with pytest.raises(TypeError):
        zx.Config()


def test_repr_lists_every_setting():
    text = repr(config)
    assert text.startswith("Config(grid=0.001, tolerance=0.005, ")
    for name in SETTINGS + ("default_technology",):
        assert f"{name}=" in text


@pytest.mark.parametrize(
    "value, expected",
    [
        (0.005, 0.005),
        (0.0012345, 0.00123),  # 123.45 + 0.5 truncated
        (0.000125, 0.00013),  # 12.5 + 0.5 truncated
        (0.00004, 0.00004),  # the smallest grid, no warning
        (0.000036, 0.00004),  # 3.6 + 0.5 truncated reaches 4
        (1, 1.0),
    ],
)
def test_grid_rounding(value, expected):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        config.grid = value
    assert config.grid == expected


@pytest.mark.parametrize("value", [0.00003, 0, -1])
def test_grid_too_small_warns_and_uses_minimum(value):
    with pytest.warns(RuntimeWarning, match=r"^Grid value too small\. Resetting to minimal value\.$"):
        config.grid = value
    assert config.grid == 4e-5


def test_grid_warning_as_error_leaves_grid_unchanged():
    config.grid = 0.002
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(RuntimeWarning, match="Grid value too small"):
            config.grid = 1e-6
    assert config.grid == 0.002


@pytest.mark.parametrize(
    "name, value, error, message",
    [
        ("grid", "1", TypeError, None),
        ("grid", math.nan, ValueError, "Argument 'grid' must be a finite number."),
        ("grid", math.inf, ValueError, "Argument 'grid' must be a finite number."),
        ("grid", 1e20, OverflowError, "Argument 'grid' is too large."),
        ("tolerance", 0, ValueError, "Argument 'tolerance' must be positive."),
        ("tolerance", -0.01, ValueError, "Argument 'tolerance' must be positive."),
        ("tolerance", math.nan, ValueError, "Argument 'tolerance' must be positive."),
        ("tolerance", math.inf, ValueError, "Argument 'tolerance' must be a finite number."),
        ("tolerance", 1e-6, ValueError, "Argument 'tolerance' must be at least 1e-05."),
        ("tolerance", None, TypeError, None),
        ("default_mesh_refinement", 0, ValueError, "Argument 'default_mesh_refinement' must be positive."),
        ("default_mesh_refinement", math.nan, ValueError, "Argument 'default_mesh_refinement' must be positive."),
        ("default_mesh_refinement", math.inf, ValueError, "Argument 'default_mesh_refinement' must be a finite number."),
        ("default_technology", 1, TypeError, "Value assigned to 'default_technology' must be a Technology instance or None."),
        ("default_kwargs", [("a", 1)], TypeError, "Value assigned to 'default_kwargs' must be a dictionary."),
        ("default_time_steppers", None, TypeError, "Value assigned to 'default_time_steppers' must be a dictionary."),
        ("svg_reference_depth", 1.5, TypeError, None),
        ("svg_label_scaling", "big", TypeError, None),
    ],
)
def test_invalid_values_leave_setting_unchanged(name, value, error, message):
    before = repr(config)
    with pytest.raises(error) as info:
        setattr(config, name, value)
    if message is not None:
        assert str(info.value) == message
    assert repr(config) == before


def test_settings_cannot_be_deleted():
    for name in SETTINGS + ("default_technology",):
        with pytest.raises(TypeError):
            delattr(config, name)


def test_tolerance_and_mesh_refinement():
    config.tolerance = 0.0123456
    assert config.tolerance == 0.01235
    config.tolerance = 0.00001
    assert config.tolerance == 1e-5
    config.default_mesh_refinement = 12
    assert config.default_mesh_refinement == 12.0


def test_changed_settings_reach_the_next_call():
    # Tolerance: arcs are discretised again, cached polygons and outlines included.
    circle = zx.Circle(10)
    path = zx.Path((0, 0), 1).arc(0, 90, 10)
    counts = len(circle.to_polygon().vertices), len(path.to_polygon().vertices)
    config.tolerance = 0.001
    finer = len(circle.to_polygon().vertices), len(path.to_polygon().vertices)
    assert finer[0] > counts[0] and finer[1] > counts[1]
    config.tolerance = 0.005
    assert (len(circle.to_polygon().vertices), len(path.to_polygon().vertices)) == counts

    # Grid: new and moved vertices snap to the grid of the call.
    config.grid = 0.01
    polygon = zx.Polygon([(0, 0), (1.004, 0), (1.004, 1.004)])
    numpy.testing.assert_allclose(polygon.vertices, [[0, 0], [1, 0], [1, 1]], atol=1e-12)
    config.grid = 0.001
    polygon.translate((0.002, 0))
    numpy.testing.assert_allclose(polygon.vertices, [[0.002, 0], [1.002, 0], [1.002, 1]], atol=1e-12)
    numpy.testing.assert_allclose(zx.Polygon([(0, 0), (1.004, 0), (1.004, 1.004)]).vertices[1], [1.004, 0])


def test_default_technology_accepts_none():
    config.default_technology = None
    assert "default_technology=None" in repr(config)  # none configured; showing it builds none


@pytest.mark.parametrize("name", ["default_kwargs", "default_time_steppers"])
def test_dict_settings_hold_the_assigned_dict(name):
    value = {"radius": 5, "Path": {"radius": 10}}
    setattr(config, name, value)
    assert getattr(config, name) is value
    getattr(config, name)["extra"] = 1
    assert value["extra"] == 1
    ordered = collections.OrderedDict(a=1)
    setattr(config, name, ordered)
    assert getattr(config, name) is ordered
    setattr(config, name, {})
    assert getattr(config, name) == {}


def test_svg_settings():
    config.svg_label_scaling = 0
    assert config.svg_label_scaling == -1.0
    config.svg_label_scaling = 2.5
    assert config.svg_label_scaling == 2.5
    config.svg_label_scaling = -3
    assert config.svg_label_scaling == -3.0
    config.svg_reference_depth = 3
    assert config.svg_reference_depth == 3
    with pytest.raises(OverflowError):
        config.svg_reference_depth = 2**64
    # Switches take the truth value of any object.
    config.svg_ports = 0
    assert config.svg_ports is False
    config.svg_reference_labels = [1]
    assert config.svg_reference_labels is True
    config.svg_labels = ""
    assert config.svg_labels is False


def test_core_error_report_raises_runtime_error():
    # A malformed store document is reported by the core and raised at the boundary.
    with pytest.raises(RuntimeError, match="parse error"):
        zx._import(byte_repr=b"{")


def test_simulation_package_classes_loaded():
    import orthovex

    # The module imported, so every class of the cache was found; the
    # stand-in's transforms used by the conversions behave as expected.
    box = orthovex.Box(center=(0, 0, 0), size=(1, 1, 1))
    moved = box.translated(1, 2, 3)
    assert isinstance(moved, orthovex.Transformed) and moved.geometry is box
    assert isinstance(orthovex.components.base.OrthovexBaseModel, type)


def test_import_fails_without_mapping_material_library(tmp_path):
    import orthovex

    package = pathlib.Path(orthovex.__file__).parent
    shutil.copytree(package, tmp_path / "orthovex")
    with open(tmp_path / "orthovex" / "__init__.py", "a") as init:
        init.write("\nmaterial_library = 5\n")
    extension_dir = pathlib.Path(zx.__file__).parent.parent
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(tmp_path), str(extension_dir)]))
    result = subprocess.run(
        [sys.executable, "-c", "import zelphane.extension"], env=env, capture_output=True, text=True
    )
    assert result.returncode != 0
    assert (
        "RuntimeError: Object 'orthovex.material_library' does not support mapping interface. "
        "Default materials will not be available." in result.stderr
    )
