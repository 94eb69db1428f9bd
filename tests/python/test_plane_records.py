"""plane_field and plane_phases with their contexts, and the translation-phase
ufunc of the fallback table: values against the closed forms, pushforwards
against 4th-order differences, pullbacks by the dot-product test of the real
pairing, fixed wave vectors, saved states and their corruptions, layouts,
messages and thread independence."""
import types

import numpy as np
import pytest

import quorixfast._native as native
from record_checks import expect_error, random_complex, threads

RNG = np.random.default_rng(22)
INVALID = "invalid native derivative state"
FIELD_INPUTS = "require nonempty plane modes, finite points, matching finite amplitudes and polarizations"
PHASE_INPUTS = "require finite displacements and nonempty finite wavevectors"
AXIS = "plane-wave direction derivative is undefined on the polarization axis; fix the wavevectors"


def _vectors(m):
    k = RNG.normal(size=(m, 3)) + 1j * RNG.normal(scale=0.05, size=(m, 3))
    return np.ascontiguousarray(k)


def _closed_form(k, pols, r, helicity):
    """(P, 3, M): A_p(k_j) exp(i k_j . r_p) from plane_polarization."""
    a = np.array([native.plane_polarization(kk, int(p), helicity) for kk, p in zip(k, pols)])  # (M, 3)
    return a.T[None, :, :] * np.exp(1j * (r @ k.T))[:, None, :]


@pytest.mark.parametrize("helicity", [True, False])
def test_field_and_operator_against_the_closed_form(helicity):
    k, r = _vectors(5), RNG.normal(size=(7, 3))
    pols = RNG.integers(0, 2, 5)
    op, _ = native.plane_field(k, pols.tolist(), r, None, helicity, False)
    assert op.shape == (7, 3, 5) and op.strides == (48, 16, 48 * 7)
    assert np.allclose(op, _closed_form(k, pols, r, helicity), rtol=1e-13, atol=1e-15)
    c = random_complex(RNG, 5)
    weighted, _ = native.plane_field(k, bytes(pols.tolist()), r, c, helicity, False)
    assert weighted.shape == (7, 3) and weighted.flags.c_contiguous
    assert np.allclose(weighted, op @ c, rtol=1e-13, atol=1e-15)
    zero, _ = native.plane_field(k, pols, np.zeros((0, 3)), None, helicity, False)
    assert zero.shape == (0, 3, 5)


def test_phases_and_translate_against_the_closed_form(probe):
    k, r = _vectors(6), RNG.normal(size=(9, 3))
    ph, _ = native.plane_phases(r, k)
    assert ph.shape == (9, 6) and ph.strides == (16, 16 * 9) and ph.flags.f_contiguous
    expected = np.exp(-(r @ k.imag.T)) * (np.cos(r @ k.real.T) + 1j * np.sin(r @ k.real.T))
    assert np.allclose(ph, expected, rtol=1e-14, atol=0)
    probe.ufunc_register(types.ModuleType("scratch"))
    translate = probe.fallback_ufuncs()["translate"]
    assert translate.types == ["dddddd->D", "DDDddd->D"] and translate.signature is None
    t = translate(k[:, 0][None, :], k[:, 1][None, :], k[:, 2][None, :], r[:, 0:1], r[:, 1:2], r[:, 2:3])
    assert np.allclose(t, expected, rtol=1e-14)
    assert translate(0.0, 0.0, 1j, 0.0, 0.0, 1.0) == np.exp(-1)
    assert translate(0.0, 0.0, 0.0, 3.0, -2.0, 1e300) == 1
    assert translate(0.0, 0.0, 800j, 0.0, 0.0, 1.0) == 0
    for args, text in [((0.0, 0.0, -800j, 0.0, 0.0, 1.0), "non-finite plane translation"),
                       ((1e200, 0.0, 0.0, 1e200, 0.0, 0.0), "non-finite plane translation"),
                       ((0.0, 0.0, 1.0, np.nan, 0.0, 0.0), "plane translation requires finite arguments"),
                       ((0.0, complex(0, np.inf), 1.0, 0.0, 0.0, 0.0), "plane translation requires finite arguments")]:
        expect_error(lambda: translate(*args), ValueError, text)


def _field_record(k, pols, r, c, helicity, fixed):
    return native.plane_field(k, pols, r, c, helicity, fixed)


@pytest.mark.parametrize("weighted", [True, False])
@pytest.mark.parametrize("fixed", [True, False])
def test_field_derivatives(weighted, fixed):
    m, p = 4, 6
    k, r = _vectors(m), RNG.normal(size=(p, 3))
    pols = [0, 1, 1, 0]
    c = random_complex(RNG, m) if weighted else None
    values, ctx = _field_record(k, pols, r, c, True, fixed)
    dc = random_complex(RNG, m) if weighted else np.zeros(0, complex)
    dr, dk = RNG.normal(size=(p, 3)), random_complex(RNG, (m, 3))
    pushed = ctx.pushforward(dc, dr, dk)
    assert pushed.shape == values.shape
    h = 1e-4

    def at(s):
        cc = None if c is None else c + s * h * dc
        kk = k if fixed else k + s * h * dk
        out = _field_record(kk, pols, r + s * h * dr, cc, True, fixed)[0]
        if fixed:  # the wave vectors move in the phases only
            a = np.array([native.plane_polarization(x, pp, True) for x, pp in zip(k, pols)])
            e = np.exp(1j * ((r + s * h * dr) @ (k + s * h * dk).T))
            op = a.T[None] * e[:, None, :]
            out = op if cc is None else op @ cc
        return out

    fd = (-at(2) + 8 * at(1) - 8 * at(-1) + at(-2)) / (12 * h)
    if fixed:
        # the tangents of the wave vectors are ignored entirely
        fd_k0 = ctx.pushforward(dc, dr, np.zeros((m, 3)))
        assert np.array_equal(pushed, fd_k0)
        dk0 = np.zeros((m, 3))

        def at0(s):
            cc = None if c is None else c + s * h * dc
            return _field_record(k, pols, r + s * h * dr, cc, True, fixed)[0]

        fd = (-at0(2) + 8 * at0(1) - 8 * at0(-1) + at0(-2)) / (12 * h)
        dk = dk0
    assert np.max(np.abs(pushed - fd)) < 1e-8 * max(1.0, np.max(np.abs(fd)))
    g = random_complex(RNG, values.shape)
    gc, gr, gk = ctx.pullback(g)
    assert gc.shape == ((m,) if weighted else (0,)) and gr.shape == (p, 3) and gr.dtype == np.float64
    assert gk.shape == (m, 3)
    if fixed:
        assert not gk.any()
    lhs = np.vdot(g, pushed).real
    rhs = np.vdot(gc, dc).real + np.sum(gr * dr) + np.vdot(gk, dk).real
    assert abs(lhs - rhs) < 1e-11 * max(1.0, abs(lhs))


def test_field_pullback_orders_and_threads():
    for m, p in [(3, 2000), (2000, 3), (70, 70)]:
        k, r = _vectors(m), RNG.normal(size=(p, 3))
        pols = RNG.integers(0, 2, m).tolist()
        for c in (None, random_complex(RNG, m)):
            values, ctx = native.plane_field(k, pols, r, c, False, False)
            g = random_complex(RNG, values.shape)
            results = []
            for count in (1, 8):
                with threads(count):
                    results.append((native.plane_field(k, pols, r, c, False, False)[0], ctx.pullback(g),
                                    ctx.pullback(np.asfortranarray(g)),
                                    ctx.pushforward(np.zeros(0 if c is None else m), r, k)))
            (v1, g1, f1, t1), (v8, g8, f8, t8) = results
            assert np.array_equal(v1, v8) and np.array_equal(t1, t8)
            assert all(np.array_equal(a, b) for a, b in zip(g1, g8))
            assert all(np.array_equal(a, b) for a, b in zip(g1, f1))


def test_phase_derivatives_and_layouts():
    for p, v in [(5, 8), (9, 4), (6, 6), (2000, 3), (3, 2000)]:
        k, r = _vectors(v), RNG.normal(size=(p, 3))
        ph, ctx = native.plane_phases(r, k)
        dr, dk = RNG.normal(size=(p, 3)), random_complex(RNG, (v, 3))
        pushed = ctx.pushforward(dr, dk)
        assert pushed.shape == (p, v) and pushed.flags.f_contiguous
        h = 1e-4
        at = lambda s: native.plane_phases(r + s * h * dr, k + s * h * dk)[0]
        fd = (-at(2) + 8 * at(1) - 8 * at(-1) + at(-2)) / (12 * h)
        assert np.max(np.abs(pushed - fd)) < 1e-8 * max(1.0, np.max(np.abs(fd)))
        g = random_complex(RNG, (p, v))
        gr, gk = ctx.pullback(g)
        lhs = np.vdot(g, pushed).real
        assert abs(lhs - (np.sum(gr * dr) + np.vdot(gk, dk).real)) < 1e-11 * max(1.0, abs(lhs))
        for other in (np.asfortranarray(g), np.ascontiguousarray(g), np.repeat(g, 2, axis=1)[:, ::2]):
            o = ctx.pullback(other)
            assert np.array_equal(o[0], gr) and np.array_equal(o[1], gk)
        with threads(1):
            one = ctx.pullback(g), ctx.pushforward(dr, dk), native.plane_phases(r, k)[0]
        with threads(8):
            eight = ctx.pullback(g), ctx.pushforward(dr, dk), native.plane_phases(r, k)[0]
        assert all(np.array_equal(a, b) for a, b in zip(one[0], eight[0]))
        assert np.array_equal(one[1], eight[1]) and np.array_equal(one[2], eight[2])
    ph, ctx = native.plane_phases(np.zeros((0, 3)), _vectors(1))
    assert ph.shape == (0, 1)
    gr, gk = ctx.pullback(np.zeros((0, 1)))
    assert gr.shape == (0, 3) and gk.shape == (1, 3) and not gk.any()


def test_axis_waves_fail_only_where_their_derivative_is_needed():
    k = np.array([[0, 0, 1.0 + 0j], [0.3, 0.2, 0.9]])
    r = RNG.normal(size=(3, 3))
    values, ctx = native.plane_field(k, [1, 0], r, None, True, False)
    assert np.all(np.isfinite(values))
    assert np.all(np.isfinite(ctx.pushforward([], r, np.array([[0, 0, 0], [1, 1, 1]], complex))))
    expect_error(lambda: ctx.pushforward([], r, np.array([[1, 0, 0], [0, 0, 0]], complex)), ValueError, AXIS)
    expect_error(lambda: ctx.pullback(np.ones((3, 3, 2))), ValueError, AXIS)
    _, fixed = native.plane_field(k, [1, 0], r, None, True, True)
    assert not fixed.pullback(np.ones((3, 3, 2)))[2].any()


def test_saved_states_round_trip_and_corruptions():
    k, r = _vectors(2), RNG.normal(size=(3, 3))
    assert native.PlaneFieldContext._state_spec(3, 2, False) == 189
    assert native.PlaneFieldContext._state_spec(3, 2, True) == 221
    assert native.PlaneFieldContext._state_spec(0, 1, True) == 84
    assert native.PlanePhasesContext._state_spec(2, 3) == 208
    assert native.PlanePhasesContext._state_spec(0, 1) == 64
    assert native.PlaneFieldContext._state_spec(768614336404564649, 0, False) > 0
    expect_error(lambda: native.PlaneFieldContext._state_spec(768614336404564650, 0, False), ValueError, INVALID)
    expect_error(lambda: native.PlaneFieldContext._state_spec(-1, 0, False), OverflowError, None)
    for c in (None, np.array([1 + 2j, -0.5j])):
        _, ctx = native.plane_field(k, [0, 1], r, c, True, False)
        state = ctx._state()
        assert state.dtype == np.uint8 and state.ndim == 1
        assert len(state) == native.PlaneFieldContext._state_spec(3, 2, c is not None)
        back = native.PlaneFieldContext._from_state(state)
        g = random_complex(RNG, (3, 3) if c is not None else (3, 3, 2))
        assert all(np.array_equal(a, b) for a, b in zip(ctx.pullback(g), back.pullback(g)))
        assert np.array_equal(back._state(), state)
    _, ctx = native.plane_field(k, [0, 1], r, np.array([1 + 2j, -0.5j]), True, False)
    state = ctx._state()
    bad = []
    bad.append(state[:15])                       # shorter than the counts
    bad.append(state[:18])                       # stops before the last flag
    s = state.copy(); s[16] = 2; bad.append(s)   # weighted flag
    s = state.copy(); s[17] = 2; bad.append(s)   # helicity flag
    s = state.copy(); s[18] = 2; bad.append(s)   # fixed_vectors flag
    s = state.copy(); s[8:16] = np.frombuffer(np.uint64(0).tobytes(), np.uint8); bad.append(s)  # M = 0
    bad.append(np.concatenate([state, np.zeros(1, np.uint8)]))     # one byte too many
    s = state.copy(); s[19:27] = np.frombuffer(np.float64(np.nan).tobytes(), np.uint8); bad.append(s)  # point
    s = state.copy(); s[19 + 72:19 + 80] = np.frombuffer(np.float64(np.inf).tobytes(), np.uint8); bad.append(s)
    s = state.copy(); s[19 + 72 + 96] = 3; bad.append(s)  # polarization
    s = state.copy(); s[-8:] = np.frombuffer(np.float64(np.nan).tobytes(), np.uint8); bad.append(s)  # coefficient
    s = state.copy(); s[16] = 0; bad.append(s)   # marked unweighted: wrong length
    bad.append(np.zeros(0, np.uint8))
    for b in bad:
        expect_error(lambda: native.PlaneFieldContext._from_state(np.ascontiguousarray(b)), ValueError, INVALID)
    expect_error(lambda: native.PlaneFieldContext._from_state(np.repeat(state, 2)[::2]), TypeError,
                 "The given array is not contiguous or is misaligned.")
    expect_error(lambda: native.PlaneFieldContext._from_state(state.reshape(1, -1)), TypeError, None)
    _, pctx = native.plane_phases(r, k)
    pstate = pctx._state()
    assert len(pstate) == native.PlanePhasesContext._state_spec(3, 2)
    back = native.PlanePhasesContext._from_state(pstate)
    g = random_complex(RNG, (3, 2))
    assert all(np.array_equal(a, b) for a, b in zip(pctx.pullback(g), back.pullback(g)))
    for b in (pstate[:15], np.concatenate([pstate, np.ones(1, np.uint8)]), pstate[:-1]):
        expect_error(lambda: native.PlanePhasesContext._from_state(np.ascontiguousarray(b)), ValueError, INVALID)
    v0 = np.concatenate([np.frombuffer(np.uint64(1).tobytes(), np.uint8), np.zeros(8 + 24, np.uint8)])
    expect_error(lambda: native.PlanePhasesContext._from_state(v0), ValueError, INVALID)


@pytest.mark.parametrize("call, exception, text", [
    (lambda: native.plane_field(np.zeros((0, 3), complex), [], np.zeros((2, 3)), None, True, False), ValueError,
     FIELD_INPUTS),
    (lambda: native.plane_field(np.ones((2, 3), complex), [0, 1], np.zeros((2, 3)), np.ones(3, complex), True,
                                False), ValueError, FIELD_INPUTS),
    (lambda: native.plane_field(np.ones((2, 3), complex), [0, 2], np.zeros((2, 3)), np.array([1j, np.inf]), True,
                                False), ValueError, FIELD_INPUTS),
    (lambda: native.plane_field(np.ones((2, 3), complex), [0, 2], np.zeros((2, 3)), None, True, False), ValueError,
     "polarization must be 0 or 1"),
    (lambda: native.plane_field(np.ones((2, 3), complex), [0, 256], np.zeros((2, 3)), None, True, False),
     OverflowError, None),
    (lambda: native.plane_field(np.ones((2, 3), complex), "01", np.zeros((2, 3)), None, True, False), TypeError, None),
    (lambda: native.plane_field(np.ones((2, 3)), [0, 1], np.zeros((2, 3)), None, True, False), TypeError, None),
    (lambda: native.plane_field(np.ones((2, 2), complex), [0, 1], np.zeros((2, 3)), None, True, False), ValueError,
     "vectors must have shape (N, 3)"),
    (lambda: native.plane_phases(np.zeros((2, 3)), np.zeros((0, 3), complex)), ValueError, PHASE_INPUTS),
    (lambda: native.plane_phases(np.full((2, 3), np.nan), np.ones((1, 3), complex)), ValueError, PHASE_INPUTS),
    (lambda: native.plane_phases(np.array([[0, 0, -1.0]]), np.array([[0, 0, 1000j]])), ValueError,
     "plane translation phase overflow"),
    (lambda: native.plane_phases(np.zeros((2, 2)), np.ones((1, 3), complex)), ValueError,
     "points must have shape (N, 3)"),
])
def test_messages(call, exception, text):
    expect_error(call, exception, text)


def test_overflowing_field_is_not_an_error():
    with np.errstate(all="ignore"):
        values, _ = native.plane_field(np.array([[1000j, 0, 1]]), [1], np.array([[-1.0, 0, 0]]), None, True, False)
    assert not np.all(np.isfinite(values))


def test_tangent_and_cotangent_messages():
    k, r = _vectors(2), RNG.normal(size=(3, 3))
    _, op = native.plane_field(k, [0, 1], r, None, True, False)
    _, w1 = native.plane_field(k[:1], [1], r, np.array([1j]), True, False)
    assert w1.pushforward(np.array(0.5 + 0j), np.zeros((3, 3)), np.zeros((1, 3))).shape == (3, 3)
    expect_error(lambda: op.pushforward(None, np.zeros((3, 3)), np.zeros((2, 3))), ValueError,
                 "tangent must be finite with shape [0]")
    expect_error(lambda: op.pushforward([], np.zeros((3, 3)) + 1j, np.zeros((2, 3))), ValueError,
                 "tangent of a real input must be real")
    assert op.pushforward([], np.zeros((3, 3)) + 0j, np.zeros((2, 3))).shape == (3, 3, 2)
    expect_error(lambda: op.pushforward([], np.zeros((4, 3)), np.zeros((2, 3))), ValueError,
                 "invalid plane-field tangents")
    expect_error(lambda: op.pullback(np.zeros((3, 3))), ValueError, "cotangent must be finite with shape (3, 3, 2)")
    expect_error(lambda: op.pullback(np.full((3, 3, 2), np.nan)), ValueError,
                 "cotangent must be finite with shape (3, 3, 2)")
    _, pc = native.plane_phases(r, k)
    expect_error(lambda: pc.pushforward(np.zeros((3, 2)), np.zeros((2, 3))), ValueError,
                 "point tangent must have shape (N, 3)")
    expect_error(lambda: pc.pushforward(np.zeros((4, 3)), np.zeros((2, 3))), ValueError,
                 "invalid plane-phase tangents")
    expect_error(lambda: pc.pushforward(np.zeros(3), np.zeros((2, 3))), ValueError,
                 "ShapeError/IncompatibleShape: incompatible shapes")
    expect_error(lambda: pc.pullback(np.zeros((2, 3))), ValueError, "cotangent must be finite with shape (3, 2)")
    g = np.zeros((3, 2), complex)
    g[1, 1] = complex(0, np.inf)
    expect_error(lambda: pc.pullback(g), ValueError, "cotangent must be finite with shape (3, 2)")
