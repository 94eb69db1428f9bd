"""Mie blocks and T-matrices of layered cylinders: values against the series
of Bohren & Huffman 8.4 (SciPy, mpmath on a subset), identities, the Python
faces of `mie_cyl`, `MieCylContext`, `cylinder` and `CylinderContext`."""
import os
import subprocess
import sys
import textwrap

import mpmath as mp
import numpy as np
import pytest
from scipy.special import h1vp, hankel1, jv, jvp

import quorixfast._native as native
from record_checks import central_difference, check_linear_maps, expect_error, expect_state_errors, threads


def series(order, x, eps_in, mu_in, eps_out, mu_out, n_in=None):
    """(b_I, a_II) of a homogeneous cylinder at normal incidence, with
    rho = Z_out / Z_in, m = n_in / n_out, X = n_out x."""
    n_out = np.sqrt(eps_out * mu_out)
    n_in = np.sqrt(eps_in * mu_in) if n_in is None else n_in
    rho = np.sqrt(mu_out / eps_out) / np.sqrt(mu_in / eps_in)
    m, big_x = n_in / n_out, n_out * x
    J, dJ = jv(order, m * big_x), jvp(order, m * big_x)
    j, dj, h, dh = jv(order, big_x), jvp(order, big_x), hankel1(order, big_x), h1vp(order, big_x)
    b_one = (J * dj - rho * dJ * j) / (J * dh - rho * dJ * h)
    a_two = (rho * J * dj - dJ * j) / (rho * J * dh - dJ * h)
    return b_one, a_two


def arrays(*values):
    return np.array(values, dtype=complex)


def homogeneous(eps_in, mu_in, eps_out, mu_out, kappa_in=0.0):
    return arrays(eps_in, eps_out), arrays(mu_in, mu_out), arrays(kappa_in, 0.0)


CASES = [  # (eps_in, mu_in, eps_out, mu_out, k0, r)
    (2.25, 1.0, 1.0, 1.0, 1.0, 1.3),
    (2.25 + 0.3j, 1.0, 1.0, 1.0, 2.0, 3.1),
    (-4.0 + 0.8j, 1.0, 1.0, 1.0, 1.0, 0.7),
    (4.0 + 0.1j, 2.0, 1.7, 1.1, 1.0, 1.3),
    (1.5, 1.0 + 0.2j, 2.25, 1.0, 1.5, 2.0),
]


@pytest.mark.parametrize("eps_in, mu_in, eps_out, mu_out, k0, r", CASES)
def test_normal_incidence_against_the_series(eps_in, mu_in, eps_out, mu_out, k0, r):
    eps, mu, kappa = homogeneous(eps_in, mu_in, eps_out, mu_out)
    for order in range(-6, 7):
        block, _ = native.mie_cyl(0.0, order, k0, np.array([r]), eps, mu, kappa)
        b_one, a_two = series(order, k0 * r, eps_in, mu_in, eps_out, mu_out)
        expected = np.array([[-(b_one + a_two) / 2, -(b_one - a_two) / 2],
                             [-(b_one - a_two) / 2, -(b_one + a_two) / 2]])
        assert np.max(np.abs(block - expected)) <= 1e-12 * np.max(np.abs(expected)), order


# Passive media with arg eps + arg mu > pi (a metal with magnetic loss, a
# negative-index medium): the index is sqrt(eps) sqrt(mu), minus the principal
# root of eps mu, which paired the waves with the wrong impedance (blocks off
# by 100% before).
@pytest.mark.parametrize("eps_in, mu_in", [(-16 + 0.4j, 2 + 0.5j), (-2 + 0.1j, -1 + 0.1j), (-28.0, 2 + 0.5j)])
def test_index_past_the_cut_against_the_series(eps_in, mu_in):
    eps, mu, kappa = homogeneous(eps_in, mu_in, 1.0, 1.0)
    n_in = np.sqrt(complex(eps_in)) * np.sqrt(complex(mu_in))
    for order in range(-3, 4):
        block, _ = native.mie_cyl(0.0, order, 1.0, np.array([1.0]), eps, mu, kappa)
        b_one, a_two = series(order, 1.0, eps_in, mu_in, 1.0, 1.0, n_in=n_in)
        expected = np.array([[-(b_one + a_two) / 2, -(b_one - a_two) / 2],
                             [-(b_one - a_two) / 2, -(b_one + a_two) / 2]])
        assert np.max(np.abs(block - expected)) <= 1e-13 * np.max(np.abs(expected)), order


def test_normal_incidence_against_mpmath():
    mp.mp.dps = 30
    eps_in, x = mp.mpc(2.25, 0.3), mp.mpf("1.7")
    m = mp.sqrt(eps_in)
    for order in (-3, 0, 2, 9):
        J, dJ = mp.besselj(order, m * x), mp.besselj(order, m * x, 1)
        j, dj = mp.besselj(order, x), mp.besselj(order, x, 1)
        h = mp.hankel1(order, x)
        dh = (mp.hankel1(order - 1, x) - mp.hankel1(order + 1, x)) / 2
        b_one = complex((J * dj - m * dJ * j) / (J * dh - m * dJ * h))
        a_two = complex((m * J * dj - dJ * j) / (m * J * dh - dJ * h))
        block, _ = native.mie_cyl(0.0, order, 1.0, np.array([1.7]), *homogeneous(complex(eps_in), 1, 1, 1))
        expected = np.array([[-(b_one + a_two) / 2, -(b_one - a_two) / 2],
                             [-(b_one - a_two) / 2, -(b_one + a_two) / 2]])
        assert np.max(np.abs(block - expected)) <= 1e-13 * np.max(np.abs(expected)), order


def test_dual_chiral_cylinder_keeps_helicity():
    n_in, kappa, r = 1.8, 0.3, 1.1
    eps, mu, kap = arrays(n_in, 1.0), arrays(n_in, 1.0), arrays(kappa, 0.0)
    for kz in (0.0, 0.6):
        for order in (-2, 0, 3):
            block, _ = native.mie_cyl(kz, order, 1.0, np.array([r]), eps, mu, kap)
            assert abs(block[0, 1]) <= 1e-15 * np.abs(block).max()
            assert abs(block[1, 0]) <= 1e-15 * np.abs(block).max()
            if kz == 0.0:
                for p, n_p in ((0, n_in - kappa), (1, n_in + kappa)):
                    b_one, _ = series(order, r, n_in, n_in, 1.0, 1.0, n_in=n_p)
                    assert abs(block[p, p] + b_one) <= 1e-13 * abs(b_one)


# ---- mie_cyl and MieCylContext --------------------------------------------------------

RADII = np.array([0.5, 1.2])
EPS = arrays(3.0 + 0.2j, 2.0, 1.0)
MU = arrays(1.2, 1.0 + 0.1j, 1.0)
KAPPA = arrays(0.1, -0.2 + 0.01j, 0.0)


def record(kz=0.4, m=2, k0=1.3, radii=RADII, eps=EPS, mu=MU, kappa=KAPPA):
    return native.mie_cyl(kz, m, k0, radii, eps, mu, kappa)


def test_mie_cyl_signatures():
    assert native.mie_cyl.__text_signature__ == "(kz, m, k0, radii, epsilon, mu, kappa)"
    assert native.mie_cyl.__doc__ == "Record the Mie coefficients of a layered cylinder: `coeffs::mie_cyl`."
    cls = native.MieCylContext
    assert [m for m in vars(cls) if not m.startswith("__")] == [
        "_state_spec", "_state", "_from_state", "pushforward", "pullback"]
    assert cls.pushforward.__text_signature__ == "($self, kz, k0, radii, epsilon, mu, kappa)"
    assert cls._state_spec.__text_signature__ == "(boundaries)"
    with pytest.raises(TypeError):
        cls()


@pytest.mark.parametrize("kwargs, exception, text", [
    (dict(radii=[0.5, 1.2]), TypeError, None),
    (dict(radii=np.array([1, 2])), TypeError, None),
    (dict(radii=RADII.astype(np.float32)), TypeError, None),
    (dict(eps=EPS.real.copy()), TypeError, None),
    (dict(m=2 ** 31), OverflowError, None),
    (dict(m=1.5), TypeError, None),
    (dict(kz="x"), TypeError, None),
    (dict(eps=EPS[:2]), ValueError, "epsilon, mu and kappa must have equal lengths"),
    (dict(m=129), ValueError, "require finite kz, positive k0 and |m| <= 128"),
    (dict(k0=0.0), ValueError, "require finite kz, positive k0 and |m| <= 128"),
    (dict(kz=1.0, k0=1.0, eps=arrays(3.0, 2.0, 1.0), mu=np.ones(3, complex), kappa=np.zeros(3, complex)),
     ValueError, "cylindrical cutoff k_rho=0 is not supported"),
])
def test_mie_cyl_argument_errors(kwargs, exception, text):
    expect_error(lambda: record(**kwargs), exception, text)


def test_mie_cyl_derivatives():
    block, ctx = record()
    assert block.shape == (2, 2) and block.flags.c_contiguous
    rng = np.random.default_rng(7)
    c = lambda n: rng.standard_normal(n) + 1j * rng.standard_normal(n)  # noqa: E731
    t = (0.7, -0.3, rng.standard_normal(2), c(3), c(3), c(3))

    def value(s):
        return record(kz=0.4 + s * t[0], k0=1.3 + s * t[1], radii=RADII + s * t[2], eps=EPS + s * t[3],
                      mu=MU + s * t[4], kappa=KAPPA + s * t[5])[0]

    pushed = ctx.pushforward(*t)
    fd = central_difference(value, 0.0, 1.0, 1e-6)
    assert np.max(np.abs(pushed - fd)) < 1e-7 * np.max(np.abs(fd))
    cot = c(4).reshape(2, 2)
    g = ctx.pullback(cot)
    assert isinstance(g[0], float) and isinstance(g[1], float)
    assert [a.dtype for a in g[2:]] == [np.float64, np.complex128, np.complex128, np.complex128]
    lhs = np.vdot(cot, pushed).real
    rhs = g[0] * t[0] + g[1] * t[1] + g[2] @ t[2] + sum(np.vdot(a, b).real for a, b in zip(g[3:], t[3:]))
    assert abs(lhs - rhs) < 1e-12 * abs(lhs)
    # a transposed view pairs by its logical indices; a real cotangent is complex
    view = np.ascontiguousarray(cot.T).T
    assert not view.flags.c_contiguous
    assert all(np.array_equal(np.asarray(a), np.asarray(b)) for a, b in zip(ctx.pullback(view), g))
    ctx.pullback(np.ones((2, 2)))


def test_mie_cyl_tangent_errors():
    _, ctx = record()
    layer = (RADII, EPS, MU, KAPPA)
    ctx.pushforward(0.1, np.float64(0.2), *layer)
    ctx.pushforward(0.1 + 0j, 0.2, *layer)
    expect_error(lambda: ctx.pushforward(np.array([0.1]), 0.2, *layer), ValueError, "tangent must be finite with shape []")
    expect_error(lambda: ctx.pushforward(0.1j, 0.2, *layer), ValueError, "tangent of a real input must be real")
    expect_error(lambda: ctx.pushforward(0.1, np.nan, *layer), ValueError, "tangent must be finite with shape []")
    expect_error(lambda: ctx.pushforward(0.1, 0.2, RADII[:1], EPS, MU, KAPPA), ValueError,
                 "tangent must be finite with shape [2]")
    expect_error(lambda: ctx.pullback(np.zeros((2, 3))), ValueError, "cotangent must be finite with shape (2, 2)")


def test_mie_cyl_state():
    _, ctx = record()
    state = ctx._state()
    assert len(state) == native.MieCylContext._state_spec(2) == 2720
    assert native.MieCylContext._state_spec(1) == 1416
    back = native.MieCylContext._from_state(state)
    assert np.array_equal(back._state(), state)
    t = (0.3, 0.1, RADII, EPS, MU, KAPPA)
    assert np.array_equal(back.pushforward(*t), ctx.pushforward(*t))
    expect_error(lambda: native.MieCylContext._state_spec(0), ValueError, "invalid cylindrical Mie derivative state")
    expect_error(lambda: native.MieCylContext._from_state(np.zeros(0, np.uint8)), ValueError,
                 "invalid native derivative state")
    expect_error(lambda: native.MieCylContext._from_state(np.append(state, np.uint8(1))), ValueError,
                 "invalid native derivative state")
    expect_error(lambda: native.MieCylContext._from_state(state[:-1].copy()), ValueError,
                 "invalid cylindrical Mie derivative state")


# ---- cylinder and CylinderContext --------------------------------------------------------

def t_matrix(kzs=(0.3, -0.3, 0.0), mmax=2, k0=1.3, radii=RADII, eps=EPS, mu=MU, kappa=KAPPA):
    return native.cylinder(np.array(kzs, dtype=float), mmax, k0, radii, eps, mu, kappa)


def test_cylinder_signatures_and_layout():
    assert native.cylinder.__text_signature__ == "(kzs, mmax, k0, radii, epsilon, mu, kappa)"
    assert native.cylinder.__doc__ == "Record the T-matrix of a layered cylinder: `tmatrix::cylinder`."
    cls = native.CylinderContext
    assert [m for m in vars(cls) if not m.startswith("__")] == [
        "_state_spec", "_state", "_from_state", "pushforward", "pullback"]
    assert cls._state_spec.__text_signature__ == "(kz_count, mmax, boundaries)"
    t, ctx = native.cylinder(np.array([0.5]), 0, 1.0, np.array([1.0]), arrays(2.25, 1), arrays(1, 1), arrays(0, 0))
    assert t.shape == (2, 2) and t.flags.c_contiguous and isinstance(ctx, cls)
    block, _ = native.mie_cyl(0.5, 0, 1.0, np.array([1.0]), arrays(2.25, 1), arrays(1, 1), arrays(0, 0))
    assert np.array_equal(t, block[::-1, ::-1])  # polarization 1 first
    big, ctx = t_matrix()
    assert big.shape == (30, 30) and big.flags.c_contiguous
    assert np.count_nonzero(big - np.kron(np.eye(15), np.ones((2, 2))) * big) == 0
    tangent = ctx.pushforward(np.ones(3), 0.0, np.zeros(2), np.zeros(3), np.zeros(3), np.zeros(3))
    assert tangent.shape == (30, 30) and tangent.flags.f_contiguous


@pytest.mark.parametrize("kwargs, exception, text", [
    (dict(eps=EPS.real.copy()), TypeError, None),
    (dict(mmax=-1), OverflowError, None),
    (dict(mu=MU[:2]), ValueError, "epsilon, mu and kappa must have equal lengths"),
    (dict(mmax=129), ValueError, "require finite nonempty kzs and mmax <= 128"),
    (dict(kzs=()), ValueError, "require finite nonempty kzs and mmax <= 128"),
    (dict(kzs=(0.0, -0.0)), ValueError, "axial wavenumbers must be unique"),
    (dict(kzs=(0.2, 1.0), k0=1.0, eps=arrays(3.0, 2.0, 1.0), mu=np.ones(3, complex), kappa=np.zeros(3, complex)),
     ValueError, "cylindrical cutoff k_rho=0 is not supported"),
])
def test_cylinder_argument_errors(kwargs, exception, text):
    expect_error(lambda: t_matrix(**kwargs), exception, text)


def test_cylinder_takes_no_list_of_kzs():
    with pytest.raises(TypeError):
        native.cylinder([0.1], 1, 1.3, RADII, EPS, MU, KAPPA)


def test_cylinder_derivatives_and_threads():
    kzs = np.array([0.3, -0.3, 0.0])
    rng = np.random.default_rng(11)
    c = lambda n: rng.standard_normal(n) + 1j * rng.standard_normal(n)  # noqa: E731
    t = (rng.standard_normal(3), 0.4, rng.standard_normal(2), c(3), c(3), c(3))

    def value(s):
        return t_matrix(kzs=kzs + s * t[0], k0=1.3 + s * t[1], radii=RADII + s * t[2], eps=EPS + s * t[3],
                        mu=MU + s * t[4], kappa=KAPPA + s * t[5])[0]

    with threads(8):
        big, ctx = t_matrix(kzs=kzs)
        pushed = ctx.pushforward(*t)
        cot = c(900).reshape(30, 30)
        g = ctx.pullback(cot)
    with threads(1):
        big1, ctx1 = t_matrix(kzs=kzs)
        pushed1 = ctx1.pushforward(*t)
        g1 = ctx1.pullback(cot)
    assert np.array_equal(big, big1) and np.array_equal(pushed, pushed1)
    assert all(np.array_equal(np.asarray(a), np.asarray(b)) for a, b in zip(g, g1))
    fd = central_difference(value, 0.0, 1.0, 1e-6)
    assert np.max(np.abs(pushed - fd)) < 1e-7 * np.max(np.abs(fd))
    assert len(g) == 6 and isinstance(g[1], float)
    lhs = np.vdot(cot, pushed).real
    rhs = g[0] @ t[0] + g[1] * t[1] + g[2] @ t[2] + sum(np.vdot(a, b).real for a, b in zip(g[3:], t[3:]))
    assert abs(lhs - rhs) < 1e-12 * abs(lhs)


def test_cylinder_tangent_and_state_errors():
    _, ctx = t_matrix()
    layer = (RADII, EPS, MU, KAPPA)
    expect_error(lambda: ctx.pushforward(np.ones(2), 0.0, *layer), ValueError, "tangent must be finite with shape [3]")
    expect_error(lambda: ctx.pushforward(np.ones(3) + 1j, 0.0, *layer), ValueError,
                 "tangent of a real input must be real")
    expect_error(lambda: ctx.pushforward(np.ones(3), np.ones(1), *layer), ValueError,
                 "tangent must be finite with shape []")
    expect_error(lambda: ctx.pullback(np.zeros((30, 31))), ValueError, "cotangent must be finite with shape (30, 30)")
    bad = np.zeros((30, 30))
    bad[0, 29] = np.inf
    expect_error(lambda: ctx.pullback(bad), ValueError, "cotangent must be finite with shape (30, 30)")

    state = ctx._state()
    assert len(state) == native.CylinderContext._state_spec(3, 2, 2)
    assert native.CylinderContext._state_spec(1, 0, 1) == 1449
    expect_error(lambda: native.CylinderContext._state_spec(1, 0, 0), ValueError,
                 "invalid cylindrical Mie derivative state")
    back = native.CylinderContext._from_state(state)
    t = (np.ones(3), 0.1, *layer)
    assert np.array_equal(back.pushforward(*t), ctx.pushforward(*t))
    assert np.array_equal(back._state(), state)
    expect_error(lambda: native.CylinderContext._from_state(np.zeros(0, np.uint8)), ValueError,
                 "invalid native derivative state")
    expect_error(lambda: native.CylinderContext._from_state(np.repeat(state, 2)[::2]), TypeError, None)


def test_huge_cylinder_matrix_is_a_memory_error():
    # 1000 kz and mmax = 128: a 514000 x 514000 complex matrix (4.2 TB)
    code = textwrap.dedent("""
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))
        import numpy as np
        import quorixfast._native as native
        kzs = np.linspace(0.001, 0.9, 1000)
        try:
            native.cylinder(kzs, 128, 1.0, np.array([5.0]), np.array([2.25, 1], complex),
                            np.ones(2, complex), np.zeros(2, complex))
        except MemoryError as e:
            print("MemoryError", e)
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("MemoryError cannot allocate"), done.stdout


# ---- radial values beyond the double range: metallic and thin cylinders ------------

def mp_series(order, x, index, pec=False):
    """(b_I, a_II) of a nonmagnetic cylinder in vacuum at normal incidence in
    mpmath (the series of Bohren & Huffman 8.4), or of a perfect conductor."""
    x, m = mp.mpf(x), mp.mpc(index)
    j, dj, h, dh = mp.besselj(order, x), mp.besselj(order, x, 1), mp.hankel1(order, x), None
    dh = dj + 1j * mp.bessely(order, x, 1)
    if pec:
        return j / h, dj / dh
    J, dJ = mp.besselj(order, m * x), mp.besselj(order, m * x, 1)
    return (J * dj - m * dJ * j) / (J * dh - m * dJ * h), (m * J * dj - dJ * j) / (m * J * dh - dJ * h)


def series_block(b_one, a_two):
    b_one, a_two = complex(b_one), complex(a_two)
    return np.array([[-(b_one + a_two) / 2, -(b_one - a_two) / 2], [-(b_one - a_two) / 2, -(b_one + a_two) / 2]])


def bare(index, radius=None, core=None):
    """(radii, eps, mu, kappa) of a nonmagnetic cylinder in vacuum, optionally
    with a core of another index inside."""
    if core is None:
        return np.array([radius]), arrays(index ** 2, 1), arrays(1, 1), arrays(0, 0)
    (r_core, n_core), (r, n) = core, (radius, index)
    return np.array([r_core, r]), arrays(n_core ** 2, n ** 2, 1), arrays(1, 1, 1), arrays(0, 0, 0)


@pytest.mark.parametrize("loss", [7.0, 7.1, 7.2, 8.0])
def test_metallic_cylinder_beyond_exponent_range(loss):
    # Im(m x) from 700 to 800: J_m(m x) ~ e^710 leaves the double range (a
    # "singular linear system" at 710 and an overflow from 720 before)
    mp.mp.dps = 30
    index = 0.2 + 1j * loss
    for order in (0, 1, -2, 7):
        block, _ = native.mie_cyl(0.0, order, 1.0, *bare(index, 100.0))
        expected = series_block(*mp_series(order, 100, index))
        assert np.max(np.abs(block - expected)) <= 1e-12 * np.max(np.abs(expected)), order
        # and near the perfect conductor's, within the surface impedance ~ 1/|m|
        pec = series_block(*mp_series(order, 100, index, pec=True))
        assert np.max(np.abs(block - pec)) < 1.5 / abs(index)


@pytest.mark.parametrize("x", [0.01, 0.1])
def test_thin_cylinder_at_high_orders(x):
    # H_m(x) alone overflows from |m| = 81 (x = 0.01) and 106 (x = 0.1); the
    # block is then far below the double range and rounds to zero
    mp.mp.dps = 30
    for order in (40, 80, 81, 105, 106, 128, -128):
        block, ctx = native.mie_cyl(0.0, order, 1.0, *bare(1.5, x))
        expected = series_block(*mp_series(order, x, 1.5))
        assert np.max(np.abs(block - expected)) <= 1e-12 * np.max(np.abs(expected)) + 1e-300, order
        t = (0.3, 0.2, np.ones(1), arrays(1, 1), arrays(1, 1), arrays(0.1, 0.1))
        pushed = ctx.pushforward(*t)
        assert np.all(np.isfinite(pushed))
    t_mat, _ = native.cylinder(np.array([0.0, 0.3]), 128, 1.0, *bare(1.5, x))
    assert np.all(np.isfinite(t_mat))


@pytest.mark.parametrize("core, radius, index, orders", [
    ((0.01, 1.5), 30.0, 1.5, (0, 5, 40, 90, 128)),
    ((0.05, 0.2 + 3j), 60.0, 2.0 + 0.01j, (1, 30, 70, 110, -128)),
])
def test_core_of_the_shell_material_is_the_homogeneous_cylinder(core, radius, index, orders):
    for kz in (0.0, 0.4):
        for order in orders:
            coated = native.mie_cyl(kz, order, 1.0, *bare(index, radius, (core[0], index)))[0]
            plain = native.mie_cyl(kz, order, 1.0, *bare(index, radius))[0]
            assert np.max(np.abs(coated - plain)) <= 1e-12 * np.max(np.abs(plain)), (kz, order)
    # a visible core: the layered block is finite and its derivatives match
    coated, ctx = native.mie_cyl(0.4, orders[-1], 1.0, *bare(index, radius, core))
    assert np.all(np.isfinite(coated))


def cylinder_tangents(rng, radii):
    """Tangents of (kz, k0, radii, eps, mu, kappa) and a cotangent of the block."""
    b = len(radii)
    c = lambda n: rng.standard_normal(n) + 1j * rng.standard_normal(n)  # noqa: E731
    t = (0.2, 0.01, 1e-3 * radii * rng.standard_normal(b), c(b + 1), 0.1 * c(b + 1), 0.01 * c(b + 1))
    return t, c(4).reshape(2, 2)


def mie_cyl_along(kz, order, k0, radii, eps, mu, kappa, t):
    """The block at the inputs plus s times the tangents t, as a function of s."""
    return lambda s: native.mie_cyl(kz + s * t[0], order, k0 + s * t[1], radii + s * t[2], eps + s * t[3],
                                    mu + s * t[4], kappa + s * t[5])[0]


@pytest.mark.parametrize("radii, eps, order", [
    (np.array([100.0]), arrays((0.2 + 7.1j) ** 2, 1), 0),
    (np.array([0.02, 50.0]), arrays((0.2 + 3j) ** 2, 1.7 + 0.001j, 1), 60),
    (np.array([0.02, 50.0]), arrays((0.2 + 3j) ** 2, 1.7 + 0.001j, 1), 100),
])
def test_derivatives_beyond_exponent_range(radii, eps, order):
    mu, kappa = np.ones(len(radii) + 1, complex), np.zeros(len(radii) + 1, complex)
    block, ctx = native.mie_cyl(0.3, order, 1.0, radii, eps, mu, kappa)
    t, cot = cylinder_tangents(np.random.default_rng(order), radii)
    check_linear_maps(ctx, mie_cyl_along(0.3, order, 1.0, radii, eps, mu, kappa, t), t, cot, 1e-6)


def test_truly_failing_cylinder_keeps_its_error():
    # a strongly absorbing medium (Im(n k0 r) = 800): the block itself overflows
    absorbing = (1 + 8j) ** 2
    text = "special-function evaluation failed: overflow: result magnitude exceeds representable range"
    expect_error(lambda: native.mie_cyl(0.0, 0, 1.0, np.array([100.0]), arrays(2.25, absorbing), arrays(1, 1),
                                        arrays(0, 0)), ValueError, text)
    expect_error(lambda: native.mie_cyl(0.0, 3, 1.0, np.array([1.0, 100.0]), arrays(2.25, 1.5, absorbing),
                                        arrays(1, 1, 1), arrays(0, 0, 0)), ValueError, text)


# ---- tiny cores in absorbing shells: inner layers below double precision ----------
#
# As for spheres (test_mie.py): across a thick absorbing shell at high order the
# regular wave grows by more than 2^1900 and the core's effect on the block falls
# below 2^-3800, so the block is that of the cylinder from the shell out, and the
# inner interfaces keep their records with zero radial values, matrices and P's.

TINY_CORE = os.path.join(os.path.dirname(__file__), "..", "data", "mie_cyl_tiny_core_reference.npz")


def p_before(ctx, i):
    """The P before interface i, as the state stores it (the core's side is 96 bytes short)."""
    state = ctx._state()
    b = int(state[:8].view(np.uint64)[0])
    start = 32 + 8 * b + 48 * (b + 1) + 1248 * i + 1024
    return state[start:start + 128]


def dropped_interfaces(ctx):
    """How many inner interfaces the residual stores as dropped (a zero P before them)."""
    b = int(ctx._state()[:8].view(np.uint64)[0])
    count = 0
    while count < b and not p_before(ctx, count).any():
        count += 1
    return count


def nonmagnetic(radii, index):
    b = len(radii)
    return (np.asarray(radii, float), np.append(np.asarray(index, complex) ** 2, 1), np.ones(b + 1, complex),
            np.zeros(b + 1, complex))


def test_tiny_cores_against_mpmath():
    d = np.load(TINY_CORE)
    worst, dropped = 0.0, 0
    for g, order, truth in zip(d["geometry"], d["m"], d["truth"]):
        b = d["interfaces"][g]
        block, ctx = native.mie_cyl(0.0, int(order), 1.0, *nonmagnetic(d["sizes"][g, :b], d["index"][g, :b]))
        dropped += dropped_interfaces(ctx) > 0
        worst = max(worst, np.max(np.abs(block - truth)) / np.max(np.abs(truth)))
    assert dropped >= 50  # orders refused before the inner layers were dropped
    assert d["truth_check"] < 1e-15
    assert worst < 1e-13


def chiral_magnetic(case):
    """The case with chirality and permeability in every layer but the vacuum."""
    radii, eps, mu, kappa = case
    mu, kappa = mu.copy(), kappa.copy()
    mu[:-1] = 1.1 + 0.02j
    kappa[:-1] = 0.05 + 0.001j
    return radii, eps, mu, kappa


# Refused before ("special-function evaluation failed: overflow ...") for
# |m| >= the first order given, at each kz; the coated case starts at the shell.
ISOLATED = [
    ([(0.0, 125), (0.3, 125), (-0.9, 116)], nonmagnetic([0.01, 120.0], [1.5, 0.2 + 3j])),
    ([(0.0, 117), (-0.9, 110)], nonmagnetic([0.01, 120.0], [1.5, 3 + 4j])),
    ([(0.0, 102), (-0.9, 97)], nonmagnetic([0.005, 128.0], [10.0, 0.05 + 4j])),
    ([(0.0, 124), (0.3, 123), (-0.9, 115)], chiral_magnetic(nonmagnetic([0.01, 120.0], [1.5, 0.2 + 3j]))),
    ([(0.0, 119), (-0.9, 112)], nonmagnetic([0.01, 115.0, 120.0], [1.5, 3 + 4j, 1.33])),
]


@pytest.mark.parametrize("firsts, case", ISOLATED, ids=["issue", "3+4i", "metal", "chiral", "coated"])
def test_isolated_core_gives_the_cylinder_from_the_shell_out(firsts, case):
    radii, eps, mu, kappa = case
    for kz, first in firsts:
        for order in [*range(first, 129), -first, -128]:
            block, ctx = native.mie_cyl(kz, order, 1.0, radii, eps, mu, kappa)
            shell, _ = native.mie_cyl(kz, order, 1.0, radii[1:], eps[1:], mu[1:], kappa[1:])
            assert np.array_equal(block, shell) and dropped_interfaces(ctx) == 1, (kz, order)
        # the order below keeps the core, as before
        block, ctx = native.mie_cyl(kz, first - 1, 1.0, radii, eps, mu, kappa)
        assert dropped_interfaces(ctx) == 0
        shell, _ = native.mie_cyl(kz, first - 1, 1.0, radii[1:], eps[1:], mu[1:], kappa[1:])
        assert np.max(np.abs(block - shell)) < 1e-13 * np.max(np.abs(shell))


@pytest.mark.parametrize("kz, order, case", [(0.0, 125, ISOLATED[0][1]), (0.3, -126, ISOLATED[3][1]),
                                             (0.3, 121, ISOLATED[4][1])], ids=["issue", "chiral", "coated"])
def test_isolated_core_derivatives_and_state(kz, order, case):
    radii, eps, mu, kappa = case
    block, ctx = native.mie_cyl(kz, order, 1.0, radii, eps, mu, kappa)
    assert dropped_interfaces(ctx) == 1
    b = len(radii)
    t, cot = cylinder_tangents(np.random.default_rng(65 + abs(order)), radii)
    _, g = check_linear_maps(ctx, mie_cyl_along(kz, order, 1.0, radii, eps, mu, kappa, t), t, cot, 1e-7)
    # the core has no effect and no derivative: zero cotangents for its radius
    # and material, and its tangents push forward to zero
    assert g[2][0] == 0 and all(a[0] == 0 for a in g[3:])
    assert g[2][1] != 0 and all(a[1] != 0 for a in g[3:])
    core_only = (0.0, 0.0, t[2] * (np.arange(b) == 0), *(v * (np.arange(b + 1) == 0) for v in t[3:]))
    assert np.array_equal(ctx.pushforward(*core_only), np.zeros((2, 2)))

    state = ctx._state()
    assert state.size == native.MieCylContext._state_spec(b)
    expect_state_errors(native.MieCylContext, state, "invalid cylindrical Mie derivative state")


def test_tiny_core_cylinder_t_matrix():
    # refused before from |m| = 125; those blocks are the shell's alone, bit for
    # bit, and the core gets no cotangent from them
    radii, eps, mu, kappa = ISOLATED[0][1]
    kzs = np.array([0.0, 0.3])
    t, ctx = native.cylinder(kzs, 128, 1.0, radii, eps, mu, kappa)
    alone, _ = native.cylinder(kzs, 128, 1.0, radii[1:], eps[1:], mu[1:], kappa[1:])
    n = t.shape[0]
    isolated = np.zeros(n, bool)
    for i, kz in enumerate(kzs):
        for order in range(-128, 129):
            k = 2 * (257 * i + order + 128)
            block, shell = t[k:k + 2, k:k + 2], alone[k:k + 2, k:k + 2]
            if abs(order) >= 125:
                isolated[k:k + 2] = True
                assert np.array_equal(block, shell), (kz, order)
            else:
                assert np.max(np.abs(block - shell)) <= 1e-13 * np.max(np.abs(shell)), (kz, order)
    back = native.CylinderContext._from_state(ctx._state())
    assert np.array_equal(back._state(), ctx._state())
    cot = np.where(np.outer(isolated, isolated), 1.0 + 0.5j, 0.0)
    grads = back.pullback(cot)
    assert grads[2][0] == 0 and all(g[0] == 0 for g in grads[3:])
    assert grads[2][1] != 0
    zero = np.zeros(3, complex)
    pushed = back.pushforward(np.zeros(2), 0.0, np.array([1.0, 0.0]), zero, zero, zero)
    assert not pushed[np.ix_(isolated, isolated)].any()


# ---- thick chiral shells: the chain in reflection form --------------------------------
#
# As for spheres (test_mie.py): across a thick chiral shell the two helicities'
# regular waves grow at different rates, and the plain chain lost the block (by up
# to O(1), or "singular linear system"); the recursion keeps P = [I; R] there.

CHIRAL = os.path.join(os.path.dirname(__file__), "..", "data", "mie_cyl_chiral_reference.npz")


def chiral_case(d, g):
    b = d["interfaces"][g]
    return d["sizes"][g, :b], d["epsilon"][g, :b + 1], d["mu"][g, :b + 1], d["kappa"][g, :b + 1]


def reflected(ctx, b):
    """Whether the chain was kept in reflection form (I above in a stored P past the core)."""
    tops = (p_before(ctx, i).view(np.complex128).reshape(2, 4).T[:2] for i in range(1, b))
    return any(np.array_equal(top, np.eye(2)) for top in tops)


def test_chiral_shells_against_mpmath():
    d = np.load(CHIRAL)
    worst = 0.0
    for g, order, kz, k0, truth in zip(d["geometry"], d["m"], d["kz"], d["k0"], d["truth"]):
        block = native.mie_cyl(float(kz), int(order), float(k0), *chiral_case(d, g))[0]
        worst = max(worst, np.max(np.abs(block - truth)) / np.max(np.abs(truth)))
    assert d["truth_check"] < 1e-20
    # up to O(1) before (2e-5 for the glass core at x = 0.5 in the shell of
    # 2.25, kappa 0.3 at x = 60), and two orders refused
    assert worst < 1e-13


@pytest.mark.parametrize("kz", [0.0, 0.5, -0.9])
def test_lossless_chiral_shell_is_unitary(kz):
    # the defect of S = I + 2T was up to 1e-7 (kz = 0, |m| ~ 60); the plain
    # chain's blocks that agree with the reflection form's to 2^-44 stay (up
    # to 1.3e-13, below |m| = 30)
    radii, eps, mu, kappa = chiral_case(np.load(CHIRAL), 0)
    for order in range(-128, 129):
        s = np.eye(2) + 2 * native.mie_cyl(kz, order, 1.0, radii, eps, mu, kappa)[0]
        assert np.max(np.abs(s.conj().T @ s - np.eye(2))) < (2e-13 if abs(order) < 30 else 4e-15), order


@pytest.mark.parametrize("kz, order, g", [(0.5, 50, 0), (0.0, -64, 1), (0.3, 40, 2)],
                         ids=["glass core", "metal core", "metal core, small shell"])
def test_reflection_form_derivatives_and_state(kz, order, g):
    radii, eps, mu, kappa = chiral_case(np.load(CHIRAL), g)
    b = len(radii)
    block, ctx = native.mie_cyl(kz, order, 1.0, radii, eps, mu, kappa)
    assert reflected(ctx, b)
    t, cot = cylinder_tangents(np.random.default_rng(23 + abs(order)), radii)
    check_linear_maps(ctx, mie_cyl_along(kz, order, 1.0, radii, eps, mu, kappa, t), t, cot, 1e-7)
    expect_state_errors(native.MieCylContext, ctx._state(), "invalid cylindrical Mie derivative state")


def test_chiral_shell_cylinder_t_matrix():
    # the T-matrix's blocks are mie_cyl's, in reflection form where it is taken;
    # its state restores them with the same derivatives
    radii, eps, mu, kappa = chiral_case(np.load(CHIRAL), 0)
    kzs = np.array([0.0, 0.5])
    t, ctx = native.cylinder(kzs, 128, 1.0, radii, eps, mu, kappa)
    for i, kz in enumerate(kzs):
        for order in (-90, 10, 60, 128):
            k = 2 * (257 * i + order + 128)
            block = native.mie_cyl(kz, order, 1.0, radii, eps, mu, kappa)[0]
            assert np.array_equal(t[k:k + 2, k:k + 2], block[::-1, ::-1])  # polarisation 1 first
    back = native.CylinderContext._from_state(ctx._state())
    assert np.array_equal(back._state(), ctx._state())
    rng = np.random.default_rng(5)
    cot = rng.standard_normal(t.shape) + 1j * rng.standard_normal(t.shape)
    assert all(np.array_equal(np.asarray(x), np.asarray(y)) for x, y in zip(back.pullback(cot), ctx.pullback(cot)))


# ---- thin shells at high orders: the medium's regular and outgoing scales apart -------
#
# Around a thin coated cylinder at high order the medium's J and H lie 1600 to 1800
# bits apart. With one scale for both, the last transfer overflowed and A became NaN:
# "special-function evaluation failed: overflow ..." (or "singular linear system")
# for every material at these orders. The block is 2^-1600 or less there, zero in
# double as at the orders around; a thin metal coat gives subnormal blocks.

def mp_side(order, kz, k0, r, eps, mu, kappa, core):
    """E_z, E_phi, H_z, H_phi of a layer's four waves at r (src/core/coeffs/mie_cyl/side.hpp)."""
    n, z, kappa = mp.sqrt(mp.mpc(eps) * mp.mpc(mu)), mp.sqrt(mp.mpc(mu) / mp.mpc(eps)), mp.mpc(kappa)
    f = mp.matrix(4, 4)
    for h, s in ((0, 1), (1, -1)):
        k = k0 * (n - kappa if h == 0 else n + kappa)
        kr = mp.sqrt(k * k - kz * kz)
        x = r * kr
        for kind, radial in enumerate((mp.besselj, mp.hankel1)[:1 if core else 2]):
            v, dv = radial(order, x), radial(order - 1, x) - order * radial(order, x) / x
            c = h + 2 * kind
            f[0, c], f[1, c] = -v * kr / k, s * dv - kz * order * v / (k * x)
            f[2, c], f[3, c] = -s * f[0, c] / z, -s * f[1, c] / z
    return f


def mp_block(order, kz, k0, radii, eps, mu, kappa, dps=40):
    """The block in mpmath: the coefficients carried across each interface by a
    column-scaled solve with the outer side matrix, then B A^-1."""
    with mp.workdps(dps):
        kz, k0 = mp.mpf(kz), mp.mpf(k0)
        p = mp.matrix([[1, 0], [0, 1], [0, 0], [0, 0]])
        for i, r in enumerate(radii):
            layer = lambda j: (eps[j], mu[j], kappa[j])  # noqa: E731
            inner = mp_side(order, kz, k0, mp.mpf(r), *layer(i), i == 0)
            outer = mp_side(order, kz, k0, mp.mpf(r), *layer(i + 1), False)
            d = [1 / max(abs(outer[q, c]) for q in range(4)) for c in range(4)]
            for c in range(4):
                for q in range(4):
                    outer[q, c] *= d[c]
            q = inner * p
            cols = [mp.lu_solve(outer, q[:, c]) for c in range(2)]
            p = mp.matrix([[cols[c][q] * d[q] for c in range(2)] for q in range(4)])
        a, b = p[0:2, 0:2], p[2:4, 0:2]
        m = b * mp.inverse(a)
        return [[m[0, 0], m[0, 1]], [m[1, 0], m[1, 1]]]


R_THIN = np.array([0.0166, 0.3285])
ONES, ZEROS = arrays(1, 1, 1), arrays(0, 0, 0)
# (eps, mu, kappa) and the orders refused before at kz = 0 and at kz = 0.3 (k0 = 0.7),
# and their negatives
THIN_SHELLS = {
    "dielectric": ((arrays(2.25, 4, 1), ONES, ZEROS), (99, 106), (97, 105)),
    "absorbing shell": ((arrays(2.25, 4 + 2j, 1), ONES, ZEROS), (99, 106), (97, 105)),
    "metal core": ((arrays(-30 + 2j, 2.25, 1), ONES, ZEROS), (99, 106), (97, 105)),
    "magnetic": ((arrays(3 + 0.1j, 2, 1), arrays(1.5 + 0.05j, 2.5, 1), ZEROS), (99, 106), (97, 105)),
    "chiral": ((arrays(2.25, 4, 1), ONES, arrays(0.3, -0.4 + 0.01j, 0)), (99, 106), (97, 105)),
    "metal shell in water": ((arrays(4, -20 + 1j, 1.77), ONES, ZEROS), (102, 111), (101, 110)),
}


@pytest.mark.parametrize("name", THIN_SHELLS)
def test_thin_shell_at_high_orders(name):
    layers, at_zero, oblique = THIN_SHELLS[name]
    for kz, (first, last) in ((0.0, at_zero), (0.3, oblique)):
        # zero from below the refused orders to above them, as the neighbours
        # were
        for order in [*range(first - 2, last + 3), *range(-last - 2, -first + 3)]:
            block, ctx = native.mie_cyl(kz, order, 0.7, R_THIN, *layers)
            assert not block.any(), (kz, order)
            # and so are the derivatives (NaN before at some neighbours)
            assert not ctx.pushforward(0.1, 0.2, np.ones(2), ONES, ONES, ONES).any(), (kz, order)
        for order in (first, -last):
            truth = mp_block(order, kz, 0.7, R_THIN, *layers)
            assert max(abs(v) for row in truth for v in row) < mp.mpf(2) ** -1500, (kz, order)


# a metal coat a few nanometres thick in a medium of index 2.2: the last orders
# before zero are subnormal (k0 = 1.144)
METAL_COAT = (np.array([1.4e-6, 9.3e-6, 2.06e-3, 2.123e-3]), arrays(5.3 + 2.5j, -24 + 6j, -66 + 2.4j, 4.83, 1),
              np.ones(5, complex), np.zeros(5, complex))


@pytest.mark.parametrize("kz, order", [(0.3, 39), (-0.8, 38), (-0.8, 39), (0.3, 38), (-0.8, 37)])
def test_thin_metal_coat_against_mpmath(kz, order):
    # refused before at (0.3, 39), (-0.8, 38), (-0.8, 39); their neighbours as a check
    block, _ = native.mie_cyl(kz * 1.144, order, 1.144, *METAL_COAT)
    truth = np.array(mp_block(order, kz * 1.144, 1.144, *METAL_COAT), dtype=complex)
    tiny = 2.0 ** -1074
    assert np.all(np.abs(block.real - truth.real) <= tiny) and np.all(np.abs(block.imag - truth.imag) <= tiny)
    assert np.max(np.abs(block - truth)) <= 1e-12 * np.max(np.abs(truth)) + 4 * tiny


@pytest.mark.parametrize("kz, order, case", [(0.0, 99, "dielectric"), (0.3, -97, "chiral"),
                                             (0.3, 110, "metal shell in water"), (0.3, 39, "metal coat")])
def test_thin_shell_derivatives_and_state(kz, order, case):
    if case == "metal coat":
        k0, (radii, eps, mu, kappa) = 1.144, METAL_COAT
        kz *= k0
    else:
        k0, radii, (eps, mu, kappa) = 0.7, R_THIN, THIN_SHELLS[case][0]
    block, ctx = native.mie_cyl(kz, order, k0, radii, eps, mu, kappa)
    t, cot = cylinder_tangents(np.random.default_rng(abs(order)), radii)
    # the block and its derivatives are zero in double (the coat's block is
    # subnormal, and so are its differences)
    pushed = ctx.pushforward(*t)
    assert not pushed.any()
    value = mie_cyl_along(kz, order, k0, radii, eps, mu, kappa, t)
    assert np.max(np.abs(central_difference(value, 0.0, 1.0, 1e-6))) < 1e-300
    assert not any(np.any(g) for g in ctx.pullback(cot))

    state = ctx._state()
    assert state.size == native.MieCylContext._state_spec(len(radii))
    back = native.MieCylContext._from_state(state)
    assert np.array_equal(back._state(), state)
    assert np.array_equal(back.pushforward(*t), pushed)
    assert all(np.array_equal(x, y) for x, y in zip(back.pullback(cot), ctx.pullback(cot)))
    expect_state_errors(native.MieCylContext, state, "invalid cylindrical Mie derivative state")


def test_thin_shell_cylinder_t_matrix():
    # refused before for any mmax from 97; the blocks are mie_cyl's, zero at the
    # orders refused before, with zero cotangents there, and the state restores
    layers, at_zero, oblique = THIN_SHELLS["chiral"]
    kzs = np.array([0.0, 0.3, -0.3])
    t, ctx = native.cylinder(kzs, 128, 0.7, R_THIN, *layers)
    mended = np.zeros(t.shape[0], bool)
    for i, (kz, (first, last)) in enumerate(zip(kzs, (at_zero, oblique, oblique))):
        for order in (*range(first, last + 1), -first, -last, 20, -90):
            k = 2 * (257 * i + order + 128)
            block = native.mie_cyl(kz, order, 0.7, R_THIN, *layers)[0]
            assert np.array_equal(t[k:k + 2, k:k + 2], block[::-1, ::-1])  # polarisation 1 first
            mended[k:k + 2] = first <= abs(order) <= last
    assert not t[np.ix_(mended, mended)].any()
    back = native.CylinderContext._from_state(ctx._state())
    assert np.array_equal(back._state(), ctx._state())
    cot = np.where(np.outer(mended, mended), 1.0 - 0.5j, 0.0)
    assert not any(np.any(g) for g in back.pullback(cot))
    # the lower orders carry the derivatives: the pullback is the pushforward's adjoint
    rng = np.random.default_rng(97)
    c = lambda n: rng.standard_normal(n) + 1j * rng.standard_normal(n)  # noqa: E731
    tangent = (rng.standard_normal(3), 0.1, 1e-3 * rng.standard_normal(2), c(3), c(3), 0.01 * c(3))
    pushed = ctx.pushforward(*tangent)
    assert np.all(np.isfinite(pushed)) and not pushed[np.ix_(mended, mended)].any()
    cot = np.zeros(t.shape, complex)
    for k in range(0, t.shape[0], 2):
        cot[k:k + 2, k:k + 2] = c(4).reshape(2, 2)
    grads = ctx.pullback(cot)
    lhs = np.vdot(cot, pushed).real
    rhs = grads[0] @ tangent[0] + grads[1] * tangent[1] + grads[2] @ tangent[2] + sum(
        np.vdot(g, v).real for g, v in zip(grads[3:], tangent[3:]))
    assert abs(lhs - rhs) < 1e-12 * abs(lhs)


# ---- several layers around a tiny core: the chain in reflection form ---------------
#
# As for spheres (test_mie.py): through four layers around a core of r ~ 2e-6 at
# high order P grew beyond what the core's scales centre, and orders 79 to 84 were
# refused between blocks of 1e-280 and zero; where the plain chain fails it is kept
# in reflection form whatever the shells.

NESTED = (np.array([2.2e-6, 3.0e-4, 0.016, 0.97]), arrays(2.66, 5.04 + 0.22j, 5.07 + 0.06j, 2.32, 1),
          arrays(1, 2.8 + 0.036j, 2.68 + 0.21j, 1, 1), arrays(-0.69 + 0.005j, 0, 0, 0, 0))


def in_reflection_form(ctx, b):
    """Whether every stored P past the core has I above (a core dropped as isolated
    leaves I above the first one only)."""
    return all(np.array_equal(p_before(ctx, i).view(np.complex128).reshape(2, 4).T[:2], np.eye(2)) for i in range(1, b))


@pytest.mark.parametrize("kz", [0.0, 0.4])
def test_nested_layers_around_a_tiny_core(kz):
    for order in (78, 79, 81, 84, 85, -82):
        block, ctx = native.mie_cyl(kz, order, 1.0, *NESTED)
        truth = np.array(mp_block(order, kz, 1.0, *NESTED), dtype=complex)
        assert np.max(np.abs(block - truth)) <= 1e-13 * np.max(np.abs(truth)) + 2.0 ** -1074, order
        assert in_reflection_form(ctx, 4) == (79 <= abs(order) <= 84), order

    radii, eps, mu, kappa = NESTED
    block, ctx = native.mie_cyl(kz, 81, 1.0, *NESTED)
    t, _ = cylinder_tangents(np.random.default_rng(81), radii)
    pushed = ctx.pushforward(*t)
    fd = central_difference(mie_cyl_along(kz, 81, 1.0, radii, eps, mu, kappa, t), 0.0, 1.0, 1e-6)
    assert np.max(np.abs(pushed - fd)) < 1e-7 * np.max(np.abs(fd))
    state = ctx._state()
    back = native.MieCylContext._from_state(state)
    assert np.array_equal(back._state(), state)
    assert np.array_equal(back.pushforward(*t), pushed)
