"""Coordinate transforms of points and of vector components in record / context form."""
import numpy as np
import pytest

import quorixfast._native as native
from record_checks import assert_adjoint, assert_close, central_difference, raises_exactly, random_complex, rng, expect_error

C = np.complex128
KINDS = ["car2cyl", "car2sph", "cyl2car", "cyl2sph", "sph2car", "sph2cyl", "car2pol", "pol2car"]
SOURCE = {"car": "car", "cyl": "cyl", "sph": "sph", "pol": "pol"}


def dims(kind):
    return 2 if "pol" in kind else 3


def to_cartesian(system, p):
    p = np.asarray(p, dtype=float)
    if system == "car":
        return p
    if system in ("cyl", "pol"):
        out = [p[..., 0] * np.cos(p[..., 1]), p[..., 0] * np.sin(p[..., 1])]
        return np.stack(out + ([p[..., 2]] if system == "cyl" else []), axis=-1)
    r, t, f = p[..., 0], p[..., 1], p[..., 2]
    return np.stack([r * np.sin(t) * np.cos(f), r * np.sin(t) * np.sin(f), r * np.cos(t)], axis=-1)


def from_cartesian(system, c):
    x, y = c[..., 0], c[..., 1]
    if system == "car":
        return c
    if system == "pol":
        return np.stack([np.hypot(x, y), np.arctan2(y, x)], axis=-1)
    z = c[..., 2]
    if system == "cyl":
        return np.stack([np.hypot(x, y), np.arctan2(y, x), z], axis=-1)
    return np.stack([np.sqrt(x * x + y * y + z * z), np.arctan2(np.hypot(x, y), z), np.arctan2(y, x)], axis=-1)


def basis(system, cartesian):
    """Rows: the unit vectors of `system` at the Cartesian point, in Cartesian components."""
    x, y = cartesian[0], cartesian[1]
    z = cartesian[2] if cartesian.size == 3 else 0.0
    f = np.arctan2(y, x)
    cf, sf = np.cos(f), np.sin(f)
    if system == "car":
        return np.eye(3)
    if system in ("cyl", "pol"):
        return np.array([[cf, sf, 0], [-sf, cf, 0], [0, 0, 1]])
    t = np.arctan2(np.hypot(x, y), z)
    ct, st = np.cos(t), np.sin(t)
    return np.array([[st * cf, st * sf, ct], [ct * cf, ct * sf, -st], [-sf, cf, 0]])


def vector_reference(kind, v, p):
    source, target = kind[:3], kind[4:]
    n = dims(kind)
    out = []
    for vi, pi in zip(v.reshape(-1, n), p.reshape(-1, n)):
        c = to_cartesian(source, pi)
        c3 = np.append(c, 0.0) if n == 2 else c
        v3 = np.append(vi, 0) if n == 2 else vi
        w = basis(target, c3) @ (basis(source, c3).T @ v3)
        out.append(w[:n])
    return np.array(out).reshape(v.shape)


def sample_points(kind, count, generator):
    """Points away from axes and origins, in the kind's source system."""
    source, n = kind[:3], dims(kind)
    if source == "car":
        return generator.uniform(-3, 3, (count, n)) + np.where(generator.random((count, n)) < 0.5, 0.5, -0.5)
    if source == "sph":
        return np.stack([generator.uniform(0.5, 3, count), generator.uniform(0.2, 2.9, count),
                         generator.uniform(-3, 3, count)], axis=-1)
    cols = [generator.uniform(0.5, 3, count), generator.uniform(-3, 3, count)]
    if n == 3:
        cols.append(generator.uniform(-3, 3, count))
    return np.stack(cols, axis=-1)


# ---- points ------------------------------------------------------------------


@pytest.mark.parametrize("kind", KINDS)
def test_point_values_and_derivatives(kind):
    g = rng(31)
    n = dims(kind)
    points = sample_points(kind, 12, g).reshape(3, 4, n)
    values, ctx = native.coordinates_record(points, kind)
    assert values.shape == points.shape and values.dtype == np.float64
    expected = from_cartesian(kind[4:], to_cartesian(kind[:3], points))
    assert_close(values, expected, rtol=1e-14, atol=1e-15)
    t = g.standard_normal(points.shape)
    f = lambda x: native.coordinates_record(x, kind)[0]
    assert_close(ctx.pushforward(t), central_difference(f, points, t, 1e-6), rtol=1e-7, atol=1e-8)
    c = g.standard_normal(points.shape)
    pulled = ctx.pullback(c)
    assert pulled.dtype == np.float64 and pulled.shape == points.shape
    assert abs(np.sum(c * ctx.pushforward(t)) - np.sum(pulled * t)) < 1e-12 * np.abs(c).sum() * 10
    rebuilt = native.coordinates_context(points, kind)
    assert np.array_equal(rebuilt.pushforward(t), ctx.pushforward(t))
    assert np.array_equal(rebuilt.pullback(c), pulled)


def test_point_shapes_and_conversions():
    values, ctx = native.coordinates_record(np.zeros((0, 3)), "car2cyl")
    assert values.shape == (0, 3)
    assert ctx.pushforward(np.zeros((0, 3))).shape == (0, 3) and ctx.pullback(np.zeros((0, 3))).shape == (0, 3)
    one, ctx = native.coordinates_record(np.array([1.0, 1.0, 2.0]), "car2sph")
    assert one.shape == (3,)
    # a list of ints converts; a complex cotangent is used through its real part
    assert np.array_equal(ctx.pushforward([1, 0, 0]), ctx.pushforward(np.array([1.0, 0, 0])))
    assert np.array_equal(ctx.pullback(np.array([1 + 5j, 2, 3 - 1j])), ctx.pullback(np.array([1.0, 2, 3])))
    with raises_exactly(ValueError, "tangent of a real input must be real"):
        ctx.pushforward(np.array([1, 1e-300j, 0]))
    # a strided (non-contiguous) input is read in index order
    big = np.arange(24.0).reshape(4, 6)[:, ::2] + 1
    assert np.array_equal(native.coordinates_record(big, "cyl2car")[0],
                          native.coordinates_record(np.ascontiguousarray(big), "cyl2car")[0])


def test_point_on_the_axis():
    value, ctx = native.coordinates_record(np.array([0.0, 0.0, 1.0]), "car2cyl")
    assert np.array_equal(value, [0, 0, 1])
    assert np.array_equal(ctx.pushforward(np.array([0, 0, 2.0])), [0, 0, 2])
    with raises_exactly(ValueError, "coordinate derivative is undefined at this axis or origin"):
        ctx.pushforward(np.array([1.0, 0, 0]))
    with raises_exactly(ValueError, "coordinate derivative is undefined at this axis or origin"):
        ctx.pullback(np.array([0, 1.0, 0]))
    ctx = native.coordinates_context(np.array([np.nan, 0, 1]), "car2cyl")
    with raises_exactly(ValueError, "coordinates must be finite"):
        ctx.pushforward(np.zeros(3))


P3 = np.ones((2, 3))
POINT_ERRORS = [
    (lambda: native.coordinates_record(P3, "Car2cyl"), ValueError, "unknown coordinate transform"),
    (lambda: native.coordinates_record(P3, "vcar2cyl"), ValueError, "unknown coordinate transform"),
    (lambda: native.coordinates_context(P3, "car2polar"), ValueError, "unknown coordinate transform"),
    (lambda: native.coordinates_record(np.ones((5, 2)), "car2cyl"), ValueError,
     "last axis must match coordinate dimension"),
    (lambda: native.coordinates_record(np.array(1.0), "car2cyl"), ValueError,
     "last axis must match coordinate dimension"),
    (lambda: native.coordinates_context(P3, "pol2car"), ValueError, "last axis must match coordinate dimension"),
    (lambda: native.coordinates_record(np.array([[1.0, np.inf, 0]]), "cyl2car"), ValueError,
     "coordinates must be finite"),
    (lambda: native.coordinates_record(P3.tolist(), "car2cyl"), TypeError, None),
    (lambda: native.coordinates_record(P3.astype(np.float32), "car2cyl"), TypeError, None),
    (lambda: native.coordinates_record(P3, b"car2cyl"), TypeError, None),
]


@pytest.mark.parametrize("case", range(len(POINT_ERRORS)))
def test_point_errors(case):
    expect_error(*POINT_ERRORS[case])
    assert native.coordinates_record(np.ones((5, 2)), "car2pol")[0].shape == (5, 2)


def test_point_method_errors():
    _, ctx = native.coordinates_record(np.ones((4, 3)), "car2sph")
    with raises_exactly(ValueError, "tangent must be finite with shape [4, 3]"):
        ctx.pushforward(np.ones(3))
    with raises_exactly(ValueError, "tangent must be finite with shape [4, 3]"):
        ctx.pushforward(np.full((4, 3), np.nan))
    with raises_exactly(ValueError, "cotangent must be finite with shape (4, 3)"):
        ctx.pullback(np.ones((3, 4)))
    with pytest.raises(TypeError):
        ctx.pushforward(points_tangent=np.ones((4, 3)), extra=1)
    assert native.CoordinatesContext.pushforward.__text_signature__ == "($self, points_tangent)"


# ---- vectors -----------------------------------------------------------------


@pytest.mark.parametrize("kind", KINDS)
def test_vector_values_and_derivatives(kind):
    g = rng(32)
    n = dims(kind)
    points = sample_points(kind, 5, g)
    vectors = random_complex(g, (5, n))
    shapes = [[5, n], [5, n]]
    values, ctx = native.vector_coordinates_record(vectors, points, kind, [5, n], shapes)
    assert values.dtype == C and values.shape == (5, n)
    assert_close(values, vector_reference(kind, vectors, points), rtol=1e-13, atol=1e-14)
    dv, dp = random_complex(g, (5, n)), g.standard_normal((5, n))
    fv = lambda x: native.vector_coordinates_record(x, points, kind, [5, n], shapes)[0]
    fp = lambda x: native.vector_coordinates_record(vectors, x, kind, [5, n], shapes)[0]
    zero_v, zero_p = np.zeros((5, n), C), np.zeros((5, n))
    assert_close(ctx.pushforward(dv, zero_p), central_difference(fv, vectors, dv, 1e-6), rtol=1e-8, atol=1e-9)
    assert_close(ctx.pushforward(zero_v, dp), central_difference(fp, points, dp, 1e-6), rtol=1e-7, atol=1e-8)
    c = random_complex(g, (5, n))
    gv, gp = ctx.pullback(c)
    assert gv.dtype == C and gp.dtype == np.float64
    # adjoint for the real inner product over complex slots
    lhs = np.vdot(c, ctx.pushforward(dv, dp)).real
    rhs = np.vdot(gv, dv).real + np.sum(gp * dp)
    assert abs(lhs - rhs) <= 1e-12 * (abs(lhs) + abs(rhs) + 1)
    rebuilt = native.vector_coordinates_context(vectors, points, kind, [5, n], shapes)
    assert np.array_equal(rebuilt.pushforward(dv, dp), ctx.pushforward(dv, dp))
    for a, b in zip(rebuilt.pullback(c), (gv, gp)):
        assert np.array_equal(a, b)


def test_vector_broadcasting():
    g = rng(33)
    vector = random_complex(g, 3)
    points = sample_points("car2sph", 4, g)
    values, ctx = native.vector_coordinates_record(vector, points, "car2sph", [4, 3], [[3], [4, 3]])
    assert_close(values, vector_reference("car2sph", np.tile(vector, (4, 1)), points), rtol=1e-13, atol=1e-14)
    c = random_complex(g, (4, 3))
    gv, gp = ctx.pullback(c)
    assert gv.shape == (3,) and gp.shape == (4, 3)
    # the single vector collects the sum over the four output vectors
    _, full = native.vector_coordinates_record(np.tile(vector, (4, 1)), points, "car2sph", [4, 3], [[4, 3], [4, 3]])
    assert_close(gv, full.pullback(c)[0].sum(axis=0), rtol=1e-13)
    dv, dp = random_complex(g, 3), g.standard_normal((4, 3))
    pushed = ctx.pushforward(dv, dp)
    assert pushed.shape == (4, 3)
    assert abs(np.vdot(c, pushed).real - (np.vdot(gv, dv).real + np.sum(gp * dp))) < 1e-12 * np.abs(pushed).sum()
    # polar: two components throughout
    values, ctx = native.vector_coordinates_record(random_complex(g, (2, 2)), np.array([[1.0, 2.0]]), "car2pol",
                                                   [2, 2], [[2, 2], [1, 2]])
    assert values.shape == (2, 2)
    gv, gp = ctx.pullback(np.ones((2, 2)))
    assert gv.shape == (2, 2) and gp.shape == (1, 2)


def test_vector_context_with_flat_lengths_that_disagree_with_the_shapes():
    # one vector handed over while its argument shape claims four: the
    # gradient is checked against the shape before it is read
    points = sample_points("car2cyl", 4, rng(34))
    ctx = native.vector_coordinates_context(np.ones(3, C), points, "car2cyl", [4, 3], [[4, 3], [4, 3]])
    assert ctx.pushforward(np.ones((4, 3)), np.zeros((4, 3))).shape == (4, 3)
    with raises_exactly(ValueError, "ShapeError/OutOfBounds: out of bounds indexing"):
        ctx.pullback(np.ones((4, 3)))


def test_vector_context_from_non_finite_inputs():
    ctx = native.vector_coordinates_context(np.array([np.nan, 0, 0], C), np.array([np.nan, 1.0, 1.0]), "car2sph",
                                            [3], [[3], [3]])
    with raises_exactly(ValueError, "coordinates must be finite"):
        ctx.pushforward(np.zeros(3), np.zeros(3))
    ctx = native.vector_coordinates_context(np.array([np.nan, 0, 0], C), np.ones(3), "car2sph", [3], [[3], [3]])
    with raises_exactly(ValueError, "vector and tangent must be finite"):
        ctx.pushforward(np.zeros(3), np.zeros(3))
    with raises_exactly(ValueError, "vector and cotangent must be finite"):
        ctx.pullback(np.ones(3))


V3, Q3 = np.ones(3, C), np.ones(3)
VECTOR_ERRORS = [
    (lambda: native.vector_coordinates_record(V3, Q3, "car2cyll", [3], [[3], [3]]), ValueError,
     "unknown coordinate transform"),
    (lambda: native.vector_coordinates_record(V3, Q3, "car2cyl", [2**40, 2**40, 3], [[3], [3]]), ValueError,
     "broadcast shape is too large"),
    (lambda: native.vector_coordinates_record(V3, Q3, "car2cyl", [4, 2], [[2], [2]]), ValueError,
     "last axis must match coordinate dimension"),
    (lambda: native.vector_coordinates_record(V3, Q3, "car2cyl", [], [[3], [3]]), ValueError,
     "last axis must match coordinate dimension"),
    (lambda: native.vector_coordinates_context(V3, Q3, "car2cyl", [3], [[], [3]]), ValueError,
     "last axis must match coordinate dimension"),
    (lambda: native.vector_coordinates_record(V3, np.ones(12), "car2cyl", [4, 3], [[2, 3], [4, 3]]), ValueError,
     "argument shapes must broadcast to output"),
    (lambda: native.vector_coordinates_record(np.ones(6, C), np.ones(12), "car2cyl", [4, 3], [[4, 3], [4, 3]]),
     ValueError, "coordinate inputs must be one vector or the broadcast output size"),
    (lambda: native.vector_coordinates_record(np.array([np.nan, 0, 0], C), np.array([np.nan, 0, 0]), "car2cyl", [3],
                                              [[3], [3]]), ValueError, "coordinates must be finite"),
    (lambda: native.vector_coordinates_record(np.array([0, complex(0, np.inf), 0]), Q3, "car2cyl", [3], [[3], [3]]),
     ValueError, "vector components must be finite"),
    (lambda: native.vector_coordinates_record(V3, Q3, "car2cyl", [3], [[3]]), ValueError,
     "expected a sequence of length 2 (got 1)"),
    (lambda: native.vector_coordinates_record(V3.real, Q3, "car2cyl", [3], [[3], [3]]), TypeError, None),
    (lambda: native.vector_coordinates_record(V3, V3, "car2cyl", [3], [[3], [3]]), TypeError, None),
]


@pytest.mark.parametrize("case", range(len(VECTOR_ERRORS)))
def test_vector_errors(case):
    expect_error(*VECTOR_ERRORS[case])


def test_vector_method_errors():
    _, ctx = native.vector_coordinates_record(V3, np.ones((4, 3)), "cyl2sph", [4, 3], [[3], [4, 3]])
    with raises_exactly(ValueError, "tangent must be finite with shape [3]"):
        ctx.pushforward(np.ones((4, 3)), np.ones((4, 3)))
    with raises_exactly(ValueError, "tangent of a real input must be real"):
        ctx.pushforward(V3, np.ones((4, 3)) * 1j)
    with raises_exactly(ValueError, "tangent must be finite with shape [4, 3]"):
        ctx.pushforward(V3, np.full((4, 3), np.inf))
    with raises_exactly(ValueError, "cotangent must be finite with shape (4, 3)"):
        ctx.pullback(np.ones(3))
    assert native.VectorCoordinatesContext.pushforward.__text_signature__ == "($self, vectors_tangent, points_tangent)"
