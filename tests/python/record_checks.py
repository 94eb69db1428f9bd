"""Shared checks of record / context pairs: derivatives against central
differences, pullback against pushforward, exact error messages."""
import contextlib

import numpy as np
import pytest

import quorixfast._native as native


def rng(seed=5):
    return np.random.default_rng(seed)


def random_complex(generator, shape):
    return generator.standard_normal(shape) + 1j * generator.standard_normal(shape)


def assert_close(actual, expected, rtol, atol=0.0):
    actual = np.asarray(actual)
    expected = np.asarray(expected)
    assert actual.shape == expected.shape
    scale = np.maximum(np.abs(expected), atol / rtol if rtol else 0.0)
    err = np.abs(actual - expected)
    bad = err > rtol * scale + atol
    assert not bad.any(), (actual[bad], expected[bad], (err / np.where(scale == 0, 1, scale))[bad].max())


def central_difference(f, x, direction, h):
    """(f(x + h d) - f(x - h d)) / 2h: the directional derivative to O(h^2)."""
    return (f(x + h * direction) - f(x - h * direction)) / (2 * h)


def assert_adjoint(pushed, pulled_pairs, cotangent, rtol=1e-12):
    """<c, J t> == sum over inputs of <J^H c, t> (complex inner products)."""
    lhs = np.vdot(cotangent, pushed)
    rhs = sum(np.vdot(g, t) for g, t in pulled_pairs)
    assert abs(lhs - rhs) <= rtol * max(abs(lhs), abs(rhs), 1e-300), (lhs, rhs)


@contextlib.contextmanager
def threads(count):
    native.set_num_threads(count)
    try:
        yield
    finally:
        native.set_num_threads(None)


@contextlib.contextmanager
def raises_exactly(exception, text):
    """The block raises `exception` whose message (notes aside) is `text`."""
    with pytest.raises(exception) as info:
        yield info
    assert str(info.value) == text


def expect_error(call, exception, text):
    """call() raises `exception`, with exactly `text` unless text is None."""
    if text is None:
        with pytest.raises(exception):
            call()
    else:
        with raises_exactly(exception, text):
            call()


def check_linear_maps(ctx, value, tangents, cotangent, fd_rtol, h=1e-6, adjoint_rtol=1e-12):
    """The context's pushforward of `tangents` against central differences of
    value(s) (the record's value at the inputs plus s times the tangents), its
    pullback of `cotangent` against the pushforward (dot-product test, real
    pairing), and its saved state: the restored context writes the same state
    and gives the same pushforward and pullback. Returns (pushed, pulled)."""
    fd = central_difference(value, 0.0, 1.0, h)
    pushed = ctx.pushforward(*tangents)
    assert np.max(np.abs(pushed - fd)) < fd_rtol * np.max(np.abs(fd))
    pulled = ctx.pullback(cotangent)
    lhs = np.vdot(cotangent, pushed).real
    rhs = sum(np.vdot(g, t).real for g, t in zip(pulled, tangents))
    assert abs(lhs - rhs) < adjoint_rtol * abs(lhs)
    state = ctx._state()
    back = type(ctx)._from_state(state)
    assert np.array_equal(back._state(), state)
    assert np.array_equal(back.pushforward(*tangents), pushed)
    assert all(np.array_equal(a, b) for a, b in zip(back.pullback(cotangent), pulled))
    return pushed, pulled


def expect_state_errors(cls, state, short_text):
    """A state one byte short gives `short_text`; one byte long the frame's error."""
    expect_error(lambda: cls._from_state(state[:-1].copy()), ValueError, short_text)
    expect_error(lambda: cls._from_state(np.append(state, np.uint8(0))), ValueError, "invalid native derivative state")
