"""Expansion matrices between spherical and cylindrical bases, the z-periodic
conversion, and their contexts: fields, compositions, derivatives, states."""
import threading

import numpy as np
import pytest

import quorixfast._native as native
from record_checks import assert_close, central_difference, raises_exactly, rng, threads


def sph_to_car(v, theta, phi):
    st, ct, sp, cp = np.sin(theta), np.cos(theta), np.sin(phi), np.cos(phi)
    er = np.array([st * cp, st * sp, ct])
    et = np.array([ct * cp, ct * sp, -st])
    ep = np.array([-sp, cp, 0.0])
    return v[0] * er + v[1] * et + v[2] * ep


def polar(p):
    r = np.linalg.norm(p)
    return r, np.arccos(p[2] / r), np.arctan2(p[1], p[0])


def wave(l, m, pol, k, p, regular, helicity):
    """A vector spherical wave at the point p, in Cartesian components."""
    r, t, f = polar(p)
    if helicity:
        v = (native.vsw_rA if regular else native.vsw_A)(l, m, k * r, t, f, pol)
    else:
        fn = {(True, 1): native.vsw_rN, (True, 0): native.vsw_rM, (False, 1): native.vsw_N, (False, 0): native.vsw_M}
        v = fn[(regular, pol)](l, m, k * r, t, f)
    return sph_to_car(np.asarray(v), t, f)


def sw_modes(lmax, position=0, pols=(1, 0)):
    return [(position, l, m, p) for l in range(1, lmax + 1) for m in range(-l, l + 1) for p in pols]


def cw_modes(kzs, mmax, position=0):
    return [(position, kz, m, p) for kz in kzs for m in range(-mmax, mmax + 1) for p in (1, 0)]


@pytest.mark.parametrize("helicity, singular", [(True, True), (True, False), (False, True), (False, False)])
def test_expansion_rebuilds_the_source_wave(helicity, singular):
    ks = (1.3, 1.7) if helicity else (1.3, 1.3)
    xs, xd = np.zeros(3), np.array([0.4, -0.3, 1.5])
    point = xd + np.array([0.1, 0.2, -0.15])
    dest = sw_modes(20)
    src = [(0, 2, 1, 1), (0, 3, -2, 0)]
    e, _ = native.expansion(dest, src, [tuple(xd)], [tuple(xs)], ks, helicity, singular)
    assert e.shape == (len(dest), 2) and e.dtype == np.complex128 and e.flags.c_contiguous
    for j, (_, l, m, p) in enumerate(src):
        k = ks[p] if helicity else ks[0]
        lhs = wave(l, m, p, k, point - xs, not singular, helicity)
        rhs = sum(e[i, j] * wave(ld, md, pd, ks[pd] if helicity else k, point - xd, True, helicity)
                  for i, (_, ld, md, pd) in enumerate(dest))
        assert_close(rhs, lhs, 1e-10, 1e-12)


def test_spherical_compositions_through_an_intermediate_basis():
    ks = (1.1 + 0.05j, 1.4 + 0.02j)
    xs, xm, xd = (0.0, 0.0, 0.0), (0.3, 0.2, 2.5), (0.5, 0.1, 2.9)
    small, middle = sw_modes(3), sw_modes(30)
    for singular in (False, True):
        direct, _ = native.expansion(small, small, [xd], [xs], ks, True, singular)
        first, _ = native.expansion(middle, small, [xm], [xs], ks, True, singular)
        second, _ = native.expansion(small, middle, [xd], [xm], ks, True, False)
        assert_close(second @ first, direct, 1e-12, 1e-12 * np.abs(direct).max())


def test_cylindrical_and_conversion_compositions():
    ks = (1.2, 1.5)
    kzs = (0.3, -0.4)
    xs, xm, xd = (0.0, 0.0, 0.0), (0.4, -0.3, 0.2), (0.7, -0.1, -0.3)
    cyl = cw_modes(kzs, 3)
    middle = cw_modes(kzs, 40)
    direct, _ = native.cylindrical_expansion(cyl, cyl, [xd], [xs], ks, False)
    first, _ = native.cylindrical_expansion(middle, cyl, [xm], [xs], ks, False)
    second, _ = native.cylindrical_expansion(cyl, middle, [xd], [xm], ks, False)
    assert_close(second @ first, direct, 1e-12, 1e-12 * np.abs(direct).max())
    # a cylindrical wave expanded at xd directly, or first at xm then moved
    sph = sw_modes(3)
    conv, _ = native.cw_to_sw(sph, cyl, [xd], [xs], ks, True)
    at_m, _ = native.cw_to_sw(sw_modes(30), cyl, [xm], [xs], ks, True)
    moved, _ = native.expansion(sph, sw_modes(30), [xd], [xm], ks, True, False)
    assert_close(moved @ at_m, conv, 1e-12, 1e-12 * np.abs(conv).max())


# ---- contexts -------------------------------------------------------------------

KS = (1.1 + 0.1j, 1.3 + 0.05j)
SPH_D, SPH_S = sw_modes(2) + sw_modes(1, 1), sw_modes(2)
CYL_D, CYL_S = cw_modes((0.2, -0.3), 2) + cw_modes((0.2,), 1, 1), cw_modes((0.2, 0.5), 2)
POS_D, POS_S = [(0.1, 0.2, 0.3), (1.0, -0.5, 0.4)], [(1.5, 0.7, -0.6)]
CASES = {
    "spherical": lambda pd, ps, ks: native.expansion(SPH_D, SPH_S, pd, ps, ks, True, True),
    "spherical-parity": lambda pd, ps, ks: native.expansion(SPH_D, SPH_S, pd, ps, (ks[0], ks[0]), False, False),
    "cylindrical": lambda pd, ps, ks: native.cylindrical_expansion(CYL_D, CYL_S, pd, ps, ks, True),
    "cw_to_sw": lambda pd, ps, ks: native.cw_to_sw(SPH_D, CYL_S, pd, ps, ks, True),
    "periodic": lambda pd, ps, ks: native.periodic_to_cw(CYL_D, SPH_S, pd, ps, ks, 1.7, True),
}


def tangents(gen, kind):
    td = gen.standard_normal((2, 3))
    ts = gen.standard_normal((1, 3))
    tk = gen.standard_normal(2) + 1j * gen.standard_normal(2)
    if kind == "spherical-parity":
        tk[1] = tk[0]
    return td, ts, tk


@pytest.mark.parametrize("kind", CASES)
def test_pushforward_and_pullback(kind):
    gen = rng(11)
    record = CASES[kind]
    m, ctx = record(POS_D, POS_S, KS)
    td, ts, tk = tangents(gen, kind)
    x = (np.array(POS_D), np.array(POS_S), np.array(KS))
    f = lambda h: record([tuple(r) for r in x[0] + h * td], [tuple(r) for r in x[1] + h * ts], tuple(x[2] + h * tk))[0]
    numeric = central_difference(lambda h: f(h), 0.0, 1.0, 1e-5)
    if kind == "periodic":
        tz = np.zeros(len(CYL_D))
        pushed = ctx.pushforward(td, ts, tk, tz, 0.0)
    else:
        pushed = ctx.pushforward(td, ts, tk)
    assert pushed.shape == m.shape and pushed.flags.c_contiguous
    assert_close(pushed, numeric, 1e-7, 1e-8 * np.abs(m).max())
    c = gen.standard_normal(m.shape) + 1j * gen.standard_normal(m.shape)
    g = ctx.pullback(c)
    assert g[0].shape == (2, 3) and g[1].shape == (1, 3) and g[2].shape == (2,)
    # real inputs pair by Re(conj(c) dE/dx), the complex ks by conj(dE/dk) c
    lhs = np.vdot(c, pushed).real
    rhs = np.sum(g[0] * td) + np.sum(g[1] * ts) + np.vdot(g[2], tk).real
    assert abs(lhs - rhs) < 1e-10 * np.abs(c).sum() * np.abs(pushed).max()


def test_axial_and_period_derivatives():
    gen = rng(3)
    m, ctx = native.cylindrical_expansion(CYL_D, CYL_S, POS_D, POS_S, KS, True)
    groups = sorted({kz for _, kz, _, _ in CYL_D + CYL_S})
    tz = gen.standard_normal(len(groups))

    def shifted(h):
        move = dict(zip(groups, np.array(groups) + h * tz))
        d = [(i, move[kz], mm, p) for i, kz, mm, p in CYL_D]
        s = [(i, move[kz], mm, p) for i, kz, mm, p in CYL_S]
        return native.cylindrical_expansion(d, s, POS_D, POS_S, KS, True)[0]

    zero3 = (np.zeros((2, 3)), np.zeros((1, 3)), np.zeros(2))
    pushed = ctx.pushforward_axial(*zero3, tz)
    assert_close(pushed, central_difference(shifted, 0.0, 1.0, 1e-5), 1e-7, 1e-8 * np.abs(m).max())
    c = gen.standard_normal(m.shape) + 1j * gen.standard_normal(m.shape)
    g = ctx.pullback_axial(c)
    assert len(g) == 4 and g[3].shape == (len(groups),)
    assert abs(np.vdot(c, pushed).real - g[3] @ tz) < 1e-10 * np.abs(g[3]).sum()

    m, ctx = native.periodic_to_cw(CYL_D, SPH_S, POS_D, POS_S, KS, 1.7, True)
    tz = gen.standard_normal(len(CYL_D))

    def periodic(h):
        d = [(i, kz + h * t, mm, p) for (i, kz, mm, p), t in zip(CYL_D, tz)]
        return native.periodic_to_cw(d, SPH_S, POS_D, POS_S, KS, 1.7 + 0.3 * h, True)[0]

    pushed = ctx.pushforward(*zero3, tz, 0.3)
    assert_close(pushed, central_difference(periodic, 0.0, 1.0, 1e-5), 1e-7, 1e-8 * np.abs(m).max())
    g = ctx.pullback(c := gen.standard_normal(m.shape) + 1j * gen.standard_normal(m.shape))
    assert len(g) == 5 and isinstance(g[4], float)
    assert abs(np.vdot(c, pushed).real - (g[3] @ tz + 0.3 * g[4])) < 1e-10 * abs(np.vdot(c, pushed))


@pytest.mark.parametrize("kind", CASES)
def test_state_round_trip(kind):
    m, ctx = CASES[kind](POS_D, POS_S, KS)
    state = ctx._state()
    assert state.dtype == np.uint8 and state.ndim == 1
    counts = (m.shape[0], 2, m.shape[1], 1)
    if kind == "periodic":
        cls = native.PeriodicToCwContext
        assert len(state) == cls._state_spec(*counts)
    else:
        cls = native.ExpansionContext
        family = {"spherical": 0, "spherical-parity": 0, "cylindrical": 1, "cw_to_sw": 2}[kind]
        assert state[0] == family and len(state) == cls._state_spec(*counts, family)
    back = cls._from_state(state)
    assert np.array_equal(back._state(), state)
    c = np.ones(m.shape)
    assert all(np.array_equal(a, b) for a, b in zip(back.pullback(c), ctx.pullback(c)))
    with raises_exactly(ValueError, "invalid native derivative state"):
        cls._from_state(np.append(state, np.uint8(0)))
    with raises_exactly(TypeError, "The given array is not contiguous or is misaligned."):
        cls._from_state(np.repeat(state, 2)[::2])


def test_saved_sizes_and_bad_states():
    one = dict(destination_positions=[(0, 0, 0)], source_positions=[(1, 0, 0)], ks=(1, 1))
    assert len(native.expansion([(0, 1, 0, 1)], [(0, 1, 0, 1)], helicity=True, singular=True, **one)[1]._state()) == 149
    assert len(native.cylindrical_expansion([(0, 0.1, 0, 1)], [(0, 0.1, 0, 1)], singular=True, **one)[1]._state()) == 156
    assert len(native.cw_to_sw([(0, 1, 0, 1)], [(0, 0.1, 0, 1)], helicity=True, **one)[1]._state()) == 152
    assert native.PeriodicToCwContext._state_spec(1, 1, 1, 1) == 159
    cls = native.ExpansionContext
    with raises_exactly(ValueError, "invalid expansion family"):
        cls._state_spec(1, 1, 1, 1, 3)
    with raises_exactly(ValueError, "invalid native derivative state"):
        cls._state_spec(2**62, 1, 1, 1, 0)
    # inner size exactly 2**64 - 1: 17 d_m + 24 d_p = 2**64 - 67 with d_p = 10
    with raises_exactly(ValueError, "saved expansion size overflow"):
        cls._state_spec((2**64 - 307) // 17, 10, 0, 0, 0)
    assert cls._state_spec((2**64 - 307) // 17 - 1, 10, 0, 0, 0) == 2**64 - 17
    with raises_exactly(ValueError, "empty expansion state"):
        cls._from_state(np.zeros(0, np.uint8))
    with raises_exactly(ValueError, "invalid expansion family"):
        cls._from_state(np.array([3, 0, 0], np.uint8))
    with raises_exactly(ValueError, "invalid native derivative state"):
        native.PeriodicToCwContext._from_state(np.zeros(0, np.uint8))
    with pytest.raises(TypeError):
        cls._from_state(np.zeros(4))
    with pytest.raises(TypeError):
        cls()


def test_tangent_cotangent_and_argument_errors():
    _, sph = CASES["spherical"](POS_D, POS_S, KS)
    _, cyl = CASES["cylindrical"](POS_D, POS_S, KS)
    _, per = CASES["periodic"](POS_D, POS_S, KS)
    td, ts, tk = np.zeros((2, 3)), np.zeros((1, 3)), np.zeros(2)
    with raises_exactly(ValueError, "axial expansion derivatives require two cylindrical bases"):
        sph.pushforward_axial(td, ts, tk, np.zeros(3))
    with raises_exactly(ValueError, "axial expansion derivatives require two cylindrical bases"):
        sph.pullback_axial(np.zeros((len(SPH_D), len(SPH_S))))
    with raises_exactly(ValueError, f"cotangent must be finite with shape ({len(SPH_D)}, {len(SPH_S)})"):
        sph.pullback_axial(np.zeros((1, 1)))
    with raises_exactly(ValueError, "expansion tangents must be finite and match inputs"):
        sph.pushforward(np.zeros((3, 3)), ts, tk)
    with raises_exactly(ValueError, "tangent must be finite with shape [2, 3]"):
        sph.pushforward(np.zeros((2, 4)), ts, tk)
    with raises_exactly(ValueError, "tangent must be finite with shape [3, 3]"):
        sph.pushforward(td, np.zeros(3), tk)
    with raises_exactly(ValueError, "tangent must be finite with shape [2]"):
        sph.pushforward(td, ts, np.array([np.nan, 0]))
    with raises_exactly(ValueError, "tangent of a real input must be real"):
        sph.pushforward(td + 1j, ts, tk)
    assert sph.pushforward(td + 0j, ts, tk).shape == (len(SPH_D), len(SPH_S))
    with raises_exactly(ValueError, "axial tangents must be finite and match shared labels"):
        cyl.pushforward_axial(td, ts, tk, np.zeros(2))
    with raises_exactly(ValueError, f"tangent must be finite with shape [{len(CYL_D)}]"):
        per.pushforward(td, ts, tk, np.zeros(len(CYL_D) + 1), 0.0)
    with raises_exactly(ValueError, "axial and period tangents must be finite and match inputs"):
        per.pushforward(td, ts, tk, np.zeros(len(CYL_D)), np.nan)
    assert sph.pullback([[0.0] * len(SPH_S)] * len(SPH_D))[2].dtype == np.complex128
    with pytest.raises(TypeError):
        native.expansion([[0, 1, 0, 1]], [(0, 1, 0, 1)], [(0, 0, 0)], [(1, 0, 0)], (1, 1), True, True)
    with pytest.raises(TypeError):
        native.expansion("abc", [(0, 1, 0, 1)], [(0, 0, 0)], [(1, 0, 0)], (1, 1), True, True)
    for args, text in [
        (([(0, -1, 0, 1)], [(0, 1, 0, 1)], [(0, 0, 0)], [(1, 0, 0)], (1, 1), True, True), "invalid spherical mode"),
        (([], [(0, 1, 0, 1)], [(0, 0, 0)], [(1, 0, 0)], (1, 1), True, True), "basis must be nonempty with finite positions"),
        (([(1, 1, 0, 1)], [(0, 1, 0, 1)], [(0, 0, 0)], [(1, 0, 0)], (1, 1), True, True), "basis position index outside positions"),
        (([(0, 1, 0, 1)], [(0, 1, 0, 1)], [(0, 0, 0)], [(1, 0, 0)], (1, 2), False, True),
         "parity polarization requires equal wavenumbers (an achiral medium)"),
    ]:
        with raises_exactly(ValueError, text):
            native.expansion(*args)
    for period in (0.0, -1.0, np.inf, np.nan):
        with raises_exactly(ValueError, "period must be positive and finite"):
            native.periodic_to_cw([(0, 0.1, 0, 1)], [(0, 1, 0, 1)], [(0, 0, 0)], [(1, 0, 0)], (1, 1), period, True)


def test_threads_give_identical_bits_and_share_a_context():
    big = sw_modes(6)
    pos = [(0.0, 0.0, 0.0), (1.0, 0.5, -0.5)]
    src = big + sw_modes(6, 1)
    results = []
    for count in (1, 8):
        with threads(count):
            m, ctx = native.expansion(src, src, pos, pos, KS, True, True)
            c = np.ones(m.shape)
            results.append((m, ctx.pushforward(np.ones((2, 3)), np.ones((2, 3)), np.ones(2)), ctx.pullback(c)))
    assert np.array_equal(results[0][0], results[1][0]) and np.array_equal(results[0][1], results[1][1])
    assert all(np.array_equal(a, b) for a, b in zip(results[0][2], results[1][2]))
    expected = results[0][2]
    failures = []

    def worker():
        for _ in range(3):
            g = ctx.pullback(c)
            if not all(np.array_equal(a, b) for a, b in zip(g, expected)):
                failures.append(g)

    workers = [threading.Thread(target=worker) for _ in range(4)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert not failures
