"""lpmv, pi_fun and tau_fun: values against SciPy's lpmv at real arguments and
against the explicit Legendre polynomial at high precision for complex ones
(stored, see scripts/special/make_ufunc_reference.py); the real lpmv loop's
rule; the checks in their order; the lowest failing element."""
import pathlib

import numpy as np
import pytest
import scipy.special as sp

import quorixfast._native as native

DATA = np.load(pathlib.Path(__file__).resolve().parents[1] / "data" / "special_ufunc_reference.npz")
RNG = np.random.default_rng(13)
DOMAIN = "angular functions require 0 <= degree <= 128, integer order and finite argument"
REAL_DEGREE = "noninteger degrees require real Legendre arguments"
REAL_DEGREE_DOMAIN = "noninteger real degree in (0,128], |order|<=130 and -1<x<=1 required"
REAL_LPMV = "real lpmv requires -1 <= x <= 1 for odd orders |order| <= degree; pass complex z for the continuation"


@pytest.fixture(autouse=True)
def _threads():
    native.set_num_threads(None)
    yield
    native.set_num_threads(None)


@pytest.mark.parametrize("name", ["legendre", "pi", "tau"])
def test_complex_arguments_against_the_explicit_polynomial(name):
    lm, x = DATA["angular_lm"], DATA["angular_x"]
    l, m = lm.T
    ours = {"legendre": lambda: native.lpmv(m, l, x), "pi": lambda: native.pi_fun(l, m, x),
            "tau": lambda: native.tau_fun(l, m, x)}[name]()
    reference = DATA[name]
    nonzero = reference != 0
    err = np.abs(ours[nonzero] - reference[nonzero]) / np.abs(reference[nonzero])
    assert np.max(err) < 1e-12
    assert np.median(err) < 1e-15
    assert np.all(np.abs(ours[~nonzero]) < 1e-300)


def _ferrers_scale(v, m):
    # |P_v^m(x)| on [-1, 1] stays below about sqrt((v + |m|)! / (v - |m|)!)
    a = np.abs(m)
    return np.exp(0.5 * (sp.gammaln(v + a + 1) - sp.gammaln(np.maximum(v - a, 0) + 1)))


def test_real_lpmv_against_scipy():
    v = RNG.integers(0, 60, 500).astype(float)
    m = np.floor(RNG.uniform(-1, 1, 500) * (v + 1)).clip(-v, v)
    x = RNG.uniform(-1, 1, 500)
    x[:6] = [-1.0, 1.0, 0.0, 1 - 1e-12, -1 + 1e-12, 1e-300]
    ours = native.lpmv(m, v, x)
    assert ours.dtype == np.float64
    assert np.array_equal(native.lpmv(m, v, x + 0j).real, ours)
    err = np.abs(ours - sp.lpmv(m, v, x)) / _ferrers_scale(v, m)
    assert np.max(err) < 1e-13


def test_real_lpmv_non_integer_degrees_against_scipy():
    v = RNG.uniform(0.05, 40, 400)
    m = np.floor(RNG.uniform(0, 1, 400) * np.minimum(v, 6))
    x = RNG.uniform(-0.99, 1.0, 400)
    reference = sp.lpmv(m, v, x)
    # SciPy loses digits next to x = -1, where the function grows like (1 + x)^(-m/2)
    err = np.abs(native.lpmv(m, v, x) - reference) / _ferrers_scale(v, m)
    assert np.max(err) < 1e-10
    assert np.median(err) < 1e-15
    assert np.array_equal(native.lpmv(m, v, x + 0j).real, native.lpmv(m, v, x))


def test_real_lpmv_non_integer_degrees_near_minus_one_against_mpmath():
    import mpmath as mp

    mp.mp.dps = 30
    for v, m, x in [(32.665, 4.0, -0.9663), (17.56, 3.0, -0.9891), (5.3, 2.0, -0.99999), (0.7, 0.0, -0.999),
                    (120.5, 1.0, -0.5), (64.25, 5.0, 0.99999)]:
        reference = float(mp.legenp(v, m, x, type=2))
        # the condition number grows like |m| / (1 - |x|) towards the ends
        assert native.lpmv(m, v, x) == pytest.approx(reference, rel=1e-14 * (1 + abs(m) / (1 - abs(x))))


def test_pi_and_tau_from_neighbouring_orders():
    # tau_lm = (P_l^(m+1) - (l + m)(l - m + 1) P_l^(m-1)) / 2 with the Condon-Shortley
    # phase, and pi_lm = m P_l^m / sin(theta), from SciPy's lpmv
    l = RNG.integers(1, 40, 300).astype(float)
    m = np.floor(RNG.uniform(-1, 1, 300) * (l + 1)).clip(-l, l)
    x = RNG.uniform(-0.99, 0.99, 300)
    p = lambda order: np.where(np.abs(order) <= l, sp.lpmv(order, l, x), 0.0)
    tau = 0.5 * (p(m + 1) - (l + m) * (l - m + 1) * p(m - 1))
    pi = m * p(m) / np.sqrt(1 - x * x)
    scale = _ferrers_scale(l, m) * (l + 1)
    assert native.tau_fun(l, m, x).dtype == np.complex128
    assert np.max(np.abs(native.tau_fun(l, m, x) - tau) / scale) < 1e-12
    assert np.max(np.abs(native.pi_fun(l, m, x) - pi) / scale) < 1e-12


def test_real_loop_rule_and_dtypes():
    with pytest.raises(ValueError) as info:
        native.lpmv(1.0, 2.0, 2.0)
    assert str(info.value) == REAL_LPMV
    assert isinstance(native.lpmv(1.0, 2.0, 2.0 + 0j), complex)
    assert native.lpmv(2.0, 2.0, 2.0) == pytest.approx(-9.0, rel=1e-15)  # 3 (1 - x^2), even order
    assert native.lpmv(np.ones(3), 2.0, np.zeros(3)).dtype == np.float64
    assert native.lpmv(np.ones(3), 2.0, np.zeros(3, complex)).dtype == np.complex128
    assert native.pi_fun(2, 1, np.zeros(3)).dtype == np.complex128


@pytest.mark.parametrize(
    "call", [lambda: native.lpmv(3.0, 2.0, 0.5), lambda: native.pi_fun(2.0, 3.0, 0.5),
             lambda: native.tau_fun(0.0, -1.0, 0.5), lambda: native.lpmv(3.0, 2.5, 0.5),
             lambda: native.lpmv(3.0, 2.0, 5.0)])
def test_orders_beyond_the_degree_give_zero(call):
    assert call() == 0


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: native.lpmv(0.5, 2.0, 0.5), DOMAIN),
        (lambda: native.lpmv(0.0, 129.0, 0.5), DOMAIN),
        (lambda: native.lpmv(0.0, -1.0, 0.5), DOMAIN),
        (lambda: native.pi_fun(2.0, 1.0, complex(np.inf, 0)), DOMAIN),
        (lambda: native.tau_fun(np.nan, 0.0, 0.5), DOMAIN),
        (lambda: native.lpmv(0.0, 2.5, 0.5 + 0.1j), REAL_DEGREE),
        (lambda: native.pi_fun(2.5, 1.0, 0.5), REAL_DEGREE),
        (lambda: native.tau_fun(2.5, 1.0, 0.5), REAL_DEGREE),
        (lambda: native.lpmv(0.0, 2.5, 1.5), REAL_DEGREE_DOMAIN),
        (lambda: native.lpmv(0.0, 2.5, -1.0), REAL_DEGREE_DOMAIN),
        (lambda: native.lpmv(0.0, 2.5, -1.0 + 0j), REAL_DEGREE_DOMAIN),
    ],
)
def test_checks_in_order(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


def test_non_integer_degree_evaluates_in_both_loops():
    assert native.lpmv(0.0, 2.5, 0.5) == pytest.approx(sp.lpmv(0, 2.5, 0.5), rel=1e-14)
    assert native.lpmv(0.0, 2.5, 0.5 + 0j) == native.lpmv(0.0, 2.5, 0.5)


@pytest.mark.parametrize("threads", [1, 8])
def test_lowest_failing_element(threads):
    native.set_num_threads(threads)
    m = np.zeros(2000)
    v = np.full(2000, 3.0)
    x = np.linspace(-0.9, 0.9, 2000)
    m[1500], x[1500] = 1.0, 1.5  # the real-loop rule
    v[1700] = 200.0  # the kernel's degree check
    out = np.full(2000, 7.0)
    with pytest.raises(ValueError) as info:
        native.lpmv(m, v, x, out=out)
    assert str(info.value) == REAL_LPMV
    if threads > 1:
        assert (out == 7.0).all()
    # serial below the threshold: the elements before the failure are written
    out = np.full(600, 7.0)
    v = np.full(600, 2.0)
    v[300] = -1.0
    with pytest.raises(ValueError) as info:
        native.lpmv(0.0, v, x[:600], out=out)
    assert str(info.value) == DOMAIN
    assert np.array_equal(out[:300], native.lpmv(0.0, 2.0, x[:300])) and (out[300:] == 7.0).all()


def test_same_bits_for_any_thread_count():
    l = RNG.integers(0, 128, 5000).astype(float)
    m = np.floor(RNG.uniform(-1, 1, 5000) * (l + 1))
    x = RNG.uniform(-1.2, 1.2, 5000) + 1j * RNG.uniform(-0.5, 0.5, 5000)
    for f, args in [(native.lpmv, (m, l, x)), (native.pi_fun, (l, m, x)), (native.tau_fun, (l, m, x)),
                    (native.lpmv, (m, l, x.real.clip(-1, 1)))]:
        native.set_num_threads(1)
        one = f(*args)
        native.set_num_threads(8)
        assert f(*args).tobytes() == one.tobytes()
