"""Bessel and Hankel functions in record / context form."""
import pathlib

import numpy as np
import pytest
import scipy.special as sp

import quorixfast._native as native
from record_checks import (expect_error, assert_adjoint, assert_close, central_difference, raises_exactly, random_complex,
                           rng, threads)

C = np.complex128


def record(orders, arguments, function="j", spherical=False, derivative=0, shape=None, argument_shape=None):
    orders = np.asarray(orders, dtype=np.float64).ravel()
    arguments = np.asarray(arguments, dtype=C).ravel()
    n = max(orders.size, arguments.size) if orders.size and arguments.size else 0
    shape = [n] if shape is None else shape
    argument_shape = list(shape) if argument_shape is None else argument_shape
    return native.bessel_record(orders, arguments, function, spherical, derivative, shape, argument_shape)


def cylindrical(kind, derivative):
    value = {"j": sp.jv, "y": sp.yv, "h1": sp.hankel1, "h2": sp.hankel2}[kind]
    slope = {"j": sp.jvp, "y": sp.yvp, "h1": sp.h1vp, "h2": sp.h2vp}[kind]
    return (lambda v, z: value(v, z)) if derivative == 0 else (lambda v, z: slope(v, z, derivative))


def spherical(kind, derivative):
    d = derivative == 1
    if kind in ("j", "y"):
        f = sp.spherical_jn if kind == "j" else sp.spherical_yn
        return lambda n, z: f(n, z, derivative=d)
    # h = sqrt(pi / 2z) H_(n+1/2), not j +- i y, which cancels where h is small
    h, hp = (sp.hankel1, sp.h1vp) if kind == "h1" else (sp.hankel2, sp.h2vp)
    if not d:
        return lambda n, z: np.sqrt(np.pi / (2 * z)) * h(n + 0.5, z)
    return lambda n, z: np.sqrt(np.pi / (2 * z)) * (hp(n + 0.5, z) - h(n + 0.5, z) / (2 * z))


# arguments near the origin, on both sides of the real axis, on the negative
# real axis, of moderate and of large modulus
ARGUMENTS = np.array([0.03 + 0.01j, 0.7, 1 + 1j, 2.5 - 0.5j, -3 + 0.0j, -2 + 1e-3j, 8 + 4j, 25 - 1j, 60 + 0.5j,
                      0.2 + 12j, 1e-3 - 3j])


@pytest.mark.parametrize("kind", ["j", "y", "h1", "h2"])
@pytest.mark.parametrize("derivative", [0, 1])
def test_cylindrical_values_match_scipy(kind, derivative):
    orders = np.array([0.0, 0.5, 1.0, 2.5, 7.0, -1.5, 20.25])
    v, z = np.meshgrid(orders, ARGUMENTS, indexing="ij")
    values, _ = record(v, z, kind, False, derivative, shape=list(v.shape))
    assert values.shape == v.shape and values.dtype == C
    assert_close(values, cylindrical(kind, derivative)(v, z), rtol=1e-10, atol=1e-290)


@pytest.mark.parametrize("kind", ["j", "y", "h1", "h2"])
@pytest.mark.parametrize("derivative", [0, 1])
def test_spherical_values_match_scipy(kind, derivative):
    orders = np.arange(0, 12, 3)
    z = ARGUMENTS[np.abs(ARGUMENTS) > 0.5]
    v, zz = np.meshgrid(orders, z, indexing="ij")
    values, _ = record(v, zz, kind, True, derivative, shape=list(v.shape))
    assert_close(values, spherical(kind, derivative)(v, zz), rtol=1e-10)


@pytest.mark.parametrize("kind,is_spherical,derivative",
                         [("j", False, 0), ("y", False, 1), ("h1", True, 0), ("h2", True, 1), ("h1", False, 1)])
def test_pushforward_is_the_next_derivative(kind, is_spherical, derivative):
    g = rng(1)
    orders = np.array([0.0, 1.0, 2.0, 5.0, 3.0, 1.0])
    z = np.array([0.8 + 0.3j, 2 - 1j, 4.5, -1.5 + 0.5j, 10 + 2j, 0.3 - 0.2j])
    values, ctx = record(orders, z, kind, is_spherical, derivative)
    t = random_complex(g, z.shape)
    f = lambda x: record(orders, x, kind, is_spherical, derivative)[0]
    # a complex tangent probes the holomorphic derivative along a complex step
    assert_close(ctx.pushforward(t), central_difference(f, z, t, 1e-5), rtol=2e-8)
    c = random_complex(g, z.shape)
    assert_adjoint(ctx.pushforward(t), [(ctx.pullback(c), t)], c)
    # the next derivative of the value record is the first derivative record
    if derivative == 0:
        slope, _ = record(orders, z, kind, is_spherical, 1)
        assert_close(ctx.pushforward(np.ones(6)), slope, rtol=1e-13)


def test_context_function_gives_the_record_derivatives():
    g = rng(2)
    orders, z = np.array([0.5, 2.0, 3.0]), np.array([1 + 2j, 3.0, -2 + 0.1j])
    _, recorded = native.bessel_record(orders, z, "h1", False, 1, [3], [3])
    rebuilt = native.bessel_context(orders, z, "h1", False, 1, [3], [3])
    t, c = random_complex(g, 3), random_complex(g, 3)
    assert np.array_equal(recorded.pushforward(t), rebuilt.pushforward(t))
    assert np.array_equal(recorded.pullback(c), rebuilt.pullback(c))
    assert type(rebuilt) is native.BesselContext


def test_broadcast_tangents_and_reduced_cotangents():
    g = rng(3)
    # arguments of shape (3,) broadcast over (2, 3), handed over flat
    base = np.array([0.5 + 0.5j, 2.0, 4 - 1j])
    flat = np.broadcast_to(base, (2, 3)).ravel()
    orders = np.array([1.0])
    values, ctx = native.bessel_record(orders, flat, "j", False, 0, [2, 3], [3])
    assert values.shape == (2, 3)
    t = random_complex(g, 3)
    pushed = ctx.pushforward(t)
    assert pushed.shape == (2, 3)
    slope = sp.jvp(1.0, base)
    assert_close(pushed, np.broadcast_to(slope * t, (2, 3)), rtol=1e-12)
    c = random_complex(g, (2, 3))
    pulled = ctx.pullback(c)
    assert pulled.shape == (3,)
    assert_close(pulled, (c * np.conj(slope)).sum(axis=0), rtol=1e-12)
    assert_adjoint(pushed, [(pulled, t)], c)

    # one shared argument (length 1, shape ()) under a (2, 2) output with four orders
    values, ctx = native.bessel_record(np.array([0.0, 1.0, 2.0, 3.0]), np.array([1.5 + 0.5j]), "y", False, 0,
                                       [2, 2], [])
    assert values.shape == (2, 2)
    c = random_complex(g, (2, 2))
    pulled = ctx.pullback(c)
    assert pulled.shape == ()
    slope = sp.yvp(np.arange(4.0), 1.5 + 0.5j).reshape(2, 2)
    assert_close(pulled, (c * np.conj(slope)).sum(), rtol=1e-12)
    assert_close(ctx.pushforward(np.array(2.0)), 2 * slope, rtol=1e-12)

    # (2, 1) arguments under a (2, 3) output: summed over the stretched axis
    base = np.array([[1 + 1j], [3 - 0.5j]])
    flat = np.broadcast_to(base, (2, 3)).ravel()
    _, ctx = native.bessel_record(np.array([0.0, 1.0, 2.0] * 2), flat, "h2", True, 0, [2, 3], [2, 1])
    c = random_complex(g, (2, 3))
    t = random_complex(g, (2, 1))
    pulled = ctx.pullback(c)
    assert pulled.shape == (2, 1)
    assert_adjoint(ctx.pushforward(t), [(pulled, t)], c)


def test_scalar_record_and_zero_dimensional_record():
    value, ctx = native.bessel_record_scalar(1.5, 2 + 1j, "j", False, 0)
    assert value.shape == () and value.dtype == C
    assert_close(value, sp.jv(1.5, 2 + 1j), rtol=1e-13)
    slope = sp.jvp(1.5, 2 + 1j)
    assert ctx.pushforward(1.0).shape == ()
    assert_close(ctx.pushforward(1.0), slope, rtol=1e-13)
    assert_close(ctx.pullback(1.0), np.conj(slope), rtol=1e-13)
    same, same_ctx = native.bessel_record(np.array([1.5]), np.array([2 + 1j]), "j", False, 0, [], [])
    assert same.shape == () and same == value
    assert same_ctx.pullback(1.0) == ctx.pullback(1.0)
    # an int order and a float argument convert
    v, _ = native.bessel_record_scalar(2, 3, "y", True, 1)
    assert_close(v, sp.spherical_yn(2, 3.0, derivative=True), rtol=1e-13)


def test_empty_and_single_order_inputs():
    values, ctx = native.bessel_record(np.array([1.0]), np.zeros(0, C), "j", False, 0, [0], [0])
    assert values.shape == (0,)
    assert ctx.pullback(np.zeros(0, C)).shape == (0,)
    assert ctx.pushforward(np.zeros(0, C)).shape == (0,)
    z = np.linspace(0.5, 4, 5).astype(C)
    values, _ = native.bessel_record(np.array([2.0]), z, "j", False, 0, [5], [5])
    assert_close(values, sp.jv(2.0, z), rtol=1e-13)


def test_zero_tangent_skips_a_singular_derivative():
    # Y_0 is singular at z = 0: the context (which evaluates nothing) accepts it
    ctx = native.bessel_context(np.array([0.0, 0.0]), np.array([0j, 1.0]), "y", False, 0, [2], [2])
    out = ctx.pushforward(np.array([0, 1.0]))
    assert out[0] == 0 and out[1] == pytest.approx(sp.yvp(0, 1.0))
    assert ctx.pullback(np.array([0, 2.0]))[0] == 0
    with pytest.raises(ValueError, match="^special-function evaluation failed: |^finite"):
        ctx.pushforward(np.array([1.0, 1.0]))


def test_results_do_not_depend_on_the_thread_count():
    g = rng(4)
    orders = g.uniform(0, 20, 500)
    z = random_complex(g, 500) * 10
    c = random_complex(g, 500)
    out = []
    for n in (1, 8):
        with threads(n):
            values, ctx = record(orders, z, "h1", False, 0)
            out.append((values, ctx.pushforward(c), ctx.pullback(c)))
    for a, b in zip(*out):
        assert np.array_equal(a, b)


ORDERS, ARGS = np.array([1.0]), np.array([1 + 1j, 2.0])
ERRORS = [
    # (call, exception, exact text or None for the binding layer's own wording)
    (lambda: native.bessel_record(ORDERS, ARGS, "J", False, 0, [2], [2]), ValueError, "invalid Bessel function"),
    (lambda: native.bessel_record(ORDERS, ARGS, "h", False, 0, [2], [2]), ValueError, "invalid Bessel function"),
    (lambda: native.bessel_context(ORDERS, ARGS, "", False, 0, [2], [2]), ValueError, "invalid Bessel function"),
    (lambda: native.bessel_record_scalar(1.0, 1.0, "H1", False, 0), ValueError, "invalid Bessel function"),
    (lambda: native.bessel_record(np.ones(2), np.ones(3, C), "j", False, 0, [3], [3]), ValueError,
     "Bessel arrays must have equal lengths or scalar inputs, and derivative 0 or 1"),
    (lambda: native.bessel_record(ORDERS, ARGS, "j", False, 2, [2], [2]), ValueError,
     "Bessel arrays must have equal lengths or scalar inputs, and derivative 0 or 1"),
    (lambda: native.bessel_context(ORDERS, ARGS, "j", False, 2, [2], [2]), ValueError,
     "Bessel arrays must have equal lengths or scalar inputs, and derivative 0 or 1"),
    (lambda: native.bessel_record(ORDERS, ARGS, "j", False, 256, [2], [2]), OverflowError, None),
    (lambda: native.bessel_record(ORDERS, np.ones(6, C), "j", False, 0, [2, 3], [4]), ValueError,
     "argument shapes must broadcast to output"),
    (lambda: native.bessel_record(ORDERS, ARGS, "j", False, 0, [2], [2**40, 2**40]), ValueError,
     "broadcast shape is too large"),
    (lambda: native.bessel_record(ORDERS, np.ones(5, C), "j", False, 0, [2, 2], [2, 2]), ValueError,
     "ShapeError/IncompatibleShape: incompatible shapes"),
    (lambda: native.bessel_context(ORDERS, np.ones(5, C), "j", False, 0, [2, 2], [2, 2]), ValueError,
     "output shape must match broadcast inputs"),
    (lambda: native.bessel_record(np.array([np.nan]), ARGS, "j", False, 0, [2], [2]), ValueError,
     "finite order/argument and derivative 0, 1 or 2 required"),
    (lambda: native.bessel_record_scalar(1.0, complex(1, np.inf), "j", False, 0), ValueError,
     "finite order/argument and derivative 0, 1 or 2 required"),
    (lambda: native.bessel_record([1.0], ARGS, "j", False, 0, [2], [2]), TypeError, None),
    (lambda: native.bessel_record(ORDERS.astype(np.float32), ARGS, "j", False, 0, [2], [2]), TypeError, None),
    (lambda: native.bessel_record(ORDERS, ARGS.reshape(1, 2), "j", False, 0, [2], [2]), TypeError, None),
    (lambda: native.bessel_record(ORDERS, ARGS, "j", 1, 0, [2], [2]), TypeError, None),
    (lambda: native.bessel_record(ORDERS, ARGS, "j", False, 0, "2", [2]), TypeError, None),
    (lambda: native.bessel_record(ORDERS, ARGS, "j", False, 0, [-2], [2]), OverflowError, None),
    (lambda: native.bessel_record(ORDERS, ARGS, "j", False, 0, [2]), TypeError, None),
    (lambda: native.bessel_record_scalar("1", 1.0, "j", False, 0), TypeError, None),
]


@pytest.mark.parametrize("case", range(len(ERRORS)))
def test_errors(case):
    expect_error(*ERRORS[case])


def test_method_errors():
    _, ctx = native.bessel_record(np.array([1.0]), np.ones(6, C), "j", False, 0, [2, 3], [3])
    for tangents in [(), (np.ones(3), np.ones(3))]:
        with raises_exactly(ValueError, "expected 1 argument tangents"):
            ctx.pushforward(*tangents)
    with raises_exactly(ValueError, "tangent must be finite with shape [3]"):
        ctx.pushforward(np.ones((3, 1)))
    with raises_exactly(ValueError, "tangent must be finite with shape [3]"):
        ctx.pushforward(np.array([1, np.nan, 1]))
    bad = np.ones((2, 3), C)
    bad[1, 1] = np.nan
    with raises_exactly(ValueError, "cotangent must be finite with shape (2, 3)"):
        ctx.pullback(bad)
    with raises_exactly(ValueError, "cotangent must be finite with shape (2, 3)"):
        ctx.pullback(np.ones(6))
    with pytest.raises(TypeError):
        ctx.pullback()
    with pytest.raises(TypeError):
        native.BesselContext()
    assert native.BesselContext.pushforward.__text_signature__ == "($self, *tangents)"
    assert native.BesselContext.pullback.__text_signature__ == "($self, cotangent)"
    assert not hasattr(ctx, "_state")


def test_keywords_and_flat_lengths_that_disagree_with_the_argument_shape():
    values, ctx = native.bessel_record(argument_shape=[2], shape=[2], derivative=0, spherical=False, function="j",
                                       arguments=np.array([1 + 0j, 2]), orders=np.array([0.0]))
    assert_close(values, sp.jv(0, np.array([1.0, 2.0])), rtol=1e-14)
    # one shared argument whose argument shape claims five: the summed
    # cotangent is checked against the shape before it is read
    ctx = native.bessel_context(np.ones(5), np.array([1 + 0j]), "j", False, 0, [5], [5])
    assert ctx.pushforward(np.ones(5)).shape == (5,)
    with raises_exactly(ValueError, "ShapeError/OutOfBounds: out of bounds indexing"):
        ctx.pullback(np.ones(5))


def test_spherical_y_at_order_minus_one_near_zero_in_records():
    # the record's derivative and its tangents (the second derivative) take
    # the non-cancelling form of the ufunc near 0
    data = np.load(pathlib.Path(__file__).resolve().parents[1] / "data" / "spherical_y_minus_one_reference.npz")
    z, first, second = data["z"], data["first"], data["second"]
    small = np.abs(z) < 0.5
    z, first, second = z[small], first[small], second[small]
    orders = np.full(z.size, -1.0)
    values, ctx = record(orders, z, "y", True, 1)
    assert values.tobytes() == native.spherical_yn_d(orders, z).tobytes()
    gen = rng(11)
    tangent = random_complex(gen, z.size)
    push = ctx.pushforward(tangent)
    assert np.max(np.abs(push - second * tangent) / np.abs(second * tangent)) < 1e-15
    g = random_complex(gen, z.size)
    assert np.max(np.abs(ctx.pullback(g) - np.conj(second) * g) / np.abs(second * g)) < 1e-15
    _, value_ctx = record(orders, z, "y", True, 0)
    assert np.max(np.abs(value_ctx.pushforward(tangent) - first * tangent) / np.abs(first * tangent)) < 1e-15
