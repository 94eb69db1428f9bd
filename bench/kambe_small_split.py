#!/usr/bin/env python3
"""intkambe at a small complex split against an ordinary one.

300 random elements with |eta| log-uniform in [1e-3, 3e-2] and a uniform
phase, integer orders n in [-6, 6] and real z in [0.3, 5]: the splits at
which the gamma series cancels and the path quadrature may run (a value
beyond the double range is decided before it). Against them, the same orders
and arguments with |eta| in [0.5, 2]. Mean time per element (best of several
runs of the whole array) with one thread and with all threads, and the ratio
small / ordinary at one thread count.

Run:  .venv/bin/python bench/kambe_small_split.py [--quick]
"""
import os
import sys
import time

import numpy as np

import quorixfast._native as native

N = 300


def inputs(rng, lo, hi):
    eta = 10 ** rng.uniform(np.log10(lo), np.log10(hi), N) * np.exp(1j * rng.uniform(-np.pi, np.pi, N))
    n = rng.integers(-6, 7, N).astype(float)
    z = rng.uniform(0.3, 5, N) + 0j
    return n, z, eta


def mean_time(args, runs):
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        native.intkambe(*args)
        best = min(best, time.perf_counter() - start)
    return best / N


def main():
    quick = "--quick" in sys.argv
    rng = np.random.default_rng(0)
    small = inputs(rng, 1e-3, 3e-2)
    ordinary = inputs(rng, 0.5, 2.0)
    all_threads = os.cpu_count() or 1
    print(f"intkambe, {N} elements per array, machine threads {all_threads}")
    for threads in sorted({1, all_threads}):
        native.set_num_threads(threads)
        t_small = mean_time(small, 2 if quick else 5)
        t_ordinary = mean_time(ordinary, 20 if quick else 200)
        print(f"threads={threads:<3d} small eta {1e6 * t_small:9.1f} us/elt   ordinary eta {1e6 * t_ordinary:6.2f} us/elt"
              f"   ratio {t_small / t_ordinary:7.1f}")
    native.set_num_threads(None)


if __name__ == "__main__":
    main()
