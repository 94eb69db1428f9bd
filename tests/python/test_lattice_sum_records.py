"""The lattice-sum record and context: values equal the ufuncs, the
pushforward equals central differences of the record, the pullback is its
adjoint (dot-product test with broadcast argument shapes), errors and threads."""
import numpy as np
import pytest

import quorixfast._native as native
from record_checks import threads

A2 = np.array([[1.0, 0.1], [0.35, 0.9]])
KP2 = np.array([0.4, -0.9])
SHAPES = [(2, 1), (2,), (1, 2, 2), (3,), ()]


def record(k, kpar, a, r, eta, part=0, modes=((3, 1),), spherical=True, dim=2, shape=(2, 3), shells=()):
    return native.lattice_sum_record(spherical, dim, list(modes), k.reshape(-1), kpar.reshape(-1, dim),
                                     a.reshape(-1, dim, dim), r.reshape(-1, 3 if spherical else 2), eta.reshape(-1),
                                     part, list(shells), shape, SHAPES)


def inputs():
    k = np.array([[2.0 + 0.1j], [2.6 + 0.05j]])
    kpar = KP2.copy()
    a = A2[None].copy()
    r = np.array([0.2, 0.3, 0.25])
    eta = np.array(0.8 + 0j)
    return k, kpar, a, r, eta


def broadcast_all(k, kpar, a, r, eta):
    """Every argument expanded to one entry per output element, as the Python package does."""
    shape = (2, 3)
    return (np.broadcast_to(k, shape).copy(), np.broadcast_to(kpar, shape + (2,)).copy(),
            np.broadcast_to(a, shape + (2, 2)).copy(), np.broadcast_to(r, shape + (3,)).copy(),
            np.broadcast_to(eta, shape).copy())


def test_values_equal_the_ufuncs():
    for part, ufunc in [(0, native.lsumsw2d_shift), (1, native.realsumsw2d_shift), (2, native.recsumsw2d_shift)]:
        k, kpar, a, r, eta = inputs()
        values, _ = record(*broadcast_all(k, kpar, a, r, eta), part=part)
        expected = ufunc(3, 1, np.broadcast_to(k, (2, 3)), kpar, a[0], r, eta)
        np.testing.assert_array_equal(values, expected)
    values, _ = record(*broadcast_all(*inputs()), part=3, shells=[0, 1, 2, 3, 4, 5])
    k = np.broadcast_to(inputs()[0], (2, 3))
    np.testing.assert_array_equal(values, native.dsumsw2d_shift(3, 1, k, KP2, A2, [0.2, 0.3, 0.25],
                                                                np.arange(6).reshape(2, 3)))


@pytest.mark.parametrize("part", [0, 1, 2])
def test_pushforward_and_pullback(part):
    rng = np.random.default_rng(part)
    base = inputs()
    _, ctx = record(*broadcast_all(*base), part=part)
    tangents = [rng.standard_normal(np.shape(x)) + (1j * rng.standard_normal(np.shape(x)) if np.iscomplexobj(x) else 0)
                for x in base]
    pushed = ctx.pushforward(*tangents)
    h = 1e-6
    plus = record(*broadcast_all(*[x + h * t for x, t in zip(base, tangents)]), part=part)[0]
    minus = record(*broadcast_all(*[x - h * t for x, t in zip(base, tangents)]), part=part)[0]
    fd = (plus - minus) / (2 * h)
    assert np.max(np.abs(pushed - fd)) <= 1e-6 * max(np.max(np.abs(fd)), 1)
    c = rng.standard_normal((2, 3)) + 1j * rng.standard_normal((2, 3))
    pulled = ctx.pullback(c)
    assert [p.shape for p in pulled] == [tuple(s) for s in SHAPES]
    assert [p.dtype for p in pulled] == [np.complex128, np.float64, np.float64, np.float64, np.complex128]
    lhs = np.real(np.vdot(c, pushed))
    rhs = sum(np.real(np.vdot(p, t)) for p, t in zip(pulled, tangents))
    assert abs(lhs - rhs) <= 1e-12 * max(abs(lhs), 1)


def test_zero_cotangent_threads_and_messages():
    k = np.full(12, 2.3 + 0.05j)
    k[3] = 0
    k[9] = 0
    args = lambda kk: (True, 2, [(2, 2)], kk, KP2[None], A2[None], np.array([[0.2, 0.3, 0.1]]), np.array([0.8 + 0j]),
                       0, [], (12,), [(12,), (2,), (2, 2), (3,), ()])
    ctx = native.lattice_sum_context(*args(k))
    c = np.ones(12, complex)
    c[3] = 0
    for count in (1, 8):
        with threads(count), pytest.raises(ValueError, match="^lattice wavenumber must be finite"):
            ctx.pullback(c)
    c[9] = 0
    with threads(1):
        one = ctx.pullback(c)
    with threads(8):
        eight = ctx.pullback(c)
    for x, y in zip(one, eight):
        np.testing.assert_array_equal(x, y)
    good = np.full(12, 2.3 + 0.05j)
    with threads(1):
        v1, c1 = native.lattice_sum_record(*args(good))
        t1 = c1.pushforward(np.ones(12), np.ones(2), np.zeros((2, 2)), np.ones(3), 0.1)
    with threads(8):
        v8, c8 = native.lattice_sum_record(*args(good))
        t8 = c8.pushforward(np.ones(12), np.ones(2), np.zeros((2, 2)), np.ones(3), 0.1)
    np.testing.assert_array_equal(v1, v8)
    np.testing.assert_array_equal(t1, t8)

    def message(**changes):
        a = dict(spherical=True, dim=2, modes=[(2, 2)], k=good, kpar=KP2[None], a=A2[None],
                 r=np.array([[0.2, 0.3, 0.1]]), eta=np.array([0.8 + 0j]), part=1, shells=[], shape=(12,),
                 argument_shapes=[(12,), (2,), (2, 2), (3,), ()])
        a.update(changes)
        with pytest.raises(ValueError) as info:
            native.lattice_sum_context(**a)
        return str(info.value)

    assert message(spherical=False, dim=3) == "invalid lattice dimensions or sum component"
    assert message(part=4) == "invalid lattice dimensions or sum component"
    assert message(eta=np.array([0j])) == "component adjoints require an explicit nonzero Ewald split"
    assert message(shape=(11,), argument_shapes=[(11,), (2,), (2, 2), (3,), ()]) == \
        "output shape must match broadcast inputs"
    assert message(r=np.full((5, 3), 0.1)) == "arrays must have equal lengths or scalar inputs"
    assert message(k=good[:1], shape=(2, 3), argument_shapes=[(1,), (2,), (2, 2), (3,), ()]) == \
        "output shape must match broadcast inputs"
    assert message(argument_shapes=[(3,), (2,), (2, 2), (3,), ()]) == "argument shapes must broadcast to output"
    with pytest.raises(ValueError, match=r"^cotangent must be finite with shape \(12,\)$"):
        ctx.pullback(np.ones(11))
    with pytest.raises(ValueError, match="^tangent of a real input must be real"):
        ctx.pushforward(np.ones(12), np.ones(2) * 1j, np.zeros((2, 2)), np.ones(3), 0.1)
    with pytest.raises(TypeError):
        native.LatticeSumContext()
