"""Example design script for zelphane.extension."""
import zelphane.extension as zx

print(f"zelphane.extension {zx.__version__}")
print(zx.config)
