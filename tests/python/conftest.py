import pytest

import zelphane.extension as zx


@pytest.fixture(autouse=True)
def no_default_technology():
    """Every test starts without a configured default technology: reading it
    builds and keeps one, which would leak into the tests that follow."""
    zx.config.default_technology = None
    yield
    zx.config.default_technology = None


@pytest.fixture(autouse=True)
def private_viewport_cache(tmp_path_factory, monkeypatch):
    """Viewport scenes opened without a cache directory keep their sidecars
    in a folder of the test session, never in the user's cache."""
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path_factory.getbasetemp() / "xdg-cache"))
