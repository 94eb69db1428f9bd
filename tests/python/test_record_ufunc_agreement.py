"""Record values equal the element-wise ufunc values of the same functions."""
import numpy as np
import pytest

import quorixfast._native as native
from record_checks import random_complex, rng

C = np.complex128


def ufunc(name):
    f = getattr(native, name, None)
    if f is None:
        pytest.skip(f"ufunc {name} is not registered")
    return f


@pytest.mark.parametrize("spherical", [False, True])
@pytest.mark.parametrize("derivative", [0, 1])
@pytest.mark.parametrize("kind", ["j", "y", "h1", "h2"])
def test_bessel(kind, spherical, derivative):
    g = rng(51)
    base = ({"j": "spherical_jn", "y": "spherical_yn", "h1": "spherical_hankel1", "h2": "spherical_hankel2"}
            if spherical else {"j": "jv", "y": "yv", "h1": "hankel1", "h2": "hankel2"})[kind]
    f = ufunc(base + ("_d" if derivative else ""))
    orders = np.arange(0, 100, dtype=float) % 13 + (0 if spherical else 0.25)
    z = random_complex(g, 100) * 6
    values, _ = native.bessel_record(orders, z, kind, spherical, derivative, [100], [100])
    assert np.array_equal(values, f(orders, z))


def test_angular():
    g = rng(52)
    degrees = np.arange(60) % 9 + 0.0
    orders = (np.arange(60) % 7 - 3.0)
    x = random_complex(g, 60) * 0.6
    for function, name in [("legendre", "lpmv"), ("pi", "pi_fun"), ("tau", "tau_fun")]:
        f = ufunc(name)
        values, _ = native.angular_record(degrees, orders, x, function, [60], [60])
        expected = f(orders, degrees, x) if name == "lpmv" else f(degrees, orders, x)
        assert np.array_equal(values, expected)


def test_wignerd():
    g = rng(53)
    f = ufunc("wignerd")
    l = g.integers(0, 20, 200)
    m, k = g.integers(-20, 20, 200), g.integers(-20, 20, 200)
    angles = [random_complex(g, 200) * 0.5 for _ in range(3)]
    labels = list(zip(l.tolist(), m.tolist(), k.tolist()))
    values, _ = native.wignerd_record(labels, *angles, [200], [[200]] * 3)
    assert np.array_equal(values, f(l.astype(float), m.astype(float), k.astype(float), *angles))


def test_integrals():
    g = rng(54)
    degrees = g.integers(-20, 40, 300) / 2
    z = random_complex(g, 300) * 3
    values, _ = native.incgamma_record(degrees, z, [300], [300])
    assert np.array_equal(values, ufunc("incgamma")(degrees, z))
    orders = g.integers(-8, 8, 300).astype(np.int32)
    z = random_complex(g, 300) * 0.2 + 1
    eta = g.uniform(0.3, 1.5, 300) + 0j
    values, _ = native.intkambe_record(orders, z, eta, [300], [[300], [300]])
    assert np.array_equal(values, ufunc("intkambe")(orders.astype(float), z, eta))


@pytest.mark.parametrize("helicity", [True, False])
@pytest.mark.parametrize("singular", [True, False])
def test_spherical_translation(helicity, singular):
    g = rng(53)
    n = 400
    lam, l = g.integers(1, 9, n), g.integers(1, 9, n)
    mu, m = (g.integers(-lam, lam + 1), g.integers(-l, l + 1))
    pol, qol = g.integers(0, 2, n), g.integers(0, 2, n)
    # Small, moderate and large kr, real and lossy; theta on both poles too.
    kr = np.concatenate([g.random(n // 2) * 30 + 1e-3, (g.random(n // 2) * 8 + 0.05) * np.exp(0.3j * g.random(n // 2))])
    theta = g.random(n) * np.pi
    theta[:4] = [0.0, np.pi, 0.0, np.pi]
    phi = (g.random(n) - 0.5) * 4 * np.pi
    pairs = [((int(a), int(b), int(c)), (int(d), int(e), int(f))) for a, b, c, d, e, f in zip(lam, mu, pol, l, m, qol)]
    values, _ = native.spherical_translation_record(pairs, [kr.astype(C), theta.astype(C), phi.astype(C)], helicity,
                                                   singular, (n,), [(n,)] * 3)
    f = ufunc(f"sw_translate_{'s' if singular else 'r'}{'h' if helicity else 'p'}")
    assert np.array_equal(values, f(lam, mu, pol, l, m, qol, kr, theta, phi))
    # A real kr takes the float loop: the same numbers.
    assert np.array_equal(values[: n // 2], f(lam, mu, pol, l, m, qol, kr.real, theta, phi)[: n // 2])


@pytest.mark.parametrize("singular", [True, False])
def test_cylindrical_translation(singular):
    g = rng(54)
    n = 600  # above the regular loop's parallel threshold
    mu, m = g.integers(-12, 13, n), g.integers(-12, 13, n)
    kz = g.standard_normal(n)
    xrho = (g.random(n) * 25 + 1e-2) * np.exp(0.2j * g.random(n))
    phi, z = (g.random(n) - 0.5) * 4 * np.pi, g.standard_normal(n) * 3
    values, _ = native.cylindrical_translation_record((m - mu).tolist(), [xrho, phi.astype(C), z.astype(C), kz.astype(C)],
                                                      singular, (n,), [(n,)] * 4)
    f = ufunc("tl_vcw" if singular else "tl_vcw_r")
    assert np.array_equal(values, f(kz, mu, kz, m, xrho, phi, z))
    # Only xrho varies: the record shares one phase between the elements.
    one = [np.array([v], C) for v in (phi[0], z[0], kz[0])]
    values, _ = native.cylindrical_translation_record((m - mu).tolist(), [xrho, *one], singular, (n,),
                                                      [(n,), (), (), ()])
    assert np.array_equal(values, f(kz[0], mu, kz[0], m, xrho, phi[0], z[0]))


# ---- expansion and rotation matrices, entry by entry ------------------------------------------------------------

XD, XS = np.array([0.3, -0.2, 0.5]), np.array([-0.4, 0.6, -0.1])
D = XD - XS
RHO, PHI = np.hypot(D[0], D[1]), np.arctan2(D[1], D[0])


def sw_modes(lmax):
    return [(0, l, m, p) for l in range(1, lmax + 1) for m in range(-l, l + 1) for p in (1, 0)]


def cw_modes(kzs, mmax):
    return [(0, kz, m, p) for kz in kzs for m in range(-mmax, mmax + 1) for p in (1, 0)]


def labels(modes, axis):
    """The label columns of a basis as (rows, 1) or (1, columns) arrays, integers where they are."""
    cols = list(zip(*modes))[1:]
    cols = [np.asarray(c) if isinstance(c[0], float) else np.asarray(c, dtype=np.int64) for c in cols]
    return [c[:, None] if axis == 0 else c[None, :] for c in cols]


def assert_entries(matrix, expected):
    assert matrix.shape == expected.shape
    assert np.abs(matrix - expected).max() <= 1e-12 * np.abs(expected).max()


@pytest.mark.parametrize("helicity, singular, ks", [(True, True, (1.3 + 0.1j, 1.7 + 0.05j)), (True, False, (1.3, 1.7)),
                                                    (False, True, (1.4 + 0.2j,) * 2), (False, False, (1.4, 1.4))])
def test_expansion_entries_are_translations(helicity, singular, ks):
    """k = ks[source polarisation], d = destination - source position."""
    dest, src = sw_modes(4), sw_modes(4)
    e, _ = native.expansion(dest, src, [tuple(XD)], [tuple(XS)], ks, helicity, singular)
    (lam, mu, pol), (l, m, qol) = labels(dest, 0), labels(src, 1)
    r = np.linalg.norm(D)
    f = ufunc(f"sw_translate_{'s' if singular else 'r'}{'h' if helicity else 'p'}")
    assert_entries(e, f(lam, mu, pol, l, m, qol, np.asarray(ks)[qol] * r, np.arccos(D[2] / r), PHI))


@pytest.mark.parametrize("helicity, ks", [(True, (1.3 + 0.1j, 1.6 + 0.02j)), (False, (1.4 + 0.05j,) * 2)])
def test_cylindrical_expansion_and_conversion_entries(helicity, ks):
    """Translations at (k_rho rho, phi, z) with k_rho = sqrt(k^2 - kz^2); the conversions translate the
    cylindrical wave first and change its kind at the destination."""
    kzs = (0.3, -0.5)
    for singular in (True, False):
        e, _ = native.cylindrical_expansion(cw_modes(kzs, 3), cw_modes(kzs, 3), [tuple(XD)], [tuple(XS)],
                                            (ks[0], ks[0]), singular)
        (kz, mu, pol), (qz, m, qol) = labels(cw_modes(kzs, 3), 0), labels(cw_modes(kzs, 3), 1)
        xrho = np.sqrt(ks[0] ** 2 - qz * qz) * RHO
        f = ufunc("cw_translate_s" if singular else "cw_translate_r")
        assert_entries(e, f(kz, mu, pol, qz, m, qol, xrho, PHI, D[2]))

    translate = ufunc("cw_translate_r")
    e, _ = native.cw_to_sw(sw_modes(3), cw_modes(kzs, 3), [tuple(XD)], [tuple(XS)], ks, helicity)
    (l, msw, polsw), (qz, m, qol) = labels(sw_modes(3), 0), labels(cw_modes(kzs, 3), 1)
    k = np.asarray(ks)[qol]
    xrho = np.sqrt(k * k - qz * qz) * RHO
    convert = ufunc(f"cw_to_sw_{'h' if helicity else 'p'}")
    assert_entries(e, translate(qz, msw, qol, qz, m, qol, xrho, PHI, D[2]) * convert(l, msw, polsw, qz, msw, qol, k))

    period = 1.7
    kzs = (0.3, 0.3 + 2 * np.pi / period)
    e, _ = native.periodic_to_cw(cw_modes(kzs, 3), sw_modes(3), [tuple(XD)], [tuple(XS)], ks, period, helicity)
    (kz, m, pol), (l, mu, qol) = labels(cw_modes(kzs, 3), 0), labels(sw_modes(3), 1)
    k = np.asarray(ks)[qol]
    xrho = np.sqrt(k * k - kz * kz) * RHO
    convert = ufunc(f"sw_periodic_to_cw_{'h' if helicity else 'p'}")
    assert_entries(e, translate(kz, m, pol, kz, mu, pol, xrho, PHI, D[2]) * convert(kz, mu, pol, l, mu, qol, k, period))


def test_rotation_entries():
    angles = (0.4, 1.1, -0.7)
    e, _ = native.rotation(sw_modes(5), sw_modes(5), [tuple(XD)], [tuple(XD)], angles)
    assert_entries(e, ufunc("sw_rotate")(*labels(sw_modes(5), 0), *labels(sw_modes(5), 1), *angles))
    modes = cw_modes((0.3, -0.5), 3)
    e, _ = native.cylindrical_rotation(modes, modes, [tuple(XD)], [tuple(XD)], (0.4, 0.0, -0.7))
    assert_entries(e, ufunc("cw_rotate")(*labels(modes, 0), *labels(modes, 1), 0.4 - 0.7))
