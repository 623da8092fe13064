"""Stand-in for the pure-Python side of zelphane; the native core is zelphane.extension."""
