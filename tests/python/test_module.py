import zelphane.extension as zx


def test_module_constants():
    assert zx.__version__ == "2.0.0"
    assert zx.__doc__ == "Design, simulation and verification of optical components."
    assert zx.Z_MAX == 1e7
    assert zx.Z_INF == 2e7
    for name in ("_model_registry", "_time_stepper_registry", "_component_registry"):
        assert getattr(zx, name) == {}
    # The package registers its own technology function on import.
    assert zx._technology_registry == {"zelphane.basic_technology": zx.basic_technology}
