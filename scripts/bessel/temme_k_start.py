#!/usr/bin/env python3
"""Start index of the Miller recurrence for K in start_k.cpp, checked in 24-digit arithmetic.

For |zeta| in [2, 25] and -arg zeta in [0, pi/2] (mu = 0, the longest runs, and mu = 0.3), finds
the smallest N for which Temme's backward recurrence on the terms of the normalising sum gives
K_mu and K_{mu+1} within 2^-56 of mpmath, and prints it next to the library's estimate
N = 14 + 1.04 (176 + 165 (1 - c)^{3/2}) / |zeta|, c = Re zeta / |zeta|. Takes a few minutes.

Run:  .venv/bin/python scripts/bessel/temme_k_start.py
"""
import math

import mpmath as mp
import numpy as np

mp.mp.dps = 24


def k_miller(nu, x, n):
    """K_nu(x), K_{nu+1}(x) from w_{k-1} = (k/A_k)(2(k + x) w_k - (k + 1) w_{k+1}) started at n."""
    above, at = mp.mpc(0), mp.mpc(1)
    s = at
    for k in range(n, 0, -1):
        a = (k - mp.mpf(0.5)) ** 2 - nu * nu
        above, at = at, (k / a) * (2 * (k + x) * at - (k + 1) * above)
        s += at
    k0 = mp.sqrt(mp.pi / (2 * x)) * mp.exp(-x) * at / s
    return k0, k0 * (nu + mp.mpf(0.5) + x - above / at) / x


def estimate(r, c):
    return int(14.0 + 1.04 * (176.0 + 165.0 * (1.0 - c) ** 1.5) / r)


def main():
    worst = math.inf
    print(f"{'|zeta|':>7} {'-arg deg':>8} {'needed':>7} {'used':>5}")
    for r in np.geomspace(2.0, 25.0, 10):
        for th in np.linspace(0.0, -89.999, 7):
            x = mp.mpc(r * math.cos(math.radians(th)), r * math.sin(math.radians(th)))
            need = 0
            for nu in (mp.mpf(0), mp.mpf("0.3")):
                ref0, ref1 = mp.besselk(nu, x), mp.besselk(nu + 1, x)
                lo, hi = 2, 400
                while lo < hi:
                    n = (lo + hi) // 2
                    a, b = k_miller(nu, x, n)
                    if abs(a / ref0 - 1) <= 2**-56 and abs(b / ref1 - 1) <= 2**-56:
                        hi = n
                    else:
                        lo = n + 1
                need = max(need, lo)
            used = estimate(r, math.cos(math.radians(th)))
            worst = min(worst, used / need)
            print(f"{r:7.2f} {-th:8.1f} {need:7d} {used:5d}")
    print(f"smallest ratio used/needed: {worst:.3f}")


if __name__ == "__main__":
    main()
