#!/usr/bin/env python3
"""The star product of two S-matrices against the same formulas in NumPy.

Ours: bench/smatrix_bench (compose::add: one LU of I - L01 U10 with 2n
right-hand sides and seven products) under QUORIXFAST_NUM_THREADS. NumPy:
    X = solve(I - L01 @ U10, hstack([L00, L01 @ U11])), Y = [U10 X1 | U10 X2 + U11],
    S00 = U00 X1, S01 = U01 + U00 X2, S10 = L10 + L11 Y1, S11 = L11 Y2
with numpy.linalg.solve and @, in a fresh process per thread count with
OPENBLAS_NUM_THREADS set (OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE removed, so
NumPy's OpenBLAS picks its own kernels). Best of --repeats runs; the ratio is
ours / NumPy (below 1: we are faster). The machine may be loaded: compare
within one run only.

Run:  .venv/bin/python bench/smatrix.py [--sizes 256,1024] [--threads 1,8] [--repeats 3]
"""
import argparse
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

NUMPY_SNIPPET = r"""
import sys, time
import numpy as np
repeats = int(sys.argv[1]); sizes = [int(s) for s in sys.argv[2:]]
rng = np.random.default_rng(0)
def block(n):
    s = 0.3 / np.sqrt(n)
    return rng.uniform(-s, s, (n, n)) + 1j * rng.uniform(-s, s, (n, n))
def add(L, U):
    n = L[0].shape[0]
    X = np.linalg.solve(np.eye(n) - L[1] @ U[2], np.hstack([L[0], L[1] @ U[3]]))
    X1, X2 = X[:, :n], X[:, n:]
    Y1, Y2 = U[2] @ X1, U[2] @ X2 + U[3]
    return U[0] @ X1, U[1] + U[0] @ X2, L[2] + L[3] @ Y1, L[3] @ Y2
for n in sizes:
    L = [block(n) for _ in range(4)]; U = [block(n) for _ in range(4)]
    t = float("inf")
    for _ in range(repeats):
        s = time.perf_counter(); add(L, U); t = min(t, time.perf_counter() - s)
    print("add", n, t, flush=True)
"""


def parse(text):
    out = {}
    for line in text.splitlines():
        case, n, t = line.split()
        out[(case, int(n))] = float(t)
    return out


def ours(binary, threads, sizes, repeats):
    env = dict(os.environ, QUORIXFAST_NUM_THREADS=str(threads))
    args = [binary, str(repeats)] + [str(n) for n in sizes]
    return parse(subprocess.run(args, env=env, check=True, capture_output=True, text=True).stdout)


def numpy(threads, sizes, repeats):
    env = {k: v for k, v in os.environ.items() if k not in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")}
    env["OPENBLAS_NUM_THREADS"] = str(threads)
    args = [sys.executable, "-c", NUMPY_SNIPPET, str(repeats)] + [str(n) for n in sizes]
    return parse(subprocess.run(args, env=env, check=True, capture_output=True, text=True).stdout)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--sizes", default="256,1024")
    p.add_argument("--threads", default="1,8")
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--binary", default=str(ROOT / "build/dev/bench/smatrix_bench"))
    a = p.parse_args()
    sizes = [int(s) for s in a.sizes.split(",")]
    print(f"{'case':<8}{'n':>6}{'threads':>9}{'ours s':>12}{'numpy s':>12}{'ratio':>8}")
    for t in (int(s) for s in a.threads.split(",")):
        mine, peer = ours(a.binary, t, sizes, a.repeats), numpy(t, sizes, a.repeats)
        for key in sorted(mine):
            print(f"{key[0]:<8}{key[1]:>6}{t:>9}{mine[key]:>12.4f}{peer[key]:>12.4f}{mine[key] / peer[key]:>8.2f}")


if __name__ == "__main__":
    main()
