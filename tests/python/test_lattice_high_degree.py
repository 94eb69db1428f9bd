"""Spherical lattice sums at degrees 88 to 128, where the factor
(l - |m|)! / (l + |m|)! of a negative order leaves the double range: the
reflection y -> -y, S_l,-m(x, y, z) = (-1)^m S_l,m(x, -y, z), over every order
(values or refusals alike), lossy 1D values against a direct sum, the record's
derivatives at a high negative order, and the lattice expansion that needs
these degrees."""
import math

import numpy as np
import pytest
from scipy.special import sph_harm_y

import quorixfast._native as native
from lattice_reference import spherical_h1_upward, spherical_sum
from record_checks import threads

KPAR = 0.37 * math.pi
R = np.array([0.148 * math.cos(-0.49), 0.148 * math.sin(-0.49), 0.3])
MIRROR = np.array([1.0, -1.0, 1.0])
SQUARE = np.eye(2)
CUBE = np.eye(3)
KS = [2.5, 2.5 + 0.5j]

# name, call(l, m, k, r); the lattices and Bloch vectors are symmetric under y -> -y.
FORMS = {
    "sw1d_shift": lambda l, m, k, r: native.lsumsw1d_shift(l, m, k, KPAR, 1.0, r, 0),
    "sw2d_shift": lambda l, m, k, r: native.lsumsw2d_shift(l, m, k, [KPAR, 0.0], SQUARE, r, 0),
    "sw2d": lambda l, m, k, r: native.lsumsw2d(l, m, k, [KPAR, 0.0], SQUARE, r[..., :2], 0),
    "sw3d": lambda l, m, k, r: native.lsumsw3d(l, m, k, [KPAR, 0.0, 0.2], CUBE, r, 0),
}


def outcome(call, *args):
    try:
        return complex(call(*args))
    except ValueError as e:
        return str(e)


def assert_mirror_pairs(call, l, k, r, orders):
    """Every order and its mirror: both equal up to (-1)^m, or both refused
    with one text (element by element once a whole row is refused)."""
    m = np.asarray(orders)
    try:
        a, b = call(l, -m, k, r), call(l, m, k, r * MIRROR)
    except ValueError:
        pairs = [(outcome(call, l, -n, k, r), outcome(call, l, n, k, r * MIRROR)) for n in m]
    else:
        pairs = list(zip(a, b))
    for n, (a, b) in zip(m, pairs):
        if isinstance(a, str) or isinstance(b, str):
            assert a == b, (l, n, a, b)
            continue
        b *= (-1) ** n
        assert abs(a - b) <= 1e-11 * abs(b), (l, n, a, b)


@pytest.mark.parametrize("k", KS)
@pytest.mark.parametrize("name, degrees", [
    ("sw1d_shift", (88, 128)), ("sw2d_shift", (90, 128)), ("sw2d", (88, 110)), ("sw3d", (90, 128))])
def test_reflection_over_every_order(name, degrees, k):
    for l in degrees:
        assert_mirror_pairs(FORMS[name], l, k, R, range(1, l + 1))


@pytest.mark.parametrize("k", KS)
@pytest.mark.parametrize("name, l", [("sw1d_shift", 128), ("sw2d_shift", 128), ("sw3d", 128), ("sw2d", 110)])
def test_nearest_image_over_every_order(name, l, k):
    """With |r| = 0.33 (0.148 in the plane) the image -r outweighs every other
    by (|r| / 0.67)^l < 1e-39: the sum is h_l(k|r|) Y_lm(-r) to rounding, for
    every order, where R_l^m(p) of the far points and R_l^m(q) of the
    reciprocal vectors pass 1e308 (large |m|) and where (l - |m|)!/(l + |m|)!
    is below it (large negative m)."""
    r = R * [1, 1, 0] if name == "sw2d" else R
    m = np.arange(-l, l + 1)
    with np.errstate(all="ignore"):
        value = FORMS[name](l, m, k, R)
    v = -r
    rho = np.linalg.norm(v)
    expected = spherical_h1_upward(l, k * rho) * sph_harm_y(l, m, math.acos(v[2] / rho), math.atan2(v[1], v[0]))
    if name == "sw2d":
        expected[(l + m) % 2 == 1] = 0
    np.testing.assert_allclose(value, expected, rtol=1e-10, atol=0)


@pytest.mark.parametrize("l, m", [(90, -90), (90, -86), (110, -95), (128, -128), (128, -100), (128, -77)])
def test_lossy_line_against_a_direct_sum(l, m):
    k = 2.5 + 0.5j
    line = np.array([[0.0, 0.0, 1.0]])
    direct = spherical_sum(l, m, k, [0.0, 0.0, KPAR], line, R, 40, spherical_h1_upward)
    value = FORMS["sw1d_shift"](l, m, k, R)
    assert abs(value - direct) <= 1e-10 * abs(direct), (value, direct)


def test_threads_give_the_same_bits():
    l = np.array([88, 101, 128])[:, None]
    m = -np.arange(0, 88, 5)[None, :]
    for name in ("sw1d_shift", "sw2d_shift"):
        with threads(1):
            one = FORMS[name](l, m, 2.5 + 0.5j, R)
        with threads(8):
            eight = FORMS[name](l, m, 2.5 + 0.5j, R)
        np.testing.assert_array_equal(one, eight)


def record(k, kpar, r, mode, part):
    return native.lattice_sum_record(True, 2, [mode], k, kpar[None], SQUARE[None], r[None], np.array([1.5 + 0j]),
                                     part, [], (2,), [(2,), (2,), (2, 2), (3,), ()])


@pytest.mark.parametrize("l, m", [(110, -104), (128, -128)])
@pytest.mark.parametrize("part", [0, 1, 2])
def test_record_at_a_high_negative_order(part, l, m):
    """Values: the mirror of the positive order. Pushforward against central
    differences (the whole sum and its real part; the reciprocal part alone
    carries a cancellation that differences at this degree cannot resolve),
    pullback against the pushforward (dot-product test)."""
    k = np.array([2.5 + 0.1j, 2.6 + 0.05j])
    kpar = np.array([KPAR, 0.0])
    values, ctx = record(k, kpar, R, (l, m), part)
    mirror, _ = record(k, kpar, R * MIRROR, (l, -m), part)
    np.testing.assert_allclose(values, mirror, rtol=1e-11)
    rng = np.random.default_rng(part)
    t = [rng.standard_normal(2) + 1j * rng.standard_normal(2), rng.standard_normal(2), np.zeros((2, 2)),
         rng.standard_normal(3), 0.0]
    pushed = ctx.pushforward(*t)
    if part != 2:
        at = lambda s: record(k + s * t[0], kpar + s * t[1], R + s * t[3], (l, m), part)[0]
        fd = (at(1e-6) - at(-1e-6)) / 2e-6
        assert np.max(np.abs(pushed - fd)) <= 1e-6 * np.max(np.abs(fd))
    c = rng.standard_normal(2) + 1j * rng.standard_normal(2)
    pulled = ctx.pullback(c)
    lhs = np.real(np.vdot(c, pushed))
    rhs = sum(np.real(np.vdot(p, x)) for p, x in zip(pulled, t))
    assert abs(lhs - rhs) <= 1e-12 * abs(lhs)


def test_lattice_expansion_at_high_degree():
    """Degrees up to 2L: the entry (60, 60) <- (60, -25) is the contraction of
    the line sums of order -85 (degrees 85 to 120, mirrored orders)."""
    L, source = 60, (0.13, 0.07, 0.3)
    expand = lambda dest, src, at, k=2.5, kpar=KPAR: native.lattice_expansion(
        [dest], [src], [(0, 0, 0)], [at], (k, k), False, [kpar], [[1.0]], 0)
    call = lambda dest, src, at: expand(dest, src, at)[0]
    value, ctx = expand((0, L, L, 1), (0, L, -25, 1), source)
    table = np.zeros((1, 1, 1, (2 * L + 1) ** 2), complex)
    p = np.arange(85, 2 * L + 1)
    table[0, 0, 0, p * (p + 1) - 85] = native.lsumsw1d_shift(p, -85, 2.5, KPAR, 1.0, np.array(source), 0)
    expected = native.lattice_expansion_from_table([(0, L, L, 1)], [(0, L, -25, 1)], [(0, 0, 0)], [source], False,
                                                   table)[0]
    np.testing.assert_allclose(value, expected, rtol=1e-12)
    assert abs(value[0, 0]) > 1e225
    # derivatives along the source position, k and kpar: central differences, dot-product test
    ts, tk, tq = np.array([[0.3, -0.5, 0.8]]), 0.7, 0.4
    pushed = ctx.pushforward(np.zeros((1, 3)), ts, np.array([tk, tk]) + 0j, np.array([tq]), np.zeros((1, 1)))
    at = lambda h: expand((0, L, L, 1), (0, L, -25, 1), tuple(np.add(source, h * ts[0])), 2.5 + h * tk,
                          KPAR + h * tq)[0]
    fd = (at(1e-6) - at(-1e-6)) / 2e-6
    assert abs(pushed[0, 0] - fd[0, 0]) <= 1e-6 * abs(fd[0, 0])
    grads = ctx.pullback(np.array([[0.6 - 0.8j]]))
    lhs = np.vdot([[0.6 - 0.8j]], pushed).real
    rhs = sum(np.vdot(g, t).real for g, t in zip(grads, (np.zeros((1, 3)), ts, np.array([tk, tk]) + 0j,
                                                         np.array([tq]), np.zeros((1, 1)))))
    assert abs(lhs - rhs) <= 1e-10 * abs(lhs)


def line_expansion(dest, src, at, k=2.5, kpar=KPAR):
    return native.lattice_expansion([dest], [src], [(0, 0, 0)], [at], (k, k), False, [kpar], [[1.0]], 0)


def line_table(top, q, at):
    table = np.zeros((1, 1, 1, (top + 1) ** 2), complex)
    p = np.arange(abs(q), top + 1)
    table[0, 0, 0, p * (p + 1) + q] = native.lsumsw1d_shift(p, q, 2.5, KPAR, 1.0, np.array(at), 0)
    return table


# (destination, source): the order q = m_s - m_d of the sums is large, so
# that the sums over unnormalised harmonics pass 1e308 (q > 0) or the
# couplings underflow (|q| = 2L)
HIGH_PAIRS = [((0, 50, -50, 1), (0, 50, 25, 1)), ((0, 54, -50, 1), (0, 54, 25, 1)),
              ((0, 60, -50, 1), (0, 60, 25, 1)), ((0, 60, -60, 1), (0, 60, 60, 1)),
              ((0, 58, -40, 0), (0, 57, 44, 1)), ((0, 60, -60, 0), (0, 60, 0, 1))]
NEAR = (0.1, -0.06, 0.17)  # the sums pass 1e267: D / N(p, q) overflows at moderate orders


@pytest.mark.parametrize("dest, src, at", [(d, s, (0.13, -0.07, 0.3)) for d, s in HIGH_PAIRS] + [
    ((0, 60, -13, 1), (0, 60, 12, 1), NEAR), ((0, 60, -20, 1), (0, 60, 20, 1), NEAR)])
def test_lattice_expansion_entry_mirror_and_table(dest, src, at):
    """Entries whose plain contraction overflows or drops couplings: the
    value, the mirror entry (orders negated at the reflected position, equal
    up to (-1)^q, and the sign of the parity-changing coupling) and the table
    form over the same line sums agree."""
    value = line_expansion(dest, src, at)[0][0, 0]
    negated = lambda mode: (mode[0], mode[1], -mode[2], mode[3])
    mirror = line_expansion(negated(dest), negated(src), tuple(np.multiply(at, MIRROR)))
    q = src[2] - dest[2]
    table = native.lattice_expansion_from_table([dest], [src], [(0, 0, 0)], [at], False,
                                                 line_table(dest[1] + src[1], q, at))[0]
    assert np.isfinite(value) and abs(value) > 1e100
    sign = (-1) ** q * (1 if dest[3] == src[3] else -1)  # the B coupling is odd under the reflection
    assert abs(mirror[0][0, 0] * sign - value) <= 1e-11 * abs(value)
    assert abs(table[0, 0] - value) <= 1e-12 * abs(value)


def test_lattice_expansion_derivatives_where_the_contraction_overflows():
    """A block with a replaced entry and ordinary ones, two wavenumbers
    (helicity): pushforward against central differences, pullback against
    pushforward, and the same bits with 1 and 8 threads."""
    dest = [(0, 50, -50, 1), (0, 50, 3, 1), (0, 49, -10, 0)]
    src = [(0, 50, 25, 1), (0, 48, 2, 1), (0, 50, 20, 0)]
    at, ks = np.array([0.13, -0.07, 0.3]), np.array([2.5, 2.6 + 0.01j])

    def expand(s, k, kpar):
        return native.lattice_expansion(dest, src, [(0, 0, 0)], [tuple(s)], tuple(k), True, [kpar], [[1.0]], 0)

    with threads(1):
        value, ctx = expand(at, ks, KPAR)
    with threads(8):
        again, ctx8 = expand(at, ks, KPAR)
    np.testing.assert_array_equal(value, again)
    assert np.all(np.isfinite(value)) and np.max(np.abs(value)) > 1e170
    ts, tk, tq = np.array([[0.3, -0.5, 0.8]]), np.array([0.7, -0.4 + 0.2j]), np.array([0.4])
    zero_d, zero_a = np.zeros((1, 3)), np.zeros((1, 1))
    pushed = ctx.pushforward(zero_d, ts, tk, tq, zero_a)
    np.testing.assert_array_equal(pushed, ctx8.pushforward(zero_d, ts, tk, tq, zero_a))
    at_h = lambda h: expand(at + h * ts[0], ks + h * tk, KPAR + h * tq[0])[0]
    fd = (at_h(1e-6) - at_h(-1e-6)) / 2e-6
    nz = np.abs(fd) > 0
    np.testing.assert_array_equal(nz, np.abs(pushed) > 0)
    assert np.all(np.abs(pushed - fd)[nz] <= 1e-6 * np.abs(fd)[nz])
    rng = np.random.default_rng(3)
    c = rng.standard_normal(value.shape) + 1j * rng.standard_normal(value.shape)
    c /= np.abs(fd) + 1.0  # comparable weights over entries of very different size
    grads = ctx.pullback(c)
    for g, h in zip(grads, ctx8.pullback(c)):
        np.testing.assert_array_equal(g, h)
    lhs = np.vdot(c, pushed).real
    rhs = sum(np.vdot(g, t).real for g, t in zip(grads, (zero_d, ts, tk, tq, zero_a)))
    assert abs(lhs - rhs) <= 1e-9 * np.sum(np.abs(c * pushed))
    back = native.LatticeExpansionContext._from_state(ctx._state())
    np.testing.assert_array_equal(back.pushforward(zero_d, ts, tk, tq, zero_a), pushed)
