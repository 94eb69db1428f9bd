"""Spherical translations at high degree, where the unnormalised harmonics and
coupling coefficients leave the double range: mirror pairs, mpmath values,
derivatives and thread independence."""
import os

import numpy as np
import pytest

import quorixfast._native as native

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "tl_vsw_high_degree_reference.npz")

X, THETA, PHI = 0.836, 0.457, -0.494
# (l, lambda_, m, mu): sectoral extremes and mixed orders up to degree 128
LABELS = [(L, L, L, -L) for L in (20, 44, 45, 60, 90, 128)] + [
    (L, L, -L, L) for L in (42, 45, 90)] + [
    (87, 111, 41, -82), (128, 100, 128, -50), (70, 64, 60, -64), (50, 50, 7, -3)]


def mirror_sign(q, equal):
    """T(lambda_, -mu <- l, -m)(x, theta, phi) = s T(lambda_, mu <- l, m)(x, theta, -phi)."""
    s = -1.0 if q % 2 else 1.0
    return s if equal else -s


def pair(f, args, mirrored):
    try:
        return f(*mirrored), f(*args)
    except ValueError as e:
        with pytest.raises(ValueError, match=str(e)):
            f(*args)
        return None, None


@pytest.mark.parametrize("name", ["tl_vsw_A", "tl_vsw_B", "tl_vsw_rA", "tl_vsw_rB"])
def test_mirror_pairs_agree_or_are_refused_alike(name):
    f = getattr(native, name)
    equal = name.endswith("A")
    for l, lam, m, mu in LABELS:
        a, b = pair(f, (lam, mu, l, m, X, THETA, -PHI), (lam, -mu, l, -m, X, THETA, PHI))
        if a is None:
            continue
        assert np.isfinite(a) and np.isfinite(b)
        assert a == pytest.approx(mirror_sign(m - mu, equal) * b, rel=1e-12, abs=0), (l, lam, m, mu)


@pytest.mark.parametrize("singular", [True, False])
def test_sw_translate_and_expansion_entries_follow_the_mirror_identity(singular):
    f = native.sw_translate_sp if singular else native.sw_translate_rp
    r = X * np.array([np.sin(THETA) * np.cos(PHI), np.sin(THETA) * np.sin(PHI), np.cos(THETA)])
    for l, lam, m, mu in LABELS[:9]:
        for pol, qol in ((0, 0), (1, 0)):
            a, b = pair(f, (lam, mu, pol, l, m, qol, X, THETA, -PHI), (lam, -mu, pol, l, -m, qol, X, THETA, PHI))
            if a is None:
                continue
            assert a == pytest.approx(mirror_sign(m - mu, pol == qol) * b, rel=1e-12, abs=0)
            # the expansion matrix entry (destination at the origin, source at -r) is the same coefficient;
            # its plan takes Hankel functions up to degree l + lambda_, which may overflow first
            try:
                e, _ = native.expansion([(0, lam, -mu, pol)], [(0, l, -m, qol)], [(0.0, 0.0, 0.0)], [tuple(-r)],
                                        (1.0, 1.0), False, singular)
            except ValueError as err:
                assert singular and "overflow" in str(err)
                continue
            assert e[0, 0] == pytest.approx(a, rel=1e-11, abs=0)


def test_high_degree_values_against_the_coupling_sum():
    # mpmath references (scripts/translations/make_reference.py): sectoral mirror pairs at
    # k r = 0.836, where one side's coefficient underflows and the other's overflows, and
    # random high labels with orders near their degrees
    ref = np.load(DATA)
    for kind, f in enumerate([native.tl_vsw_A, native.tl_vsw_B, native.tl_vsw_rA, native.tl_vsw_rB]):
        sel = ref["kind"] == kind
        lam, mu, l, m = ref["labels"][sel].T
        got = f(lam, mu, l, m, ref["x"][sel], ref["theta"][sel].real, ref["phi"][sel])
        scale = ref["scale"][sel]
        assert np.all(got[scale == 0] == 0)  # B between sectoral modes of one degree has no terms
        err = np.abs(got - ref["value"][sel])[scale > 0] / scale[scale > 0]
        assert err.max() <= 1e-12, (f.__name__, err.max())


def test_derivatives_at_high_degree_negative_orders_and_threads():
    # mirror pairs at degree 45 and 60: one side has huge, the other tiny coupling coefficients
    pairs = [((45, -45, 0), (45, 45, 0)), ((45, 45, 0), (45, -45, 0)), ((60, -58, 1), (60, 60, 1))] * 400
    n = len(pairs)
    base = [np.full(n, X, complex), np.full(n, THETA + 0.01j), np.full(n, PHI, complex)]
    t = [np.full(n, 0.3 - 0.1j), np.full(n, 0.2 + 0.05j), np.full(n, -0.4 + 0j)]

    def record(args, singular):
        return native.spherical_translation_record(pairs, args, False, singular, (n,), [(n,)] * 3)

    for singular in (True, False):
        v, ctx = record(base, singular)
        assert np.all(np.isfinite(v)) and np.all(v != 0)
        h = 1e-6
        up = record([a + h * d for a, d in zip(base, t)], singular)[0]
        down = record([a - h * d for a, d in zip(base, t)], singular)[0]
        pushed = ctx.pushforward(*t)
        np.testing.assert_allclose(pushed, (up - down) / (2 * h), rtol=1e-6)
        w = np.linspace(0.5, 1.5, n) + 0.2j
        g = ctx.pullback(w)
        assert np.vdot(w, pushed) == pytest.approx(sum(np.vdot(gi, ti) for gi, ti in zip(g, t)), rel=1e-10)
        try:
            native.set_num_threads(1)
            one = record(base, singular)[1]
            serial = (record(base, singular)[0], one.pushforward(*t), one.pullback(w))
        finally:
            native.set_num_threads(8)
        try:
            many = record(base, singular)[1]
            parallel = (record(base, singular)[0], many.pushforward(*t), many.pullback(w))
        finally:
            native.set_num_threads(None)
        assert np.array_equal(serial[0], parallel[0]) and np.array_equal(serial[1], parallel[1])
        assert all(np.array_equal(a, b) for a, b in zip(serial[2], parallel[2]))


def test_expansion_derivatives_at_high_degree():
    # mirror pairs of degree 45 between two positions: the plan sums them from normalised harmonics
    dest = [(0, 45, -45, 0), (0, 45, 45, 0), (0, 44, -44, 1)]
    src = [(0, 45, 45, 0), (0, 45, -45, 0), (0, 44, 44, 1)]
    pd, ps = [(0.1, -0.2, 0.3)], [(0.45, 0.1, -0.2)]
    ks = (1.3 + 0.02j, 1.3 + 0.02j)
    td, ts, tk = np.array([[0.3, -0.2, 0.5]]), np.array([[-0.1, 0.4, 0.2]]), np.array([0.2 - 0.1j, 0.2 - 0.1j])
    for singular in (True, False):
        def f(h):
            moved_d, moved_s = tuple(np.array(pd[0]) + h * td[0]), tuple(np.array(ps[0]) + h * ts[0])
            return native.expansion(dest, src, [moved_d], [moved_s], tuple(np.array(ks) + h * tk), False, singular)

        m, ctx = f(0.0)
        assert np.all(np.isfinite(m)) and m[0, 0] != 0 and m[1, 1] != 0
        h = 1e-6
        pushed = ctx.pushforward(td, ts, tk)
        np.testing.assert_allclose(pushed, (f(h)[0] - f(-h)[0]) / (2 * h), rtol=1e-6, atol=1e-6 * np.abs(m).max())
        c = np.arange(9).reshape(3, 3) * (0.3 + 0.1j) + 0.5
        g = ctx.pullback(c)
        lhs = np.vdot(c, pushed).real
        rhs = np.sum(g[0] * td) + np.sum(g[1] * ts) + np.vdot(g[2], tk).real
        assert lhs == pytest.approx(rhs, rel=1e-10)
        results = []
        for threads in (1, 8):
            native.set_num_threads(threads)
            try:
                m1, ctx1 = f(0.0)
                results.append([m1, ctx1.pushforward(td, ts, tk), *ctx1.pullback(c)])
            finally:
                native.set_num_threads(None)
        assert all(np.array_equal(a, b) for a, b in zip(*results))


@pytest.mark.parametrize("singular", [True, False])
def test_cartesian_jet_matches_the_polar_value_at_high_degree(singular):
    r = X * np.array([np.sin(THETA) * np.cos(PHI), np.sin(THETA) * np.sin(PHI), np.cos(THETA)])
    f = native.sw_translate_sp if singular else native.sw_translate_rp
    for l, lam, m, mu in [(45, 45, 45, -45), (45, 45, -45, 45), (60, 60, 60, -60), (44, 44, -44, 44)]:
        value, gradient, dk = native.cartesian_translation_jet((lam, mu, 0), (l, m, 0), 1.0, tuple(r), False, singular)
        assert value == pytest.approx(f(lam, mu, 0, l, m, 0, X, THETA, PHI), rel=1e-11)
        # dT/dk = |r| dT/d(kr) at k = 1
        h = 1e-6
        up = native.cartesian_translation_jet((lam, mu, 0), (l, m, 0), 1.0 + h, tuple(r), False, singular)[0]
        down = native.cartesian_translation_jet((lam, mu, 0), (l, m, 0), 1.0 - h, tuple(r), False, singular)[0]
        assert dk == pytest.approx((up - down) / (2 * h), rel=1e-6)
