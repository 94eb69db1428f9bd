"""EBCM Q matrices of axisymmetric surfaces: sphere T-matrices from Mie
blocks, spheroid unitarity and convergence, derivatives against central
differences and the dot-product identity, saved states and the face's errors."""
import os

import numpy as np
import pytest

import quorixfast._native as native
from record_checks import central_difference, expect_error, threads

INVALID = "require nonempty modes, finite matching surface samples, positive radii and polar angles in [0, pi]"
STATE = "invalid native derivative state"


def modes(lmax):
    return [(l, m, p) for l in range(1, lmax + 1) for m in range(-l, l + 1) for p in (1, 0)]


def nodes(n):
    x, w = np.polynomial.legendre.leggauss(n)
    return (x + 1) * np.pi / 2, w * np.pi / 2


def sphere_samples(n, radius):
    theta, w = nodes(n)
    return np.stack([theta, w, np.full(n, radius), np.zeros(n)], axis=1)


def spheroid_samples(n, a, c, area=True):
    theta, w = nodes(n)
    s, co = np.sin(theta), np.cos(theta)
    r = (s * s / a**2 + co * co / c**2) ** -0.5
    slope = -r**3 * s * co * (1 / a**2 - 1 / c**2)
    return np.stack([theta, w if area else w * r, r, slope], axis=1)


def wavenumbers(k0, eps, mu=1.0, kappa=0.0, eps_m=1.0, mu_m=1.0):
    n = np.sqrt(eps * mu + 0j)
    n_m = np.sqrt(eps_m * mu_m + 0j)
    ks = np.array([[k0 * (n - kappa), k0 * (n + kappa)], [k0 * n_m, k0 * n_m]], complex)
    return ks, (np.sqrt(mu / eps + 0j), np.sqrt(mu_m / eps_m + 0j))


def ebcm_t(samples, lmax, ks, zs, area=True):
    ms = modes(lmax)
    q_out, _ = native.ebcm_qmat(samples, ms, ms, ks, zs, True, area)
    q_reg, _ = native.ebcm_qmat(samples, ms, ms, ks, zs, False, area)
    return -np.linalg.solve(q_out, q_reg)


def mie_t(lmax, k0, radius, eps, mu, kappa, eps_m, mu_m):
    ms = modes(lmax)
    t = np.zeros((len(ms), len(ms)), complex)
    for l in range(1, lmax + 1):
        block, _ = native.mie(l, np.array([k0 * radius]), np.array([eps, eps_m], complex),
                              np.array([mu, mu_m], complex), np.array([kappa, 0], complex))
        for i, (li, mi, pi) in enumerate(ms):
            for j, (lj, mj, pj) in enumerate(ms):
                if li == lj == l and mi == mj:
                    t[i, j] = block[pi, pj]
    return t


@pytest.mark.parametrize("eps, mu, kappa, eps_m, mu_m", [
    (2.25 + 0.1j, 1.0, 0.0, 1.0, 1.0),   # lossy
    (4.0, 2.0, 0.0, 1.0, 1.0),           # magnetic
    (3.0, 1.0, 0.0, 1.7, 1.0),           # non-vacuum embedding
    (4.0, 1.0, 0.3, 1.0, 1.0),           # chiral
    (2.0 + 0.5j, 1.5, 0.2 + 0.01j, 1.3, 1.1),
])
def test_sphere_matches_mie_blocks(eps, mu, kappa, eps_m, mu_m):
    k0, radius, lmax = 1.1, 1.3, 4
    ks, zs = wavenumbers(k0, eps, mu, kappa, eps_m, mu_m)
    got = ebcm_t(sphere_samples(40, radius), lmax, ks, zs)
    want = mie_t(lmax, k0, radius, eps, mu, kappa, eps_m, mu_m)
    assert np.abs(got - want).max() <= 1e-12 * np.abs(want).max()
    t, _ = native.sphere(lmax, k0, np.array([radius]), np.array([eps, eps_m], complex),
                         np.array([mu, mu_m], complex), np.array([kappa, 0], complex))
    assert np.abs(got - t).max() <= 1e-12 * np.abs(t).max()


def test_spheroid_unitarity_convergence_and_structure():
    lmax, k = 8, 1.5
    ks, zs = wavenumbers(k, 2.0)
    t = ebcm_t(spheroid_samples(100, 1.0, 1.2), lmax, ks, zs)
    s = np.eye(len(t)) + 2 * t
    assert np.abs(s.conj().T @ s - np.eye(len(t))).max() < 5e-9  # EBCM conditioning at lmax 8
    # Twice the nodes leave T unchanged.
    t2 = ebcm_t(spheroid_samples(200, 1.0, 1.2), lmax, ks, zs)
    assert np.abs(t2 - t).max() < 1e-9 * np.abs(t).max()
    # Weights times r without the area factor give the same matrix.
    ms = modes(lmax)
    q1, _ = native.ebcm_qmat(spheroid_samples(30, 1.0, 1.2), ms, ms, ks, zs, True, True)
    q2, _ = native.ebcm_qmat(spheroid_samples(30, 1.0, 1.2, area=False), ms, ms, ks, zs, True, False)
    assert np.abs(q1 - q2).max() <= 1e-12 * np.abs(q1).max()
    assert q1.flags.f_contiguous and q1.shape == (len(ms), len(ms))
    m = np.array([mode[1] for mode in ms])
    assert np.all(q1[m[:, None] != m[None, :]] == 0)
    assert np.all(q1[m[:, None] == m[None, :]] != 0)


def test_spheroid_eigenvalues_match_miepy():
    """miepy's EBCM T (+a for a sphere, stored by scripts/ebcm_miepy_reference.py)."""
    d = np.load(os.path.join(os.path.dirname(__file__), "..", "data", "ebcm_miepy_spheroid.npz"))
    ks, zs = wavenumbers(float(d["k"]), float(d["eps"]))
    t = ebcm_t(spheroid_samples(int(d["nodes"]), float(d["a"]), float(d["c"])), int(d["lmax"]), ks, zs)
    ours = np.linalg.eigvals(t)
    ours = ours[np.argsort(-np.abs(ours))][:30]
    theirs = -d["eigenvalues"][:30]
    assert np.abs(ours - theirs).max() <= 1e-9 * np.abs(theirs).max()


def test_lossy_spheroid_is_passive():
    ks, zs = wavenumbers(1.5, 2.0 + 0.3j)
    t = ebcm_t(spheroid_samples(100, 1.0, 1.3), 6, ks, zs)
    s = np.eye(len(t)) + 2 * t
    assert np.linalg.eigvalsh(np.eye(len(t)) - s.conj().T @ s).min() > -1e-10


def test_mode_lists_and_factors():
    samples = spheroid_samples(12, 1.0, 1.4)
    ks, zs = wavenumbers(1.2, 2.5, kappa=0.1)
    dest = [(2, 1, 1), (1, 0, 0), (3, -2, 1), (2, 2, 0)]
    src = [(1, 0, 1), (2, 1, 0), (3, 1, 1), (4, -3, 0)]
    q, _ = native.ebcm_qmat(samples, dest, src, ks, zs, True, True)
    full, _ = native.ebcm_qmat(samples, modes(4), modes(4), ks, zs, True, True)
    index = {mode: i for i, mode in enumerate(modes(4))}
    np.testing.assert_array_equal(q, full[np.ix_([index[d] for d in dest], [index[s] for s in src])])
    # Rows without a source of their order and columns without a destination stay zero.
    assert np.all(q[2] == 0) and np.all(q[:, 3] == 0)
    # Swapping the impedance factors negates the pairs of mixed polarisations.
    swapped, _ = native.ebcm_qmat(samples, dest, src, ks, zs[::-1], True, True)
    p = np.array([d[2] for d in dest])[:, None] != np.array([s[2] for s in src])[None, :]
    np.testing.assert_allclose(swapped[p], -q[p], rtol=1e-14, atol=0)
    np.testing.assert_allclose(swapped[~p], q[~p], rtol=1e-14, atol=0)


def context(samples=None, singular=True, area=True, kappa=0.15):
    if samples is None:
        samples = spheroid_samples(9, 1.0, 1.3)
        samples[0, 0] = 0.0  # a sample on the axis contributes nothing
    ks, zs = wavenumbers(1.3, 2.2 + 0.2j, 1.1, kappa)
    dest, src = modes(3), modes(2)
    q, ctx = native.ebcm_qmat(samples, dest, src, ks, zs, singular, area)
    return samples, dest, src, ks, np.array(zs), singular, area, q, ctx


@pytest.mark.parametrize("singular, area", [(True, True), (False, False), (True, False)])
def test_pushforward_matches_central_differences(singular, area):
    samples, dest, src, ks, zs, _, _, _, ctx = context(singular=singular, area=area)
    n = len(samples)
    g = np.random.default_rng(3)
    dr, ds = g.standard_normal(n), g.standard_normal(n)
    dk = g.standard_normal((2, 2)) + 1j * g.standard_normal((2, 2))
    dz = g.standard_normal(2) + 1j * g.standard_normal(2)

    def q(t):
        s = samples.copy()
        s[:, 2] += t * dr
        s[:, 3] += t * ds
        return native.ebcm_qmat(s, dest, src, ks + t * dk, zs + t * dz, singular, area)[0]

    def q0(t):
        return q(t)

    expected = central_difference(q0, 0.0, 1.0, 1e-5)
    got = ctx.pushforward(dr, ds, dk, dz)
    assert got.flags.f_contiguous
    assert np.abs(got - expected).max() <= 1e-8 * np.abs(expected).max()
    # Each direction on its own, and zero tangents.
    zero = np.zeros(n)
    np.testing.assert_array_equal(ctx.pushforward(zero, zero, np.zeros((2, 2)), [0, 0]), 0)
    one = ctx.pushforward(zero, zero, dk, np.zeros(2))
    s2 = native.ebcm_qmat(samples, dest, src, ks + 1e-5 * dk, zs, singular, area)[0]
    s1 = native.ebcm_qmat(samples, dest, src, ks - 1e-5 * dk, zs, singular, area)[0]
    assert np.abs(one - (s2 - s1) / 2e-5).max() <= 1e-8 * np.abs(one).max()


def test_pullback_is_adjoint_and_ignores_axis_samples():
    samples, dest, src, ks, zs, _, _, _, ctx = context()
    n = len(samples)
    g = np.random.default_rng(8)
    dr, ds = g.standard_normal(n), g.standard_normal(n)
    dk = g.standard_normal((2, 2)) + 1j * g.standard_normal((2, 2))
    dz = g.standard_normal(2) + 1j * g.standard_normal(2)
    cot = g.standard_normal((len(dest), len(src))) + 1j * g.standard_normal((len(dest), len(src)))
    gr, gs, gk, gz = ctx.pullback(cot)
    assert gk.shape == (2, 2) and gz.shape == (2,) and gr.dtype == np.float64
    lhs = np.vdot(cot, ctx.pushforward(dr, ds, dk, dz)).real
    rhs = gr @ dr + gs @ ds + np.vdot(gk, dk).real + np.vdot(gz, dz).real
    assert abs(lhs - rhs) <= 1e-12 * abs(lhs)
    assert gr[0] == 0 and gs[0] == 0
    e0 = np.zeros(n)
    e0[0] = 1.0
    np.testing.assert_array_equal(ctx.pushforward(e0, e0, np.zeros((2, 2)), np.zeros(2)), 0)
    zero = ctx.pullback(np.zeros_like(cot))
    for part in zero:
        np.testing.assert_array_equal(part, 0)


def test_threads_give_identical_results():
    samples = spheroid_samples(64, 1.0, 1.3)
    ks, zs = wavenumbers(1.5, 2.25 + 0.1j, kappa=0.05)
    ms = modes(5)
    out = []
    for count in (1, 8):
        with threads(count):
            q, ctx = native.ebcm_qmat(samples, ms, ms, ks, zs, True, True)
            g = np.random.default_rng(1)
            cot = g.standard_normal(q.shape) + 1j * g.standard_normal(q.shape)
            d = ctx.pushforward(np.linspace(0, 1, 64), np.linspace(1, 2, 64), np.ones((2, 2)), [1j, 2])
            out.append((q, d, *ctx.pullback(cot)))
    for a, b in zip(*out):
        np.testing.assert_array_equal(a, b)


def test_state_round_trip_and_corruption():
    samples, dest, src, ks, zs, singular, area, q, ctx = context()
    state = ctx._state()
    assert state.dtype == np.uint8 and len(state) == native.EbcmQmatContext._state_spec(len(samples), len(dest), len(src))
    back = native.EbcmQmatContext._from_state(state)
    np.testing.assert_array_equal(back._state(), state)
    g = np.random.default_rng(2)
    cot = g.standard_normal(q.shape) + 1j * g.standard_normal(q.shape)
    for a, b in zip(ctx.pullback(cot), back.pullback(cot)):
        np.testing.assert_array_equal(a, b)
    t = (np.ones(len(samples)), np.ones(len(samples)), np.ones((2, 2)), np.ones(2))
    np.testing.assert_array_equal(ctx.pushforward(*t), back.pushforward(*t))

    one = sphere_samples(1, 1.0)
    _, small = native.ebcm_qmat(one, [(1, 0, 0)], [(1, 0, 1)], ks, zs, True, False)
    s = small._state()
    assert len(s) == 172 == native.EbcmQmatContext._state_spec(1, 1, 1)

    def edited(offset, value):
        b = s.copy()
        b[offset:offset + len(value)] = np.frombuffer(value, np.uint8)
        return b

    cases = [
        (s[:-1], STATE), (np.concatenate([s, np.zeros(1, np.uint8)]), STATE), (s[:23], STATE), (np.zeros(0, np.uint8), STATE),
        (edited(24, b"\x02"), STATE), (edited(25, b"\x02"), STATE),
        (edited(8, np.uint64(0).tobytes()), STATE),
        (edited(26, np.uint32(0).tobytes()), "invalid spherical mode"),    # degree 0
        (edited(43, b"\x02"), "invalid spherical mode"),                   # polarisation 2
        (edited(44 + 16, np.float64(-1.0).tobytes()), INVALID),             # radius
        (edited(44 + 8, np.float64(np.nan).tobytes()), INVALID),            # weight
    ]
    for bad, text in cases:
        expect_error(lambda: native.EbcmQmatContext._from_state(bad), ValueError, text)
    for counts in [(0, 1, 1), (1, 0, 1), (1, 1, 0), (2**62, 1, 1)]:
        expect_error(lambda: native.EbcmQmatContext._state_spec(*counts), ValueError, STATE)


def test_errors():
    samples = sphere_samples(4, 1.0)
    ks, zs = wavenumbers(1.0, 2.0)
    ms = [(1, 0, 0)]
    shape = "EBCM requires (N, 4) surface samples and (2, 2) wavenumbers"
    expect_error(lambda: native.ebcm_qmat(samples[:, :3], ms, ms, ks, zs, True, True), ValueError, shape)
    expect_error(lambda: native.ebcm_qmat(samples, ms, ms, ks[:, :1], zs, True, True), ValueError, shape)
    expect_error(lambda: native.ebcm_qmat(np.zeros((0, 4)), ms, ms, ks, zs, True, True), ValueError, INVALID)
    expect_error(lambda: native.ebcm_qmat(samples, [], ms, ks, zs, True, True), ValueError, INVALID)
    for column, value in [(0, -1e-300), (0, np.pi + 1e-15), (2, 0.0), (2, -1.0), (1, np.nan), (3, np.inf)]:
        bad = samples.copy()
        bad[1, column] = value
        expect_error(lambda: native.ebcm_qmat(bad, ms, ms, ks, zs, True, True), ValueError, INVALID)
    edge = samples.copy()
    edge[0, 0], edge[-1, 0] = 0.0, np.pi
    native.ebcm_qmat(edge, ms, ms, ks, zs, True, True)
    expect_error(lambda: native.ebcm_qmat(samples, [(3, 4, 0)], ms, ks, zs, True, True), ValueError,
                 "invalid spherical mode")
    expect_error(lambda: native.ebcm_qmat(samples, ms, [(1, 0, 2)], ks, zs, True, True), ValueError,
                 "invalid spherical mode")
    expect_error(lambda: native.ebcm_qmat(samples, [(-1, 0, 0)], ms, ks, zs, True, True), ValueError,
                 "invalid spherical mode")
    expect_error(lambda: native.ebcm_qmat(samples, [(0, 1, 0, 0)], ms, ks, zs, True, True), ValueError, None)
    expect_error(lambda: native.ebcm_qmat(samples, ms, "abc", ks, zs, True, True), TypeError, None)
    expect_error(lambda: native.ebcm_qmat(samples, ms, ms, ks, (np.nan, 1), True, True), ValueError, INVALID)
    zero = ks.copy()
    zero[1, 0] = 0
    expect_error(lambda: native.ebcm_qmat(samples, ms, ms, zero, zs, True, True), ValueError,
                 "medium wavenumbers must be finite and nonzero")
    # A zero wavenumber of a polarisation no mode uses is not handed to the wave set.
    unused = ks.copy()
    unused[0, 1] = 0
    native.ebcm_qmat(samples, ms, ms, unused, zs, True, True)
    expect_error(lambda: native.ebcm_qmat(samples, ms, ms, ks, zs, 1, True), TypeError, None)
    expect_error(lambda: native.ebcm_qmat(samples.astype(np.float32), ms, ms, ks, zs, True, True), TypeError, None)
    expect_error(lambda: native.ebcm_qmat(samples, ms, ms, ks.real.copy(), zs, True, True), TypeError, None)

    _, ctx = native.ebcm_qmat(samples, ms, ms, ks, zs, True, True)
    expect_error(lambda: ctx.pullback(np.zeros((2, 1))), ValueError, "cotangent must be finite with shape (1, 1)")
    expect_error(lambda: ctx.pullback([[np.nan]]), ValueError, "cotangent must be finite with shape (1, 1)")
    z = np.zeros(4)
    expect_error(lambda: ctx.pushforward(z[:3], z, np.zeros((2, 2)), np.zeros(2)), ValueError, None)
    expect_error(lambda: ctx.pushforward(z, z, np.zeros((2, 1)), np.zeros(2)), ValueError, None)
    expect_error(lambda: ctx.pushforward(z, z, np.zeros((2, 2)), [np.nan, 0]), ValueError, None)
    expect_error(lambda: ctx.pushforward(list(z), z, np.zeros((2, 2)), np.zeros(2)), TypeError, None)
