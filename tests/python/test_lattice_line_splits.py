"""Lattice sums on a line over the whole range of explicit Ewald splits, from
0.1 to 30 times the automatic one: every value is within the loss bound of a
direct sum in an absorbing medium (mpmath) or of the sum at the automatic
split, or the call raises one of the engine's split errors with its exact
text. At large splits the pieces of the reciprocal terms grow like
(k eta)^n and cancel; such sums used to come back wrong by up to 180%."""
import functools
import math

import mpmath
import numpy as np
import pytest

import quorixfast._native as native
from record_checks import threads

PITCH, KP = 1.1, 0.7
FACTORS = (0.1, 0.3, 0.5, 1.0, 2.0, 5.0, 10.0, 20.0, 30.0)
BOUND = 1e-3  # the loss accepted of max(|S|, 1)
KAMBE = "Ewald sum lost its accuracy to cancelling Kambe integrals; reduce the split parameter"
SHELLS = "Ewald sum did not converge within the shell limit"
LARGER = "; use a larger split (eta = 0 selects one)"


def split_error(text):
    """One of the engine's texts for a split it cannot use."""
    if text in (KAMBE, SHELLS, SHELLS + LARGER):
        return True
    return text.startswith("Ewald split too small: its cancelling parts lose about ") and text.endswith(LARGER)


def rel(a, b):
    return np.max(np.abs(np.asarray(a) - b)) / max(np.max(np.abs(b)), 1.0)


def automatic_split(k):
    return math.sqrt(2 * math.pi) / (abs(k) * PITCH) * max(1.0, abs(k) * PITCH / 8)


def image_count(k):
    return int(40 / (k.imag * PITCH)) + 5  # exp(-Im k |R|) below 1e-17 beyond


@functools.lru_cache(maxsize=None)
def cylindrical_direct(m, k, x, y):
    """sum_R H_m(k |r + R|) e^(i m phi) e^(i kpar R), phi the azimuth of -(r + R), R on the x axis."""
    mpmath.mp.dps = 25
    total = mpmath.mpc(0)
    for j in range(-image_count(k), image_count(k) + 1):
        vx, vy = -(mpmath.mpf(x) + j * PITCH), -mpmath.mpf(y)
        rho = mpmath.hypot(vx, vy)
        if rho == 0:
            continue
        total += mpmath.hankel1(m, k * rho) * mpmath.expj(m * mpmath.atan2(vy, vx)) * mpmath.expj(KP * j * PITCH)
    return complex(total)


@functools.lru_cache(maxsize=None)
def spherical_direct(l, m, k, x, y, z):
    """sum_R h_l(k |r + R|) Y_lm(-(r + R)) e^(i kpar R), R on the z axis."""
    mpmath.mp.dps = 25
    total = mpmath.mpc(0)
    for j in range(-image_count(k), image_count(k) + 1):
        v = (-mpmath.mpf(x), -mpmath.mpf(y), -(mpmath.mpf(z) + j * PITCH))
        rho = mpmath.sqrt(v[0] ** 2 + v[1] ** 2 + v[2] ** 2)
        if rho == 0:
            continue
        h = mpmath.sqrt(mpmath.pi / (2 * k * rho)) * mpmath.hankel1(l + 0.5, k * rho)
        y_lm = mpmath.spherharm(l, m, mpmath.acos(v[2] / rho), mpmath.atan2(v[1], v[0]))
        total += h * y_lm * mpmath.expj(KP * j * PITCH)
    return complex(total)


def line_cases():
    """(name, sum at a split for a wavenumber, direct sum for an absorbing wavenumber)."""
    cases = []
    for m in (0, 5, 12):
        for r in (0.0, 0.3):  # a lattice point (self term) and a shift along the line
            cases.append((f"cw1d m={m} r={r}", lambda k, eta, m=m, r=r: native.lsumcw1d(m, k, KP, PITCH, r, eta),
                          lambda k, m=m, r=r: cylindrical_direct(m, k, r, 0.0)))
    for m in (-4, 9):
        cases.append((f"cw1d_shift m={m}",
                      lambda k, eta, m=m: native.lsumcw1d_shift(m, k, KP, PITCH, [0.3, 0.2], eta),
                      lambda k, m=m: cylindrical_direct(m, k, 0.3, 0.2)))
    for l in (0, 6, 12):
        for r in (0.0, 0.3):
            cases.append((f"sw1d l={l} r={r}", lambda k, eta, l=l, r=r: native.lsumsw1d(l, k, KP, PITCH, r, eta),
                          lambda k, l=l, r=r: spherical_direct(l, 0, k, 0.0, 0.0, r)))
    for l, m in ((7, 2), (12, -3)):
        for r in ((0.2, -0.1, 0.3), (0.03, 0.01, 0.1)):  # off the axis and close to it
            cases.append((f"sw1d_shift l={l} m={m} r={r}",
                          lambda k, eta, l=l, m=m, r=r: native.lsumsw1d_shift(l, m, k, KP, PITCH, list(r), eta),
                          lambda k, l=l, m=m, r=r: spherical_direct(l, m, k, *r)))
    return cases


CASES = line_cases()


@pytest.mark.parametrize("k", [3 + 0.6j, 2.3], ids=["absorbing", "real"])
def test_every_split_is_accurate_or_refused(k):
    auto = automatic_split(k)
    refused = []
    for name, call, direct in CASES:
        reference = direct(k) if isinstance(k, complex) else call(k, 0)
        for factor in FACTORS:
            try:
                value = call(k, factor * auto)
            except ValueError as e:
                assert split_error(str(e)), (name, factor, str(e))
                refused.append((name, factor, str(e)))
                continue
            assert rel(value, reference) <= BOUND, (name, factor, rel(value, reference))
            if factor == 1.0:
                assert rel(value, reference) <= 1e-10, (name, rel(value, reference))
    # The large splits of the high orders on the axis are the ones refused for
    # their cancelling pieces; the small ones for their cancelling parts.
    large = {(name, factor) for name, factor, text in refused if text == KAMBE}
    assert ("cw1d m=12 r=0.0", 30.0) in large and ("sw1d l=12 r=0.0", 30.0) in large, sorted(large)
    assert all(factor > 1 for _, factor in large), sorted(large)
    assert all(factor < 1 for name, factor, text in refused if text != KAMBE), refused


def test_reproducers_are_refused():
    k0, kx = 2.8411051546050077, -1.3235692960748606
    m = np.arange(13)
    for count in (1, 8):
        with threads(count):
            with pytest.raises(ValueError) as info:
                native.lsumcw1d(m, k0, kx, 1.0, 0.0, 20.0)
            assert str(info.value) == KAMBE
            with pytest.raises(ValueError) as info:
                native.lsumsw1d(m, 2.3, 0.4, 1.0, 0.0, 30.0)
            assert str(info.value) == KAMBE
    # The orders whose pieces stay small at that split keep their values.
    np.testing.assert_allclose(native.lsumcw1d(m[:5], k0, kx, 1.0, 0.0, 20.0),
                               native.lsumcw1d(m[:5], k0, kx, 1.0, 0.0, 0.0), rtol=1e-9)


def line_record(spherical, mode, k, r, eta):
    values, ctx = native.lattice_sum_record(spherical, 1, [mode], np.array([k], complex), np.array([[KP]]),
                                            np.array([[[PITCH]]]), np.array([r], float), np.array([eta], complex), 0,
                                            [], (), [(), (1,), (1, 1), (len(r),), ()])
    tangents = [np.array(1.0 + 0.5j), np.array([0.3]), np.array([[0.2]]), np.linspace(0.1, 0.3, len(r)), np.array(0j)]
    return complex(values), complex(ctx.pushforward(*tangents))


@pytest.mark.parametrize("spherical, mode, r", [
    (True, (12, 0), [0.0, 0.0, 0.0]),
    (True, (9, 2), [0.2, -0.1, 0.3]),
    (False, (0, 12), [0.0, 0.0]),
    (False, (0, -8), [0.3, 0.2]),
])
@pytest.mark.parametrize("k", [3 + 0.6j, 2.3])
def test_derivatives_are_accurate_or_refused(spherical, mode, r, k):
    value0, pushed0 = line_record(spherical, mode, k, r, 0)
    for factor in (2.0, 5.0, 10.0, 20.0, 30.0):
        try:
            value, pushed = line_record(spherical, mode, k, r, factor * automatic_split(k))
        except ValueError as e:
            assert str(e) == KAMBE, (factor, str(e))
            continue
        assert rel(value, value0) <= BOUND, factor
        assert abs(pushed - pushed0) <= BOUND * max(abs(pushed0), abs(value0), 1.0), factor


def test_cylindrical_lattice_expansion_on_a_line():
    # Both positions at the same distance from the line: its sums lie on the axis.
    k = 2.8411051546050077
    modes = [(0, 0.3, m, p) for m in range(-8, 9) for p in (1, 0)]

    def expansion(eta):
        return native.cylindrical_lattice_expansion(modes, modes, [(0.1, 0.2, 0.0)], [(-0.2, 0.2, 0.0)], (k, k),
                                                    [-1.3235692960748606], [[1.0]], eta)[0]

    reference = expansion(0)
    outcomes = []
    for eta in (3.0, 12.0, 20.0, 30.0):
        try:
            outcomes.append(rel(expansion(eta), reference))
        except ValueError as e:
            assert str(e) == KAMBE
            outcomes.append(None)
        assert outcomes[-1] is None or outcomes[-1] <= BOUND, (eta, outcomes)
    assert outcomes[0] <= 1e-12, outcomes
