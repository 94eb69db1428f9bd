#!/usr/bin/env python3
"""2D lattice sums: the full set l <= 20, all m (441 sums) for one (k, kpar),
square and hexagonal lattices, in-plane shift, automatic split.

(a) in C++ with one SphericalCache per degree (build/dev/bench/lattice_bench),
(b) through the ufunc lsumsw2d at each thread count of --threads (explicit
counts, so that a thread-count variable in the environment cannot make "all
threads" one thread).
No peer publishes such timings.

Run:  .venv/bin/python bench/lattice.py [--threads 1,8]
"""
import argparse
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
    p = argparse.ArgumentParser()
    p.add_argument("--threads", default="1,8")
    counts = [int(s) for s in p.parse_args().threads.split(",")]
    print(f"load average (1 min) {os.getloadavg()[0]:.2f}; {os.cpu_count()} processors")
    l = np.concatenate([np.full(2 * d + 1, d) for d in range(21)]).astype(float)
    m = np.concatenate([np.arange(-d, d + 1) for d in range(21)]).astype(float)
    s3 = np.sqrt(3) / 2
    lattices = {"square": np.eye(2), "hexagonal": np.array([[1.0, 0.0], [0.5, s3]])}
    kpar = np.array([0.9, 0.4])
    shift = np.array([0.21, 0.13])
    for name, a in lattices.items():
        call = lambda: native.lsumsw2d(l, m, 4.0, kpar, a, shift, 0)
        times = []
        for t in counts:
            native.set_num_threads(t)
            times.append(best_time(call))
        native.set_num_threads(None)
        cells = ", ".join(f"{t} threads {s * 1e3:.2f} ms" for t, s in zip(counts, times))
        print(f"{name:9s} lsumsw2d, 441 sums: {cells} (scaling {times[0] / times[-1]:.2f})")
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
