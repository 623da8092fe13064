"""Configuration object of the stand-in package."""


class LoggingSettings:
    def __init__(self, level="WARNING"):
        self.level = level


class Configuration:
    def __init__(self):
        self.logging = LoggingSettings()
