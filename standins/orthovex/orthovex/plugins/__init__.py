"""Plugins of the stand-in package."""
