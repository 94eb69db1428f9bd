#!/usr/bin/env python3
"""Per-value time of the complex Bessel library next to SciPy's jv and hankel1, in one run.

Runs bench/cbessel_bench.cpp (build/dev/bench/cbessel_bench: the library called per order, or per
sequence 0..lmax, over 64 arguments around z0) and then, for the same cases, one SciPy ufunc call
over all (order, argument) pairs, and prints both times per value side by side.

Run:  .venv/bin/python scripts/bessel/scipy_bench.py
"""
import pathlib
import subprocess
import time

import numpy as np
from scipy import special as sp


def per_element(f, nu, z):
    n = nu.size
    reps, elapsed = 0, 0.0
    t0 = time.perf_counter()
    while elapsed < 0.2:
        f(nu, z)
        reps += 1
        elapsed = time.perf_counter() - t0
    return elapsed / (reps * n)


BENCH = pathlib.Path(__file__).resolve().parents[2] / "build" / "dev" / "bench" / "cbessel_bench"


def main():
    ours = {}
    if BENCH.exists():
        for line in subprocess.run([str(BENCH)], capture_output=True, text=True,
                                   check=True).stdout.splitlines()[1:]:
            f = line.split()
            ours[tuple(f[:5])] = float(f[5])
    args = [0.7 + 0.3j, 10 + 2j, 300 + 5j, 1e4 + 0j]
    mus = [(0.0, "integer"), (0.5, "half-int"), (0.3, "general")]
    print(f"{'kind':5} {'orders':9} {'z':10} {'call':12} {'library ns/value':>17} {'scipy ns/value':>15}")
    for name, f in (("J", sp.jv), ("H1", sp.hankel1)):
        for z0 in args:
            zs = z0 * (1.0 + 1e-3 * np.arange(64))
            for mu, label in mus:
                cases = [(f"single {b + mu:g}", np.array([b + mu])) for b in (2.0, 50.0)]
                cases += [(f"seq 0..{l}", mu + np.arange(l + 1.0)) for l in (40, 260)]
                for call, orders in cases:
                    nu, z = np.meshgrid(orders, zs)
                    t = per_element(f, nu.ravel(), z.ravel())
                    zname = f"{z0.real:g}{z0.imag:+g}i"
                    mine = ours.get((name, label, zname, *call.split()), float("nan"))
                    print(f"{name:5} {label:9} {zname:10} {call:12} {mine:17.1f} {1e9 * t:15.1f}")


if __name__ == "__main__":
    main()
