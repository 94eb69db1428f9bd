"""Reference vector spherical translation coefficients, stored as
tests/data/tl_vsw_reference.npz (degrees up to 10) and
tests/data/tl_vsw_high_degree_reference.npz (degrees 40 to 128, where the
unnormalised harmonics and coupling coefficients leave the double range).

    python scripts/translations/make_reference.py

Written straight from the coupling sum, independent of the engine:

    T = sum_p c_p z_p(x) P_p^q(cos theta) e^(i q phi),  q = m - mu,

    c_p = i^(p + lambda - l) (2p + 1) sqrt((p - q)! / (p + q)!)
          (l lambda p; m -mu mu-m) (l lambda p-s; 0 0 0) f_p C,
    C   = (+-1/2) sqrt((2l + 1)(2 lambda + 1) / (l (l + 1) lambda (lambda + 1))),
          the sign + for even m, - for odd m,

with s = 0, f_p = l(l+1) + lambda(lambda+1) - p(p+1) for A and s = 1,
f_p = sqrt((p - lambda + l)(p + lambda - l)(l + lambda + 1 - p)(l + lambda + 1 + p))
for B. The 3j symbols are sympy's (exact); z_p is j_p or h1_p from mpmath's
Bessel functions of half-integer order, P_p^q the Ferrers function with the
Condon-Shortley phase, (-1)^q s^q d^q P_p / dx^q (x = cos theta), with
s = sin theta taken with a non-negative real part, so that complex angles use
the branch of sqrt(1 - x^2) with Re >= 0. Each case stores the value and
sum_p |c_p z_p P_p^q e^(i q phi)|, the scale of its rounding error.
"""
import functools
import os

import mpmath as mp
import numpy as np
import sympy
from sympy.physics.wigner import wigner_3j

mp.mp.dps = 40
DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "data")
OUT = os.path.join(DATA, "tl_vsw_reference.npz")
OUT_HIGH = os.path.join(DATA, "tl_vsw_high_degree_reference.npz")
X = sympy.Symbol("x")


def w3j(*a):
    return mp.mpf(str(sympy.N(wigner_3j(*a), 45)))


@functools.lru_cache(maxsize=None)
def legendre_derivative(p, a):
    """Coefficients of d^a P_p / dx^a, highest power first."""
    poly = sympy.Poly(sympy.diff(sympy.legendre(p, X), X, a), X)
    return tuple(mp.mpf(sympy.Rational(c).p) / sympy.Rational(c).q for c in poly.all_coeffs())


def ferrers(p, q, theta):
    x = mp.cos(theta)
    s = mp.sin(theta)
    if mp.re(s) < 0:
        s = -s
    a = abs(q)
    d = mp.polyval(list(legendre_derivative(p, a)), x)
    value = (-1) ** a * s ** a * d
    if q < 0:
        value *= (-1) ** a * mp.factorial(p - a) / mp.factorial(p + a)
    return value


def ferrers_real(p, q, theta):
    """The Ferrers function of ferrers() at a real angle in (0, pi), by the
    upward degree recurrence from (-1)^a (2a - 1)!! sin^a (stable, and much
    faster at high degree than the polynomial)."""
    a = abs(q)
    x, s = mp.cos(theta), mp.sin(theta)
    prev, value = mp.mpf(0), (-1) ** a * mp.fac2(2 * a - 1) * s ** a
    for l in range(a + 1, p + 1):
        prev, value = value, ((2 * l - 1) * x * value - (l + a - 1) * prev) / (l - a)
    if q < 0:
        value *= (-1) ** a * mp.factorial(p - a) / mp.factorial(p + a)
    return value


def radial(p, x, singular):
    f = mp.sqrt(mp.pi / (2 * x))
    return f * (mp.hankel1(p + 0.5, x) if singular else mp.besselj(p + 0.5, x))


def coefficient(lam, mu, l, m, sigma, x, theta, phi, singular, legendre=ferrers):
    q = m - mu
    c = (mp.mpf(1) / 2 if m % 2 == 0 else -mp.mpf(1) / 2) * mp.sqrt(
        mp.mpf((2 * l + 1) * (2 * lam + 1)) / (l * (l + 1) * lam * (lam + 1)))
    high, low = l + lam - sigma, max(abs(q), abs(l - lam) + sigma)
    total, scale = mp.mpc(0), mp.mpf(0)
    for p in range(high, low - 1, -2):
        if sigma == 0:
            f = l * (l + 1) + lam * (lam + 1) - p * (p + 1)
        else:
            f = mp.sqrt(mp.mpf((p - lam + l) * (p + lam - l) * (l + lam + 1 - p) * (l + lam + 1 + p)))
        coupling = (1j ** ((p + lam - l) % 4) * (2 * p + 1) * mp.sqrt(mp.factorial(p - q) / mp.factorial(p + q))
                    * w3j(l, lam, p, m, -mu, mu - m) * w3j(l, lam, p - sigma, 0, 0, 0) * f * c)
        term = coupling * radial(p, x, singular) * legendre(p, q, theta) * mp.exp(1j * q * phi)
        total += term
        scale += abs(term)
    return total, scale


def save(path, rows):
    cols = list(zip(*rows))
    np.savez_compressed(
        path, kind=np.array(cols[0]), labels=np.array([r[1:5] for r in rows], dtype=np.int64),
        x=np.array(cols[5]), theta=np.array(cols[6]), phi=np.array(cols[7]), value=np.array(cols[8]),
        scale=np.array(cols[9]))


def high_degree():
    """Sectoral mirror pairs (lambda, -/+L) <- (L, +/-L), whose single term has
    p = |q| = 2L, and random high labels with orders near their degrees, at
    real angles; arguments where the values stay within the double range."""
    rng = np.random.default_rng(20261214)
    rows = []
    cases = [(L, s * -L, L, s * L) for L in (45, 60, 64) for s in (1, -1)]
    for _ in range(8):
        lam, l = int(rng.integers(40, 129)), int(rng.integers(40, 129))
        mu, m = int(rng.integers(-lam, -lam // 2)), int(rng.integers(l // 2, l + 1))
        if rng.integers(0, 2):
            mu, m = -mu, -m
        cases.append((lam, mu, l, m))
    for kind, (sigma, singular) in enumerate([(0, True), (1, True), (0, False), (1, False)]):
        for case, (lam, mu, l, m) in enumerate(cases):
            # outgoing waves need k r beyond the degrees to stay in range, regular ones below them
            x = complex(0.836 if case < 6 else rng.uniform(0.8, 1.2) * (lam + l) / (2.0 if singular else 6.0),
                        rng.uniform(-0.3, 0.3) if case % 3 == 1 else 0.0)
            theta = float(rng.uniform(0.2, np.pi - 0.2))
            phi = float(rng.uniform(-np.pi, np.pi))
            value, scale = coefficient(lam, mu, l, m, sigma, mp.mpc(x), mp.mpf(theta), mp.mpf(phi), singular,
                                       ferrers_real)
            rows.append((kind, lam, mu, l, m, x, complex(theta), phi, complex(value), float(scale)))
    save(OUT_HIGH, rows)


def main():
    rng = np.random.default_rng(20261213)
    rows = []
    for kind, (sigma, singular) in enumerate([(0, True), (1, True), (0, False), (1, False)]):
        for case in range(24):
            lam, l = int(rng.integers(1, 11)), int(rng.integers(1, 11))
            mu, m = int(rng.integers(-lam, lam + 1)), int(rng.integers(-l, l + 1))
            x = complex(rng.uniform(0.3, 25.0), rng.uniform(-0.5, 0.5) if case % 3 else 0.0)
            theta = complex(rng.uniform(0.0, np.pi), rng.uniform(-0.4, 0.4) if case % 2 else 0.0)
            phi = float(rng.uniform(-np.pi, np.pi))
            value, scale = coefficient(lam, mu, l, m, sigma, mp.mpc(x), mp.mpc(theta), mp.mpf(phi), singular)
            rows.append((kind, lam, mu, l, m, x, theta, phi, complex(value), float(scale)))
    save(OUT, rows)


if __name__ == "__main__":
    main()
    high_degree()
