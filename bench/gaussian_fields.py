"""Times GaussianPort.fields on 10^6 points at 4 frequencies beside a
vectorised NumPy evaluation of the same beam (complex beam parameter form,
user units), checks that both agree and prints seconds per call and the
ratio."""
import time

import numpy as np

import zelphane.extension as zx

C0_UM = 2.99792458e14  # µm/s


def numpy_beam(center, v, waist_radius, waist_position, x, y, z, frequencies, permittivities):
    dx, dy, dz = x - center[0], y - center[1], z - center[2]
    axial = dx * v[0] + dy * v[1] + dz * v[2]
    r2 = np.maximum(dx * dx + dy * dy + dz * dz - axial * axial, 0)
    k = 2 * np.pi * frequencies * np.sqrt(permittivities) / C0_UM
    zr = 0.5 * k * waist_radius**2
    delta = (axial - waist_position)[:, None]
    beam = zr / (zr + 1j * delta) * np.exp(1j * k * (r2[:, None] / (2 * (delta - 1j * zr)) + axial[:, None]))
    return beam * np.exp(-1j * np.angle(zr / (zr - 1j * waist_position)))


def best_of(fn, repeat=5):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    rng = np.random.default_rng(1)
    n = 1_000_000
    x, y, z = (rng.uniform(-10, 10, n) for _ in range(3))
    frequencies = np.array([1.8e14, 1.9e14, 2.0e14, 2.1e14])
    eps = np.full(4, 2.25)
    center, v = (0.5, -1.0, 0.0), np.array([0.3, 0.5, 0.81]) / np.linalg.norm([0.3, 0.5, 0.81])
    port = zx.GaussianPort(center, v, 2.5, 3.0, 20)
    center = port.center
    print(f"{n} points x {len(frequencies)} frequencies")

    ours = port.fields(x, y, z, frequencies, eps)[0]
    theirs = numpy_beam(center, port.input_vector, 2.5, 3.0, x, y, z, frequencies, eps)
    np.testing.assert_allclose(ours, theirs, rtol=1e-8, atol=1e-12)

    rows = [
        ("GaussianPort.fields", lambda: port.fields(x, y, z, frequencies, eps)),
        ("NumPy beam", lambda: numpy_beam(center, port.input_vector, 2.5, 3.0, x, y, z, frequencies, eps)),
    ]
    times = [best_of(fn) for _, fn in rows]
    for (name, _), seconds in zip(rows, times):
        print(f"{name:24s} {seconds:9.4f} s")
    print(f"ratio NumPy / fields: {times[1] / times[0]:.1f}")


if __name__ == "__main__":
    main()
