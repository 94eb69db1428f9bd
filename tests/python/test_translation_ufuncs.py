"""Translation-coefficient ufuncs: tl_vsw_*, sw_translate_*, tl_vcw*, cw_translate_*."""
import os

import numpy as np
import pytest
from scipy.special import hankel1, jv

import quorixfast._native as native
from record_checks import raises_exactly, threads

DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "tl_vsw_reference.npz")
TL_VSW = [native.tl_vsw_A, native.tl_vsw_B, native.tl_vsw_rA, native.tl_vsw_rB]
SW = {(h, s): getattr(native, f"sw_translate_{'s' if s else 'r'}{'h' if h else 'p'}")
      for h in (True, False) for s in (True, False)}


@pytest.fixture(autouse=True)
def default_threads():
    native.set_num_threads(None)
    yield
    native.set_num_threads(None)


def polar(d):
    r = np.linalg.norm(d)
    return r, np.arccos(d[2] / r), np.arctan2(d[1], d[0])


# ---- values ------------------------------------------------------------------

def test_tl_vsw_against_the_coupling_sum():
    ref = np.load(DATA)
    for kind, f in enumerate(TL_VSW):
        sel = ref["kind"] == kind
        lam, mu, l, m = ref["labels"][sel].T
        theta = ref["theta"][sel]
        got = f(lam, mu, l, m, ref["x"][sel], theta, ref["phi"][sel])
        scale = ref["scale"][sel]
        assert np.all(got[scale == 0] == 0)  # pairs without coupling terms
        err = np.abs(got - ref["value"][sel])[scale > 0] / scale[scale > 0]
        assert err.max() <= 1e-12, (f.__name__, err.max())
        real = theta.imag == 0
        # The real-angle loop agrees with the complex one at zero imaginary part.
        assert np.array_equal(f(lam[real], mu[real], l[real], m[real], ref["x"][sel][real], theta[real].real,
                                ref["phi"][sel][real]), got[real])


def test_small_arguments_skip_vanishing_order_symbols():
    # Each series meets an exactly vanishing 3j symbol at its lowest degree p;
    # kept as rounding noise, its term ~ x^p outgrew the true leading one
    # (242% off for B (3, 1) <- (8, 3) at x = 1e-7).
    ref = np.load(os.path.join(os.path.dirname(DATA), "tl_vsw_small_argument_reference.npz"))
    for kind, f in ((0, native.tl_vsw_rA), (1, native.tl_vsw_rB)):
        sel = ref["kind"] == kind
        got = f(*ref["labels"][sel].T, ref["x"][sel].astype(complex), ref["theta"][sel], ref["phi"][sel])
        want = ref["value"][sel]
        assert np.max(np.abs(got - want) / np.abs(want)) < 1e-14, f.__name__


def test_families_agree_bit_for_bit():
    rng = np.random.default_rng(3)
    n = 300
    lam, l = rng.integers(1, 9, n), rng.integers(1, 9, n)
    mu, m = rng.integers(-lam, lam + 1), rng.integers(-l, l + 1)
    x = rng.uniform(0.1, 15, n) + 1j * rng.uniform(-0.3, 0.3, n)
    theta, phi = rng.uniform(0, np.pi, n), rng.uniform(-np.pi, np.pi, n)
    zero, one = np.zeros(n, np.int64), np.ones(n, np.int64)
    rp, sp = native.sw_translate_rp, native.sw_translate_sp
    assert np.array_equal(native.tl_vsw_rA(lam, mu, l, m, x, theta, phi), rp(lam, mu, zero, l, m, zero, x, theta, phi))
    assert np.array_equal(native.tl_vsw_rB(lam, mu, l, m, x, theta, phi), rp(lam, mu, zero, l, m, one, x, theta, phi))
    assert np.array_equal(native.tl_vsw_A(lam, mu, l, m, x, theta, phi), sp(lam, mu, zero, l, m, zero, x, theta, phi))
    assert np.array_equal(native.tl_vsw_B(lam, mu, l, m, x, theta, phi), sp(lam, mu, zero, l, m, one, x, theta, phi))
    # The float64 kr loops are the complex ones at zero imaginary part.
    for f in SW.values():
        assert np.array_equal(f(lam, mu, one, l, m, one, x.real, theta, phi),
                              f(lam, mu, one, l, m, one, x.real + 0j, theta, phi))
    # Helicity = A + (2p - 1) B, to rounding.
    for singular, (a, b) in ((False, (native.tl_vsw_rA, native.tl_vsw_rB)), (True, (native.tl_vsw_A, native.tl_vsw_B))):
        A, B = a(lam, mu, l, m, x, theta, phi), b(lam, mu, l, m, x, theta, phi)
        for p in (0, 1):
            h = SW[True, singular](lam, mu, p, l, m, p, x, theta, phi)
            assert np.allclose(h, A + (2 * p - 1) * B, rtol=1e-13, atol=1e-13 * np.abs(A).max())
        assert np.all(SW[True, singular](lam, mu, 0, l, m, 1, x, theta, phi) == 0)
    # cw_translate_r at equal polarizations is tl_vcw_r; cw_translate_s is tl_vcw.
    kz, mm, mmu = rng.uniform(-1, 1, n), rng.integers(-20, 21, n), rng.integers(-20, 21, n)
    z = rng.uniform(-3, 3, n)
    for pol in (0, 1):
        p = np.full(n, pol)
        assert np.array_equal(native.cw_translate_r(kz, mmu, p, kz, mm, p, x.real, phi, z),
                              native.tl_vcw_r(kz, mmu, kz, mm, x.real, phi, z))
        assert np.array_equal(native.cw_translate_s(kz, mmu, p, kz, mm, p, x, phi, z),
                              native.tl_vcw(kz, mmu, kz, mm, x, phi, z))


def test_tl_vcw_against_scipy():
    rng = np.random.default_rng(5)
    n = 2000
    mu, m = rng.integers(-30, 31, n), rng.integers(-30, 31, n)
    kz = rng.uniform(-2, 2, n)
    x = rng.uniform(0.05, 40, n) + 1j * rng.uniform(-1, 1, n)
    phi, z = rng.uniform(-np.pi, np.pi, n), rng.uniform(-5, 5, n)
    phase = np.exp(1j * ((m - mu) * phi + kz * z))
    for f, radial in ((native.tl_vcw, hankel1), (native.tl_vcw_r, jv)):
        want = radial(m - mu, x) * phase
        got = f(kz, mu, kz, m, x, phi, z)
        assert np.all(np.abs(got - want) <= 1e-12 * np.maximum(np.abs(want), 1)), f.__name__
    real = native.tl_vcw_r(kz, mu, kz, m, x.real, phi, z)
    assert np.array_equal(real, native.tl_vcw_r(kz, mu, kz, m, x.real + 0j, phi, z))


def _matrix(f, dest, src, d, pol_basis):
    """Coefficient matrix over mode lists of (l, m, pol) at a Cartesian displacement (k = 1)."""
    r, theta, phi = polar(d)
    D, S = np.array(dest).T[:, :, None], np.array(src).T[:, None, :]
    return f(D[0], D[1], D[2], S[0], S[1], S[2], r, theta, phi)


def _modes(lmax):
    return [(l, m, p) for l in range(1, lmax + 1) for m in range(-l, l + 1) for p in (0, 1)]


@pytest.mark.parametrize("helicity", [True, False])
def test_addition_theorem(helicity):
    outer, inner = _modes(3), _modes(30)
    d1, d2 = np.array([0.2, -0.1, 0.25]), np.array([-1.1, 0.9, 1.6])
    R, S = SW[helicity, False], SW[helicity, True]
    r12 = _matrix(R, outer, outer, d1 + d2, helicity)
    prod = _matrix(R, outer, inner, d1, helicity) @ _matrix(R, inner, outer, d2, helicity)
    assert np.abs(prod - r12).max() <= 1e-11 * np.abs(r12).max()
    s12 = _matrix(S, outer, outer, d1 + d2, helicity)
    prod = _matrix(R, outer, inner, d1, helicity) @ _matrix(S, inner, outer, d2, helicity)
    assert np.abs(prod - s12).max() <= 1e-12 * np.abs(s12).max()


# ---- labels, arguments and their order ----------------------------------------

E_MODE, E_LABELS, E_ARGS = "invalid spherical mode", "invalid integer wave labels", "translation arguments must be finite"
E_CW_LABELS = "finite axial labels and |orders| <= 128 required"
E_POL = "polarization must be 0 or 1"


@pytest.mark.parametrize("call, text", [
    (lambda: native.tl_vsw_A(1, 0, 1, 0, 0, 0, 0), "outgoing spherical waves are singular at zero"),
    (lambda: native.tl_vsw_rA(0, 0, 1, 0, 1, 0, 0), E_MODE),
    (lambda: native.tl_vsw_rA(-1, 0, 1, 0, 1, 0, 0), E_MODE),
    (lambda: native.tl_vsw_rA(2**31, 0, 1, 0, 1, 0, 0), E_LABELS),
    (lambda: native.tl_vsw_rB(1, 2, 1, 0, 1, 0, 0), E_MODE),
    (lambda: native.tl_vsw_rB(129, 0, 1, 0, 1, 0, 0), E_MODE),
    (lambda: native.tl_vsw_rA(1, 0, 1, 0, 1, np.nan, 0), E_ARGS),
    (lambda: native.tl_vsw_rA(0, 0, 1, 0, np.nan, 0, 0), E_MODE),
    (lambda: native.sw_translate_sh(0, 0, 0, 1, 0, 0, 0.0, 0, 0), E_MODE),
    (lambda: native.sw_translate_sh(1, 0, 256, 1, 0, 0, 0.0, 0, 0), E_LABELS),
    (lambda: native.sw_translate_sh(1, 0, 2, 1, 0, 0, 0.0, 0, 0), E_MODE),
    (lambda: native.sw_translate_sh(1, 0, -1, 1, 0, 0, 0.0, 0, 0), E_LABELS),
    (lambda: native.sw_translate_sh(-1, 0, 0, 1, 0, 0, 0.0, 0, 0), E_MODE),
    (lambda: native.sw_translate_sh(2**31, 0, 0, 1, 0, 0, 0.0, 0, 0), E_LABELS),
    (lambda: native.sw_translate_rh(1, 0, 0, 1, 0, 1, np.nan, 0, 0), E_ARGS),
    (lambda: native.sw_translate_rp(1, 0, 0, 0, 0, 0, np.nan, 0, 0), E_MODE),
    (lambda: native.tl_vcw(np.nan, 0, np.nan, 0, 1.0, 0, 0), E_CW_LABELS),
    (lambda: native.tl_vcw(np.inf, 0, 1.0, 0, 1.0, 0, 0), E_CW_LABELS),
    (lambda: native.tl_vcw_r(1.0, 0, 1.5, 129, 1.0, 0, 0), E_CW_LABELS),
    (lambda: native.tl_vcw_r(1.0, 0, 1.0, 0, np.nan, 0, 0), "require |order difference| <= 256 and finite arguments"),
    (lambda: native.cw_translate_s(0.0, 0, 2, 0.0, 0, 0, 1.0, 0, 0), E_POL),
    (lambda: native.cw_translate_r(0.0, 0, -1, 0.0, 0, 0, 1.0, 0, 0), E_POL),
    (lambda: native.cw_translate_r(0.0, 0, 0, 0.0, 0, 2, 1.0, 0, 0), E_POL),
    (lambda: native.cw_translate_s(np.inf, 0, 1, 0.0, 0, 1, 1.0, 0, 0), E_CW_LABELS),
    (lambda: native.cw_translate_r(0.0, 129, 1, 0.0, 0, 1, 1.0, 0, 0), E_CW_LABELS),
])
def test_errors(call, text):
    with raises_exactly(ValueError, text):
        call()


def test_zero_answers():
    # The singular spherical rows answer 0 below |kr| = 1e-16, angles unexamined.
    for h in (True, False):
        f = SW[h, True]
        assert f(1, 0, 0, 1, 0, 0, 0.0, 0, 0) == 0
        assert f(1, 0, 0, 1, 0, 0, 1e-17 + 1e-17j, np.nan, 0) == 0
        assert f([1, 1], 0, 0, 1, 0, 0, [0.0, 1e-17], np.nan, np.inf).tolist() == [0, 0]
        assert f(1, 0, 0, 1, 0, 0, 1e-16, 0, 0) != 0
    assert np.isfinite(native.sw_translate_rp(1, 0, 0, 1, 0, 0, 0.0, 0, 0)) and native.sw_translate_rp(
        1, 0, 0, 1, 0, 0, 0.0, 0, 0) != 0
    assert native.sw_translate_rh(1, 0, 0, 1, 0, 1, 2.0, 0.3, 0.1) == 0
    assert native.tl_vsw_rA(1, 0, 1, 0, 0, 0, 0) != 0
    assert native.tl_vsw_rA(128, 0, 128, 0, 1.0, 0.2, 0) == native.tl_vsw_rA(128, 0, 128, 0, 1.0, 0.2, 0)
    # Cylindrical: unequal kz or polarizations give 0 before any argument is read.
    for f in (native.tl_vcw, native.tl_vcw_r):
        assert f(1.0, 0, 1.5, 0, np.nan, 0, 0) == 0 and f(1.0, 0, 1.5, 0, 0.0, 0, 0) == 0
        assert f(-0.0, -128, 0.0, 128, 300.0, 0.1, 0.2) != 0
    for f in (native.cw_translate_s, native.cw_translate_r):
        assert f(0.0, 0, 0, 0.0, 200, 1, np.nan, 0, 0) == 0
        assert f(1.0, 0, 1, 2.0, 0, 1, np.nan, 0, 0) == 0
        assert f(0.0, 0, 1, -0.0, 0, 1, 1.0, 0, 0) != 0
    assert native.cw_translate_s(0.0, 0, 0, 0.0, 0, 0, 0.0, 0, 0) == 0
    assert native.cw_translate_s(0.0, 0, 0, 0.0, 0, 0, 1e-17, 0, 1e-17) == 0
    assert native.cw_translate_r(0.0, 0, 0, 0.0, 0, 0, 0.0, 0, 0) == 1
    with pytest.raises(ValueError):
        native.cw_translate_s(0.0, 0, 0, 0.0, 0, 0, 0.0, 0, 1.0)
    with pytest.raises(ValueError):
        native.tl_vcw(0.0, 0, 0.0, 0, 0.0, 0, 0)


# ---- the loop frame -----------------------------------------------------------

SENTINEL = 7 + 7j


def _filled(n):
    return np.full(n, SENTINEL)


@pytest.mark.parametrize("f, labels", [
    (native.tl_vsw_rA, lambda lam: (lam, 0, 2, 1)),
    (native.sw_translate_rp, lambda lam: (lam, 0, 0, 2, 1, 1)),
])
def test_serial_failure_keeps_earlier_outputs(f, labels):
    lam = np.full(10, 2)
    lam[5] = 0
    lam[8] = -3
    out = _filled(10)
    args = labels(lam) + (np.linspace(0.5, 3, 10), 0.4, 0.2)
    with raises_exactly(ValueError, E_MODE):
        f(*args, out=out)
    assert np.all(out[:5] != SENTINEL) and np.all(out[5:] == SENTINEL)
    assert np.array_equal(out[:5], f(*labels(2), np.linspace(0.5, 3, 10)[:5], 0.4, 0.2))


def test_broadcast_label_failure_writes_nothing():
    out = _filled(100)
    with raises_exactly(ValueError, E_MODE):
        native.tl_vsw_rA(0, 0, 1, 0, np.linspace(0.1, 3, 100), 0.3, 0.1, out=out)
    assert np.all(out == SENTINEL)
    x = np.linspace(0.1, 3, 100)
    x[4] = np.nan
    with raises_exactly(ValueError, E_LABELS):
        native.sw_translate_sh(1, 0, -1, 1, 0, 0, x, 0.3, 0.1, out=out)
    assert np.all(out == SENTINEL)


def test_parallel_failure_reports_lowest_index_and_writes_nothing():
    n = 5000
    x = np.linspace(0.5, 20, n)
    lam = np.full(n, 3)
    lam[5] = 0
    x[4000] = np.nan
    lam[4500] = 2**40
    for count in (1, 8):
        with threads(count):
            out = _filled(n)
            with raises_exactly(ValueError, E_MODE):
                native.tl_vsw_rA(lam, 1, 2, 0, x, 0.3, 0.1, out=out)
            assert np.all(out[5:] == SENTINEL)
            if count == 8:
                assert np.all(out == SENTINEL)


def test_threads_and_broadcast_labels_do_not_change_bits():
    rng = np.random.default_rng(11)
    n = 3000
    x = rng.uniform(0.1, 20, n) + 1j * rng.uniform(-0.5, 0.5, n)
    theta, phi = rng.uniform(0, np.pi, n), rng.uniform(-np.pi, np.pi, n)
    kz, m = rng.uniform(-1, 1, n), rng.integers(-10, 11, n)
    calls = [
        (native.tl_vsw_B, (5, -2, 7, 3, x, theta, phi)),
        (native.sw_translate_sh, (4, 1, 1, 6, -2, 1, x, theta, phi)),
        (native.sw_translate_rp, (4, 1, 1, 6, -2, 0, x.real, theta, phi)),
        (native.tl_vcw, (kz, 3, kz, m, x, phi, theta)),
        (native.tl_vcw_r, (kz, 3, kz, m, x.real, phi, theta)),
        (native.cw_translate_s, (kz, 3, 1, kz, m, 1, x, phi, theta)),
    ]
    for f, args in calls:
        with threads(1):
            one = f(*args)
        with threads(8):
            eight = f(*args)
        assert np.array_equal(one, eight), f.__name__
        spread = [np.full(n, a) if np.ndim(a) == 0 else a for a in args]
        assert np.array_equal(f(*spread), one), f.__name__
        # Every input broadcast: one evaluation fills every slot, strided output included.
        scalars = [a if np.ndim(a) == 0 else a[17] for a in args]
        out = np.zeros(20, complex)[::2]
        f(*(np.broadcast_to(s, (10,)) for s in scalars), out=out)
        assert np.all(out == one[17])


def test_empty_and_single():
    assert native.tl_vsw_rA(np.array([], np.int64), 0, 1, 0, np.array([], complex), 0.0, 0.0).shape == (0,)
    assert native.sw_translate_sh([1], [0], [0], [1], [0], [0], [1.0], [0.2], [0.0]).shape == (1,)
    with raises_exactly(ValueError, E_MODE):
        native.sw_translate_rp([0], [0], [0], [1], [0], [0], [1.0], [0.2], [0.0])
