"""Spherical lattice sums in any unit of length: the sums are dimensionless,
S(k/a, kpar/a, aA, ar; eta) = S(k, kpar, A, r; eta), the split included. A
cell of power-of-two size gives the bits of a = 1 for every order (values and
refusals alike), any other size the same to rounding; a lossy chain in metres
against a plain direct sum; records with their derivatives, partials that
leave the double range refused; lattice expansions of chains and planes."""
import math

import numpy as np
import pytest

import quorixfast._native as native
from lattice_reference import spherical_h1_upward, spherical_sum
from record_checks import threads

P = 0.41 * math.pi
K = 1.7 + 0.05j
A2 = np.array([[1.0, 0.0], [0.3, 1.1]])
A3 = np.array([[1.0, 0.0, 0.0], [0.3, 1.1, 0.0], [0.1, 0.2, 0.9]])
R3 = np.array([0.1, 0.2, 0.15])
LINE = np.array([0.05, 0.03, 0.3])

# name, call(family, l, m, a, eta): the sum of one geometry at scale a.
FORMS = {
    "sw1d": lambda f, l, m, a, eta: getattr(native, f + "sw1d")(l + 0 * m, K / a, P / a, a, 0.3 * a, eta),
    "sw1d_shift": lambda f, l, m, a, eta: getattr(native, f + "sw1d_shift")(l, m, K / a, P / a, a, LINE * a, eta),
    "sw2d": lambda f, l, m, a, eta: getattr(native, f + "sw2d")(l, m, K / a, np.array([P, 0.1]) / a, A2 * a,
                                                                 R3[:2] * a, eta),
    "sw2d_shift": lambda f, l, m, a, eta: getattr(native, f + "sw2d_shift")(l, m, K / a, np.array([P, 0.1]) / a,
                                                                             A2 * a, R3 * a, eta),
    "sw3d": lambda f, l, m, a, eta: getattr(native, f + "sw3d")(l, m, K / a, np.array([P, 0.1, 0.2]) / a, A3 * a,
                                                                 R3 * a, eta),
}
DEGREES = (0, 13, 36, 48, 72, 101, 128)
EXACT = (2.0**23, 2.0**-30, 2.0**-10, 2.0**3)
METRIC = (1e-9, 5e-7, 1e-3, 0.05, 11.0, 30.0, 1000.0, 1e7)


def outcomes(call, l, orders, a, family, eta):
    """The values over every order, or element by element (a refusal as its
    text) once a row is refused."""
    try:
        with np.errstate(all="ignore"):
            return list(call(family, l, orders, a, eta))
    except ValueError:
        pass
    out = []
    for m in orders:
        try:
            with np.errstate(all="ignore"):
                out.append(complex(call(family, l, m, a, eta)))
        except ValueError as e:
            out.append(str(e))
    return out


def assert_same(reference, scaled, rtol, where):
    for i, (x, y) in enumerate(zip(reference, scaled)):
        if isinstance(x, str) or isinstance(y, str) or rtol == 0:
            assert x == y, (where, i, x, y)
        else:
            assert abs(x - y) <= rtol * abs(x), (where, i, x, y)


def orders_of(name, l, step=None):
    """Every order up to degree 48, every third one above and every eighth at
    128, a sparser set on the costlier cubic lattice (both ends kept)."""
    if name == "sw1d":
        return np.zeros(1, int)
    if step is None:
        step = 1 if l <= 48 else 3 if l < 128 else 8
        if name == "sw3d" and l > 13:
            step *= 4
    return np.append(np.arange(-l, l, step), l)


@pytest.mark.parametrize("name", FORMS)
def test_whole_sums_over_every_order(name):
    """Powers of two give the bits of a = 1, metric sizes agree to the
    rounding of their inputs (one unit in the last place of r moves a sum of
    degree 100 by up to 1e-11); the scales cycle over the degrees."""
    call = FORMS[name]
    shift = list(FORMS).index(name)
    for i, l in enumerate(DEGREES):
        m = orders_of(name, l)
        reference = outcomes(call, l, m, 1.0, "lsum", 0)
        for a, rtol in ((EXACT[0], 0.0), (EXACT[(i + shift) % 3 + 1], 0.0), (METRIC[(i + shift) % 8], 1e-10)):
            assert_same(reference, outcomes(call, l, m, a, "lsum", 0), rtol, (name, l, a))


@pytest.mark.parametrize("family", ["realsum", "recsum"])
@pytest.mark.parametrize("name", FORMS)
def test_ewald_parts_at_a_dimensionless_split(name, family):
    """The parts at an explicit split cancel each other by many digits, so a
    metric size moves them by their condition; powers of two keep every bit
    (fewer degrees on the cubic lattice, whose real-space part is slow)."""
    call = FORMS[name]
    for l in (5, 48, 72) if name == "sw3d" else (5, 48, 72, 112):
        m = orders_of(name, l, (l // 6 + 1) * (3 if name == "sw3d" else 1))
        reference = outcomes(call, l, m, 1.0, family, 0.5)
        for a in EXACT[:2]:
            assert_same(reference, outcomes(call, l, m, a, family, 0.5), 0.0, (name, family, l, a))


@pytest.mark.parametrize("l, m", [(36, -36), (36, 5), (52, -50), (80, -80)])
def test_lossy_chain_in_metres_against_a_direct_sum(l, m):
    a = 5e-7
    k = (1.7 + 0.4j) / a
    line = np.array([[0.0, 0.0, a]])
    direct = spherical_sum(l, m, k, [0.0, 0.0, P / a], line, LINE * a, 120, spherical_h1_upward)
    value = native.lsumsw1d_shift(l, m, k, P / a, a, LINE * a, 0)
    assert abs(value - direct) <= 1e-11 * abs(direct), (value, direct)


def record(a, part, modes):
    return native.lattice_sum_record(True, 2, list(modes), np.array([K / a]), np.array([[P, 0.1]]) / a, A2[None] * a,
                                     R3[None] * a, np.array([0.5 + 0j]), part, [], (len(modes),),
                                     [(len(modes),), (2,), (2, 2), (3,), ()])


def pushed(ctx, a, count):
    """The pushforward of one tangent, given in the unit of a = 1."""
    return ctx.pushforward(np.full(count, 0.3 + 0.1j) / a, np.array([0.5, -0.2]) / a,
                           np.array([[0.1, 0.2], [-0.3, 0.05]]) * a, np.array([0.1, 0.2, -0.4]) * a, 0.1 + 0.02j)


@pytest.mark.parametrize("part", [0, 1, 2])
def test_records_and_their_derivatives(part):
    # the reciprocal part of (112, -56) is refused at a = 1 already
    modes = [(3, 1), (48, 0), (60, -60)] + ([(112, -56)] if part != 2 else [])
    values, ctx = record(1.0, part, modes)
    tangent = pushed(ctx, 1.0, len(modes))
    for a in EXACT[:2]:
        v, c = record(a, part, modes)
        np.testing.assert_array_equal(v, values)
        np.testing.assert_array_equal(pushed(c, a, len(modes)), tangent)
    for a in (5e-7, 1e7):
        with threads(8):
            v, c = record(a, part, modes)
            t8 = pushed(c, a, len(modes))
        with threads(1):
            np.testing.assert_array_equal(pushed(c, a, len(modes)), t8)
        # the reciprocal part of (48, 0) cancels by six digits: its condition
        rtol = 1e-13 if part != 2 else 1e-8
        np.testing.assert_allclose(v, values, rtol=rtol)
        np.testing.assert_allclose(t8, tangent, rtol=rtol)


def test_partials_past_the_double_range_are_refused():
    """At a cell of 2^-500 the value (4e252) is that of a = 1, while its
    partial along the shift, 2^500 times that of a = 1, is not representable."""
    a = 2.0**-500
    values, ctx = record(a, 0, [(112, -56)])
    np.testing.assert_array_equal(values, record(1.0, 0, [(112, -56)])[0])
    with pytest.raises(ValueError) as info:
        pushed(ctx, a, 1)
    assert str(info.value) == "non-finite Ewald summand; change the split parameter or reduce the order"


def chain(dest, src, a, k=1.7 + 1e-3j, at=LINE):
    with np.errstate(all="ignore"):
        return native.lattice_expansion(dest, src, [(0, 0, 0)], [tuple(at * a)], (k / a, k / a), False, [P / a],
                                        [[a]], 0)[0]


def plane(dest, a, k=K):
    return native.lattice_expansion(dest, dest, [(0, 0, 0)], [tuple(R3 * a)], (k / a, k / a), True,
                                    np.array([P, 0.1]) / a, A2 * a, 0)[0]


def test_chain_expansion_in_metres():
    modes = [(0, l, m, p) for l in (1, 2, 12, 17, 18, 24) for m in range(-l, l + 1, 2) for p in (0, 1)]
    reference = chain(modes, modes, 1.0)
    for a in (5e-7, 1e-9):
        np.testing.assert_allclose(chain(modes, modes, a), reference, rtol=1e-11, atol=0)
    np.testing.assert_array_equal(chain(modes, modes, 2.0**-21), reference)


def test_plane_expansion_in_other_units():
    modes = [(0, 20, m, p) for m in range(-20, 21, 8) for p in (0, 1)]
    reference = plane(modes, 1.0)
    np.testing.assert_array_equal(plane(modes, 2.0**23), reference)
    np.testing.assert_allclose(plane(modes, 1e7), reference, rtol=1e-11, atol=0)
