"""Helicity metrics of T-matrices: cd, db and chi against NumPy written from
their definitions, on sphere T-matrices, derivatives and the context's state."""
import numpy as np
import pytest

import quorixfast._native as native
from record_checks import expect_error

VALIDATION = "require a finite square helicity matrix, matching polarizations and positive real wavenumbers"


def labelled(seed, n=6):
    rng = np.random.default_rng(seed)
    t = 0.3 * (rng.standard_normal((n, n)) + 1j * rng.standard_normal((n, n)))
    t[np.diag_indices(n)] -= 1.0  # absorbing self-terms
    labels = rng.permutation(np.arange(n) % 2)
    return t, labels


def reference(t, labels, ks, kind):
    p = np.asarray(labels)
    if kind == "cd":
        w = 1.0 / np.asarray(ks, float)[p] ** 2
        a = w * t.diagonal().real + (w[:, None] * np.abs(t) ** 2).sum(axis=0)
        alpha = [-a[p == 0].sum(), -a[p == 1].sum()]
        return (alpha[1] - alpha[0]) / (alpha[0] + alpha[1])
    total = (np.abs(t) ** 2).sum()
    if kind == "db":
        return (np.abs(t[p[:, None] != p[None, :]]) ** 2).sum() / total
    g0, g1 = np.flatnonzero(p == 0), np.flatnonzero(p == 1)
    s = lambda r, c: np.linalg.svd(t[np.ix_(r, c)], compute_uv=False)  # noqa: E731
    contrast = ((s(g1, g1) - s(g0, g0)) ** 2).sum() + ((s(g1, g0) - s(g0, g1)) ** 2).sum()
    return np.sqrt(contrast / total)


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("kind", ["cd", "db", "chi"])
def test_against_definitions(seed, kind):
    t, labels = labelled(seed)
    ks = (1.3, 0.8)
    value, ctx = native.tmatrix_metric(t, labels.tolist(), ks, kind)
    assert isinstance(value, float) and isinstance(ctx, native.TMatrixMetricContext)
    assert value == pytest.approx(reference(t, labels, ks, kind), rel=1e-13, abs=1e-15)
    assert native.tmatrix_metric(t, bytes(labels.tolist()), ks, kind)[0] == value


@pytest.mark.parametrize("kind", ["cd", "db", "chi"])
def test_gradients_against_central_differences(kind):
    t, labels = labelled(7)
    ks = np.array([1.3, 0.8])
    rng = np.random.default_rng(8)
    dt = rng.standard_normal(t.shape) + 1j * rng.standard_normal(t.shape)
    dks = np.array([0.4, -0.3]) if kind == "cd" else np.zeros(2)
    value, ctx = native.tmatrix_metric(t, labels.tolist(), ks, kind)
    pushed = ctx.pushforward(dt, dks)
    h = 1e-6
    f = lambda s: native.tmatrix_metric(t + s * dt, labels.tolist(), tuple(ks + s * dks), kind)[0]  # noqa: E731
    assert pushed == pytest.approx((f(h) - f(-h)) / (2 * h), rel=1e-7, abs=1e-9)
    g, gk = ctx.pullback(2.0)
    assert g.shape == t.shape and g.flags.f_contiguous and gk.shape == (2,)
    assert np.vdot(g, dt).real + gk @ dks == pytest.approx(2.0 * pushed, rel=1e-13, abs=1e-15)
    assert ctx.pushforward(np.zeros_like(t), [1.0, 0.0]) == (gk[0] / 2.0 if kind == "cd" else 0.0)


def sphere_matrix(kappa, eps=(4.0 + 0.3j, 1.0), mu=(1.0, 1.0), lmax=3):
    t, _ = native.sphere(lmax, 1.7, np.array([1.0]), np.array(eps, complex), np.array(mu, complex),
                         np.array([kappa, 0.0], complex))
    labels = [1, 0] * (len(t) // 2)  # polarization 1 first in every (l, m) pair
    return t, labels


def test_on_sphere_matrices():
    ks = (1.7, 1.7)
    achiral, labels = sphere_matrix(0.0)
    assert native.tmatrix_metric(achiral, labels, ks, "chi")[0] < 1e-14
    assert abs(native.tmatrix_metric(achiral, labels, ks, "cd")[0]) < 1e-14
    dual, _ = sphere_matrix(0.3, eps=(2.0 + 0.1j, 1.0), mu=(2.0 + 0.1j, 1.0))
    assert native.tmatrix_metric(dual, labels, ks, "db")[0] == 0.0
    chiral, _ = sphere_matrix(0.2)
    mirror, _ = sphere_matrix(-0.2)
    cd, chi = (native.tmatrix_metric(chiral, labels, ks, k)[0] for k in ("cd", "chi"))
    assert abs(cd) > 1e-3 and chi > 1e-3
    assert native.tmatrix_metric(mirror, labels, ks, "cd")[0] == pytest.approx(-cd, rel=1e-12)
    assert native.tmatrix_metric(mirror, labels, ks, "chi")[0] == pytest.approx(chi, rel=1e-12)
    for kind in ("db", "chi"):
        value = native.tmatrix_metric(chiral, labels, ks, kind)[0]
        assert native.tmatrix_metric(chiral * 1e300, labels, ks, kind)[0] == pytest.approx(value, rel=1e-14)


def test_deferred_chirality_gradient():
    value, ctx = native.tmatrix_metric(np.eye(2, dtype=complex), [0, 1], (1.0, 1.0), "chi")
    assert value == 0.0
    assert ctx.pushforward(np.zeros((2, 2)), [0.0, 0.0]) == 0.0
    g, gk = ctx.pullback(0.0)
    assert not g.any() and not gk.any()
    text = "chirality is not differentiable at zero contrast"
    expect_error(lambda: ctx.pushforward(np.eye(2), [0.0, 0.0]), ValueError, text)
    expect_error(lambda: ctx.pullback(1.0), ValueError, text)
    state = ctx._state()
    assert len(state) == 89 == native.TMatrixMetricContext._state_spec(2)
    expect_error(lambda: native.TMatrixMetricContext._from_state(state).pullback(1.0), ValueError, text)


@pytest.mark.parametrize("args, exception, text", [
    ((np.eye(2, dtype=complex), [0, 1], (1.0, 1.0), "CD"), ValueError, "T-matrix metric must be cd, db or chi"),
    ((np.full((2, 2), np.inf, complex), [0, 1], (1.0, 1.0), "dual"), ValueError,
     "T-matrix metric must be cd, db or chi"),
    ((np.full((2, 2), np.inf, complex), [0, 1], (1.0, 1.0), "db"), ValueError, "operator must be finite"),
    ((np.eye(3, dtype=complex), [0, 1, 2], (1.0, 1.0), "db"), ValueError, VALIDATION),
    ((np.eye(2, dtype=complex), [0, 1], (1.0, 0.0), "db"), ValueError, VALIDATION),
    ((np.zeros((2, 2), complex), [0, 1], (1.0, 1.0), "cd"), ValueError,
     "circular dichroism requires nonzero total absorption"),
    ((np.zeros((2, 2), complex), [0, 1], (1.0, 1.0), "chi"), ValueError,
     "normalized metric requires nonzero scattering"),
    ((np.eye(2, dtype=complex), [0, 0], (1.0, 1.0), "chi"), ValueError,
     "chirality requires equally sized nonempty helicity groups"),
    ((np.eye(2, dtype=complex), [0, 256], (1.0, 1.0), "db"), None, "polarizations"),
    ((np.eye(2, dtype=complex), "01", (1.0, 1.0), "db"), None, "polarizations"),
    ((np.eye(2, dtype=complex), [0, 1], (1.0, 1.0, 1.0), "db"), None, "ks"),
    ((np.eye(2, dtype=np.complex64), [0, 1], (1.0, 1.0), "db"), TypeError, "operator"),
    ((np.eye(2), [0, 1], (1.0, 1.0), "db"), TypeError, "operator"),
    ((np.eye(2, dtype=complex), [0, 1], (1.0, 1.0), 1), TypeError, "kind"),
])
def test_argument_errors(args, exception, text):
    if exception is ValueError:
        expect_error(lambda: native.tmatrix_metric(*args), exception, text)
    else:
        with pytest.raises((TypeError, ValueError, OverflowError)) as info:
            native.tmatrix_metric(*args)
        assert exception is None or info.type is exception
        assert text in "".join(getattr(info.value, "__notes__", []))


def test_context_faces_and_errors():
    assert native.tmatrix_metric.__text_signature__ == "(operator, polarizations, ks, kind)"
    assert native.tmatrix_metric.__doc__ == (
        "Record the helicity metric cd, db or chi of a T-matrix: `tmatrix::metric`.")
    cls = native.TMatrixMetricContext
    assert [m for m in vars(cls) if not m.startswith("__")] == [
        "_state_spec", "_state", "_from_state", "pushforward", "pullback"]
    assert cls._state_spec(2) == 89
    expect_error(lambda: cls._state_spec(0), ValueError, "invalid native derivative state")
    expect_error(lambda: cls._state_spec(2 ** 32), ValueError, "invalid native derivative state")
    t, labels = labelled(4, n=2)
    _, ctx = native.tmatrix_metric(t, labels.tolist(), (1.0, 2.0), "cd")
    assert ctx.pullback(np.float64(1.0))[1].tolist() == ctx.pullback(1.0)[1].tolist()
    expect_error(lambda: ctx.pullback(np.array([1.0])), ValueError, "cotangent must be finite with shape ()")
    expect_error(lambda: ctx.pullback(np.nan), ValueError, "cotangent must be finite with shape ()")
    expect_error(lambda: ctx.pushforward(np.zeros((2, 3)), [0.0, 0.0]), ValueError,
                 "tangent must be finite with shape [2, 2]")
    expect_error(lambda: ctx.pushforward(np.zeros((2, 2)), [0.0, 0.0, 0.0]), ValueError,
                 "tangent must be finite with shape [2]")
    expect_error(lambda: ctx.pushforward(np.zeros((2, 2)), [1j, 0.0]), ValueError,
                 "tangent of a real input must be real")
    state = ctx._state()
    assert state.dtype == np.uint8 and len(state) == 89
    back = cls._from_state(state)
    assert np.array_equal(back._state(), state)
    dt = np.ones((2, 2), complex)
    assert back.pushforward(dt, [0.1, 0.2]) == ctx.pushforward(dt, [0.1, 0.2])
    bad = state.copy()
    bad[8] = 5
    expect_error(lambda: cls._from_state(bad), ValueError, "invalid native derivative state")
    expect_error(lambda: cls._from_state(state[:-1].copy()), ValueError, "invalid native derivative state")
    expect_error(lambda: cls._from_state(np.zeros(0, np.uint8)), ValueError, "invalid native derivative state")
    expect_error(lambda: cls._from_state(np.repeat(state, 2)[::2]), TypeError, None)
