"""Cylinder Mie blocks next to the cutoff of a core or shell, kz -> +-k of the
layer: values against an mpmath solve of all interfaces at once
(tests/data/mie_cyl_cutoff_reference.npz, scripts/mie/make_cutoff_reference.py),
the refusal at the cutoff itself, derivatives and the cylinder T-matrix.

E_phi of the regular wave of one helicity is a difference of two terms that
agree to O(k_rho^2) there, and the blocks of |m| >= 1 lost about 1e-16/|1 - kz/k|
of their largest entry (up to 4.3 one ulp away) with nothing to show for it;
their derivatives lost as much again from the columns' rescaling with k_rho,
and next to the embedding's own cutoff the rounding of k^2 - kz^2 moved every
block by as much.
"""
import os

import numpy as np
import pytest

import quorixfast._native as native
from record_checks import check_linear_maps, expect_error, expect_state_errors

REFERENCE = os.path.join(os.path.dirname(__file__), "..", "data", "mie_cyl_cutoff_reference.npz")
CUTOFF = "cylindrical cutoff k_rho=0 is not supported"


@pytest.fixture(scope="module")
def reference():
    return np.load(REFERENCE)


def cylinder_of(d, g):
    """(radii, epsilon, mu, kappa) of geometry g."""
    return d["radii"], d["epsilon"][g], d["mu"][g], d["kappa"][g]


def geometry(d, name):
    return int(np.flatnonzero(d["names"] == name)[0])


def next_to(kc, distance, side=-1):
    return float(np.nextafter(kc, side * np.inf)) if distance == "ulp" else kc * (1 + side * distance)


def test_blocks_against_the_all_interface_solve(reference):
    d = reference
    assert d["truth_check"] < 1e-25
    worst = {}
    for g, m, kz, truth in zip(d["geometry"], d["m"], d["kz"], d["truth"]):
        block, _ = native.mie_cyl(float(kz), int(m), float(d["k0"]), *cylinder_of(d, g))
        err = np.max(np.abs(block - truth)) / np.max(np.abs(truth))
        name = str(d["names"][g])
        worst[name] = max(worst.get(name, 0.0), err)
    # before: 2.4 (shell, m = 1, one ulp below), 0.39 (core), 1.1 (chiral shell, m = 3),
    # 0.65 (the embedding medium, m = 0 too), 0.96 or "singular linear system" with
    # k_rho ~ 1e-100 (1 + i) in a lossy shell
    assert max(worst.values()) < 1e-12, worst


def test_the_issue_reproducer_and_its_neighbours(reference):
    d = reference
    radii, eps, mu, kappa = cylinder_of(d, geometry(d, "shell"))
    for distance, side in [("ulp", -1), ("ulp", 1), (1e-12, -1), (1e-9, -1), (1e-6, -1)]:
        kz = next_to(1.5, distance, side)
        row = np.flatnonzero((d["kz"] == kz) & (d["m"] == 1) & (d["geometry"] == geometry(d, "shell")))[0]
        block, _ = native.mie_cyl(kz, 1, 1.0, radii, eps, mu, kappa)
        assert np.max(np.abs(block - d["truth"][row])) < 1e-12 * np.max(np.abs(d["truth"][row])), (distance, side)


@pytest.mark.parametrize("name, kz", [("shell", 1.5), ("shell", -1.5), ("core", 1.5), ("chiral shell", 1.4),
                                      ("chiral core", -1.4), ("embedding", 1.5)])
def test_the_cutoff_itself_is_refused(reference, name, kz):
    radii, eps, mu, kappa = cylinder_of(reference, geometry(reference, name))
    for m in (0, 1, 3):
        expect_error(lambda: native.mie_cyl(kz, m, 1.0, radii, eps, mu, kappa), ValueError, CUTOFF)
    expect_error(lambda: native.cylinder(np.array([0.3, kz]), 2, 1.0, radii, eps, mu, kappa), ValueError, CUTOFF)


def tangents(rng, b):
    """Tangents of (kz, k0, radii, eps, mu, kappa), the embedding's material
    real (a complex one would make it gain on one side), and a cotangent."""
    c = lambda n: rng.standard_normal(n) + 1j * rng.standard_normal(n)  # noqa: E731
    eps, mu, kappa = c(b + 1), 0.1 * c(b + 1), 0.05 * c(b + 1)
    eps[-1], mu[-1], kappa[-1] = eps[-1].real, 0, 0
    return (0.7, 0.2, 0.1 * rng.standard_normal(b), eps, mu, kappa), c(4).reshape(2, 2)


# Each side of each kind of column: one ulp from the cutoff the pushforward was
# off by up to 20 times the derivative, 1e-4 at 1e-12 and 1e-7 at 1e-9.
@pytest.mark.parametrize("name, m, distance, side", [
    ("shell", 1, "ulp", -1), ("shell", -1, "ulp", 1), ("shell", 3, 1e-12, 1), ("shell", 0, 1e-9, -1),
    ("core", 1, "ulp", 1), ("core", -3, 1e-12, -1),
    ("chiral shell", -1, "ulp", -1), ("chiral shell", 8, 1e-9, 1),
    ("chiral core", 2, "ulp", -1), ("lossy shell 1e-300", 1, 0.0, 1),
])
def test_derivatives_next_to_the_cutoff(reference, name, m, distance, side):
    d = reference
    g = geometry(d, name)
    radii, eps, mu, kappa = cylinder_of(d, g)
    kz = next_to(float(d["cutoff"][g]), distance, side)
    for sign in (1, -1):
        block, ctx = native.mie_cyl(sign * kz, m, 1.0, radii, eps, mu, kappa)
        t, cot = tangents(np.random.default_rng(abs(m) + g), len(radii))

        def value(s):
            return native.mie_cyl(sign * kz + s * t[0], m, 1.0 + s * t[1], radii + s * t[2], eps + s * t[3],
                                  mu + s * t[4], kappa + s * t[5])[0]

        check_linear_maps(ctx, value, t, cot, 1e-8, h=1e-5)
        expect_state_errors(native.MieCylContext, ctx._state(), "invalid cylindrical Mie derivative state")


def test_cylinder_t_matrix_takes_the_blocks(reference):
    d = reference
    g = geometry(d, "chiral shell")
    radii, eps, mu, kappa = cylinder_of(d, g)
    kzs = np.array([next_to(1.4, "ulp", -1), next_to(1.4, 1e-12, 1), 0.3])
    t, ctx = native.cylinder(kzs, 3, 1.0, radii, eps, mu, kappa)
    for i, kz in enumerate(kzs):
        for m in range(-3, 4):
            k = 2 * (7 * i + m + 3)
            block, mctx = native.mie_cyl(float(kz), m, 1.0, radii, eps, mu, kappa)
            assert np.array_equal(t[k:k + 2, k:k + 2], block[::-1, ::-1])  # polarisation 1 first
            row = np.flatnonzero((d["geometry"] == g) & (d["kz"] == kz) & (d["m"] == m))
            if row.size:
                truth = d["truth"][row[0]]
                assert np.max(np.abs(block - truth)) < 1e-12 * np.max(np.abs(truth)), (kz, m)
    # the kz tangent of the T-matrix is the blocks' own
    zero = np.zeros(3, complex)
    pushed = ctx.pushforward(np.array([1.0, 0.0, 0.0]), 0.0, np.zeros(2), zero, zero, zero)
    for m in (-1, 1):
        k = 2 * (m + 3)
        _, mctx = native.mie_cyl(float(kzs[0]), m, 1.0, radii, eps, mu, kappa)
        assert np.array_equal(pushed[k:k + 2, k:k + 2], mctx.pushforward(1.0, 0.0, np.zeros(2), zero, zero, zero)[::-1, ::-1])
    back = native.CylinderContext._from_state(ctx._state())
    assert np.array_equal(back.pushforward(np.array([1.0, 0.0, 0.0]), 0.0, np.zeros(2), zero, zero, zero), pushed)
