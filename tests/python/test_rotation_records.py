"""Rotation matrices of spherical and cylindrical bases and RotationContext."""
import threading

import numpy as np
import pytest

import quorixfast._native as native
from record_checks import assert_close, central_difference, raises_exactly, rng, threads

ANGLES = (0.3, 0.4, 0.2)


def sw_modes(lmax, position=0):
    return [(position, l, m, p) for l in range(1, lmax + 1) for m in range(-l, l + 1) for p in (1, 0)]


def test_spherical_entries_are_wigner_d():
    modes = sw_modes(6) + sw_modes(2, 1)
    pos = [(0.0, 0.0, 0.0), (0.0, 0.0, 0.0)]
    m, _ = native.rotation(modes, modes, pos, pos, ANGLES)
    assert m.flags.c_contiguous and m.shape == (len(modes), len(modes))
    for i, (ci, li, mi, pi) in enumerate(modes):
        for j, (cj, lj, mj, pj) in enumerate(modes):
            if (ci, li, pi) == (cj, lj, pj):
                expected = native.wignerd(li, mi, mj, *ANGLES)
                assert abs(m[i, j] - expected) <= 1e-13
            else:
                assert m[i, j] == 0  # also for equal points at different indices


def test_small_rotation_and_its_zero():
    m, _ = native.rotation([(0, 1, 0, 1)], [(0, 1, 0, 1), (0, 1, 1, 1), (0, 1, 0, 0)], [(0, 0, 0)], [(0, 0, 0)], ANGLES)
    assert m.shape == (1, 3) and m[0, 2] == 0
    assert_close(m[0, :2], [native.wignerd(1, 0, 0, *ANGLES), native.wignerd(1, 0, 1, *ANGLES)], 1e-14)


def test_cylindrical_entries_and_signed_zero_axial_wavenumbers():
    modes = [(0, kz, mm, p) for kz in (0.0, 0.5) for mm in range(-3, 4) for p in (1, 0)]
    m, _ = native.cylindrical_rotation(modes, modes, [(0, 0, 0)], [(0, 0, 0)], (0.7, -0.0, 0.4))
    expected = np.diag([np.exp(-1j * mm * 1.1) for _, _, mm, _ in modes])
    assert_close(m, expected, 1e-15, 1e-15)
    # -0.0 and +0.0 are one axial wavenumber: they couple
    m, ctx = native.cylindrical_rotation([(0, 0.0, 2, 1)], [(0, -0.0, 2, 1)], [(0, 0, 0)], [(0, 0, 0)], (0.7, 0.0, 0.4))
    assert_close(m, [[np.exp(-2j * 1.1)]], 1e-15)
    assert len(ctx._state()) == native.RotationContext._state_spec([(0, 0.0, 2, 1)], [(0, -0.0, 2, 1)], cylindrical=True)
    with raises_exactly(ValueError, "cylindrical rotation requires finite angles and theta=0"):
        native.cylindrical_rotation(modes, modes, [(0, 0, 0)], [(0, 0, 0)], (0.7, 1e-300, 0.4))


def cases():
    sph = sw_modes(3) + sw_modes(1, 1)
    cyl = [(0, kz, mm, p) for kz in (0.0, 0.5) for mm in range(-2, 3) for p in (1, 0)]
    pos = [(0, 0, 0), (1, 0, 0)]
    return {
        "spherical": (lambda a: native.rotation(sph, sph[::-1], pos, pos, tuple(a)), (sph, sph[::-1], False)),
        "cylindrical": (lambda a: native.cylindrical_rotation(cyl, cyl, pos[:1], pos[:1], tuple(a)), (cyl, cyl, True)),
    }


@pytest.mark.parametrize("kind", ["spherical", "cylindrical"])
def test_derivatives_states_and_threads(kind):
    record, (dest, src, cylindrical) = cases()[kind]
    gen = rng(4)
    a = np.array(ANGLES) * (np.array([1, 0, 1]) if cylindrical else 1)
    t = gen.standard_normal(3) * (np.array([1, 0, 1]) if cylindrical else 1)
    m, ctx = record(a)
    pushed = ctx.pushforward(t)
    assert pushed.flags.f_contiguous and pushed.shape == m.shape
    assert_close(pushed, central_difference(lambda x: record(x)[0], a, t, 1e-5), 1e-8, 1e-9)
    c = gen.standard_normal(m.shape) + 1j * gen.standard_normal(m.shape)
    g = ctx.pullback(c)
    assert isinstance(g, list) and len(g) == 3
    assert abs(np.vdot(c, pushed).real - np.dot(g, t)) < 1e-12 * np.abs(c).sum()
    if cylindrical:
        assert not ctx.pushforward(np.array([0.0, 1.0, 0.0])).any() and g[1] == 0
    state = ctx._state()
    assert len(state) == native.RotationContext._state_spec(dest, src, cylindrical=cylindrical)
    back = native.RotationContext._from_state(state)
    assert np.array_equal(back._state(), state) and back.pullback(c) == g
    with raises_exactly(ValueError, "invalid native derivative state"):
        native.RotationContext._from_state(state[:-1])
    with raises_exactly(ValueError, "invalid native derivative state"):
        native.RotationContext._from_state(np.append(state, np.uint8(1)))
    bits = []
    for count in (1, 8):
        with threads(count):
            mm, cc = record(a)
            bits.append((mm, cc.pushforward(t), cc.pullback(c)))
    assert np.array_equal(bits[0][0], bits[1][0]) and np.array_equal(bits[0][1], bits[1][1])
    assert bits[0][2] == bits[1][2]
    seen = []
    workers = [threading.Thread(target=lambda: seen.append(ctx.pullback(c))) for _ in range(4)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert seen == [g] * 4


def test_state_sizes_and_errors():
    state_size = native.RotationContext._state_spec
    assert state_size([(0, 1, 0, 1)], [(0, 1, 0, 1)]) == 185
    assert state_size([(0, 0.5, 2, 1)], [(0, 0.5, 2, 1)], cylindrical=True) == 65
    assert state_size([], []) == 25 + 8
    with raises_exactly(ValueError, "invalid spherical mode"):
        state_size([(0, 0, 0, 1)], [])
    m, ctx = native.rotation([(0, 1, 0, 1)], [(0, 1, 0, 1), (0, 1, 1, 1), (0, 1, 0, 0)], [(0, 0, 0)], [(0, 0, 0)], ANGLES)
    for args, exc, text in [
        (([(0, 1, 0, 1)], [(0, 1, 0, 1)], [(0, 0, 0)], [(0, 0, 0)], (0.1, 0.2)), ValueError,
         "expected a sequence of length 3 (got 2)"),
        (([(0, 1, 0, 1)], [(0, 1, 0, 1)], [(0, 0, 0)], [(0, 0, 0)], (0.1, np.nan, 0)), ValueError,
         "rotation angles must be finite"),
        (([], [(0, 1, 0, 1)], [(0, 0, 0)], [(0, 0, 0)], ANGLES), ValueError, "basis must be nonempty with finite positions"),
    ]:
        with pytest.raises(exc) as info:
            native.rotation(*args)
        assert text in str(info.value)
    with raises_exactly(ValueError, "tangent must be finite with shape [3]"):
        ctx.pushforward(np.array([0.1, 0.2]))
    with raises_exactly(ValueError, "tangent must be finite with shape [3]"):
        ctx.pushforward(np.array([0.1, np.nan, 0.2]))
    for bad in ([0.1, 0.2, 0.3], np.zeros(3, np.float32)):
        with pytest.raises(TypeError):
            ctx.pushforward(bad)
    assert len(ctx.pullback([[1, 2, 3]])) == 3
    with raises_exactly(ValueError, "cotangent must be finite with shape (1, 3)"):
        ctx.pullback(np.zeros((3, 1)))
    with raises_exactly(ValueError, "invalid native derivative state"):
        native.RotationContext._from_state(np.zeros(0, np.uint8))
    with raises_exactly(TypeError, "The given array is not contiguous or is misaligned."):
        native.RotationContext._from_state(np.repeat(ctx._state(), 2)[::2])
    with pytest.raises(TypeError):
        native.RotationContext._from_state(np.zeros(3))
    with pytest.raises(TypeError):
        native.RotationContext()
