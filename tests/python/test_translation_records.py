"""Translation coefficients of spherical mode pairs and cylindrical orders over
broadcast arguments, and their contexts."""
import threading

import numpy as np
import pytest

import quorixfast._native as native
from record_checks import assert_close, central_difference, raises_exactly, rng, threads


def c128(values):
    return np.ascontiguousarray(values, dtype=np.complex128).ravel()


def test_spherical_record_is_the_expansion_entry():
    gen = rng(1)
    k = 1.3
    xs = np.zeros(3)
    pairs, kr, th, ph, expected = [], [], [], [], []
    for helicity, singular in [(True, True), (False, False)]:
        pairs, kr, th, ph, expected = [], [], [], [], []
        for _ in range(20):
            l1, l2 = gen.integers(1, 6, 2)
            m1, m2 = gen.integers(-l1, l1 + 1), gen.integers(-l2, l2 + 1)
            p1, p2 = gen.integers(0, 2, 2)
            d = gen.standard_normal(3) * 2
            e, _ = native.expansion([(0, l1, m1, p1)], [(0, l2, m2, p2)], [tuple(d)], [tuple(xs)], (k, k), helicity,
                                    singular)
            r = np.linalg.norm(d)
            pairs.append(((int(l1), int(m1), int(p1)), (int(l2), int(m2), int(p2))))
            kr.append(k * r), th.append(np.arccos(d[2] / r)), ph.append(np.arctan2(d[1], d[0]))
            expected.append(e[0, 0])
        n = len(pairs)
        v, ctx = native.spherical_translation_record(pairs, [c128(kr), c128(th), c128(ph)], helicity, singular, (n,),
                                                     [(n,)] * 3)
        assert_close(v, expected, 1e-12, 1e-14)
        assert isinstance(ctx, native.SphericalTranslationContext)


def test_cylindrical_record_is_the_expansion_entry():
    k, kz = 1.4, 0.5
    krho = np.sqrt(k * k - kz * kz)
    d = np.array([0.7, -1.1, 0.4])
    rho, phi = np.hypot(d[0], d[1]), np.arctan2(d[1], d[0])
    for singular in (True, False):
        orders, expected = [], []
        for mu in range(-3, 4):
            for m in range(-3, 4):
                e, _ = native.cylindrical_expansion([(0, kz, mu, 1)], [(0, kz, m, 1)], [tuple(d)], [(0, 0, 0)], (k, k),
                                                    singular)
                orders.append(m - mu)
                expected.append(e[0, 0])
        n = len(orders)
        args = [c128([krho * rho]), c128([phi]), c128([d[2]]), c128([kz])]
        v, _ = native.cylindrical_translation_record(orders, args, singular, (n,), [()] * 4)
        assert_close(v, expected, 1e-12, 1e-14)


def spherical(shape=(2, 3), argument_shapes=((2, 1), (), (2, 3))):
    gen = rng(7)
    n = int(np.prod(shape))
    kr = np.broadcast_to(1 + gen.random(argument_shapes[0]) + 0.1j, shape)
    th = np.broadcast_to(np.array(0.6 + 0.05j).reshape(argument_shapes[1]), shape)
    ph = np.broadcast_to(gen.random(argument_shapes[2]) + 0j, shape)
    flat = lambda a, s: c128(a if int(np.prod(s)) > 1 else a.ravel()[:1])
    args = [flat(kr, argument_shapes[0]), flat(th, argument_shapes[1]), flat(ph, argument_shapes[2])]
    originals = [kr[:, :1], th[0, 0], ph]
    pairs = [((2, 1, 1), (3, -1, 1))]
    return pairs, args, shape, list(argument_shapes), originals


def cylindrical_case():
    gen = rng(8)
    n = 5
    args = [c128(1 + gen.random(n)), c128([0.4]), c128(gen.random(n)), c128([0.3])]
    return [2] * n, args, (n,), [(n,), (), (n,), ()]


def test_spherical_derivatives_and_broadcast_sums():
    pairs, args, shape, ashapes, originals = spherical()
    v, ctx = native.spherical_translation_record(pairs, args, True, True, shape, ashapes)
    assert v.shape == shape
    gen = rng(2)
    t = [gen.standard_normal(s) + 1j * gen.standard_normal(s) for s in ashapes]

    def f(h):
        moved = [c128(np.broadcast_to(a + h * ti, shape) if ti.size > 1 else a + h * ti) for a, ti in
                 zip(originals, t)]
        return native.spherical_translation_record(pairs, moved, True, True, shape, ashapes)[0]

    pushed = ctx.pushforward(*t)
    assert_close(pushed, central_difference(f, 0.0, 1.0, 1e-5), 1e-7, 1e-9)
    c = gen.standard_normal(shape) + 1j * gen.standard_normal(shape)
    g = ctx.pullback(c)
    assert [x.shape for x in g] == [tuple(s) for s in ashapes]
    assert abs(np.vdot(c, pushed) - sum(np.vdot(gi, ti) for gi, ti in zip(g, t))) < 1e-12 * np.abs(c).sum()
    # the kr cotangent of shape (2, 1) sums each row of the per-element one
    full = native.spherical_translation_record(pairs, [c128(np.broadcast_to(originals[0], shape))] + args[1:],
                                               True, True, shape, [shape, (), (2, 3)])[1].pullback(c)[0]
    assert_close(g[0], full.sum(axis=1, keepdims=True), 1e-14)
    again = native.spherical_translation_context(pairs, args, True, True, shape, ashapes)
    assert np.array_equal(again.pushforward(*t), pushed)


def test_cylindrical_derivatives_threads_and_sharing():
    orders, args, shape, ashapes = cylindrical_case()
    v, ctx = native.cylindrical_translation_record(orders, args, True, shape, ashapes)
    gen = rng(3)
    t = [gen.standard_normal(s) + 0j for s in ashapes]

    def f(h):
        moved = [c128(a + h * ti.ravel()) for a, ti in zip(args, t)]
        return native.cylindrical_translation_record(orders, moved, True, shape, ashapes)[0]

    pushed = ctx.pushforward(*[ti.real for ti in t])  # real tangents are converted
    assert_close(pushed, central_difference(f, 0.0, 1.0, 1e-5), 1e-7, 1e-9)
    c = gen.standard_normal(shape) + 1j * gen.standard_normal(shape)
    g = ctx.pullback(c)
    assert abs(np.vdot(c, pushed) - sum(np.vdot(gi, ti) for gi, ti in zip(g, t))) < 1e-12 * np.abs(c).sum()
    big = 3000
    bargs = [c128(1 + np.arange(big) * 1e-3), c128([0.4]), c128(np.linspace(0, 1, big)), c128([0.3])]
    bits = []
    for count in (1, 8):
        with threads(count):
            vv, cc = native.cylindrical_translation_record([3], bargs, False, (big,), [(big,), (), (big,), ()])
            bits.append((vv, cc.pullback(np.ones(big))))
    assert np.array_equal(bits[0][0], bits[1][0])
    assert all(np.array_equal(a, b) for a, b in zip(bits[0][1], bits[1][1]))
    seen = []
    workers = [threading.Thread(target=lambda: seen.append(cc.pullback(np.ones(big)))) for _ in range(4)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert all(all(np.array_equal(a, b) for a, b in zip(s, bits[1][1])) for s in seen)


def test_shapes_and_errors():
    one = c128([1.0])
    v, ctx = native.spherical_translation_record([((1, 0, 0), (1, 0, 0))] * 3, [one, one, one], True, True, (3,),
                                                 [(), (), ()])
    assert v.shape == (3,) and v[0] == v[1] == v[2]
    assert len(ctx.pullback(np.ones(3))) == 3
    v, ctx = native.spherical_translation_record([], [one, one, one], True, True, (0,), [(), (), ()])
    assert v.shape == (0,) and v.dtype == np.complex128
    with raises_exactly(ValueError, "output shape must match broadcast inputs"):
        native.spherical_translation_context([], [one, one, one], True, True, (1,), [(), (), ()])
    with raises_exactly(ValueError, "expected a sequence of length 3 (got 2)"):
        native.spherical_translation_record([((1, 0, 0), (1, 0, 0))], [one, one, one], True, True, (1,), [(), ()])
    with pytest.raises(TypeError):
        native.spherical_translation_record([((1, 0, 0), (1, 0, 0))], [np.ones(1), one, one], True, True, (1,),
                                            [(), (), ()])
    with raises_exactly(ValueError, "argument shapes must broadcast to output"):
        native.spherical_translation_record([((1, 0, 0), (1, 0, 0))], [one, one, one], True, True, (1,),
                                            [(2,), (), ()])
    with raises_exactly(ValueError, "invalid spherical mode"):
        native.spherical_translation_record([((0, 0, 0), (1, 0, 0))], [one, one, one], True, True, (1,), [(), (), ()])
    with raises_exactly(ValueError, "translation arrays must have equal lengths or scalar inputs"):
        native.spherical_translation_context([((1, 0, 0), (1, 0, 0))] * 2, [c128([1, 2, 3]), one, one], True, True,
                                             (3,), [(3,), (), ()])
    kr = c128(np.arange(1, 6))
    v, ctx = native.spherical_translation_record([((1, 0, 0), (1, 0, 0))], [kr, one, one], True, True, (1, 5),
                                                 [(1, 5), (), ()])
    with raises_exactly(ValueError, "expected 3 argument tangents"):
        ctx.pushforward(np.ones((1, 5)), 1.0)
    with raises_exactly(ValueError, "tangent must be finite with shape [1, 5]"):
        ctx.pushforward(np.ones(5), 1.0, 1.0)
    with raises_exactly(ValueError, "cotangent must be finite with shape (1, 5)"):
        ctx.pullback(np.ones(5))
    # a single entry declared with more elements: fine until the reduction
    v, ctx = native.spherical_translation_record([((1, 0, 0), (1, 0, 0))], [kr, one, one], True, True, (5,),
                                                 [(5,), (5,), ()])
    ctx.pushforward(np.ones(5), np.ones(5), 1.0)
    with pytest.raises(ValueError, match="^ShapeError/"):
        ctx.pullback(np.ones(5))
    orders, args, shape, ashapes = cylindrical_case()
    with raises_exactly(ValueError, "require |order difference| <= 256 and equal lengths or scalar inputs"):
        native.cylindrical_translation_record([300], args, True, shape, ashapes)
    with pytest.raises(TypeError):
        native.SphericalTranslationContext()
    with pytest.raises(TypeError):
        native.cylindrical_translation_record("ab", args, True, shape, ashapes)
