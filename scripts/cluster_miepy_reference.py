#!/usr/bin/env python3
"""Reference extinction cross sections of sphere clusters from miepy's exact
solver, stored for tests/python/test_cluster_extinction.py. Run with an
interpreter that has miepy installed:

    /path/to/python-with-miepy scripts/cluster_miepy_reference.py

Lengths are in units of the vacuum wavelength (k0 = 2 pi); miepy works in
metres, so the geometry is scaled by UNIT and the cross sections back by
UNIT^2. Each cluster is stored as positions (n, 3), radii (n), permittivities
(n), lmax, the incidence directions (theta, phi) and the extinction
[direction, polarisation] for miepy's (TM, TE) polarisations in POLARIZATIONS.
"""
import os

import miepy
import numpy as np

UNIT = 1e-6
POLARIZATIONS = np.array([[1, 1j], [1, -1j], [1, 0], [0, 1]])
DIRECTIONS = np.array([[0.0, 0.0], [0.7, 0.4], [2.3, -1.9]])


def chain(count, radius, gap, axis):
    axis = np.asarray(axis, float) / np.linalg.norm(axis)
    return np.arange(count)[:, None] * (2 * radius * (1 + gap)) * axis


CLUSTERS = {
    "dimer": dict(positions=np.array([[0.0, 0.0, 0.0], [0.3, 0.1, -0.05]]), radii=np.array([0.12, 0.1]),
                  eps=np.array([4 + 0.1j, 2.5 + 0j]), lmax=3),
    # A twisted (chiral) tetramer: the two helicities see different extinctions.
    "tetramer": dict(positions=np.array([[0.0, 0.0, 0.0], [0.26, 0.0, 0.02], [0.27, 0.25, 0.0], [0.3, 0.26, 0.24]]),
                     radii=np.array([0.11, 0.1, 0.12, 0.1]), eps=np.array([4 + 0.1j, 6 + 0.3j, 3 + 0j, 4 + 0.1j]),
                     lmax=3),
    # Touching but for a gap of 10 % of the diameter.
    "chain": dict(positions=chain(5, 0.1, 0.1, [1.0, 0.3, 0.2]), radii=np.full(5, 0.1), eps=np.full(5, 4 + 0.1j),
                  lmax=3),
}


def extinction(cluster, polarization, theta, phi):
    source = miepy.sources.plane_wave(polarization, theta=theta, phi=phi)
    materials = [miepy.constant_material(eps=e) for e in cluster["eps"]]
    solved = miepy.sphere_cluster(position=cluster["positions"] * UNIT, radius=cluster["radii"] * UNIT,
                                  material=materials, source=source, wavelength=UNIT, lmax=cluster["lmax"],
                                  method=miepy.solver.exact)
    return solved.cross_sections().extinction / UNIT**2


def main():
    out = {"polarizations": POLARIZATIONS, "directions": DIRECTIONS}
    for name, cluster in CLUSTERS.items():
        for key, value in cluster.items():
            out[f"{name}_{key}"] = value
        out[f"{name}_extinction"] = np.array(
            [[extinction(cluster, p, *d) for p in POLARIZATIONS] for d in DIRECTIONS])
        print(name, out[f"{name}_extinction"])
    path = os.path.join(os.path.dirname(__file__), "..", "tests", "data", "cluster_miepy.npz")
    np.savez(path, **out)


if __name__ == "__main__":
    main()
