"""Derivative methods of FieldContext and FieldOperatorContext: against
fourth-order central differences, the dot-product identity, the operator's
tangent against the field's, layouts and the messages of the faces."""
import numpy as np
import pytest

import quorixfast._native as native
from record_checks import raises_exactly, threads

POSITIONS = np.array([[0.0, 0.0, 0.0], [0.4, -0.2, 0.3]])
POINTS = np.array([[0.9, -0.4, 1.3], [-1.7, 0.6, 0.2], [0.35, 2.1, -0.8]])
SPHERICAL = [(p, l, m, pol) for p in (0, 1) for l in (1, 2) for m in range(-l, l + 1) for pol in (0, 1)]
CYLINDRICAL = [(p, kz, m, pol) for p in (0, 1) for kz in (0.3, -0.5) for m in (-1, 0, 2) for pol in (0, 1)]

CASES = {
    "spherical-chiral-outgoing": (native.field, native.field_operator, SPHERICAL, (1.1 + 0.05j, 1.4 + 0.1j), True,
                                  True),
    "spherical-parity-regular": (native.field, native.field_operator, SPHERICAL, (1.2, 1.2), False, False),
    "cylindrical-parity-regular": (native.cylindrical_field, native.cylindrical_field_operator, CYLINDRICAL,
                                   (1.2 + 0.1j, 1.2 + 0.1j), False, False),
    "cylindrical-chiral-outgoing": (native.cylindrical_field, native.cylindrical_field_operator, CYLINDRICAL,
                                    (1.2 + 0.1j, 0.9 + 0.2j), True, True),
}


def rand(rng, shape, complex_=True):
    x = rng.standard_normal(shape)
    return x + 1j * rng.standard_normal(shape) if complex_ else x


@pytest.mark.parametrize("case", sorted(CASES))
def test_tangents_and_cotangents(case):
    field, operator, modes, ks, helicity, singular = CASES[case]
    cylindrical = field is native.cylindrical_field
    rng = np.random.default_rng(8)
    m, p = len(modes), len(POINTS)
    c = rand(rng, m)
    t = dict(coefficients=rand(rng, m), points=rand(rng, (p, 3), False), positions=rand(rng, (2, 3), False),
             ks=rand(rng, 2), kz=rand(rng, m, False))
    if ks[0] == ks[1]:
        t["ks"][1] = t["ks"][0]

    def value(h):
        moved = [(q, a + h * t["kz"][j] if cylindrical else a, mm, pol) for j, (q, a, mm, pol) in enumerate(modes)]
        return field(moved, POSITIONS + h * t["positions"], c + h * t["coefficients"], POINTS + h * t["points"],
                     tuple(np.asarray(ks) + h * t["ks"]), helicity, singular)[0]

    _, ctx = field(modes, POSITIONS, c, POINTS, ks, helicity, singular)
    if cylindrical:
        pushed = ctx.pushforward_axial(t["coefficients"], t["points"], t["positions"], t["ks"], t["kz"])
    else:
        pushed = ctx.pushforward(t["coefficients"], t["points"], t["positions"], t["ks"])
    h = 1e-3
    fd = (8 * (value(h) - value(-h)) - (value(2 * h) - value(-2 * h))) / (12 * h)
    assert np.abs(pushed - fd).max() < 1e-7 * (1 + np.abs(fd).max())

    g = rand(rng, (p, 3))
    pulled = ctx.pullback_axial(g) if cylindrical else ctx.pullback(g)
    lhs = np.vdot(g, pushed).real
    rhs = (np.vdot(pulled[0], t["coefficients"]).real + np.sum(pulled[1] * t["points"])
           + np.sum(pulled[2] * t["positions"]) + np.vdot(pulled[3], t["ks"]).real)
    if cylindrical:
        rhs += np.dot(pulled[4], t["kz"])
    assert abs(lhs - rhs) < 1e-11 * (1 + abs(lhs))

    op, octx = operator(modes, POSITIONS, POINTS, ks, helicity, singular)
    if cylindrical:
        dA = octx.pushforward_axial(t["points"], t["positions"], t["ks"], t["kz"])
    else:
        dA = octx.pushforward(t["points"], t["positions"], t["ks"])
    assert dA.shape == (p, 3, m) and dA.strides == (48, 16, 48 * p)
    assert np.abs(dA @ c + op @ t["coefficients"] - pushed).max() < 1e-11 * (1 + np.abs(pushed).max())
    G = rand(rng, (p, 3, m))
    opulled = octx.pullback_axial(G) if cylindrical else octx.pullback(G)
    assert len(opulled) == (4 if cylindrical else 3)
    olhs = np.vdot(G, dA).real
    orhs = np.sum(opulled[0] * t["points"]) + np.sum(opulled[1] * t["positions"]) + np.vdot(opulled[2], t["ks"]).real
    if cylindrical:
        orhs += np.dot(opulled[3], t["kz"])
    assert abs(olhs - orhs) < 1e-11 * (1 + abs(olhs))
    # the non-contiguous tangent itself and a C-ordered copy pull back alike
    same = octx.pullback(dA)
    copy = octx.pullback(np.ascontiguousarray(dA))
    for a, b in zip(same, copy):
        assert np.array_equal(a, b)
    # contexts rebuilt from their states pull back identically
    again = type(ctx)._from_state(ctx._state())
    for a, b in zip(pulled, again.pullback_axial(g) if cylindrical else again.pullback(g)):
        assert np.array_equal(a, b)


def test_results_do_not_depend_on_the_thread_count():
    modes = [(0, l, m, pol) for l in (1, 2, 3) for m in range(-l, l + 1) for pol in (0, 1)]
    c = np.linspace(0.1, 1.0, len(modes)) + 0.5j
    for p in (1, 64, 65, 4097):
        points = np.random.default_rng(p).standard_normal((p, 3)) + 2.0
        g = np.random.default_rng(1).standard_normal((p, 3)) + 0j
        out = []
        for n in (1, 8):
            with threads(n):
                _, ctx = native.field(modes, [(0, 0, 0)], c, points, (1.0, 1.0), False, True)
                _, octx = native.field_operator(modes, [(0, 0, 0)], points[:65], (1.0, 1.0), False, True)
                dA = octx.pushforward(g.real[:65], np.ones((1, 3)), [1, 0])
                out.append(ctx.pullback(g) + (ctx.pushforward(c, g.real, np.ones((1, 3)), [1, 1]), dA)
                           + octx.pullback(dA))
        for a, b in zip(*out):
            assert np.array_equal(a, b)


def test_face_messages():
    _, ctx = native.field(SPHERICAL, POSITIONS, np.ones(len(SPHERICAL), complex), POINTS, (1, 1), False, False)
    _, octx = native.field_operator(SPHERICAL, POSITIONS, POINTS, (1, 1), False, False)
    m = len(SPHERICAL)
    good = dict(points=np.zeros((3, 3)), positions=np.zeros((2, 3)), ks=np.zeros(2))
    with raises_exactly(ValueError, f"tangent must be finite with shape [{m}]"):
        ctx.pushforward(np.zeros(m + 1), **good)
    with raises_exactly(ValueError, "tangent must be finite with shape [3, 3]"):
        ctx.pushforward(np.zeros(m), np.zeros((4, 3)), good["positions"], good["ks"])
    with raises_exactly(ValueError, "tangent must be finite with shape [2]"):
        ctx.pushforward(np.zeros(m), good["points"], good["positions"], np.zeros((2, 1)))
    with raises_exactly(ValueError, "tangent of a real input must be real"):
        ctx.pushforward(np.zeros(m), good["points"] + 1e-300j, good["positions"], good["ks"])
    with raises_exactly(ValueError, "axial field derivatives require a cylindrical basis"):
        ctx.pushforward_axial(np.zeros(m), **good, kz=np.zeros(m))
    with raises_exactly(ValueError, "axial field derivatives require a cylindrical basis"):
        ctx.pullback_axial(np.zeros((3, 3)))
    with raises_exactly(ValueError, "cotangent must be finite with shape (3, 3)"):
        ctx.pullback(np.zeros((3, 4)))
    with raises_exactly(ValueError, f"cotangent must be finite with shape (3, 3, {m})"):
        octx.pullback(np.zeros((3, 3)))
    with raises_exactly(ValueError, "axial field derivatives require a cylindrical basis"):
        octx.pullback_axial(np.zeros((3, 3, m)))
    with pytest.raises(TypeError):
        octx.pushforward(np.zeros(m), **good)
    empty_values, empty = native.field_operator(SPHERICAL, POSITIONS, np.zeros((0, 3)), (1, 1), False, False)
    assert empty.pushforward(np.zeros((0, 3)), np.zeros((2, 3)), np.zeros(2)).shape == (0, 3, m)
    assert empty.pullback(np.zeros((0, 3, m)))[0].shape == (0, 3)
