"""refractive_indices: the two helicities' indices in both loops, with the sign
rule of the complex loop and no floating-point warning."""
import numpy as np
import pytest

import quorixfast._native as native


@pytest.mark.parametrize(
    "args, expected",
    [
        ((4.0, 1.0, 0.5), (1.5, 2.5)),
        ((4 + 0j, 1 + 0j, 0.5 + 0j), (1.5, 2.5)),
        ((-2 + 0j, 1 + 0j, 0j), (np.sqrt(2) * 1j, np.sqrt(2) * 1j)),
        ((1 + 0j, 1 + 0j, 2 + 0j), (-1, 3)),  # a negative real index stays negative
        ((1 + 0j, 1 + 0j, 0.5j), (-1 + 0.5j, 1 + 0.5j)),  # 1 - 0.5i is negated
        ((-1 + 0.1j, 1 + 0j, 0j), (np.sqrt(-1 + 0.1j),) * 2),
    ],
)
def test_values(args, expected):
    result = native.refractive_indices(*args)
    assert result.shape == (2,)
    assert result.dtype == (np.complex128 if any(isinstance(a, complex) for a in args) else np.float64)
    np.testing.assert_allclose(result, expected, rtol=1e-15, atol=0)


def test_random_media_against_numpy():
    rng = np.random.default_rng(2)
    eps, mu = rng.normal(size=(2, 500)) + 1j * rng.normal(size=(2, 500))
    kappa = rng.normal(size=500) + 0.2j * rng.normal(size=500)
    n = native.refractive_indices(eps, mu, kappa)
    s = np.sqrt(eps * mu)
    for got, want in ((n[:, 0], s - kappa), (n[:, 1], s + kappa)):
        want = np.where(want.imag < 0, -want, want)
        np.testing.assert_allclose(got, want, rtol=1e-14, atol=1e-15)
        assert (got.imag >= 0).all()


def test_negative_real_product_is_nan_without_warning():
    with np.errstate(all="raise"):
        assert np.isnan(native.refractive_indices(-2.0, 1.0, 0.0)).all()
        assert np.isnan(native.refractive_indices(np.full(3, -2.0), 1.0, 0.0)).all()


def test_broadcast_out_and_empty():
    out = np.zeros((5, 2))
    native.refractive_indices(4.0, 1.0, 0.5, out=out)
    assert (out == [1.5, 2.5]).all()
    assert native.refractive_indices(np.zeros(0), 1.0, 1.0).shape == (0, 2)
    eps = np.linspace(1, 4, 6).reshape(2, 3)
    assert native.refractive_indices(eps, 1.0, np.array([0.0, 0.1, 0.2])).shape == (2, 3, 2)
