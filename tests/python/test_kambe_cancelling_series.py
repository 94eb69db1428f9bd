"""Kambe integrals at small splits far from the real axis, where the gamma series cancels."""
import pathlib

import numpy as np
import pytest

import quorixfast._native as native

REF = np.loadtxt(pathlib.Path(__file__).resolve().parents[1] / "data" / "kambe_path_reference.txt")
N = REF[:, 0]
Z = REF[:, 1] + 1j * REF[:, 2]
ETA = REF[:, 3] + 1j * REF[:, 4]
VALUE = REF[:, 5] + 1j * REF[:, 6]


def test_values_against_two_path_quadrature():
    got = native.intkambe(N, Z, ETA)
    err = np.abs(got - VALUE) / np.abs(VALUE)
    assert err.max() < 1e-13, list(zip(N[err >= 1e-13], err[err >= 1e-13]))


def test_z_and_minus_z_agree():
    a = native.intkambe(N, Z, ETA)
    b = native.intkambe(N, -Z, ETA)
    np.testing.assert_allclose(a, b, rtol=1e-15, atol=0)


@pytest.mark.parametrize("threads", [1, 8])
def test_thread_count_does_not_change_bits(threads):
    rng = np.random.default_rng(7)
    n = rng.integers(-30, 31, 2000).astype(float)
    z = 10 ** rng.uniform(-1, 0.5, n.size) * np.exp(1j * rng.uniform(-1, 1, n.size))
    eta = 10 ** rng.uniform(-1.7, -1, n.size) * np.exp(1j * rng.uniform(-1.4, 1.4, n.size))
    native.set_num_threads(1)
    try:
        serial = native.intkambe(n, z, eta)
        native.set_num_threads(threads)
        again = native.intkambe(n, z, eta)
    finally:
        native.set_num_threads(None)
    assert serial.tobytes() == again.tobytes()


def test_small_splits_give_the_same_bits_for_any_thread_count():
    # |eta| down to 1e-3: quadratures of up to 2e5 panels, values beyond the
    # range decided by a bound, refusals; one call spreads them over the workers.
    rng = np.random.default_rng(3)
    n = rng.integers(-6, 7, 300).astype(float)
    z = rng.uniform(0.3, 5, n.size) + 0j
    eta = 10 ** rng.uniform(-3, np.log10(3e-2), n.size) * np.exp(1j * rng.uniform(-np.pi, np.pi, n.size))
    native.set_num_threads(1)
    try:
        serial = native.intkambe(n, z, eta)
        one_by_one = np.array([native.intkambe(n[i], z[i], eta[i]) for i in range(n.size)])
        native.set_num_threads(8)
        parallel = native.intkambe(n, z, eta)
    finally:
        native.set_num_threads(None)
    assert serial.tobytes() == parallel.tobytes()
    assert serial.tobytes() == one_by_one.tobytes()
    finite = np.isfinite(serial)
    assert 50 < finite.sum() < n.size


def test_recurrence_links_the_rescued_orders():
    # z^2 I_(n+2) = (n+1) I_n - I_(n-2) + eta^(n+1) Q with Q the integrand's exponential at eta
    z, eta = 0.34 + 0.4j, 0.0309 - 0.0364j
    q = np.exp(1 / (2 * eta**2) - z**2 * eta**2 / 2)
    for n in (-3, -1, 1, 3):
        lo, mid, hi = native.intkambe([n - 2, n, n + 2], z, eta)
        lhs = z**2 * hi
        rhs = (n + 1) * mid - lo + eta ** (n + 1) * q
        assert abs(lhs - rhs) <= 1e-13 * (abs(lhs) + abs((n + 1) * mid) + abs(lo))


def test_derivatives_against_central_differences():
    z, eta = 0.34 + 0.4j, 0.0309 - 0.0364j
    for n in (-3, -1, 1):
        _, ctx = native.intkambe_record_scalar(n, z, eta)
        h = 1e-6
        for dz, de in ((1.0, 0.0), (0.0, 1e-3)):
            tangent = complex(np.asarray(ctx.pushforward(np.array(dz, complex), np.array(de, complex))))
            fd = (native.intkambe(n, z + h * dz, eta + h * de) - native.intkambe(n, z - h * dz, eta - h * de)) / (2 * h)
            assert abs(tangent - fd) <= 1e-6 * max(abs(fd), 1.0), (n, dz, de, tangent, fd)
