"""Lattice sums on a line at the automatic split where the terms at R and at its
mirror image cancel. At kpar = 0 and at the zone edge +-pi/a a sum odd under
the mirror vanishes exactly; close to those points (normal incidence reached
as k cos(pi/2), kpar = 1e-12, pi (1 - 1e-9)) it is as accurate as at a
neighbouring kpar. Such sums used to be refused as having lost their accuracy
to cancelling Kambe integrals."""
import math

import numpy as np
import pytest
from scipy.special import hankel1, sph_harm_y

import quorixfast._native as native
from lattice_reference import spherical_h1
from record_checks import threads

PITCH = 1.0
ORDERS = np.arange(21)
SPLIT_ERRORS = ("Ewald sum lost its accuracy to cancelling Kambe integrals; reduce the split parameter",
                "Ewald sum did not converge within the shell limit",
                "Ewald sum did not converge within the shell limit; use a larger split (eta = 0 selects one)")


def special_kpars(k):
    """The Bloch wavenumbers of the sweep: (around 0, around the zone edge)."""
    edge = math.pi / PITCH
    return (0.0, k.real * math.cos(math.pi / 2), 1e-12), (edge, -edge, edge * (1 - 1e-9))


def sums(k, kpar, r):
    """Every order of the four line sums at one point: the shift forms off the axis and off the line."""
    return {
        "lsumsw1d": native.lsumsw1d(ORDERS, k, kpar, PITCH, r, 0),
        "lsumcw1d": native.lsumcw1d(ORDERS, k, kpar, PITCH, r, 0),
        "lsumsw1d_shift": native.lsumsw1d_shift(ORDERS, ORDERS // 3, k, kpar, PITCH, [0.2, -0.1, r], 0),
        "lsumcw1d_shift": native.lsumcw1d_shift(-ORDERS, k, kpar, PITCH, [r, 0.15], 0),
    }


def mirror_zero(name, kpar, r):
    """Orders whose sum vanishes: the mirror through the shift's plane maps the
    lattice to itself at 2 r in {0, +-a}, multiplies the Bloch factor by
    (-1)^(2 r / a) at the zone edge, and a wave by (-1)^(l + m) (spherical) or
    (-1)^m (cylindrical, on the line only)."""
    if kpar not in (0.0, math.pi / PITCH, -math.pi / PITCH) or 2 * r not in (0.0, PITCH):
        return np.zeros(len(ORDERS), bool)
    flip = (kpar != 0.0) and (2 * r == PITCH)
    parity = {"lsumsw1d": ORDERS, "lsumcw1d": ORDERS, "lsumsw1d_shift": ORDERS + ORDERS // 3,
              "lsumcw1d_shift": None}[name]
    if parity is None:  # off the line: no mirror of a cylindrical wave
        return np.zeros(len(ORDERS), bool)
    return (parity + flip) % 2 == 1


def sample_wavenumbers(seed, count):
    """k a from 0.1 to 20, seeded, away from the diffraction thresholds k a = n pi
    (where the sums vary fast with kpar)."""
    ka = np.concatenate([[0.1, 20.0], np.random.default_rng(seed).uniform(0.1, 20.0, count)])
    return ka[np.abs(ka / np.pi - np.round(ka / np.pi)) > 0.02] / PITCH


def test_reproducers():
    assert native.lsumsw1d(9, 0.3, np.pi, 1.0, 0.0, 0.0) == 0
    near = native.lsumsw1d(9, 0.3, 0.3 * np.cos(np.pi / 2), 1.0, 0.0, 0.0)
    assert abs(near) <= 1e-12 * abs(native.lsumsw1d(9, 0.3, 0.1, 1.0, 0.0, 0.0))
    values = native.lsumcw1d(np.arange(21.0), 0.3, np.pi, 1.0, 0.0, 0.0)
    assert np.all(values[1::2] == 0) and np.all(values[::2] != 0)
    # The other refused cases: a half-pitch shift (the even degrees vanish), k a = 1, kpar = 1e-12.
    assert np.all(native.lsumsw1d(np.arange(21), 0.3, np.pi, 1.0, 0.5, 0.0)[::2] == 0)
    assert np.all(native.lsumsw1d(np.arange(21), 1.0, np.pi, 1.0, 0.0, 0.0)[1::2] == 0)
    for f in (native.lsumsw1d, native.lsumcw1d):
        assert np.all(np.isfinite(f(np.arange(21), 0.3, 1e-12, 1.0, 0.0, 0.0)))


@pytest.mark.parametrize("lossy", [False, True], ids=["real", "absorbing"])
def test_sweep_is_never_refused_and_continuous(lossy):
    """At every sampled k a, shift and order no sum is refused, the mirror-odd
    ones are exactly zero, and the values around each special point agree to
    well below the size of the sum at a neighbouring kpar: 1e-9 for steps of
    at most 1e-12, 1e-6 for the step of 3e-9 below the zone edge."""
    for k in sample_wavenumbers(64 + lossy, 12) + 0.05j * lossy:
        for r in (0.0, PITCH / 4, PITCH / 2):
            for group, neighbour, tolerance in zip(special_kpars(k), (0.05, math.pi / PITCH - 0.05), (1e-9, 1e-6)):
                at = [sums(k, kpar, r) for kpar in group]
                scale = {name: np.maximum(np.abs(v), 1) for name, v in sums(k, neighbour, r).items()}
                for name in at[0]:
                    for kpar, values in zip(group, at):
                        assert np.all(values[name][mirror_zero(name, kpar, r)] == 0), (name, k, kpar, r)
                    for values in at[1:]:
                        gap = np.abs(values[name] - at[0][name]) / scale[name]
                        assert gap.max() <= tolerance, (name, k, group, r, gap.max())


def direct_spherical(l, m, k, kpar, r, count):
    """sum_R h_l(k |r + R|) Y_lm(-(r + R)) e^(i kpar R) over |R| <= count a on
    the z axis, and the sum of the terms' moduli."""
    j = np.arange(-count, count + 1)
    v = np.stack([np.full(j.shape, -r[0]), np.full(j.shape, -r[1]), -(r[2] + j * PITCH)], axis=1)
    rho = np.linalg.norm(v, axis=1)
    keep = rho > 0
    v, rho, j = v[keep], rho[keep], j[keep]
    theta = np.arctan2(np.hypot(v[:, 0], v[:, 1]), v[:, 2])  # arccos(z / rho) loses digits near the axis
    y = sph_harm_y(l, m, theta, np.arctan2(v[:, 1], v[:, 0]))
    if (l + m) % 2:
        y[v[:, 2] == 0] = 0  # P_l^m(0) = 0, which SciPy leaves as rounding at theta = fl(pi/2)
    terms = spherical_h1(l, k * rho) * y * np.exp(1j * kpar * j * PITCH)
    return terms.sum(), np.abs(terms).sum()


def direct_cylindrical(m, k, kpar, r, count):
    """sum_R H_m(k |r + R|) e^(i m phi) e^(i kpar R) on the x axis, and the sum of the terms' moduli."""
    j = np.arange(-count, count + 1)
    vx, vy = -(r[0] + j * PITCH), np.full(j.shape, -r[1])
    rho = np.hypot(vx, vy)
    keep = rho > 0
    vx, vy, rho, j = vx[keep], vy[keep], rho[keep], j[keep]
    terms = hankel1(m, k * rho) * np.exp(1j * m * np.arctan2(vy, vx)) * np.exp(1j * kpar * j * PITCH)
    return terms.sum(), np.abs(terms).sum()


@pytest.mark.parametrize("ka", [0.1, 0.7, 3.3, 12.5, 20.0])
def test_absorbing_sums_against_a_direct_sum(ka):
    """Im k = 0.05: the images beyond 905 pitches weigh below e^-45. The error
    is measured against the sum of the terms' moduli, the size that rounding
    of the terms leaves: the sum itself vanishes at the special points."""
    k = ka / PITCH + 0.05j
    count = 905
    orders = [0, 1, 9, 12, 20]
    for kpar in sum(special_kpars(k), ()):
        for r in (0.0, PITCH / 4, PITCH / 2):
            got = sums(k, kpar, r)
            for l in orders:
                checks = [
                    (got["lsumsw1d"][l], direct_spherical(l, 0, k, kpar, (0, 0, r), count)),
                    (got["lsumcw1d"][l], direct_cylindrical(l, k, kpar, (r, 0), count)),
                    (got["lsumsw1d_shift"][l], direct_spherical(l, l // 3, k, kpar, (0.2, -0.1, r), count)),
                    (got["lsumcw1d_shift"][l], direct_cylindrical(-l, k, kpar, (r, 0.15), count)),
                ]
                for name, (value, (reference, size)) in zip(got, checks):
                    assert abs(value - reference) <= 1e-10 * size, (name, ka, kpar, r, l, value, reference, size)


def test_threads_are_bit_identical():
    k = np.array([0.3, 1.7, 6.1 + 0.05j, 13.9])[:, None, None]
    kpar = np.array([0.0, np.pi, 1e-12, np.pi * (1 - 1e-9)])[:, None]
    results = []
    for count in (1, 8):
        with threads(count):
            results.append([native.lsumsw1d(ORDERS, k, kpar, PITCH, 0.5, 0),
                            native.lsumcw1d(ORDERS, k, kpar, PITCH, 0.0, 0),
                            native.lsumsw1d_shift(ORDERS, ORDERS // 2, k, kpar, PITCH, [0.1, 0.2, 0.5], 0)])
    for one, eight in zip(*results):
        assert np.array_equal(one, eight)


def line_record(spherical, mode, k, kpar, pitch, r):
    return native.lattice_sum_record(spherical, 1, [mode], np.array([k], complex), np.array([[kpar]]),
                                     np.array([[[pitch]]]), np.array([r], float), np.array([0j]), 0, [], (),
                                     [(), (1,), (1, 1), (len(r),), ()])


@pytest.mark.parametrize("spherical, mode, r", [
    (True, (9, 0), [0.0, 0.0, 0.0]),
    (True, (10, 0), [0.0, 0.0, 0.5]),
    (True, (7, 2), [0.2, -0.1, 0.0]),
    (True, (12, 3), [0.1, 0.05, 0.5]),
    (False, (0, 9), [0.0, 0.0]),
    (False, (0, 12), [0.5, 0.0]),
    (False, (0, -7), [0.25, 0.1]),
])
def test_derivatives_at_the_special_points(spherical, mode, r):
    """The pushforward along k, kpar, the pitch and the shift (none at a lattice
    point, where the sum is not smooth in it) against central differences. At a
    mirror zero the value and d/dk are exactly zero."""
    rng = np.random.default_rng(abs(mode[1]))
    for k in (0.3, 2.5, 2.5 + 0.05j, 7.0):
        for kpar in sum(special_kpars(k), ()):
            value, ctx = line_record(spherical, mode, k, kpar, PITCH, r)
            dk, dkpar, dpitch = rng.standard_normal(3)
            dr = rng.standard_normal(len(r)) * any(r)
            pushed = complex(ctx.pushforward(np.array(dk + 0j), np.array([dkpar]), np.array([[dpitch]]), dr,
                                             np.array(0j)))
            h = 1e-6

            def moved(s):
                return complex(line_record(spherical, mode, k + s * h * dk, kpar + s * h * dkpar,
                                           PITCH + s * h * dpitch, np.array(r) + s * h * dr)[0])

            fd = (moved(1) - moved(-1)) / (2 * h)
            assert abs(pushed - fd) <= 1e-6 * max(abs(fd), abs(complex(value)), 1), (k, kpar, pushed, fd)
            if kpar in (0.0, math.pi / PITCH, -math.pi / PITCH) and complex(value) == 0:
                along_k = complex(ctx.pushforward(np.array(1 + 0j), np.zeros(1), np.zeros((1, 1)), np.zeros(len(r)),
                                                  np.array(0j)))
                assert along_k == 0


@pytest.mark.parametrize("kpar", [1e-12, math.pi / PITCH * (1 - 1e-9)])
def test_explicit_splits_near_the_special_points_are_accurate_or_refused(kpar):
    """Explicit splits keep the loss bound of max(|S|, 1): a value within 1e-3
    of it, or one of the split errors."""
    k = 2.3 + 0.05j
    auto = math.sqrt(2 * math.pi) / (abs(k) * PITCH)
    for l in (9, 12):
        for r in (0.0, PITCH / 2):
            cases = [(lambda eta: native.lsumsw1d(l, k, kpar, PITCH, r, eta),
                      direct_spherical(l, 0, k, kpar, (0, 0, r), 905)[0]),
                     (lambda eta: native.lsumcw1d(l, k, kpar, PITCH, r, eta),
                      direct_cylindrical(l, k, kpar, (r, 0), 905)[0])]
            for call, reference in cases:
                for factor in (0.5, 2.0, 10.0, 30.0):
                    try:
                        value = call(factor * auto)
                    except ValueError as e:
                        assert str(e) in SPLIT_ERRORS or str(e).startswith("Ewald split too small"), str(e)
                        continue
                    assert abs(value - reference) <= 1e-3 * max(abs(reference), 1), (l, r, factor, value, reference)


def test_chain_and_grating_workflows():
    """A chain of spheres (eps = 12, radius 0.4 a) and a grating of such
    cylinders, lmax 8, over 50 frequencies at normal incidence (reached as
    k cos(pi/2)) and at the zone edge: every lattice expansion is computed, and
    each equals the one at kpar = 0 or pi (1 - 1e-9) / a to the rounding of its
    terms or to its first-order change."""
    lmax, radius, eps = 8, 0.4 * PITCH, 12.0
    spheres = [(0, l, m, p) for l in range(1, lmax + 1) for m in range(-l, l + 1) for p in (1, 0)]
    cylinders = [(0, 0.0, m, p) for m in range(-lmax, lmax + 1) for p in (1, 0)]
    origin = [(0.0, 0.0, 0.0)]
    materials = (np.array([radius]), np.array([eps, 1], complex), np.ones(2, complex), np.zeros(2, complex))
    for index, k in enumerate(np.linspace(0.2, 3.0, 50) / PITCH):
        for kpar, neighbour in ((k * math.cos(math.pi / 2), 0.0), (math.pi / PITCH, math.pi / PITCH * (1 - 1e-9))):
            chain = [native.lattice_expansion(spheres, spheres, origin, origin, (k, k), True, [q], [[PITCH]], 0)[0]
                     for q in (kpar, neighbour)]
            grating = [native.cylindrical_lattice_expansion(cylinders, cylinders, origin, origin, (k, k), [q],
                                                            [[PITCH]], 0)[0] for q in (kpar, neighbour)]
            for coupling, near in (chain, grating):
                assert np.abs(coupling - near).max() <= 1e-8 * np.abs(coupling).max(), (k, kpar)
            if index % 5 == 0:  # the chain's response to its own field
                t, _ = native.sphere(lmax, k, *materials)
                response, _ = native.solve(np.eye(len(spheres)) - t @ chain[0], t)
                assert np.all(np.isfinite(response))
                tc, _ = native.cylinder(np.array([0.0]), lmax, k, *materials)
                response, _ = native.solve(np.eye(len(cylinders)) - tc @ grating[0], tc)
                assert np.all(np.isfinite(response))
