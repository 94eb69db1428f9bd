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
