import re

import numpy as np
import pytest

import quorixfast._native as native
from record_checks import threads

RNG = np.random.default_rng(23)
INPUTS = "require matching finite S matrices and mode-by-illumination inputs"
STATE = "invalid native derivative state"


def rand(*shape):
    return RNG.normal(size=shape) + 1j * RNG.normal(size=shape)


def fixture(n=4, columns=3, reflection=0.4):
    lower, upper = 0.4 * rand(2, 2, n, n), 0.4 * rand(2, 2, n, n)
    lower[0, 1] *= reflection / 0.4
    upper[1, 0] *= reflection / 0.4
    return lower, upper, rand(n, columns), rand(n, columns)


def reference(lower, upper, up, down):
    """c = L00 up + L01 d, d = U10 c + U11 down by a dense solve."""
    n = up.shape[0]
    m = np.eye(n) - lower[0, 1] @ upper[1, 0]
    c = np.linalg.solve(m, lower[0, 0] @ up + lower[0, 1] @ upper[1, 1] @ down)
    d = upper[1, 0] @ c + upper[1, 1] @ down
    return np.stack([upper[0, 0] @ c + upper[0, 1] @ down, lower[1, 0] @ up + lower[1, 1] @ d, c, d])


def test_fields_match_a_dense_solve_and_the_stacked_smatrix():
    for n, columns in [(1, 1), (4, 3), (3, 7)]:
        lower, upper, up, down = fixture(n, columns)
        fields, ctx = native.smatrix_illuminate(lower, upper, up, down)
        assert fields.shape == (4, n, columns) and fields.dtype == np.complex128
        assert fields.strides == (16 * n * columns, 16, 16 * n)
        assert isinstance(ctx, native.SMatrixIlluminateContext)
        np.testing.assert_allclose(fields, reference(lower, upper, up, down), rtol=0, atol=1e-13)
        s, _ = native.smatrix_add(lower, upper)
        np.testing.assert_allclose(fields[0], s[0, 0] @ up + s[0, 1] @ down, rtol=0, atol=1e-13)
        np.testing.assert_allclose(fields[1], s[1, 0] @ up + s[1, 1] @ down, rtol=0, atol=1e-13)
        assert np.array_equal(native.smatrix_illuminate_value(lower, upper, up, down), fields)


def test_strided_inputs_change_nothing():
    lower, upper, up, down = fixture(5, 3)
    fields = native.smatrix_illuminate_value(lower, upper, up, down)
    # Row-major blocks, non-contiguous slices and a Fortran illumination.
    lower_t = np.ascontiguousarray(lower.transpose(0, 1, 3, 2)).transpose(0, 1, 3, 2)
    upper_s = np.zeros((2, 2, 10, 10), complex)
    upper_s[:, :, ::2, ::2] = upper
    down_s = np.zeros((10, 6), complex)
    down_s[::2, ::2] = down
    args = (lower_t, upper_s[:, :, ::2, ::2], np.asfortranarray(up), down_s[::2, ::2])
    value = native.smatrix_illuminate_value(*args)
    recorded, _ = native.smatrix_illuminate(*args)
    assert np.array_equal(value, recorded)
    np.testing.assert_allclose(value, fields, rtol=0, atol=1e-14)


@pytest.mark.parametrize("n", [300, 600])
def test_large_orders_with_weak_reflection(n):
    # At 600 modes and few columns the weak reflection is solved iteratively.
    lower, upper, up, down = fixture(n, 2, reflection=0.3 / n)
    fields, ctx = native.smatrix_illuminate(lower, upper, up, down)
    np.testing.assert_allclose(fields, reference(lower, upper, up, down), rtol=0, atol=1e-10)
    kind = ctx._state()[24 + 128 * n * n + 48 * n * 2 + 16]  # the solve's factor kind
    assert kind == (0 if n == 600 else 2)


def test_thread_count_changes_nothing():
    lower, upper, up, down = fixture(300, 4, reflection=0.05)
    g = rand(4, 300, 4)
    out = []
    for count in [1, 8]:
        with threads(count):
            fields, ctx = native.smatrix_illuminate(lower, upper, up, down)
            out.append([fields, native.smatrix_illuminate_value(lower, upper, up, down), *ctx.pullback(g)])
    for x, y in zip(*out):
        assert np.array_equal(x, y)


def test_argument_errors():
    lower, upper, up, down = fixture(3, 2)
    nan_up = up.copy()
    nan_up[1, 1] = np.nan
    nan_block = lower.copy()
    nan_block[1, 0, 2, 2] = np.inf
    shape = "{} must have shape (2, 2, n, n) with n > 0"
    both = [
        ((lower, np.zeros((2, 2, 4, 4), complex), up, down), ValueError, INPUTS),
        ((np.zeros((2, 2, 3, 4), complex), upper, up, down), ValueError, shape.format("lower")),
        ((np.zeros((2, 2, 0, 0), complex), upper, up, down), ValueError, shape.format("lower")),
        ((lower, np.zeros((3, 2, 3, 3), complex), nan_up, down), ValueError, shape.format("upper")),
        ((lower, upper, up, down[:, :1]), ValueError, INPUTS),
        ((lower, upper, up[:, :0], down[:, :0]), ValueError, INPUTS),
        ((nan_block, upper, up, down), ValueError, INPUTS),
        ((lower, upper, up.real.copy(), down), TypeError, None),
        ((lower, upper, up[0], down), TypeError, None),
        ((lower.real.copy(), upper, up, down), TypeError, None),
        ((lower, upper, up.tolist(), down), TypeError, None),
        ((lower * 1e300, upper * 1e300, up, down), ValueError, "singular linear system"),
    ]
    for args, error, message in both:
        for f in [native.smatrix_illuminate, native.smatrix_illuminate_value]:
            with pytest.raises(error, match=None if message is None else "^" + re.escape(message) + "$"):
                f(*args)
    # The record copies and checks the illuminations itself; the value lends them to the core.
    with pytest.raises(ValueError, match="^up must be finite$"):
        native.smatrix_illuminate(lower, upper, nan_up, down)
    with pytest.raises(ValueError, match="^down must be finite$"):
        native.smatrix_illuminate(lower, upper, up, down * np.inf)
    with pytest.raises(ValueError, match="^" + INPUTS + "$"):
        native.smatrix_illuminate_value(lower, upper, nan_up, down)


def shifted(args, t, h):
    return tuple(a + h * np.asarray(x) for a, x in zip(args, t))


def test_derivatives():
    args = fixture(4, 3)
    fields, ctx = native.smatrix_illuminate(*args)
    t = [rand(2, 2, 4, 4), rand(2, 2, 4, 4), rand(4, 3), rand(4, 3)]
    h = 1e-6
    fd = (native.smatrix_illuminate_value(*shifted(args, t, h))
          - native.smatrix_illuminate_value(*shifted(args, t, -h))) / (2 * h)
    jv = ctx.pushforward(*t)
    assert jv.shape == (4, 4, 3) and jv.strides == fields.strides
    np.testing.assert_allclose(jv, fd, rtol=1e-7, atol=1e-8)
    g = rand(4, 4, 3)
    back = ctx.pullback(g)
    assert [b.shape for b in back] == [(2, 2, 4, 4), (2, 2, 4, 4), (4, 3), (4, 3)]
    assert back[2].flags.f_contiguous and back[3].flags.f_contiguous
    lhs = np.vdot(g, jv).real
    rhs = sum(np.vdot(b, x).real for b, x in zip(back, t))
    assert lhs == pytest.approx(rhs, rel=1e-12)
    # Lists and real arrays are tangents too; zero tangents and cotangents give zeros.
    real = [x.real for x in t]
    assert np.array_equal(ctx.pushforward(real[0].tolist(), *real[1:]), ctx.pushforward(*[x + 0j for x in real]))
    assert not ctx.pushforward(*[np.zeros_like(x) for x in t]).any()
    assert not any(b.any() for b in ctx.pullback(np.zeros((4, 4, 3))))


def test_tangent_and_cotangent_errors():
    _, ctx = native.smatrix_illuminate(*fixture(4, 3))
    t = [rand(2, 2, 4, 4), rand(2, 2, 4, 4), rand(4, 3), rand(4, 3)]
    bad = [
        (0, np.zeros((2, 2, 4, 5)), r"\[2, 2, 4, 4\]"),
        (1, np.full((2, 2, 4, 4), np.nan), r"\[2, 2, 4, 4\]"),
        (2, np.zeros((4, 4)), r"\[4, 3\]"),
        (3, np.full((4, 3), np.inf), r"\[4, 3\]"),
    ]
    for i, value, expected in bad:
        tt = list(t)
        tt[i] = value
        with pytest.raises(ValueError, match="^tangent must be finite with shape " + expected + "$"):
            ctx.pushforward(*tt)
    for c in [np.zeros((4, 4, 4)), np.zeros((4, 3)), np.full((4, 4, 3), np.nan)]:
        with pytest.raises(ValueError, match=r"^cotangent must be finite with shape \(4, 4, 3\)$"):
            ctx.pullback(c)


def test_state_round_trip():
    state_size = native.SMatrixIlluminateContext._state_spec
    assert state_size(1, 1) == 273
    assert state_size(n=3, columns=2) == 128 * 9 + 24 + 48 * 6 + 17 + 16 * 6 + 16 * 9 + 24 * 3
    for sizes in [(0, 1), (1, 0), (2**40, 2**40)]:
        with pytest.raises(ValueError, match="^" + STATE + "$"):
            state_size(*sizes)
    lower, upper, up, down = fixture(4, 3)
    _, ctx = native.smatrix_illuminate(lower.transpose(0, 1, 3, 2), upper, up, down)
    state = ctx._state()
    assert state.dtype == np.uint8 and state.size == state_size(4, 3)
    again = native.SMatrixIlluminateContext._from_state(state)
    assert np.array_equal(again._state(), state)
    t = [rand(2, 2, 4, 4), rand(2, 2, 4, 4), rand(4, 3), rand(4, 3)]
    assert np.array_equal(again.pushforward(*t), ctx.pushforward(*t))
    g = rand(4, 4, 3)
    for x, y in zip(again.pullback(g), ctx.pullback(g)):
        assert np.array_equal(x, y)
    for broken in [state[:-1], np.append(state, np.uint8(0)), state[:0]]:
        with pytest.raises(ValueError, match="^" + STATE + "$"):
            native.SMatrixIlluminateContext._from_state(broken)
    with pytest.raises(TypeError, match="^The given array is not contiguous or is misaligned.$"):
        native.SMatrixIlluminateContext._from_state(np.repeat(state, 2)[::2])


def test_docstrings():
    assert native.smatrix_illuminate.__text_signature__ == "(lower, upper, up, down)"
    assert native.smatrix_illuminate.__doc__ == (
        "Record the outgoing and internal fields of two stacked S-matrices: `smatrix::illuminate`.")
    assert native.smatrix_illuminate_value.__doc__ == (
        "The fields of `smatrix_illuminate` without a context: `smatrix::illuminate_value`.")
    assert native.SMatrixIlluminateContext._state_spec.__text_signature__ == "(n, columns)"
    assert native.SMatrixIlluminateContext.pushforward.__text_signature__ == "($self, lower, upper, up, down)"
