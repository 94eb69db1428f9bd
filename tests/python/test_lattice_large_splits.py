"""Lattice sums at explicit Ewald splits far above the automatic one. The
pieces of the reciprocal terms grow like (k eta)^n with the split and cancel,
and the self term grows like eta^(2l + 1): finite terms may add up to an
overflowing sum, which no test relative to the sum can judge, or lose digits
to the cancelling pieces. Each result is the value, within the engine's loss
bound of the sum at the automatic split, or one of the engine's errors with
its exact text; never a non-finite value."""
import cmath
import math
import re

import numpy as np
import pytest

import quorixfast._native as native
from record_checks import threads

BOUND = 1e-3  # the loss accepted of max(|S|, 1)
NON_FINITE = "non-finite Ewald summand; change the split parameter or reduce the order"
KAMBE = "Ewald sum lost its accuracy to cancelling Kambe integrals; reduce the split parameter"
SHELLS = "Ewald sum did not converge within the shell limit"
REFUSALS = (NON_FINITE, KAMBE, SHELLS)

A1 = 0.37
K1 = (1.7 + 2j) / A1
KP1 = 0.37 * math.pi / A1
R1 = [0.13 * A1, -0.07 * A1, 0.3 * A1]
A2 = np.array([[1.0, 0.1], [0.35, 0.9]])
KP2 = [0.4, -0.9]
R2 = [0.2, 0.3, 0.25]


def automatic_split(k, length):
    return math.sqrt(2 * math.pi) / (k * length) * max(1.0, abs(k * length) / 8)


def rel(a, b):
    return abs(a - b) / max(abs(b), 1.0)


def test_overflowing_line_sum_takes_the_series():
    # eta = 100 times the automatic split: the reciprocal pass overflows (to
    # inf, or to 1.6e308 for m = -6) while every term is finite; the series
    # over the diffraction orders is exact there.
    eta = 100 * automatic_split(K1, A1)
    m = np.arange(-9, 10)
    reference = native.lsumsw1d_shift(9, m, K1, KP1, A1, R1, 0)
    with threads(1):
        values = native.lsumsw1d_shift(9, m, K1, KP1, A1, R1, eta)
    with threads(8):
        np.testing.assert_array_equal(native.lsumsw1d_shift(9, m, K1, KP1, A1, R1, eta), values)
    assert np.all(np.isfinite(values))
    assert max(rel(v, r) for v, r in zip(values, reference)) <= 1e-9
    assert abs(reference[1] - (-3.688e5 - 8.575e3j)) < 1e2


# Multiples of the automatic split, rotated by seeded phases, and the plain
# 30 and 100 times (those above, and a plane's degree 40 off the plane, whose
# reciprocal terms cancel: it came back 0.3% off at 30 times).
PHASES = np.random.default_rng(7).uniform(-1.2, 1.2, 4)
SPLITS = [(30.0, 0.0), (100.0, 0.0)] + list(zip((30.0, 100.0, 300.0, 1000.0), PHASES))


def cases():
    """(name, sum at a split for one of the Ewald parts, length of the cell)."""
    off, on = R1, [0.0, 0.0, 0.0]
    table = []
    for l, m in ((9, 6), (9, -6), (9, -8), (12, 0), (3, -2)):
        for r in (off, on):  # off the axis, and a lattice point (self term)
            table.append((f"sw1d_shift {l} {m} {r is on}",
                          lambda p, eta, l=l, m=m, r=r: getattr(native, p + "sw1d_shift")(l, m, K1, KP1, A1, r, eta),
                          A1))
    for m in (0, 7):
        table.append((f"cw1d_shift {m}",
                      lambda p, eta, m=m: getattr(native, p + "cw1d_shift")(m, K1, KP1, A1, [0.2 * A1, 0.1 * A1], eta),
                      A1))
    L2 = math.sqrt(abs(np.linalg.det(A2)))
    k = 3 + 0.6j
    for l, m in ((3, 1), (8, -4), (40, -3)):
        table.append((f"sw2d {l} {m}",
                      lambda p, eta, l=l, m=m: getattr(native, p + "sw2d")(l, m, k, KP2, A2, [0.0, 0.0], eta), L2))
        table.append((f"sw2d_shift {l} {m}",
                      lambda p, eta, l=l, m=m: getattr(native, p + "sw2d_shift")(l, m, k, KP2, A2, R2, eta), L2))
    table.append(("cw2d -3", lambda p, eta: getattr(native, p + "cw2d")(-3, k, KP2, A2, [0.2, 0.3], eta), L2))
    return table


@pytest.mark.parametrize("name, call, length", cases(), ids=[c[0] for c in cases()])
def test_large_splits_give_the_value_or_refuse(name, call, length):
    k = K1 if "1d" in name else 3 + 0.6j
    reference = complex(call("lsum", 0))
    for factor, phase in SPLITS:
        eta = factor * automatic_split(k, length) * cmath.exp(1j * phase)
        results = {}
        for part in ("lsum", "realsum", "recsum"):
            try:
                results[part] = complex(call(part, eta))
            except ValueError as e:
                assert str(e) in REFUSALS, (part, factor, str(e))
                continue
            assert np.isfinite(results[part]) and abs(results[part]) <= 1e300, (part, factor, results[part])
        if "lsum" in results:
            assert rel(results["lsum"], reference) <= BOUND, (factor, results["lsum"], reference)
        if "realsum" in results and "recsum" in results:
            assert rel(results["realsum"] + results["recsum"], reference) <= BOUND, factor


def line_record(mode, r, eta):
    """Value and pushforward of the spherical line sum along one fixed tangent of every input."""
    values, ctx = native.lattice_sum_record(True, 1, [mode], np.array([K1]), np.array([[KP1]]), np.array([[[A1]]]),
                                            np.array([r], float), np.array([eta], complex), 0, [], (),
                                            [(), (1,), (1, 1), (3,), ()])
    tangents = [np.array(1.0 + 0.5j), np.array([0.3]), np.array([[0.2]]), np.array([0.1, 0.2, 0.3]), np.array(0j)]
    return complex(values), complex(ctx.pushforward(*tangents))


@pytest.mark.parametrize("mode", [(9, 6), (9, -6), (9, -8), (3, 1)])
def test_derivatives_at_large_splits(mode):
    value0, pushed0 = line_record(mode, R1, 0)
    for factor, phase in SPLITS:
        try:
            value, pushed = line_record(mode, R1, factor * automatic_split(K1, A1) * cmath.exp(1j * phase))
        except ValueError as e:
            assert str(e) in REFUSALS, (factor, str(e))
            continue
        assert np.isfinite(value) and np.isfinite(pushed), (factor, value, pushed)
        assert rel(value, value0) <= BOUND, factor
        assert abs(pushed - pushed0) <= BOUND * max(abs(pushed0), abs(value0), 1.0), factor


# Small explicit splits, 0.05 times the automatic one at several phases: the
# odd Kambe orders of the cylindrical real-space terms cancel by up to
# exp(|v| - Re v), v = 1/(2 eta^2), and once came back near 1e76 as values.
TOO_SMALL = re.compile(r"Ewald split too small: its cancelling parts lose about \S+ of max\(\|S\|, 1\); "
                       r"use a larger split \(eta = 0 selects one\)")
SMALL_PHASES = (0.0, -0.6, 0.6, 1.2)


def small_cases():
    """(name, sum at a split for one of the Ewald parts, wavenumber, length of the cell)."""
    table = []
    for m in (0, 3, -7, 14):
        table.append((f"cw1d {m}", lambda p, eta, m=m: getattr(native, p + "cw1d")(m, K1, KP1, A1, 0.2 * A1, eta),
                      K1, A1))
        table.append((f"cw1d_shift {m}",
                      lambda p, eta, m=m: getattr(native, p + "cw1d_shift")(m, K1, KP1, A1, [0.2 * A1, 0.1 * A1], eta),
                      K1, A1))
    L2 = math.sqrt(abs(np.linalg.det(A2)))
    for k in (2.3, 3 + 0.6j, 1.7 + 2j, 6 + 0.01j):
        for m in (0, -3, 5):
            table.append((f"cw2d {m} {k}",
                          lambda p, eta, m=m, k=k: getattr(native, p + "cw2d")(m, k, KP2, A2, [0.2, 0.3], eta), k, L2))
    return table


@pytest.mark.parametrize("name, call, k, length", small_cases(), ids=[c[0] for c in small_cases()])
def test_small_complex_splits_give_the_value_or_refuse(name, call, k, length):
    reference = complex(call("lsum", 0))
    for phase in SMALL_PHASES:
        eta = 0.05 * automatic_split(k, length) * cmath.exp(1j * phase)
        with threads(1):
            try:
                value = complex(call("lsum", eta))
            except ValueError as e:
                assert TOO_SMALL.fullmatch(str(e)) or str(e) in REFUSALS, (phase, str(e))
                continue
        with threads(8):
            assert complex(call("lsum", eta)) == value
        assert abs(value - reference) <= 1e-8 * abs(reference), (phase, value, reference)
