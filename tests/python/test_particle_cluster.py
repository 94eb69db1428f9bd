import numpy as np
import pytest

from quorixfast import _native as native

K0 = 2.0
RADII = np.array([0.3, 0.25, 0.2])
EPS = np.array([4 + 0.1j, 2.5 + 0.0j, 6 + 0.5j])
POS = np.array([[0.0, 0.0, 0.0], [0.7, 0.1, -0.2], [0.1, -0.3, 0.8]])


def sw_modes(lmax, n):
    return [(i, l, m, p) for i in range(n) for l in range(1, lmax + 1) for m in range(-l, l + 1) for p in (1, 0)]


def sphere_t(lmax, i):
    return native.sphere(lmax, K0, RADII[i:i + 1], np.array([EPS[i], 1]), np.array([1, 1 + 0j]),
                         np.array([0, 0j]))[0]


def spheres_as_particles(lmax, pos=POS):
    local = [np.ascontiguousarray(sphere_t(lmax, i)) for i in range(3)]
    return native.particle_cluster(local, sw_modes(lmax, 3), [tuple(p) for p in pos], (K0, K0), True)


def cyl_modes(kzs, mmax, n):
    return [(i, kz, m, p) for i in range(n) for kz in kzs for m in range(-mmax, mmax + 1) for p in (1, 0)]


def cylinder_cluster(pos):
    rng = np.random.default_rng(3)
    modes = cyl_modes([0.5], 1, len(pos))
    local = [0.2 * (rng.normal(size=(6, 6)) + 1j * rng.normal(size=(6, 6))) for _ in pos]
    return native.cylindrical_particle_cluster(local, modes, [tuple(p) for p in pos], (K0, K0), True)


def test_particle_cluster_of_spheres_equals_sphere_cluster():
    x, _ = native.sphere_cluster(2, K0, RADII, EPS, POS)
    y, ctx = spheres_as_particles(2)
    assert y.flags.c_contiguous
    np.testing.assert_allclose(y, x, atol=1e-14)


def test_interaction_against_numpy_and_derivatives():
    rng = np.random.default_rng(5)
    n = 5
    t = 0.3 * (rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n)))
    c = 0.3 * (rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n)))
    x, ctx = native.interaction(t, c)
    np.testing.assert_allclose(x, np.linalg.solve(np.eye(n) - t @ c, t), atol=1e-13)
    dt = rng.normal(size=(n, n)) + 0j
    dc = rng.normal(size=(n, n)) + 1j
    h = 1e-6
    fd = (native.interaction(t + h * dt, c + h * dc)[0] - native.interaction(t - h * dt, c - h * dc)[0]) / (2 * h)
    dx = ctx.pushforward(dt, dc)
    np.testing.assert_allclose(dx, fd, atol=1e-8)
    g = rng.normal(size=(n, n)) + 1j * rng.normal(size=(n, n))
    tb, cb = ctx.pullback(g)
    assert abs(np.real(np.vdot(g, dx)) - np.real(np.vdot(tb, dt) + np.vdot(cb, dc))) < 1e-10
    state = ctx._state()
    assert len(state) == native.InteractionContext._state_spec(n)
    np.testing.assert_array_equal(native.InteractionContext._from_state(state).pushforward(dt, dc), dx)
    _, zero = native.interaction(t, np.zeros((n, n), complex))
    np.testing.assert_array_equal(zero.pushforward(dt, np.zeros((n, n))), dt)


@pytest.mark.parametrize("kind", ["spherical", "cylindrical"])
def test_particle_derivatives_and_states(kind):
    rng = np.random.default_rng(11)
    if kind == "spherical":
        pos = POS
        build = lambda local, p, ks: native.particle_cluster(local, sw_modes(1, 3), [tuple(q) for q in p], ks, True)
        local = [np.ascontiguousarray(sphere_t(1, i)) for i in range(3)]
    else:
        pos = np.array([[0.0, 0.0, 0.0], [0.9, 0.2, 0.3], [-0.3, 0.8, -1.0]])
        modes = cyl_modes([0.5], 1, 3)
        build = lambda local, p, ks: native.cylindrical_particle_cluster(local, modes, [tuple(q) for q in p], ks,
                                                                         True)
        local = [0.2 * (rng.normal(size=(6, 6)) + 1j * rng.normal(size=(6, 6))) for _ in range(3)]
    # Off the real axis: the cylindrical radial wavenumber has a branch cut there.
    ks = np.array([K0 + 0.05j, 1.3 * K0 + 0.05j])
    x, ctx = build(local, pos, ks)
    dt = [rng.normal(size=b.shape) + 1j * rng.normal(size=b.shape) for b in local]
    dp = rng.normal(size=(3, 3))
    dk = np.array([0.2 + 0.1j, -0.3])
    h = 1e-6
    plus = build([b + h * d for b, d in zip(local, dt)], pos + h * dp, ks + h * dk)[0]
    minus = build([b - h * d for b, d in zip(local, dt)], pos - h * dp, ks - h * dk)[0]
    dx = ctx.pushforward(dt, dp, dk)
    np.testing.assert_allclose(dx, (plus - minus) / (2 * h), atol=1e-7 * abs(dx).max())
    g = rng.normal(size=x.shape) + 1j * rng.normal(size=x.shape)
    tb, pb, kb = ctx.pullback(g)
    assert len(tb) == 3 and pb.shape == (3, 3) and pb.dtype == float and kb.shape == (2,)
    rhs = sum(np.real(np.vdot(a, b)) for a, b in zip(tb, dt)) + np.sum(pb * dp) + np.real(np.vdot(kb, dk))
    assert abs(np.real(np.vdot(g, dx)) - rhs) <= 1e-10 * abs(rhs)
    np.testing.assert_allclose(pb.sum(axis=0), 0, atol=1e-10 * abs(pb).max())
    state = ctx._state()
    orders = [b.shape[0] for b in local]
    assert len(state) == native.ParticleClusterContext._state_spec(orders, kind == "cylindrical")
    back = native.ParticleClusterContext._from_state(state)
    np.testing.assert_array_equal(back.pushforward(dt, dp, dk), dx)
    np.testing.assert_array_equal(back._state(), state)
    with pytest.raises(ValueError, match="invalid native particle-cluster state"):
        native.ParticleClusterContext._from_state(np.concatenate([state, [0]]).astype(np.uint8))
    bad = state.copy()
    bad[0] = 2
    with pytest.raises(ValueError, match="invalid native particle-cluster state"):
        native.ParticleClusterContext._from_state(bad)
    with pytest.raises(ValueError, match="invalid native derivative state"):
        native.ParticleClusterContext._from_state(state[:16])
    with pytest.raises(ValueError, match="require one tangent per recorded local block"):
        ctx.pushforward(dt[:2], dp, dk)
    with pytest.raises(ValueError, match=r"tangent must be finite with shape \[3, 3\]"):
        ctx.pushforward(dt, dp[:, :2], dk)


def test_crafted_state_with_mismatched_positions_is_refused():
    # Two particles of 6 modes against an expansion section of one position
    # holding all 12 modes: both sections are valid on their own.
    local = [np.ascontiguousarray(sphere_t(1, i)) for i in range(2)]
    _, two = native.particle_cluster(local, sw_modes(1, 2), [tuple(p) for p in POS[:2]], (K0, K0), True)
    one_modes = [(0, l, m, p) for l in (1,) for m in (-1, 0, 1) for p in (1, 0)] * 2
    _, e_ctx = native.expansion(one_modes, one_modes, [(0.0, 0.0, 0.0)], [(0.0, 0.0, 0.0)], (K0, K0), True, True)
    e_state = e_ctx._state()[1:]  # without the context's kind byte
    s = two._state()
    old_e = int.from_bytes(bytes(s[1:9]), "little")
    tail = s[17 + old_e:]
    crafted = np.concatenate([s[:1], np.frombuffer(np.uint64(len(e_state)).tobytes(), np.uint8), s[9:17], e_state,
                              tail]).astype(np.uint8)
    with pytest.raises(ValueError, match="invalid native particle-cluster state"):
        native.ParticleClusterContext._from_state(crafted)


def test_shift_swap_and_cylinders():
    x, _ = spheres_as_particles(1)
    moved, _ = spheres_as_particles(1, POS + 0.5)
    np.testing.assert_allclose(moved, x, atol=1e-12)
    pos = np.array([[0.0, 0.0, 0.0], [0.9, 0.2, 0.3]])
    c, _ = cylinder_cluster(pos)
    np.testing.assert_allclose(cylinder_cluster(pos + [1.0, -2.0, 0.5])[0], c, atol=1e-12)


@pytest.mark.parametrize("local_rows, modes, positions, message", [
    ([6, 6, 6], sw_modes(1, 2), POS[:2], "one local matrix and mode block required per position"),
    ([6, 5], sw_modes(1, 2), POS[:2], "one local matrix and mode block required per position"),
    ([6, 6], [(i % 2, 1, m, p) for m in (-1, 0, 1) for p in (1, 0) for i in (0, 1)], POS[:2],
     "particle modes must be grouped at distinct positions"),
    ([6, 6], sw_modes(1, 2), [[0.0, 0, 0], [-0.0, 0, 0]], "particle modes must be grouped at distinct positions"),
])
def test_particle_errors(local_rows, modes, positions, message):
    local = [np.eye(r, dtype=complex) * 0.01 for r in local_rows]
    with pytest.raises(ValueError) as info:
        native.particle_cluster(local, modes, [tuple(p) for p in positions], (K0, K0), True)
    assert str(info.value) == message


def test_cylinder_and_interaction_errors():
    modes = cyl_modes([0.5], 1, 2)
    local = [np.eye(6, dtype=complex) * 0.01] * 2
    with pytest.raises(ValueError, match="cylinders require distinct transverse positions"):
        native.cylindrical_particle_cluster(local, modes, [(0, 0, 0), (0, 0, 1)], (K0, K0), True)
    with pytest.raises(TypeError):
        native.interaction(np.eye(2), np.zeros((2, 2), complex))
    with pytest.raises(ValueError, match="coupling must be finite"):
        native.interaction(np.eye(2, dtype=complex), np.full((2, 2), np.nan, complex))
    with pytest.raises(ValueError, match="invalid cluster coupling matrix"):
        native.interaction(np.eye(2, dtype=complex), np.zeros((3, 3), complex))
    with pytest.raises(ValueError, match="invalid cluster derivative state"):
        native.InteractionContext._state_spec(0)
    with pytest.raises(ValueError, match="invalid cluster derivative state"):
        native.ParticleClusterContext._state_spec([], False)
