"""Kambe integrals where the gamma series and the recurrences cancel and the quadrature's path turns past the
imaginary axis: eta on or near the imaginary axis (Re(zeta eta) <= 0), small complex eta at the odd orders
(where the series overflowed to inf + NaN i), deep orders, and z = 0. Such values came back wrong by up to
40 orders of magnitude, or not finite, with no error."""
import math
import pathlib

import numpy as np
import pytest

import quorixfast._native as native
from record_checks import assert_adjoint, threads

REF = np.loadtxt(pathlib.Path(__file__).resolve().parents[1] / "data" / "kambe_continuation_reference.txt")
N = REF[:, 0].astype(np.int32)
Z = REF[:, 1] + 1j * REF[:, 2]
ETA = REF[:, 3] + 1j * REF[:, 4]
VALUE = REF[:, 5] + 1j * REF[:, 6]


def row(n, z, eta):
    """The stored point of order n nearest to (z, eta): its exact arguments and value."""
    i = np.flatnonzero(N == n)[np.argmin(np.abs(Z[N == n] - z) + np.abs(ETA[N == n] - eta))]
    assert abs(Z[i] - z) <= 1e-15 * max(abs(z), 1) and abs(ETA[i] - eta) <= 1e-15 * abs(eta), (n, z, eta)
    return complex(Z[i]), complex(ETA[i]), complex(VALUE[i])


def test_values_against_two_path_quadrature():
    # At z = 0 values whose own method loses less than half the digits keep it (8e-11 at n = -64).
    got = native.intkambe(N, Z, ETA)
    err = np.abs(got - VALUE) / np.abs(VALUE)
    bad = err >= np.where(Z == 0, 1e-10, 1e-12)
    assert not bad.any(), list(zip(N[bad], Z[bad], ETA[bad], err[bad]))


def test_every_face_gives_the_same_bits():
    ufunc = native.intkambe(N, Z, ETA)
    record, _ = native.intkambe_record(N, Z, ETA, [N.size], [[N.size], [N.size]])
    assert record.tobytes() == ufunc.tobytes()
    for i in range(0, N.size, 7):
        scalar = native.intkambe_scalar(int(N[i]), complex(Z[i]), complex(ETA[i]))
        one, _ = native.intkambe_record_scalar(int(N[i]), complex(Z[i]), complex(ETA[i]))
        assert scalar == ufunc[i] and one == ufunc[i], i


def test_mirror_images():
    # I_n(conj z, conj eta) = conj I_n(z, eta), and z enters through z^2 only
    got = native.intkambe(N, Z, ETA)
    mirror = native.intkambe(N, np.conj(Z), np.conj(ETA))
    np.testing.assert_allclose(mirror, np.conj(got), rtol=1e-15, atol=0)
    np.testing.assert_array_equal(native.intkambe(N, -Z, ETA), native.intkambe(N, Z, ETA))


@pytest.mark.parametrize("n, z, eta", [
    (-5, 1.0, 0.1j),
    (1, 0.8 + 0.3j, 0.1 * np.exp(1j * (math.pi / 2 - 1e-13))),
    (-129, 1.0, 0.15j),
    (-260, 1.0, 0.15j),
    (-3, 0.7780011532028602 - 0.2234648487480822j, 0.0022217585331107763 + 0.004484086214656639j),
])
def test_record_derivatives(n, z, eta):
    z, eta, _ = row(n, z, eta)
    value, ctx = native.intkambe_record_scalar(n, z, eta)
    # dI/dz = -z I_(n+2), against the stored quadrature of the order above
    _, _, upper = row(n + 2, z, eta)
    dz = complex(np.asarray(ctx.pushforward(np.array(1 + 0j), np.array(0j))))
    assert abs(dz + z * upper) <= 1e-12 * abs(z * upper), (dz, -z * upper)
    # both directions against central differences, with steps below the scale on which the integrand at eta
    # changes (|eta| / (|n| + 2 |v|)); the values' own rounding enters as 1e-13 |I| / h
    v = abs(1 / (2 * eta ** 2))
    for tz, te in ((1.0, 0.0), (0.3j, 0.0), (0.0, 1.0), (0.0, 1j)):
        h = 1e-4 * abs(eta) / (abs(n) + 2 * v + 1) if te else 1e-6
        pushed = complex(np.asarray(ctx.pushforward(np.array(tz, complex), np.array(te, complex))))
        fd = (native.intkambe(n, z + h * tz, eta + h * te) - native.intkambe(n, z - h * tz, eta - h * te)) / (2 * h)
        assert abs(pushed - fd) <= 1e-6 * abs(pushed) + 1e-13 * abs(value) / h, (tz, te, pushed, fd)
    c = np.array(0.7 - 0.2j)
    tangents = (np.array(0.4 + 0.1j), np.array(-0.3 + 0.5j))
    assert_adjoint(ctx.pushforward(*tangents), list(zip(ctx.pullback(c), tangents)), c)


def test_origin_closed_form_and_recurrence():
    # I_(-3)(0, eta) = e^v - 1 with v = 1/(2 eta^2), and I_(n-2) = (n+1) I_n + eta^(n+1) e^v at z = 0,
    # for splits whose series in v cancels (Re v < 0) at orders deeper and shallower than |v| (the values
    # there were off by up to 1e84 and 4e-8, against 6e-11 at most now)
    for eta in (0.1j, 0.08 * np.exp(2.2j), 0.05349976572491747 - 0.1927116370834386j, 0.06 * np.exp(0.7j)):
        v = 1 / (2 * eta ** 2)
        got = native.intkambe(-3, 0j, eta)
        assert abs(got - np.expm1(v)) <= 1e-10 * abs(np.expm1(v)), (eta, got)
        n = np.arange(-257, -2, dtype=np.int32)
        i_n, i_low = native.intkambe(n, 0j, eta), native.intkambe(n - 2, 0j, eta)
        with np.errstate(over="ignore", invalid="ignore"):
            source = np.exp((n + 1) * np.log(eta) + v)
        ok = (np.abs(i_low) < 1e300) & (np.abs(i_n) < 1e300) & (np.abs(source) < 1e300)
        i_n, i_low, source, factor = i_n[ok], i_low[ok], source[ok], (n + 1)[ok]
        residual = np.abs(i_low - factor * i_n - source)
        scale = np.abs(i_low) + np.abs(factor * i_n) + np.abs(source)
        assert ok.sum() > 200 and (residual <= 1e-10 * scale).all(), (eta, n[ok][residual > 1e-10 * scale])


def test_seeded_order_minus_three_is_finite_where_the_integral_is():
    # |z| in 0.01 - 5, |eta| in 10^-2.5 - 10^-0.5, both complex. The series overflowed to inf + NaN i, whose
    # infinite modulus passed the accuracy test; only values beyond the double range (e^Re v past it) stay
    # infinite. Bits do not depend on the thread count.
    rng = np.random.default_rng(4000)
    size = 300
    z = 10 ** rng.uniform(-2, math.log10(5), size) * np.exp(1j * rng.uniform(-math.pi, math.pi, size))
    eta = 10 ** rng.uniform(-2.5, -0.5, size) * np.exp(1j * rng.uniform(-math.pi, math.pi, size))
    with threads(1):
        serial = native.intkambe(-3, z, eta)
    with threads(8):
        parallel = native.intkambe(-3, z, eta)
    assert serial.tobytes() == parallel.tobytes()
    re_v = (1 / (2 * eta ** 2)).real
    assert (np.isfinite(serial) | (re_v > 700)).all(), list(zip(z[~np.isfinite(serial)], eta[~np.isfinite(serial)]))
    assert (re_v <= 700).sum() > 150


def test_lattice_sum_over_cancelling_reduced_integrals_is_right_or_refused():
    # At this split the reduced integrals include I_n(0.653 + 0.138i, -0.063 - 0.075i), n = -7 ... -23, past
    # Re(zeta eta) = 0 with every digit of their series lost (bounds 1e16 |I|): the lattice sums do not take
    # the quadrature but weigh those bounds, so the sum is right or refused, never silently wrong.
    k, kp, pitch, r = 3 + 0.6j, 0.7, 1.1, [0.2, -0.1, 0.3]
    auto = math.sqrt(2 * math.pi) / (abs(k) * pitch)
    reference = native.lsumsw1d_shift(12, -3, k, kp, pitch, r, 0)
    for count in (1, 8):
        with threads(count):
            for eta in (20 * auto * np.exp(0.5j), 30 * auto * np.exp(0.5j)):
                try:
                    value = native.lsumsw1d_shift(12, -3, k, kp, pitch, r, eta)
                except ValueError as e:
                    assert str(e) == "Ewald sum lost its accuracy to cancelling Kambe integrals; reduce the split parameter"
                    continue
                assert abs(value - reference) <= 1e-10 * max(abs(reference), 1.0), (count, eta, value, reference)
