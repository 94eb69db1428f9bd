"""Dense linear algebra through the Python face: solve, eig, eigvals, svdvals
against NumPy/SciPy, derivatives against central differences and by the
dot-product test, saved states, argument errors and thread independence."""
import pathlib
import threading

import numpy as np
import pytest
import scipy.linalg as sl

import quorixfast._native as native

RNG = np.random.default_rng(7)


def rand(*shape):
    return RNG.uniform(-1, 1, shape) + 1j * RNG.uniform(-1, 1, shape)


def pair(c, d):
    """<c, d> = sum conj(c) d"""
    return np.vdot(np.asarray(c).ravel(), np.asarray(d).ravel())


def scaled(n):
    a = rand(n, n)
    rows = 10.0 ** (8 * ((np.arange(n) % 3) - 1))
    cols = 10.0 ** (-8 * ((np.arange(n) % 2) * 2 - 1))
    return rows[:, None] * a * cols[None, :]


# ---- solve -------------------------------------------------------------------


# Orders below one block of the LU, at and across block edges, and a few blocks with a partial last one.
@pytest.mark.parametrize("a", [rand(1, 1), rand(7, 7), rand(40, 40), rand(64, 64), rand(65, 65), rand(130, 130),
                               scaled(9), scaled(40), scaled(70)],
                         ids=["1", "7", "40", "64", "65", "130", "scaled9", "scaled40", "scaled70"])
def test_solve_matches_numpy_and_adjoint_matches_lu_solve(a):
    n = a.shape[0]
    b = rand(n, 3)
    x, ctx = native.solve(a, b)
    assert x.flags.c_contiguous and x.shape == (n, 3)
    expected = np.linalg.solve(a, b)
    # Backward error: the residual against |A| |X| + |B|.
    assert np.max(np.abs(a @ x - b) / (np.abs(a) @ np.abs(x) + np.abs(b))) < 1e-13
    assert np.max(np.abs(a @ expected - b) / (np.abs(a) @ np.abs(expected) + np.abs(b))) < 1e-13
    if np.linalg.cond(a) < 1e8:
        assert np.allclose(x, expected, rtol=1e-10, atol=0)
    cx = rand(n, 3)
    ca, cb = ctx.pullback(cx)
    assert ca.flags.f_contiguous and cb.flags.f_contiguous
    lu = sl.lu_factor(a)
    reference = sl.lu_solve(lu, cx, trans=2)
    assert np.max(np.abs(a.conj().T @ cb - cx) / (np.abs(a.conj().T) @ np.abs(cb) + np.abs(cx))) < 1e-13
    if np.linalg.cond(a) < 1e8:
        assert np.allclose(cb, reference, rtol=1e-10, atol=0)
    assert np.allclose(ca, -cb @ x.conj().T, rtol=1e-12, atol=1e-300)


def test_solve_derivatives():
    n, m = 5, 2
    a, b = rand(n, n), rand(n, m)
    da, db, cx = rand(n, n), rand(n, m), rand(n, m)
    x, ctx = native.solve(a, b)
    dx = ctx.pushforward(da, db)
    h = 1e-6
    central = (native.solve(a + h * da, b + h * db)[0] - native.solve(a - h * da, b - h * db)[0]) / (2 * h)
    assert np.allclose(dx, central, rtol=1e-7, atol=1e-8)
    ca, cb = ctx.pullback(cx)
    assert abs(pair(cx, dx) - pair(ca, da) - pair(cb, db)) < 1e-12 * abs(pair(cx, dx))
    # Lists and float64 arrays are converted for tangents.
    assert np.allclose(ctx.pushforward(da.real.tolist(), db.real), ctx.pushforward(da.real + 0j, db.real + 0j))


def test_solve_errors():
    a = rand(2, 2)
    with pytest.raises(TypeError):
        native.solve(a, rand(2))
    with pytest.raises(TypeError):
        native.solve(a.real, rand(2, 1))
    with pytest.raises(TypeError):
        native.solve(a.tolist(), rand(2, 1))
    assert native.solve(a, rand(2, 1))[0].shape == (2, 1)
    with pytest.raises(ValueError, match="^singular linear system$"):
        native.solve(np.array([[1, 2], [2, 4]], complex), rand(2, 1))
    bad = a.copy()
    bad[1, 0] = np.nan
    with pytest.raises(ValueError, match="^operator must be finite$"):
        native.solve(bad, rand(2, 1))
    with pytest.raises(ValueError, match="^rhs must be finite$"):
        native.solve(a, np.full((2, 1), np.inf, complex))
    with pytest.raises(ValueError, match="^require a finite nonempty square operator and matching right-hand sides$"):
        native.solve(a, rand(3, 1))
    _, ctx = native.solve(a, rand(2, 1))
    with pytest.raises(ValueError, match=r"^tangent must be finite with shape \[2, 2\]$"):
        ctx.pushforward(rand(2, 3), rand(2, 1))
    with pytest.raises(ValueError, match=r"^cotangent must be finite with shape \(2, 1\)$"):
        ctx.pullback(rand(2, 2))


def test_solve_any_strides_and_threads():
    a = rand(300, 300)
    b = rand(300, 40)
    x, _ = native.solve(np.asfortranarray(a), b[:, ::1])
    x2, _ = native.solve(a[::-1, :][::-1, :], np.ascontiguousarray(b))
    assert np.array_equal(x, x2)
    results = [None] * 4

    def run(i):
        results[i] = native.solve(a, b)[0]

    threads = [threading.Thread(target=run, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results:
        assert np.array_equal(r, x)


def test_identical_results_for_any_thread_budget():
    a, b = rand(600, 600), rand(600, 600)
    outputs = []
    try:
        for threads in (1, 8):
            native.set_num_threads(threads)
            x, ctx = native.solve(a, b)
            outputs.append((x, ctx.pullback(b)[0], native.eigvals(a[:80, :80])[0]))
    finally:
        native.set_num_threads(None)
    for first, second in zip(*outputs):
        assert np.array_equal(first, second)


def test_large_non_finite_arguments_at_any_thread_budget():
    """Arguments of 1 MiB and more are checked in pieces on the pool: an entry
    in a late piece is found, with the same text at 1 and 8 threads."""
    n = 400
    a, b = rand(n, n), rand(n, n)
    bad_a = a.copy()
    bad_a[-1, -2] = np.nan
    bad_b = np.asfortranarray(b)
    bad_b[n - 5, n - 1] = complex(0.0, -np.inf)
    try:
        for threads in (1, 8):
            native.set_num_threads(threads)
            with pytest.raises(ValueError, match="^operator must be finite$"):
                native.solve(bad_a, b)
            with pytest.raises(ValueError, match="^rhs must be finite$"):
                native.solve(a, bad_b)
            with pytest.raises(ValueError, match="^operator must be finite$"):
                native.eigvals(bad_a)
            _, ctx = native.solve(a, b)
            with pytest.raises(ValueError, match=r"^cotangent must be finite with shape \(400, 400\)$"):
                ctx.pullback(bad_b)
            with pytest.raises(ValueError, match=r"^tangent must be finite with shape \[400, 400\]$"):
                ctx.pushforward(bad_a, b)
    finally:
        native.set_num_threads(None)


# ---- eigensystems --------------------------------------------------------------


def pivot(v):
    m2 = v.real ** 2 + v.imag ** 2
    return len(v) - 1 - int(np.argmax(m2[::-1]))


def fix_phase(v):
    p = pivot(v)
    return v * (abs(v[p]) / v[p]) / np.linalg.norm(v)


def test_eig_matches_numpy():
    a = rand(12, 12)
    values, vectors, ctx = native.eig(a)
    assert isinstance(ctx, native.EigContext)
    assert vectors.flags.c_contiguous
    reference = np.linalg.eigvals(a)
    for lam in values:
        assert np.min(np.abs(reference - lam)) < 1e-12
    assert np.max(np.abs(a @ vectors - vectors * values)) < 1e-12
    assert np.allclose(np.linalg.norm(vectors, axis=0), 1, atol=1e-14)
    for j in range(12):
        p = pivot(vectors[:, j])
        assert vectors[p, j].real > 0 and abs(vectors[p, j].imag) < 1e-16
    sorted_values, ctx2 = native.eigvals(a)
    order = np.lexsort((values.imag, values.real))
    assert np.array_equal(sorted_values, values[order])


def test_eig_derivatives():
    n = 6
    a, da = rand(n, n), rand(n, n)
    values, vectors, ctx = native.eig(a)
    dl, dv = ctx.pushforward(da)
    assert dv.flags.f_contiguous
    # Eigenvalue tangents by the left-eigenvector formula w^H dA v / w^H v.
    w_values, left, right = sl.eig(a, left=True, right=True)
    for j, lam in enumerate(values):
        k = int(np.argmin(np.abs(w_values - lam)))
        w, v = left[:, k], right[:, k]
        assert abs(dl[j] - (w.conj() @ da @ v) / (w.conj() @ v)) < 1e-10
    # Eigenvector tangents against differences of NumPy eigenvectors fixed by the same rule.
    h = 1e-6
    plus_vals, plus_vecs = np.linalg.eig(a + h * da)
    minus_vals, minus_vecs = np.linalg.eig(a - h * da)
    for j, lam in enumerate(values):
        kp = int(np.argmin(np.abs(plus_vals - lam)))
        km = int(np.argmin(np.abs(minus_vals - lam)))
        central = (fix_phase(plus_vecs[:, kp]) - fix_phase(minus_vecs[:, km])) / (2 * h)
        assert np.allclose(dv[:, j], central, atol=1e-6)
    # Dot-product tests: Re<cl, dl> + Re<cv, dv> = Re<cA, dA>.
    cl, cv = rand(n), rand(n, n)
    ca = ctx.pullback(cl, cv)
    lhs = (pair(cl, dl) + pair(cv, dv)).real
    assert abs(lhs - pair(ca, da).real) < 1e-10 * abs(lhs)
    _, vctx = native.eigvals(a)
    dls = vctx.pushforward(da)
    cas = vctx.pullback(cl)
    assert abs(pair(cl, dls) - pair(cas, da)) < 1e-10


def test_eig_errors_and_exact_texts():
    with pytest.raises(TypeError):
        native.eig(rand(2, 2).real)
    with pytest.raises(TypeError):
        native.eig(rand(3))
    with pytest.raises(TypeError):
        native.eig([[1j, 0], [0, 1j]])
    with pytest.raises(ValueError, match="^eigensystem requires a finite nonempty square matrix$"):
        native.eig(rand(2, 3))
    bad = rand(2, 2)
    bad[0, 0] = np.nan
    with pytest.raises(ValueError, match="^operator must be finite$"):
        native.eig(bad)
    values, vectors, ctx = native.eig(rand(1, 1))
    assert values.shape == (1,) and vectors.shape == (1, 1)
    assert native.EigContext._state_spec(1) == 97 and ctx._state().shape == (97,)
    _, _, ctx = native.eig(rand(3, 3))
    with pytest.raises(ValueError, match=r"^cotangent must be finite with shape \(3,\)$"):
        ctx.pullback(rand(4), rand(3, 3))
    cv = rand(3, 3)
    cv[1, 1] = np.inf
    with pytest.raises(ValueError, match=r"^cotangent must be finite with shape \(3, 3\)$"):
        ctx.pullback(rand(3), cv)
    with pytest.raises(ValueError, match=r"^tangent must be finite with shape \[3, 3\]$"):
        ctx.pushforward(rand(2, 2))
    eye = np.eye(2, dtype=complex)
    _, _, ectx = native.eig(eye)
    with pytest.raises(ValueError, match="^individual eigenmodes have no pushforward at repeated eigenvalues$"):
        ectx.pushforward(eye)
    _, vctx = native.eigvals(eye)
    assert np.array_equal(vctx.pullback([1, 1]), eye)
    with pytest.raises(ValueError, match="^individual eigenmodes have no pullback at repeated eigenvalues$"):
        vctx.pullback([1, 2])
    _, rctx = native.eigvals(np.array([[0, -1], [1, 0]], complex))
    with pytest.raises(ValueError, match="^ordered eigenvalue derivatives require distinct real parts"):
        rctx.pushforward(eye)


# ---- singular values ---------------------------------------------------------------


@pytest.mark.parametrize("shape", [(7, 4), (4, 7), (5, 5), (1, 3)])
def test_svdvals_matches_scipy_and_derivatives(shape):
    a, da = rand(*shape), rand(*shape)
    values, ctx = native.svdvals(a)
    assert values.dtype == np.float64
    assert np.allclose(values, sl.svdvals(a), rtol=1e-13, atol=0)
    ds = ctx.pushforward(da)
    h = 1e-6
    central = (native.svdvals(a + h * da)[0] - native.svdvals(a - h * da)[0]) / (2 * h)
    assert np.allclose(ds, central, atol=1e-8)
    cs = RNG.uniform(-1, 1, len(values))
    ca = ctx.pullback(cs)
    assert ca.flags.f_contiguous
    assert abs(cs @ ds - pair(ca, da).real) < 1e-12 * np.sum(np.abs(cs))
    # Only the real part of a complex cotangent enters.
    assert np.array_equal(ctx.pullback(cs + 3j * cs), ca)
    with pytest.raises(ValueError, match=r"^cotangent must be finite with shape \(%d,\)$" % len(values)):
        ctx.pullback(cs[:, None])


def test_svdvals_rank_deficient_and_kinds():
    a = rand(4, 2) @ rand(2, 4)
    values, ctx = native.svdvals(a)
    assert np.allclose(values, sl.svdvals(a), atol=1e-14)
    with pytest.raises(ValueError, match="^singular values at zero or below numerical resolution have no pushforward$"):
        ctx.pushforward(a)
    assert ctx.pullback([1.0, 2.0, 0.0, 0.0]).shape == (4, 4)
    with pytest.raises(ValueError, match="^nonzero singular-value weight at zero or below numerical resolution"):
        ctx.pullback([1.0, 2.0, 1.0, 0.0])
    _, ectx = native.svdvals(np.eye(2, dtype=complex))
    with pytest.raises(ValueError, match="^repeated singular values require equal cotangent weights$"):
        ectx.pullback([1.0, 2.0])
    with pytest.raises(ValueError, match="^SVD requires a finite nonempty matrix$"):
        native.svdvals(np.zeros((0, 3), complex))


# ---- saved states ---------------------------------------------------------------------


def test_states_round_trip_and_reject_corruption():
    a = rand(4, 4)
    x, sctx = native.solve(a, rand(4, 2))
    _, _, ectx = native.eig(a)
    _, vctx = native.svdvals(rand(2, 3))
    cases = [(sctx, native.SolveContext), (ectx, native.EigContext), (vctx, native.SvdvalsContext)]
    for ctx, cls in cases:
        state = ctx._state()
        assert state.dtype == np.uint8 and state.ndim == 1
        back = cls._from_state(state)
        assert type(back) is cls
        assert np.array_equal(back._state(), state)
        with pytest.raises(ValueError, match="^invalid native derivative state$"):
            cls._from_state(state[:-1].copy())
        with pytest.raises(ValueError, match="^invalid native derivative state$"):
            cls._from_state(np.zeros(0, np.uint8))
        with pytest.raises(TypeError, match="^The given array is not contiguous or is misaligned.$"):
            cls._from_state(np.repeat(state, 2)[::2])
    restored = native.SolveContext._from_state(sctx._state())
    da, db = rand(4, 4), rand(4, 2)
    assert np.array_equal(restored.pushforward(da, db), sctx.pushforward(da, db))
    as_values = native.EigvalsContext._from_state(ectx._state())
    assert isinstance(as_values, native.EigvalsContext)
    assert np.array_equal(as_values._state(), ectx._state())
    assert native.SolveContext._state_spec(2, 3) == 224
    assert native.SvdvalsContext._state_spec(2, 3) == 192
    for cls, args in [(native.SolveContext, (0, 1)), (native.SvdvalsContext, (3, 0))]:
        with pytest.raises(ValueError, match="^invalid native derivative state$"):
            cls._state_spec(*args)
    with pytest.raises(OverflowError):
        native.EigContext._state_spec(-1)
    with pytest.raises(TypeError):
        native.EigContext()


@pytest.mark.parametrize("name", ["plain", "scaled"])
def test_states_saved_by_an_earlier_build_still_solve(name):
    # Written by an earlier LU (scripts/linalg/solve_state_fixture.py): the
    # stored factor is used as it is, so the solutions agree to rounding.
    data = np.load(pathlib.Path(__file__).resolve().parents[1] / "data" / "solve_states.npz")
    state, x, db = data[f"{name}_state"], data[f"{name}_x"], data[f"{name}_db"]
    ctx = native.SolveContext._from_state(state)
    assert np.array_equal(ctx._state(), state)
    zero = np.zeros((x.shape[0], x.shape[0]), complex)
    assert np.allclose(ctx.pushforward(zero, data[f"{name}_b"]), x, rtol=0, atol=1e-12 * abs(x).max())
    dx = data[f"{name}_dx"]
    assert np.allclose(ctx.pushforward(zero, db), dx, rtol=0, atol=1e-12 * abs(dx).max())
    ca, cb = ctx.pullback(data[f"{name}_cx"])
    expected = data[f"{name}_cb"]
    assert np.allclose(cb, expected, rtol=0, atol=1e-12 * abs(expected).max())
    assert np.allclose(ca, -cb @ x.conj().T, rtol=0, atol=1e-12 * abs(ca).max())


def test_fork_while_other_threads_solve():
    """A child forked while another thread is inside the BLAS kernels can
    still solve (the library's buffer-table lock is not inherited held)."""
    import os
    import time

    a, b = rand(200, 200), rand(200, 50)
    expected = native.solve(a, b)[0]
    stop = threading.Event()

    def busy():
        while not stop.is_set():
            native.solve(a, b)

    worker = threading.Thread(target=busy)
    worker.start()
    try:
        for _ in range(5):
            pid = os.fork()
            if pid == 0:
                ok = np.array_equal(native.solve(a, b)[0], expected)
                os._exit(0 if ok else 1)
            deadline = time.monotonic() + 60
            while True:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    break
                if time.monotonic() > deadline:
                    os.kill(pid, 9)
                    os.waitpid(pid, 0)
                    pytest.fail("forked child hung")
                time.sleep(0.01)
            assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 0
    finally:
        stop.set()
        worker.join()


def test_decompositions_with_worker_threads_alive():
    """The LAPACK kernels read one stride step past strided vectors; with the
    pool's thread stacks mapped next to the arrays that used to fault. Run in
    a child process so that a crash fails the test instead of the run."""
    import os
    import subprocess
    import sys

    code = (
        "import numpy as np, quorixfast._native as q\n"
        "r = np.random.default_rng(0)\n"
        "for m, n in [(300, 500), (500, 300), (300, 300), (500, 500), (200, 700)]:\n"
        "    a = r.uniform(-1, 1, (m, n)) + 1j * r.uniform(-1, 1, (m, n))\n"
        "    q.svdvals(a)\n"
        "    if m == n: q.eig(a)\n"
        "print('ok')\n"
    )
    env = dict(os.environ, QUORIXFAST_NUM_THREADS="8")
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0 and done.stdout.strip() == "ok", done.stderr
