#!/usr/bin/env python3
"""Special-function ufuncs against SciPy on the same inputs.

For each function: 1e3 and 1e6 points, our ufunc with one thread and with all
threads, SciPy (single-threaded); time per element (best of several runs) and
the ratio SciPy / ours (above 1: we are faster).

Inputs are those of T-matrix work: integer orders 0..30 (half-integer ones for
jv at n + 1/2), |z| from 0.1 to 50 with a small positive imaginary part (lossy
media); real points in [-1, 1] for lpmv, where SciPy takes no complex z.
The array rows ask for all orders 0..L at each argument (an order array
against a column of arguments, as radial functions and Mie coefficients do),
SciPy called once with the same broadcast shapes. SciPy has no spherical
Hankel function: its row adds spherical_jn and i spherical_yn.

Run:  .venv/bin/python bench/special.py [--quick]
"""
import os
import sys
import time

import numpy as np
import scipy.special as sp

import quorixfast._native as native

RNG = np.random.default_rng(0)


def best_time(f, n):
    runs = 3 if n >= 10 ** 6 else 50
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - start)
    return best


def cases(n):
    orders = RNG.integers(0, 31, n).astype(float)
    z = RNG.uniform(0.1, 50, n) + 1j * RNG.uniform(0, 2, n)
    x = RNG.uniform(-1, 1, n)
    m = np.floor(RNG.uniform(0, 1, n) * (orders + 1))
    out = [
        ("spherical_jn", lambda: native.spherical_jn(orders, z), lambda: sp.spherical_jn(orders.astype(int), z)),
        ("spherical_yn", lambda: native.spherical_yn(orders, z), lambda: sp.spherical_yn(orders.astype(int), z)),
        ("jv integer", lambda: native.jv(orders, z), lambda: sp.jv(orders, z)),
        ("jv half-integer", lambda: native.jv(orders + 0.5, z), lambda: sp.jv(orders + 0.5, z)),
        ("hankel1", lambda: native.hankel1(orders, z), lambda: sp.hankel1(orders, z)),
        ("spherical_hankel1", lambda: native.spherical_hankel1(orders, z),
         lambda: sp.spherical_jn(orders.astype(int), z) + 1j * sp.spherical_yn(orders.astype(int), z)),
        ("spherical_jn_d", lambda: native.spherical_jn_d(orders, z),
         lambda: sp.spherical_jn(orders.astype(int), z, derivative=True)),
        ("hankel1_d", lambda: native.hankel1_d(orders, z), lambda: sp.h1vp(orders, z)),
    ]
    for top in (10, 30, 60):
        column = z[: max(1, n // (top + 1)), None]
        ls = np.arange(top + 1, dtype=float)
        li = ls.astype(int)
        out.append((f"spherical_jn 0..{top}", lambda c=column, l=ls: native.spherical_jn(l, c),
                    lambda c=column, l=li: sp.spherical_jn(l, c), column.size * ls.size))
        out.append((f"hankel1 0..{top}", lambda c=column, l=ls: native.hankel1(l, c),
                    lambda c=column, l=ls: sp.hankel1(l, c), column.size * ls.size))
    if hasattr(native, "lpmv"):
        out.append(("lpmv (real)", lambda: native.lpmv(m, orders, x), lambda: sp.lpmv(m, orders, x)))
    return out


def main():
    sizes = [10 ** 3] if "--quick" in sys.argv else [10 ** 3, 10 ** 6]
    threads = os.cpu_count()
    import scipy

    print(f"machine: {threads} hardware threads; SciPy {scipy.__version__} (single-threaded); "
          f"ns per element, best of several runs")
    print(f"{'function':<20}{'points':>9}{'ours 1 thread':>15}{'ours ' + str(threads) + ' threads':>17}"
          f"{'SciPy':>10}{'ratio 1t':>10}{'ratio ' + str(threads) + 't':>10}{'scaling':>9}")
    for n in sizes:
        for name, ours, theirs, *size in cases(n):
            points = size[0] if size else n
            native.set_num_threads(1)
            one = best_time(ours, n)
            native.set_num_threads(threads)
            many = best_time(ours, n)
            scipy_time = best_time(theirs, n)
            native.set_num_threads(None)
            per = lambda t: 1e9 * t / points
            print(f"{name:<20}{points:>9}{per(one):>15.1f}{per(many):>17.1f}{per(scipy_time):>10.1f}"
                  f"{scipy_time / one:>10.2f}{scipy_time / many:>10.2f}{one / many:>9.2f}")


if __name__ == "__main__":
    main()
