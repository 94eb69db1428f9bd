#!/usr/bin/env python3
"""Layer stacks against tmm.coh_tmm on 100 wavelengths x 100 angles.

Ours: bench/layers_bench (one layer_stack of 100 channels per wavelength, 8
interior layers, one absorbing; and the pullback of the whole grid, timed as
forward + pullback minus forward) under QUORIXFAST_NUM_THREADS = 1 and 8.
Peer: tmm.coh_tmm for 's' and 'p' at every grid point (test-only package,
`pip install tmm`). Best of --repeats for ours, one pass for tmm. The machine
may be loaded: compare within one run only.

Run:  .venv/bin/python bench/layers.py [--repeats 3] [--threads 1,8]
"""
import argparse
import math
import os
import subprocess
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

N = [1.0, 1.46, 2.1, 1.46, 2.1, 2.5 + 0.4j, 1.46, 2.1, 1.38, 1.52]
D = [0.12, 0.08, 0.12, 0.08, 0.02, 0.12, 0.08, 0.1]
WAVELENGTHS = [0.4 + 0.004 * i for i in range(100)]
ANGLES = [1.5 * i / 100.0 for i in range(100)]


def ours(binary, threads, repeats):
    env = dict(os.environ, QUORIXFAST_NUM_THREADS=str(threads))
    out = subprocess.run([binary, str(repeats)], env=env, check=True, capture_output=True, text=True).stdout
    return {k: float(v) for k, v in (line.split() for line in out.splitlines())}


def peer():
    import tmm

    d = [math.inf] + D + [math.inf]
    start = time.perf_counter()
    for lam in WAVELENGTHS:
        for th in ANGLES:
            tmm.coh_tmm("s", N, d, th, lam)
            tmm.coh_tmm("p", N, d, th, lam)
    return time.perf_counter() - start


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--threads", default="1,8")
    p.add_argument("--binary", default=str(ROOT / "build/dev/bench/layers_bench"))
    a = p.parse_args()
    t_peer = peer()
    print(f"tmm.coh_tmm s+p, 10^4 points: {t_peer:.3f} s")
    print(f"{'threads':>8}{'forward s':>12}{'speed-up':>10}{'pullback s':>12}{'pullback/forward':>18}")
    for t in (int(s) for s in a.threads.split(",")):
        r = ours(a.binary, t, a.repeats)
        print(f"{t:>8}{r['forward']:>12.4f}{t_peer / r['forward']:>10.1f}{r['pullback']:>12.4f}"
              f"{r['pullback'] / r['forward']:>18.2f}")


if __name__ == "__main__":
    main()
