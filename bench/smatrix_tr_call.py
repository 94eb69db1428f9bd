#!/usr/bin/env python3
"""Cost of one `smatrix_tr_value` call, in ns, against load yardsticks.

Cases: n = 2 (one transverse group, s and p of a Bragg-type stack) and n = 8
(four groups of two modes, block-diagonal S-matrix of four channels), each in
the helicity basis (helicity=True) and the parity basis (helicity=False),
incident = the identity (every mode illuminated once). Yardsticks in the same
run: `np.eye(2)` (a small NumPy call that allocates an array) and `len(())`
(an empty native call: the interpreter's cost of calling a C function). The
machine may be loaded: compare the rows of one run only, or use
--loop N (one case, N calls, for `perf stat` / `perf record`).

Run:  .venv/bin/python bench/smatrix_tr_call.py [--repeats 7] [--number 20000]
      .venv/bin/python bench/smatrix_tr_call.py --loop 1000000 --case n2-parity
"""
import argparse
import math
import timeit

import numpy as np

import quorixfast._native as native

N = [1.0] + [1.45, 2.1] * 4 + [1.52]
D = [80.0, 120.0, 90.0, 110.0, 100.0, 85.0, 115.0, 95.0]  # nm
# Helicity amplitudes from parity ones (mode 0 is s, mode 1 is p).
C = np.array([[-1.0, 1.0], [1.0, 1.0]]) / np.sqrt(2)


def case_args(n, helicity):
    """Arguments of one smatrix_tr_value call with n = 2 * groups modes."""
    groups = n // 2
    k0 = 2 * np.pi / 600.0
    q = [(k0 * math.sin(0.1 + 0.2 * g), 0.0) for g in range(groups)]
    s, _ = native.layer_stack([(m * k0, m * k0) for m in N], [1 / m for m in N], q, D, 2, False)
    big = np.zeros((2, 2, n, n), complex)
    for g in range(groups):
        block = s[g] if helicity else np.einsum("ab,ijbc,cd->ijad", C, s[g], C)
        big[:, :, 2 * g:2 * g + 2, 2 * g:2 * g + 2] = block
    modes = [(g, p) for g in range(groups) for p in (0, 1)]
    ks = [(N[-1] * k0,) * 2, (k0, k0)]
    zs = [1 / N[-1], 1.0]
    return (big, np.eye(n, dtype=complex), ks, zs, q, modes, 2, helicity, 0)


CASES = {f"n{n}-{'helicity' if h else 'parity'}": (n, h) for n in (2, 8) for h in (False, True)}


def ns_per_call(stmt, env, number, repeats):
    return 1e9 * min(timeit.repeat(stmt, globals=env, number=number, repeat=repeats)) / number


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--repeats", type=int, default=7)
    p.add_argument("--number", type=int, default=20000)
    p.add_argument("--loop", type=int, default=0)
    p.add_argument("--case", default="n2-parity", choices=sorted(CASES))
    a = p.parse_args()
    if a.loop:
        args = case_args(*CASES[a.case])
        f = native.smatrix_tr_value
        for _ in range(a.loop):
            f(*args)
        return
    rows = [("len(()) (empty native call)", "fn(t)", {"fn": len, "t": ()}),
            ("np.eye(2)", "fn(2)", {"fn": np.eye})]
    call = "fn(" + ", ".join(f"a{i}" for i in range(9)) + ")"
    for name, (n, h) in CASES.items():
        env = {"fn": native.smatrix_tr_value}
        env.update((f"a{i}", x) for i, x in enumerate(case_args(n, h)))
        rows.append((f"smatrix_tr_value {name}", call, env))
    for name, stmt, env in rows:
        print(f"{name:<34}{ns_per_call(stmt, env, a.number, a.repeats):>9.0f} ns")


if __name__ == "__main__":
    main()
