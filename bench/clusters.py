#!/usr/bin/env python3
"""Chains of spheres (radius 0.1, spacing 0.25, eps = 4 + 0.1i, wavelength 1)
under one plane wave: `sphere_cluster_factor` plus one `solve`, and
`sphere_cluster` (the whole interacting T-matrix) beside it, on 1 and 8
threads; when miepy is importable, `miepy.sphere_cluster(...,
method=miepy.solver.exact)` in the same run.

    .venv/bin/python bench/clusters.py [--cases 10:5 30:5 100:5 10:10 30:8] [--repeat N]

The machine may be shared: compare figures of one run only.
"""
import argparse
import time

import numpy as np

import quorixfast._native as native

RADIUS, SPACING, EPS, WAVELENGTH = 0.1, 0.25, 4 + 0.1j, 1.0
K0 = 2 * np.pi / WAVELENGTH


def chain(n):
    pos = np.zeros((n, 3))
    pos[:, 0] = SPACING * np.arange(n)
    return np.full(n, RADIUS), np.full(n, EPS, complex), pos


def best(f, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        f()
        times.append(time.perf_counter() - t)
    return min(times)


def ours(n, lmax, threads, repeat):
    radii, eps, pos = chain(n)
    native.set_num_threads(threads)
    e = 2 * lmax * (lmax + 2)
    a = np.zeros((n * e, 1), complex)
    a[:, 0] = 1.0  # any incident column costs the same

    def factor_solve():
        native.sphere_cluster_factor(lmax, K0, radii, eps, pos).solve(a)

    return best(factor_solve, repeat), best(lambda: native.sphere_cluster(lmax, K0, radii, eps, pos), repeat)


def peer(n, lmax, repeat):
    try:
        import miepy
    except ImportError:
        return None
    radii, _, pos = chain(n)
    source = miepy.sources.plane_wave([1, 0])
    material = miepy.materials.constant_material(EPS)

    def run():
        c = miepy.sphere_cluster(position=pos, radius=RADIUS, material=material, source=source,
                                 wavelength=WAVELENGTH, lmax=lmax, method=miepy.solver.exact)
        c.cross_sections()

    return best(run, repeat)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cases", nargs="+", default=["10:5", "30:5", "100:5", "10:10", "30:8"])
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    print(f"{'n':>4} {'lmax':>4} {'factor+solve 1t':>16} {'8t':>9} {'sphere_cluster 1t':>18} {'8t':>9} {'miepy':>9}")
    for case in args.cases:
        n, lmax = map(int, case.split(":"))
        f1, s1 = ours(n, lmax, 1, args.repeat)
        f8, s8 = ours(n, lmax, 8, args.repeat)
        p = peer(n, lmax, 1)
        ps = f"{p:9.3f}" if p is not None else "      n/a"
        print(f"{n:4d} {lmax:4d} {f1:16.3f} {f8:9.3f} {s1:18.3f} {s8:9.3f} {ps}")
    native.set_num_threads(0)


if __name__ == "__main__":
    main()
