"""Lossless media with Re k < 0 (eps = mu = -1.5 gives k = -1.5 k0): every
propagation constant taken from the medium is the limit of a small loss, so
results are continuous between k and k + i0 and lossless interfaces conserve
power."""
import numpy as np
import pytest

import quorixfast._native as native
from record_checks import threads

K = -1.5
EPS = 1e-12j
RNG = np.random.default_rng(2026)


def passive_root(k, q2):
    """sqrt(k^2 - q2) with Im >= 0; a real root takes the sign of Re k."""
    s = np.sqrt(complex(k) ** 2 - q2 + 0j)
    if s.imag < 0 or (s.imag == 0 and s.real > 0 and complex(k).real < 0):
        s = -s
    return s


def sw_modes(lmax):
    return [(0, l, m, p) for l in range(1, lmax + 1) for m in range(-l, l + 1) for p in (1, 0)]


CW_MODES = [(0, 0.4, m, p) for m in range(-3, 4) for p in (1, 0)]
SPHERE = [(0.1, 0.2, 0.3)]

# Conversions between cylindrical and spherical waves: evanescent axial
# wavenumbers of either sign beside a propagating one (0.2731 is evanescent only
# in the chiral medium's second helicity, k = 0.15137 K = -0.22706), spheres off
# and on the cylinder's axis.
CONVERTED = [(0, kz, m, p) for kz in (1.9, -2.3, 0.4, 0.2731) for m in range(-2, 3) for p in (1, 0)]
SPHERES = [(i % 2,) + mode[1:] for i, mode in enumerate(sw_modes(3))]
SPHERE_POSITIONS, AXIS = [(-0.5, 0.4, -0.2), (0.0, 0.0, 0.3)], [(0.0, 0.0, -0.4)]
CHIRAL = 0.15137


def cw_to_sw(ks, helicity=True):
    return native.cw_to_sw(SPHERES, CONVERTED, SPHERE_POSITIONS, AXIS, ks, helicity)


def periodic_to_cw(ks, helicity=True):
    return native.periodic_to_cw(CONVERTED, sw_modes(3), AXIS, SPHERE_POSITIONS[:1], ks, 1.3, helicity)


def half_space(k, q=((0.3, 0.0),), axis=2):
    return native.layer_stack([(1, 1), (k, k)], [1, 1], list(q), [], axis, False)[0]


# Each case maps the negative wavenumber k to an array; the media with Re k < 0
# take k (chiral ones a second, scaled wavenumber) and the others stay fixed.
CONTINUITY = {
    "half-space": lambda k: half_space(k),
    "half-space below, chiral, one helicity evanescent": lambda k: native.layer_stack(
        [(k, 1.25 * k), (1.2, 1.2)], [0.8, 1], [(1.6, 0.2), (0.1, 0.0)], [], 2, False)[0],
    "slab": lambda k: native.layer_stack([(1, 1), (k, k), (1.2, 1.2)], [1, 1, 0.9], [(0.3, 0.1)], [0.7], 0,
                                         False)[0],
    "periodic stack": lambda k: native.layer_stack(
        [(1, 1), (k, k), (2, 2), (k, k), (k, k)], [1, 1, 0.7, 1, 1],
        [(0.3 + 2 * np.pi * n / 5.0, 0.1) for n in range(-2, 3)], [0.4, 0.3, 0.5], 2, False)[0],
    "interface": lambda k: native.interface_coefficients([[k, 1.1 * k], [1, 1]], [1, 1], [0.3, -0.4], 1, False)[0],
    "interface, normal y, evanescent": lambda k: native.interface_coefficients([[k, k], [1, 1]], [1, 1.2],
                                                                               [-2.2133, 0.1], 1, False)[0],
    "slab, normal x, chiral, evanescent": lambda k: native.layer_stack(
        [(1, 1), (k, 1.3 * k), (2.5, 2.5)], [1, 0.8, 1], [(1.7, 0.0), (0.2, -1.9), (0.3, 0.1)], [0.4], 0, False)[0],
    "sphere array channels": lambda k: native.spherical_channels(
        sw_modes(3), SPHERE, (k, 1.2 * k), [(0.3, 0.1), (1.7, 0.2), (0.0, 0.0)], [0, 1, 1], 1.3, True, False)[0],
    "cylinder array channels": lambda k: native.cylindrical_channels(
        CW_MODES, SPHERE, (k, k), [(0.4, 0.3), (0.4, -1.6), (0.4, 1.2)], [0, 1, 1], 1.3, False, False)[0],
    "cylindrical to spherical, evanescent": lambda k: cw_to_sw((k, k))[0],
    "cylindrical to spherical, parity, evanescent": lambda k: cw_to_sw((k, k), False)[0],
    "cylindrical to spherical, chiral, one helicity evanescent": lambda k: cw_to_sw((3.5217, CHIRAL * k))[0],
    "cylindrical to spherical, one wave": lambda k: native.cw_to_sw(
        [(0, 1, 0, 1)], [(0, -0.9009, 0, 1)], [(0.0, 0.0, 0.0)],
        [(-0.5244484218827727, 2.616363594151098, -1.908901515895163)], (k * 0.36188381898607187,) * 2, True)[0],
    "periodic to cylindrical, evanescent": lambda k: periodic_to_cw((k, k))[0],
    "periodic to cylindrical, parity, evanescent": lambda k: periodic_to_cw((k, k), False)[0],
    "periodic to cylindrical, chiral, one helicity evanescent": lambda k: periodic_to_cw((3.5217, CHIRAL * k))[0],
}


@pytest.mark.parametrize("case", CONTINUITY)
def test_continuous_with_the_small_loss_limit(case):
    f = CONTINUITY[case]
    exact, lossy = f(K + 0j), f(K + EPS)
    assert np.isfinite(exact).all()
    np.testing.assert_allclose(exact, lossy, rtol=0, atol=1e-9 * np.abs(lossy).max())


def test_half_space_values():
    s = half_space(K)[0]
    q2 = 0.09
    cos1, cos2 = np.sqrt(1 - q2), passive_root(K, q2) / K  # cos(theta) of vacuum and of the medium
    t = 2 * cos1 / (cos1 + cos2)  # equal impedances
    np.testing.assert_allclose(np.diag(s[0, 0]), [t, t], rtol=1e-14)
    assert abs(s[0, 0, 0, 0]) ** 2 < 1 and abs(s[0, 0, 0, 0] - 0.9866286) < 1e-6


def flux_weights(ks, z, q):
    return [(passive_root(k, q @ q) / k).real / z.real for k in ks]


@pytest.mark.parametrize("ks, zs, d, q", [
    ([[1, 1], [K, K]], [1, 1], [], (0.3, 0.0)),
    ([[K, K], [1, 1]], [1, 1], [], (0.4, -0.2)),
    ([[1, 1], [-2.0, -2.0]], [1, 0.6], [], (0.7, 0.1)),  # mismatched impedance
    ([[1, 1], [K, K], [1.2, 1.2], [-1.1, -1.1]], [1, 1, 0.9, 1.3], [0.7, 0.3], (0.3, 0.2)),
])
def test_lossless_negative_index_stacks_conserve_power(ks, zs, d, q):
    q = np.array(q)
    s = native.layer_stack(ks, zs, [q], d, 2, False)[0][0]
    w = [flux_weights(ks[j], complex(zs[j]), q) for j in (0, -1)]
    d_out = np.diag(np.sqrt(np.concatenate([w[1], w[0]])))
    d_in = np.diag(np.sqrt(np.concatenate([w[0], w[1]])))
    full = np.block([[s[0, 0], s[0, 1]], [s[1, 0], s[1, 1]]])
    u = d_out @ full @ np.linalg.inv(d_in)
    np.testing.assert_allclose(u.conj().T @ u, np.eye(4), rtol=0, atol=1e-12)


def test_lattice_expansion_refuses_as_the_small_loss_limit():
    args = (CW_MODES, CW_MODES, [(0, 0, 0)], [(0.1, 0.2, 0.0)])
    for k in (K + 0j, K + EPS):
        with pytest.raises(ValueError, match="^non-finite Ewald summand; change the split parameter or reduce "
                                             "the order$"):
            native.cylindrical_lattice_expansion(*args, (k, k), (0.2,), ((1.0,),), 0)
    # a lossless medium with Re k > 0 and an evanescent one with Re k < 0 still expand
    assert np.isfinite(native.cylindrical_lattice_expansion(*args, (1.5, 1.5), (0.2,), ((1.0,),), 0)[0]).all()
    evanescent = [(0, 1.6, m, p) for m in range(-2, 3) for p in (1, 0)]
    assert np.isfinite(native.cylindrical_lattice_expansion(evanescent, evanescent, [(0, 0, 0)], [(0.1, 0.2, 0.0)],
                                                            (K, K), (0.2,), ((1.0,),), 0)[0]).all()


def central(f, x, dx, h=1e-6):
    return (f(*[a + h * t for a, t in zip(x, dx)]) - f(*[a - h * t for a, t in zip(x, dx)])) / (2 * h)


def pairing(a, b):
    return sum(np.vdot(x, y).real for x, y in zip(a, b))


# Tangents along real directions only: an imaginary step below the axis makes
# the medium a gain medium, another branch.
@pytest.mark.parametrize("ks, zs, d, q, axis", [
    ([[1, 1], [K, 1.2 * K]], [1, 1], [], [(0.3, 0.1)], 2),
    ([[K, 1.2 * K], [1, 1], [-1.1, -1.3]], [1, 0.9, 1], [0.6], [(0.3, 0.1), (1.9, 0.2)], 0),
    ([[1, 1], [K, K]], [1, 1], [], [(0.3, 0.1)], 2),
    ([[1, 1], [K, K], [1.2, 1.2]], [1, 1, 0.9], [0.4], [(0.3, 0.1), (1.3, 0.2)], 1),
])
def test_layer_stack_derivatives_along_real_directions(ks, zs, d, q, axis):
    ks, zs, q, d = np.array(ks, complex), np.array(zs, complex), np.array(q), np.array(d)
    m, c = len(ks), len(q)
    _, ctx = native.layer_stack(ks, zs, q, d, axis, False)
    dks, dzs = RNG.normal(size=(m, 2)) + 0j, RNG.normal(size=m) + 0j
    dq, dd = RNG.normal(size=(c, 2)), RNG.normal(size=m - 2)
    ds = ctx.pushforward(dks, dzs, dq, dd)
    fd = central(lambda a, b, e, f: native.layer_stack(a, b, e, f, axis, False)[0], (ks, zs, q, d),
                 (dks, dzs, dq, dd))
    np.testing.assert_allclose(ds, fd, rtol=0, atol=5e-8 * max(1.0, np.abs(ds).max()))
    cot = RNG.normal(size=ds.shape) + 1j * RNG.normal(size=ds.shape)
    g = ctx.pullback(cot)
    assert pairing([cot], [ds]) == pytest.approx(pairing(g, [dks, dzs, dq, dd]), rel=1e-12)
    back = native.LayerStackContext._from_state(ctx._state())
    np.testing.assert_array_equal(back.pushforward(dks, dzs, dq, dd), ds)
    np.testing.assert_array_equal(back.pullback(cot)[0], g[0])


def test_interface_derivatives_and_state():
    ks, zs, q = np.array([[1, 1], [K, 1.1 * K]], complex), np.array([1, 0.8], complex), np.array([0.3, -0.2])
    _, ctx = native.interface_coefficients(ks, zs, q, 2, False)
    dks, dzs, dq = RNG.normal(size=(2, 2)) + 0j, RNG.normal(size=2) + 0j, RNG.normal(size=2)
    ds = ctx.pushforward(dks, dzs, dq)
    fd = central(lambda a, b, e: native.interface_coefficients(a, b, e, 2, False)[0], (ks, zs, q), (dks, dzs, dq))
    np.testing.assert_allclose(ds, fd, rtol=0, atol=2e-8)
    cot = RNG.normal(size=ds.shape) + 1j * RNG.normal(size=ds.shape)
    g = ctx.pullback(cot)
    assert pairing([cot], [ds]) == pytest.approx(pairing(g, [dks, dzs, dq]), rel=1e-12)
    back = native.InterfaceCoefficientsContext._from_state(ctx._state())
    np.testing.assert_array_equal(back.pushforward(dks, dzs, dq), ds)


@pytest.mark.parametrize("kind", ["sphere", "cylinder"])
def test_channel_derivatives_along_real_directions(kind):
    if kind == "sphere":
        fn, modes, ks, q, pols, helicity = native.spherical_channels, sw_modes(2), (K, 1.2 * K), \
            [(0.3, 0.1), (1.7, 0.2)], [0, 1], True
    else:
        fn, modes, ks, q, pols, helicity = native.cylindrical_channels, CW_MODES, (K, K), \
            [(0.4, 0.3), (0.4, -1.6)], [0, 1], False
    positions, measure = np.array([SPHERE[0]]), 1.3
    values, ctx = fn(modes, [tuple(p) for p in positions], ks, q, pols, measure, helicity, False)
    tp, tq, tm = RNG.normal(size=positions.shape), RNG.normal(size=(len(q), 2)), float(RNG.normal())
    tk = np.full(2, RNG.normal()) + 0j  # real, and equal: a parity (achiral) medium stays achiral
    if kind == "cylinder":
        tq[:, 0] = 0.0  # kz is not a direction
    pushed = ctx.pushforward(tp, tk, tq, tm)
    h = 1e-6
    shifted = [fn(modes, [tuple(p) for p in positions + s * h * tp], tuple(np.array(ks) + s * h * tk),
                  [tuple(v) for v in np.array(q) + s * h * tq], pols, measure + s * h * tm, helicity, False)[0]
               for s in (1, -1)]
    np.testing.assert_allclose(pushed, (shifted[0] - shifted[1]) / (2 * h), rtol=0,
                               atol=1e-7 * np.abs(pushed).max())
    u = RNG.normal(size=values.shape) + 1j * RNG.normal(size=values.shape)
    gp, gk, gq, gm = ctx.pullback(u)
    rhs = (gp * tp).sum() + np.real(np.vdot(gk, tk)) + (gq * tq).sum() + gm * tm
    assert np.real(np.vdot(u, pushed)) == pytest.approx(rhs, rel=1e-12)


# The conversions of lossless media with Re k < 0: real tangents of the
# positions, the wavenumbers, and for the periodic one the axial wavenumbers and
# the period; the tangent of the small-loss limit; states.
@pytest.mark.parametrize("kind", ["cw_to_sw", "periodic_to_cw"])
@pytest.mark.parametrize("chiral", [False, True])
def test_conversion_derivatives_along_real_directions(kind, chiral):
    ks = np.array([3.5217, CHIRAL * K] if chiral else [K, K], complex)
    periodic = kind == "periodic_to_cw"
    values, ctx = (periodic_to_cw if periodic else cw_to_sw)(ks)
    positions = [np.array(AXIS), np.array(SPHERE_POSITIONS[:1])] if periodic else \
        [np.array(SPHERE_POSITIONS), np.array(AXIS)]
    tp = [RNG.normal(size=p.shape) for p in positions]
    tk = RNG.normal(size=2) + 0j
    if not chiral:
        tk[1] = tk[0]
    tz, ta = RNG.normal(size=len(CONVERTED)), float(RNG.normal())

    def f(h, k=ks):
        at = [[tuple(r) for r in p + h * t] for p, t in zip(positions, tp)]
        if not periodic:
            return native.cw_to_sw(SPHERES, CONVERTED, *at, tuple(k + h * tk), True)[0]
        modes = [(i, kz + h * t, m, p) for (i, kz, m, p), t in zip(CONVERTED, tz)]
        return native.periodic_to_cw(modes, sw_modes(3), *at, tuple(k + h * tk), 1.3 + h * ta, True)[0]

    push = (lambda c: c.pushforward(*tp, tk, tz, ta)) if periodic else (lambda c: c.pushforward(*tp, tk))
    pushed = push(ctx)
    scale = np.abs(pushed).max()
    np.testing.assert_allclose(pushed, central(lambda h: f(h), (0.0,), (1.0,)), rtol=0, atol=1e-7 * scale)
    lossy = (periodic_to_cw if periodic else cw_to_sw)(ks + (np.array([0, EPS]) if chiral else EPS))[1]
    np.testing.assert_allclose(pushed, push(lossy), rtol=0, atol=1e-9 * scale)
    u = RNG.normal(size=values.shape) + 1j * RNG.normal(size=values.shape)
    g = ctx.pullback(u)
    rhs = sum((a * b).sum() for a, b in zip(g[:2], tp)) + np.real(np.vdot(g[2], tk))
    if periodic:
        rhs += g[3] @ tz + g[4] * ta
    assert np.real(np.vdot(u, pushed)) == pytest.approx(rhs, rel=1e-11)
    cls = native.PeriodicToCwContext if periodic else native.ExpansionContext
    back = cls._from_state(ctx._state())
    np.testing.assert_array_equal(push(back), pushed)
    assert all(np.array_equal(a, b) for a, b in zip(back.pullback(u), g))


def test_identical_with_one_and_eight_threads():
    q = [(0.05 * g, -0.03 * g) for g in range(80)]
    ks, zs = [(1, 1), (K, K), (2, 2), (-1.1, -1.1)], [1, 1, 0.7, 1.3]
    out = []
    for count in (1, 8):
        with threads(count):
            s, ctx = native.layer_stack(ks, zs, q, [0.4, 0.3], 2, False)
            out.append([s, ctx.pullback(np.ones(s.shape, complex))[0]])
            for convert in (cw_to_sw, periodic_to_cw):
                m, ctx = convert((K, K))
                out[-1] += [m, ctx.pullback(np.ones(m.shape, complex))[2]]
    for a, b in zip(*out):
        np.testing.assert_array_equal(a, b)
