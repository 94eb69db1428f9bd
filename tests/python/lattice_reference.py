"""Plain NumPy direct lattice sums, sharing nothing with the engine: the
outgoing waves at the images -(r + R) of the lattice points, weighted by
exp(i kpar.R), summed over a cube of points. Only for absorbing media
(Im k large enough that the cube's edge is negligible)."""

import itertools
import math

import numpy as np
from scipy.special import hankel1, sph_harm_y


def spherical_h1(l, x):
    """h_l^(1)(x) as its finite sum (DLMF 10.49.6): exact for complex x."""
    x = np.asarray(x, dtype=complex)
    s = 0
    for k in range(l + 1):
        s = s + (1j**k) * math.factorial(l + k) / (math.factorial(k) * math.factorial(l - k)) / (2 * x) ** k
    return (-1j) ** (l + 1) * np.exp(1j * x) / x * s


def spherical_h1_upward(l, x):
    """h_l^(1)(x) by the upward recurrence h_(n+1) = (2n + 1)/x h_n - h_(n-1)
    (DLMF 10.51.1), stable for h and free of the factorials that leave the
    double range at high degree."""
    x = np.asarray(x, dtype=complex)
    previous = -1j * np.exp(1j * x) / x
    if l == 0:
        return previous
    current = -np.exp(1j * x) * (x + 1j) / x**2
    for n in range(1, l):
        previous, current = current, (2 * n + 1) / x * current - previous
    return current


def points(a, d, n):
    """Lattice points (as rows of 3) and their coordinates in a cube of half-width n."""
    c = np.array(list(itertools.product(range(-n, n + 1), repeat=d)), dtype=float)
    return c @ a, c


def spherical_sum(l, m, k, kpar, a, r, n, radial=spherical_h1):
    """a: (d, 3) lattice rows in Cartesian space; kpar, r: Cartesian 3-vectors."""
    R, _ = points(a, a.shape[0], n)
    v = -(np.asarray(r, float) + R)
    rho = np.linalg.norm(v, axis=1)
    keep = rho > 0
    v, rho, R = v[keep], rho[keep], R[keep]
    theta = np.arccos(np.clip(v[:, 2] / rho, -1, 1))
    phi = np.arctan2(v[:, 1], v[:, 0])
    terms = radial(l, k * rho) * sph_harm_y(l, m, theta, phi) * np.exp(1j * (R @ np.asarray(kpar, float)))
    return terms.sum()


def cylindrical_sum(m, k, kpar, a, r, n):
    """a: (d, 2) lattice rows in the plane; kpar, r: 2-vectors."""
    R, _ = points(a, a.shape[0], n)
    v = -(np.asarray(r, float) + R)
    rho = np.hypot(v[:, 0], v[:, 1])
    keep = rho > 0
    v, rho, R = v[keep], rho[keep], R[keep]
    phi = np.arctan2(v[:, 1], v[:, 0])
    terms = hankel1(m, k * rho) * np.exp(1j * m * phi) * np.exp(1j * (R @ np.asarray(kpar, float)))
    return terms.sum()
