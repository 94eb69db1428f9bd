"""Wigner D functions in record / context form."""
import mpmath
import numpy as np
import pytest

import quorixfast._native as native
from record_checks import (expect_error, assert_adjoint, assert_close, central_difference, raises_exactly, random_complex,
                           rng, threads)

C = np.complex128


def small_d(l, m, k, theta):
    """Wigner's sum formula for d^l_mk(theta), in mpmath (complex theta)."""
    if abs(m) > l or abs(k) > l:
        return mpmath.mpc(0)
    with mpmath.workdps(40):
        c, s = mpmath.cos(mpmath.mpc(theta) / 2), mpmath.sin(mpmath.mpc(theta) / 2)
        f = mpmath.factorial
        total = mpmath.mpc(0)
        for j in range(max(0, k - m), min(l + k, l - m) + 1):
            total += ((-1) ** (m - k + j) * c ** (2 * l + k - m - 2 * j) * s ** (m - k + 2 * j)
                      / (f(l + k - j) * f(j) * f(m - k + j) * f(l - m - j)))
        return total * mpmath.sqrt(f(l + m) * f(l - m) * f(l + k) * f(l - k))


def big_d(l, m, k, phi, theta, psi):
    with mpmath.workdps(40):
        return complex(mpmath.exp(-1j * m * mpmath.mpc(phi)) * small_d(l, m, k, theta)
                       * mpmath.exp(-1j * k * mpmath.mpc(psi)))


def arrays(*xs):
    return [np.atleast_1d(np.asarray(x, dtype=C)) for x in xs]


LABELS = [(0, 0, 0), (1, 0, 1), (1, -1, 1), (2, 1, -2), (3, 2, 0), (5, -3, 4), (8, 8, -8), (12, 5, 7), (2, 3, 0)]


def test_values_match_wigner_formula():
    g = rng(11)
    n = len(LABELS)
    phi = random_complex(g, n) * 0.5
    theta = g.uniform(-3, 3, n) + 1j * g.uniform(-0.5, 0.5, n)
    psi = g.uniform(-4, 4, n) + 0j
    values, ctx = native.wignerd_record(LABELS, phi, theta, psi, [n], [[n], [n], [n]])
    expected = [big_d(*lab, a, b, c) for lab, a, b, c in zip(LABELS, phi, theta, psi)]
    assert_close(values, expected, rtol=1e-11, atol=1e-15)
    assert values[-1] == 0  # |m| > l gives 0 without an error


def test_derivatives_against_differences_and_adjoint():
    g = rng(12)
    labels = LABELS[:-1]
    n = len(labels)
    angles = [random_complex(g, n) * 0.7 for _ in range(3)]
    values, ctx = native.wignerd_record(labels, *angles, [n], [[n]] * 3)
    tangents = [random_complex(g, n) for _ in range(3)]
    for which in range(3):
        f = lambda x: native.wignerd_record(labels, *[x if i == which else a for i, a in enumerate(angles)], [n],
                                            [[n]] * 3)[0]
        only = [t if i == which else np.zeros(n, C) for i, t in enumerate(tangents)]
        assert_close(ctx.pushforward(*only), central_difference(f, angles[which], tangents[which], 1e-5),
                     rtol=1e-7, atol=1e-9)
    c = random_complex(g, n)
    pulled = ctx.pullback(c)
    assert isinstance(pulled, tuple) and len(pulled) == 3
    assert_adjoint(ctx.pushforward(*tangents), list(zip(pulled, tangents)), c)
    rebuilt = native.wignerd_context(labels, *angles, [n], [[n]] * 3)
    assert np.array_equal(rebuilt.pushforward(*tangents), ctx.pushforward(*tangents))
    for a, b in zip(rebuilt.pullback(c), pulled):
        assert np.array_equal(a, b)


def test_broadcast_labels_and_angles():
    g = rng(13)
    # one triple, phi of shape (5,), theta shared (shape ()), psi of shape (1, 5), output (2, 5)
    phi = random_complex(g, 5)
    theta = np.array([0.4 + 0.1j])
    psi = random_complex(g, (1, 5))
    flat_phi = np.broadcast_to(phi, (2, 5)).ravel()
    flat_psi = np.broadcast_to(psi, (2, 5)).ravel()
    values, ctx = native.wignerd_record([(3, 1, -2)], flat_phi, theta, flat_psi, [2, 5], [[5], [], [1, 5]])
    assert values.shape == (2, 5)
    assert_close(values[0], [big_d(3, 1, -2, a, theta[0], b) for a, b in zip(phi, psi[0])], rtol=1e-12)
    t = [random_complex(g, 5), np.array(0.3 - 0.2j), random_complex(g, (1, 5))]
    c = random_complex(g, (2, 5))
    pulled = ctx.pullback(c)
    assert [p.shape for p in pulled] == [(5,), (), (1, 5)]
    assert_adjoint(ctx.pushforward(*t), list(zip(pulled, t)), c)
    # theta shared: its cotangent is the sum of the element contributions
    per_element = native.wignerd_record([(3, 1, -2)], flat_phi, np.full(10, theta[0]), flat_psi, [2, 5],
                                        [[5], [2, 5], [1, 5]])[1].pullback(c)[1]
    assert_close(pulled[1], per_element.sum(), rtol=1e-13)


def test_scalar_record():
    value, ctx = native.wignerd_record_scalar((2, 1, 0), (0.3, 1.1 + 0.2j, -0.7))
    assert value.shape == ()
    assert_close(value, big_d(2, 1, 0, 0.3, 1.1 + 0.2j, -0.7), rtol=1e-13)
    pulled = ctx.pullback(1.0)
    assert [p.shape for p in pulled] == [(), (), ()]
    pushed = ctx.pushforward(0, 1, 0)
    assert_close(pulled[1], np.conj(pushed), rtol=1e-14)
    one, _ = native.wignerd_record([(2, 1, 0)], *arrays(0.3, 1.1 + 0.2j, -0.7), [], [[], [], []])
    assert one == value


def test_results_do_not_depend_on_the_thread_count():
    g = rng(14)
    n = 3000
    labels = [(int(l), int(m), int(k)) for l, m, k in zip(g.integers(0, 40, n), g.integers(-40, 40, n),
                                                            g.integers(-40, 40, n))]
    angles = [random_complex(g, n) * 0.3 for _ in range(3)]
    c = random_complex(g, n)
    out = []
    for count in (1, 8):
        with threads(count):
            values, ctx = native.wignerd_record(labels, angles[0], angles[1], angles[2][:1], [n], [[n], [n], []])
            out.append((values, ctx.pushforward(c, c, np.array(1.0)), *ctx.pullback(c)))
    for a, b in zip(*out):
        assert np.array_equal(a, b)


def test_context_with_labels_the_record_refuses():
    # the context evaluates nothing; its methods give the value path's message
    for l in (129, -1, 2**31 - 1, -2**31):
        ctx = native.wignerd_context([(l, 0, 0)], *arrays(0.1, 0.2, 0.3), [], [[], [], []])
        for call in (lambda: ctx.pushforward(1, 1, 1), lambda: ctx.pullback(1.0)):
            with raises_exactly(ValueError, "require 0 <= l <= 128 and finite Wigner angle"):
                call()
        assert ctx.pushforward(0, 0, 0) == 0
    huge = native.wignerd_context([(2**31 - 1, 2**31 - 1, -2**31)], *arrays(0.1, 0.2, 0.3), [], [[], [], []])
    with pytest.raises(ValueError):
        huge.pullback(1.0)


@pytest.mark.parametrize("label", [(129, 0, 0), (-1, 0, 0), (1, 2, 0), (2, 0, 3), (2, 1, 0)])
@pytest.mark.parametrize("bad", range(3))
def test_context_methods_fail_like_the_record_at_non_finite_angles(label, bad):
    # angles are tested before the degree and before |m|, |k| > l gives 0
    angles = arrays(*[complex(np.inf, 0) if i == bad else 0.3 for i in range(3)])
    with raises_exactly(ValueError, "Wigner angles must be finite"):
        native.wignerd_record([label], *angles, [], [[], [], []])
    ctx = native.wignerd_context([label], *angles, [], [[], [], []])
    for call in (lambda: ctx.pushforward(1, 1, 1), lambda: ctx.pullback(1.0)):
        with raises_exactly(ValueError, "Wigner angles must be finite"):
            call()


A1 = arrays(0.1)[0]
ERRORS = [
    (lambda: native.wignerd_record([(1, 0, 0)] * 2, np.ones(3, C), A1, A1, [3], [[3], [], []]), ValueError,
     "Wigner arrays must have equal lengths or scalar inputs"),
    (lambda: native.wignerd_context([(1, 0, 0)] * 2, np.ones(3, C), A1, A1, [4], [[4], [], []]), ValueError,
     "output shape must match broadcast inputs"),
    (lambda: native.wignerd_context([(1, 0, 0)] * 2, np.ones(2, C), np.ones(3, C), np.ones(3, C), [3],
                                    [[2], [3], [3]]), ValueError,
     "Wigner arrays must have equal lengths or scalar inputs"),
    (lambda: native.wignerd_record([(1, 0, 0)], np.array([np.nan + 0j]), A1, A1, [], [[], [], []]), ValueError,
     "Wigner angles must be finite"),
    (lambda: native.wignerd_record([(129, 0, 0)], A1, A1, A1, [], [[], [], []]), ValueError,
     "require 0 <= l <= 128 and finite Wigner angle"),
    (lambda: native.wignerd_record_scalar((-1, 0, 0), (0, 0, 0)), ValueError,
     "require 0 <= l <= 128 and finite Wigner angle"),
    (lambda: native.wignerd_record([(1, 0, 0)], A1, A1, A1, [], [[], []]), ValueError,
     "expected a sequence of length 3 (got 2)"),
    (lambda: native.wignerd_record([(1, 0, 0)], np.ones(4, C), A1, A1, [4], [[4], [3], []]), ValueError,
     "argument shapes must broadcast to output"),
    (lambda: native.wignerd_record([(1, 0, 0)], np.ones(4, C), A1, A1, [5], [[5], [], []]), ValueError,
     "ShapeError/OutOfBounds: out of bounds indexing"),
    (lambda: native.wignerd_record([(1, 0)], A1, A1, A1, [], [[], [], []]), ValueError,
     "expected a sequence of length 3 (got 2)"),
    (lambda: native.wignerd_record([(2**31, 0, 0)], A1, A1, A1, [], [[], [], []]), OverflowError, None),
    (lambda: native.wignerd_record([(1.0, 0, 0)], A1, A1, A1, [], [[], [], []]), TypeError, None),
    (lambda: native.wignerd_record("abc", A1, A1, A1, [], [[], [], []]), TypeError, None),
    (lambda: native.wignerd_record([(1, 0, 0)], A1.real, A1, A1, [], [[], [], []]), TypeError, None),
    (lambda: native.wignerd_record_scalar((1, 0, 0), (0, 0)), ValueError, "expected a sequence of length 3 (got 2)"),
    (lambda: native.wignerd_record_scalar((1, 0, 0), (0, "x", 0)), TypeError, None),
]


@pytest.mark.parametrize("case", range(len(ERRORS)))
def test_errors(case):
    expect_error(*ERRORS[case])


def test_method_errors():
    _, ctx = native.wignerd_record([(2, 1, 1)], np.ones(4, C), A1, A1, [4], [[4], [], []])
    with raises_exactly(ValueError, "expected 3 argument tangents"):
        ctx.pushforward(np.ones(4), 1)
    with raises_exactly(ValueError, "tangent must be finite with shape []"):
        ctx.pushforward(np.ones(4), np.ones(1), 1)
    with raises_exactly(ValueError, "tangent must be finite with shape [4]"):
        ctx.pushforward(np.full(4, np.inf), 1, 1)
    with raises_exactly(ValueError, "cotangent must be finite with shape (4,)"):
        ctx.pullback(np.ones(3))
