#!/usr/bin/env python3
"""Nanoseconds per call of the one-element functions (`*_scalar`) against the
ufunc they reproduce, called on the same Python scalars, on one thread; SciPy
beside them where it has the function.

    .venv/bin/python bench/fast_paths_scalars.py [--number N] [--repeat R]

The machine may be shared: compare figures of one run only.
"""
import argparse
import timeit

import numpy as np

import quorixfast._native as native

CELL, KPAR, SHIFT = np.array([[1.0, 0.2], [-0.3, 1.4]]), np.array([0.1, 0.2]), np.array([0.05, 0.1])
R2 = np.array([0.1, 0.2])


def cases():
    """(name, scalar call, ufunc call, SciPy call or None)."""
    try:
        import scipy.special as sc
    except ImportError:
        sc = None
    n = native
    return [
        ("hankel_scalar", lambda: n.hankel_scalar(2.5, 1.3 + 0.2j, True), lambda: n.hankel1(2.5, 1.3 + 0.2j),
         sc and (lambda: sc.hankel1(2.5, 1.3 + 0.2j))),
        ("tl_vcw_scalar", lambda: n.tl_vcw_scalar(0.3, 1, 0.3, 4, 2.5 + 0.1j, 0.2, 0.7, True),
         lambda: n.tl_vcw(0.3, 1, 0.3, 4, 2.5 + 0.1j, 0.2, 0.7), None),
        ("angular_scalar", lambda: n.angular_scalar(6.0, 2.0, 0.3 + 0.1j, "tau"),
         lambda: n.tau_fun(6.0, 2.0, 0.3 + 0.1j), None),
        ("lpmv_real_scalar", lambda: n.lpmv_real_scalar(6.0, 2.0, 0.3), lambda: n.lpmv(2.0, 6.0, 0.3),
         sc and (lambda: sc.lpmv(2.0, 6.0, 0.3))),
        ("incgamma_scalar", lambda: n.incgamma_scalar(0.5, 1.2 + 0.3j), lambda: n.incgamma(0.5, 1.2 + 0.3j), None),
        ("intkambe_scalar", lambda: n.intkambe_scalar(3, 0.7, 1.1 + 0.2j), lambda: n.intkambe(3, 0.7, 1.1 + 0.2j),
         None),
        ("wigner3j_scalar", lambda: n.wigner3j_scalar(4, 3, 5, 1, -2, 1), lambda: n.wigner3j(4, 3, 5, 1, -2, 1),
         None),
        ("cw_rotate_scalar", lambda: n.cw_rotate_scalar(0.5, 3, 0, 0.5, 3, 0, 0.7),
         getattr(n, "cw_rotate", None) and (lambda: n.cw_rotate(0.5, 3, 0, 0.5, 3, 0, 0.7)), None),
        ("cw_translate_scalar", lambda: n.cw_translate_scalar(0.3, 1, 0, 0.3, 4, 0, 2.5, 0.2, 0.7, False),
         lambda: n.cw_translate_r(0.3, 1, 0, 0.3, 4, 0, 2.5, 0.2, 0.7), None),
        ("dsumcw1d_scalar", lambda: n.dsumcw1d_scalar(2, 1.3 + 0.01j, 0.3, 1.5, 0.1, 2),
         lambda: n.dsumcw1d(2, 1.3 + 0.01j, 0.3, 1.5, 0.1, 2), None),
        ("dsumcw1d_shift_scalar", lambda: n.dsumcw1d_shift_scalar(2, 1.3 + 0.01j, 0.3, 1.5, R2, 2),
         lambda: n.dsumcw1d_shift(2, 1.3 + 0.01j, 0.3, 1.5, R2, 2), None),
        ("dsumcw2d_scalar", lambda: n.dsumcw2d_scalar(1, 1.3 + 0.01j, KPAR, CELL, SHIFT, 2),
         lambda: n.dsumcw2d(1, 1.3 + 0.01j, KPAR, CELL, SHIFT, 2), None),
    ]


def nanoseconds(call, number, repeat):
    return min(timeit.repeat(call, number=number, repeat=repeat)) / number * 1e9


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--number", type=int, default=20000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args(argv)
    native.set_num_threads(1)
    rows = []
    print(f"{'function':24s} {'scalar ns':>10s} {'ufunc ns':>10s} {'ratio':>7s} {'scipy ns':>10s}")
    for name, scalar, ufunc, scipy_call in cases():
        s = nanoseconds(scalar, args.number, args.repeat)
        u = nanoseconds(ufunc, args.number, args.repeat) if ufunc else float("nan")
        p = nanoseconds(scipy_call, args.number, args.repeat) if scipy_call else float("nan")
        rows.append((name, s, u, p))
        print(f"{name:24s} {s:10.0f} {u:10.0f} {u / s:7.1f} {p:10.0f}")
    native.set_num_threads(None)
    return rows


if __name__ == "__main__":
    main()
