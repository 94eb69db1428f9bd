#!/usr/bin/env python3
"""2D lattice sums: the full set l <= 20, all m (441 sums) for one (k, kpar),
square and hexagonal lattices, in-plane shift, automatic split.

(a) in C++ with one SphericalCache per degree (build/dev/bench/lattice_bench),
(b) through the ufunc lsumsw2d with one thread and with all threads.
No peer publishes such timings.

Run:  .venv/bin/python bench/lattice.py
"""
import os
import subprocess
import time

import numpy as np

import quorixfast._native as native


def best_time(f, runs=5):
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    l = np.concatenate([np.full(2 * d + 1, d) for d in range(21)]).astype(float)
    m = np.concatenate([np.arange(-d, d + 1) for d in range(21)]).astype(float)
    s3 = np.sqrt(3) / 2
    lattices = {"square": np.eye(2), "hexagonal": np.array([[1.0, 0.0], [0.5, s3]])}
    kpar = np.array([0.9, 0.4])
    shift = np.array([0.21, 0.13])
    for name, a in lattices.items():
        call = lambda: native.lsumsw2d(l, m, 4.0, kpar, a, shift, 0)
        native.set_num_threads(1)
        one = best_time(call)
        native.set_num_threads(None)
        many = best_time(call)
        print(f"{name:9s} lsumsw2d, 441 sums: 1 thread {one * 1e3:.2f} ms, all threads {many * 1e3:.2f} ms")
    # The differentiable batch: 10^3 sums of one 2D lattice, pullback against the record.
    n = 1000
    k = np.linspace(2.0, 5.0, n) + 0.01j
    args = (True, 2, [(3, 1)], k, kpar[None], lattices["square"][None], np.array([[0.21, 0.13, 0.05]]),
            np.array([0.0j]), 0, [], (n,), [(n,), (2,), (2, 2), (3,), ()])
    forward = best_time(lambda: native.lattice_sum_record(*args), 3)
    _, ctx = native.lattice_sum_record(*args)
    backward = best_time(lambda: ctx.pullback(np.ones(n, complex)), 3)
    print(f"10^3 sums, all threads: lattice_sum_record {forward * 1e3:.1f} ms, pullback {backward * 1e3:.1f} ms "
          f"(ratio {backward / forward:.2f})")
    exe = os.path.join(os.path.dirname(__file__), "..", "build", "dev", "bench", "lattice_bench")
    if os.path.exists(exe):
        print(subprocess.run([exe], capture_output=True, text=True).stdout, end="")
    else:
        print("(build/dev/bench/lattice_bench not built: the C++ figures are missing)")


if __name__ == "__main__":
    main()
