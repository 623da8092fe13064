"""Stand-in notebook entry of the live viewer: a plain-text bundle, so the
extension's representation hook has something to hand on."""


def notebook_bundle(component):
    return {"text/plain": repr(component)}
