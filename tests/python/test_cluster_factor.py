"""InteractionFactor and IlluminateContext against dense NumPy references."""
import gc
import threading

import numpy as np
import pytest

import quorixfast._native as native

InteractionFactor = native.InteractionFactor
IlluminateContext = native.IlluminateContext


def crandn(rng, *shape):
    return rng.standard_normal(shape) + 1j * rng.standard_normal(shape)


def block_diag(blocks):
    n = sum(b.shape[0] for b in blocks)
    t = np.zeros((n, n), complex)
    o = 0
    for b in blocks:
        t[o:o + len(b), o:o + len(b)] = b
        o += len(b)
    return t


def setup(orders, seed=0, columns=2):
    rng = np.random.default_rng(seed)
    blocks = [0.3 * crandn(rng, k, k) for k in orders]
    n = sum(orders)
    return blocks, 0.4 * crandn(rng, n, n), crandn(rng, n, columns)


def make(blocks, c, dense):
    if dense:
        return InteractionFactor(blocks[0], c)
    return InteractionFactor.from_blocks(blocks, c)


def pair(a, b):
    return np.real(np.vdot(a, b))


CASES = [([4], True), ([4], False), ([2, 3], False)]


@pytest.mark.parametrize("orders,dense", CASES)
def test_solves_match_numpy(orders, dense):
    blocks, c, a = setup(orders)
    t = block_diag(blocks)
    m = np.eye(len(t)) - t @ c
    f = make(blocks, c, dense)
    assert f.dimension == len(t)
    x = f.solve(a)
    assert x.flags.f_contiguous
    np.testing.assert_allclose(x, np.linalg.solve(m, t @ a), rtol=0, atol=1e-13)
    g = crandn(np.random.default_rng(5), len(t), 2)
    expected = t.conj().T @ np.linalg.solve(m.conj().T, g)
    np.testing.assert_allclose(f.pullback_incident(g), expected, rtol=0, atol=1e-13)
    np.testing.assert_allclose(f.pullback_incident(g.tolist()), expected, rtol=0, atol=1e-13)
    xr, ctx = f.record(a)
    assert isinstance(ctx, IlluminateContext) and xr.flags.c_contiguous
    np.testing.assert_array_equal(xr, x)
    pull = ctx.pullback_blocks(g) if not dense else ctx.pullback(g)
    np.testing.assert_allclose(pull[2], f.pullback_incident(g), rtol=0, atol=1e-15)


def test_zero_coupling_and_singular_factor():
    blocks, _, a = setup([2, 3])
    f = InteractionFactor.from_blocks(blocks, np.zeros((5, 5), complex))
    np.testing.assert_allclose(f.solve(a), block_diag(blocks) @ a, rtol=0, atol=1e-15)
    with pytest.raises(ValueError, match="^singular linear system$"):
        InteractionFactor(np.eye(2, dtype=complex), np.array([[0, -1], [-1, 0]], complex))


@pytest.mark.parametrize("orders,dense", CASES)
def test_derivatives(orders, dense):
    blocks, c, a = setup(orders, seed=3)
    rng = np.random.default_rng(4)
    dts = [crandn(rng, *b.shape) for b in blocks]
    dc, da, g = crandn(rng, *c.shape), crandn(rng, *a.shape), crandn(rng, *a.shape)
    x, ctx = make(blocks, c, dense).record(a)
    dx = ctx.pushforward(dts[0], dc, da) if dense else ctx.pushforward_blocks(dts, dc, da)
    h = 1e-6

    def at(s):
        return make([b + s * d for b, d in zip(blocks, dts)], c + s * dc, dense).solve(a + s * da)

    np.testing.assert_allclose((at(h) - at(-h)) / (2 * h), dx, rtol=1e-7, atol=1e-8)
    tb, cb, ab = ctx.pullback(g) if dense else ctx.pullback_blocks(g)
    if dense:
        tb = [tb]
    assert [b.shape for b in tb] == [b.shape for b in blocks]
    rhs = pair(cb, dc) + pair(ab, da) + sum(pair(b, d) for b, d in zip(tb, dts))
    assert pair(g, dx) == pytest.approx(rhs, rel=1e-12)


def test_argument_errors():
    blocks, c, a = setup([2, 3])
    with pytest.raises(TypeError):
        InteractionFactor(blocks[0].real, c[:2, :2])
    with pytest.raises(TypeError):
        InteractionFactor.from_blocks("ab", c)
    with pytest.raises(ValueError, match="^local matrix must be finite, square and nonempty$"):
        InteractionFactor(np.zeros((2, 3), complex), c[:2, :2])
    with pytest.raises(ValueError, match="^local blocks must be finite nonempty square matrices$"):
        InteractionFactor.from_blocks([], c)
    with pytest.raises(ValueError, match="^coupling must be finite$"):
        InteractionFactor.from_blocks(blocks, c * np.inf)
    with pytest.raises(ValueError, match="^invalid cluster coupling matrix$"):
        InteractionFactor.from_blocks(blocks, c[:4, :4])
    f = InteractionFactor.from_blocks(blocks, c)
    with pytest.raises(ValueError, match="^require finite channel-by-illumination columns"):
        f.solve(np.zeros((5, 0), complex))
    with pytest.raises(ValueError, match=r"^cotangent must be finite with shape \(5, 0\)$"):
        f.pullback_incident(np.ones(5))
    bad = a.copy()
    bad[0, 0] = np.nan
    with pytest.raises(ValueError, match="^incident must be finite$"):
        f.record(bad)


def test_context_errors():
    blocks, c, a = setup([2, 3])
    _, block_ctx = InteractionFactor.from_blocks(blocks, c).record(a)
    _, dense_ctx = InteractionFactor(block_diag(blocks), c).record(a)
    t5, a5 = np.zeros((5, 5)), np.zeros((5, 2))
    cases = [
        (lambda: dense_ctx.pushforward_blocks([t5[:2]], t5, a5), "use pushforward for dense-local factors"),
        (lambda: dense_ctx.pullback_blocks(np.zeros(3)), "use pullback for dense-local factors"),
        (lambda: block_ctx.pushforward(t5[:1], t5, a5), "use pushforward_blocks for block-local factors"),
        (lambda: block_ctx.pullback(np.zeros(3)), "use pullback_blocks for block-local factors"),
        (lambda: block_ctx.pushforward_blocks([t5[:2, :2]], t5, a5), "require one tangent per recorded local block"),
        (lambda: block_ctx.pushforward_blocks([t5[:2, :2], t5[:3, :2]], t5, a5),
         r"tangent must be finite with shape \[3, 3\]"),
        (lambda: dense_ctx.pushforward(t5, t5, np.zeros((5, 3))), r"tangent must be finite with shape \[5, 2\]"),
        (lambda: dense_ctx.pullback(np.zeros((5, 3))), r"cotangent must be finite with shape \(5, 2\)"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError, match=f"^{message}$"):
            call()


def test_states():
    blocks, c, a = setup([2], columns=3)
    _, ctx = InteractionFactor(blocks[0], c).record(a)
    s = ctx._state()
    assert s.dtype == np.uint8 and len(s) == 457 == IlluminateContext._state_spec([2], 3)
    assert s[-1] == 0 and list(s[:24]) == [3] + [0] * 7 + [1] + [0] * 7 + [2] + [0] * 7
    assert IlluminateContext._state_spec([2, 3], 3) == 1641
    for sizes, columns in [([], 1), ([0], 1), ([2], 0)]:
        with pytest.raises(ValueError, match="^invalid cluster derivative state$"):
            IlluminateContext._state_spec(sizes, columns)

    # Restored dense context from a one-block factor: answers exactly as the saved one.
    back = IlluminateContext._from_state(s)
    np.testing.assert_array_equal(back._state(), s)
    g = crandn(np.random.default_rng(1), 2, 3)
    for u, v in zip(back.pullback(g), ctx.pullback(g)):
        np.testing.assert_array_equal(u, v)

    blocks, c, a = setup([2, 3])
    _, bctx = InteractionFactor.from_blocks(blocks, c).record(a)
    bs = bctx._state()
    assert len(bs) == IlluminateContext._state_spec([2, 3], 2) and bs[-1] == 1
    dts = [np.ones(b.shape) for b in blocks]
    np.testing.assert_array_equal(IlluminateContext._from_state(bs).pushforward_blocks(dts, c, a),
                                  bctx.pushforward_blocks(dts, c, a))
    flagged = bs.copy()
    flagged[-1] = 0
    cut = np.concatenate([bs[:-2], bs[-1:]])
    two = bs.copy()
    two[-1] = 2
    cases = [(np.zeros(0, np.uint8), "empty cluster derivative state"),
             (two, "invalid cluster derivative state"),
             (flagged, "dense factor requires one local matrix"),
             (cut, "invalid cluster derivative state"),
             (np.zeros(8, np.uint8), "invalid native derivative state")]
    for state, message in cases:
        with pytest.raises(ValueError, match=f"^{message}$"):
            IlluminateContext._from_state(state)
    with pytest.raises(TypeError, match="^The given array is not contiguous or is misaligned.$"):
        IlluminateContext._from_state(np.repeat(bs, 2)[::2])
    # A one-block block-local state restores as a dense context.
    _, one = InteractionFactor.from_blocks(blocks[:1], c[:2, :2]).record(a[:2])
    s1 = one._state()
    s1[-1] = 0
    IlluminateContext._from_state(s1).pullback(np.ones((2, 2)))


def test_context_outlives_factor_and_threads():
    blocks, c, a = setup([2, 3], seed=9)
    f = InteractionFactor.from_blocks(blocks, c)
    contexts = [f.record(a)[1] for _ in range(4)]
    g = np.ones((5, 2))
    expected = contexts[0].pullback_blocks(g)[1]
    del f
    gc.collect()
    results = [None] * 8

    def work(i):
        results[i] = contexts[i % 4].pullback_blocks(g)[1]

    threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results:
        np.testing.assert_array_equal(r, expected)


def test_thread_count_invariance():
    rng = np.random.default_rng(2)
    n = 400
    blocks = [0.1 * crandn(rng, 20, 20) for _ in range(n // 20)]
    c, a = 0.05 * crandn(rng, n, n), crandn(rng, n, 3)
    out = []
    try:
        for threads in (1, 8):
            native.set_num_threads(threads)
            x, ctx = InteractionFactor.from_blocks(blocks, c).record(a)
            out.append((x, ctx.pullback_blocks(a)[1]))
    finally:
        native.set_num_threads(0)
    np.testing.assert_array_equal(out[0][0], out[1][0])
    np.testing.assert_array_equal(out[0][1], out[1][1])
