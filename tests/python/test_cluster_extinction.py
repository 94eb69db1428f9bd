"""Extinction of sphere clusters against miepy's exact solver (reference
data from scripts/cluster_miepy_reference.py): a dimer, a chiral tetramer and
a chain with 10 % gaps, three incidence directions, circular and linear
polarisations.

The extinction of the illumination a (regular-wave coefficients of the
plane wave about every sphere centre) is -Re(a^H X a) / k0^2. miepy's
polarisation (TM, TE) is the field along (theta_hat, phi_hat); our helicity
waves are (s M + N) / sqrt 2 with M = -i phi_hat, N = -theta_hat, so
theta_hat = -(h1 + h0) / sqrt 2 and phi_hat = i (h1 - h0) / sqrt 2, and
miepy's [1, 1j] is helicity 1, [1, -1j] helicity 0."""
import os

import numpy as np
import pytest

import quorixfast._native as native

K0 = 2 * np.pi
DATA = np.load(os.path.join(os.path.dirname(__file__), "..", "data", "cluster_miepy.npz"))


def sphere_modes(count, lmax):
    return [(i, l, m, p) for i in range(count) for l in range(1, lmax + 1) for m in range(-l, l + 1) for p in (1, 0)]


def helicity_illuminations(positions, lmax, theta, phi):
    """Columns: helicity 0 and 1 plane waves of unit amplitude at the origin,
    expanded in regular waves about every sphere centre r_i, which is the
    expansion at the origin times exp(i k.r_i)."""
    k = K0 * np.array([np.sin(theta) * np.cos(phi), np.sin(theta) * np.sin(phi), np.cos(theta)])
    i, l, m, p = np.array(sphere_modes(len(positions), lmax)).T
    phase = np.exp(1j * (positions @ k))[i]
    return np.stack([native.pw_to_sw_h(l, m, p, *k, pol) * phase for pol in (0, 1)], axis=1)


@pytest.mark.parametrize("name", ["dimer", "tetramer", "chain"])
def test_extinction_matches_miepy(name):
    positions, radii, eps = DATA[f"{name}_positions"], DATA[f"{name}_radii"], DATA[f"{name}_eps"]
    lmax = int(DATA[f"{name}_lmax"])
    x, _ = native.sphere_cluster(lmax, K0, radii, eps, positions)
    s = np.sqrt(0.5)
    for (theta, phi), expected in zip(DATA["directions"], DATA[f"{name}_extinction"]):
        h = helicity_illuminations(positions, lmax, theta, phi)
        theta_hat, phi_hat = -s * (h[:, 1] + h[:, 0]), 1j * s * (h[:, 1] - h[:, 0])
        for pol, reference in zip(DATA["polarizations"], expected):
            pol = pol / np.linalg.norm(pol)
            a = pol[0] * theta_hat + pol[1] * phi_hat
            ours = -np.vdot(a, x @ a).real / K0**2
            assert ours == pytest.approx(reference, rel=1e-10, abs=0), (theta, phi, pol)
    if name == "tetramer":  # circular dichroism: both helicities count
        assert np.abs(DATA["tetramer_extinction"][:, 0] - DATA["tetramer_extinction"][:, 1]).min() > 5e-4
