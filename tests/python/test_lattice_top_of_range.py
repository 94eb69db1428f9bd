"""Lattice sums whose nearest image lies near the top of the double range: its
Kambe factor I_2l(k |r|, eta) (or I_(2|m|-1)) passes 1e308 while the term,
beside a solid harmonic of size |r|^l, does not. Every order is its value to
1e-10 of mpmath or a refusal, mirror pairs alike, with 1 and 8 threads; so are
the cylindrical sums at the automatic and at explicit splits, the record's
derivatives and a lattice expansion that contracts such sums."""
import math

import mpmath as mp
import numpy as np
import pytest

import quorixfast._native as native
from record_checks import threads

# The image -r (|r| = 0.133) outweighs the next (|r + R| > 1.8) by 1e-107 at
# l = 93: |S| is about 1e252 where I_186(k |r|, eta) is 1.9e334.
A = 1.9
K = 1.0047368421052632
KPAR = 0.29 * math.pi / A
R = np.array([0.0801, -0.0668, 0.0828])
MIRROR = np.array([1.0, -1.0, 1.0])


def images(r, count=2):
    """The images -(r + R) of the nearest lattice points with their Bloch phases."""
    for j in range(-count, count + 1):
        yield [-mp.mpf(r[0]), -mp.mpf(r[1]), -(mp.mpf(r[2]) + j * mp.mpf(A))], mp.expj(mp.mpf(KPAR) * j * mp.mpf(A))


def spherical_reference(l, m, r):
    with mp.workdps(30):
        s = 0
        for (x, y, z), phase in images(r):
            rho = mp.sqrt(x * x + y * y + z * z)
            h = mp.sqrt(mp.pi / (2 * K * rho)) * mp.hankel1(l + mp.mpf(1) / 2, K * rho)
            s += h * mp.spherharm(l, m, mp.acos(z / rho), mp.atan2(y, x)) * phase
        return complex(s)


def cylindrical_reference(m, r):
    """The line along x: the images -(r + R) in the plane."""
    with mp.workdps(30):
        s = 0
        for (_, y, x), phase in images([0.0, r[1], r[0]]):
            s += mp.hankel1(m, K * mp.hypot(x, y)) * mp.expj(m * mp.atan2(y, x)) * phase
        return complex(s)


def outcomes(call, orders, r):
    """Values, or the message of a refusal, order by order."""
    out = []
    for m in orders:
        try:
            out.append(complex(call(m, r)))
        except ValueError as e:
            out.append(str(e))
    return out


def assert_values_or_refusals(call, reference, orders):
    """Each order within 1e-10 of its reference or refused; its mirror (order
    negated at y -> -y, a factor (-1)^m) the same value or the same refusal."""
    values = outcomes(call, orders, R)
    mirrors = outcomes(call, [-m for m in orders], R * MIRROR)
    returned = 0
    for m, v, w in zip(orders, values, mirrors):
        if isinstance(v, str) or isinstance(w, str):
            assert v == w, (m, v, w)
            continue
        returned += 1
        expected = reference(m)
        assert abs(v - expected) <= 1e-10 * abs(expected), (m, v, expected)
        assert abs(w * (-1) ** m - v) <= 1e-12 * abs(v), (m, v, w)
    return returned


def test_every_order_of_degree_93():
    line = lambda m, r: native.lsumsw1d_shift(93, m, K, KPAR, A, r, 0)
    orders = range(-93, 94)
    assert assert_values_or_refusals(line, lambda m: spherical_reference(93, m, R), orders) == 187
    m = np.arange(-93, 94)
    with threads(1):
        one = native.lsumsw1d_shift(93, m, K, KPAR, A, R, 0)
    with threads(8):
        eight = native.lsumsw1d_shift(93, m, K, KPAR, A, R, 0)
    np.testing.assert_array_equal(one, eight)
    assert np.all(np.abs(one) > 1e240)


@pytest.mark.parametrize("eta", [0.1, 0.2 + 0.05j, 1.0])
def test_degree_93_at_small_and_explicit_splits(eta):
    """Small splits: the prepared table of the nearest image leaves the range
    too (the series takes over where the recurrence cancels)."""
    for call in (native.lsumsw1d_shift, native.realsumsw1d_shift):
        line = lambda m, r: call(93, m, K, KPAR, A, r, eta)
        orders = [-93, -74, -65, -1, 40]
        assert assert_values_or_refusals(line, lambda m: spherical_reference(93, m, R), orders) == 5


@pytest.mark.parametrize("eta", [0, 1.0, 0.9 + 0.3j])
def test_cylindrical_line_at_the_automatic_and_explicit_splits(eta):
    """|S| from 1e218 (|m| = 80) to 1e283 (100); 1e316 at 110 is refused."""
    line = lambda m, r: native.lsumcw1d_shift(m, K, KPAR, A, r[:2], eta)
    orders = [-110, -100, -90, -80]
    assert assert_values_or_refusals(line, lambda m: cylindrical_reference(m, R), orders) == 3


def test_record_derivatives_at_degree_93():
    """Pushforward along k and the shift against central differences."""
    def record(k, r, mode):
        return native.lattice_sum_record(True, 1, [mode], np.array([k]), np.array([[KPAR]]), np.array([[[A]]]),
                                         r[None], np.array([0j]), 0, [], (1,), [(1,), (1, 1), (1, 1, 1), (1, 3), (1,)])

    for mode, r in (((93, -65), R), ((93, 65), R * MIRROR)):
        value, ctx = record(K + 0j, r, mode)
        assert value[0] == native.lsumsw1d_shift(*mode, K, KPAR, A, r, 0)
        tk, tr = np.array([0.7 + 0j]), np.array([[0.3, -0.5, 0.8]])
        pushed = ctx.pushforward(tk, np.zeros((1, 1)), np.zeros((1, 1, 1)), tr, np.zeros(1, complex))
        h = 1e-6
        fd = (record(K + h * tk[0], r + h * tr[0], mode)[0] - record(K - h * tk[0], r - h * tr[0], mode)[0]) / (2 * h)
        assert abs(pushed[0] - fd[0]) <= 1e-7 * abs(fd[0])


def test_lattice_expansion_contracting_degree_93():
    """Degrees 1 to 93 of the line sums: the entry, its table form and its mirror."""
    dest, src, at = (0, 47, -20, 1), (0, 46, 30, 1), tuple(R)
    expand = lambda d, s, p: native.lattice_expansion([d], [s], [(0, 0, 0)], [p], (K, K), False, [KPAR], [[A]], 0)
    value = expand(dest, src, at)[0][0, 0]
    q = src[2] - dest[2]
    table = np.zeros((1, 1, 1, 94 ** 2), complex)
    p = np.arange(abs(q), 94)
    table[0, 0, 0, p * (p + 1) + q] = native.lsumsw1d_shift(p, q, K, KPAR, A, R, 0)
    expected = native.lattice_expansion_from_table([dest], [src], [(0, 0, 0)], [at], False, table)[0][0, 0]
    assert abs(value) > 1e250 and abs(value - expected) <= 1e-12 * abs(value)
    negated = lambda mode: (mode[0], mode[1], -mode[2], mode[3])
    mirror = expand(negated(dest), negated(src), tuple(R * MIRROR))[0][0, 0]
    assert abs(mirror * (-1) ** q - value) <= 1e-11 * abs(value)
