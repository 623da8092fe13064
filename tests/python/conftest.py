import pytest

import zelphane.extension as zx


@pytest.fixture(autouse=True)
def no_default_technology():
    """Every test starts without a configured default technology: reading it
    builds and keeps one, which would leak into the tests that follow."""
    zx.config.default_technology = None
    yield
    zx.config.default_technology = None
