"""An independent Gaussian beam in NumPy, in user units (µm), written with the
complex beam parameter q rather than beam radius and Gouy phase."""
import numpy

C0_UM = 2.99792458e14  # µm/s


def gaussian_beam(center, input_vector, waist_radius, waist_position, points, frequencies, permittivities):
    """Amplitudes of shape (points, frequencies), phase 0 at the port centre."""
    v = numpy.asarray(input_vector, dtype=float)
    v = v / numpy.linalg.norm(v)
    d = numpy.asarray(points, dtype=float) - numpy.asarray(center, dtype=float)
    axial = d @ v
    r2 = numpy.maximum((d * d).sum(axis=1) - axial**2, 0)
    k = 2 * numpy.pi * numpy.asarray(frequencies) * numpy.sqrt(permittivities) / C0_UM
    zr = 0.5 * k * waist_radius**2
    delta = (axial - waist_position)[:, None]
    q = delta - 1j * zr
    beam = zr / (zr + 1j * delta) * numpy.exp(1j * k * r2[:, None] / (2 * q)) * numpy.exp(1j * k * axial[:, None])
    at_centre = zr / (zr - 1j * waist_position)
    return beam * numpy.exp(-1j * numpy.angle(at_centre))
