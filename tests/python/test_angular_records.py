"""Legendre, pi and tau functions in record / context form."""
import numpy as np
import pytest
import scipy.special as sp

import quorixfast._native as native
from record_checks import (expect_error, assert_adjoint, assert_close, central_difference, raises_exactly, random_complex,
                           rng, threads)

C = np.complex128


def polynomial_legendre(l, m, x):
    """(-1)^m (1 - x^2)^(m/2) P_l^(m)(x) with the principal square root, m >= 0."""
    p = np.polynomial.legendre.Legendre.basis(l).convert(kind=np.polynomial.Polynomial)
    return (-1) ** m * np.sqrt(1 - x * x + 0j) ** m * p.deriv(m)(x)


def polynomial_slope(l, m, x):
    h = 1e-6
    return (polynomial_legendre(l, m, x + h) - polynomial_legendre(l, m, x - h)) / (2 * h)


def record(degrees, orders, x, function):
    degrees, orders, x = (np.atleast_1d(np.asarray(a, dtype=t)) for a, t in
                          ((degrees, np.float64), (orders, np.float64), (x, C)))
    n = max(degrees.size, orders.size, x.size)
    return native.angular_record(degrees, orders, x, function, [n], [n])


def test_legendre_values_match_scipy_on_the_real_segment():
    x = np.array([-0.99, -0.7, -0.2, 0.0, 0.3, 0.65, 0.9, 0.999])
    for l in (0, 1, 4, 9, 25, 60):
        for m in {0, 1, -1, 3, -3, l, -l, min(l + 2, 128)}:
            values, _ = record(float(l), float(m), x, "legendre")
            expected = sp.lpmv(m, l, x) if abs(m) <= l else np.zeros_like(x)
            assert_close(values, expected, rtol=1e-10, atol=1e-12 * np.abs(expected).max(initial=1.0))
    # non-integer degrees on (-1, 1]
    for l in (0.5, 2.3, 7.75):
        for m in (0, 1, 2):
            values, _ = record(l, float(m), x, "legendre")
            # an order above the non-integer degree gives 0
            expected = sp.lpmv(m, l, x) if m <= l else np.zeros_like(x)
            assert_close(values, expected, rtol=1e-9, atol=1e-13)


def test_complex_arguments_and_pi_tau():
    x = np.array([0.2 + 0.3j, 1.5, -1.2 + 0.1j, 0.6 - 0.5j, 3 + 2j])
    for l, m in [(3, 0), (4, 1), (5, 2), (6, 3)]:
        p, _ = record(float(l), float(m), x, "legendre")
        assert_close(p, polynomial_legendre(l, m, x), rtol=1e-11)
        pi, _ = record(float(l), float(m), x, "pi")
        assert_close(pi, m * p / np.sqrt(1 - x * x), rtol=1e-11)
        tau, _ = record(float(l), float(m), x, "tau")
        assert_close(tau, -np.sqrt(1 - x * x) * polynomial_slope(l, m, x), rtol=1e-7)
    # tau with |order| above the degree is 0
    values, _ = record(2.0, 3.0, np.array([0.1, 0.5 + 1j]), "tau")
    assert np.array_equal(values, [0, 0])


@pytest.mark.parametrize("function", ["legendre", "pi", "tau"])
def test_derivatives(function):
    g = rng(41)
    degrees = np.array([1.0, 2.0, 4.0, 7.0, 12.0, 3.0])
    orders = np.array([0.0, 1.0, -2.0, 3.0, 5.0, 2.0])
    x = np.array([0.3 + 0.1j, -0.5, 0.8 - 0.2j, 1.7 + 0.4j, 0.1, -2 + 1j])
    _, ctx = native.angular_record(degrees, orders, x, function, [6], [6])
    t, c = random_complex(g, 6), random_complex(g, 6)
    f = lambda z: native.angular_record(degrees, orders, z, function, [6], [6])[0]
    assert_close(ctx.pushforward(t), central_difference(f, x, t, 1e-6), rtol=1e-7, atol=1e-9)
    assert_adjoint(ctx.pushforward(t), [(ctx.pullback(c), t)], c)
    rebuilt = native.angular_context(degrees, orders, x, function, [6], [6])
    assert np.array_equal(rebuilt.pushforward(t), ctx.pushforward(t))
    assert np.array_equal(rebuilt.pullback(c), ctx.pullback(c))


def test_non_integer_degree_derivative_on_the_real_segment():
    x = np.array([-0.6, 0.1, 0.75])
    _, ctx = native.angular_record(np.array([3.5]), np.array([1.0]), x.astype(C), "legendre", [3], [3])
    t = np.array([1.0, -0.5, 2.0])
    f = lambda z: native.angular_record(np.array([3.5]), np.array([1.0]), z, "legendre", [3], [3])[0]
    assert_close(ctx.pushforward(t), central_difference(f, x.astype(C), t, 1e-6), rtol=1e-7)


def test_broadcasting():
    g = rng(42)
    x = random_complex(g, 4) * 0.3
    values, _ = native.angular_record(np.array([5.0]), np.array([2.0]), x, "legendre", [4], [4])
    assert_close(values, polynomial_legendre(5, 2, x), rtol=1e-12)
    # six flat arguments of shape (1, 3) under a (2, 3) output
    base = random_complex(g, (1, 3)) * 0.4
    _, ctx = native.angular_record(np.array([3.0, 4.0, 5.0, 6.0, 7.0, 8.0]), np.array([1.0]),
                                   np.broadcast_to(base, (2, 3)).ravel(), "pi", [2, 3], [1, 3])
    c, t = random_complex(g, (2, 3)), random_complex(g, (1, 3))
    pulled = ctx.pullback(c)
    assert pulled.shape == (1, 3)
    assert_adjoint(ctx.pushforward(t), [(pulled, t)], c)
    slopes = ctx.pushforward(np.ones((1, 3)))
    assert_close(pulled, (c * np.conj(slopes)).sum(axis=0, keepdims=True), rtol=1e-13)


def test_scalar_record():
    value, ctx = native.angular_record_scalar(3, 1, 0.4, "tau")
    assert value.shape == ()
    one, one_ctx = record(3.0, 1.0, 0.4, "tau")
    assert value == one[0]
    assert ctx.pushforward(1.0) == one_ctx.pushforward(np.ones(1))[0]
    assert ctx.pullback(1.0).shape == ()


def test_results_do_not_depend_on_the_thread_count():
    g = rng(43)
    n = 2000
    degrees = g.integers(0, 30, n).astype(float)
    orders = np.minimum(g.integers(0, 30, n), degrees)
    x = random_complex(g, n) * 0.5
    c = random_complex(g, n)
    out = []
    for count in (1, 8):
        with threads(count):
            values, ctx = native.angular_record(degrees, orders, x, "tau", [n], [n])
            out.append((values, ctx.pushforward(c), ctx.pullback(c)))
    for a, b in zip(*out):
        assert np.array_equal(a, b)


D1, X1 = np.array([2.0]), np.array([0.5 + 0j])
ERRORS = [
    (lambda: native.angular_record(D1, D1, X1, "Legendre", [1], [1]), ValueError, "invalid angular function"),
    (lambda: native.angular_context(D1, D1, X1, "theta", [1], [1]), ValueError, "invalid angular function"),
    (lambda: native.angular_record_scalar(2, 1, 0.5, ""), ValueError, "invalid angular function"),
    (lambda: native.angular_record(np.array([129.0]), D1, X1, "legendre", [1], [1]), ValueError,
     "angular functions require 0 <= degree <= 128, integer order and finite argument"),
    (lambda: native.angular_record(D1, np.array([0.5]), X1, "pi", [1], [1]), ValueError,
     "angular functions require 0 <= degree <= 128, integer order and finite argument"),
    (lambda: native.angular_record_scalar(2, 0, complex(np.nan, 0), "tau"), ValueError,
     "angular functions require 0 <= degree <= 128, integer order and finite argument"),
    (lambda: native.angular_record(np.array([2.5]), D1, np.array([0.5 + 0.1j]), "legendre", [1], [1]), ValueError,
     "noninteger degrees require real Legendre arguments"),
    (lambda: native.angular_record(np.ones(2), D1, np.ones(3, C), "legendre", [3], [3]), ValueError,
     "angular arrays must have equal lengths or scalar inputs"),
    (lambda: native.angular_context(np.ones(2), D1, np.ones(2, C), "legendre", [3], [3]), ValueError,
     "output shape must match broadcast inputs"),
    (lambda: native.angular_record(D1, D1, np.ones(6, C), "pi", [2, 3], [2]), ValueError,
     "argument shapes must broadcast to output"),
    (lambda: native.angular_record(D1, D1, np.ones(6, C), "pi", [5], [1]), ValueError,
     "ShapeError/IncompatibleShape: incompatible shapes"),
    (lambda: native.angular_record(D1.astype(np.int64), D1, X1, "pi", [1], [1]), TypeError, None),
    (lambda: native.angular_record(D1, D1, X1.real, "pi", [1], [1]), TypeError, None),
    (lambda: native.angular_record_scalar("2", 1, 0.5, "pi"), TypeError, None),
]


@pytest.mark.parametrize("case", range(len(ERRORS)))
def test_errors(case):
    expect_error(*ERRORS[case])


def test_method_errors():
    # at x = 1 the derivative of P_3^1 is undefined (sqrt(1 - x^2) factor)
    ctx = native.angular_context(np.array([3.0]), np.array([1.0]), np.array([1 + 0j, 0.5]), "legendre", [2], [2])
    assert ctx.pushforward(np.array([0.0, 1.0]))[0] == 0
    with raises_exactly(ValueError,
                        "special-function evaluation failed: angular argument derivative is undefined or non-finite"):
        ctx.pushforward(np.ones(2))
    with raises_exactly(ValueError,
                        "special-function evaluation failed: angular argument derivative is undefined or non-finite"):
        ctx.pullback(np.ones(2))
    assert ctx.pullback(np.array([0.0, 1.0]))[0] == 0
    with raises_exactly(ValueError, "expected 1 argument tangents"):
        ctx.pushforward()
    with raises_exactly(ValueError, "cotangent must be finite with shape (2,)"):
        ctx.pullback(np.ones((1, 2)))
