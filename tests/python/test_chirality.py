"""Chirality forms of plane modes: chirality_density and oriented_chirality
with their contexts (values against the closed forms, derivatives by central
differences and the dot-product identity, saved states, argument errors)."""
import numpy as np
import pytest

import quorixfast._native as native
from record_checks import raises_exactly

DENSITY_INPUTS = "chirality requires matching finite wavenumbers, nonzero full k and finite interval"
ORIENTED_INPUTS = "chirality requires matching finite geometry, polarization 0/1 and axis 0/1/2"
INVALID_STATE = "invalid native derivative state"


def mean_exp(a, z0, z1):
    if z0 == z1:
        return np.exp(a * z0)
    return (np.exp(a * z1) - np.exp(a * z0)) / (a * (z1 - z0))


def density_reference(ks, qs, z):
    out = np.empty((3, len(ks)), complex)
    for i, (k, q) in enumerate(zip(ks, qs)):
        k2 = abs(k) ** 2
        f = 2 * (k.real ** 2 + q.imag ** 2) / k2
        g = 4 * (k.real ** 2 - q.real ** 2) / k2
        out[:, i] = [f * mean_exp(-2 * q.imag, *z), f * mean_exp(2 * q.imag, *z), g * mean_exp(2j * q.real, *z)]
    return out


def oriented_reference(t, qs, pols, axis, z):
    out = np.empty((3, len(qs)), complex)
    for i, q in enumerate(qs):
        k = np.zeros(3, complex)
        k[axis], k[(axis + 1) % 3], k[(axis + 2) % 3] = q, t[i, 0], t[i, 1]
        km = k.copy()
        km[axis] = -q
        e = np.array(native.plane_polarization(list(k), int(pols[i]), True))
        f = np.array(native.plane_polarization(list(km), int(pols[i]), True))
        s = 2 * int(pols[i]) - 1
        out[:, i] = [2 * s * np.vdot(e, e) * mean_exp(-2 * q.imag, *z),
                     2 * s * np.vdot(f, f) * mean_exp(2 * q.imag, *z),
                     4 * s * np.vdot(f, e) * mean_exp(2j * q.real, *z)]
    return out


rng = np.random.default_rng(51)
KS = rng.uniform(0.5, 2, 4) + 1j * rng.uniform(0, 0.3, 4)
QS = rng.uniform(-1, 1, 4) + 1j * rng.uniform(-0.3, 0.3, 4)
T = rng.uniform(-1, 1, (4, 2))
POLS = [0, 1, 1, 0]


def test_density_values_layout_and_strides():
    big = np.zeros(8, complex)
    big[::2] = KS
    v, ctx = native.chirality_density(big[::2], QS, (0.2, 1.7))
    assert type(ctx) is native.ChiralityDensityContext
    assert v.shape == (3, 4) and v.dtype == np.complex128 and v.flags.f_contiguous
    np.testing.assert_allclose(v, density_reference(KS, QS, (0.2, 1.7)), rtol=1e-12)
    np.testing.assert_array_equal(v, native.chirality_density(KS.copy(), QS, [0.2, 1.7])[0])
    one, _ = native.chirality_density(np.array([1.3 + 0j]), np.array([0.5 + 0j]), (0.0, 0.0))
    assert one.shape == (3, 1)
    np.testing.assert_allclose(one[:, 0], [2, 2, 4 * (1.69 - 0.25) / 1.69], rtol=1e-15)


def test_oriented_values_on_every_axis():
    for axis in range(3):
        v, ctx = native.oriented_chirality(T, QS, bytes(POLS), axis, (1.0, -0.5))
        assert type(ctx) is native.OrientedChiralityContext
        assert v.shape == (3, 4) and v.flags.f_contiguous
        np.testing.assert_allclose(v, oriented_reference(T, QS, POLS, axis, (1.0, -0.5)), rtol=1e-12, atol=1e-15)
        np.testing.assert_array_equal(v, native.oriented_chirality(T, QS, POLS, axis, (1.0, -0.5))[0])


@pytest.mark.parametrize("call, exc, text", [
    (lambda: native.chirality_density(list(KS), QS, (0, 1)), TypeError, None),
    (lambda: native.chirality_density(KS.real.copy(), QS, (0, 1)), TypeError, None),
    (lambda: native.chirality_density(np.zeros(0, complex), np.zeros(0, complex), (0, 1)), ValueError, DENSITY_INPUTS),
    (lambda: native.chirality_density(KS[:2], QS[:3], (0, 1)), ValueError, DENSITY_INPUTS),
    (lambda: native.chirality_density(np.array([0j]), QS[:1], (0, 1)), ValueError, DENSITY_INPUTS),
    (lambda: native.chirality_density(KS, QS, (0, np.inf)), ValueError, DENSITY_INPUTS),
    (lambda: native.oriented_chirality(T.tolist(), QS, POLS, 2, (0, 1)), TypeError, None),
    (lambda: native.oriented_chirality(T.astype(np.float32), QS, POLS, 2, (0, 1)), TypeError, None),
    (lambda: native.oriented_chirality(np.zeros((4, 3)), QS, POLS, 2, (0, 1)), ValueError,
     "transverse must have shape (N, 2)"),
    (lambda: native.oriented_chirality(np.zeros((0, 2)), np.zeros(0, complex), [], 2, (0, 1)), ValueError,
     ORIENTED_INPUTS),
    (lambda: native.oriented_chirality(T, QS, POLS, 3, (0, 1)), ValueError, ORIENTED_INPUTS),
    (lambda: native.oriented_chirality(T, QS, [0, 1, 2, 0], 2, (0, 1)), ValueError, ORIENTED_INPUTS),
    (lambda: native.oriented_chirality(T, QS, POLS[:3], 2, (0, 1)), ValueError, ORIENTED_INPUTS),
    (lambda: native.oriented_chirality(T, QS, "0101", 2, (0, 1)), TypeError, None),
    (lambda: native.oriented_chirality(np.zeros((1, 2)), np.zeros(1, complex), [1], 2, (0, 1)), ValueError,
     "wavevector must be nonzero"),
])
def test_argument_errors(call, exc, text):
    with pytest.raises(exc) as info:
        call()
    if text is not None:
        assert str(info.value) == text


def central_check(record, args, tangents, push, real_out=None):
    h = 1e-6
    plus = record(*[a + h * t for a, t in zip(args, tangents)])[0]
    minus = record(*[a - h * t for a, t in zip(args, tangents)])[0]
    np.testing.assert_allclose(push, (plus - minus) / (2 * h), rtol=1e-6, atol=1e-8)


def pairing(cot, tangent):
    return np.sum(np.real(np.conj(cot) * tangent))


def test_density_derivatives():
    z = np.array([0.3, 1.1])
    v, ctx = native.chirality_density(KS, QS, z)
    dk = rng.normal(size=4) + 1j * rng.normal(size=4)
    dq = rng.normal(size=4) + 1j * rng.normal(size=4)
    dz = rng.normal(size=2)
    t = ctx.pushforward(dk, dq, dz)
    assert t.shape == (3, 4) and t.flags.f_contiguous
    central_check(lambda k, q, zz: native.chirality_density(k, q, tuple(zz)), (KS, QS, z), (dk, dq, dz), t)
    c = rng.normal(size=(3, 4)) + 1j * rng.normal(size=(3, 4))
    gk, gq, gz = ctx.pullback(c)
    assert gk.shape == (4,) and gq.shape == (4,) and gz.shape == (2,) and gz.dtype == np.float64
    assert np.isclose(pairing(c, t), pairing(gk, dk) + pairing(gq, dq) + gz @ dz, rtol=1e-12)
    np.testing.assert_array_equal(ctx.pushforward(dk, dq, dz + 0j), t)
    with raises_exactly(ValueError, "tangent of a real input must be real"):
        ctx.pushforward(dk, dq, dz + 1j)
    with raises_exactly(ValueError, "tangent must be finite with shape [4]"):
        ctx.pushforward(np.zeros(5, complex), dq, dz)
    with raises_exactly(ValueError, "tangent must be finite with shape [2]"):
        ctx.pushforward(dk, dq, np.zeros(3))
    with raises_exactly(ValueError, "cotangent must be finite with shape (3, 4)"):
        ctx.pullback(np.zeros((4, 3), complex))
    _, one = native.chirality_density(KS[:1], QS[:1], z)
    assert one.pushforward(1 + 0j, 2j, [0, 0]).shape == (3, 1)


def test_oriented_derivatives():
    z = np.array([0.5, -0.2])
    t0 = T.copy()
    t0[3] = 0  # normal incidence: its transverse tangent does nothing
    for axis in range(3):
        v, ctx = native.oriented_chirality(t0, QS, POLS, axis, z)
        dt = rng.normal(size=(4, 2))
        dt[3] = 0
        dq = rng.normal(size=4) + 1j * rng.normal(size=4)
        dz = rng.normal(size=2)
        t = ctx.pushforward(dt, dq, dz)
        central_check(lambda tt, q, zz: native.oriented_chirality(tt, q, POLS, axis, tuple(zz)),
                      (t0, QS, z), (dt, dq, dz), t)
        c = rng.normal(size=(3, 4)) + 1j * rng.normal(size=(3, 4))
        gt, gq, gz = ctx.pullback(c)
        assert gt.shape == (4, 2) and gt.dtype == np.float64 and gq.shape == (4,) and gz.shape == (2,)
        assert np.all(gt[3] == 0)
        assert np.isclose(pairing(c, t), np.sum(gt * dt) + pairing(gq, dq) + gz @ dz, rtol=1e-12)
        other = np.ones((4, 2))
        other[3] = 5
        np.testing.assert_array_equal(ctx.pushforward(other * [[1], [1], [1], [0]], dq, dz)[:, 3],
                                      ctx.pushforward(other, dq, dz)[:, 3])
    with raises_exactly(ValueError, "tangent must be finite with shape [4, 2]"):
        ctx.pushforward(np.zeros((4, 3)), dq, dz)
    with raises_exactly(ValueError, "cotangent must be finite with shape (3, 4)"):
        ctx.pullback(np.zeros((4, 3), complex))


def test_states():
    for record, args, cls, size in [
        (native.chirality_density, (KS, QS, (0.1, 0.4)), native.ChiralityDensityContext, 32 * 4 + 24),
        (native.oriented_chirality, (T, QS, POLS, 1, (0.1, 0.4)), native.OrientedChiralityContext, 33 * 4 + 32),
    ]:
        v, ctx = record(*args)
        state = ctx._state()
        assert state.dtype == np.uint8 and state.shape == (size,) and cls._state_spec(4) == size
        back = cls._from_state(state)
        c = np.ones((3, 4), complex)
        for a, b in zip(back.pullback(c), ctx.pullback(c)):
            np.testing.assert_array_equal(a, b)
        with raises_exactly(ValueError, INVALID_STATE):
            cls._from_state(state[:-1].copy())
        with raises_exactly(ValueError, INVALID_STATE):
            cls._state_spec(0)
    assert native.ChiralityDensityContext._state_spec(1) == 56
    assert native.OrientedChiralityContext._state_spec(1) == 65
    with raises_exactly(ValueError, INVALID_STATE):
        native.ChiralityDensityContext._state_spec(2 ** 59)
    # A zero wavenumber is read back, but its tangents overflow.
    state = native.chirality_density(KS[:1], QS[:1], (0, 1))[1]._state()
    state[8:24] = 0
    ctx = native.ChiralityDensityContext._from_state(state)
    with raises_exactly(ValueError, "chirality density overflow"):
        ctx.pushforward(0j, 0j, [0.0, 0.0])
