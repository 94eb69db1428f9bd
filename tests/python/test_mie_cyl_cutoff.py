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

A near-lossless core or shell at kz = Re k (eps = a^2 + i e, a short binary
a) keeps only k_rho^2 = i k0^2 e, |x| down to 1e-160: the rows of its columns
fall x^2 below their values, out of the double range at |x| ~ 1e-125 for
|m| = 2, and the blocks were off by up to O(1), or refused as singular or
with a radial overflow.
"""
import os

import numpy as np
import pytest

import quorixfast._native as native
from record_checks import check_linear_maps, expect_error, expect_state_errors, threads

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


def lossless_cylinder(d, i):
    """(kz, m, k0, radii, epsilon, mu, kappa) of near-lossless row i."""
    radii = d["lossless_radii"][i]
    radii = radii[~np.isnan(radii)]
    n = len(radii) + 1
    return (float(d["lossless_kz"][i]), int(d["lossless_m"][i]), float(d["lossless_k0"][i]), radii,
            d["lossless_epsilon"][i][:n], np.ones(n, complex), d["lossless_kappa"][i][:n])


def lossless_row(d, name, m, loss):
    """The row of cylinder `name`, order m, whose layer at its cutoff has Im eps = loss."""
    rows = [i for i in range(len(d["lossless_m"])) if d["lossless_name"][i] == name and d["lossless_m"][i] == m
            and np.any(d["lossless_epsilon"][i].imag == loss)]
    return rows[0]


def test_near_lossless_layers_against_the_all_interface_solve(reference):
    d = reference
    # an independent 431-digit solve of the cylinder of one radius at Im eps = 1e-250
    # (the order of the face: T00, T01, T10, T11)
    for m, block in ((2, [-0.012218465718777967j, -0.04135444970388958j, -0.04135444970388958j,
                          -0.21071982429744796j]),
                     (3, [0.0004773522942551015j, 0.001905711301031829j, 0.001905711301031829j,
                          0.009624766539207881j])):
        truth = d["lossless_truth"][lossless_row(d, "one radius", m, 1e-250)]
        assert np.max(np.abs(truth.ravel() - block)) < 1e-15 * np.max(np.abs(block))
    for i in range(len(d["lossless_m"])):
        block, _ = native.mie_cyl(*lossless_cylinder(d, i))
        truth = d["lossless_truth"][i]
        # before (one radius, Im eps = 1e-250): 0.98 (m = 2), 0.99 (m = 3), "singular linear
        # system" (m = 4); shells refused with a radial overflow; seeded cylinders up to 0.99
        # off. The shell of m = 1 keeps 2e-12 (H1_1's log terms), as at 1e-100.
        err = np.max(np.abs(block - truth)) / np.max(np.abs(truth))
        assert err < 1e-11, (i, str(d["lossless_name"][i]), int(d["lossless_m"][i]), err)


@pytest.mark.parametrize("name, layer", [("shell", 1), ("core", 0), ("chiral shell", 1)])
def test_the_small_loss_limit(reference, name, layer):
    # At kz = Re k the block is analytic in k_rho^2 = i k0^2 Im eps: losses from 1e-60 (|x| ~ 1e-30,
    # plain scales) to 1e-300 (|x| ~ 1e-150) give one block, every order (a shell of |m| = 1
    # within 2e-12 at any of them, H1_1's log terms).
    d = reference
    g = geometry(d, name)
    radii, eps0, mu, kappa = cylinder_of(d, g)
    kz = float(d["cutoff"][g])
    for m in range(-4, 9):
        blocks = []
        for loss in (1e-60, 1e-150, 1e-250, 1e-300):
            eps = eps0.copy()
            eps[layer] += 1j * loss
            blocks.append(native.mie_cyl(kz, m, 1.0, radii, eps, mu, kappa)[0])
        scale = np.max(np.abs(blocks[0]))
        assert all(np.max(np.abs(b - blocks[0])) < 1e-11 * scale for b in blocks[1:]), m


# Where the columns cannot be held in range the block, or its derivatives alone, refuse
# (before: values off by up to O(1) or a radial overflow). A shell's cancelling column
# is lost against the other columns' rows once they span more than 2^1030 (Im eps below
# about 1e-308 here); m = 0 has no cancelling column and keeps its block and derivatives;
# a core keeps its block as long as its dominant rows can be formed, its derivatives
# while its rows span no more than 2^1030.
@pytest.mark.parametrize("radii, eps, m, block_holds, derivatives_hold", [
    ([0.6, 1.0], [9, 2.25 + 1e-306j, 4.84], 1, True, True),
    ([0.6, 1.0], [9, 2.25 + 1e-310j, 4.84], 1, False, False),
    ([0.6, 1.0], [9, 2.25 + 1e-315j, 4.84], 3, False, False),
    ([0.6, 1.0], [9, 2.25 + 1e-315j, 4.84], 0, True, True),
    ([1.0], [2.25 + 1e-306j, 1], 2, True, True),
    ([1.0], [2.25 + 1e-320j, 1], 2, True, False),
    ([1e-8], [2.25 + 1e-310j, 1], 2, False, False),
])
def test_columns_too_close_to_the_cutoff(radii, eps, m, block_holds, derivatives_hold):
    radii, eps = np.array(radii), np.array(eps, complex)
    args = (1.5, m, 1.0, radii, eps, np.ones_like(eps), np.zeros_like(eps))
    if not block_holds:
        expect_error(lambda: native.mie_cyl(*args), ValueError, CUTOFF)
        return
    block, ctx = native.mie_cyl(*args)
    assert np.all(np.isfinite(block))
    zero = np.zeros_like(eps)
    tangent = (1.0, 0.0, np.zeros_like(radii), zero, zero, zero)
    if derivatives_hold:
        ctx.pushforward(*tangent)
        ctx.pullback(np.ones((2, 2), complex))
    else:
        expect_error(lambda: ctx.pushforward(*tangent), ValueError, CUTOFF)
        expect_error(lambda: ctx.pullback(np.ones((2, 2), complex)), ValueError, CUTOFF)
        back = native.MieCylContext._from_state(ctx._state())
        expect_error(lambda: back.pushforward(*tangent), ValueError, CUTOFF)


# One radius (the cancelling column lifted, and the other's E_z: dropped, the derivatives
# were 0.25 off at m = 2), shells (H1_1's log form; both kinds lifted), a chiral shell and
# seeded cylinders of up to three layers.
@pytest.mark.parametrize("name, m, loss", [
    ("one radius", 2, 1e-250), ("one radius", 3, 1e-250), ("one radius", -3, 1e-250), ("one radius", 4, 1e-200),
    ("shell", 1, 1e-250), ("shell", 3, 3e-296), ("chiral shell", 2, 1e-250), ("core", 3, 1e-250),
    ("seeded", 2, 8e-214), ("seeded", 3, 3e-296), ("seeded", -2, 8e-214),
])
def test_derivatives_of_near_lossless_layers(reference, name, m, loss):
    d = reference
    kz, m, k0, radii, eps, mu, kappa = lossless_cylinder(d, lossless_row(d, name, m, loss))
    block, ctx = native.mie_cyl(kz, m, k0, radii, eps, mu, kappa)
    t, cot = tangents(np.random.default_rng(abs(m) + len(radii)), len(radii))

    def value(s):
        return native.mie_cyl(kz + s * t[0], m, k0 + s * t[1], radii + s * t[2], eps + s * t[3], mu + s * t[4],
                              kappa + s * t[5])[0]

    check_linear_maps(ctx, value, t, cot, 1e-8, h=1e-5)
    expect_state_errors(native.MieCylContext, ctx._state(), "invalid cylindrical Mie derivative state")


def test_cylinder_t_matrix_of_a_near_lossless_core(reference):
    d = reference
    kz, _, k0, radii, eps, mu, kappa = lossless_cylinder(d, lossless_row(d, "one radius", 2, 1e-250))
    kzs = np.array([kz, 0.3, -kz])
    with threads(1):
        t1, ctx1 = native.cylinder(kzs, 4, k0, radii, eps, mu, kappa)
    with threads(8):
        t8, ctx8 = native.cylinder(kzs, 4, k0, radii, eps, mu, kappa)
    assert np.array_equal(t1, t8)
    zero = np.zeros_like(eps)
    tangent = (np.array([1.0, 0.0, 0.5]), 0.0, np.zeros(1), zero + 1, zero, zero)
    pushed = ctx8.pushforward(*tangent)
    assert np.array_equal(pushed, ctx1.pushforward(*tangent))
    for m in range(-4, 5):
        k = 2 * (m + 4)
        block, mctx = native.mie_cyl(kz, m, k0, radii, eps, mu, kappa)
        assert np.array_equal(t8[k:k + 2, k:k + 2], block[::-1, ::-1])  # polarisation 1 first
        row = [i for i in range(len(d["lossless_m"])) if d["lossless_name"][i] == "one radius"
               and d["lossless_m"][i] == m and d["lossless_epsilon"][i][0].imag == 1e-250]
        if row:
            truth = d["lossless_truth"][row[0]]
            assert np.max(np.abs(block - truth)) < 1e-12 * np.max(np.abs(truth)), m
        own = mctx.pushforward(1.0, 0.0, np.zeros(1), zero + 1, zero, zero)
        assert np.array_equal(pushed[k:k + 2, k:k + 2], own[::-1, ::-1])
