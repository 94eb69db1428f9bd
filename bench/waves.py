#!/usr/bin/env python3
"""Wave ufuncs against the same waves assembled in NumPy from SciPy primitives.

vsw_N, vsw_rA, vsh_X, vcw_N and sph_harm on 1e6 elements (degrees up to 10,
real arguments): ours with one thread and with all threads against the SciPy
assembly of tests/python/wave_reference.py (sph_harm against sph_harm_y
alone); ns per element, best of three, and the ratio SciPy / ours (above 1:
we are faster). The machine may be shared: compare ratios of one run only.

Run:  .venv/bin/python bench/waves.py [--quick]
"""
import os
import pathlib
import sys
import time

import numpy as np
import scipy.special as sp

import quorixfast._native as native

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
import wave_reference as ref  # noqa: E402

RNG = np.random.default_rng(0)


def best_time(f):
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - start)
    return best


def cases(n):
    l = RNG.integers(1, 11, n)
    m = np.floor(RNG.uniform(-1, 1, n) * (l + 1)).astype(np.int64).clip(-l, l)
    x = RNG.uniform(0.5, 20, n)
    xc = x + 0j
    theta = RNG.uniform(0.01, np.pi - 0.01, n)
    phi = RNG.uniform(-np.pi, np.pi, n)
    p = RNG.integers(0, 2, n)
    kz, z, k = RNG.uniform(-1, 1, n), RNG.uniform(-2, 2, n), 1.5
    return [
        ("vsw_N", lambda: native.vsw_N(l, m, xc, theta, phi), lambda: ref.vsw("N", l, m, x, theta, phi, True)),
        ("vsw_rA", lambda: native.vsw_rA(l, m, xc, theta, phi, p),
         lambda: ref.vsw("A", l, m, x, theta, phi, False, p)),
        ("vsh_X", lambda: native.vsh_X(l, m, theta, phi), lambda: ref.vsh("X", l, m, theta, phi)),
        ("vcw_N", lambda: native.vcw_N(kz, m, xc, phi, z, k), lambda: ref.vcw("N", kz, m, x, phi, z, True, k)),
        ("sph_harm", lambda: native.sph_harm(m, l, phi, theta), lambda: sp.sph_harm_y(l, m, theta, phi)),
    ]


def main():
    n = 10 ** 4 if "--quick" in sys.argv else 10 ** 6
    threads = os.cpu_count()
    import scipy

    print(f"machine: {threads} hardware threads; SciPy {scipy.__version__}; {n} elements; ns per element")
    print(f"{'function':<10}{'ours 1t':>10}{'ours ' + str(threads) + 't':>10}{'SciPy':>10}"
          f"{'ratio 1t':>10}{'ratio ' + str(threads) + 't':>10}")
    for name, ours, theirs in cases(n):
        native.set_num_threads(1)
        one = best_time(ours)
        native.set_num_threads(threads)
        many = best_time(ours)
        native.set_num_threads(None)
        peer = best_time(theirs)
        per = lambda t: 1e9 * t / n
        print(f"{name:<10}{per(one):>10.1f}{per(many):>10.1f}{per(peer):>10.1f}{peer / one:>10.2f}{peer / many:>10.2f}")


if __name__ == "__main__":
    main()
