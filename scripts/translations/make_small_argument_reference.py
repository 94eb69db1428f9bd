"""Reference translation coefficients at small k r for label pairs whose
coupling series meets an exactly vanishing 3j symbol of the orders, stored as
tests/data/tl_vsw_small_argument_reference.npz.

    python scripts/translations/make_small_argument_reference.py

The coupling sum of make_reference.py (sympy's exact 3j symbols, mpmath's
Bessel and Ferrers functions at 40 digits). In each case the lowest degree
of the series has an order symbol that is exactly 0:
(8 3 6; 3 -1 -2) for B (3, 1) <- (8, 3), (2 3 2; -1 2 -1) for B (3, -2) <- (2, -1)
and (3 2 3; -2 0 2) for A (2, 0) <- (3, -2). As j_p(x) ~ x^p, a term kept
from rounding noise at that degree outgrows the true leading term as x falls.
kind 0 is tl_vsw_rA, kind 1 tl_vsw_rB.
"""
import os

import mpmath as mp
import numpy as np

from make_reference import DATA, coefficient, ferrers_real

OUT = os.path.join(DATA, "tl_vsw_small_argument_reference.npz")
CASES = [(1, (3, 1, 8, 3), 0.3, 0.0), (1, (3, -2, 2, -1), 1.1, 0.7), (0, (2, 0, 3, -2), 2.2, -1.3)]
ARGUMENTS = [1e-7, 1e-5, 1e-3, 0.1, 2.0]


def main():
    rows = []
    for kind, (lam, mu, l, m), theta, phi in CASES:
        for x in ARGUMENTS:
            value, _ = coefficient(lam, mu, l, m, kind, mp.mpc(x), mp.mpf(theta), mp.mpf(phi), False, ferrers_real)
            rows.append((kind, lam, mu, l, m, x, theta, phi, complex(value)))
    cols = list(zip(*rows))
    np.savez_compressed(OUT, kind=np.array(cols[0]), labels=np.array([r[1:5] for r in rows], dtype=np.int64),
                        x=np.array(cols[5]), theta=np.array(cols[6]), phi=np.array(cols[7]),
                        value=np.array(cols[8]))


if __name__ == "__main__":
    main()
