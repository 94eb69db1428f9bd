import numpy as np
import pytest

import quorixfast._native as native

RNG = np.random.default_rng(7)


def rand_smatrix(n, scale=0.4):
    return scale * (RNG.normal(size=(2, 2, n, n)) + 1j * RNG.normal(size=(2, 2, n, n)))


def star(lo, up):
    """Reference star product: `up` stacked on `lo`."""
    n = lo.shape[-1]
    m = np.eye(n) - lo[0, 1] @ up[1, 0]
    x = np.linalg.solve(m, np.hstack([lo[0, 0], lo[0, 1] @ up[1, 1]]))
    x1, x2 = x[:, :n], x[:, n:]
    y1, y2 = up[1, 0] @ x1, up[1, 0] @ x2 + up[1, 1]
    return np.array([[up[0, 0] @ x1, up[0, 1] + up[0, 0] @ x2], [lo[1, 0] + lo[1, 1] @ y1, lo[1, 1] @ y2]])


def transparent(n):
    s = np.zeros((2, 2, n, n), complex)
    s[0, 0] = s[1, 1] = np.eye(n)
    return s


def pairing(a, b):
    return sum(np.vdot(x, y).real for x, y in zip(a, b))


# ---- smatrix_add -----------------------------------------------------------------


def test_smatrix_add_value_layout_and_strides():
    n = 3
    lo, up = rand_smatrix(n), rand_smatrix(n)
    s, ctx = native.smatrix_add(lo, up)
    np.testing.assert_allclose(s, star(lo, up), rtol=0, atol=1e-13)
    assert s.dtype == np.complex128 and s.strides == (32 * n * n, 16 * n * n, 16, 16 * n)
    assert isinstance(ctx, native.SMatrixAddContext)
    # results come back as arguments and tangents; any strides give the same value
    s2, _ = native.smatrix_add(s, lo)
    np.testing.assert_allclose(s2, star(s, lo), rtol=0, atol=1e-13)
    swapped = np.ascontiguousarray(lo.swapaxes(2, 3)).swapaxes(2, 3)
    sliced = np.repeat(up, 2, axis=3)[..., ::2]
    np.testing.assert_array_equal(native.smatrix_add(swapped, sliced)[0], s)
    np.testing.assert_allclose(native.smatrix_add(transparent(n), up)[0], up, rtol=0, atol=1e-15)
    np.testing.assert_allclose(native.smatrix_add(lo, transparent(n))[0], lo, rtol=0, atol=1e-15)


def test_smatrix_add_is_associative():
    a, b, c = rand_smatrix(2), rand_smatrix(2), rand_smatrix(2)
    ab_c = native.smatrix_add(native.smatrix_add(a, b)[0], c)[0]
    a_bc = native.smatrix_add(a, native.smatrix_add(b, c)[0])[0]
    np.testing.assert_allclose(ab_c, a_bc, rtol=0, atol=1e-13)


SHAPE = "{} must have shape (2, 2, n, n) with n > 0"


@pytest.mark.parametrize("lower, upper, error, text", [
    (np.zeros((2, 2, 0, 0), complex), 1.0, TypeError, None),  # argument taking precedes conversion
    (np.zeros((2, 2, 0, 0), complex), np.zeros((2, 2, 1, 1), complex), ValueError, SHAPE.format("lower")),
    (np.zeros((2, 2, 3, 4), complex), np.zeros((2, 2, 3, 3), complex), ValueError, SHAPE.format("lower")),
    (np.zeros((2, 2, 3, 3), complex), np.zeros((3, 2, 3, 3), complex), ValueError, SHAPE.format("upper")),
    (np.zeros((2, 2, 3), complex), np.zeros((2, 2, 3, 3), complex), TypeError, None),
    (np.zeros((2, 2, 3, 3)), np.zeros((2, 2, 3, 3), complex), TypeError, None),
    (np.zeros((2, 2, 2, 2), complex), np.zeros((2, 2, 3, 3), complex), ValueError,
     "S matrix dimensions must match"),
    (np.full((2, 2, 2, 2), np.nan, complex), np.zeros((2, 2, 2, 2), complex), ValueError,
     "S matrices require four finite, equally sized nonempty square blocks"),
])
def test_smatrix_add_errors(lower, upper, error, text):
    with pytest.raises(error) as info:
        native.smatrix_add(lower, upper)
    if text is not None:
        assert str(info.value) == text


def test_smatrix_add_singular():
    lo, up = transparent(1), transparent(1)
    lo[0, 1] = up[1, 0] = 1.0  # I - L01 U10 = 0
    with pytest.raises(ValueError, match="^singular linear system$"):
        native.smatrix_add(lo, up)


def test_smatrix_add_derivatives():
    n, h = 3, 1e-6
    lo, up = rand_smatrix(n), rand_smatrix(n)
    _, ctx = native.smatrix_add(lo, up)
    dl, du = rand_smatrix(n, 1.0), rand_smatrix(n, 1.0)
    ds = ctx.pushforward(dl, du)
    fd = (native.smatrix_add(lo + h * dl, up + h * du)[0] - native.smatrix_add(lo - h * dl, up - h * du)[0]) / (2 * h)
    np.testing.assert_allclose(ds, fd, rtol=0, atol=1e-8)
    c = rand_smatrix(n, 1.0)
    cl, cu = ctx.pullback(c)
    assert cl.shape == cu.shape == (2, 2, n, n)
    assert pairing([c], [ds]) == pytest.approx(pairing([cl, cu], [dl, du]), rel=1e-12)
    # lists and real arrays are accepted as tangents and cotangents
    np.testing.assert_array_equal(ctx.pushforward(np.zeros((2, 2, n, n)).tolist(), np.zeros((2, 2, n, n))), 0)
    np.testing.assert_array_equal(ctx.pullback(c.real)[0], ctx.pullback(c.real.tolist())[0])


def test_smatrix_add_tangent_and_cotangent_errors():
    _, ctx = native.smatrix_add(rand_smatrix(3), rand_smatrix(3))
    good = np.zeros((2, 2, 3, 3))
    bad = np.zeros((2, 2, 3, 3))
    bad[1, 0, 2, 1] = np.nan
    for lower, upper in [(np.zeros((2, 2, 3, 4)), good), (good, bad)]:
        with pytest.raises(ValueError, match=r"^tangent must be finite with shape \[2, 2, 3, 3\]$"):
            ctx.pushforward(lower, upper)
    for c in [np.zeros((2, 2, 3, 4)), bad, np.zeros((2, 3, 3))]:
        with pytest.raises(ValueError, match=r"^cotangent must be finite with shape \(2, 2, 3, 3\)$"):
            ctx.pullback(c)


def test_smatrix_add_state():
    assert native.SMatrixAddContext._state_spec(1) == 193
    assert native.SMatrixAddContext._state_spec(2) == 649
    with pytest.raises(ValueError, match="^invalid native derivative state$"):
        native.SMatrixAddContext._state_spec(0)
    n = 2
    lo, up = rand_smatrix(n), rand_smatrix(n)
    _, ctx = native.smatrix_add(lo, up)
    state = ctx._state()
    assert state.dtype == np.uint8 and state.shape == (649,)
    back = native.SMatrixAddContext._from_state(state)
    np.testing.assert_array_equal(back._state(), state)
    t, c = rand_smatrix(n), rand_smatrix(n)
    np.testing.assert_array_equal(back.pushforward(t, c), ctx.pushforward(t, c))
    np.testing.assert_array_equal(back.pullback(c)[1], ctx.pullback(c)[1])
    for broken in [state[:-1], np.append(state, np.uint8(0)), np.zeros(0, np.uint8)]:
        with pytest.raises(ValueError, match="^invalid native derivative state$"):
            native.SMatrixAddContext._from_state(broken)
    with pytest.raises(TypeError, match="^The given array is not contiguous or is misaligned.$"):
        native.SMatrixAddContext._from_state(np.repeat(state, 2)[::2])
    with pytest.raises(TypeError):
        native.SMatrixAddContext._from_state(state.astype(np.int8))


# ---- propagation_matrix ------------------------------------------------------------

VECTORS = [(1.0, 0.5, 2 + 0.1j), (0.2 - 0.1j, 0.0, 1.0 + 0.3j), (0.3, -0.4, 0.7)]
DISTANCE = (0.1, -0.2, 0.3)


def test_propagation_matrix_values():
    s, ctx = native.propagation_matrix(VECTORS, DISTANCE)
    k, r = np.array(VECTORS), np.array(DISTANCE)
    t, u = k[:, :2] @ r[:2], k[:, 2] * r[2]
    np.testing.assert_allclose(s[0, 0], np.diag(np.exp(1j * (t + u))), rtol=1e-15, atol=0)
    np.testing.assert_allclose(s[1, 1], np.diag(np.exp(1j * (u - t))), rtol=1e-15, atol=0)
    assert not s[0, 1].any() and not s[1, 0].any()
    # an (n, 3) array is read like the nested list; real modes give unit phases
    np.testing.assert_array_equal(native.propagation_matrix(np.array(VECTORS), DISTANCE)[0], s)
    real = native.propagation_matrix([(0.3, -0.4, 0.7)], (1, 2, 3))[0]
    assert abs(abs(real[0, 0, 0, 0]) - 1) < 1e-15 and abs(abs(real[1, 1, 0, 0]) - 1) < 1e-15
    # stacking two propagations equals one over the summed distance
    s2 = native.propagation_matrix(VECTORS, (0.4, 0.1, 0.2))[0]
    whole = native.propagation_matrix(VECTORS, (0.5, -0.1, 0.5))[0]
    np.testing.assert_allclose(native.smatrix_add(s, s2)[0], whole, rtol=0, atol=1e-14)


PROPAGATION_INPUT = "propagation requires finite nonempty wavevectors and displacement"


@pytest.mark.parametrize("vectors, distance, error, text", [
    ([], (0, 0, 1), ValueError, PROPAGATION_INPUT),
    ([(1, 2, np.nan)], (0, 0, 1), ValueError, PROPAGATION_INPUT),
    ([(1, 2, 3)], (0, np.inf, 1), ValueError, PROPAGATION_INPUT),
    ([(0, 0, 500j)], (0, 0, -2), ValueError, "non-finite propagation phase"),
    ([(1, 2)], (0, 0, 1), ValueError, "expected a sequence of length 3 (got 2)"),
    ([(1, 2, 3)], (0, 1), ValueError, "expected a sequence of length 3 (got 2)"),
    ("abc", (0, 0, 1), TypeError, None),
])
def test_propagation_matrix_errors(vectors, distance, error, text):
    with pytest.raises(error) as info:
        native.propagation_matrix(vectors, distance)
    if text is not None:
        assert text in str(info.value)


def test_propagation_matrix_derivatives_and_state():
    n, h = len(VECTORS), 1e-6
    k = np.array(VECTORS)
    _, ctx = native.propagation_matrix(VECTORS, DISTANCE)
    dk = RNG.normal(size=(n, 3)) + 1j * RNG.normal(size=(n, 3))
    dr = RNG.normal(size=3)
    ds = ctx.pushforward(dk, dr)
    fd = (native.propagation_matrix(k + h * dk, np.add(DISTANCE, h * dr))[0]
          - native.propagation_matrix(k - h * dk, np.subtract(DISTANCE, h * dr))[0]) / (2 * h)
    np.testing.assert_allclose(ds, fd, rtol=0, atol=1e-8)
    c = rand_smatrix(n, 1.0)
    ck, cr = ctx.pullback(c)
    assert ck.shape == (n, 3) and ck.dtype == np.complex128 and cr.shape == (3,) and cr.dtype == np.float64
    assert pairing([c], [ds]) == pytest.approx(pairing([ck, cr], [dk, dr]), rel=1e-12)
    zk, zr = ctx.pullback(np.zeros((2, 2, n, n)))
    assert not zk.any() and not zr.any()
    np.testing.assert_array_equal(ctx.pushforward(dk, dr.astype(complex)), ds)
    with pytest.raises(ValueError, match="^tangent of a real input must be real"):
        ctx.pushforward(dk, [0, 0, 1j])
    with pytest.raises(ValueError, match=r"^tangent must be finite with shape \[3, 3\]$"):
        ctx.pushforward(dk[:, :2], dr)
    with pytest.raises(ValueError, match=r"^tangent must be finite with shape \[3\]$"):
        ctx.pushforward(dk, [0, 0, np.nan])
    with pytest.raises(ValueError, match=r"^cotangent must be finite with shape \(2, 2, 3, 3\)$"):
        ctx.pullback(np.zeros((2, 2, 3, 2)))
    # saved state
    spec = native.PropagationMatrixContext._state_spec
    assert spec(1) == 112 and spec(n) == 80 * n + 32
    for bad in [0, 2**64 - 1]:
        with pytest.raises(ValueError, match="^invalid native derivative state$"):
            spec(bad)
    state = ctx._state()
    assert state.shape == (spec(n),)
    back = native.PropagationMatrixContext._from_state(state)
    np.testing.assert_array_equal(back.pushforward(dk, dr), ds)
    np.testing.assert_array_equal(back.pullback(c)[0], ck)
    for broken in [state[:-1], np.append(state, np.uint8(0))]:
        with pytest.raises(ValueError, match="^invalid native derivative state$"):
            native.PropagationMatrixContext._from_state(broken)
