"""Broadcasting of tangents and reduction of cotangents."""
import itertools

import numpy as np
import pytest

C = np.complex128
BIG = 2**32


def _numpy_broadcasts(shape, output):
    try:
        np.broadcast_to(np.empty(shape, dtype=np.int8), output)
    except ValueError:
        return False
    return True


def _shapes(max_axes=3, lengths=(0, 1, 2, 3)):
    for n in range(max_axes + 1):
        yield from itertools.product(lengths, repeat=n)


def test_check_broadcast_agrees_with_numpy(probe):
    outputs = [(), (3,), (0,), (3, 4), (2, 1, 3), (1, 0, 2)]
    for output in outputs:
        for shape in _shapes():
            expected = _numpy_broadcasts(shape, output) and len(shape) <= len(output)
            try:
                probe.check_broadcast(output, [shape])
                ok = True
            except ValueError as e:
                assert str(e) == "argument shapes must broadcast to output"
                ok = False
            assert ok == expected, (shape, output)


@pytest.mark.parametrize("output, inputs, message", [
    ((3, 4), [(4,), (3, 1), (1,), (1, 1), ()], None),
    ((3, 4), [(3,)], "argument shapes must broadcast to output"),
    ((3, 4), [(1, 3, 4)], "argument shapes must broadcast to output"),
    ((0,), [(1,)], None),
    ((5,), [(0,)], "argument shapes must broadcast to output"),
    ((1,), [(5,)], "argument shapes must broadcast to output"),
    ((BIG, BIG), [()], "broadcast shape is too large"),
    ((BIG, BIG, 0), [()], "broadcast shape is too large"),
    ((0, BIG, BIG), [(1,)], None),
    ((3,), [(4,), (1,), (BIG, BIG, 2)], "broadcast shape is too large"),
])
def test_check_broadcast_cases(probe, output, inputs, message):
    if message is None:
        probe.check_broadcast(output, inputs)
    else:
        with pytest.raises(ValueError) as info:
            probe.check_broadcast(output, inputs)
        assert info.value.args == (message,)


@pytest.mark.parametrize("output, lengths, ok", [
    ((3, 4), (1, 12), True), ((0,), (0, 5), True), ((5,), (0, 5), False),
    ((3,), (2, 3), True), ((3, 4), (1, 1), False), ((), (1, 1), True),
])
def test_check_flat_shape(probe, output, lengths, ok):
    if ok:
        probe.check_flat_shape(output, lengths)
    else:
        with pytest.raises(ValueError, match="^output shape must match broadcast inputs$"):
            probe.check_flat_shape(output, lengths)
    with pytest.raises(ValueError, match="^broadcast shape is too large$"):
        probe.check_flat_shape((BIG, BIG), lengths)


def test_shaped(probe):
    a = probe.shaped(np.arange(6.0), (2, 3))
    assert a.shape == (2, 3) and a.flags.c_contiguous and a.flags.writeable
    assert probe.shaped(np.array([1j]), ()).shape == ()
    for values, message in [(np.arange(5.0), "OutOfBounds: out of bounds indexing"),
                            (np.arange(7.0), "IncompatibleShape: incompatible shapes")]:
        with pytest.raises(ValueError) as info:
            probe.shaped(values, (2, 3))
        assert str(info.value) == "ShapeError/" + message
    with pytest.raises(ValueError, match="Overflow"):
        probe.shaped(np.arange(1.0), (2**62, 2, 0, 3))


def test_tangent_expansion_matches_numpy(probe):
    rng = np.random.default_rng(1)
    target = (2, 3, 4)
    for expected in [(4,), (3, 1), (1, 4), (2, 1, 4), (1,), ()]:
        t = rng.standard_normal(expected)
        got = probe.tangent(t, expected, target, True)
        np.testing.assert_array_equal(got, np.broadcast_to(t, target).ravel())
        gc = probe.tangent(t + 2j * t, expected, target)
        np.testing.assert_array_equal(gc, np.broadcast_to(t + 2j * t, target).ravel())
    # a strided tangent is read through its strides
    t = rng.standard_normal((3, 8))[:, ::2]
    np.testing.assert_array_equal(probe.tangent(t, (3, 4), target, True),
                                  np.broadcast_to(t, target).ravel())


@pytest.mark.parametrize("value, expected, target, message", [
    (np.zeros(3), (3, 1), (3, 4), "tangent must be finite with shape [3, 1]"),
    (np.array([1.0, np.nan, 2.0]), (3,), (3,), "tangent must be finite with shape [3]"),
    (np.zeros(1), (), (5,), "tangent must be finite with shape []"),
    (np.zeros(3), (3,), (4,), "tangent shape must broadcast to output"),
    (np.zeros(3), (3,), (2**62, 2, 3), "tangent shape must broadcast to output"),
])
def test_tangent_errors(probe, value, expected, target, message):
    with pytest.raises(ValueError) as info:
        probe.tangent(value, expected, target, True)
    assert info.value.args == (message,)


def test_tangents(probe):
    out = (5, 7)
    got = probe.tangents((1.5, np.ones((1, 1)), np.arange(7)), [(), (1, 1), (7,)], out)
    assert [g.size for g in got] == [1, 1, 35]
    np.testing.assert_array_equal(got[2].reshape(5, 7), np.broadcast_to(np.arange(7), out))
    assert got[2].dtype == C
    with pytest.raises(ValueError) as info:
        probe.tangents((1, 2), [()], out)
    assert info.value.args == ("expected 1 argument tangents",)
    with pytest.raises(ValueError, match=r"^tangent must be finite with shape \[7\]$"):
        probe.tangents((0, np.full(7, np.inf)), [(), (7,)], out)
    with pytest.raises(TypeError):
        probe.tangents((object(),), [()], out)


def test_cotangent(probe):
    c = np.arange(12).reshape(3, 4).astype(C)
    np.testing.assert_array_equal(probe.cotangent(c.T.copy().T, (3, 4)), c.ravel())
    np.testing.assert_array_equal(probe.cotangent(np.asfortranarray(c), (3, 4)), c.ravel())
    with pytest.raises(ValueError, match=r"^cotangent must be finite with shape \(3, 4\)$"):
        probe.cotangent(c.T, (3, 4))
    c[0, 0] = np.nan
    with pytest.raises(ValueError, match=r"^cotangent must be finite with shape \(3, 4\)$"):
        probe.cotangent(c, (3, 4))


# --- reduction: a model of the specified summation order ----------------------

def _lane(x):
    p = [0.0] * 8
    blocks = len(x) // 8
    for q in range(blocks):
        for r in range(8):
            p[r] = p[r] + x[8 * q + r]
    s = 0.0
    s = s + (p[0] + p[4])
    s = s + (p[1] + p[5])
    s = s + (p[2] + p[6])
    s = s + (p[3] + p[7])
    for i in range(8 * blocks, len(x)):
        s = s + x[i]
    return s


def _model(gradient, output, input_shape):
    """Reference reduction with plain Python floats, axis by axis from the back."""
    size = int(np.prod(input_shape, dtype=np.int64))
    if gradient.size == size:
        return gradient.reshape(input_shape)
    a = gradient.reshape(output)
    d = len(output) - len(input_shape)
    for j in reversed(range(len(output))):
        if not (j < d or input_shape[j - d] == 1):
            continue
        if j == a.ndim - 1:
            flat = a.reshape(int(np.prod(a.shape[:-1], dtype=np.int64)), a.shape[-1])
            b = np.array([_lane([float(v) for v in row]) for row in flat]).reshape(a.shape[:-1])
        else:
            b = np.zeros(a.shape[:j] + a.shape[j + 1:])
            for k in range(a.shape[j]):
                b = b + np.take(a, k, axis=j)
        a = b
    return np.asarray(a).reshape(input_shape)


def _cancelling(n, rng):
    # Large terms of both signs with small ones in between: every change of
    # summation order changes the last digits.
    big = rng.choice([-1.0, 1.0], n) * 10.0 ** rng.integers(10, 17, n)
    small = rng.standard_normal(n)
    return np.where(rng.random(n) < 0.5, big, small)


@pytest.mark.parametrize("output, input_shape", [
    ((20,), ()), ((37,), (1,)), ((2, 3, 4), (3, 1)), ((5, 19), (19,)), ((5, 19), (5, 1)),
    ((4, 1, 17), (1, 1)), ((3, 9, 2), (9, 2)), ((6, 11), ()), ((2, 0, 3), (3,)), ((0, 4), (1,)),
    ((1, 1), (1, 1)),
])
def test_reduce_broadcast_order(probe, output, input_shape):
    rng = np.random.default_rng(sum(output) + 7)
    n = int(np.prod(output, dtype=np.int64))
    g = _cancelling(n, rng)
    want = _model(g, output, input_shape)
    got = probe.reduce_broadcast(g, output, input_shape)
    assert got.shape == input_shape
    np.testing.assert_array_equal(got, want)
    # complex values are summed part by part in the same order
    h = _cancelling(n, rng)
    gotc = probe.reduce_broadcast(g + 1j * h, output, input_shape)
    np.testing.assert_array_equal(gotc.real, want)
    np.testing.assert_array_equal(gotc.imag, _model(h, output, input_shape))


def test_reduce_broadcast_order_is_not_naive(probe):
    # the eight-way lane sum differs from a left-to-right sum on this data
    g = np.array([1e16, 1.0, 1.0, 1.0, -1e16, 1.0, 1.0, 1.0, 1.0, 1.0])
    got = probe.reduce_broadcast(g, (10,), ())
    assert got == _model(g, (10,), ())
    naive = 0.0
    for v in g:
        naive += v
    assert got != naive


def test_reduce_broadcast_signed_zeros(probe):
    g = np.array([-0.0, 1.0, -0.0])
    same = probe.reduce_broadcast(g, (3,), (3,))
    assert list(np.signbit(same)) == [True, False, True]
    # the gradient already has the input's size: returned as it is
    kept = probe.reduce_broadcast(np.array([-0.0, -0.0]), (2, 1), (2, 1))
    assert np.signbit(kept).all()
    # a summed axis of length 1 adds each value to +0
    summed = probe.reduce_broadcast(np.full(4, -0.0), (2, 2, 1), (2, 1))
    assert summed.shape == (2, 1) and not np.signbit(summed).any()


def test_reduce_broadcast_layout_errors(probe):
    with pytest.raises(ValueError, match="OutOfBounds"):
        probe.reduce_broadcast(np.zeros(5), (2, 3), (3,))
    with pytest.raises(ValueError, match="IncompatibleShape"):
        probe.reduce_broadcast(np.zeros(7), (2, 3), (3,))


def test_reduce_returns_tuple_in_order(probe):
    g = [np.arange(6.0) + 0j, np.ones(6) + 0j]
    a, b = probe.reduce(g, (2, 3), [(3,), (2, 1)])
    np.testing.assert_array_equal(a, [3, 5, 7])
    np.testing.assert_array_equal(b, [[3], [3]])
    with pytest.raises(ValueError, match="OutOfBounds"):
        probe.reduce([np.zeros(6, C), np.zeros(5, C)], (2, 3), [(3,), (2, 1)])
