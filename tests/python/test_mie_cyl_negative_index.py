"""Cylinders where a helicity wavenumber k = k0 (n -+ kappa) of a layer or of
the embedding medium has Re k < 0 (negative-index media, passive magnetic
metals, strongly chiral media with |Re kappa| > Re n): the transverse
wavenumber k_rho = +-sqrt(k^2 - kz^2) outside the core has Im k_rho >= 0, so
that the outgoing wave decays in an absorbing embedding, and the block is
continuous in the materials."""
import os

import numpy as np
import pytest

import quorixfast._native as native
from record_checks import check_linear_maps, threads

REFERENCE = os.path.join(os.path.dirname(__file__), "..", "data", "mie_cyl_negative_reference.npz")


def arrays(*values):
    return np.array(values, dtype=complex)


def case(d, g):
    b = d["interfaces"][g]
    return d["sizes"][g, :b], d["epsilon"][g, :b + 1], d["mu"][g, :b + 1], d["kappa"][g, :b + 1]


def test_against_mpmath():
    # glass cores in negative-index, magnetic-metal and strongly chiral
    # embeddings and shells, then seeded layers at evanescent kz; before, the
    # embeddings were off by O(1) (1.8, 8356 and 0.72 for the first three at
    # kz = 0, m = 0), the chiral shell by 1e-2, and the magnetic-metal
    # shells were refused as a "singular linear system"
    d = np.load(REFERENCE)
    assert d["truth_check"] < 1e-20
    worst = 0.0
    for g, order, kz, k0, truth in zip(d["geometry"], d["m"], d["kz"], d["k0"], d["truth"]):
        block = native.mie_cyl(float(kz), int(order), float(k0), *case(d, g))[0]
        worst = max(worst, np.max(np.abs(block - truth)) / np.max(np.abs(truth)))
    assert worst < 1e-12


def glass_core_in(eps, mu, kappa):
    return np.array([1.0]), arrays(4, eps), arrays(1, mu), arrays(0, kappa)


def chiral_shell(kappa, eps=2.25, mu=1.0):
    """A glass core in a chiral shell, in vacuum."""
    return np.array([16.8, 19.5]), arrays(2.25, eps, 1), arrays(1, mu, 1), arrays(0, kappa, 0)


STEP = 1e-6


@pytest.mark.parametrize("cylinder, kz", [
    (lambda s: glass_core_in(np.exp(1j * (np.pi / 2 + s)), np.exp(1j * (np.pi / 2 + s)), 0), 0.0),
    (lambda s: glass_core_in(np.exp(1j * (np.pi / 2 + s)), np.exp(1j * (np.pi / 2 + s)), 0), 0.6),
    (lambda s: chiral_shell(1.5 + s), 0.5),
    (lambda s: chiral_shell(1.5 + s), 0.95),
], ids=["host eps = mu = e^(i phi), kz = 0", "host, oblique", "shell kappa, kz = 0.5", "shell kappa, kz = 0.95"])
def test_continuous_across_re_k_zero(cylinder, kz):
    # the host's block jumped by 2.5 (its size 2.9), the shell's by up to 0.4
    for order in (0, 1, 3, 8):
        below, above = (native.mie_cyl(kz, order, 1.0, *cylinder(s))[0] for s in (-STEP, STEP))
        assert np.max(np.abs(above - below)) < 100 * STEP * max(np.max(np.abs(below)), 0.1), order


@pytest.mark.parametrize("kappa, eps, mu, lossless", [
    (1.6, 2.25, 1.0, True),
    (-1.7, 2.25, 1.0, True),
    (0.0, -1.5, -1.2, True),
    (1.6, 2.25 + 0.02j, 1.0, False),
    (-1.7, 2.25 + 0.1j, 1.0, False),
    (0.0, -1.5 + 0.05j, -1.2 + 0.05j, False),
    (0.0, -10 + 1j, 2 + 1j, False),
])
def test_shells_conserve_or_absorb_energy(kappa, eps, mu, lossless):
    # S = I + 2T of a glass core in the shell, in vacuum, at propagating kz:
    # unitary for a lossless shell, a contraction for a lossy one. The
    # strongly chiral shells gained energy (singular values up to 1.11), the
    # magnetic metal was refused
    for kz in (0.0, 0.5, 0.95):
        for order in range(-6, 7):
            s = np.eye(2) + 2 * native.mie_cyl(kz, order, 1.0, *chiral_shell(kappa, eps, mu))[0]
            if lossless:
                assert np.max(np.abs(s.conj().T @ s - np.eye(2))) < 1e-13, (kz, order)
            else:
                assert np.linalg.norm(s, 2) < 1 + 1e-13, (kz, order)


@pytest.mark.parametrize("kz, order, cylinder", [
    (0.5, 1, glass_core_in(-1 + 0.01j, -1 + 0.01j, 0)),
    (1.5, -2, glass_core_in(2.25 + 0.02j, 1, 1.6)),
    (0.95, 3, chiral_shell(1.6)),
    (0.5, 0, (np.array([6.0, 7.0]), arrays(2.25, -10 + 1j, 1), arrays(1, 2 + 1j, 1), arrays(0, 0, 0))),
], ids=["negative-index host", "chiral host, evanescent", "chiral shell", "magnetic-metal shell"])
def test_derivatives_and_state(kz, order, cylinder):
    rng = np.random.default_rng(7 + order)
    radii = cylinder[0]
    c = lambda n: rng.standard_normal(n) + 1j * rng.standard_normal(n)  # noqa: E731
    t = (0.2, 0.01, 1e-3 * radii * rng.standard_normal(len(radii)), c(len(radii) + 1), 0.1 * c(len(radii) + 1),
         0.01 * c(len(radii) + 1))
    _, ctx = native.mie_cyl(kz, order, 1.0, *cylinder)

    def along(s):
        radii_s, eps, mu, kappa = cylinder
        return native.mie_cyl(kz + s * t[0], order, 1.0 + s * t[1], radii_s + s * t[2], eps + s * t[3],
                              mu + s * t[4], kappa + s * t[5])[0]

    check_linear_maps(ctx, along, t, c(4).reshape(2, 2), 1e-6)


def test_cylinder_t_matrix_takes_the_blocks():
    # a negative-index host and a strongly chiral shell at propagating and
    # evanescent kz, with the mirrored kz; equal for 1 and 8 threads
    radii, eps, mu, kappa = np.array([0.8, 2.0]), arrays(4, 2.25, -1.2 + 0.02j), arrays(1, 1, -1.2 + 0.02j), \
        arrays(0, 1.7, 0)
    kzs = np.array([0.5, -0.5, 1.6])
    with threads(1):
        t, ctx = native.cylinder(kzs, 3, 1.0, radii, eps, mu, kappa)
    with threads(8):
        t8, ctx8 = native.cylinder(kzs, 3, 1.0, radii, eps, mu, kappa)
    assert np.array_equal(t, t8) and np.array_equal(ctx._state(), ctx8._state())
    for i, kz in enumerate(kzs):
        for order in range(-3, 4):
            k = 2 * (7 * i + order + 3)
            own = (kz, order) if kz > 0 else (-kz, -order)  # -0.5 mirrors 0.5
            block = native.mie_cyl(*own, 1.0, radii, eps, mu, kappa)[0]
            assert np.array_equal(t[k:k + 2, k:k + 2], block[::-1, ::-1])
    back = native.CylinderContext._from_state(ctx._state())
    rng = np.random.default_rng(3)
    cot = rng.standard_normal(t.shape) + 1j * rng.standard_normal(t.shape)
    assert all(np.array_equal(np.asarray(x), np.asarray(y)) for x, y in zip(back.pullback(cot), ctx.pullback(cot)))


LOSSLESS_NIM_KS = (-1.2, -1.5)
CW_MODES = [(0, kz, m, pol) for kz in (0.3, -0.4) for m in range(-3, 4) for pol in (1, 0)]


@pytest.mark.parametrize("face", ["expansion, regular", "expansion, singular", "field, outgoing", "cylinder block"])
def test_lossless_negative_index_is_the_limit_of_a_small_loss(face):
    # An exactly real k < 0 takes the propagating k_rho with the sign of
    # Re k, the limit of k + i0; before, the waves of the cylindrical basis
    # jumped by their whole size there (the expansion by 0.9 of 0.85, the
    # singular one by 1.6e3 of 9.6e3)
    def value(ks):
        if face.startswith("expansion"):
            return native.cylindrical_expansion(CW_MODES, CW_MODES, [(0.7, -0.1, -0.3)], [(0.0, 0.0, 0.0)], ks,
                                                face.endswith("singular"))[0]
        if face.startswith("field"):
            c = np.linspace(0.5, 1.5, len(CW_MODES)) * np.exp(1j * np.arange(len(CW_MODES)))
            return native.cylindrical_field(CW_MODES, np.zeros((1, 3)), c, np.array([[0.9, -0.4, 1.3], [-1.7, 0.6, 0.2]]),
                                            ks, True, True)[0]
        n = ks[0]  # a glass core in a lossless medium of eps = mu = n
        return np.array([native.mie_cyl(0.3, m, 1.0, *glass_core_in(n, n, 0))[0] for m in (0, 1, 4)])

    exact = value(LOSSLESS_NIM_KS)
    lossy = value(tuple(k + 1e-12j for k in LOSSLESS_NIM_KS))
    assert np.max(np.abs(exact - lossy)) < 1e-9 * np.max(np.abs(exact))
    positive = value(tuple(-k for k in LOSSLESS_NIM_KS))
    assert np.max(np.abs(exact - positive)) > 1e-3 * np.max(np.abs(exact))
