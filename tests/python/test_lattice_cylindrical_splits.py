"""Cylindrical lattice sums on a line at large explicit Ewald splits, real
and rotated into the complex plane: every value is within the accepted loss
of a direct sum (mpmath, absorbing medium) or of the sum at the automatic
split, or the call raises the engine's text for a split it cannot use. The
reciprocal terms combine incomplete gamma functions of all orders down to
1/2 - |m|/2 (on the line) or Kambe integrals (off it); their recurrences
lost digits that the terms' sizes did not show, and such sums came back
wrong by up to 10^32 (the reciprocal parts alone also at the automatic
split)."""
import cmath
import functools
import math
import os

import mpmath
import numpy as np
import pytest

import quorixfast._native as native
from record_checks import threads

K, KP = 2.3 + 0.6j, 0.37 * math.pi
ETA0 = 1.0203973507347435 - 0.2661906132351505j  # the automatic split of K at a = 1
BOUND = 1e-3  # the loss accepted of max(|S|, 1)
KAMBE = "Ewald sum lost its accuracy to cancelling Kambe integrals; reduce the split parameter"
LARGER = "; use a larger split (eta = 0 selects one)"
NON_FINITE = "non-finite Ewald summand; change the split parameter or reduce the order"
SHELLS = "Ewald sum did not converge within the shell limit"


def rel(a, b):
    return abs(a - b) / max(abs(b), 1.0)


@functools.lru_cache(maxsize=None)
def direct(m, x, y):
    """sum_R H_m(k |r + R|) e^(i m phi) e^(i kpar R), phi the azimuth of -(r + R), R on the x axis, a = 1."""
    mpmath.mp.dps = 25
    total = mpmath.mpc(0)
    for j in range(-60, 61):  # exp(-Im k |R|) below 1e-15 beyond
        vx, vy = -(mpmath.mpf(x) + j), -mpmath.mpf(y)
        rho = mpmath.hypot(vx, vy)
        total += mpmath.hankel1(m, K * rho) * mpmath.expj(m * mpmath.atan2(vy, vx)) * mpmath.expj(KP * j)
    return complex(total)


def test_reproducers():
    # The nearest image dominates: the direct sums are the values the sums at
    # the automatic split give.
    s80 = direct(80, 0.31, 0.0)
    s40 = direct(-40, 0.2, 0.1)
    assert rel(s80, -1.4017022497632e151 - 9.25e148j) < 1e-3
    assert rel(s40, 3.1383295404457e68 + 6.0579912166676e68j) < 1e-12
    assert rel(native.lsumcw1d(80, K, KP, 1.0, 0.31, 0), s80) < 1e-10
    assert rel(native.lsumcw1d_shift(-40, K, KP, 1.0, [0.2, 0.1], 0), s40) < 1e-10
    # Their pieces cancel by far more than double precision holds: refused,
    # where they came back as -7.27e182 + 1.44e183j and 7.7% away.
    for count in (1, 8):
        with threads(count):
            for call in (lambda: native.lsumcw1d(80, K, KP, 1.0, 0.31, 30 * ETA0),
                         lambda: native.recsumcw1d(80, K, KP, 1.0, 0.31, 30 * ETA0),
                         lambda: native.lsumcw1d_shift(-40, K, KP, 1.0, [0.2, 0.1], 10 * ETA0 * cmath.exp(0.6j))):
                with pytest.raises(ValueError) as info:
                    call()
                assert str(info.value) == KAMBE
    # so are the records, which came back as wrong
    for m, r, eta in ((80, [0.31, 0.0], 30 * ETA0), (-40, [0.2, 0.1], 10 * ETA0 * cmath.exp(0.6j))):
        with pytest.raises(ValueError) as info:
            native.lattice_sum_record(False, 1, [(0, m)], np.array([K]), np.array([[KP]]), np.array([[[1.0]]]),
                                      np.array([r]), np.array([eta]), 0, [], (), [(), (1,), (1, 1), (2,), ()])
        assert str(info.value) == KAMBE


def test_recurrence_restarted_where_it_contracts():
    # On the line the incomplete-gamma recurrence, run from an end, lost this
    # sum (7e-3 of |S|); started near order 1/2 - |z| it keeps it.
    k, kp, x, eta = 3.266862964157875, -1.2697556273967519, 0.14455662222559174, 18.183121645793715
    reference = native.lsumcw1d(80, k, kp, 1.0, x, 0)
    for count in (1, 8):
        with threads(count):
            assert rel(native.lsumcw1d(80, k, kp, 1.0, x, eta), reference) < 1e-10
            assert native.lsumcw1d_shift(80, k, kp, 1.0, [x, 0.0], eta) == native.lsumcw1d(80, k, kp, 1.0, x, eta)


def outcome(call, *args):
    """The value, or None for a refusal with one of the engine's split texts."""
    try:
        return call(*args)
    except ValueError as e:
        text = str(e)
        assert text in (KAMBE, NON_FINITE, SHELLS) or (text.startswith("Ewald split too small")
                                                       and text.endswith(LARGER)), text
        return None


def test_reciprocal_parts_against_their_series():
    # Stored from mpmath (scripts/lattice/make_cylindrical_reciprocal_reference.py):
    # at the automatic split the part of order 60 came back 30 times too large.
    data = np.load(os.path.join(os.path.dirname(__file__), "..", "data", "cylindrical_reciprocal_reference.npz"))
    k, kpar, x = complex(data["k"]), float(data["kpar"]), float(data["x"])
    returned = []
    for m, eta, reference in zip(data["orders"], data["splits"], data["values"]):
        value = outcome(native.recsumcw1d, int(m), k, kpar, 1.0, x, complex(eta))
        if value is not None:
            assert rel(value, reference) <= BOUND, (m, eta, value, reference)
            returned.append(int(m))
    assert returned.count(20) == 2 and 60 in returned, returned


@pytest.mark.parametrize("m", [-100, -40, 0, 7, 33, 80, 110])
def test_every_split_is_accurate_or_refused(m):
    splits = [(f, f * ETA0 * cmath.exp(1j * t)) for f in (0.5, 2.0, 5.0, 10.0, 30.0) for t in (0.0, 0.6, -0.4)]
    refused = set()
    for x, y in ((0.31, 0.0), (0.2, 0.1), (-0.45, 0.3)):
        reference = direct(m, x, y) if abs(m) <= 7 else native.lsumcw1d_shift(m, K, KP, 1.0, [x, y], 0)
        assert rel(native.lsumcw1d_shift(m, K, KP, 1.0, [x, y], 0), reference) < 1e-10
        for factor, eta in splits:
            args = (m, K, KP, 1.0, [x, y], eta)
            whole = outcome(native.lsumcw1d_shift, *args)
            if whole is None:
                refused.add(factor)
            else:
                assert rel(whole, reference) <= BOUND, (x, y, eta, whole, reference)
                if y == 0.0:
                    assert whole == native.lsumcw1d(m, K, KP, 1.0, x, eta)
            real, reciprocal = outcome(native.realsumcw1d_shift, *args), outcome(native.recsumcw1d_shift, *args)
            if real is not None and reciprocal is not None:
                # each part within the loss accepted of its own size
                scale = max(abs(real), abs(reciprocal), abs(reference), 1.0)
                assert abs(real + reciprocal - reference) <= BOUND * scale, (x, y, eta)
    # near the automatic split the low orders keep their sums
    assert abs(m) > 40 or not refused or min(refused) > 2.0, sorted(refused)
