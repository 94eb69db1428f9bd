#!/usr/bin/env python3
"""Translation ufuncs against the same sums composed in NumPy from SciPy.

sw_translate_rp and tl_vsw_rA with broadcast labels (lambda = l = 10, mu = 3,
m = -2) over 1e6 complex displacements k r (real angles), against
sum_p c_p spherical_jn(p, kr) lpmv(q, p, cos theta) exp(i q phi) with the
coupling terms c_p precomputed (not timed); tl_vcw_r over 1e6 real xrho
against jv(m - mu, x) exp(i ((m - mu) phi + kz z)). Ours with one thread and
with eight, SciPy on one; ns per element, best of three, and the ratio
SciPy / ours (above 1: we are faster). The machine may be shared: compare
ratios of one run only.

Run:  .venv/bin/python bench/translations.py [--quick]
"""
import sys

import numpy as np
import scipy.special as sp
import sympy
from sympy.physics.wigner import wigner_3j

import quorixfast._native as native
from waves import best_time  # noqa: E402  (this folder is on the path when run as a script)

LAM, MU, L, M = 10, 3, 10, -2


def couplings(lam, mu, l, m, sigma):
    """(p, c_p) of the parity A (sigma 0) or B (sigma 1) series."""
    q = m - mu
    c = (0.5 if m % 2 == 0 else -0.5) * np.sqrt((2 * l + 1) * (2 * lam + 1) / (l * (l + 1) * lam * (lam + 1)))
    out = []
    for p in range(l + lam - sigma, max(abs(q), abs(l - lam) + sigma) - 1, -2):
        f = (l * (l + 1) + lam * (lam + 1) - p * (p + 1) if sigma == 0 else
             np.sqrt((p - lam + l) * (p + lam - l) * (l + lam + 1 - p) * (l + lam + 1 + p)))
        w = float(sympy.N(wigner_3j(l, lam, p, m, -mu, mu - m) * wigner_3j(l, lam, p - sigma, 0, 0, 0), 20))
        ratio = np.exp(0.5 * (sp.gammaln(p - q + 1) - sp.gammaln(p + q + 1)))
        out.append((p, 1j ** ((p + lam - l) % 4) * (2 * p + 1) * ratio * w * f * c))
    return out


def composed(terms, q, kr, theta, phi):
    x = np.cos(theta)
    total = np.zeros(kr.shape, complex)
    for p, c in terms:
        total += c * sp.spherical_jn(p, kr) * sp.lpmv(q, p, x)
    return total * np.exp(1j * q * phi)


def main():
    n = 10 ** 4 if "--quick" in sys.argv else 10 ** 6
    rng = np.random.default_rng(0)
    kr = rng.uniform(0.5, 20, n) + 1j * rng.uniform(-0.2, 0.2, n)
    theta, phi = rng.uniform(0.01, np.pi - 0.01, n), rng.uniform(-np.pi, np.pi, n)
    terms = couplings(LAM, MU, L, M, 0)
    q = M - MU
    kz, mu_c, m_c = 0.3, 2, 7
    x = rng.uniform(0.1, 40, n)
    z = rng.uniform(-2, 2, n)
    cases = [
        ("sw_translate_rp", lambda: native.sw_translate_rp(LAM, MU, 0, L, M, 0, kr, theta, phi),
         lambda: composed(terms, q, kr, theta, phi)),
        ("tl_vsw_rA", lambda: native.tl_vsw_rA(LAM, MU, L, M, kr, theta, phi),
         lambda: composed(terms, q, kr, theta, phi)),
        ("tl_vcw_r", lambda: native.tl_vcw_r(kz, mu_c, kz, m_c, x, phi, z),
         lambda: sp.jv(m_c - mu_c, x) * np.exp(1j * ((m_c - mu_c) * phi + kz * z))),
    ]
    print(f"n = {n}; ns per element; ratio = SciPy / ours")
    print(f"{'ufunc':18s} {'scipy':>8s} {'ours 1t':>8s} {'ours 8t':>8s} {'ratio 1t':>9s} {'ratio 8t':>9s} {'8t/1t':>6s}"
          f" {'max rel diff':>12s}")
    for name, ours, peer in cases:
        want = peer()
        got = ours()
        diff = np.max(np.abs(got - want)) / np.max(np.abs(want))
        t_peer = best_time(peer)
        native.set_num_threads(1)
        t1 = best_time(ours)
        native.set_num_threads(8)
        t8 = best_time(ours)
        native.set_num_threads(None)
        ns = lambda t: 1e9 * t / n
        print(f"{name:18s} {ns(t_peer):8.1f} {ns(t1):8.1f} {ns(t8):8.1f} {t_peer / t1:9.2f} {t_peer / t8:9.2f}"
              f" {t1 / t8:6.2f} {diff:12.2e}")


if __name__ == "__main__":
    main()
