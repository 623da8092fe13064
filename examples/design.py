"""Example design script for zelphane.extension."""
import zelphane.extension as zx

print(f"zelphane.extension {zx.__version__}")
print(zx.config)

# A property set: named lists of integers, floats and byte strings.
properties = zx.Properties()
properties["designer"] = "example"
properties["wavelengths"] = [1.31, 1.55]
properties["revision"] = 3

# Round trip through an in-memory store document, with a plain Python value
# stored next to the properties.
settings = {"radius": 5.0, "layers": [(1, 0), (2, 0)]}
objects, document = zx._export(properties, settings)
print(f"Exported {len(objects)} objects into a document of {len(document)} bytes.")

(loaded_properties, loaded_settings), stored_config = zx._import(byte_repr=document)
assert loaded_properties == properties
assert loaded_settings == settings
print("Loaded properties:", repr(loaded_properties))
print("Loaded settings:", loaded_settings)
print("Stored grid:", stored_config["grid"])
