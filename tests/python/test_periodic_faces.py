import numpy as np
import pytest

import quorixfast._native as native

RNG = np.random.default_rng(11)
STATE = "^invalid native derivative state$"


def rand_complex(*shape, scale=1.0):
    return scale * (RNG.normal(size=shape) + 1j * RNG.normal(size=shape))


def period_smatrix(n):
    s = rand_complex(2, 2, n, n, scale=0.4)
    s[1, 1] += np.eye(n)
    return s


def transfer(s):
    n = s.shape[-1]
    lower = np.linalg.solve(s[1, 1], np.hstack([-s[1, 0] @ s[0, 0], np.eye(n) - s[1, 0] @ s[0, 1]]))
    return np.vstack([np.hstack([s[0, 0], s[0, 1]]), lower])


def re_pair(pairs):
    return sum(np.vdot(g, d).real for g, d in pairs)


def check_state(cls, ctx, size, *sizes):
    assert cls._state_spec(*sizes) == size
    state = ctx._state()
    assert state.dtype == np.uint8 and state.shape == (size,)
    back = cls._from_state(state)
    np.testing.assert_array_equal(back._state(), state)
    for broken in [state[:-1], np.append(state, np.uint8(0))]:
        with pytest.raises(ValueError, match=STATE):
            cls._from_state(broken)
    return back


# ---- smatrix_periodic ------------------------------------------------------------


def test_smatrix_periodic_values_and_derivatives():
    n, h = 2, 1e-6
    s = period_smatrix(n)
    t, ctx = native.smatrix_periodic(s)
    assert isinstance(ctx, native.SMatrixPeriodicContext) and t.shape == (2 * n, 2 * n)
    np.testing.assert_allclose(t, transfer(s), rtol=0, atol=1e-13)
    one = np.zeros((2, 2, 2, 2), complex)
    one[0, 0] = one[1, 1] = np.eye(2)
    t1, c1 = native.smatrix_periodic(one)
    np.testing.assert_array_equal(t1, np.eye(4))
    np.testing.assert_array_equal(c1.pushforward(np.zeros((2, 2, 2, 2))), 0)
    # propagation period: diag(e^{iqp}, e^{-iqp})
    q = np.exp(0.7j)
    prop = np.zeros((2, 2, 1, 1), complex)
    prop[0, 0] = prop[1, 1] = q
    np.testing.assert_allclose(native.smatrix_periodic(prop)[0], np.diag([q, 1 / q]), rtol=0, atol=1e-15)

    ds = rand_complex(2, 2, n, n)
    dt = ctx.pushforward(ds)
    fd = (native.smatrix_periodic(s + h * ds)[0] - native.smatrix_periodic(s - h * ds)[0]) / (2 * h)
    np.testing.assert_allclose(dt, fd, rtol=0, atol=1e-8)
    g = rand_complex(2 * n, 2 * n)
    gs = ctx.pullback(g)
    assert gs.shape == (2, 2, n, n)
    assert re_pair([(g, dt)]) == pytest.approx(re_pair([(gs, ds)]), rel=1e-12)
    np.testing.assert_array_equal(ctx.pullback(g.real.tolist()), ctx.pullback(g.real))

    back = check_state(native.SMatrixPeriodicContext, ctx, 456, 2)
    np.testing.assert_array_equal(back.pullback(g), gs)
    assert native.SMatrixPeriodicContext._state_spec(1) == 144


def test_smatrix_periodic_errors():
    with pytest.raises(ValueError, match=r"^smats must have shape \(2, 2, n, n\) with n > 0$"):
        native.smatrix_periodic(np.zeros((2, 2, 2, 3), complex))
    with pytest.raises(TypeError):
        native.smatrix_periodic(np.zeros((2, 2, 2, 2)))
    with pytest.raises(ValueError, match="^singular linear system$"):
        native.smatrix_periodic(np.zeros((2, 2, 2, 2), complex))
    _, ctx = native.smatrix_periodic(period_smatrix(2))
    nan = np.zeros((4, 4))
    nan[1, 2] = np.nan
    for c in [np.zeros((4, 5)), nan]:
        with pytest.raises(ValueError, match=r"^cotangent must be finite with shape \(4, 4\)$"):
            ctx.pullback(c)
    with pytest.raises(ValueError, match=r"^tangent must be finite with shape \[2, 2, 2, 2\]$"):
        ctx.pushforward(np.zeros((2, 2, 3, 3)))
    with pytest.raises(ValueError, match=STATE):
        native.SMatrixPeriodicContext._state_spec(0)


# ---- bands -----------------------------------------------------------------------


def crystal_period(na, nb, da, db, q, k0):
    """One period [A | B (db) | A (da) | A] of a lossless two-layer crystal."""
    ks = [(na * k0, na * k0), (nb * k0, nb * k0), (na * k0, na * k0), (na * k0, na * k0)]
    zs = [1 / na, 1 / nb, 1 / na, 1 / na]
    return native.layer_stack(ks, zs, [(q, 0.0)], [db, da], 2, False)[0][0]


def crystal_cosine(na, nb, da, db, q, k0, tm):
    ka, kb = na * k0, nb * k0
    kza, kzb = np.sqrt(complex(ka**2 - q**2)), np.sqrt(complex(kb**2 - q**2))
    ya, yb = (ka * na / kza, kb * nb / kzb) if tm else (kza * na / ka, kzb * nb / kb)
    return np.cos(kza * da) * np.cos(kzb * db) - 0.5 * (ya / yb + yb / ya) * np.sin(kza * da) * np.sin(kzb * db)


def test_bands_of_a_photonic_crystal():
    geometry = (1.5, 2.5, 0.35, 0.2, 0.4)
    for k0 in np.linspace(0.5, 12, 17):
        k, v, ctx = native.bands(crystal_period(*geometry, k0), 0.55)
        assert k.shape == (4,) and v.shape == (4, 4) and isinstance(ctx, native.BandsContext)
        cos = np.cos(k * 0.55)
        for tm in (False, True):
            assert np.sum(np.abs(cos - crystal_cosine(*geometry, k0, tm)) < 1e-10) == 2


def test_bands_derivatives_and_state():
    n, p, h = 2, 1.3, 1e-6
    s = period_smatrix(n)
    k, v, ctx = native.bands(s, p)
    t = transfer(s)
    np.testing.assert_allclose(t @ v, v * np.exp(1j * k * p), rtol=0, atol=1e-12)
    ds, dp = rand_complex(2, 2, n, n), 0.3
    dk, dv = ctx.pushforward(ds, dp)
    kp, vp, _ = native.bands(s + h * ds, p + h * dp)
    km, vm, _ = native.bands(s - h * ds, p - h * dp)
    # match the modes of the shifted stacks by nearest wavenumber
    ip = [np.argmin(np.abs(kp - x)) for x in k]
    im = [np.argmin(np.abs(km - x)) for x in k]
    np.testing.assert_allclose(dk, (kp[ip] - km[im]) / (2 * h), rtol=0, atol=1e-7)
    np.testing.assert_allclose(dv, (vp[:, ip] - vm[:, im]) / (2 * h), rtol=0, atol=1e-7)
    gk, gv = rand_complex(2 * n), rand_complex(2 * n, 2 * n)
    gs, gp = ctx.pullback(gk, gv)
    assert isinstance(gp, float) and gs.shape == (2, 2, n, n)
    assert re_pair([(gk, dk), (gv, dv)]) == pytest.approx(re_pair([(gs, ds)]) + gp * dp, rel=1e-12)
    stretch, still = ctx.pushforward(np.zeros((2, 2, n, n)), 0.5)
    np.testing.assert_allclose(stretch, -k * 0.5 / p, rtol=1e-15, atol=0)
    np.testing.assert_array_equal(still, 0)
    np.testing.assert_array_equal(ctx.pushforward(ds, np.complex128(0.3))[0], dk)
    zs, zp = ctx.pullback(np.zeros(2 * n), np.zeros((2 * n, 2 * n)))
    np.testing.assert_array_equal(zs, 0)
    assert zp == 0.0

    back = check_state(native.BandsContext, ctx, 1257, 2)
    np.testing.assert_array_equal(back.pushforward(ds, dp)[0], dk)
    assert native.BandsContext._state_spec(1) == 433


def test_bands_errors():
    s = period_smatrix(1)
    k, v, _ = native.bands(s, 1)
    np.testing.assert_array_equal(k, native.bands(s, 1.0)[0])
    assert k.shape == (2,) and v.shape == (2, 2)
    with pytest.raises(TypeError, match="period"):
        native.bands(s, "1")
    for p in [0.0, -1.0, np.inf, np.nan]:
        with pytest.raises(ValueError, match="^band period must be finite and positive$"):
            native.bands(s, p)
    with pytest.raises(ValueError, match=r"^smats must have shape \(2, 2, n, n\) with n > 0$"):
        native.bands(np.zeros((2, 2, 1, 2), complex), 0.0)
    _, _, ctx = native.bands(s, 1.0)
    with pytest.raises(ValueError, match=r"^tangent must be finite with shape \[\]$"):
        ctx.pushforward(np.zeros((2, 2, 1, 1)), [0.5])
    with pytest.raises(ValueError, match="^tangent of a real input must be real"):
        ctx.pushforward(np.zeros((2, 2, 1, 1)), 0.5 + 1j)
    with pytest.raises(ValueError, match=r"^cotangent must be finite with shape \(2,\)$"):
        ctx.pullback(np.zeros(1), np.zeros((3, 3)))
    with pytest.raises(ValueError, match=r"^cotangent must be finite with shape \(2, 2\)$"):
        ctx.pullback(np.zeros(2), np.zeros((3, 3)))
    # normal incidence on an achiral stack: TE and TM modes are degenerate
    _, _, degenerate = native.bands(crystal_period(1.5, 2.5, 0.35, 0.2, 0.0, 2.0), 0.55)
    with pytest.raises(ValueError, match="^individual eigenmodes have no pushforward at repeated eigenvalues$"):
        degenerate.pushforward(np.ones((2, 2, 2, 2)), 0.0)


# ---- smatrix_from_array ------------------------------------------------------------


def array_reference(r, c):
    m = c.shape[-1]
    return np.array([[(i == j) * np.eye(m) + c[1, i].T @ r @ c[0, j] for j in range(2)] for i in range(2)])


@pytest.mark.parametrize("v, m", [(1, 1), (3, 4), (4, 2)])
def test_smatrix_from_array_values_and_derivatives(v, m):
    h = 1e-6
    r, c = rand_complex(v, v), rand_complex(2, 2, v, m)
    s, ctx = native.smatrix_from_array(r, c)
    assert isinstance(ctx, native.SMatrixFromArrayContext) and s.shape == (2, 2, m, m)
    np.testing.assert_allclose(s, array_reference(r, c), rtol=0, atol=1e-13)
    dr, dc = rand_complex(v, v), rand_complex(2, 2, v, m)
    ds = ctx.pushforward(dr, dc)
    fd = (native.smatrix_from_array(r + h * dr, c + h * dc)[0] - native.smatrix_from_array(r - h * dr, c - h * dc)[0])
    np.testing.assert_allclose(ds, fd / (2 * h), rtol=0, atol=1e-8)
    g = rand_complex(2, 2, m, m)
    gr, gc = ctx.pullback(g)
    assert gr.shape == (v, v) and gc.shape == (2, 2, v, m)
    # complex dot-product test: the conjugations of the pullback are checked too
    assert np.vdot(g, ds) == pytest.approx(np.vdot(gr, dr) + np.vdot(gc, dc), rel=1e-12)
    np.testing.assert_array_equal(ctx.pushforward(dr.tolist(), dc), ds)
    back = check_state(native.SMatrixFromArrayContext, ctx, 16 + 16 * v * v + 96 * v * m, v, m)
    np.testing.assert_array_equal(back.pushforward(dr, dc), ds)
    np.testing.assert_array_equal(back.pullback(g)[1], gc)


def test_smatrix_from_array_errors():
    invalid = "^require a finite square response and four matching multipole-by-plane channel arrays$"
    c = rand_complex(2, 2, 3, 4)
    s, _ = native.smatrix_from_array(np.zeros((3, 3), complex), c)
    np.testing.assert_array_equal(s, array_reference(np.zeros((3, 3)), c))
    for r, ch in [(np.zeros((2, 2), complex), c), (np.zeros((3, 3), complex), np.zeros((2, 2, 3, 0), complex))]:
        with pytest.raises(ValueError, match=invalid):
            native.smatrix_from_array(r, ch)
    for shape in [(2, 3, 3, 4), (1, 2, 3, 4)]:
        with pytest.raises(ValueError, match=r"^channels require shape \(2, 2, multipoles, plane modes\)$"):
            native.smatrix_from_array(np.zeros((3, 3), complex), np.zeros(shape, complex))
    with pytest.raises(TypeError):
        native.smatrix_from_array(np.zeros((3, 3), complex), np.zeros((2, 3, 4), complex))
    nan = np.zeros((3, 3), complex)
    nan[0, 1] = np.nan
    with pytest.raises(ValueError, match="^response must be finite$"):
        native.smatrix_from_array(nan, np.zeros((1, 2, 3, 4), complex))

    _, ctx = native.smatrix_from_array(np.eye(3, dtype=complex), c)
    with pytest.raises(ValueError, match=r"^tangent must be finite with shape \[3, 3\]$"):
        ctx.pushforward(np.zeros((3, 4)), np.zeros((2, 2, 3, 4)))
    with pytest.raises(ValueError, match=r"^tangent must be finite with shape \[2, 2, 3, 4\]$"):
        ctx.pushforward(np.zeros((3, 3)), np.zeros((2, 2, 4, 4)))
    with pytest.raises(ValueError, match=r"^cotangent must be finite with shape \(2, 2, 4, 4\)$"):
        ctx.pullback(np.zeros((2, 2, 3, 3)))
    with pytest.raises(ValueError, match=STATE):
        native.SMatrixFromArrayContext._state_spec(0, 3)
