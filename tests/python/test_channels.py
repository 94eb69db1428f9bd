"""Diffraction channels of periodic sphere lattices and cylinder chains.

The normalisation is pinned by physical identities against vector waves
written here from their definitions (SciPy Bessel functions and spherical
harmonics): plane waves rebuilt from their regular-wave expansion, and the
Weyl identity (a lattice of outgoing waves summed directly equals its
plane-wave channels summed over diffraction orders)."""
import numpy as np
import pytest
from scipy import special as sp

import quorixfast._native as native
from record_checks import assert_close, raises_exactly, threads

SQRT_HALF = 0.7071067811865476

# ---- reference waves ----------------------------------------------------------


def spherical_to_cartesian(v, theta, phi):
    st, ct, sf, cf = np.sin(theta), np.cos(theta), np.sin(phi), np.cos(phi)
    rhat = np.stack([st * cf, st * sf, ct], -1)
    that = np.stack([ct * cf, ct * sf, -st], -1)
    fhat = np.stack([-sf, cf, np.zeros_like(sf)], -1)
    return v[0][..., None] * rhat + v[1][..., None] * that + v[2][..., None] * fhat


def harmonic_parts(l, m, theta, phi):
    """Y_l^m (orthonormal, Condon-Shortley), a = m Y / (sin sqrt(l(l+1))),
    b = dY/dtheta / sqrt(l(l+1))."""
    nl = np.sqrt(l * (l + 1))
    y = sp.sph_harm_y(l, m, theta, phi)
    up = sp.sph_harm_y(l, m + 1, theta, phi) if m < l else 0.0
    dy = m / np.tan(theta) * y + np.sqrt((l - m) * (l + m + 1)) * np.exp(-1j * phi) * up
    return y, m * y / (np.sin(theta) * nl), dy / nl


def vsw(l, m, pol, k, points, singular, helicity):
    """Vector spherical wave at Cartesian points: M = z_l(kr) X_lm,
    N = curl M / k, A = (N + (2 pol - 1) M) / sqrt 2."""
    x, y, z = points[..., 0], points[..., 1], points[..., 2]
    r = np.sqrt(x * x + y * y + z * z)
    theta, phi = np.arccos(z / r), np.arctan2(y, x)
    kr = k * r
    if singular:  # h_l directly: j_l + i y_l cancels where Im kr is large
        def hankel(order):
            return np.sqrt(np.pi / (2 * kr)) * sp.hankel1(order + 0.5, kr)
        zl = hankel(l)
        dz = hankel(l - 1) - (l + 1) / kr * zl
    else:
        zl = sp.spherical_jn(l, kr)
        dz = sp.spherical_jn(l, kr, derivative=True)
    yl, a, b = harmonic_parts(l, m, theta, phi)
    zero = np.zeros_like(kr)
    mw = spherical_to_cartesian((zero, -a * zl, -1j * b * zl), theta, phi)
    radial = (zl + kr * dz) / kr
    nw = spherical_to_cartesian((1j * np.sqrt(l * (l + 1)) * zl / kr * yl, 1j * b * radial, -a * radial), theta, phi)
    if helicity:
        return (nw + (2 * pol - 1) * mw) * SQRT_HALF
    return nw if pol == 1 else mw


def polarization(kvec, pol, helicity):
    """Plane-wave polarisation: M = -i phi_hat, N = -theta_hat, helicity
    (s M + N) / sqrt 2 with s = 2 pol - 1; phi = 0 on the polar axis."""
    kx, ky, kz = kvec
    k = np.sqrt(kx * kx + ky * ky + kz * kz + 0j)
    krho = np.sqrt(kx * kx + ky * ky + 0j)
    cf, sf = (kx / krho, ky / krho) if krho != 0 else (1.0, 0.0)
    ct, st = kz / k, krho / k
    mv = np.array([1j * sf, -1j * cf, 0.0])
    nv = np.array([-ct * cf, -ct * sf, st])
    if helicity:
        return ((2 * pol - 1) * mv + nv) * SQRT_HALF
    return nv if pol == 1 else mv


def axial(k, q2):
    kz = np.sqrt(k * k - q2 + 0j)
    return -kz if (kz.imag < 0 or (kz.imag == 0 and kz.real < 0)) else kz


def modes_to(lmax, position=0):
    return [(position, l, m, p) for l in range(1, lmax + 1) for m in range(-l, l + 1) for p in (1, 0)]


# ---- reconstruction of plane waves ---------------------------------------------


@pytest.mark.parametrize("helicity, ks, q", [
    (True, (3.0, 3.0), (0.7, -1.1)),                 # lossless, propagating
    (True, (3.0 + 0.4j, 2.5 + 0.3j), (1.2, 0.5)),    # lossy, chiral
    (True, (2.0, 2.0), (2.2, 1.4)),                  # evanescent
    (False, (3.0, 3.0), (0.4, 0.9)),
    (False, (3.0 + 0.4j, 3.0 + 0.4j), (-2.9, 1.9)),  # lossy, evanescent-like
])
def test_expand_rebuilds_the_plane_wave(helicity, ks, q):
    lmax = 20
    centre = np.array([0.3, -0.2, 0.1])
    modes = modes_to(lmax)
    values, _ = native.spherical_channels(modes, [tuple(centre)], ks, [q, q], [0, 1], 1.3, helicity, False)
    points = centre + np.array([[0.4, 0.3, -0.5], [-0.6, 0.2, 0.3], [0.1, -0.7, -0.2]])
    for c, p in enumerate((0, 1)):
        k = ks[p]
        kz = axial(k, q[0] ** 2 + q[1] ** 2)
        for d, s in enumerate((kz, -kz)):
            kvec = np.array([q[0], q[1], s])
            expected = polarization(kvec, p, helicity)[None, :] * np.exp(1j * points @ kvec)[:, None]
            field = sum(values[0, d, i, c] * vsw(l, m, pol, k, points - centre, False, helicity)
                        for i, (_, l, m, pol) in enumerate(modes))
            assert np.abs(field - expected).max() <= 1e-10 * np.abs(expected).max()


def test_normal_incidence_couples_only_unit_orders():
    modes = modes_to(3)
    values, _ = native.spherical_channels(modes, [(0, 0, 0)], (2.0, 2.0), [(0.0, 0.0)], [1], 1.0, True, False)
    for i, (_, l, m, p) in enumerate(modes):
        for d, spin in enumerate((1, -1)):  # helicity 1 carries m = +1 along its direction of travel
            assert ((values[:, d, i, 0] != 0) == (p == 1 and m == spin)).all()


# ---- Weyl identity: lattice sums equal channel sums ------------------------------


def oblique_lattice():
    a = np.array([[1.0, 0.0], [0.3, 0.9]])
    b = 2 * np.pi * np.linalg.inv(a).T
    return a, b, abs(np.linalg.det(a))


@pytest.mark.parametrize("helicity, ks", [(True, (5 + 1.6j, 4.6 + 1.9j)), (False, (5 + 1.6j, 5 + 1.6j))])
def test_radiate_sums_the_lattice_of_outgoing_waves(helicity, ks):
    a, b, area = oblique_lattice()
    q0 = np.array([0.4, 0.2])
    centre = np.array([0.1, 0.2, -0.3])
    point = np.array([0.35, -0.15, 0.45])
    n = np.arange(-40, 41)
    orders = (q0 + n[:, None, None] * b[0] + n[None, :, None] * b[1]).reshape(-1, 2)
    orders = orders[np.hypot(orders[:, 0], orders[:, 1]) < 45]
    q = [tuple(o) for o in orders for _ in (0, 1)]
    pols = [p for _ in orders for p in (0, 1)]
    modes = modes_to(2)
    values, _ = native.spherical_channels(modes, [tuple(centre)], ks, q, pols, area, helicity, False)
    n = np.arange(-20, 21)
    lattice = (n[:, None, None] * a[0] + n[None, :, None] * a[1]).reshape(-1, 2)
    lattice = lattice[np.hypot(lattice[:, 0], lattice[:, 1]) < 19]
    rel = point - centre - np.column_stack([lattice, np.zeros(len(lattice))])
    bloch = np.exp(1j * lattice @ q0)
    for i, (_, l, m, pol) in enumerate(modes):
        k = ks[pol] if helicity else ks[0]
        direct = (bloch[:, None] * vsw(l, m, pol, k, rel, True, helicity)).sum(0)
        channels = np.zeros(3, complex)
        for c, (qc, p) in enumerate(zip(q, pols)):
            if values[1, 0, i, c] == 0:
                continue
            kvec = np.array([qc[0], qc[1], axial(ks[p], qc[0] ** 2 + qc[1] ** 2)])
            channels += values[1, 0, i, c] * polarization(kvec, p, helicity) * np.exp(1j * point @ kvec)
        assert np.abs(direct - channels).max() <= 1e-9 * np.abs(direct).max()


def test_cylinder_chain_radiates_into_its_channels():
    k, kz, period = 5 + 1.6j, 1.1, 0.8
    kx0 = 0.9
    orders = kx0 + 2 * np.pi / period * np.arange(-60, 61)
    centre = np.array([0.1, -0.2, 0.3])
    point = np.array([0.25, 0.5, -0.4])
    modes = [(0, kz, m, 1) for m in range(-4, 5)]
    q = [(kz, kx) for kx in orders]
    values, _ = native.cylindrical_channels(modes, [tuple(centre)], (k, k), q, [1] * len(q), period, True, False)
    kappa = np.sqrt(k * k - kz * kz)
    n = np.arange(-60, 61)
    dx = point[0] - centre[0] - n * period
    dy = point[1] - centre[1]
    rho, phi = np.hypot(dx, dy), np.arctan2(dy, dx)
    ky = np.array([axial(kappa, kx * kx) for kx in orders])
    for i, (_, _, m, _) in enumerate(modes):
        direct = (np.exp(1j * kx0 * n * period) * sp.hankel1(m, kappa * rho) * np.exp(1j * m * phi)).sum()
        direct *= np.exp(1j * kz * (point[2] - centre[2]))
        plane = np.exp(1j * (orders * point[0] + ky * point[1] + kz * point[2]))
        channels = (values[1, 0, i, :] * plane).sum()
        assert abs(direct - channels) <= 1e-9 * abs(direct)


def test_cylindrical_expand_is_the_jacobi_anger_series():
    k, kz, kx = 3.0 + 0.2j, 0.7, 1.1
    centre = np.array([0.2, 0.1, -0.3])
    modes = [(0, kz, m, 0) for m in range(-40, 41)]
    values, _ = native.cylindrical_channels(modes, [tuple(centre)], (k, k), [(kz, kx)], [0], 1.0, False, False)
    kappa = np.sqrt(k * k - kz * kz)
    ky = axial(kappa, kx * kx)
    point = np.array([0.5, -0.6, 0.4])
    rel = point - centre
    rho, phi = np.hypot(rel[0], rel[1]), np.arctan2(rel[1], rel[0])
    for d, s in enumerate((ky, -ky)):
        series = sum(values[0, d, i, 0] * sp.jv(m, kappa * rho) * np.exp(1j * (m * phi + kz * rel[2]))
                     for i, (_, _, m, _) in enumerate(modes))
        assert abs(series - np.exp(1j * (kx * point[0] + s * point[1] + kz * point[2]))) <= 1e-12


# ---- lossless symmetry and lattice translations -------------------------------


def test_lossless_radiate_is_the_conjugate_expand():
    modes = modes_to(4) + modes_to(2, 1)
    positions = [(0.1, 0.2, 0.3), (-0.4, 0.5, -0.1)]
    q = [(0.5, -0.7), (1.1, 0.3)]
    values, _ = native.spherical_channels(modes, positions, (2.0, 2.0), q, [0, 1], 0.8, False, False)
    for c, (qx, qy) in enumerate(q):
        kz = np.sqrt(4.0 - qx * qx - qy * qy)
        assert_close(values[1, :, :, c], np.conj(values[0, :, :, c]) / (2 * 2.0 * 0.8 * kz), 1e-14)
    cyl = [(0, 0.3, m, p) for m in range(-5, 6) for p in (0, 1)]
    values, _ = native.cylindrical_channels(cyl, [(0.1, 0.2, 0.3)], (2.0, 2.0), [(0.3, 0.9), (0.3, -1.2)],
                                            [0, 1], 0.7, False, False)
    for c, kx in enumerate((0.9, -1.2)):
        ky = np.sqrt(4.0 - 0.09 - kx * kx)
        assert_close(values[1, :, :, c], 2 * np.conj(values[0, :, :, c]) / (ky * 0.7), 1e-14)


def test_moving_a_mode_by_a_lattice_vector_shifts_its_phase():
    a, _, area = oblique_lattice()
    shift = 2 * a[0] - a[1]
    q = [(0.3, 0.8), (2.5, -1.0)]
    base = (0.1, 0.2, 0.3)
    moved = (base[0] + shift[0], base[1] + shift[1], base[2])
    modes = [(0, 2, 1, 1), (1, 2, 1, 1)]
    values, _ = native.spherical_channels(modes, [base, moved], (2 + 0.1j, 2 + 0.1j), q, [1, 1], area, True,
                                          False)
    for c, qc in enumerate(q):
        phase = np.exp(1j * (qc[0] * shift[0] + qc[1] * shift[1]))
        assert_close(values[0, :, 1, c], values[0, :, 0, c] * phase, 1e-13)
        assert_close(values[1, :, 1, c], values[1, :, 0, c] / phase, 1e-13)


# ---- derivatives ----------------------------------------------------------------

SPHERE_CASE = dict(modes=modes_to(3) + modes_to(2, 1), positions=[(0.1, 0.2, 0.3), (-0.3, 0.4, -0.2)],
                   ks=(2.5 + 0.3j, 2.1 + 0.2j), q=[(0.5, -0.7), (1.9, 1.6), (0.0, 0.3)], polarizations=[0, 1, 1],
                   measure=0.9, helicity=True)
CYLINDER_CASE = dict(modes=[(0, 0.4, m, p) for m in range(-3, 4) for p in (0, 1)] + [(1, -0.2, 2, 1)],
                     positions=[(0.1, 0.2, 0.3), (-0.3, 0.4, -0.2)], ks=(2.5 + 0.3j, 2.5 + 0.3j),
                     q=[(0.4, 0.5), (0.4, -2.7), (-0.2, 1.1)], polarizations=[0, 1, 1], measure=0.9,
                     helicity=False)


def record(kind, case, fixed_q=False, **change):
    c = dict(case, **change)
    fn = native.spherical_channels if kind == "sphere" else native.cylindrical_channels
    return fn(c["modes"], [tuple(p) for p in c["positions"]], c["ks"], [tuple(v) for v in c["q"]],
              c["polarizations"], c["measure"], c["helicity"], fixed_q)


def random_tangent(case, gen):
    return (gen.standard_normal((len(case["positions"]), 3)), gen.standard_normal(2) + 1j * gen.standard_normal(2),
            gen.standard_normal((len(case["q"]), 2)), float(gen.standard_normal()))


@pytest.mark.parametrize("kind, case", [("sphere", SPHERE_CASE), ("cylinder", CYLINDER_CASE)])
@pytest.mark.parametrize("fixed_q", [False, True])
def test_pushforward_matches_central_differences(kind, case, fixed_q):
    gen = np.random.default_rng(3)
    tp, tk, tq, tm = random_tangent(case, gen)
    if kind == "cylinder":
        tk = np.array([tk[0], tk[0]])  # an achiral medium stays achiral
    _, ctx = record(kind, case, fixed_q)
    pushed = ctx.pushforward(tp, tk, tq, tm)
    h = 1e-6
    held = np.zeros_like(tq) if fixed_q else tq.copy()
    if kind == "cylinder":
        held[:, 0] = 0.0  # kz is not a direction
    shifted = [record(kind, case, fixed_q, positions=np.array(case["positions"]) + s * h * tp,
                      ks=tuple(np.array(case["ks"]) + s * h * tk), q=np.array(case["q"]) + s * h * held,
                      measure=case["measure"] + s * h * tm)[0] for s in (1, -1)]
    assert_close(pushed, (shifted[0] - shifted[1]) / (2 * h), 1e-6, 1e-8 * np.abs(pushed).max())
    if kind == "cylinder" or fixed_q:  # the kz tangent (and with fixed_q all of q) has no effect
        tq2 = tq.copy()
        tq2[:, 0] += 5.0
        if fixed_q:
            tq2[:, 1] -= 3.0
        assert np.array_equal(ctx.pushforward(tp, tk, tq2, tm), pushed)


@pytest.mark.parametrize("kind, case", [("sphere", SPHERE_CASE), ("cylinder", CYLINDER_CASE)])
@pytest.mark.parametrize("fixed_q", [False, True])
def test_pullback_is_the_adjoint_of_pushforward(kind, case, fixed_q):
    gen = np.random.default_rng(11)
    tp, tk, tq, tm = random_tangent(case, gen)
    values, ctx = record(kind, case, fixed_q)
    u = gen.standard_normal(values.shape) + 1j * gen.standard_normal(values.shape)
    gp, gk, gq, gm = ctx.pullback(u)
    assert gp.dtype == np.float64 and gp.shape == tp.shape and gk.dtype == np.complex128 and gk.shape == (2,)
    assert gq.shape == tq.shape and isinstance(gm, float)
    lhs = np.real(np.vdot(u, ctx.pushforward(tp, tk, tq, tm)))
    rhs = (gp * tp).sum() + np.real(np.vdot(gk, tk)) + (gq * tq).sum() + gm * tm
    assert abs(lhs - rhs) <= 1e-12 * max(abs(lhs), 1.0)
    if kind == "cylinder":
        assert (gq[:, 0] == 0).all()
    if fixed_q:
        assert (gq == 0).all()
    zero = ctx.pullback(np.zeros(values.shape, complex))
    assert not zero[0].any() and not zero[1].any() and not zero[2].any() and zero[3] == 0.0


def test_normal_incidence_needs_a_fixed_or_resting_wavevector():
    message = ("normal-incidence azimuth is undefined; hold the transverse wavevector fixed (fixed_q) "
               "to differentiate at normal incidence")
    case = dict(SPHERE_CASE, q=[(0.5, -0.7), (0.0, 0.0)], polarizations=[0, 1])
    _, ctx = record("sphere", case)
    tp, tk, tq, tm = random_tangent(case, np.random.default_rng(1))
    tq[1] = 0.0
    ctx.pushforward(tp, tk, tq, tm)
    tq[1, 0] = 1e-3
    with raises_exactly(ValueError, message):
        ctx.pushforward(tp, tk, tq, tm)
    with raises_exactly(ValueError, message):
        ctx.pullback(np.zeros((2, 2, len(case["modes"]), 2), complex))
    _, fixed = record("sphere", case, fixed_q=True)
    fixed.pushforward(tp, tk, tq, tm)
    fixed.pullback(np.ones((2, 2, len(case["modes"]), 2), complex))


@pytest.mark.parametrize("channels", [64, 65, 129])
def test_results_do_not_depend_on_the_thread_count(channels):
    gen = np.random.default_rng(channels)
    q = gen.uniform(-3, 3, (channels, 2))
    case = dict(SPHERE_CASE, q=q, polarizations=list(gen.integers(0, 2, channels)))
    tangent = random_tangent(case, gen)
    u = gen.standard_normal((2, 2, len(case["modes"]), channels)) * (1 + 1j)
    results = []
    for count in (1, 8):
        with threads(count):
            values, ctx = record("sphere", case)
            results.append((values, ctx.pushforward(*tangent), ctx.pullback(u)))
    (v1, t1, g1), (v8, t8, g8) = results
    assert np.array_equal(v1, v8) and np.array_equal(t1, t8)
    assert all(np.array_equal(a, b) for a, b in zip(g1[:3], g8[:3])) and g1[3] == g8[3]


# ---- saved state ------------------------------------------------------------------


@pytest.mark.parametrize("kind, case, cls", [("sphere", SPHERE_CASE, native.SphericalChannelsContext),
                                             ("cylinder", CYLINDER_CASE, native.CylindricalChannelsContext)])
def test_state_round_trip(kind, case, cls):
    values, ctx = record(kind, case)
    state = ctx._state()
    assert state.dtype == np.uint8 and state.ndim == 1
    assert cls._state_spec(len(case["modes"]), len(case["positions"]), len(case["q"])) == len(state)
    again = cls._from_state(state)
    assert np.array_equal(again._state(), state)
    tangent = random_tangent(case, np.random.default_rng(2))
    assert np.array_equal(again.pushforward(*tangent), ctx.pushforward(*tangent))
    u = np.ones(values.shape, complex)
    assert all(np.array_equal(a, b) for a, b in zip(again.pullback(u)[:3], ctx.pullback(u)[:3]))


@pytest.mark.parametrize("helicity, fixed_q, last", [(True, False, 1), (False, True, 2), (True, True, 3),
                                                     (False, False, 0)])
def test_spherical_flags_byte(helicity, fixed_q, last):
    case = dict(SPHERE_CASE, ks=(2.0, 2.0), helicity=helicity)
    assert record("sphere", case, fixed_q)[1]._state()[-1] == last


INVALID_STATE = "invalid native derivative state"
INVALID_CHANNELS = ("channels require finite transverse vectors, polarizations 0/1, nonzero wavenumbers "
                    "and positive unit-cell measure")


@pytest.mark.parametrize("kind, case, cls, bad_flag", [
    ("sphere", SPHERE_CASE, native.SphericalChannelsContext, 4),
    ("cylinder", CYLINDER_CASE, native.CylindricalChannelsContext, 2)])
def test_corrupted_states(kind, case, cls, bad_flag):
    state = record(kind, case)[1]._state()
    flagged = state.copy()
    flagged[-1] = bad_flag
    for broken in (flagged, np.append(state, np.uint8(0)), state[:-1], np.zeros(0, np.uint8)):
        with raises_exactly(ValueError, INVALID_STATE):
            cls._from_state(broken)
    with raises_exactly(TypeError, "The given array is not contiguous or is misaligned."):
        cls._from_state(np.repeat(state, 2)[::2])
    # zero channels with a consistent length: read completely, then refused
    n, p = len(case["modes"]), len(case["positions"])
    head = cls._state_spec(n, p, 0) - 49
    empty = np.concatenate([state[:head + 32], np.zeros(8, np.uint8), state[-9:]])
    assert len(empty) == cls._state_spec(n, p, 0)
    with raises_exactly(ValueError, INVALID_CHANNELS):
        cls._from_state(empty)
    with raises_exactly(ValueError, INVALID_STATE):
        cls._state_spec(2 ** 63, 1, 1)


def test_parity_state_with_unequal_wavenumbers():
    sphere = record("sphere", SPHERE_CASE)[1]._state()
    parity = sphere.copy()
    parity[-1] = 0
    with raises_exactly(ValueError, "parity channels require an achiral medium"):
        native.SphericalChannelsContext._from_state(parity)


# ---- arguments and messages --------------------------------------------------------


@pytest.mark.parametrize("change, text", [
    (dict(q=[]), INVALID_CHANNELS),
    (dict(polarizations=[0, 1]), INVALID_CHANNELS),
    (dict(polarizations=[0, 1, 2]), INVALID_CHANNELS),
    (dict(ks=(0j, 2.0)), INVALID_CHANNELS),
    (dict(q=[(np.nan, 0.0), (0.1, 0.1), (0.2, 0.2)]), INVALID_CHANNELS),
    (dict(measure=0.0), INVALID_CHANNELS),
    (dict(measure=-1.0), INVALID_CHANNELS),
    (dict(measure=np.inf), INVALID_CHANNELS),
    (dict(helicity=False), "parity channels require an achiral medium"),
    (dict(q=[(0.5, -0.7), (2.5 + 0.3j, 0.0), (0.1, 0.1)]), None),  # complex q refused by extraction
    (dict(modes=[(0, 0, 0, 0)]), "invalid spherical mode"),
    (dict(modes=[(2, 1, 0, 0)]), "basis position index outside positions"),
])
def test_spherical_input_errors(change, text):
    if text is None:
        with pytest.raises(TypeError):
            record("sphere", SPHERE_CASE, **change)
        return
    with raises_exactly(ValueError, text):
        record("sphere", SPHERE_CASE, **change)


def test_thresholds_and_argument_errors():
    with raises_exactly(ValueError, "plane-wave channel is at a diffraction threshold"):
        record("sphere", SPHERE_CASE, ks=(1.0, 1.0), q=[(0.5, 0.5), (0.0, -1.0), (0.0, 0.0)])
    with raises_exactly(ValueError, "cylindrical plane channel is at a cutoff or diffraction threshold"):
        record("cylinder", CYLINDER_CASE, ks=(1.0, 1.0), q=[(0.4, 0.5), (1.0, 0.3), (0.1, 0.1)])
    with raises_exactly(ValueError, "non-finite plane-wave channel"):
        native.spherical_channels([(0, 128, 0, 0)], [(0, 0, 0)], (1.0, 1.0), [(1e3, 0.0)], [0], 1.0, False, False)
    with raises_exactly(ValueError, "non-finite cylindrical plane-wave channel"):
        native.cylindrical_channels([(0, 0.0, 128, 0)], [(0, 0, 0)], (1.0, 1.0), [(0.0, 1e3)], [0], 1.0, False,
                                    False)
    with pytest.raises(ValueError) as info:
        record("sphere", SPHERE_CASE, ks=(1.0, 1.0, 1.0))
    assert "ks" in str(info.value.__notes__)
    with pytest.raises(ValueError) as info:
        record("sphere", SPHERE_CASE, modes=[(0, 1, 0)])
    assert "modes" in str(info.value.__notes__)


def test_tangent_and_cotangent_shapes():
    values, ctx = record("sphere", SPHERE_CASE)
    tp, tk, tq, tm = random_tangent(SPHERE_CASE, np.random.default_rng(4))
    with raises_exactly(ValueError, "position tangent must have shape (N, 3)"):
        ctx.pushforward(tp[:, :2], tk, tq, tm)
    with raises_exactly(ValueError, "tangent must be finite with shape [2]"):
        ctx.pushforward(tp, np.ones(3, complex), tq, tm)
    with raises_exactly(ValueError, "wavevector tangent must have shape (N, 2)"):
        ctx.pushforward(tp, tk, tq[:, :1], tm)
    with raises_exactly(ValueError, "tangent of a real input must be real"):
        ctx.pushforward(tp + 1j, tk, tq, tm)
    assert np.array_equal(ctx.pushforward(tp + 0j, tk, tq, tm), ctx.pushforward(tp, tk, tq, tm))
    message = "channel tangents must be finite and match the input shapes"
    for bad in ((np.vstack([tp, tp[:1]]), tk, tq, tm), (tp, tk, tq[:-1], tm), (tp, tk, tq, np.inf)):
        with raises_exactly(ValueError, message):
            ctx.pushforward(*bad)
    n, c = values.shape[2], values.shape[3]
    with raises_exactly(ValueError, f"cotangent must be finite with shape (2, 2, {n}, {c})"):
        ctx.pullback(np.ones((2, 2, c, n), complex))
    u = np.ones(values.shape, complex)
    u[1, 1, 0, 0] = complex(0, np.nan)
    with raises_exactly(ValueError, f"cotangent must be finite with shape (2, 2, {n}, {c})"):
        ctx.pullback(u)


def test_channel_array_layout_and_signatures():
    values, _ = record("sphere", SPHERE_CASE)
    n, c = values.shape[2], values.shape[3]
    assert values.shape == (2, 2, n, c) and values.strides == (32 * n, 16 * n, 16, 64 * n)
    assert not values.flags.c_contiguous
    assert native.spherical_channels.__text_signature__ == (
        "(modes, positions, ks, q, polarizations, area, helicity, fixed_q)")
    assert native.CylindricalChannelsContext.pushforward.__text_signature__ == "($self, positions, ks, q, measure)"
    assert native.SphericalChannelsContext._state_spec.__text_signature__ == "(multipoles, positions, channels)"
    with pytest.raises(TypeError):
        native.SphericalChannelsContext()
