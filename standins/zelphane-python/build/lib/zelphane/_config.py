"""Stand-in settings store of the simulation package's configuration manager."""

_settings = {}


def get_setting(name):
    return _settings.get(name)


def set_setting(name, value):
    _settings[name] = value
