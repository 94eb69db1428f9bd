import re

import numpy as np
import pytest

import quorixfast._native as native
from record_checks import threads

RNG = np.random.default_rng(11)
SQUARE = "require square (2,2,n,n) scattering blocks and direction 0/1"
SHAPE = "require matching finite square S blocks, illumination columns, port media and valid plane modes"

# Ports are given as (above, below): medium 1 is where direction-0 light enters.
KS = [[1.5 + 0.02j, 1.5 + 0.02j], [1.0 + 0.01j, 1.0 + 0.01j]]
ZS = [1 / (1.5 + 0.02j), 1 / (1.0 + 0.01j)]
Q = [[0.3, 0.1], [0.2, -0.4]]
MODES = [(0, 0), (0, 1), (1, 0), (1, 1)]


def rand(*shape):
    return RNG.normal(size=shape) + 1j * RNG.normal(size=shape)


def fixture(direction=0, helicity=True, fixed_q=False):
    s = 0.4 * rand(2, 2, 4, 4)
    inc = rand(4, 3)
    return dict(matrices=s, incident=inc, ks=KS, zs=ZS, q=Q, modes=MODES, axis=2, helicity=helicity,
                direction=direction), fixed_q


def interface_powers(angle, axis, d, value=True):
    q = (1.0 if d == 0 else 1.5) * np.sin(angle)
    s, _ = native.interface_coefficients([[1, 1], [1.5, 1.5]], [1, 1 / 1.5], [q, 0.0], axis, False)
    inc = np.array([[0.3 - 0.7j], [1.1 + 0.2j]])
    args = (s, inc, [[1.5, 1.5], [1, 1]], [1 / 1.5, 1], [(q, 0.0)], [(0, 0), (0, 1)], axis, True, d)
    return native.smatrix_tr_value(*args) if value else native.smatrix_tr(*args, False)[0]


@pytest.mark.parametrize("axis", [0, 1, 2])
@pytest.mark.parametrize("d", [0, 1])
def test_lossless_interface_conserves_power(axis, d):
    for angle in [0.0, 0.4, 1.2]:
        p = interface_powers(angle, axis, d)
        assert p.shape == (2, 1) and p.dtype == np.float64 and p.flags.f_contiguous
        assert p[0, 0] + p[1, 0] == pytest.approx(1.0, abs=1e-13)
        if angle == 0.0:
            assert p[1, 0] == pytest.approx(0.04, abs=1e-14)


def test_ports_in_the_interface_order_are_not_the_stack_roles():
    # Giving the interface's own order (below, above) as ports swaps the media's roles.
    s, _ = native.interface_coefficients([[1, 1], [1.5, 1.5]], [1, 1 / 1.5], [0.0, 0.0], 2, False)
    inc = np.array([[1.0 + 0j], [0.5j]])
    for d, t in [(0, 0.4267), (1, 2.16)]:
        p = native.smatrix_tr_value(s, inc, [[1, 1], [1.5, 1.5]], [1, 1 / 1.5], [(0.0, 0.0)], [(0, 0), (0, 1)], 2,
                                    True, d)
        assert p[0, 0] == pytest.approx(t, abs=1e-4)


def test_thread_count_changes_nothing():
    s = 0.05 * rand(2, 2, 300, 300)
    inc = rand(300, 4)
    q = [(0.01 * g, -0.02 * g) for g in range(150)]
    modes = [(g, p) for g in range(150) for p in range(2)]
    args = (s, inc, KS, ZS, q, modes, 1, True, 1, False)
    g = RNG.normal(size=(2, 4))
    out = []
    for count in [1, 8]:
        with threads(count):
            p, ctx = native.smatrix_tr(*args)
            out.append([p, *ctx.pullback(g)])
    for x, y in zip(*out):
        assert np.array_equal(x, y)


def test_value_equals_record_exactly():
    for d in [0, 1]:
        for helicity in [True, False]:
            args, _ = fixture(d, helicity)
            value = native.smatrix_tr_value(**args)
            powers, ctx = native.smatrix_tr(**args, fixed_q=False)
            assert type(ctx).__name__ == "SMatrixTrContext"
            assert value.shape == (2, 3) and np.array_equal(value, powers)
    # Strided and transposed blocks are read as the same matrix.
    args, _ = fixture()
    base = native.smatrix_tr_value(**args)
    for s in [np.asfortranarray(args["matrices"]), np.repeat(args["matrices"], 2, axis=3)[..., ::2]]:
        assert np.array_equal(native.smatrix_tr_value(**{**args, "matrices": s}), base)
    assert np.array_equal(interface_powers(0.4, 1, 0), interface_powers(0.4, 1, 0, value=False))


def test_incident_layout_and_product_size_change_nothing():
    args, _ = fixture(1, False)
    base = native.smatrix_tr(**args, fixed_q=False)[0]
    inc = args["incident"]
    for a in [np.asfortranarray(inc), np.repeat(inc, 2, axis=0)[::2], inc[::-1][::-1], inc[:, :1], inc[:1, :1]]:
        n = a.shape[0]
        part = {**args, "incident": a, "matrices": args["matrices"][:, :, :n, :n], "modes": MODES[:n]}
        assert np.array_equal(native.smatrix_tr_value(**part), native.smatrix_tr(**part, fixed_q=False)[0])
    assert np.array_equal(native.smatrix_tr_value(**{**args, "incident": np.asfortranarray(inc)}), base)
    # 8 modes x 8 columns are summed in place, 9 columns by the library's product (its own rounding).
    q = [(0.1 * g, 0.05) for g in range(4)]
    eight = dict(matrices=0.3 * rand(2, 2, 8, 8), ks=KS, zs=ZS, q=q, modes=[(g, p) for g in range(4) for p in (0, 1)],
                 axis=0, helicity=True, direction=0)
    inc = rand(8, 9)
    wide = native.smatrix_tr_value(incident=inc, **eight)
    assert np.allclose(native.smatrix_tr_value(incident=inc[:, :8], **eight), wide[:, :8], rtol=1e-13, atol=0)
    assert np.array_equal(native.smatrix_tr(incident=inc, **eight, fixed_q=False)[0], wide)


@pytest.mark.parametrize("d, unread", [(0, [(0, 1), (1, 1)]), (1, [(1, 0), (0, 0)])])
def test_only_the_selected_blocks_are_read(d, unread):
    args, _ = fixture(d)
    base = native.smatrix_tr_value(**args)
    s = args["matrices"].copy()
    for i, j in unread:
        s[i, j, 0, 0] = np.nan
    assert np.array_equal(native.smatrix_tr_value(**{**args, "matrices": s}), base)
    s = args["matrices"].copy()
    s[1 - d, d, 1, 2] = np.nan
    with pytest.raises(ValueError, match="^" + SHAPE + "$"):
        native.smatrix_tr_value(**{**args, "matrices": s})


def test_argument_errors():
    args, _ = fixture()
    cases = [
        (dict(direction=2, incident=np.full((4, 3), np.nan + 0j)), ValueError, SQUARE),
        (dict(matrices=np.zeros((2, 2, 3, 4), complex)), ValueError, SQUARE),
        (dict(matrices=np.zeros((3, 2, 3, 3), complex)), ValueError, SQUARE),
        (dict(matrices=np.zeros((2, 2, 0, 0), complex), incident=np.zeros((0, 1), complex), modes=[]),
         ValueError, SHAPE),
        (dict(incident=np.full((4, 3), np.inf + 0j)), ValueError, "incident must be finite"),
        (dict(incident=np.ones((4, 3))), TypeError, None),
        (dict(modes=[[0, 1]] * 4), TypeError, None),
        (dict(modes=[(0, 2)] * 4), ValueError, SHAPE),
        (dict(modes=[(0, 256)] + MODES[1:]), OverflowError, "polarization out of range"),
        (dict(modes=MODES[:3] + [(0, -1)]), OverflowError, "out of range integral type conversion attempted"),
        (dict(modes=[(2**64, 0)] + MODES[1:]), OverflowError, "out of range integral type conversion attempted"),
        (dict(modes=[(0.0, 1)] + MODES[1:]), TypeError, None),
        (dict(incident=np.zeros((4, 3), complex)), ValueError,
         "transmittance requires positive finite incident power flux"),
        (dict(zs=[1]), ValueError, "expected a sequence of length 2 (got 1)"),
        # A huge array of the wrong shape fails on its length before any of its rows is taken.
        (dict(ks=np.broadcast_to(0j, (2**28, 2**28))), ValueError, "expected a sequence of length 2 (got 268435456)"),
        (dict(q=np.broadcast_to(0.0, (2**28, 2**28))), ValueError, "expected a sequence of length 2 (got 268435456)"),
    ]
    for change, error, message in cases:
        with pytest.raises(error, match=None if message is None else "^" + re.escape(message) + r"(\n|$)"):
            native.smatrix_tr_value(**{**args, **change})
        with pytest.raises(error, match=None if message is None else "^" + re.escape(message) + r"(\n|$)"):
            native.smatrix_tr(**{**args, **change}, fixed_q=False)
    # Nested lists and arrays are the same ports; (0, 1) tuples are accepted.
    base = native.smatrix_tr_value(**args)
    same = native.smatrix_tr_value(**{**args, "ks": np.array(KS), "q": np.array(Q), "modes": tuple(MODES)})
    assert np.array_equal(same, base)


def test_huge_broadcast_incident_fails_at_once():
    # Both paths read a broadcast in place and check its values and shape before anything is copied.
    args, _ = fixture()
    for incident, message in [(np.broadcast_to(1j, (2**40, 3)), SHAPE),
                              (np.broadcast_to(np.array([[1j], [np.nan]]), (2, 2**40)), "incident must be finite")]:
        with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
            native.smatrix_tr_value(**{**args, "incident": incident})
        with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
            native.smatrix_tr(**{**args, "incident": incident}, fixed_q=False)


def tangents(args):
    dks = rand(2, 2)
    dks[:, 1] = dks[:, 0]  # parity ports need achiral media along the path too
    return [rand(2, 2, 4, 4), rand(4, 3), dks, rand(2), RNG.normal(size=(2, 2))]


def shifted(args, t, h):
    return {**args, "matrices": args["matrices"] + h * t[0], "incident": args["incident"] + h * t[1],
            "ks": np.array(args["ks"]) + h * t[2], "zs": np.array(args["zs"]) + h * t[3],
            "q": np.array(args["q"]) + h * t[4]}


@pytest.mark.parametrize("d", [0, 1])
@pytest.mark.parametrize("helicity", [True, False])
@pytest.mark.parametrize("fixed_q", [False, True])
def test_derivatives(d, helicity, fixed_q):
    args, _ = fixture(d, helicity)
    _, ctx = native.smatrix_tr(**args, fixed_q=fixed_q)
    t = tangents(args)
    if fixed_q:
        t_eff = t[:4] + [np.zeros((2, 2))]
    else:
        t_eff = t
    h = 1e-6
    fd = (native.smatrix_tr_value(**shifted(args, t_eff, h)) - native.smatrix_tr_value(**shifted(args, t_eff, -h))) / (2 * h)
    jv = ctx.pushforward(*t)
    assert jv.shape == (2, 3) and jv.dtype == np.float64
    np.testing.assert_allclose(jv, fd, rtol=1e-6, atol=1e-8)
    g = RNG.normal(size=(2, 3))
    back = ctx.pullback(g + 1j * RNG.normal(size=(2, 3)))
    for x, y in zip(back, ctx.pullback(g)):
        assert np.array_equal(x, y)
    assert [b.shape for b in back] == [(2, 2, 4, 4), (4, 3), (2, 2), (2,), (2, 2)]
    assert back[4].dtype == np.float64
    lhs = np.sum(g * jv)
    rhs = sum(np.vdot(b, x).real for b, x in zip(back, t))
    assert lhs == pytest.approx(rhs, rel=1e-11, abs=1e-12)
    # Unread blocks get zero cotangents; a fixed q gets none.
    assert not back[0][1 - d, 1 - d].any() and not back[0][d, 1 - d].any()
    if fixed_q:
        assert not back[4].any()


def test_tangent_and_cotangent_errors():
    args, _ = fixture()
    _, ctx = native.smatrix_tr(**args, fixed_q=False)
    t = tangents(args)
    bad = [
        (4, np.zeros((3, 2)), r"tangent must be finite with shape \[2, 2\]"),
        (0, np.zeros((2, 2, 4, 3)), r"tangent must be finite with shape \[2, 2, 4, 4\]"),
        (1, np.full((4, 3), np.nan), r"tangent must be finite with shape \[4, 3\]"),
        (2, np.zeros(4), r"tangent must be finite with shape \[2, 2\]"),
        (3, np.zeros(3), r"tangent must be finite with shape \[2\]"),
        (4, np.full((2, 2), 1j), "tangent of a real input must be real"),
    ]
    for i, value, message in bad:
        tt = list(t)
        tt[i] = value
        with pytest.raises(ValueError, match="^" + message + r"(\n|$)"):
            ctx.pushforward(*tt)
    for c in [np.zeros((2, 4)), np.zeros(6), np.full((2, 3), np.inf)]:
        with pytest.raises(ValueError, match=r"^cotangent must be finite with shape \(2, 3\)$"):
            ctx.pullback(c)
    zero = ctx.pushforward(*[np.zeros_like(x) for x in t])
    assert not zero.any()


def test_state_round_trip():
    assert native.SMatrixTrContext._state_spec(1, 1, 1) == 781
    for sizes in [(0, 1, 1), (1, 0, 1), (1, 1, 0), (2**63, 2**63, 1)]:
        with pytest.raises(ValueError, match="^invalid native derivative state$"):
            native.SMatrixTrContext._state_spec(*sizes)
    args, _ = fixture(1, False)
    _, ctx = native.smatrix_tr(**args, fixed_q=True)
    state = ctx._state()
    assert state.dtype == np.uint8 and state.size == native.SMatrixTrContext._state_spec(4, 3, 2)
    again = native.SMatrixTrContext._from_state(state)
    assert np.array_equal(again._state(), state)
    t = tangents(args)
    assert np.array_equal(again.pushforward(*t), ctx.pushforward(*t))
    g = RNG.normal(size=(2, 3))
    for x, y in zip(again.pullback(g), ctx.pullback(g)):
        assert np.array_equal(x, y)
    for broken in [state[:-1], np.append(state, np.uint8(0)), state[:0]]:
        with pytest.raises(ValueError, match="^invalid native derivative state$"):
            native.SMatrixTrContext._from_state(broken)


def test_docstrings():
    assert native.smatrix_tr.__text_signature__ == (
        "(matrices, incident, ks, zs, q, modes, axis, helicity, direction, fixed_q)")
    assert native.smatrix_tr.__doc__ == "Record the transmitted and reflected powers of illuminations: `smatrix::tr`."
    assert native.smatrix_tr_value.__doc__ == "The powers of `smatrix_tr` without a context: `smatrix::tr_value`."
    assert native.SMatrixTrContext._state_spec.__text_signature__ == "(n, columns, groups)"
    assert native.SMatrixTrContext.pullback.__doc__ == (
        "The powers are real, so only the real part of a complex cotangent\nenters the real pairing.")
