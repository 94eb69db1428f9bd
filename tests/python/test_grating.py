"""A square lattice of spheres as a grating: the array S-matrix built from a
sphere's T-matrix, the lattice coupling and the zeroth-order channels must
conserve power when the spheres are lossless, below the first diffraction
order, for light from either side and either polarisation."""
import numpy as np
import pytest

import quorixfast._native as native

PERIOD = 0.6
RADIUS = 0.25


def modes(lmax):
    return [(0, l, m, p) for l in range(1, lmax + 1) for m in range(-l, l + 1) for p in (1, 0)]


def grating_powers(lmax, k0, q, eps):
    """(transmittance, reflectance) rows for directions 0 and 1; columns are
    helicity 0, helicity 1 and a mixed illumination."""
    t, _ = native.sphere(lmax, k0, np.array([RADIUS]), np.array([eps, 1], complex), np.ones(2, complex),
                         np.zeros(2, complex))
    basis = modes(lmax)
    origin = [(0.0, 0.0, 0.0)]
    lattice = [[PERIOD, 0.0], [0.0, PERIOD]]
    coupling, _ = native.lattice_expansion(basis, basis, origin, origin, (k0, k0), True, q, lattice, 0)
    response = np.linalg.solve(np.eye(len(basis)) - t @ coupling, t)
    channels, _ = native.spherical_channels(basis, origin, (k0, k0), [q, q], [0, 1], PERIOD * PERIOD, True, False)
    s, _ = native.smatrix_from_array(response, channels)
    incident = np.array([[1, 0, 0.6 - 0.3j], [0, 1, 0.2 + 0.7j]], complex)
    ports = ([[k0, k0], [k0, k0]], [1, 1], [tuple(q)], [(0, 0), (0, 1)], 2, True)
    return [native.smatrix_tr_value(s, incident, *ports, direction) for direction in (0, 1)]


# k0 below 2 pi / PERIOD - |q| keeps every order but the zeroth evanescent;
# k0 = 4 is near a resonance (reflectance above 0.9), k0 = 5 with q mixes the
# polarisations strongly.
@pytest.mark.parametrize("lmax", [2, 3])
@pytest.mark.parametrize("k0, q", [(2.0, (0.0, 0.0)), (4.0, (0.0, 0.0)), (4.0, (0.9, -0.4)), (5.0, (-1.3, 0.5))])
def test_lossless_grating_conserves_power(lmax, k0, q):
    for powers in grating_powers(lmax, k0, q, 12.0):
        assert powers.shape == (2, 3)
        assert np.all(powers > 0)
        assert np.abs(powers.sum(axis=0) - 1).max() < 1e-9, powers
    if k0 == 4.0:
        assert grating_powers(lmax, k0, q, 12.0)[0][1, :2].min() > 0.9


@pytest.mark.parametrize("q", [(0.0, 0.0), (0.9, -0.4)])
def test_absorbing_grating_loses_power(q):
    for powers in grating_powers(3, 4.0, q, 12.0 + 1.0j):
        assert np.all(powers > 0)
        assert np.all(powers.sum(axis=0) < 1 - 1e-3), powers
