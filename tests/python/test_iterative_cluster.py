import re
import threading

import numpy as np
import pytest

from quorixfast import _native as native

LMAX = 2
K0 = 2.0
RADII = np.array([0.3, 0.25, 0.2])
EPS = np.array([4 + 0.1j, 2.5 + 0.0j, 6 + 0.5j])
POS = np.array([[0.0, 0.0, 0.0], [0.7, 0.1, -0.2], [0.1, -0.3, 0.8]])
D = 3 * 2 * LMAX * (LMAX + 2)
OPTIONS_MESSAGE = "GMRES needs finite nonnegative tolerances, a positive tolerance, restart and iteration limit"
INCIDENT_MESSAGE = "incident coefficients must be finite, with one row per local multipole and at least one column"


def crandn(rng, *shape):
    return rng.normal(size=shape) + 1j * rng.normal(size=shape)


def sci(x):
    """Shortest round-trip exponent form, as "1.5e-7" or "3e0"."""
    return np.format_float_scientific(x, unique=True, trim="-", exp_digits=1).replace("e+", "e")


def local_matrix(radii=RADII, eps=EPS):
    """T from the one-sphere clusters, whose interacting matrix is the sphere's T-matrix."""
    blocks = [native.sphere_cluster(LMAX, K0, radii[i:i + 1], eps[i:i + 1], np.zeros((1, 3)))[0]
              for i in range(len(radii))]
    e = blocks[0].shape[0]
    t = np.zeros((len(blocks) * e,) * 2, complex)
    for i, b in enumerate(blocks):
        t[i * e:(i + 1) * e, i * e:(i + 1) * e] = b
    return t


@pytest.fixture(scope="module")
def cluster():
    return native.IterativeSphereCluster(LMAX, K0, RADII, EPS, POS)


@pytest.fixture(scope="module")
def recorded(cluster):
    rng = np.random.default_rng(3)
    a = crandn(rng, D, 3)
    x, ctx, rec = cluster.record(a, rtol=1e-12)
    return a, x, ctx, rec


def test_solve_agrees_with_the_direct_cluster_and_reports_each_column(cluster):
    assert cluster.dimension == D
    rng = np.random.default_rng(1)
    a = crandn(rng, D, 4)
    a[:, 2] = 0
    x, rec = cluster.solve(a, rtol=1e-12)
    assert x.flags.f_contiguous and x.shape == (D, 4) and x.dtype == np.complex128
    xd, _ = native.sphere_cluster(LMAX, K0, RADII, EPS, POS)
    ref = xd @ a
    np.testing.assert_allclose(x, ref, atol=1e-9 * abs(ref).max())
    np.testing.assert_allclose(native.sphere_cluster_factor(LMAX, K0, RADII, EPS, POS).solve(a), x,
                               atol=1e-9 * abs(ref).max())
    assert rec[2] == (0, 0.0, 0.0) and not x[:, 2].any()
    ta = local_matrix() @ a
    assert len(rec) == 4
    for c in (0, 1, 3):
        iterations, residual, rhs_norm = rec[c]
        assert type(iterations) is int and iterations >= 1
        assert rhs_norm == pytest.approx(np.linalg.norm(ta[:, c]), rel=1e-13)
        assert residual <= 1e-12 * rhs_norm


def test_batches_of_eight_agree_with_single_column_solves(cluster):
    a = crandn(np.random.default_rng(2), D, 9)
    x, rec = cluster.solve(a)
    for c in range(9):
        xc, rc = cluster.solve(a[:, c:c + 1])
        np.testing.assert_allclose(x[:, c], xc[:, 0], atol=1e-13 * abs(xc).max())
        assert rec[c][0] == rc[0][0] and rec[c][2] == rc[0][2]


def test_one_sphere_converges_in_one_step():
    one = native.IterativeSphereCluster(LMAX, K0, RADII[:1], EPS[:1], POS[:1])
    a = crandn(np.random.default_rng(4), one.dimension, 2)
    x, rec = one.solve(a)
    np.testing.assert_allclose(x, local_matrix(RADII[:1], EPS[:1]) @ a, rtol=1e-13, atol=1e-15)
    assert [r[0] for r in rec] == [1, 1]


def test_options_are_keyword_only_with_their_defaults(cluster):
    a = crandn(np.random.default_rng(5), D, 2)
    x, rec = cluster.solve(a)
    y, rec2 = cluster.solve(a, rtol=1e-10, atol=0.0, restart=30, max_iterations=300)
    assert np.array_equal(x, y) and rec == rec2
    with pytest.raises(TypeError):
        cluster.solve(a, 1e-8)
    # restart beyond the dimension is capped there; rtol 0 with atol > 0 and rtol -0 are accepted
    big, rec_big = cluster.solve(a, restart=10 * D)
    capped, rec_capped = cluster.solve(a, restart=D)
    assert np.array_equal(big, capped) and rec_big == rec_capped
    _, rec = cluster.solve(a, rtol=0.0, atol=1e-6)
    assert all(r[1] <= 1e-6 for r in rec)
    cluster.solve(a, rtol=-0.0, atol=1e-6)


@pytest.mark.parametrize("options", [
    dict(rtol=0.0), dict(rtol=-1e-3), dict(atol=-1.0), dict(rtol=float("nan")), dict(atol=float("inf")),
    dict(restart=0), dict(max_iterations=0),
])
def test_invalid_options(cluster, options):
    a = np.ones((D, 1), complex)
    a[0, 0] = np.nan  # the options are checked before the incident, inside the core
    with pytest.raises(ValueError, match="^incident must be finite$"):
        cluster.solve(a, **options)
    with pytest.raises(ValueError, match=f"^{OPTIONS_MESSAGE}$"):
        cluster.solve(np.zeros((D - 1, 1), complex), **options)


@pytest.mark.parametrize("incident, error, message", [
    (np.zeros((D, 0), complex), ValueError, INCIDENT_MESSAGE),
    (np.zeros((D - 1, 1), complex), ValueError, INCIDENT_MESSAGE),
    (np.zeros((D + 1, 2), complex), ValueError, INCIDENT_MESSAGE),
    (np.full((D, 1), np.nan, complex), ValueError, "incident must be finite"),
    (np.zeros((D, 1)), TypeError, None),
    ([[0j]] * D, TypeError, None),
    (np.zeros(D, complex), TypeError, None),
])
def test_invalid_incident(cluster, incident, error, message):
    for method in (cluster.solve, cluster.record):
        with pytest.raises(error) as info:
            method(incident)
        if message is not None:
            assert str(info.value) == message
        else:
            assert "incident" in " ".join(getattr(info.value, "__notes__", [])) + str(info.value)


def test_not_converged_message(cluster):
    a = crandn(np.random.default_rng(6), D, 1)
    _, [(_, _, rhs_norm)] = cluster.solve(a)
    with pytest.raises(ValueError) as info:
        cluster.solve(a, max_iterations=1)
    match = re.fullmatch(r"GMRES did not converge after 1 iterations: residual (\S+), tolerance (\S+)",
                         str(info.value))
    assert match, str(info.value)
    assert match[2] == sci(1e-10 * rhs_norm)
    assert match[1] == sci(float(match[1]))


@pytest.mark.parametrize("args, message", [
    ((0, K0, RADII, EPS, POS), "require 1 <= lmax <= 128"),
    ((129, K0, RADII, EPS, POS), "require 1 <= lmax <= 128"),
    ((LMAX, K0, np.array([0.3, 0.45, 0.2]), EPS, POS),
     "spherical particles must have finite separation and must not touch or overlap"),
    ((LMAX, -1.0, RADII, EPS, POS),
     "require positive finite k0 and radii, and matching finite permittivities and positions"),
    ((LMAX, K0, RADII, EPS[:2], POS),
     "require positive finite k0 and radii, and matching finite permittivities and positions"),
    ((LMAX, K0, RADII, EPS, POS[:, :2]), "positions must have shape (N, 3)"),
])
def test_invalid_clusters(args, message):
    with pytest.raises(ValueError) as info:
        native.IterativeSphereCluster(*args)
    assert str(info.value) == message


def test_constructor_arguments_are_taken_as_they_are():
    with pytest.raises(TypeError):
        native.IterativeSphereCluster(LMAX, K0, list(RADII), EPS, POS)
    with pytest.raises(TypeError):
        native.IterativeSphereCluster(LMAX, K0, RADII, EPS.real, POS)
    c = native.IterativeSphereCluster(lmax=LMAX, k0=K0, radii=RADII, epsilon=EPS, positions=POS)
    assert c.dimension == D


def test_pushforward_against_the_direct_cluster(recorded):
    a, x, ctx, _ = recorded
    rng = np.random.default_rng(8)
    dk, dr, de, dp, da = 0.3, rng.normal(size=3), crandn(rng, 3), rng.normal(size=(3, 3)), crandn(rng, D, 3)
    dx, rec = ctx.pushforward(dk, dr, de, dp, da)
    xd, dctx = native.sphere_cluster(LMAX, K0, RADII, EPS, POS)
    ref = dctx.pushforward(dk, dr, de, dp) @ a + xd @ da
    np.testing.assert_allclose(dx, ref, atol=1e-8 * abs(ref).max())
    assert len(rec) == 3 and all(r[0] >= 1 and r[1] <= 1e-12 * r[2] for r in rec)
    # list and float64 data are accepted for the incident tangent
    same, _ = ctx.pushforward(dk, dr, de, dp, da.real.tolist())
    again, _ = ctx.pushforward(dk, dr, de, dp, da.real.copy())
    assert np.array_equal(same, again)


def test_pullback_against_the_direct_cluster_and_the_dot_product(recorded):
    a, x, ctx, _ = recorded
    rng = np.random.default_rng(9)
    g = crandn(rng, D, 3)
    out = ctx.pullback(g)
    assert len(out) == 6 and type(out[0]) is float
    gk, gr, ge, gp, ga, rec = out
    assert gr.shape == (3,) and ge.dtype == np.complex128 and gp.shape == (3, 3) and ga.shape == (D, 3)
    assert len(rec) == 3 and all(r[1] <= 1e-12 * r[2] for r in rec)
    xd, dctx = native.sphere_cluster(LMAX, K0, RADII, EPS, POS)
    rk, rr, re_, rp = dctx.pullback(g @ a.conj().T)
    np.testing.assert_allclose(gk, rk, rtol=1e-8)
    np.testing.assert_allclose(gr, rr, rtol=1e-8)
    np.testing.assert_allclose(ge, re_, rtol=1e-8)
    np.testing.assert_allclose(gp, rp, atol=1e-8 * abs(rp).max())
    np.testing.assert_allclose(ga, xd.conj().T @ g, atol=1e-9 * abs(ga).max())
    np.testing.assert_allclose(gp.sum(axis=0), 0, atol=1e-9 * abs(gp).max())
    dk, dr, de, dp, da = -0.7, rng.normal(size=3), crandn(rng, 3), rng.normal(size=(3, 3)), crandn(rng, D, 3)
    dx, _ = ctx.pushforward(dk, dr, de, dp, da)
    lhs = np.real(np.vdot(g, dx))
    rhs = gk * dk + gr @ dr + np.real(np.vdot(ge, de)) + np.sum(gp * dp) + np.real(np.vdot(ga, da))
    assert lhs == pytest.approx(rhs, rel=1e-9)


def test_zero_tangents_and_cotangents(recorded):
    _, _, ctx, _ = recorded
    dx, rec = ctx.pushforward(0.0, np.zeros(3), np.zeros(3), np.zeros((3, 3)), np.zeros((D, 3)))
    assert not dx.any() and rec == [(0, 0.0, 0.0)] * 3
    gk, gr, ge, gp, ga, rec = ctx.pullback(np.zeros((D, 3)))
    assert gk == 0 and not (gr.any() or ge.any() or gp.any() or ga.any()) and rec == [(0, 0.0, 0.0)] * 3


def test_one_sphere_derivatives():
    one = native.IterativeSphereCluster(LMAX, K0, RADII[:1], EPS[:1], POS[:1])
    a = crandn(np.random.default_rng(10), one.dimension, 1)
    _, ctx, _ = one.record(a)
    g = crandn(np.random.default_rng(11), one.dimension, 1)
    gk, gr, ge, gp, ga, _ = ctx.pullback(g)
    assert not gp.any() and gk != 0
    dx, _ = ctx.pushforward(0.2, 0.1, 0.3 - 0.1j, np.zeros((1, 3)), np.zeros((one.dimension, 1)))
    assert np.real(np.vdot(g, dx)) == pytest.approx(0.2 * gk + 0.1 * gr[0] + np.real(np.conj(ge[0]) * (0.3 - 0.1j)),
                                                    rel=1e-10)


@pytest.mark.parametrize("change, message", [
    (dict(k0=float("inf")), "k0 tangent must be finite"),
    (dict(radii=np.array([1j, 0, 0])), "tangent of a real input must be real"),
    (dict(radii=np.zeros(2)), "tangent must be finite with shape [3]"),
    (dict(epsilon=np.array([np.nan, 0, 0])), "tangent must be finite with shape [3]"),
    (dict(positions=np.array([[np.nan, 0, 0], [0, 0, 0], [0, 0, 0]])), "tangent must be finite with shape [3, 3]"),
    (dict(incident=np.zeros((D, 4))), f"tangent must be finite with shape [{D}, 3]"),
])
def test_invalid_tangents(recorded, change, message):
    _, _, ctx, _ = recorded
    args = dict(k0=0.0, radii=np.zeros(3), epsilon=np.zeros(3), positions=np.zeros((3, 3)), incident=np.zeros((D, 3)))
    args.update(change)
    with pytest.raises(ValueError) as info:
        ctx.pushforward(**args)
    assert str(info.value) == message


@pytest.mark.parametrize("cotangent", [np.zeros((D, 2)), np.full((D, 3), np.inf)])
def test_invalid_cotangents(recorded, cotangent):
    with pytest.raises(ValueError) as info:
        recorded[2].pullback(cotangent)
    assert str(info.value) == f"cotangent must be finite with shape ({D}, 3)"


def test_derivative_solves_use_a_relative_tolerance(cluster):
    a = crandn(np.random.default_rng(12), D, 2)
    _, ctx, rec = cluster.record(a, rtol=0.0, atol=1e-3)
    assert all(r[1] <= 1e-3 for r in rec)
    *_, adjoint = ctx.pullback(crandn(np.random.default_rng(13), D, 2))
    assert all(r[1] <= 1e-10 * r[2] and r[1] > 0 for r in adjoint)


def test_recorded_coefficients_are_a_copy(cluster):
    a = crandn(np.random.default_rng(14), D, 1)
    x, ctx, rec = cluster.record(a)
    y, rec2 = cluster.solve(a)
    assert np.array_equal(x, y) and rec == rec2 and x.flags.c_contiguous
    g = crandn(np.random.default_rng(15), D, 1)
    before = ctx.pullback(g)
    x[:] = 0
    a[:] = 0
    after = ctx.pullback(g)
    assert all(np.array_equal(b, c) for b, c in zip(before, after))


def test_state_sizes():
    assert native.IterativeContext._state_spec(1, 1, 1) == 1544
    assert native.IterativeContext._state_spec(LMAX, 3, 3) == 64 + 3 * (32 + 1232 * LMAX) + 32 * D * 3 + 72
    for args in [(0, 1, 1), (129, 1, 1), (1, 0, 1), (1, 1, 0), (128, 2**40, 2**20)]:
        with pytest.raises(ValueError, match="^invalid native derivative state$"):
            native.IterativeContext._state_spec(*args)


def test_state_round_trip(recorded):
    _, _, ctx, _ = recorded
    state = ctx._state()
    assert state.dtype == np.uint8 and len(state) == native.IterativeContext._state_spec(LMAX, 3, 3)
    again = native.IterativeContext._from_state(state)
    assert np.array_equal(again._state(), state)
    rng = np.random.default_rng(16)
    tangents = (0.3, rng.normal(size=3), crandn(rng, 3), rng.normal(size=(3, 3)), crandn(rng, D, 3))
    g = crandn(rng, D, 3)
    assert all(np.array_equal(p, q) for p, q in zip(ctx.pushforward(*tangents)[0], again.pushforward(*tangents)[0]))
    for p, q in zip(ctx.pullback(g), again.pullback(g)):
        assert np.array_equal(p, q) if isinstance(p, np.ndarray) else p == q
    # a view into a larger buffer is read as it stands
    padded = np.concatenate([np.zeros(8, np.uint8), state])
    assert np.array_equal(native.IterativeContext._from_state(padded[8:])._state(), state)


def test_corrupted_states(recorded):
    state = recorded[2]._state()
    invalid = "invalid native derivative state"
    negative_rtol = state.copy()
    negative_rtol[32:40] = np.frombuffer(np.float64(-1e-8).tobytes(), np.uint8)
    zero_restart = state.copy()
    zero_restart[48:56] = 0
    mie_start = 64 + 3 * 8 + 3 * 24
    two_boundaries = state.copy()
    two_boundaries[mie_start:mie_start + 8] = np.frombuffer(np.uint64(2).tobytes(), np.uint8)
    no_boundary = state.copy()
    no_boundary[mie_start:mie_start + 8] = 0
    big_lmax = state.copy()
    big_lmax[0:8] = np.frombuffer(np.uint64(2**32).tobytes(), np.uint8)
    cases = [
        (np.zeros(0, np.uint8), invalid), (state[:-1], invalid), (np.append(state, np.uint8(0)), invalid),
        (state[:7], invalid), (state[:20], invalid), (big_lmax, invalid),
        (negative_rtol, OPTIONS_MESSAGE), (zero_restart, OPTIONS_MESSAGE),
        (two_boundaries, "invalid Mie derivative state"), (no_boundary, "invalid Mie derivative state"),
    ]
    for bad, message in cases:
        with pytest.raises(ValueError) as info:
            native.IterativeContext._from_state(bad)
        assert str(info.value) == message
    with pytest.raises(TypeError):
        native.IterativeContext._from_state(state[::2])
    with pytest.raises(TypeError):
        native.IterativeContext._from_state(state.astype(np.int8))
    with pytest.raises(TypeError):
        native.IterativeContext()


def test_threads_give_identical_results(recorded):
    a, _, ctx, _ = recorded
    rng = np.random.default_rng(17)
    tangents = (0.3, rng.normal(size=3), crandn(rng, 3), rng.normal(size=(3, 3)), crandn(rng, D, 3))
    g = crandn(rng, D, 3)
    results = []
    try:
        for threads in (1, 8):
            native.set_num_threads(threads)
            c = native.IterativeSphereCluster(LMAX, K0, RADII, EPS, POS)
            x, rec = c.solve(a)
            results.append((x, rec, ctx.pushforward(*tangents), ctx.pullback(g)))
    finally:
        native.set_num_threads(0)
    (x1, r1, p1, b1), (x8, r8, p8, b8) = results
    assert np.array_equal(x1, x8) and r1 == r8
    assert np.array_equal(p1[0], p8[0]) and p1[1] == p8[1]
    for p, q in zip(b1, b8):
        assert np.array_equal(p, q) if isinstance(p, np.ndarray) else p == q


def test_python_threads_share_one_cluster(cluster):
    a = crandn(np.random.default_rng(18), D, 2)
    expected, _ = cluster.solve(a)
    outs = [None] * 6

    def work(i):
        outs[i] = cluster.record(a)[1].pullback(a)[4] if i % 2 else cluster.solve(a)[0]

    threads = [threading.Thread(target=work, args=(i,)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i in range(0, 6, 2):
        assert np.array_equal(outs[i], expected)
    for i in range(3, 6, 2):
        assert np.array_equal(outs[i], outs[1])


def test_chain_against_the_direct_cluster_on_any_thread_count():
    n, lmax = 7, 3
    pos = np.zeros((n, 3))
    pos[:, 0] = 0.25 * np.arange(n)
    pos[:, 2] = 0.05 * np.arange(n) ** 2
    radii, eps = np.full(n, 0.1), np.full(n, 4 + 0.1j)
    a = crandn(np.random.default_rng(19), n * 2 * lmax * (lmax + 2), 2)
    xd, _ = native.sphere_cluster(lmax, 2 * np.pi, radii, eps, pos)
    out = []
    try:
        for threads in (1, 3, 8):
            native.set_num_threads(threads)
            x, ctx, rec = native.IterativeSphereCluster(lmax, 2 * np.pi, radii, eps, pos).record(a, rtol=1e-12)
            out.append((x, rec, ctx.pullback(a)))
    finally:
        native.set_num_threads(0)
    np.testing.assert_allclose(out[0][0], xd @ a, atol=1e-9 * abs(xd @ a).max())
    for x, rec, back in out[1:]:
        assert np.array_equal(x, out[0][0]) and rec == out[0][1]
        for p, q in zip(back, out[0][2]):
            assert np.array_equal(p, q) if isinstance(p, np.ndarray) else p == q
