"""Incomplete gamma function and Kambe integrals in record / context form."""
import mpmath
import numpy as np
import pytest

import quorixfast._native as native
from record_checks import (expect_error, assert_adjoint, assert_close, central_difference, raises_exactly, random_complex,
                           rng, threads)

C = np.complex128
I32 = np.int32


def upper_gamma(l, z):
    with mpmath.workdps(40):
        return complex(mpmath.gammainc(l, z))


def kambe(n, z, eta):
    """int_eta^inf t^n exp(-z^2 t^2 / 2 + 1 / (2 t^2)) dt by quadrature (real eta, Re z^2 > 0)."""
    with mpmath.workdps(30):
        z, eta = mpmath.mpc(z), mpmath.mpf(eta)
        f = lambda t: t ** n * mpmath.exp(-z * z * t * t / 2 + 1 / (2 * t * t))
        return complex(mpmath.quad(f, [eta, eta + 1, eta + 4, mpmath.inf]))


# ---- incomplete gamma --------------------------------------------------------


def test_gamma_values_match_mpmath():
    degrees = np.array([-3.0, -0.5, 0.0, 0.5, 1.0, 2.5, 7.0, 30.0, -12.5])
    z = np.array([0.1 + 0.05j, 1 + 1j, 3.5 - 2j, 0.7, 12 + 0.5j, -2 + 3j, 40 - 1j, 2.0, 0.3 - 5j])
    l, zz = np.meshgrid(degrees, z, indexing="ij")
    values, ctx = native.incgamma_record(l.ravel(), zz.ravel(), list(l.shape), list(l.shape))
    expected = np.vectorize(upper_gamma)(l, zz)
    assert_close(values, expected, rtol=1e-11, atol=1e-300)


def test_gamma_derivatives():
    g = rng(21)
    l = np.array([0.5, 1.0, 2.0, -1.5, 4.0])
    z = np.array([0.8 + 0.3j, 2 - 1j, 1.5, -1 + 2j, 3 + 3j])
    values, ctx = native.incgamma_record(l, z, [5], [5])
    t = random_complex(g, 5)
    f = lambda x: native.incgamma_record(l, x, [5], [5])[0]
    assert_close(ctx.pushforward(t), central_difference(f, z, t, 1e-5), rtol=1e-8)
    assert_close(ctx.pushforward(np.ones(5)), -z ** (l - 1) * np.exp(-z), rtol=1e-13)
    c = random_complex(g, 5)
    assert_adjoint(ctx.pushforward(t), [(ctx.pullback(c), t)], c)
    rebuilt = native.incgamma_context(l, z, [5], [5])
    assert np.array_equal(rebuilt.pushforward(t), ctx.pushforward(t))
    assert np.array_equal(rebuilt.pullback(c), ctx.pullback(c))


def test_gamma_broadcasting():
    values, ctx = native.incgamma_record(np.array([0.5]), np.array([1 + 1j, 2 + 0j]), [2], [2])
    assert values.shape == (2,) and ctx.pullback(np.ones(2)).shape == (2,)
    # one argument shared by two degrees: its cotangent is the sum
    values, ctx = native.incgamma_record(np.array([0.5, 1.5]), np.array([1 + 1j]), [2], [1])
    pulled = ctx.pullback(np.ones(2))
    assert pulled.shape == (1,)
    z = 1 + 1j
    assert_close(pulled, [np.conj(-(z ** -0.5 + z ** 0.5) * np.exp(-z))], rtol=1e-13)
    # arguments of shape (3, 1) flattened over a (3, 4) output
    g = rng(22)
    base = random_complex(g, (3, 1)) + 2
    degrees = np.tile(np.array([0.0, 1.0, 2.5, -0.5]), 3)
    _, ctx = native.incgamma_record(degrees, np.broadcast_to(base, (3, 4)).ravel(), [3, 4], [3, 1])
    t, c = random_complex(g, (3, 1)), random_complex(g, (3, 4))
    pushed, pulled = ctx.pushforward(t), ctx.pullback(c)
    assert pushed.shape == (3, 4) and pulled.shape == (3, 1)
    assert_adjoint(pushed, [(pulled, t)], c)


def test_gamma_scalar_record_at_zero():
    value, ctx = native.incgamma_record_scalar(2, 0)
    assert value.shape == () and value == 1
    assert ctx.pushforward(1) == 0 and ctx.pushforward(1).shape == ()
    _, ctx = native.incgamma_record_scalar(1, 0)
    assert ctx.pushforward(1) == -1 + 0j
    _, ctx = native.incgamma_record_scalar(0.5, 0)
    with raises_exactly(ValueError, "special-function evaluation failed: gamma derivative is singular or overflowed"):
        ctx.pushforward(1)
    assert ctx.pushforward(0) == 0 and ctx.pullback(0) == 0


def test_gamma_context_with_degrees_the_record_refuses():
    # the derivative formula applies to any degree; overflow is reported, never a hang
    ctx = native.incgamma_context(np.array([0.25]), np.array([2 + 0j]), [], [])
    assert_close(ctx.pushforward(1), -(2.0 ** -0.75) * np.exp(-2.0), rtol=1e-14)
    for degree in (1e300, np.nan, np.inf):
        ctx = native.incgamma_context(np.array([degree]), np.array([2 + 0j]), [], [])
        with raises_exactly(ValueError,
                            "special-function evaluation failed: gamma derivative is singular or overflowed"):
            ctx.pullback(1)


# ---- Kambe integral ----------------------------------------------------------

KAMBE_POINTS = [(-4, 1.2, 0.8), (-3, 0.7 + 0.2j, 0.5), (-2, 1.5 - 0.3j, 0.9), (-1, 0.9, 0.6), (0, 1.1 + 0.4j, 0.7),
                (1, 2.0, 0.4), (2, 0.8 - 0.1j, 1.1), (3, 1.3 + 0.2j, 0.6), (5, 2.5, 0.5), (-6, 1.0 + 0.5j, 1.3)]


def test_kambe_values_match_quadrature():
    n = np.array([p[0] for p in KAMBE_POINTS], dtype=I32)
    z = np.array([p[1] for p in KAMBE_POINTS], dtype=C)
    eta = np.array([p[2] for p in KAMBE_POINTS], dtype=C)
    values, _ = native.intkambe_record(n, z, eta, [n.size], [[n.size], [n.size]])
    assert_close(values, [kambe(*p) for p in KAMBE_POINTS], rtol=1e-10)
    for p, v in zip(KAMBE_POINTS, values):
        one, _ = native.intkambe_record_scalar(*p)
        assert one.shape == () and one == v


def test_kambe_derivatives():
    g = rng(23)
    n = np.array([-3, -2, -1, 0, 1, 2, 3, 4], dtype=I32)
    z = np.array([0.7 + 0.2j, 1.5 - 0.3j, 0.9, 1.1 + 0.4j, 2.0, 0.8 - 0.1j, 1.3 + 0.2j, 1.0])
    eta = np.array([0.5, 0.9, 0.6, 0.7 + 0.1j, 0.4, 1.1, 0.6 - 0.05j, 0.8], dtype=C)
    _, ctx = native.intkambe_record(n, z, eta, [8], [[8], [8]])
    tz, te = random_complex(g, 8), random_complex(g, 8)
    fz = lambda x: native.intkambe_record(n, x, eta, [8], [[8], [8]])[0]
    fe = lambda x: native.intkambe_record(n, z, x, [8], [[8], [8]])[0]
    zero = np.zeros(8, C)
    assert_close(ctx.pushforward(tz, zero), central_difference(fz, z, tz, 1e-5), rtol=1e-7)
    assert_close(ctx.pushforward(zero, te), central_difference(fe, eta, te, 1e-5), rtol=1e-7)
    c = random_complex(g, 8)
    pulled = ctx.pullback(c)
    assert isinstance(pulled, tuple) and len(pulled) == 2
    assert_adjoint(ctx.pushforward(tz, te), list(zip(pulled, (tz, te))), c)
    rebuilt = native.intkambe_context(n, z, eta, [8], [[8], [8]])
    assert np.array_equal(rebuilt.pushforward(tz, te), ctx.pushforward(tz, te))
    for a, b in zip(rebuilt.pullback(c), pulled):
        assert np.array_equal(a, b)


def test_kambe_broadcasting_and_scalar_branches():
    g = rng(24)
    # one shared eta (shape ()), z of shape (4,) under a (2, 4) output, two orders per row
    z = random_complex(g, 4) * 0.2 + 1.2
    orders = np.repeat(np.array([1, -2], dtype=I32), 4)
    _, ctx = native.intkambe_record(orders, np.tile(z, 2), np.array([0.7 + 0j]), [2, 4], [[4], []])
    tz, te, c = random_complex(g, 4), np.array(0.5 + 0.5j), random_complex(g, (2, 4))
    pushed, pulled = ctx.pushforward(tz, te), ctx.pullback(c)
    assert pushed.shape == (2, 4) and [p.shape for p in pulled] == [(4,), ()]
    assert_adjoint(pushed, list(zip(pulled, (tz, te))), c)
    # even and odd orders of the scalar record agree with the array record
    for order in (2, 3):
        value, ctx = native.intkambe_record_scalar(order, 1 + 0.2j, 0.6)
        array, actx = native.intkambe_record(np.array([order], I32), np.array([1 + 0.2j]), np.array([0.6 + 0j]), [],
                                             [[], []])
        assert value == array
        assert ctx.pushforward(1, 2) == actx.pushforward(1, 2)


def test_kambe_context_with_orders_the_record_refuses():
    for order in (261, -261, 2**31 - 1, -2**31):
        ctx = native.intkambe_context(np.array([order], I32), np.array([1 + 0j]), np.array([0.5 + 0j]), [], [[], []])
        for call in (lambda: ctx.pushforward(1, 0), lambda: ctx.pushforward(0, 1), lambda: ctx.pullback(1)):
            with raises_exactly(ValueError, "Kambe order must be in [-260, 260] and arguments finite"):
                call()
        assert ctx.pushforward(0, 0) == 0 and ctx.pullback(0) == (0, 0)


def test_results_do_not_depend_on_the_thread_count():
    g = rng(25)
    n = 2048
    orders = g.integers(-6, 6, n).astype(I32)
    z, eta = random_complex(g, n) * 0.1 + 1, g.uniform(0.4, 1.2, n) + 0j
    degrees = g.integers(-10, 20, n) / 2
    c = random_complex(g, n)
    out = []
    for count in (1, 8):
        with threads(count):
            kv, kctx = native.intkambe_record(orders, z, eta, [n], [[n], [n]])
            gv, gctx = native.incgamma_record(degrees, z, [n], [n])
            out.append((kv, kctx.pushforward(c, c), *kctx.pullback(c), gv, gctx.pushforward(c), gctx.pullback(c)))
    for a, b in zip(*out):
        assert np.array_equal(a, b)


D1, Z1 = np.array([0.5]), np.array([1 + 1j])
O1 = np.array([1], I32)
ERRORS = [
    (lambda: native.incgamma_record(D1, np.ones(3, C), [2], [3]), ValueError,
     "argument shapes must broadcast to output"),
    (lambda: native.incgamma_record(D1, np.ones(2, C), [3], [3]), ValueError,
     "ShapeError/OutOfBounds: out of bounds indexing"),
    (lambda: native.incgamma_context(D1, np.ones(2, C), [3], [3]), ValueError,
     "output shape must match broadcast inputs"),
    (lambda: native.incgamma_record(np.ones(2), np.ones(3, C), [3], [3]), ValueError,
     "arrays must have equal lengths or scalar inputs"),
    (lambda: native.incgamma_context(np.ones(2), np.ones(3, C), [3], [3]), ValueError,
     "arrays must have equal lengths or scalar inputs"),
    (lambda: native.incgamma_record(np.array([0.25]), Z1, [1], [1]), ValueError,
     "gamma degree must be an integer or half-integer in [-128, 128], and z finite"),
    (lambda: native.incgamma_record_scalar(129, 1), ValueError,
     "gamma degree must be an integer or half-integer in [-128, 128], and z finite"),
    (lambda: native.incgamma_record_scalar(1, complex(np.nan, 0)), ValueError,
     "gamma degree must be an integer or half-integer in [-128, 128], and z finite"),
    (lambda: native.incgamma_record(D1, Z1, [2**40, 2**40], [1]), ValueError, "broadcast shape is too large"),
    (lambda: native.incgamma_record(D1.astype(np.float32), Z1, [1], [1]), TypeError, None),
    (lambda: native.incgamma_record(D1, Z1.reshape(1, 1), [1], [1]), TypeError, None),
    (lambda: native.incgamma_record([0.5], Z1, [1], [1]), TypeError, None),
    (lambda: native.intkambe_record(O1.astype(np.int64), Z1, Z1, [1], [[1], [1]]), TypeError, None),
    (lambda: native.intkambe_record(O1.astype(np.float64), Z1, Z1, [1], [[1], [1]]), TypeError, None),
    (lambda: native.intkambe_record(O1, Z1, Z1, [1], [[1]]), ValueError, "expected a sequence of length 2 (got 1)"),
    (lambda: native.intkambe_context(O1, Z1, Z1, [1], [[1], [1], [1]]), ValueError,
     "expected a sequence of length 2 (got 3)"),
    (lambda: native.intkambe_record(np.array([300], I32), Z1, Z1, [1], [[1], [1]]), ValueError,
     "Kambe order must be in [-260, 260] and arguments finite"),
    (lambda: native.intkambe_record_scalar(261, 1, 1), ValueError,
     "Kambe order must be in [-260, 260] and arguments finite"),
    (lambda: native.intkambe_record_scalar(1, 1, complex(0, np.inf)), ValueError,
     "Kambe order must be in [-260, 260] and arguments finite"),
    (lambda: native.intkambe_record_scalar(2.5, 1, 1), TypeError, None),
    (lambda: native.intkambe_record_scalar(2**31, 1, 1), OverflowError, None),
    (lambda: native.intkambe_record(O1, np.ones(2, C), np.ones(3, C), [3], [[3], [3]]), ValueError,
     "arrays must have equal lengths or scalar inputs"),
    (lambda: native.intkambe_context(O1, np.ones(2, C), Z1, [3], [[2], [1]]), ValueError,
     "output shape must match broadcast inputs"),
]


@pytest.mark.parametrize("case", range(len(ERRORS)))
def test_errors(case):
    expect_error(*ERRORS[case])


def test_method_errors():
    ctx = native.incgamma_context(np.ones(2), np.ones(2, C) + 1, [2, 1], [2, 1])
    with raises_exactly(ValueError, "expected 1 argument tangents"):
        ctx.pushforward()
    with raises_exactly(ValueError, "tangent must be finite with shape [2, 1]"):
        ctx.pushforward(np.ones(2))
    with raises_exactly(ValueError, "cotangent must be finite with shape (2, 1)"):
        ctx.pullback(np.ones(3))
    kctx = native.intkambe_context(O1, np.ones(2, C), Z1, [2], [[2], []])
    with raises_exactly(ValueError, "expected 2 argument tangents"):
        kctx.pushforward(np.ones(2))
    with raises_exactly(ValueError, "tangent must be finite with shape []"):
        kctx.pushforward(np.ones(2), np.ones(2))
    with raises_exactly(ValueError, "cotangent must be finite with shape (2,)"):
        kctx.pullback(np.array([1, np.nan]))
    assert native.IncgammaContext.pushforward.__doc__ is None
    assert native.IntkambeContext.pullback.__text_signature__ == "($self, cotangent)"
