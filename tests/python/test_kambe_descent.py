"""Kambe integrals where the gamma series and the recurrences cancel and only a path of steepest descent
certifies the value: small splits far from the real axis at deep orders, odd orders at |eta| ~ 1e-3 near the
imaginary axis, and a large |z eta|. Such values came back wrong by up to 1e150 times the value, or NaN, with
no sign of it; now every face returns a value its method certifies, or NaN."""
import math
import pathlib

import numpy as np
import pytest

import quorixfast._native as native
from record_checks import assert_adjoint, threads

REF = np.loadtxt(pathlib.Path(__file__).resolve().parents[1] / "data" / "kambe_saddle_reference.txt")
N = REF[:, 0].astype(np.int32)
Z = REF[:, 1] + 1j * REF[:, 2]
ETA = REF[:, 3] + 1j * REF[:, 4]
VALUE = REF[:, 5] + 1j * REF[:, 6]


def row(n, z, eta):
    """The stored point of order n at (z, eta): its value."""
    i = np.flatnonzero((N == n) & (Z == z) & (ETA == eta))
    assert i.size == 1, (n, z, eta)
    return complex(VALUE[i[0]])


def test_values_against_two_path_references():
    got = native.intkambe(N, Z, ETA)
    err = np.abs(got - VALUE) / np.abs(VALUE)
    bad = ~(err <= 1e-10)
    assert not bad.any(), list(zip(N[bad], Z[bad], ETA[bad], got[bad], err[bad]))


def test_every_face_gives_the_same_bits_on_any_thread_count():
    with threads(1):
        serial = native.intkambe(N, Z, ETA)
    with threads(8):
        ufunc = native.intkambe(N, Z, ETA)
        record, _ = native.intkambe_record(N, Z, ETA, [N.size], [[N.size], [N.size]])
    assert serial.tobytes() == ufunc.tobytes() == record.tobytes()
    for i in range(0, N.size, 5):
        scalar = native.intkambe_scalar(int(N[i]), complex(Z[i]), complex(ETA[i]))
        one, _ = native.intkambe_record_scalar(int(N[i]), complex(Z[i]), complex(ETA[i]))
        assert scalar == ufunc[i] and one == ufunc[i], i


@pytest.mark.parametrize("n, z, eta", [
    (-129, -1.6704097740449064, 0.0019115462993048308 + 0.002313927481365043j),
    (-219, 0.7645319411208394 - 0.12353260570851783j, -0.004246041254618778 + 0.005856330805163966j),
    (-57, 2.910708298627354 - 13.121845793012522j, -1.0828241127203637 - 2.544202801825497j),
    (-25, 0.6042103227836604 - 6.199007157655561j, 0.02492094384115949 - 0.028553436350544796j),
    (-3, 1.0, 1e-3j),
    (3, 15j, 3j),
    (-7, 40j, 0.1 + 1j),
])
def test_record_derivatives(n, z, eta):
    value, ctx = native.intkambe_record_scalar(n, z, eta)
    assert abs(value - row(n, z, eta)) <= 1e-10 * abs(value)
    # dI/dz = -z I_(n+2), against the stored value of the order above; dI/deta = -eta^n exp(1/(2 eta^2) -
    # z^2 eta^2 / 2), the integrand at the lower limit
    upper = row(n + 2, z, eta)
    dz = complex(np.asarray(ctx.pushforward(np.array(1 + 0j), np.array(0j))))
    assert abs(dz + z * upper) <= 1e-10 * abs(z * upper), (dz, -z * upper)
    deta = complex(np.asarray(ctx.pushforward(np.array(0j), np.array(1 + 0j))))
    want = -np.exp(n * np.log(eta) + 1 / (2 * eta ** 2) - z ** 2 * eta ** 2 / 2)
    assert abs(deta - want) <= 1e-12 * abs(want) + 1e-300, (deta, want)
    # central differences in z, with a step below the scale on which the integrand moves (the values' own
    # error enters as 1e-12 |I| / h); on Re z = 0 only along it, where zeta = z on both sides (across it the
    # path ends at -arg zeta on the other side: another continuation)
    for tz in (1.0, 0.3j) if z.real != 0 else (0.3j,):
        h = 1e-5 / (1 + abs(z))
        pushed = complex(np.asarray(ctx.pushforward(np.array(tz, complex), np.array(0j))))
        fd = (native.intkambe(n, z + h * tz, eta) - native.intkambe(n, z - h * tz, eta)) / (2 * h)
        assert abs(pushed - fd) <= 1e-6 * abs(pushed) + 1e-12 * abs(value) / h, (tz, pushed, fd)
    c = np.array(0.7 - 0.2j)
    tangents = (np.array(0.4 + 0.1j), np.array(-0.3 + 0.5j))
    assert_adjoint(ctx.pushforward(*tangents), list(zip(ctx.pullback(c), tangents)), c)


def test_recurrence_holds_over_the_whole_plane():
    # Seeded triples I(n-2), I(n), I(n+2) over orders -258 to 258, |eta| from 10^-3.5 to 10^0.5 at every
    # argument, z real of both signs, complex and imaginary with |z| from 0.1 to 20: every finite triple obeys
    # z^2 I(n+2) = (n+1) I(n) - I(n-2) + eta^(n+1) Q, Q = exp(1/(2 eta^2) - z^2 eta^2 / 2), to 1e-8 of its
    # largest term (397 of 13,784 finite triples broke it, by up to 1e150, before).
    rng = np.random.default_rng(78)
    size = 2500
    n = rng.integers(-258, 259, size).astype(np.int32)
    eta = 10 ** rng.uniform(-3.5, 0.5, size) * np.exp(1j * rng.uniform(-math.pi, math.pi, size))
    modulus = 10 ** rng.uniform(-1, math.log10(20), size)
    kind = np.arange(size) % 4
    z = np.select([kind == 0, kind == 1, kind == 2],
                  [modulus + 0j, -modulus + 0j, modulus * np.exp(1j * rng.uniform(-math.pi, math.pi, size))],
                  1j * modulus * np.where(rng.uniform(size=size) < 0.5, 1, -1))
    low, mid, high = (native.intkambe(n + k, z, eta) for k in (-2, 0, 2))
    with np.errstate(over="ignore", invalid="ignore", under="ignore"):
        source = np.exp((n + 1) * np.log(eta) + 1 / (2 * eta ** 2) - z ** 2 * eta ** 2 / 2)
        terms = np.stack([z ** 2 * high, (n + 1) * mid, low, source])
        scale = np.abs(terms).max(axis=0)
        residual = np.abs(terms[0] - terms[1] + terms[2] - terms[3])
    finite = np.isfinite(terms).all(axis=0) & (scale < 1e300) & (scale > 1e-300)
    assert finite.sum() > 1500
    broken = finite & ~(residual <= 1e-8 * scale)
    assert not broken.any(), list(zip(n[broken], z[broken], eta[broken], (residual / scale)[broken]))
