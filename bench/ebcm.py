#!/usr/bin/env python3
"""EBCM T-matrix of a spheroid (a = 1, c = 1.3, k = 1.5, eps = 2.25) with 200
Gauss-Legendre nodes in theta at lmax 10 and 20: `ebcm_qmat` for Q_out and
Q_reg with 1 and 8 threads plus the NumPy solve T = -Q_out^-1 Q_reg (one
m-block at a time: Q is block diagonal in m), against
miepy's `cpp.tmatrix.compute_spheroid` with the same node count when a Python
with miepy is given (the peer runs in its own interpreter, its times are
printed as data).

    .venv/bin/python bench/ebcm.py [--peer /path/to/python-with-miepy]

The machine is shared: compare the ratios of one run, not absolute times.
"""
import argparse
import json
import os
import subprocess
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import numpy as np  # noqa: E402

import quorixfast._native as native

A, C, K, EPS, NODES = 1.0, 1.3, 1.5, 2.25, 200

PEER = r"""
import json, time
from miepy.cpp import tmatrix
out = {}
for lmax in (10, 20):
    for ds in (True, False):
        best = float("inf")
        for _ in range(5):
            t0 = time.perf_counter()
            tmatrix.compute_spheroid(%(c)r, %(a)r, %(k)r, %(n)r, lmax, %(nodes)d, use_ds=ds)
            best = min(best, time.perf_counter() - t0)
        out["%%d %%d" %% (lmax, ds)] = best
print(json.dumps(out))
"""


def modes(lmax):
    return [(l, m, p) for l in range(1, lmax + 1) for m in range(-l, l + 1) for p in (1, 0)]


def samples():
    x, w = np.polynomial.legendre.leggauss(NODES)
    theta = (x + 1) * np.pi / 2
    s, c = np.sin(theta), np.cos(theta)
    r = (s * s / A**2 + c * c / C**2) ** -0.5
    slope = -r**3 * s * c * (1 / A**2 - 1 / C**2)
    return np.stack([theta, w * np.pi / 2, r, slope], axis=1)


def best_of(f, repeats=5):
    best = float("inf")
    for _ in range(repeats):
        t0 = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - t0)
    return best


def ours(lmax, threads):
    native.set_num_threads(threads)
    try:
        s, ms = samples(), modes(lmax)
        n = np.sqrt(EPS)
        ks = np.array([[K * n, K * n], [K, K]], complex)
        zs = (1 / n, 1.0)
        q = best_of(lambda: (native.ebcm_qmat(s, ms, ms, ks, zs, True, True),
                             native.ebcm_qmat(s, ms, ms, ks, zs, False, True)))
        q_out, _ = native.ebcm_qmat(s, ms, ms, ks, zs, True, True)
        q_reg, _ = native.ebcm_qmat(s, ms, ms, ks, zs, False, True)
        # Q is block diagonal in m: T = -Q_out^-1 Q_reg one m-block at a time.
        m = np.array([mode[1] for mode in ms])
        blocks = [np.flatnonzero(m == order) for order in range(-lmax, lmax + 1)]

        def solve_blocks():
            t = np.zeros_like(q_out)
            for idx in blocks:
                t[np.ix_(idx, idx)] = -np.linalg.solve(q_out[np.ix_(idx, idx)], q_reg[np.ix_(idx, idx)])
            return t

        solve = best_of(solve_blocks)
        return q, solve
    finally:
        native.set_num_threads(None)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--peer", help="a Python interpreter with miepy installed")
    args = parser.parse_args()
    peer = {}
    if args.peer:
        code = PEER % {"a": A, "c": C, "k": K, "n": float(np.sqrt(EPS)), "nodes": NODES}
        run = subprocess.run([args.peer, "-c", code], capture_output=True, text=True)
        if run.returncode == 0:
            peer = {tuple(map(int, k.split())): v for k, v in json.loads(run.stdout.strip().splitlines()[-1]).items()}
        else:
            print("miepy failed:", run.stderr.strip().splitlines()[-1:])
    print(f"spheroid a={A} c={C} k={K} eps={EPS}, {NODES} nodes; times in ms (best of 5)")
    print("miepy: default (distributed sources) / use_ds=False; ratio = miepy default / ours")
    print("lmax  Q pair 1t  +solve  Q pair 8t  +solve   miepy  no-DS   ratio 1t  ratio 8t")
    for lmax in (10, 20):
        q1, s1 = ours(lmax, 1)
        q8, s8 = ours(lmax, 8)
        line = f"{lmax:4d}  {1e3 * q1:9.1f}  {1e3 * s1:6.1f}  {1e3 * q8:9.1f}  {1e3 * s8:6.1f}"
        if (lmax, 1) in peer:
            p, plain = peer[(lmax, 1)], peer[(lmax, 0)]
            line += f"  {1e3 * p:6.1f}  {1e3 * plain:5.1f}  {p / (q1 + s1):8.2f}  {p / (q8 + s8):8.2f}"
        print(line)


if __name__ == "__main__":
    main()
