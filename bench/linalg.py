#!/usr/bin/env python3
"""Dense LU + solve and the square product against NumPy, complex128.

Ours: bench/linalg_bench (Lu::create alone, Lu::create plus one solve with 1
and with n right-hand sides; a product) under QUORIXFAST_NUM_THREADS. NumPy:
numpy.linalg.solve and numpy.matmul on matrices of the same sizes. Each side
runs in a fresh process per thread count, NumPy with OPENBLAS_NUM_THREADS set
(OPENBLAS_CORETYPE and OPENBLAS_L2_SIZE removed, so NumPy's OpenBLAS picks
its own kernels). NumPy has no bare LU: `factor` (Lu::create) is set against
numpy.linalg.solve with one right-hand side (LAPACK zgesv: the factorization
and one pair of triangular solves). Best of --repeats runs; the ratio is
ours / NumPy (below 1: we are faster). The machine may be loaded: compare
within one run only, and 8-thread figures only on an idle machine.

With --uncapped, a `factor_w` row times the bare factorization (no matrix
copy, no equilibration) with as many workers as threads, whatever the thread
rule of the factorization says.

With --python: solve, eigvals and svdvals through the Python face
(quorixfast._native) against numpy.linalg.solve, numpy.linalg.eigvals and
scipy.linalg.svdvals, each side in a fresh process per thread count
(QUORIXFAST_NUM_THREADS for ours, OPENBLAS_NUM_THREADS for the peer); for
solve also the core alone (linalg_bench solve_n) and ours/core, the share the
Python face adds.

Run:  .venv/bin/python bench/linalg.py [--sizes 2000,4000,7000] [--threads 1,2,4,8] [--product 2000]
          [--repeats 2] [--uncapped]
      .venv/bin/python bench/linalg.py --python [--sizes 500,1000,2000,4000] [--eig-sizes 500,1000,2000] [--repeats 1]
"""
import argparse
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

# Shared by the snippets: best-of timing and seeded random complex matrices.
PRELUDE = r"""
import sys, time
import numpy as np
def best(f):
    t = float("inf")
    for _ in range(repeats):
        s = time.perf_counter(); f(); t = min(t, time.perf_counter() - s)
    return t
rng = np.random.default_rng(0)
def rand(r, c):
    return rng.uniform(-1, 1, (r, c)) + 1j * rng.uniform(-1, 1, (r, c))
"""

NUMPY_SNIPPET = r"""
repeats = int(sys.argv[1]); product = int(sys.argv[2]); sizes = [int(s) for s in sys.argv[3:]]
for n in sizes:
    a = rand(n, n)
    for name, m in (("solve_1", 1), ("solve_n", n)):
        b = rand(n, m)
        print(name, n, best(lambda: np.linalg.solve(a, b)), flush=True)
if product:
    a, b = rand(product, product), rand(product, product)
    print("product", product, best(lambda: np.matmul(a, b)), flush=True)
"""


PYTHON_SNIPPET = r"""
side, case, n, repeats = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
if side == "ours":
    import quorixfast._native as q
    solve, eigvals, svdvals = q.solve, q.eigvals, q.svdvals
else:
    import scipy.linalg as sl
    solve, eigvals = np.linalg.solve, np.linalg.eigvals
    svdvals = lambda a: sl.svdvals(a, check_finite=False)
a = rand(n, n)
if case == "py_solve":
    b = rand(n, n)
    print(case, n, best(lambda: solve(a, b)), flush=True)
else:
    f = eigvals if case == "py_eigvals" else svdvals
    print(case, n, best(lambda: f(a)), flush=True)
"""


def python_face(side, threads, case, n, repeats):
    env = {k: v for k, v in os.environ.items() if k not in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")}
    env["QUORIXFAST_NUM_THREADS" if side == "ours" else "OPENBLAS_NUM_THREADS"] = str(threads)
    args = [sys.executable, "-c", PRELUDE + PYTHON_SNIPPET, side, case, str(n), str(repeats)]
    return parse(subprocess.run(args, env=env, check=True, capture_output=True, text=True).stdout)[(case, n)]


def parse(text):
    out = {}
    for line in text.splitlines():
        parts = line.split()
        if len(parts) == 3:
            out[(parts[0], int(parts[1]))] = float(parts[2])
    return out


def ours(binary, threads, sizes, product, repeats, uncapped):
    env = dict(os.environ, QUORIXFAST_NUM_THREADS=str(threads))
    args = [str(binary), str(repeats), *map(str, sizes)]
    if product:
        args += ["--product", str(product)]
    out = parse(subprocess.run(args, env=env, check=True, capture_output=True, text=True).stdout)
    if uncapped:
        args = [str(binary), str(repeats), *map(str, sizes), "--workers", str(threads)]
        out.update(parse(subprocess.run(args, env=env, check=True, capture_output=True, text=True).stdout))
    return out


def numpy(threads, sizes, product, repeats):
    env = {k: v for k, v in os.environ.items() if k not in ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")}
    env["OPENBLAS_NUM_THREADS"] = str(threads)
    args = [sys.executable, "-c", PRELUDE + NUMPY_SNIPPET, str(repeats), str(product), *map(str, sizes)]
    return parse(subprocess.run(args, env=env, check=True, capture_output=True, text=True).stdout)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--sizes", default="2000,4000,7000")
    p.add_argument("--product", type=int, default=2000)
    p.add_argument("--repeats", type=int, default=2)
    p.add_argument("--threads", default=None,
                   help="comma-separated thread counts (default 1,2,4,8; --python: 1,all)")
    p.add_argument("--uncapped", action="store_true", help="also the bare factorization on all threads")
    p.add_argument("--binary", default=str(ROOT / "build/dev/bench/linalg_bench"))
    p.add_argument("--python", action="store_true", help="time the Python face (solve, eigvals, svdvals)")
    p.add_argument("--eig-sizes", default="500,1000,2000")
    a = p.parse_args()
    sizes = [int(s) for s in a.sizes.split(",") if s]
    cpus = os.cpu_count()
    if a.python:
        # Sides alternate case by case (ours, peer, ours, peer: best of each), so that a change of
        # the machine's load hits both alike.
        eig_sizes = [int(s) for s in a.eig_sizes.split(",") if s]
        counts = [int(t) for t in a.threads.split(",")] if a.threads else sorted({1, cpus})
        cases = [("py_solve", n) for n in sizes] + [(c, n) for n in eig_sizes for c in ("py_eigvals", "py_svdvals")]
        print(f"machine: {cpus} hardware threads, load average {os.getloadavg()[0]:.1f}; seconds, best of "
              f"{2 * a.repeats} alternating runs")
        # For solve, `core` is the C++ factorization plus solve with n right-hand sides (linalg_bench
        # solve_n, same thread count): ours/core is what the Python face adds (argument checks and
        # copies, the result's transpose into C order).
        core = Path(a.binary).exists()
        print(f"{'case':<12}{'n':>6}{'threads':>9}{'ours':>10}{'peer':>10}{'ours/peer':>11}"
              + (f"{'core':>10}{'ours/core':>11}" if core else ""))
        for t in counts:
            for case, n in cases:
                mine = theirs = float("inf")
                for _ in range(2):
                    mine = min(mine, python_face("ours", t, case, n, a.repeats))
                    theirs = min(theirs, python_face("peer", t, case, n, a.repeats))
                row = f"{case:<12}{n:>6}{t:>9}{mine:>10.3f}{theirs:>10.3f}{mine / theirs:>11.2f}"
                if core and case == "py_solve":
                    inner = min(ours(a.binary, t, [n], 0, a.repeats, False)[("solve_n", n)] for _ in range(2))
                    row += f"{inner:>10.3f}{mine / inner:>11.2f}"
                print(row, flush=True)
        return
    counts = [int(t) for t in a.threads.split(",")] if a.threads else [1, 2, 4, 8]
    print(f"machine: {cpus} hardware threads, load average {os.getloadavg()[0]:.1f}; seconds, best of {a.repeats}")
    print(f"{'case':<10}{'n':>6}{'threads':>9}{'ours':>10}{'numpy':>10}{'ours/numpy':>12}")
    order = {"factor": 0, "factor_w": 1, "solve_1": 2, "solve_n": 3, "product": 4}
    for t in counts:
        mine = ours(a.binary, t, sizes, a.product, a.repeats, a.uncapped)
        theirs = numpy(t, sizes, a.product, a.repeats)
        for key in sorted(mine, key=lambda k: (k[0] == "product", k[1], order[k[0]])):
            # The bare factorization against NumPy's solve with one right-hand side.
            peer = ("solve_1", key[1]) if key[0].startswith("factor") else key
            if peer in theirs:
                print(f"{key[0]:<10}{key[1]:>6}{t:>9}{mine[key]:>10.3f}{theirs[peer]:>10.3f}"
                      f"{mine[key] / theirs[peer]:>12.2f}", flush=True)
    print(f"load average at the end {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
