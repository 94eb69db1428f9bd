"""vpw_M, vpw_N and vpw_A, the vector plane-wave gufuncs of the fast paths'
fallback table (made as the registration makes them, through the probe):
signatures and docstrings, values against the closed form, the broadcast
polarization computed once and its failure raised before any element, the
checks in their order, and NumPy's flags left after a successful call."""
import types

import numpy as np
import pytest

import quorixfast._native as native

RNG = np.random.default_rng(21)
NORM = "wavevector must have nonzero algebraic norm"
POL = "polarization must be 0 or 1"
S = 1 / np.sqrt(2)


@pytest.fixture(scope="module")
def uf(probe):
    probe.ufunc_register(types.ModuleType("scratch"))
    return probe.fallback_ufuncs()


def test_fallback_members_and_signatures(uf, probe):
    assert probe.fallbacks()[1:4] == ["vpw_M", "vpw_N", "vpw_A"]
    for name, nin in (("vpw_M", 6), ("vpw_N", 6), ("vpw_A", 7)):
        u = uf[name]
        assert not isinstance(getattr(native, name, None), np.ufunc)
        assert (u.nin, u.nout, u.signature) == (nin, 1, ",".join(["()"] * nin) + "->(3)")
        assert u.types[0].startswith("dddddd") and u.types[1].startswith("DDDddd")
        assert u.__doc__.split("\n\n")[1].startswith(name + "(kx, ky, kz, x, y, z")


def test_values_against_the_closed_form(uf):
    n = 3000
    k = RNG.normal(size=(n, 3)) + 1j * RNG.normal(scale=0.05, size=(n, 3))
    r = RNG.normal(size=(n, 3))
    p = RNG.integers(0, 2, n)
    phase = np.exp(1j * np.sum(k * r, axis=1))[:, None]
    m = np.array([native.plane_polarization(kk, 0, False) for kk in k])
    nn = np.array([native.plane_polarization(kk, 1, False) for kk in k])
    kx, ky, kz = k.T
    x, y, z = r.T
    assert np.allclose(uf["vpw_M"](kx, ky, kz, x, y, z), m * phase, rtol=1e-13, atol=1e-15)
    assert np.allclose(uf["vpw_N"](kx, ky, kz, x, y, z), nn * phase, rtol=1e-13, atol=1e-15)
    a = (nn + (2 * p - 1)[:, None] * m) * S * phase
    assert np.allclose(uf["vpw_A"](kx, ky, kz, x, y, z, p), a, rtol=1e-13, atol=1e-15)
    # real wave vectors: a phase of modulus one; the real loop equals the complex one
    real = uf["vpw_N"](kx.real, ky.real, kz.real, x, y, z)
    assert np.array_equal(real, uf["vpw_N"](kx.real + 0j, ky.real + 0j, kz.real + 0j, x, y, z))
    # one wave vector, many positions: the broadcast polarization
    shared = uf["vpw_A"](kx[0], ky[0], kz[0], x, y, z, 1)
    assert np.array_equal(shared, uf["vpw_A"](np.full(n, kx[0]), ky[0], kz[0], x, y, z, 1))


def test_axis_and_cardinal_directions(uf):
    o = (0.0, 0.0, 0.0)
    assert np.array_equal(uf["vpw_M"](0.0, 0.0, 1.0, *o), [0, -1j, 0])
    assert np.array_equal(uf["vpw_N"](0.0, 0.0, 1.0, *o), [-1, 0, 0])
    assert np.array_equal(uf["vpw_N"](0.0, 0.0, -1.0, *o), [1, 0, 0])
    assert np.allclose(uf["vpw_A"](0.0, 0.0, 1.0, *o, 1), [-S, -S * 1j, 0])
    assert np.allclose(uf["vpw_A"](0.0, 0.0, 1.0, *o, 0), [-S, S * 1j, 0])
    assert np.array_equal(uf["vpw_M"](1.0, 0.0, 0.0, *o), [0, -1j, 0])
    assert np.array_equal(uf["vpw_N"](1.0, 0.0, 0.0, *o), [0, 0, 1])
    assert uf["vpw_M"](np.zeros(0), 0.0, 1.0, 0.0, 0.0, 0.0).shape == (0, 3)


@pytest.mark.parametrize("name, args, message", [
    ("vpw_M", (0.0, 0.0, 0.0, 0.0, 0.0, 0.0), NORM),
    ("vpw_N", (0.0, 0.0, 0.0, 0.0, 0.0, 0.0), NORM),
    ("vpw_A", (0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 1), NORM),
    ("vpw_N", (1.0, 0j, 1j, 0.0, 0.0, 0.0), NORM),
    ("vpw_M", (1.0, 1j, 0j, 0.0, 0.0, 0.0), "undefined polarization for a null transverse vector"),
    ("vpw_A", (0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 2), POL),
    ("vpw_A", (np.nan, 0.0, 1.0, 0.0, 0.0, 0.0, -1), POL),
    ("vpw_N", (np.nan, 0.0, 1.0, np.nan, 0.0, 0.0), "wavevector must be finite"),
    ("vpw_N", (0.0, 0.0, 1.0, np.inf, 0.0, 0.0), "field position must be finite"),
    ("vpw_M", (0.3, 0.0, 1j * 1e300, 0.0, 0.0, -10.0), "non-finite plane-wave field"),
])
def test_checks_in_order(uf, name, args, message):
    with pytest.raises(ValueError) as info:
        uf[name](*args)
    assert str(info.value) == message


def test_broadcast_polarization_fails_before_any_element(uf):
    out = np.full((5, 3), 7.0 + 0j)
    with pytest.raises(ValueError, match=NORM):
        uf["vpw_N"](0.0, 0.0, 0.0, np.arange(5.0), 0.0, np.array([0, 0, np.nan, 0, 0]), out=out)
    assert np.all(out == 7)
    with pytest.raises(ValueError, match=POL):
        uf["vpw_A"](0.3, 0.2, 1.0, np.arange(5.0), 0.0, 0.0, 3, out=out)
    assert np.all(out == 7)
    # per element, the serial loop writes the elements before a failure
    with pytest.raises(ValueError, match="field position must be finite"):
        uf["vpw_N"](np.full(5, 0.3), 0.2, 1.0, np.array([0, 1, np.nan, 3, 4.0]), 0.0, 0.0, out=out)
    assert np.all(out[2:] == 7) and not np.any(out[:2] == 7)


def test_decay_to_zero_and_flags_left_to_numpy(uf):
    with np.errstate(all="ignore"):
        assert np.array_equal(uf["vpw_M"](0.3, 0.0, 1j * 1e300, 0.0, 0.0, 10.0), np.zeros(3))
    with np.errstate(all="raise"):
        with pytest.raises(FloatingPointError):
            uf["vpw_M"](0.3, 0.0, 1j * 1e300, 0.0, 0.0, 10.0)
