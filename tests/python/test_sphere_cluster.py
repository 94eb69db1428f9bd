import numpy as np
import pytest

from quorixfast import _native as native

K0 = 2.0
RADII = np.array([0.3, 0.25, 0.2])
EPS = np.array([4 + 0.1j, 2.5 + 0.0j, 6 + 0.5j])
POS = np.array([[0.0, 0.0, 0.0], [0.7, 0.1, -0.2], [0.1, -0.3, 0.8]])


def modes(lmax, n):
    return [(i, l, m, p) for i in range(n) for l in range(1, lmax + 1) for m in range(-l, l + 1) for p in (1, 0)]


def dense_cluster(lmax, k0, radii, eps, pos):
    n = len(radii)
    blocks = [native.sphere(lmax, k0, radii[i:i + 1], np.array([eps[i], 1]), np.array([1, 1 + 0j]),
                            np.array([0, 0j]))[0] for i in range(n)]
    e = blocks[0].shape[0]
    t = np.zeros((n * e, n * e), complex)
    for i, b in enumerate(blocks):
        t[i * e:(i + 1) * e, i * e:(i + 1) * e] = b
    c, _ = native.expansion(modes(lmax, n), modes(lmax, n), [tuple(p) for p in pos], [tuple(p) for p in pos],
                            (k0, k0), True, True)
    return t, c


@pytest.mark.parametrize("lmax", [1, 3])
def test_interacting_matrix_against_dense_solve(lmax):
    t, c = dense_cluster(lmax, K0, RADII, EPS, POS)
    x, ctx = native.sphere_cluster(lmax, K0, RADII, EPS, POS)
    assert x.flags.c_contiguous and x.shape == t.shape
    ref = np.linalg.solve(np.eye(len(t)) - t @ c, t)
    np.testing.assert_allclose(x, ref, atol=1e-12 * abs(ref).max())
    a = np.random.default_rng(1).normal(size=(len(t), 2)) + 0j
    factor = native.sphere_cluster_factor(lmax, K0, RADII, EPS, POS)
    assert isinstance(factor, native.InteractionFactor) and factor.dimension == len(t)
    np.testing.assert_allclose(factor.solve(a), x @ a, atol=1e-12 * abs(x @ a).max())


def test_one_sphere_and_lossless_cluster():
    x, _ = native.sphere_cluster(2, K0, RADII[:1], EPS[:1], POS[:1])
    t, _ = native.sphere(2, K0, RADII[:1], np.array([EPS[0], 1]), np.array([1, 1 + 0j]), np.array([0, 0j]))
    np.testing.assert_allclose(x, t, atol=1e-15)
    eps = EPS.real + 0j
    x, _ = native.sphere_cluster(3, K0, RADII, eps, POS)
    m = modes(3, 3)
    j, _ = native.expansion(m, m, [tuple(p) for p in POS], [tuple(p) for p in POS], (K0, K0), True, False)
    np.testing.assert_allclose(x + x.conj().T + 2 * x.conj().T @ j @ x, 0, atol=1e-12)


def test_shift_and_swap():
    x, _ = native.sphere_cluster(2, K0, RADII, EPS, POS)
    moved, _ = native.sphere_cluster(2, K0, RADII, EPS, POS + np.array([0.3, -1.2, 2.0]))
    np.testing.assert_allclose(moved, x, atol=1e-12)
    order = [1, 0, 2]
    swapped, _ = native.sphere_cluster(2, K0, RADII[order], EPS[order], POS[order])
    e = 16
    idx = np.concatenate([np.arange(i * e, (i + 1) * e) for i in order])
    np.testing.assert_allclose(swapped, x[np.ix_(idx, idx)], atol=1e-12)


def test_derivatives_and_state():
    lmax = 2
    rng = np.random.default_rng(7)
    x, ctx = native.sphere_cluster(lmax, K0, RADII, EPS, POS)
    dk, dr = 0.3, rng.normal(size=3)
    de = rng.normal(size=3) + 1j * rng.normal(size=3)
    dp = rng.normal(size=(3, 3))
    h = 1e-6
    plus, _ = native.sphere_cluster(lmax, K0 + h * dk, RADII + h * dr, EPS + h * de, POS + h * dp)
    minus, _ = native.sphere_cluster(lmax, K0 - h * dk, RADII - h * dr, EPS - h * de, POS - h * dp)
    dx = ctx.pushforward(dk, dr, de, dp)
    np.testing.assert_allclose(dx, (plus - minus) / (2 * h), atol=1e-7 * abs(dx).max())
    g = rng.normal(size=x.shape) + 1j * rng.normal(size=x.shape)
    gk, gr, ge, gp = ctx.pullback(g)
    assert isinstance(gk, float) and gp.shape == (3, 3)
    lhs = np.real(np.vdot(g, dx))
    rhs = gk * dk + gr @ dr + np.real(np.vdot(ge, de)) + np.sum(gp * dp)
    assert abs(lhs - rhs) <= 1e-10 * abs(lhs)
    np.testing.assert_allclose(gp.sum(axis=0), 0, atol=1e-10 * abs(gp).max())
    state = ctx._state()
    assert len(state) == native.SphereClusterContext._state_spec(lmax, 3)
    back = native.SphereClusterContext._from_state(state)
    np.testing.assert_array_equal(back.pushforward(dk, dr, de, dp), dx)
    np.testing.assert_array_equal(back.pullback(g)[3], gp)
    np.testing.assert_array_equal(back._state(), state)


def test_one_sphere_scalar_tangents():
    _, ctx = native.sphere_cluster(1, K0, RADII[:1], EPS[:1], POS[:1])
    np.testing.assert_array_equal(ctx.pushforward(0.0, 0.1, 0.2j, np.zeros((1, 3))),
                                  ctx.pushforward(0.0, [0.1], [0.2j], np.zeros((1, 3))))


FIRST = "require positive finite k0 and radii, and matching finite permittivities and positions"
SEPARATION = "spherical particles must have finite separation and must not touch or overlap"


@pytest.mark.parametrize("lmax, k0, radii, eps, pos, message", [
    (1, 0.0, [0.1], [2 + 0j], [[0, 0, 0]], FIRST),
    (1, 1.0, [], [], np.zeros((0, 3)), FIRST),
    (1, 1.0, [0.1, 0.1], [2 + 0j, 2 + 0j], [[0, 0, 0]], FIRST),
    (1, 1.0, [-0.1], [2 + 0j], [[0, 0, 0]], FIRST),
    (1, 1.0, [0.1, 0.1], [2 + 0j, 2 + 0j], [[0, 0, 0], [np.nan, 0, 0]], FIRST),
    (1, 1.0, [0.5, 0.5], [2 + 0j, 2 + 0j], [[0, 0, 0], [1.0, 0, 0]], SEPARATION),
    (1, 1.0, [0.1, 0.1], [2 + 0j, 2 + 0j], [[1e308, 0, 0], [-1e308, 0, 0]], SEPARATION),
    (0, 1.0, [0.1], [2 + 0j], [[0, 0, 0]], "require 1 <= lmax <= 128"),
    (0, 0.0, [0.1], [2 + 0j], [[0, 0, 0]], FIRST),
])
def test_invalid_clusters(lmax, k0, radii, eps, pos, message):
    args = (lmax, k0, np.array(radii, float), np.array(eps, complex), np.array(pos, float).reshape(-1, 3))
    for f in (native.sphere_cluster, native.sphere_cluster_factor):
        with pytest.raises(ValueError) as info:
            f(*args)
        assert str(info.value) == message


def test_argument_and_state_errors():
    with pytest.raises(TypeError):
        native.sphere_cluster(1, 1.0, RADII, EPS.real, POS)
    with pytest.raises(ValueError, match=r"positions must have shape \(N, 3\)"):
        native.sphere_cluster(1, 1.0, RADII, EPS, POS[:, :2])
    with pytest.raises(ValueError, match="invalid native derivative state"):
        native.SphereClusterContext._from_state(np.zeros(0, np.uint8))
    with pytest.raises(ValueError, match="invalid native sphere-cluster state"):
        native.SphereClusterContext._state_spec(1, 0)
    _, ctx = native.sphere_cluster(1, K0, RADII[:1], EPS[:1], POS[:1])
    state = ctx._state()
    with pytest.raises(ValueError, match="invalid native sphere-cluster state"):
        native.SphereClusterContext._from_state(state[:-1])
    bad = state.copy()
    bad[16:24] = np.frombuffer(np.float64(-1.0).tobytes(), np.uint8)
    with pytest.raises(ValueError, match="invalid native sphere-cluster state"):
        native.SphereClusterContext._from_state(bad)
    with pytest.raises(ValueError, match="sphere tangents must be finite and match the recorded cluster|tangent must"):
        ctx.pushforward(np.nan, [0.0], [0j], np.zeros((1, 3)))


def test_threads_give_identical_results():
    try:
        native.set_num_threads(1)
        x1, c1 = native.sphere_cluster(3, K0, RADII, EPS, POS)
        g = np.ones_like(x1)
        p1 = c1.pullback(g)
        native.set_num_threads(8)
        x8, c8 = native.sphere_cluster(3, K0, RADII, EPS, POS)
        p8 = c8.pullback(g)
    finally:
        native.set_num_threads(0)
    np.testing.assert_array_equal(x1, x8)
    for a, b in zip(p1, p8):
        np.testing.assert_array_equal(a, b)
