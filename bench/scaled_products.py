#!/usr/bin/env python3
"""Ordinary inputs of the functions whose products may leave the double range,
this build against another one: the range tests must cost the ordinary
element nothing measurable.

Functions: lpmv, pi_fun, tau_fun (degrees up to 40, |x| < 1 real and
complex), wignersmalld (degrees up to 40, real angles), vsh_X, vsw_N, vsw_rA
(degrees up to 20, k r in [0.5, 20]), tl_vsw_A (degrees up to 8), pw_to_sw_p
(degrees up to 20), each over seeded arrays on one thread. Both builds run in
fresh processes, one after the other in every round (interleaved, the order
alternating), each timing the best of --repeat calls. Printed per function:
the median over rounds of ns per element for each build, their ratio (below
1: this build is faster) and in how many rounds this build was slower.

    .venv/bin/python bench/scaled_products.py --peer PYTHONPATH [--rounds 9] [--repeat 5] [--only lpmv,vsw_N]

PYTHONPATH is the folder that holds the other build's quorixfast package.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys

CHILD = r"""
import json, sys, time
import numpy as np
import quorixfast._native as native
repeat = int(sys.argv[1])
only = sys.argv[2].split(",") if len(sys.argv) > 2 and sys.argv[2] else None
native.set_num_threads(1)
g = np.random.default_rng(4)
n = 200000
l = g.integers(0, 41, n).astype(float)
m = np.floor(g.uniform(-1, 1, n) * (l + 1)).clip(-l, l)
x = np.where(g.random(n) < 0.5, g.uniform(-1, 1, n) + 0j, g.uniform(-1, 1, n) + 1j * g.uniform(-0.5, 0.5, n))
theta = g.uniform(0.05, np.pi - 0.05, n)
nw = 20000
lw = g.integers(1, 21, nw)
mw = np.floor(g.uniform(-1, 1, nw) * (lw + 1)).clip(-lw, lw).astype(int)
kr = g.uniform(0.5, 20, nw) + 1j * g.uniform(0, 0.2, nw)
tw, pw = g.uniform(0.05, np.pi - 0.05, nw), g.uniform(-np.pi, np.pi, nw)
nt = 20000
lam, lt = g.integers(1, 9, nt), g.integers(1, 9, nt)
mu = np.floor(g.uniform(-1, 1, nt) * (lam + 1)).clip(-lam, lam).astype(int)
mt = np.floor(g.uniform(-1, 1, nt) * (lt + 1)).clip(-lt, lt).astype(int)
krt = g.uniform(0.5, 20, nt) + 1j * g.uniform(0, 0.2, nt)
tt, pt = g.uniform(0.05, np.pi - 0.05, nt), g.uniform(-np.pi, np.pi, nt)
k = np.stack([np.sin(tw) * np.cos(pw), np.sin(tw) * np.sin(pw), np.cos(tw)])
cases = {
    "lpmv": (lambda: native.lpmv(m, l, x), n),
    "pi_fun": (lambda: native.pi_fun(l, m, x), n),
    "tau_fun": (lambda: native.tau_fun(l, m, x), n),
    "wignersmalld": (lambda: native.wignersmalld(l, m, np.flip(m), theta), n),
    "vsh_X": (lambda: native.vsh_X(lw, mw, tw, pw), nw),
    "vsw_N": (lambda: native.vsw_N(lw, mw, kr, tw, pw), nw),
    "vsw_rA": (lambda: native.vsw_rA(lw, mw, kr, tw, pw, lw % 2), nw),
    "tl_vsw_A": (lambda: native.tl_vsw_A(lam, mu, lt, mt, krt, tt, pt), nt),
    "pw_to_sw_p": (lambda: native.pw_to_sw_p(lw, mw, lw % 2, *k, mw % 2), nw),
}
out = {}
for name, (f, count) in cases.items():
    if only and name not in only:
        continue
    f()
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        f()
        best = min(best, time.perf_counter() - t)
    out[name] = 1e9 * best / count
print(json.dumps(out))
"""


def run(pythonpath, repeat, only):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    if pythonpath:
        env["PYTHONPATH"] = pythonpath
    done = subprocess.run([sys.executable, "-c", CHILD, str(repeat), only], capture_output=True, text=True, env=env,
                          check=True)
    return json.loads(done.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--peer", default=None)
    parser.add_argument("--rounds", type=int, default=9)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--only", default="", help="comma-separated function names")
    args = parser.parse_args()
    print(f"machine threads: {os.cpu_count()}; one thread per call")
    ours, peer = [], []
    for r in range(args.rounds):
        order = [("ours", None), ("peer", args.peer)] if r % 2 == 0 else [("peer", args.peer), ("ours", None)]
        for who, path in order:
            if who == "peer" and not args.peer:
                continue
            (ours if who == "ours" else peer).append(run(path, args.repeat, args.only))
    print(f"{'function':14s} {'ours ns':>9s} {'peer ns':>9s} {'ratio':>7s}  slower rounds")
    for name in ours[0]:
        a = statistics.median(o[name] for o in ours)
        if not peer:
            print(f"{name:14s} {a:9.1f}")
            continue
        b = statistics.median(p[name] for p in peer)
        slower = sum(o[name] > p[name] for o, p in zip(ours, peer))
        print(f"{name:14s} {a:9.1f} {b:9.1f} {a / b:7.3f}  {slower}/{len(peer)}")


if __name__ == "__main__":
    main()
