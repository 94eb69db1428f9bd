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
