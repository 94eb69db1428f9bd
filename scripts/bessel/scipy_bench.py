#!/usr/bin/env python3
"""Per-element time of SciPy's jv and hankel1 for the cases of bench/cbessel_bench.cpp.

Each case evaluates one ufunc call over many (order, argument) pairs: 64 arguments around z0 times
the orders of the case (one order, or 0..lmax for a sequence), and reports the time per element.
"""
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


def main():
    args = [0.7 + 0.3j, 10 + 2j, 300 + 5j, 1e4 + 0j]
    mus = [(0.0, "integer"), (0.5, "half-int"), (0.3, "general")]
    print(f"{'kind':8} {'orders':9} {'z':16} {'call':12} {'ns/value':>12}")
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
                    print(f"{name:8} {label:9} {zname:16} {call:12} {1e9 * t:12.1f}")


if __name__ == "__main__":
    main()
