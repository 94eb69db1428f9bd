#!/usr/bin/env python3
"""Reciprocal-space parts of cylindrical lattice sums on a line (x axis,
pitch 1, shift on the line) from their series over the reciprocal vectors in
mpmath, stored for tests/python/test_lattice_cylindrical_splits.py. Run once:

    .venv/bin/python scripts/lattice/make_cylindrical_reciprocal_reference.py

The term of q = kpar + G is
    2 (-i)^m / (sqrt(pi) k) sum_i |m|! / (i! (|m| - 2i)!) (q/k)^(|m| - 2i)
        (eta^2 / 2)^i G_(1-2i)(z) / (sqrt2 eta') e^(-i q x),
z = (q^2/k^2 - 1) / (2 eta^2), eta' = eta (Re k eta > 0 here). The splits are
real multiples of sqrt(2 pi) / k, so k eta is real and Re z > 0 for every
|q| > Re k: there G_n(z) = e^(-i pi n/2) z^(-n/2) Gamma(n/2, z) with
principal powers, and no sheet needs choosing.
"""
import os

import mpmath as mp
import numpy as np

K, KPAR, X = 0.5 + 0.2j, 0.6 * np.pi, 0.3
ORDERS = (20, 60, 80)
FACTORS = (1.0, 3.0)  # of the automatic split sqrt(2 pi) / k
IMAGES = 24  # |n| <= 24: the terms beyond are below 1e-40 of the sum


def reciprocal_part(m, eta):
    mp.mp.dps = 50
    k, eta = mp.mpc(K), mp.mpc(eta)
    am, h = abs(m), eta ** 2 / 2
    prefactor = 2 * mp.mpc(0, -1) ** m / (mp.sqrt(mp.pi) * k * mp.sqrt(2) * eta)
    total = mp.mpc(0)
    for n in range(-IMAGES, IMAGES + 1):
        q = mp.mpf(KPAR) + 2 * mp.pi * n
        z = (q ** 2 / k ** 2 - 1) / (2 * eta ** 2)
        assert z.real > 0
        r = mp.mpc(0)
        for i in range(am // 2 + 1):
            a = mp.mpf(1 - 2 * i) / 2
            g = mp.expj(-mp.pi * a) * z ** (-a) * mp.gammainc(a, z)
            r += mp.factorial(am) / (mp.factorial(i) * mp.factorial(am - 2 * i)) * (q / k) ** (am - 2 * i) * h ** i * g
        total += prefactor * r * mp.expj(-q * X)
    return complex(total)


def main():
    automatic = complex(np.sqrt(2 * np.pi) / K)
    cases = [(m, f * automatic) for m in ORDERS for f in FACTORS]
    values = np.array([reciprocal_part(m, eta) for m, eta in cases])
    path = os.path.join(os.path.dirname(__file__), "..", "..", "tests", "data", "cylindrical_reciprocal_reference.npz")
    np.savez(path, k=K, kpar=KPAR, x=X, orders=np.array([m for m, _ in cases]),
             splits=np.array([eta for _, eta in cases]), values=values)
    print(values)


if __name__ == "__main__":
    main()
