#!/usr/bin/env python3
"""Nanoseconds per call of every scalar fast path on one plain point against
the same point forwarded to its ufunc (the call with ``out=None``, which the
fast path declines), and of ``pw_permute_xyz_scalar`` against its ufunc on
Python scalars; one thread. Then the one-element ``_scalar`` functions of
bench/fast_paths_scalars.py when that file exists.

    .venv/bin/python bench/fast_paths.py [--repeat N]

The machine may be shared: compare the ratios of one run only.
"""
import argparse
import os
import sys
import timeit

import numpy as np

import quorixfast._native as native


def ns_per_call(call, repeat):
    timer = timeit.Timer(call)
    number, _ = timer.autorange()
    number = max(number, 2000)
    return min(timer.repeat(repeat, number)) / number * 1e9


def cases():
    p3, p2 = [0.3, -1.2, 2.0], [0.3, -1.2]
    v3, c3 = [1.0, 0.5, -0.25], [1.0 + 0.5j, 0.5, -0.25j]
    k = (0.3 + 0.01j, -0.4, 0.8)
    r = (1.0, 2.0, -0.5)
    out = []
    for kind in ("car2cyl", "car2sph", "cyl2car", "cyl2sph", "sph2car", "sph2cyl"):
        point, vector = getattr(native, kind), getattr(native, "v" + kind)
        out.append((kind, lambda f=point: f(p3), lambda f=point: f(p3, out=None)))
        out.append(("v" + kind, lambda f=vector: f(v3, p3), lambda f=vector: f(v3, p3, out=None)))
        out.append(("v" + kind + " (complex)", lambda f=vector: f(c3, p3), lambda f=vector: f(c3, p3, out=None)))
    for kind in ("car2pol", "pol2car"):
        point, vector = getattr(native, kind), getattr(native, "v" + kind)
        out.append((kind, lambda f=point: f(p2), lambda f=point: f(p2, out=None)))
        out.append(("v" + kind, lambda f=vector: f(v3[:2], p2), lambda f=vector: f(v3[:2], p2, out=None)))
    for d in (1, 2, 3):
        cell = np.eye(d) + 0.1 * np.arange(d * d).reshape(d, d)
        out.append((f"cell_volume d={d}", lambda c=cell: native.cell_volume(c),
                    lambda c=cell: native.cell_volume(c, out=None)))
        out.append((f"cell_reciprocal d={d}", lambda c=cell: native.cell_reciprocal(c),
                    lambda c=cell: native.cell_reciprocal(c, out=None)))
    for name in ("vpw_M", "vpw_N"):
        f = getattr(native, name)
        out.append((name, lambda f=f: f(*k, *r), lambda f=f: f(*k, *r, out=None)))
    out.append(("vpw_A", lambda: native.vpw_A(*k, *r, 1), lambda: native.vpw_A(*k, *r, 1, out=None)))
    out.append(("pw_translate", lambda: native.pw_translate(*k, *r), lambda: native.pw_translate(*k, *r, out=None)))
    out.append(("pw_permute_xyz_scalar", lambda: native.pw_permute_xyz_scalar(*k, 0, 1, True, False),
                lambda: native.pw_permute_xyz_h(*k, 0, 1)))
    return out


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args(argv)
    native.set_num_threads(1)
    print(f"{'function':<28}{'native ns':>11}{'ufunc ns':>11}{'ratio':>8}")
    worst = None
    for name, fast, forwarded in cases():
        a, b = ns_per_call(fast, args.repeat), ns_per_call(forwarded, args.repeat)
        worst = min(worst or b / a, b / a)
        print(f"{name:<28}{a:>11.0f}{b:>11.0f}{b / a:>8.1f}")
    print(f"smallest ratio: {worst:.1f}")

    here = os.path.dirname(os.path.abspath(__file__))
    if os.path.exists(os.path.join(here, "fast_paths_scalars.py")):
        sys.path.insert(0, here)
        import fast_paths_scalars

        fast_paths_scalars.main(["--repeat", str(args.repeat)])


if __name__ == "__main__":
    main()
