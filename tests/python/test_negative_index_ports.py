"""Planar ports of media with Re k < 0 (negative-index media, passive magnetic
metals, strongly chiral media), lossy and lossless, on every normal axis: the
chiral, derivative and power paths against an independent transfer matrix,
continuity in the helicity split, power conservation and derivatives."""
import numpy as np
import pytest

import quorixfast._native as native
from record_checks import threads

RNG = np.random.default_rng(11)


def mode_fields(k, p, v, z):
    """E and H of the unit helicity-p plane mode exp(i v.r) of wavenumber k:
    i v x E = h k E, so the polar angle is taken against k itself,
    cos(theta) = v_z / k and sin(theta) = k_rho / k (polar axis z, phi = 0 on
    it); E = (N -+ M) / sqrt 2 with M = -i phi_hat, N = -theta_hat, and
    H = (+-i / z) E."""
    kr = np.sqrt(v[0] ** 2 + v[1] ** 2 + 0j)
    c, s = (1.0, 0.0) if kr == 0 else (v[0] / kr, v[1] / kr)
    cos_t, sin_t = v[2] / k, kr / k
    m = np.array([1j * s, -1j * c, 0])
    n = np.array([-cos_t * c, -cos_t * s, sin_t])
    e = (n + (1 if p else -1) * m) / np.sqrt(2)
    return e, (1j / z if p == 0 else -1j / z) * e


def port(ks, z, q, axis):
    """Tangential (E, E, H, H) of the modes (0 up, 1 up, 0 down, 1 down) and
    their axial wavenumbers; kz decays upwards and a real root of a medium
    with Re k < 0 is negative."""
    a1, a2 = (axis + 1) % 3, (axis + 2) % 3
    cols, kzs = [], []
    for down in (0, 1):
        for p in (0, 1):
            kz = np.sqrt(ks[p] ** 2 - q[0] ** 2 - q[1] ** 2 + 0j)
            if kz.imag < 0 or (kz.imag == 0 and ks[p].real < 0):
                kz = -kz
            v = np.zeros(3, complex)
            v[axis], v[a1], v[a2] = -kz if down else kz, q[0], q[1]
            e, h = mode_fields(ks[p], p, v, z)
            cols.append([e[a1], e[a2], h[a1], h[a2]])
            kzs.append(v[axis])
    return np.array(cols).T, np.array(kzs)


def transfer_smatrix(ks, zs, q, d, axis):
    """S-matrix blocks of one channel from tangential E and H continuous at
    every face; each layer's amplitudes refer to its lower face."""
    below, _ = port(ks[0], zs[0], q, axis)
    m = np.eye(4, dtype=complex)
    for j in range(1, len(ks)):
        here, kz = port(ks[j], zs[j], q, axis)
        m = np.linalg.solve(here, below @ m)
        if j < len(ks) - 1:
            m = np.diag(np.exp(1j * kz * d[j - 1])) @ m
        below = here
    m11, m12, m21, m22 = m[:2, :2], m[:2, 2:], m[2:, :2], m[2:, 2:]
    i22 = np.linalg.inv(m22)
    return np.array([[m11 - m12 @ i22 @ m21, m12 @ i22], [-i22 @ m21, i22]])


NIM = -1.5 + 0.1j
STACKS = {
    "positive chiral slab": ([[1, 1], [1.5 + 0.1j, 1.8 + 0.1j], [1.2, 1.2]], [1, 0.8, 1], [0.6]),
    "lossless negative half-space": ([[1, 1], [-1.5, -1.5]], [1, 0.8], []),
    "weakly lossy negative half-space": ([[1, 1], [-1.5 + 1e-3j, -1.5 + 1e-3j]], [1, 0.8], []),
    "lossless chiral negative half-space": ([[1, 1], [-1.5, -1.8]], [1, 0.8], []),
    "lossy chiral negative slab": ([[1, 1], [NIM, 1.2 * NIM], [1.2, 1.2]], [1, 0.8, 1], [0.6]),
    "one helicity backward": ([[1, 1], [NIM, 1.8 + 0.1j], [1.2, 1.2], [-1.1, -1.1]], [1, 0.8, 1, 1.3], [0.6, 0.3]),
    "negative ports": ([[NIM, NIM], [2, 2.4], [-1.3 + 0.05j, -1.1 + 0.05j]], [0.9, 1, 1.2], [0.4]),
}


@pytest.mark.parametrize("axis", [0, 1, 2])
@pytest.mark.parametrize("case", STACKS)
def test_stack_matches_transfer_matrix(case, axis):
    ks, zs, d = (np.array(x, complex) for x in STACKS[case])
    # propagating everywhere, evanescent in some media, and normal incidence
    q = np.array([(0.3, 0.1), (1.6, 0.1), (0.0, 0.0), (-2.1, 0.2)])
    s = native.layer_stack(ks, zs, q, d.real, axis, False)[0]
    # a lossless medium as the limit of a small loss
    lossy = ks + 1e-14j * (ks.imag == 0)
    for g, qg in enumerate(q):
        ref = transfer_smatrix(lossy, zs, qg, d.real, axis)
        np.testing.assert_allclose(s[g], ref, rtol=0, atol=1e-11 * np.abs(ref).max())
    if len(ks) == 2:
        iface = native.interface_coefficients(ks, zs, q[0], axis, False)[0]
        np.testing.assert_allclose(iface, s[0], rtol=0, atol=1e-14)


# Two helicities equal take the achiral route; split by 1e-9 they take the
# general one, which must agree to the size of the split.
@pytest.mark.parametrize("k", [-1.5 + 1e-3j, -1.5 + 0j, -0.7 + 0.4j])
@pytest.mark.parametrize("axis", [0, 1, 2])
def test_continuous_in_the_helicity_split(k, axis):
    def values(k1):
        ks = np.array([[1, 1], [k, k1], [1.2, 1.2]], complex)
        zs = np.array([1, 0.8, 1], complex)
        q = [(0.3, 0.1), (0.0, 0.0)]
        s = native.layer_stack(ks, zs, q, [0.6], axis, False)[0]
        iface = native.interface_coefficients(ks[:2], zs[:2], q[0], axis, False)[0]
        full = np.zeros((2, 2, 4, 4), complex)
        for g in range(2):
            full[:, :, 2 * g:2 * g + 2, 2 * g:2 * g + 2] = s[g]
        inc = np.array([[1, 0.3j], [0.2, 1], [0.5, 0], [0, 0.4]], complex)
        tr = [native.smatrix_tr_value(full, inc, [ks[-1], ks[0]], [zs[-1], zs[0]], q, [(0, 0), (0, 1), (1, 0),
                                      (1, 1)], axis, True, d) for d in (0, 1)]
        return s, iface, np.array(tr)

    for a, b in zip(values(k), values(k * (1 + 1e-9))):
        np.testing.assert_allclose(a, b, rtol=0, atol=1e-7 * np.abs(a).max())


POWER_STACKS = [
    ([[1, 1], [-1.5, -1.8]], [1, 0.8], []),
    ([[1, 1], [-1.5, -1.8], [1.2, 1.2], [-1.1, -2.0]], [1, 0.8, 1, 1.3], [0.6, 0.3]),
    ([[-2.0, -2.3], [1.4, 1.6], [-1.7, -1.7]], [1.1, 1, 0.7], [0.5]),
    ([[1, 1], [NIM, 1.2 * NIM], [1.5, 1.5]], [1, 0.8, 1], [0.6]),  # lossy: T + R < 1
]


@pytest.mark.parametrize("axis", [0, 1, 2])
@pytest.mark.parametrize("ks, zs, d", POWER_STACKS)
def test_passive_stacks_transmit_within_unity(ks, zs, d, axis):
    ks, zs = np.array(ks, complex), np.array(zs, complex)
    q = np.array([(0.3, 0.2), (0.8, -0.1)])
    s = native.layer_stack(ks, zs, q, d, axis, False)[0]
    full = np.zeros((2, 2, 4, 4), complex)
    for g in range(2):
        full[:, :, 2 * g:2 * g + 2, 2 * g:2 * g + 2] = s[g]
    inc = RNG.normal(size=(4, 3)) + 1j * RNG.normal(size=(4, 3))
    lossless = not ks.imag.any()
    for direction in (0, 1):
        args = (full, inc, [ks[-1], ks[0]], [zs[-1], zs[0]], q, [(0, 0), (0, 1), (1, 0), (1, 1)], axis, True,
                direction)
        t, r = native.smatrix_tr_value(*args)
        assert np.array_equal(native.smatrix_tr(*args, False)[0], np.array([t, r]))
        assert (t > 0).all() and (r >= 0).all() and (t + r <= 1 + 1e-13).all()
        if lossless:
            np.testing.assert_allclose(t + r, 1, rtol=0, atol=1e-13)


# Flipping the sign of a lossless wavenumber whose channels all propagate
# flips kz with it. With the normal along z, cos(theta) = kz / k and the port
# fields stay the same, and so does the interface; with the normal along x or
# y the polar axis z is transverse, and a mode may change its sign only.
@pytest.mark.parametrize("axis", [0, 1, 2])
@pytest.mark.parametrize("flip", [(1, 1, 1, 1), (1, 1, -1, -1), (-1, 1, -1, 1), (1, -1, -1, -1)])
def test_lossless_interface_is_even_in_the_wavenumber_sign(axis, flip):
    ks = np.array([[1.3, 1.6], [1.5, 1.8]], complex)
    zs, q = np.array([1, 0.7], complex), np.array([0.4, -0.3])
    base = native.interface_coefficients(ks, zs, q, axis, False)[0]
    flipped = native.interface_coefficients(ks * np.reshape(flip, (2, 2)), zs, q, axis, False)[0]
    if axis != 2:
        base, flipped = np.abs(base), np.abs(flipped)
    np.testing.assert_allclose(flipped, base, rtol=0, atol=1e-14)


def central(f, x, dx, h=1e-6):
    return (f(*[a + h * t for a, t in zip(x, dx)]) - f(*[a - h * t for a, t in zip(x, dx)])) / (2 * h)


def pairing(a, b):
    return sum(np.vdot(x, y).real for x, y in zip(a, b))


def check_context(ctx, value, x, dx, cls, atol):
    """Pushforward against central differences, pullback against it, the saved
    state restoring both, and one and eight threads agreeing."""
    ds = np.asarray(ctx.pushforward(*dx))
    np.testing.assert_allclose(ds, central(value, x, dx), rtol=0, atol=atol * max(1.0, np.abs(ds).max()))
    cot = RNG.normal(size=ds.shape) + (1j * RNG.normal(size=ds.shape) if np.iscomplexobj(ds) else 0)
    g = ctx.pullback(cot)
    assert pairing([cot], [ds]) == pytest.approx(pairing(g, dx), rel=1e-11)
    back = cls._from_state(ctx._state())
    np.testing.assert_array_equal(back.pushforward(*dx), ds)
    for a, b in zip(back.pullback(cot), g):
        np.testing.assert_array_equal(a, b)
    with threads(8):
        eight = ctx.pushforward(*dx), ctx.pullback(cot)
    with threads(1):
        one = ctx.pushforward(*dx), ctx.pullback(cot)
    np.testing.assert_array_equal(eight[0], one[0])
    for a, b in zip(eight[1], one[1]):
        np.testing.assert_array_equal(a, b)


# Lossy media take complex tangents; lossless ones real tangents only (an
# imaginary step below the axis is a gain medium, another branch).
DERIVATIVE_MEDIA = [
    ([[1, 1], [NIM, NIM], [1.2, 1.2]], [1, 0.8, 1]),
    ([[1, 1], [NIM, 1.2 * NIM], [-1.2, -1.4]], [1, 0.8, 1]),
    ([[-2.0, -2.3], [1.4, 1.6], [-1.7, -1.7]], [1.1, 1, 0.7]),
]


@pytest.mark.parametrize("axis", [0, 1, 2])
@pytest.mark.parametrize("ks, zs", DERIVATIVE_MEDIA)
def test_derivatives(ks, zs, axis):
    ks, zs = np.array(ks, complex), np.array(zs, complex)
    q, d = np.array([(0.3, 0.1), (1.3, -0.2)]), np.array([0.5])
    def part(shape, media=None):
        t = RNG.normal(size=shape) + 1j * RNG.normal(size=shape)
        if media is not None:
            t[media.imag == 0] = t[media.imag == 0].real
        return t

    _, ctx = native.interface_coefficients(ks[:2], zs[:2], q[0], axis, False)
    check_context(ctx, lambda a, b, c: native.interface_coefficients(a, b, c, axis, False)[0], (ks[:2], zs[:2], q[0]),
                  (part((2, 2), ks[:2]), part(2), RNG.normal(size=2)), native.InterfaceCoefficientsContext, 5e-8)

    s, ctx = native.layer_stack(ks, zs, q, d, axis, False)
    check_context(ctx, lambda a, b, c, e: native.layer_stack(a, b, c, e, axis, False)[0], (ks, zs, q, d),
                  (part((3, 2), ks), part(3), RNG.normal(size=(2, 2)), RNG.normal(size=1)), native.LayerStackContext,
                  5e-8)

    full = np.zeros((2, 2, 4, 4), complex)
    for g in range(2):
        full[:, :, 2 * g:2 * g + 2, 2 * g:2 * g + 2] = s[g]
    inc = RNG.normal(size=(4, 2)) + 1j * RNG.normal(size=(4, 2))
    pk, pz = ks[[2, 0]], zs[[2, 0]]
    modes = [(0, 0), (0, 1), (1, 0), (1, 1)]
    _, ctx = native.smatrix_tr(full, inc, pk, pz, q, modes, axis, True, 0, False)
    check_context(ctx, lambda m, i, a, b, c: native.smatrix_tr_value(m, i, a, b, c, modes, axis, True, 0),
                  (full, inc, pk, pz, q), (part(full.shape), part(inc.shape), part((2, 2), pk), part(2),
                                           RNG.normal(size=(2, 2))), native.SMatrixTrContext, 1e-7)


# Slabs between equal half-spaces with a surface mode on each face: each
# face's coefficients reach 1/delta and the star product of the two faces
# cancels them. Within about 1e-10 or refused; at delta = 0 the faces
# themselves are singular.
SURFACE_MODE = (
    "layer stack too close to a surface mode of one of its interfaces: composing the interfaces loses more than "
    "1e-10 of the value"
)


def surface_mode_slab(kind, delta):
    """Media, impedances, channel and thicknesses of a mirror-symmetric stack."""

    def medium(eps, mu):
        k = np.sqrt(complex(eps) * mu)
        return (k if k.imag >= 0 else -k), np.sqrt(complex(mu) / eps)

    if kind == "plasmon film":  # eps = -2 at its surface-plasmon wavevector
        host, slab, q = (1, 1), (-2 + 1j * delta, 1), (np.sqrt(2), 0.0)
    elif kind == "complementary pair":
        host, slab, q = (2.3, 1.1), (-2.3 + 1j * delta, -1.1 + 1j * delta), (1.8, 0.4)
    else:  # eps = mu = -1 in vacuum, any evanescent q
        host, slab, q = (1, 1), (-1 + 1j * delta, -1 + 1j * delta), (1.6, 0.3)
    (kh, zh), (ks, zs) = medium(*host), medium(*slab)
    if kind == "complementary slab in glass":  # the cancelling faces inside a stack
        kg, zg, q = 1.5, 1 / 1.5, (1.2, 0.2)
        ks_, zs_ = [[kg, kg], [kh, kh], [ks, ks], [kh, kh], [kg, kg]], [zg, zh, zs, zh, zg]
        return np.array(ks_), np.array(zs_), q, [0.3, 0.8, 0.3]
    return np.array([[kh, kh], [ks, ks], [kh, kh]]), np.array([zh, zs, zh]), q, [0.8]


@pytest.mark.parametrize("delta", [1e-2, 3e-3, 1e-4, 1e-7, 1e-9])
@pytest.mark.parametrize(
    "kind", ["complementary slab", "complementary pair", "plasmon film", "complementary slab in glass"]
)
def test_slab_near_a_surface_mode_is_exact_or_refused(kind, delta):
    ks, zs, q, d = surface_mode_slab(kind, delta)
    try:
        s = native.layer_stack(ks, zs, [q], d, 2, False)[0][0]
    except ValueError as err:
        assert str(err) == SURFACE_MODE
        # refused where the loss is far above 1e-10 (2^-52 / delta^2), given where far below
        assert delta < 3e-3
        return
    assert delta > 1e-7
    ref = transfer_smatrix(ks, zs, q, d, 2)
    # each column (one incident mode) against max(its largest entry, 1)
    scale = np.maximum(np.abs(ref).max(axis=(0, 2)), 1)
    assert (np.abs(s - ref).max(axis=(0, 2)) <= 1e-10 * scale).all()
    # the stack is its own mirror image
    np.testing.assert_allclose(s[1, 1], s[0, 0], rtol=0, atol=1e-10 * scale.max())
    np.testing.assert_allclose(s[1, 0], s[0, 1], rtol=0, atol=1e-10 * scale.max())


def test_surface_mode_refusal_with_other_channels_and_threads():
    ks, zs, q, d = surface_mode_slab("plasmon film", 1e-6)
    channels = [(0.3, 0.1), q, (2.5, -0.2)]
    for n in (1, 8):
        with threads(n), pytest.raises(ValueError, match="surface mode"):
            native.layer_stack(ks, zs, channels, d, 2, False)
    # the same film at other wavevectors, and the exact mode, as before
    native.layer_stack(ks, zs, [channels[0], channels[2]], d, 2, False)
    ks, zs, q, d = surface_mode_slab("plasmon film", 0.0)
    with pytest.raises(ValueError, match="singular linear system"):
        native.layer_stack(ks, zs, [q], d, 2, False)
