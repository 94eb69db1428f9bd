#!/usr/bin/env python3
"""scipy.special.lpmv on the real-argument regions of legendre_bench, for the
ratio of times. Run: .venv/bin/python bench/legendre_scipy.py"""
import time

import numpy as np
from scipy import special

rng = np.random.default_rng(7)
n = 20000


def time_ns(v, m, x):
    best = []
    for _ in range(7):
        t0 = time.perf_counter()
        special.lpmv(m, v, x)
        best.append((time.perf_counter() - t0) / n * 1e9)
    return sorted(best)[3]


def integer(lmax):
    l = np.floor(rng.random(n) * (lmax + 1))
    return l, np.floor((2 * rng.random(n) - 1) * l), 2 * rng.random(n) - 1


def real(vmax, lo, hi):
    v = 0.01 + rng.random(n) * (vmax - 0.01)
    return v, np.floor((2 * rng.random(n) - 1) * np.minimum(v, 20)), lo + (hi - lo) * rng.random(n)


rows = [("P_l^m   l<=16 real", integer(16)), ("P_l^m   l<=128 real", integer(128)),
        ("P_v^m   v<16 |x|<0.25", real(15.9, -0.25, 0.25)), ("P_v^m   v<=128 x>0", real(128, 0, 1)),
        ("P_v^m   v<=16 x<-0.5", real(16, -1, -0.5)), ("P_v^m   v<=128 x<-0.5", real(128, -1, -0.5))]
print("scipy.special.lpmv, one thread")
for name, (v, m, x) in rows:
    print(f"{name:24s} {time_ns(v, m, x):10.1f} ns/element")
