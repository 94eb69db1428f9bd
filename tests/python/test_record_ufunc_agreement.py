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
