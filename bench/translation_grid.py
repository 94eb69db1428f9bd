#!/usr/bin/env python3
"""tl_vsw_A over a low-degree grid, this build against another one.

Every label (lambda_, mu, l, m) with degrees 1 ... 10 (14,400 pairs) against 64
seeded displacements (complex k r in [0.5, 20] + [0, 0.2]i, real angles), as one
broadcast call: labels of shape (14400, 1), arguments of shape (64,). Each
element builds its own pair (the labels are not broadcast along the inner
loop), so the figure holds the coupling terms and the sum alike.

Both builds run in fresh processes, one after the other in every round
(interleaved, the order alternating), each timing the best of --repeat calls on
1 and on 8 threads after a warm-up call. Printed: ns per element per round,
the ratio ours / peer (below 1: ours is faster), and in how many rounds ours
was slower. The machine may be shared: trust only interleaved rounds.

    .venv/bin/python bench/translation_grid.py --peer PYTHONPATH [--rounds 11] [--repeat 3] [--lmax 10]

PYTHONPATH is the folder that holds the other build's quorixfast package
(e.g. build/dev/python of another worktree); without --peer only this build
is timed.
"""
import argparse
import json
import os
import subprocess
import sys

CHILD = r"""
import json, sys, time
import numpy as np
import quorixfast._native as native
lmax, repeat = int(sys.argv[1]), int(sys.argv[2])
labels = np.array([(lam, mu, l, m) for lam in range(1, lmax + 1) for mu in range(-lam, lam + 1)
                   for l in range(1, lmax + 1) for m in range(-l, l + 1)])
rng = np.random.default_rng(10)
x = rng.uniform(0.5, 20, 64) + 1j * rng.uniform(0, 0.2, 64)
theta, phi = rng.uniform(0.01, np.pi - 0.01, 64), rng.uniform(-np.pi, np.pi, 64)
args = [labels[:, i:i + 1] for i in range(4)] + [x, theta, phi]
out = {}
for threads in (1, 8):
    native.set_num_threads(threads)
    native.tl_vsw_A(*args)
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        native.tl_vsw_A(*args)
        best = min(best, time.perf_counter() - t)
    out[threads] = 1e9 * best / (len(labels) * len(x))
native.set_num_threads(None)
print(json.dumps(out))
"""


def run(pythonpath, lmax, repeat):
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    if pythonpath:
        env["PYTHONPATH"] = pythonpath
    done = subprocess.run([sys.executable, "-c", CHILD, str(lmax), str(repeat)], capture_output=True, text=True,
                          env=env, check=True)
    return {int(k): v for k, v in json.loads(done.stdout.strip().splitlines()[-1]).items()}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--peer", help="PYTHONPATH of the other build")
    parser.add_argument("--ours", default="", help="PYTHONPATH of this build (default: as imported here)")
    parser.add_argument("--rounds", type=int, default=11)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--lmax", type=int, default=10)
    args = parser.parse_args()
    builds = [("ours", args.ours)] + ([("peer", args.peer)] if args.peer else [])
    print(f"tl_vsw_A, degrees 1 ... {args.lmax}, 64 displacements; {os.cpu_count()} CPUs, "
          f"load average {os.getloadavg()[0]:.1f}; ns per element")
    print(f"{'round':>5} | {'ours 1t':>8} {'8t':>8} | {'peer 1t':>8} {'8t':>8} | {'ratio 1t':>8} {'8t':>8}")
    ratios = {1: [], 8: []}
    for r in range(args.rounds):
        order = builds if r % 2 == 0 else builds[::-1]
        t = {name: run(path, args.lmax, args.repeat) for name, path in order}
        line = f"{r:5d} | {t['ours'][1]:8.1f} {t['ours'][8]:8.1f} |"
        if "peer" in t:
            for n in (1, 8):
                ratios[n].append(t["ours"][n] / t["peer"][n])
            line += f" {t['peer'][1]:8.1f} {t['peer'][8]:8.1f} | {ratios[1][-1]:8.3f} {ratios[8][-1]:8.3f}"
        print(line, flush=True)
    if args.peer:
        for n in (1, 8):
            v = sorted(ratios[n])
            slower = sum(x > 1 for x in v)
            print(f"{n} thread(s): median ours / peer {v[len(v) // 2]:.3f} (min {v[0]:.3f}, max {v[-1]:.3f}); "
                  f"ours slower in {slower} of {len(v)} rounds")


if __name__ == "__main__":
    main()
