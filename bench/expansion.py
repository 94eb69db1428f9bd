#!/usr/bin/env python3
"""The spherical expansion matrix between two one-sphere bases in the helicity
basis (degrees 1 to lmax, both helicities, chiral ks), singular and regular:
our `expansion` on 1 and 8 threads against a NumPy/SciPy composition from the
definitions, whole pipelines timed in one run.

    .venv/bin/python bench/expansion.py [--lmax 10 20 30] [--repeat N]

The composition: coupling coefficients from the 3j symbols of our `wigner3j`
ufunc (the A and B series of the vector addition theorem, all degrees p of a
degree pair at once), harmonics z_p(k d) P_p^q(cos theta) exp(i q phi) from
`scipy.special.spherical_jn` / `spherical_yn` and `lpmv`, contraction over p
with NumPy. Both sides evaluate the same matrix; their largest relative
difference is printed. The machine may be shared: compare figures of one run
only.
"""
import argparse
import time

import numpy as np
from scipy import special as sp

import quorixfast._native as native

KS = (1.0, 1.2)
SOURCE, DESTINATION = (0.0, 0.0, 0.0), (1.3, -2.1, 3.4)


def modes(lmax):
    return [(0, l, m, p) for l in range(1, lmax + 1) for m in range(-l, l + 1) for p in (1, 0)]


def harmonics(lmax, k, d, singular):
    """V[p, q + P] = z_p(k |d|) P_p^q(cos theta) exp(i q phi), p <= P = 2 lmax."""
    top = 2 * lmax
    r = np.linalg.norm(d)
    theta, phi = np.arccos(d[2] / r), np.arctan2(d[1], d[0])
    p = np.arange(top + 1)
    z = sp.spherical_jn(p, k * r) + (1j * sp.spherical_yn(p, k * r) if singular else 0)
    q = np.arange(-top, top + 1)
    legendre = sp.lpmv(q[None, :], p[:, None], np.cos(theta))
    return z[:, None] * legendre * np.exp(1j * q * phi)[None, :]


def composition(lmax, singular):
    d = np.subtract(DESTINATION, SOURCE)
    top = 2 * lmax
    values = [harmonics(lmax, k, d, singular) for k in KS]
    n = lmax * (lmax + 2)
    out = np.zeros((2 * n, 2 * n), complex)
    for l1 in range(1, lmax + 1):  # source degree
        m1 = np.arange(-l1, l1 + 1)[:, None, None]
        for l2 in range(1, lmax + 1):  # destination degree
            m2 = np.arange(-l2, l2 + 1)[None, :, None]
            p = np.arange(abs(l1 - l2), l1 + l2 + 1)[None, None, :]
            q = m1 - m2
            order_row = native.wigner3j(l1, l2, p, m1, -m2, m2 - m1)
            zero_a = native.wigner3j(l1, l2, p, 0, 0, 0)
            zero_b = native.wigner3j(l1, l2, p - 1, 0, 0, 0)
            c = np.where(m1 % 2 == 0, 0.5, -0.5) * np.sqrt((2 * l1 + 1) * (2 * l2 + 1) / (l1 * (l1 + 1) * l2 * (l2 + 1)))
            fa = l1 * (l1 + 1) + l2 * (l2 + 1) - p * (p + 1)
            fb = np.sqrt(np.maximum((p - l2 + l1) * (p + l2 - l1) * (l1 + l2 + 1 - p) * (l1 + l2 + 1 + p), 0))
            valid = np.abs(q) <= p
            qq = np.where(valid, q, 0)
            ratio = np.where(valid, np.exp(0.5 * (sp.gammaln(p - qq + 1) - sp.gammaln(p + qq + 1))), 0.0)
            common = 1j ** ((p + l2 - l1) % 4) * (2 * p + 1) * ratio * order_row * c
            coef_a, coef_b = common * zero_a * fa, common * zero_b * fb
            rows = 2 * (l2 * l2 - 1 + np.arange(2 * l2 + 1))
            cols = 2 * (l1 * l1 - 1 + np.arange(2 * l1 + 1))
            for h, sign in ((0, 1.0), (1, -1.0)):  # helicity 1 (first), 0
                v = values[1 - h][p, qq + top]
                a = np.einsum("ijp,ijp->ij", coef_a, v)
                b = np.einsum("ijp,ijp->ij", coef_b, v)
                out[np.ix_(rows + h, cols + h)] = (a + sign * b).T
    return out


def best(f, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        value = f()
        times.append(time.perf_counter() - t0)
    return min(times), value


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lmax", type=int, nargs="+", default=[10, 20, 30])
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    print("lmax  modes  kind      composition ms  native 1t ms  native 8t ms  1t speed-up  8t/1t  max rel diff")
    for lmax in args.lmax:
        basis = modes(lmax)
        for singular in (True, False):
            t_ref, ref = best(lambda: composition(lmax, singular), 1)
            timed = {}
            for count in (1, 8):
                native.set_num_threads(count)
                timed[count] = best(lambda: native.expansion(basis, basis, [DESTINATION], [SOURCE], KS, True,
                                                             singular)[0], args.repeat)
            native.set_num_threads(None)
            value = timed[1][1]
            assert np.array_equal(value, timed[8][1])
            diff = np.abs(value - ref).max() / np.abs(ref).max()
            print("%4d  %5d  %-8s  %14.1f  %12.2f  %12.2f  %10.1fx  %5.1fx  %.1e"
                  % (lmax, len(basis), "singular" if singular else "regular", 1e3 * t_ref, 1e3 * timed[1][0],
                     1e3 * timed[8][0], t_ref / timed[1][0], timed[1][0] / timed[8][0], diff))


if __name__ == "__main__":
    main()
