"""Layer stacks at and near the light line of an interior layer (kz = 0 for
one helicity), and star products through a grazing medium.

References: tests/data/lightline_reference.npz from
scripts/lightline_reference.py (an mpmath transfer matrix at 60 digits)."""
import os

import numpy as np
import pytest

import quorixfast._native as native
from record_checks import threads

DATA = np.load(os.path.join(os.path.dirname(__file__), "..", "data", "lightline_reference.npz"))
CASES = [
    (c, str(DATA[f"name{c}"]), a, int(axis))
    for c in range(int(DATA["cases"]))
    for a, axis in enumerate(DATA["axes"])
]
IDS = [f"{name}-axis{axis}" for _, name, _, axis in CASES]
LIGHT_LINE = (
    "^layer stack channel at the light line of an interior layer: composing its faces loses more than 1e-10 of the "
    "value$"
)
DERIVATIVE = (
    "^layer stack derivative near the light line of an interior layer: composing its faces loses more than 1e-6 of "
    "the derivative$"
)
U = 2.0**-53


def stack(c, q, axis):
    ks, zs, th = DATA[f"ks{c}"].tolist(), DATA[f"zs{c}"].tolist(), DATA[f"thickness{c}"].tolist()
    s, ctx = native.layer_stack(ks, zs, [tuple(q)], th, axis, False)
    return np.asarray(s)[0], ctx


def tangent(c):
    return DATA[f"dks{c}"], DATA[f"dzs{c}"], DATA[f"dq{c}"][None, :], DATA[f"dthickness{c}"]


def refused(c, q, axis, message=LIGHT_LINE):
    with pytest.raises(ValueError, match=message):
        stack(c, q, axis)


@pytest.mark.parametrize("c,name,a,axis", CASES, ids=IDS)
def test_light_line_is_refused_and_its_neighbours_are_right(c, name, a, axis):
    k = float(DATA[f"light{c}"])
    for q in (k, np.nextafter(k, 0.0), np.nextafter(k, 3.0)):
        refused(c, (q, 0.0), axis)
    # 1e-9 from the light line: the values hold; the derivatives would lose
    # more than 1e-6 and are refused. The mirror's 25 such layers lose up to
    # 1.1e-10 of its values there (measured against the reference): refused.
    for side in range(2):
        if name == "mirror":
            refused(c, DATA[f"q{c}"][0, side], axis)
            continue
        s, ctx = stack(c, DATA[f"q{c}"][0, side], axis)
        np.testing.assert_allclose(s, DATA[f"values{c}"][a, 0, side], rtol=0, atol=1e-9)
        with pytest.raises(ValueError, match=DERIVATIVE):
            ctx.pushforward(*tangent(c))
        with pytest.raises(ValueError, match=DERIVATIVE):
            ctx.pullback(np.ones((1, 2, 2, 2, 2)))
    # 1e-6 and 1e-4 from it: values and derivatives against the reference's
    # central differences; the pullback is the pushforward's adjoint. The
    # mirror's derivatives 1e-6 away are refused: its 25 layers sum to an
    # estimated loss of 2e-6.
    rng = np.random.default_rng(c)
    for o in (1, 2):
        for side in range(2):
            s, ctx = stack(c, DATA[f"q{c}"][o, side], axis)
            np.testing.assert_allclose(s, DATA[f"values{c}"][a, o, side], rtol=0, atol=1e-10)
            if name == "mirror" and o == 1:
                with pytest.raises(ValueError, match=DERIVATIVE):
                    ctx.pushforward(*tangent(c))
                continue
            slope = DATA[f"slopes{c}"][a, o, side]
            ds = np.asarray(ctx.pushforward(*tangent(c)))[0]
            assert np.abs(ds - slope).max() <= 1e-7 * np.abs(slope).max()
            g = rng.normal(size=(1, 2, 2, 2, 2)) + 1j * rng.normal(size=(1, 2, 2, 2, 2))
            back = ctx.pullback(g)
            lhs = sum(np.vdot(b, t).real for b, t in zip(back, tangent(c)))
            assert abs(lhs - np.vdot(g[0], ds).real) <= 1e-7 * np.linalg.norm(g) * np.linalg.norm(ds)


def alpha_of(k, q):
    return np.sqrt(k * k - q * q) / k


def q_at(k, alpha):
    """q with |kz| / k = alpha in the layer of wavenumber k (alpha small)."""
    return k * np.sqrt(1.0 - alpha * alpha)


@pytest.mark.parametrize("axis", [0, 2])
def test_band_edges(axis):
    # One achiral layer: both helicities and both faces count, 16 u / alpha
    # for the values and 2 u / alpha^3 for the derivatives.
    k = 1.45
    edge = 16 * U / 1e-10
    inside, outside = q_at(k, 0.97 * edge), q_at(k, 1.03 * edge)
    assert alpha_of(k, inside) < edge < alpha_of(k, outside)
    refused(0, (inside, 0.0), axis)
    s, ctx = stack(0, (outside, 0.0), axis)
    near, _ = stack(0, DATA["q0"][0, 1 if outside > k else 0], axis)
    assert np.abs(s - near).max() < 1e-7  # continuous across the band's edge
    edge = (2 * U / 1e-6) ** (1 / 3)
    _, ctx = stack(0, (q_at(k, 0.97 * edge), 0.0), axis)
    with pytest.raises(ValueError, match=DERIVATIVE):
        ctx.pushforward(*tangent(0))
    _, ctx = stack(0, (q_at(k, 1.03 * edge), 0.0), axis)
    ctx.pushforward(*tangent(0))
    ctx.pullback(np.ones((1, 2, 2, 2, 2)))


def test_light_line_channel_among_others_and_threads():
    ks, zs, th = DATA["ks0"].tolist(), DATA["zs0"].tolist(), DATA["thickness0"].tolist()
    channels = [(0.3, 0.1), (1.45, 0.0), (2.5, -0.2)] * 4
    for n in (1, 8):
        with threads(n), pytest.raises(ValueError, match=LIGHT_LINE):
            native.layer_stack(ks, zs, channels, th, 2, False)
    # 1e-9 beside it: values, the same bits on 1 and 8 threads; derivatives refused
    near = [(0.3, 0.1), tuple(DATA["q0"][0, 0]), (2.5, -0.2)] * 4
    out = []
    for n in (1, 8):
        with threads(n):
            s, ctx = native.layer_stack(ks, zs, near, th, 2, False)
            out.append(np.asarray(s).tobytes())
            with pytest.raises(ValueError, match=DERIVATIVE):
                ctx.pullback(np.ones((12, 2, 2, 2, 2)))
    assert out[0] == out[1]


def test_half_spaces_at_grazing_are_kept():
    # kz = 0 in the bottom or top medium is continuous: values, no refusal.
    ks = [[1.45, 1.45], [2.3, 2.3], [1.45, 1.45]]
    zs = [1 / 1.45, 1 / 2.3, 1 / 1.45]
    s, _ = native.layer_stack(ks, zs, [(1.45, 0.0), (np.nextafter(1.45, 0), 0.0)], [0.7], 2, False)
    s = np.asarray(s)
    assert np.abs(s[0] - s[1]).max() < 1e-7


@pytest.mark.parametrize("axis", [0, 1, 2])
@pytest.mark.parametrize("inner,q", [([1.45, 1.45], 1.45), ([1.35, 1.55], 1.35), ([1.0, 1.0], 1.0)])
def test_grazing_junction_is_refused(axis, inner, q):
    outer = [2.3, 2.3]
    for qq in ((q, 0.0), (0.0, q)):
        lower = native.interface_coefficients([outer, inner], [1 / 2.3, 1 / 1.45], qq, axis, False)[0]
        upper = native.interface_coefficients([inner, outer], [1 / 1.45, 1 / 2.3], qq, axis, False)[0]
        with pytest.raises(ValueError, match="^singular linear system$"):
            native.smatrix_add(lower, upper)
        light = np.eye(2, dtype=complex), np.zeros((2, 2), complex)
        with pytest.raises(ValueError, match="^singular linear system$"):
            native.smatrix_illuminate_value(lower, upper, *light)
        with pytest.raises(ValueError, match="^singular linear system$"):
            native.smatrix_illuminate(lower, upper, *light)
