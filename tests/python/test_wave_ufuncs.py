"""Vector harmonics, the spherical harmonic and the spherical and cylindrical
vector waves: values against SciPy primitives and mpmath, orthonormality and
curl relations, the edge cases and messages of the loops, the lowest failing
element and thread independence; wave_vector_z and plane_polarization."""
import itertools
import math

import mpmath
import numpy as np
import pytest
import scipy.special as sp

import quorixfast._native as native
import wave_reference as ref

RNG = np.random.default_rng(19)
ARGS = "require finite wave arguments, 0 <= l <= 128, |m| <= 128 and polarization 0 or 1"
LABELS = "invalid integer wave labels"
FLOAT_LABELS = "special-function labels must be integers in [-260, 260]"
NONFINITE = "non-finite vector wave or undefined derivative"


@pytest.fixture(autouse=True)
def _threads():
    native.set_num_threads(None)
    yield
    native.set_num_threads(None)


def _labels(lmax, n):
    l = RNG.integers(0, lmax + 1, n)
    m = np.floor(RNG.uniform(-1, 1, n) * (l + 1)).astype(np.int64).clip(-l, l)
    return l, m


def test_sph_harm_against_scipy_up_to_degree_128():
    l = np.repeat(np.arange(129), 2 * 129 + 1)
    m = np.tile(np.arange(-129, 130), 129)
    keep = np.abs(m) <= l
    l, m = l[keep], m[keep]
    theta = RNG.uniform(0, np.pi, l.size)
    theta[:4] = [0.0, np.pi, 1e-8, np.pi / 2]
    phi = RNG.uniform(-np.pi, np.pi, l.size)
    ours = native.sph_harm(m, l, phi, theta)
    err = np.abs(ours - sp.sph_harm_y(l, m, theta, phi))
    assert np.max(err) < 2e-13
    assert np.array_equal(native.sph_harm(m.astype(float), l.astype(float), phi, theta), ours)
    # Condon-Shortley phase: Y_1^1 = -sqrt(3 / (8 pi)) sin(theta) e^(i phi).
    t = np.linspace(0, np.pi, 9)
    assert np.allclose(native.sph_harm(1, 1, 0.4, t), -np.sqrt(3 / (8 * np.pi)) * np.sin(t) * np.exp(0.4j),
                       atol=1e-16, rtol=1e-15)


def test_sph_harm_complex_theta_against_mpmath():
    mpmath.mp.dps = 30
    for l, m in [(0, 0), (1, 1), (2, -1), (5, 3), (10, -7), (12, 0)]:
        for theta in [0.7 + 0.3j, 2.5 - 0.8j, 0.1 + 2.0j]:
            expected = complex(mpmath.spherharm(l, m, mpmath.mpc(theta), 0.35))
            ours = native.sph_harm(m, l, 0.35, theta)
            assert abs(ours - expected) <= 1e-13 * max(1.0, abs(expected)), (l, m, theta)


def test_unsold_sum_and_orthonormality():
    theta, phi = 0.83, -1.2
    for l in range(129):
        m = np.arange(-l, l + 1)
        total = np.sum(np.abs(native.sph_harm(m, l, phi, theta)) ** 2)
        assert total == pytest.approx((2 * l + 1) / (4 * np.pi), rel=1e-12)
    # Gauss-Legendre in cos(theta) times a uniform phi grid integrates degree <= 12 exactly.
    x, w = np.polynomial.legendre.leggauss(16)
    t = np.arccos(x)[:, None]
    p = np.linspace(0, 2 * np.pi, 32, endpoint=False)[None, :]
    weight = (w[:, None] * (2 * np.pi / 32))[..., None]
    modes = [(l, m) for l in range(0, 6) for m in range(-l, l + 1)]
    scalar = np.array([native.sph_harm(m, l, p, t) for l, m in modes])
    gram = np.einsum("aij,bij,ij->ab", scalar.conj(), scalar, weight[..., 0])
    assert np.allclose(gram, np.eye(len(modes)), atol=1e-13)
    vector_modes = [(l, m) for l, m in modes if l > 0]
    fields = np.concatenate([np.array([f(l, m, t, p) for l, m in vector_modes])
                             for f in (native.vsh_X, native.vsh_Y, native.vsh_Z)])
    gram = np.einsum("aijc,bijc,ij->ab", fields.conj(), fields, weight[..., 0])
    assert np.allclose(gram, np.eye(fields.shape[0]), atol=1e-13)


@pytest.mark.parametrize("kind", ["X", "Y", "Z"])
def test_vector_harmonics_against_scipy(kind):
    l, m = _labels(40, 3000)
    theta = RNG.uniform(0.01, np.pi - 0.01, l.size)
    phi = RNG.uniform(-3, 3, l.size)
    ours = getattr(native, "vsh_" + kind)(l, m, theta, phi)
    assert ours.shape == (l.size, 3)
    assert np.max(np.abs(ours - ref.vsh(kind, l, m, theta, phi))) < 1e-12
    assert np.array_equal(getattr(native, "vsh_" + kind)(l, m, theta + 0j, phi), ours)


def test_vector_harmonics_complex_theta_against_mpmath():
    mpmath.mp.dps = 30
    for l, m in [(1, 1), (3, -2), (6, 0), (9, 4)]:
        for theta in [0.7 + 0.3j, 2.2 - 0.6j]:
            nl = math.sqrt(l * (l + 1))
            th = mpmath.mpc(theta)
            y = complex(mpmath.spherharm(l, m, th, 0.4))
            dy = complex(mpmath.diff(lambda t: mpmath.spherharm(l, m, t, 0.4), th))
            a, b = m * y / (complex(mpmath.sin(th)) * nl), dy / nl
            assert np.allclose(native.vsh_X(l, m, theta, 0.4), [0, -a, -1j * b], atol=1e-13, rtol=1e-12)
            assert np.allclose(native.vsh_Y(l, m, theta, 0.4), [0, 1j * b, -a], atol=1e-13, rtol=1e-12)


@pytest.mark.parametrize("singular", [True, False])
@pytest.mark.parametrize("kind", ["M", "N", "A"])
def test_spherical_waves_against_scipy(kind, singular):
    l, m = _labels(30, 3000)
    l = np.maximum(l, 1)
    x = RNG.uniform(0.6, 40, l.size) * np.exp(1j * RNG.choice([0, 0.3, -0.2], l.size))
    theta = RNG.uniform(0.01, np.pi - 0.01, l.size)
    phi = RNG.uniform(-3, 3, l.size)
    p = RNG.integers(0, 2, l.size)
    name = "vsw_" + ("" if singular else "r") + kind
    args = (l, m, x, theta, phi) + ((p,) if kind == "A" else ())
    ours = getattr(native, name)(*args)
    expected = ref.vsw(kind, l, m, x, theta, phi, singular, p)
    scale = np.maximum(1.0, np.max(np.abs(expected), axis=-1, keepdims=True))
    assert np.max(np.abs(ours - expected) / scale) < 1e-11


@pytest.mark.parametrize("name, kind, singular", [("vsw_N", "N", True), ("vsw_rN", "N", False),
                                                  ("vsw_M", "M", True), ("vsw_rM", "M", False)])
def test_spherical_waves_up_to_degree_128(name, kind, singular):
    l, m = _labels(128, 4000)
    l = np.maximum(l, 1)
    x = RNG.uniform(0.6, 200, l.size)
    theta, phi = RNG.uniform(0.01, np.pi - 0.01, l.size), RNG.uniform(-3, 3, l.size)
    ours = getattr(native, name)(l, m, x + 0j, theta, phi)
    with np.errstate(all="ignore"):
        expected = ref.vsw(kind, l, m, x, theta, phi, singular)
    # j_l underflows to 0 for l far above x: compare there against a tiny floor
    err = np.max(np.abs(ours - expected), axis=-1) / np.maximum(np.max(np.abs(expected), axis=-1), 1e-290)
    assert np.max(err) < 1e-10 and np.median(err) < 1e-14


def test_regular_spherical_waves_at_small_arguments():
    # Below |x| = 0.5 the regular N wave uses neighbouring orders, finite at x = 0.
    l, m = np.array([1, 1, 2, 3, 5]), np.array([0, 1, -2, 1, 4])
    theta, phi = 0.9, 0.3
    for x in [0.4999, 0.2 + 0.1j, 1e-3]:
        expected = ref.vsw("N", l, m, np.full(5, x), theta, phi, False)
        assert np.allclose(native.vsw_rN(l, m, x, theta, phi), expected, rtol=1e-12, atol=1e-15)
    at_zero = native.vsw_rN(1, np.array([-1, 0, 1]), 0.0, theta, phi)
    y, z = native.vsh_Y(1, np.array([-1, 0, 1]), theta, phi), native.vsh_Z(1, np.array([-1, 0, 1]), theta, phi)
    assert np.allclose(at_zero, 2 / 3 * y + np.sqrt(2) / 3 * z, atol=1e-16)
    assert np.array_equal(native.vsw_rN(2, 1, 0.0, theta, phi), np.zeros(3))
    assert np.array_equal(native.vsw_rM(3, 1, 0.0, theta, phi), np.zeros(3))


@pytest.mark.parametrize("singular", [True, False])
@pytest.mark.parametrize("kind", ["M", "N", "A"])
def test_cylindrical_waves_against_scipy(kind, singular):
    n = 3000
    m = RNG.integers(-20, 21, n)
    kz = RNG.uniform(-2, 2, n)
    k = RNG.uniform(0.5, 3, n) * np.exp(1j * RNG.choice([0, 0.2], n))
    xrho = RNG.uniform(0.6, 30, n) * np.exp(1j * RNG.choice([0, 0.25, -0.1], n))
    phi, z = RNG.uniform(-3, 3, n), RNG.uniform(-2, 2, n)
    p = RNG.integers(0, 2, n)
    name = "vcw_" + ("" if singular else "r") + kind
    args = (kz, m, xrho, phi, z) + (() if kind == "M" else (k,)) + ((p,) if kind == "A" else ())
    ours = getattr(native, name)(*args)
    expected = ref.vcw(kind, kz, m, xrho, phi, z, singular, k, p)
    scale = np.maximum(1.0, np.max(np.abs(expected), axis=-1, keepdims=True))
    assert np.max(np.abs(ours - expected) / scale) < 1e-11


# ---- curl relations -------------------------------------------------------------


def _curl_and_div(field, r, h):
    """4th-order central differences of a Cartesian field at the points r (n, 3)."""
    grad = np.empty(r.shape[:-1] + (3, 3), complex)  # [..., d/dx_j, component]
    for j in range(3):
        e = np.zeros(3)
        e[j] = h
        grad[..., j, :] = (-field(r + 2 * e) + 8 * field(r + e) - 8 * field(r - e) + field(r - 2 * e)) / (12 * h)
    curl = np.stack([grad[..., 1, 2] - grad[..., 2, 1], grad[..., 2, 0] - grad[..., 0, 2],
                     grad[..., 0, 1] - grad[..., 1, 0]], -1)
    return curl, np.einsum("...jj->...", grad)


def _close(a, b, scale):
    """Per point: |a - b| small against that point's field magnitude."""
    return np.all(np.max(np.abs(a - b), axis=-1) < 1e-6 * scale)


def _spherical_field(name, l, m, k, p=None):
    def field(r):
        rr = np.linalg.norm(r, axis=-1)
        theta, phi = np.arccos(r[..., 2] / rr), np.arctan2(r[..., 1], r[..., 0])
        extra = () if p is None else (p,)
        v = getattr(native, name)(l, m, k * rr, theta, phi, *extra)
        st, ct, sf, cf = np.sin(theta), np.cos(theta), np.sin(phi), np.cos(phi)
        unit = np.stack([np.stack([st * cf, st * sf, ct], -1), np.stack([ct * cf, ct * sf, -st], -1),
                         np.stack([-sf, cf, np.zeros_like(sf)], -1)], -2)
        return np.einsum("...c,...cj->...j", v, unit)
    return field


def _cylindrical_field(name, kz, m, k, p=None):
    krho = np.sqrt(k * k - kz * kz + 0j)

    def field(r):
        rho, phi = np.hypot(r[..., 0], r[..., 1]), np.arctan2(r[..., 1], r[..., 0])
        extra = () if name.endswith("M") else (k,)
        extra += () if p is None else (p,)
        v = getattr(native, name)(kz, m, krho * rho, phi, r[..., 2], *extra)
        sf, cf = np.sin(phi), np.cos(phi)
        zero = np.zeros_like(sf)
        unit = np.stack([np.stack([cf, sf, zero], -1), np.stack([-sf, cf, zero], -1),
                         np.stack([zero, zero, zero + 1], -1)], -2)
        return np.einsum("...c,...cj->...j", v, unit)
    return field


POINTS = np.array([[0.7, -0.4, 0.9], [-1.3, 0.8, -0.5], [0.2, 1.6, 1.1], [0.05, -0.1, 0.3]])


def _check_curls(wave, k):
    """curl M = k N, curl N = k M, div M = div N = 0, curl A_p = (2p - 1) k A_p;
    wave(kind, p) is the Cartesian field of one wave."""
    mw, nw = wave("M", None), wave("N", None)
    h = 1e-3
    curl_m, div_m = _curl_and_div(mw, POINTS, h)
    curl_n, div_n = _curl_and_div(nw, POINTS, h)
    scale = abs(k) * np.maximum(np.abs(nw(POINTS)).max(axis=-1), np.abs(mw(POINTS)).max(axis=-1))
    assert _close(curl_m, k * nw(POINTS), scale) and _close(curl_n, k * mw(POINTS), scale)
    assert _close(div_m[:, None], 0, scale) and _close(div_n[:, None], 0, scale)
    for p in (0, 1):
        aw = wave("A", p)
        curl_a, _ = _curl_and_div(aw, POINTS, h)
        assert _close(curl_a, (2 * p - 1) * k * aw(POINTS), scale)


@pytest.mark.parametrize("k", [1.7, 1.3 + 0.2j])
@pytest.mark.parametrize("singular", [True, False])
@pytest.mark.parametrize("l, m", [(1, 0), (2, -1), (4, 3)])
def test_spherical_curl_relations(l, m, singular, k):
    prefix = "vsw_" if singular else "vsw_r"
    _check_curls(lambda kind, p: _spherical_field(prefix + kind, l, m, k, p), k)


@pytest.mark.parametrize("k", [1.7, 1.3 + 0.2j])
@pytest.mark.parametrize("singular", [True, False])
@pytest.mark.parametrize("kz, m", [(0.4, 0), (-0.9, 2), (1.1, -3)])
def test_cylindrical_curl_relations(kz, m, singular, k):
    prefix = "vcw_" if singular else "vcw_r"
    _check_curls(lambda kind, p: _cylindrical_field(prefix + kind, kz, m, k, p), k)


# ---- edge cases, messages, threads ------------------------------------------------


@pytest.mark.parametrize("call, message", [
    (lambda: native.vsh_X(129, 0, 1.0, 0.0), ARGS),
    (lambda: native.vsh_X(-1, 0, 1.0, 0.0), ARGS),
    (lambda: native.vsh_X(5, 129, 1.0, 0.0), ARGS),
    (lambda: native.vsh_X(2**31, 0, 1.0, 0.0), LABELS),
    (lambda: native.vsh_Y(1, -2**31 - 1, 1.0, 0.0), LABELS),
    (lambda: native.vsh_Z(1, -2**31, 1.0, 0.0), ARGS),
    (lambda: native.vsh_X(1, 0, np.nan, 0.0), ARGS),
    (lambda: native.vsh_X(3, 1, 0.3 + 800j, 0.0), NONFINITE),
    (lambda: native.sph_harm(0.5, 1, 0.0, 0.0), FLOAT_LABELS),
    (lambda: native.sph_harm(0, 261, 0.0, 0.0), FLOAT_LABELS),
    (lambda: native.sph_harm(np.nan, 1, 0.0, 0.0), FLOAT_LABELS),
    (lambda: native.sph_harm(0.5, 1, np.nan, 0.0), FLOAT_LABELS),
    (lambda: native.sph_harm(0, -1, 0.0, 0.0), ARGS),
    (lambda: native.sph_harm(0, 129, 0.0, 0.0), ARGS),
    (lambda: native.sph_harm(130, 5, 0.0, 0.0), ARGS),
    (lambda: native.sph_harm(0, 1, np.inf, 0.0), ARGS),
    (lambda: native.vsw_M(1, 0, 0, 0.3, 0.2),
     "special-function evaluation failed: invalid input: check z and nu constraints"),
    (lambda: native.vsw_N(1, 0, 0, 0.3, 0.2), "outgoing spherical waves are singular at zero"),
    (lambda: native.vsw_A(1, 0, -0.0, 0.3, 0.2, 1), "outgoing spherical waves are singular at zero"),
    (lambda: native.vsw_A(1, 0, 1.0, 0.3, 0.2, 2), ARGS),
    (lambda: native.vsw_A(1, 0, 1.0, 0.3, 0.2, -1), LABELS),
    (lambda: native.vsw_rA(1, 0, 1.0, 0.3, 0.2, 256), LABELS),
    (lambda: native.vsw_rN(129, 0, 1.0, 0.3, 0.2), ARGS),
    (lambda: native.vsw_rN(-1, 0, 1.0, 0.3, 0.2), ARGS),
    (lambda: native.vsw_rM(2**31, 0, 1.0, 0.3, 0.2), LABELS),
    (lambda: native.vsw_rM(1, 2**31, 1.0, 0.3, 0.2), LABELS),
    (lambda: native.vsw_rM(1, -2**31, 1.0, 0.3, 0.2), ARGS),
    (lambda: native.vsw_N(1, 0, np.inf, 0.3, 0.2), ARGS),
    (lambda: native.vcw_M(0.3, 1, 0, 0.2, 0.1), "outgoing cylindrical waves are singular at zero"),
    (lambda: native.vcw_N(0.3, 1, 1.0, 0.2, 0.1, 0), "cylindrical N waves require nonzero k"),
    (lambda: native.vcw_rN(0.3, 1, 1.0, 0.2, 0.1, 0), "cylindrical N waves require nonzero k"),
    (lambda: native.vcw_A(0.3, 1, 1.0, 0.2, 0.1, 0, 1), "cylindrical N waves require nonzero k"),
    (lambda: native.vcw_rA(0.3, 1, 1.0, 0.2, 0.1, 1.0, 2), ARGS),
    (lambda: native.vcw_rA(0.3, 1, 1.0, 0.2, 0.1, 1.0, -1), LABELS),
    (lambda: native.vcw_rA(0.3, 1, 1.0, 0.2, 0.1, 1.0, 256), LABELS),
    (lambda: native.vcw_rM(0.3, 129, 1.0, 0.2, 0.1), ARGS),
    (lambda: native.vcw_rM(0.3, 2**31, 1.0, 0.2, 0.1), LABELS),
    (lambda: native.vcw_rN(np.nan, 1, 1.0, 0.2, 0.1, 1.0), ARGS),
])
def test_messages(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


def test_values_that_are_not_errors():
    assert native.sph_harm(0, 0, 1.3, 0.4) == 0.28209479177387814
    zero = native.sph_harm(2, 1, 0.3, 0.7)
    assert zero == 0 and not math.copysign(1, zero.real) < 0 and math.copysign(1, zero.imag) < 0
    for f in (native.vsh_X, native.vsh_Y):
        assert np.array_equal(f(0, 0, 0.4, 0.2), np.zeros(3))
        assert np.array_equal(f(1, 2, 0.4, 0.2), np.zeros(3))
    assert native.vsh_Z(0, 0, 0.4, 0.2)[0] == 0.28209479177387814j
    for f in (native.vsw_M, native.vsw_N):
        assert np.array_equal(f(0, 0, 0.0, 0.3, 0.2), np.zeros(3))
        assert np.array_equal(f(1, 2, 0.0, 0.3, 0.2), np.zeros(3))
    assert np.array_equal(native.vsw_rM(1, 1, 0.0, 0.3, 0.2), np.zeros(3))
    assert np.all(np.isfinite(native.vsh_X(128, 128, 1.0, 0.0)))
    assert np.all(np.isfinite(native.vcw_M(0.3, -128, 2.0, 0.2, 0.1)))
    assert np.all(np.isfinite(native.vcw_rM(0.3, 1, 1.0, 0.2, 0.1)))  # the M waves take no k
    # poles: only |m| = 1 survives in the tangential harmonics
    at_pole = native.vsh_X(3, np.arange(-3, 4), 0.0, 0.5)
    assert np.all((np.abs(at_pole[:, 1:]).max(axis=1) > 0) == (np.abs(np.arange(-3, 4)) == 1))
    # real theta enters through cos(theta) and |sin(theta)|
    assert np.array_equal(native.vsh_Y(4, 2, -0.5, 0.2), native.vsh_Y(4, 2, 0.5, 0.2))
    assert np.array_equal(native.sph_harm(2, 4, 0.2, -0.5), native.sph_harm(2, 4, 0.2, 0.5))
    # vsh_Y = r_hat x vsh_X and vsh_Z = i Y r_hat
    l, m = _labels(10, 200)
    theta, phi = RNG.uniform(-4, 4, 200), RNG.uniform(-3, 3, 200)
    x, y = native.vsh_X(l, m, theta, phi), native.vsh_Y(l, m, theta, phi)
    assert np.array_equal(y[:, 1], -x[:, 2]) and np.array_equal(y[:, 2], x[:, 1])
    assert np.array_equal(native.vsh_Z(l, m, theta, phi)[:, 0] / 1j, native.sph_harm(m, l, phi, theta))
    assert np.all(x[:, 0] == 0) and np.all(native.vsw_M(np.maximum(l, 1), m, 2.0, theta, phi)[:, 0] == 0)


@pytest.mark.parametrize("threads", [1, 8])
def test_lowest_failing_element(threads):
    native.set_num_threads(threads)
    n = 3000
    l, m = _labels(8, n)
    x = RNG.uniform(0.5, 5, n) + 0j
    x[2100] = np.nan
    l[2500] = 200
    out = np.zeros((n, 3), complex)
    with pytest.raises(ValueError, match="^" + ARGS.replace("(", r"\(") + "$"):
        native.vsw_rN(l, m, x, 0.4, 0.2, out=out)
    l[1800] = 2**40
    with pytest.raises(ValueError, match=LABELS):
        native.vsw_rN(l, m, x, 0.4, 0.2)
    small = np.arange(10)
    out = np.zeros((10, 3), complex)
    with pytest.raises(ValueError, match="outgoing"):
        native.vcw_N(0.3, 1, small * 1.0, 0.2, 0.1, 1.0, out=out)  # element 0 fails: nothing written
    assert not out.any()
    sx = np.linspace(1, 2, 10) + 0j
    sx[6] = np.nan
    out = np.zeros((10, 3), complex)
    with pytest.raises(ValueError):
        native.vsw_rM(1, 1, sx, 0.4, 0.2, out=out)  # serial: the elements before the failure are written
    assert np.all(out[:6].any(axis=1)) and not out[6:].any()


def test_same_values_with_one_and_eight_threads():
    n = 5000
    l, m = _labels(12, n)
    args = {
        "vsw_A": (l, m, RNG.uniform(0.1, 9, n) + 0.1j, RNG.uniform(0, 3, n), RNG.uniform(-3, 3, n),
                  RNG.integers(0, 2, n)),
        "vsh_X": (l, m, RNG.uniform(0, 3, n), RNG.uniform(-3, 3, n)),
        "sph_harm": (m, l, RNG.uniform(-3, 3, n), RNG.uniform(0, 3, n) + 0.1j),
        "vcw_rA": (RNG.uniform(-1, 1, n), m, RNG.uniform(0, 9, n) + 0j, RNG.uniform(-3, 3, n),
                   RNG.uniform(-1, 1, n), 1.5 + 0.1j, RNG.integers(0, 2, n)),
    }
    for name, a in args.items():
        native.set_num_threads(1)
        one = getattr(native, name)(*a)
        native.set_num_threads(8)
        eight = getattr(native, name)(*a)
        assert np.array_equal(one, eight, equal_nan=True), name
        for size in (1023, 1024):
            part = tuple(v[:size] if np.ndim(v) else v for v in a)
            assert np.array_equal(getattr(native, name)(*part), one[:size])


def test_broadcast_inputs_evaluate_once_and_fill():
    out = native.vsw_A(np.full(7, 3), 2, 1.5 + 0.2j, 0.4, 0.1, 1)
    assert np.array_equal(out, np.broadcast_to(native.vsw_A(3, 2, 1.5 + 0.2j, 0.4, 0.1, 1), (7, 3)))


# ---- wave_vector_z and plane_polarization --------------------------------------------


def test_wave_vector_z_branch_and_signed_zeros():
    def bits(z):
        return (z.real, math.copysign(1, z.real), z.imag, math.copysign(1, z.imag))

    r3 = 1.7320508075688772
    cases = [((0, 0, 1), (1.0, 1, 0.0, 1)), ((3, 4, 5), (0.0, 1, 0.0, 1)), ((2, 0, 1), (0.0, 1, r3, 1)),
             ((2, 0, -1), (0.0, -1, r3, 1)), ((0, 0, -1), (1.0, 1, 0.0, -1))]
    for args, expected in cases:
        assert bits(native.wave_vector_z(*[float(a) for a in args])) == expected, args
    assert native.wave_vector_z(0, 0, 1 - 0.1j) == -1 + 0.1j
    assert native.wave_vector_z(0, 0, 1 + 0.1j) == 1 + 0.1j
    assert np.isnan(native.wave_vector_z(np.nan, 0.0, 1.0)).any()
    assert not np.isfinite(native.wave_vector_z(0.0, 0.0, np.inf))
    kx, ky, k = RNG.normal(size=(3, 10000))
    many = native.wave_vector_z(kx, ky, k + 0.3j)
    assert np.all(many.imag >= 0)
    assert np.allclose(many * many, (k + 0.3j) ** 2 - kx**2 - ky**2)
    assert np.array_equal(many[:50], [native.wave_vector_z(a, b, c + 0.3j) for a, b, c in zip(kx, ky, k)][:50])


def test_plane_polarization_bases():
    s = 1 / np.sqrt(2)
    assert native.plane_polarization([0, 0, 1], 1, False) == [-1, 0, 0]
    assert all(type(c) is complex for c in native.plane_polarization([0, 0, 1], 1, False))
    assert np.allclose(native.plane_polarization([0, 0, 1], 1, True), [-s, -s * 1j, 0])
    for k in ([0.3, -0.8, 0.5], [1.2, 0.4, -0.9], np.array([0.3 + 0.1j, -0.7, 0.5 - 0.2j])):
        k = np.asarray(k, complex)
        knorm = np.sqrt(np.sum(k * k))
        m = np.array(native.plane_polarization(k, 0, False))
        n = np.array(native.plane_polarization(k, 1, False))
        if np.all(k.imag == 0):
            kr = k.real
            theta, phi = np.arccos(kr[2] / np.linalg.norm(kr)), np.arctan2(kr[1], kr[0])
            phi_hat = np.array([-np.sin(phi), np.cos(phi), 0])
            theta_hat = np.array([np.cos(theta) * np.cos(phi), np.cos(theta) * np.sin(phi), -np.sin(theta)])
            assert np.allclose(m, -1j * phi_hat) and np.allclose(n, -theta_hat)
        for p in (0, 1):
            a = np.array(native.plane_polarization(k, p, True))
            assert np.allclose(a, (n + (2 * p - 1) * m) * s)
            assert abs(np.sum(k * a)) < 1e-14
            assert np.allclose(1j * np.cross(k / knorm, a), (2 * p - 1) * a)


@pytest.mark.parametrize("vector, pol, message", [
    ([0, 0, 0], 0, "wavevector must have nonzero algebraic norm"),
    ([1, 0, 1j], 0, "wavevector must have nonzero algebraic norm"),
    ([1, 1j, 1], 0, "undefined polarization for a null transverse vector"),
    ([1, 1j, 0], 1, "undefined polarization for a null transverse vector"),
    ([np.nan, 0, 1], 1, "wavevector must be finite"),
    ([np.nan, 0, 1], 2, "polarization must be 0 or 1"),
    ([0, 0, 1], 2, "polarization must be 0 or 1"),
    ([0, 1], 0, "expected a sequence of length 3 (got 2)"),
    ([0, 1, 2, 3], 0, "expected a sequence of length 3 (got 4)"),
])
def test_plane_polarization_errors(vector, pol, message):
    with pytest.raises(ValueError) as info:
        native.plane_polarization(vector, pol, True)
    assert str(info.value) == message


def test_plane_polarization_argument_errors():
    for pol in (-1, 256):
        with pytest.raises((OverflowError, TypeError)):
            native.plane_polarization([0, 0, 1], pol, False)
    with pytest.raises(TypeError):
        native.plane_polarization([0, 0, 1], 1, 1)
    with pytest.raises(TypeError):
        native.plane_polarization([0, "a", 1], 1, True)
    assert native.plane_polarization(vector=[0, 0, 1], pol=0, helicity=np.bool_(False)) == [0, -1j, 0]
