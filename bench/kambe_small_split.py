#!/usr/bin/env python3
"""intkambe on the sets where the series and the recurrences cancel, against an ordinary one.

300 random elements per set (seeded):
  ordinary      |eta| in [0.5, 2] at any phase, integer orders n in [-6, 6], real z in [0.3, 5];
  small split   the same orders and z with |eta| log-uniform in [1e-3, 3e-2] at any phase: where the gamma
                series cancels and a descent may run (a value beyond the double range is decided before it);
  deep orders   n in [-260, -10], |eta| log-uniform in [10^-3.5, 0.05] within 0.3 of the imaginary axis, real
                z in [0.3, 5]: the integrand peaks inside the radial leg;
  large z eta   n in [-60, 60], |eta| in [1, 3] at any phase, imaginary or complex z with |z| in [10, 40].
Mean time per element (best of several runs of the whole array) with one thread and with all threads, and
each set's ratio to the ordinary one at that thread count.

Run:  .venv/bin/python bench/kambe_small_split.py [--quick]
"""
import os
import sys
import time

import numpy as np

import quorixfast._native as native

N = 300


def polar(rng, lo, hi, phase):
    return 10 ** rng.uniform(np.log10(lo), np.log10(hi), N) * np.exp(1j * phase)


def sets(rng):
    any_phase = lambda: rng.uniform(-np.pi, np.pi, N)
    low_orders = lambda: rng.integers(-6, 7, N).astype(float)
    real_z = lambda: rng.uniform(0.3, 5, N) + 0j
    near_axis = np.pi / 2 * np.where(rng.uniform(size=N) < 0.5, 1, -1) + rng.uniform(-0.3, 0.3, N)
    big = 10 ** rng.uniform(1, np.log10(40), N)
    big_z = np.where(np.arange(N) % 2 == 0, 1j * big, big * np.exp(1j * rng.uniform(-np.pi, np.pi, N)))
    return {
        "ordinary": (low_orders(), real_z(), polar(rng, 0.5, 2.0, any_phase())),
        "small split": (low_orders(), real_z(), polar(rng, 1e-3, 3e-2, any_phase())),
        "deep orders": (rng.integers(-260, -9, N).astype(float), real_z(), polar(rng, 10 ** -3.5, 0.05, near_axis)),
        "large z eta": (rng.integers(-60, 61, N).astype(float), big_z, polar(rng, 1.0, 3.0, any_phase())),
    }


def mean_time(args, runs):
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        native.intkambe(*args)
        best = min(best, time.perf_counter() - start)
    return best / N


def main():
    quick = "--quick" in sys.argv
    data = sets(np.random.default_rng(0))
    all_threads = os.cpu_count() or 1
    print(f"intkambe, {N} elements per set, machine threads {all_threads}, load {os.getloadavg()[0]:.2f}")
    for threads in sorted({1, all_threads}):
        native.set_num_threads(threads)
        times = {name: mean_time(args, (20 if quick else 200) if name == "ordinary" else (2 if quick else 5))
                 for name, args in data.items()}
        row = "   ".join(f"{name} {1e6 * t:8.2f} us ({t / times['ordinary']:6.1f}x)" for name, t in times.items())
        print(f"threads={threads:<3d} {row}")
    native.set_num_threads(None)


if __name__ == "__main__":
    main()
