"""Times miepython's `coefficients` over the spheres of bench/mie.py.

    python scripts/mie/peer_timing.py SPHERES

SPHERES holds (x, n, k) float64 triples (m = n + ik). miepython wants
m = n - ik, so it is called with conj(m). Set MIEPYTHON_USE_JIT=1 in the
environment for its JIT path (the first call, which compiles, is not timed).
Prints one line: "miepython <version> <path>: <microseconds> us per sphere".
"""
import importlib.metadata
import os
import sys
import time

import numpy as np


def main():
    spheres = np.fromfile(sys.argv[1], dtype="<f8").reshape(-1, 3)
    import miepython

    ms = (spheres[:, 1] - 1j * spheres[:, 2]).tolist()
    xs = spheres[:, 0].tolist()
    miepython.coefficients(ms[0], xs[0])  # compiles on the JIT path
    t0 = time.perf_counter()
    for m, x in zip(ms, xs):
        miepython.coefficients(m, x)
    dt = time.perf_counter() - t0
    path = "jit" if os.environ.get("MIEPYTHON_USE_JIT") == "1" else "default"
    version = importlib.metadata.version("miepython")
    print(f"miepython {version} {path}: {1e6 * dt / len(xs):.2f} us per sphere")


if __name__ == "__main__":
    main()
