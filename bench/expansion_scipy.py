#!/usr/bin/env python3
"""The cylindrical expansion matrix of 400 rods (|m| <= 10, one kz, one
polarization) built by SciPy, one Hankel function per entry (vectorised over
each source rod's column block), then the native benchmark in the same run.

    .venv/bin/python bench/expansion_scipy.py [build/dev/bench/expansion_bench]

Entry (i, j) = H1_n(k_rho rho) exp(i n phi) for n = m_j - m_i and the
displacement from rod j to rod i (zero between a rod and itself): the same
matrix as the native outgoing expansion, which evaluates each distinct
coupling once. The rods and wavenumbers differ from the native run's random
draw only in the positions; the cost per entry does not depend on them.
"""
import subprocess
import sys
import time

import numpy as np
from scipy import special as sp


def scipy_matrix(rods=400, mmax=10, k=1.0, kz=0.3, seed=5):
    rng = np.random.default_rng(seed)
    side = 2.0 * rods ** (1.0 / 3.0)
    pos = rng.uniform(0.0, side, size=(rods, 2))
    orders = np.arange(-mmax, mmax + 1)
    krho = np.sqrt(complex(k * k - kz * kz))
    n_modes = rods * orders.size
    out = np.zeros((n_modes, n_modes), dtype=complex)
    dest_rod = np.repeat(np.arange(rods), orders.size)
    dest_m = np.tile(orders, rods)
    for q in range(rods):
        d = pos[dest_rod] - pos[q]
        rho = np.hypot(d[:, 0], d[:, 1])
        phi = np.arctan2(d[:, 1], d[:, 0])
        for a, ms in enumerate(orders):
            n = ms - dest_m
            with np.errstate(all="ignore"):
                col = sp.hankel1(n, krho * rho) * np.exp(1j * n * phi)
            col[dest_rod == q] = 0.0
            out[:, q * orders.size + a] = col
    return out


def main():
    t0 = time.perf_counter()
    m = scipy_matrix()
    t = time.perf_counter() - t0
    print("scipy       400 rods |m|<=10 (%6d modes, 1 pol) entry by entry  %8.3f s  %9.3g entries/s"
          % (m.shape[0], t, m.size / t))
    del m
    native = sys.argv[1] if len(sys.argv) > 1 else "build/dev/bench/expansion_bench"
    subprocess.run([native, "0"], check=True)


if __name__ == "__main__":
    main()
