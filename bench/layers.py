#!/usr/bin/env python3
"""Transmittance and reflectance of a Bragg-type stack against tmm.coh_tmm.

Grid: 8 layers (1.45 / 2.1, 80-120 nm) between air and glass, 100 vacuum
wavelengths (400-800 nm) x 100 angles (0-80 deg), s and p.
Ours, through the Python module: one `layer_stack` of 100 channels per
wavelength, then one `smatrix_tr_value` per channel on the parity-basis
S-matrix with incident = I2 (T and R of s and p in one call); the basis change
is one einsum per wavelength. Timed at each thread count of --threads (best of
--repeats); `prebuilt` times the same layer_stack calls with their Python
arguments built beforehand (the module's own time, without the lists the
timed loop builds per call). --channels N adds one call of N channels and the
release of its value and context. Peer: tmm.coh_tmm for 's' and 'p' at every point (test-only
package, `pip install tmm`), one pass, in the same run; the largest deviation
of our T, R from it is printed. tmm-fast needs PyTorch, which is not
installed here, so it is not run.

--core also runs bench/layers_bench (the core layer_stack and its pullback on
its own grid: one absorbing layer, angles to 86 deg) against tmm on that grid.
The machine may be loaded: compare within one run only.

Run:  .venv/bin/python bench/layers.py [--repeats 3] [--threads 1,8] [--core] [--channels 100000]
"""
import argparse
import math
import os
import subprocess
import time
import timeit
from pathlib import Path

import numpy as np

import quorixfast._native as native

ROOT = Path(__file__).resolve().parent.parent

N = [1.0] + [1.45, 2.1] * 4 + [1.52]
D = [80.0, 120.0, 90.0, 110.0, 100.0, 85.0, 115.0, 95.0]  # nm
WAVELENGTHS = np.linspace(400.0, 800.0, 100)
ANGLES = np.deg2rad(np.linspace(0.0, 80.0, 100))
# Helicity amplitudes from parity ones (mode 0 is s, mode 1 is p).
C = np.array([[-1.0, 1.0], [1.0, 1.0]]) / np.sqrt(2)
MODES = [(0, 0), (0, 1)]
EYE = np.eye(2, dtype=complex)

CORE_N = [1.0, 1.46, 2.1, 1.46, 2.1, 2.5 + 0.4j, 1.46, 2.1, 1.38, 1.52]
CORE_D = [0.12, 0.08, 0.12, 0.08, 0.02, 0.12, 0.08, 0.1]
CORE_WAVELENGTHS = [0.4 + 0.004 * i for i in range(100)]
CORE_ANGLES = [1.5 * i / 100.0 for i in range(100)]


def stack_arguments(lam):
    k0 = 2 * np.pi / lam
    return [(n * k0, n * k0) for n in N], [1 / n for n in N], [(k0 * math.sin(th), 0.0) for th in ANGLES], D, 2, False


def stacks():
    """The 100 channels' S-matrices per wavelength, and the layer_stack time
    (the Python lists of each call built inside the timed region)."""
    start = time.perf_counter()
    out = []
    for lam in WAVELENGTHS:
        s, _ = native.layer_stack(*stack_arguments(lam))
        out.append(s)
    return out, time.perf_counter() - start


def prebuilt_stacks(arguments):
    """The same calls with their arguments built beforehand: the module's own time."""
    start = time.perf_counter()
    for args in arguments:
        native.layer_stack(*args)
    return time.perf_counter() - start


def one_call(channels):
    """One layer_stack of `channels` channels (angles 0 to 80 deg at 600 nm),
    and the release of its value and context: seconds of each."""
    k0 = 2 * np.pi / 600.0
    q = [(k0 * math.sin(th), 0.0) for th in np.linspace(0.0, np.deg2rad(80.0), channels)]
    args = ([(n * k0, n * k0) for n in N], [1 / n for n in N], q, D, 2, False)
    start = time.perf_counter()
    result = native.layer_stack(*args)
    middle = time.perf_counter()
    del result
    return middle - start, time.perf_counter() - middle


def powers(all_s):
    """[wavelength, angle, (T, R), (s, p)] and the time of the basis change and the power calls."""
    start = time.perf_counter()
    out = np.empty((len(WAVELENGTHS), len(ANGLES), 2, 2))
    basis = 0.0
    for i, (lam, s) in enumerate(zip(WAVELENGTHS, all_s)):
        k0 = 2 * np.pi / lam
        t0 = time.perf_counter()
        sp = np.einsum("ab,kijbc,cd->kijad", C, s, C)
        basis += time.perf_counter() - t0
        ks = [(N[-1] * k0, N[-1] * k0), (k0, k0)]
        zs = [1 / N[-1], 1.0]
        for j, th in enumerate(ANGLES):
            out[i, j] = native.smatrix_tr_value(sp[j], EYE, ks, zs, [(k0 * math.sin(th), 0.0)], MODES, 2, False, 0)
    return out, basis, time.perf_counter() - start - basis


def peer(n, d, wavelengths, angles):
    """tmm's T and R and its time, or (None, None) when tmm is not installed."""
    try:
        import tmm
    except ImportError:
        return None, None

    d = [math.inf] + list(d) + [math.inf]
    out = np.empty((len(wavelengths), len(angles), 2, 2))
    start = time.perf_counter()
    for i, lam in enumerate(wavelengths):
        for j, th in enumerate(angles):
            for p, pol in enumerate("sp"):
                r = tmm.coh_tmm(pol, n, d, th, lam)
                out[i, j, 0, p], out[i, j, 1, p] = r["T"], r["R"]
    return out, time.perf_counter() - start


def single_call_us():
    k0 = 2 * np.pi / 600.0
    s, _ = native.layer_stack([(n * k0, n * k0) for n in N], [1 / n for n in N], [(0.3 * k0, 0.0)], D, 2, False)
    sp = np.einsum("ab,ijbc,cd->ijad", C, s[0], C)
    args = (sp, EYE, [(1.52 * k0,) * 2, (k0, k0)], [1 / 1.52, 1.0], [(0.3 * k0, 0.0)], MODES, 2, False, 0)
    reps = 20000
    best = min(timeit.repeat(lambda: native.smatrix_tr_value(*args), number=reps, repeat=5))
    return 1e6 * best / reps


def core(binary, threads, repeats):
    env = dict(os.environ, QUORIXFAST_NUM_THREADS=str(threads))
    out = subprocess.run([binary, str(repeats)], env=env, check=True, capture_output=True, text=True).stdout
    return {k: float(v) for k, v in (line.split() for line in out.splitlines())}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--repeats", type=int, default=3)
    p.add_argument("--threads", default="1,8")
    p.add_argument("--core", action="store_true")
    p.add_argument("--channels", type=int, default=0, help="also one call of this many channels")
    p.add_argument("--binary", default=str(ROOT / "build/dev/bench/layers_bench"))
    a = p.parse_args()
    print(f"load average (1 min) {os.getloadavg()[0]:.2f}; {os.cpu_count()} processors")
    reference, t_peer = peer(N, D, WAVELENGTHS, ANGLES)
    if t_peer is None:
        print("tmm not installed: the peer columns are left empty")
    else:
        print(f"tmm.coh_tmm s+p, 10^4 points: {t_peer:.3f} s  (tmm-fast: not run, needs PyTorch)")
    ratio = lambda t: float("nan") if t_peer is None else t_peer / t
    print(f"{'threads':>8}{'layer_stack s':>15}{'x tmm':>8}{'prebuilt s':>12}{'basis s':>9}{'tr_value s':>12}"
          f"{'path s':>9}{'x tmm':>8}{'max |dev|':>11}")
    arguments = [stack_arguments(lam) for lam in WAVELENGTHS]
    for t in (int(s) for s in a.threads.split(",")):
        native.set_num_threads(t)
        try:
            best = None
            t_pre = float("inf")
            for _ in range(a.repeats):
                all_s, t_stack = stacks()
                ours, t_basis, t_tr = powers(all_s)
                if best is None or t_stack + t_basis + t_tr < sum(best):
                    best = (t_stack, t_basis, t_tr)
                t_pre = min(t_pre, prebuilt_stacks(arguments))
        finally:
            native.set_num_threads(None)
        t_stack, t_basis, t_tr = best
        path = t_stack + t_basis + t_tr
        dev = float("nan") if reference is None else np.abs(ours - reference).max()
        print(f"{t:>8}{t_stack:>15.4f}{ratio(t_stack):>8.1f}{t_pre:>12.4f}{t_basis:>9.4f}{t_tr:>12.4f}{path:>9.4f}"
              f"{ratio(path):>8.1f}{dev:>11.1e}")
    if a.channels:
        print(f"one layer_stack of {a.channels} channels (best of {a.repeats}), seconds")
        print(f"{'threads':>8}{'call s':>10}{'release s':>11}")
        for t in (int(s) for s in a.threads.split(",")):
            native.set_num_threads(t)
            try:
                runs = [one_call(a.channels) for _ in range(a.repeats)]
            finally:
                native.set_num_threads(None)
            print(f"{t:>8}{min(r[0] for r in runs):>10.4f}{min(r[1] for r in runs):>11.4f}")
    print(f"smatrix_tr_value, n = 2, one call: {single_call_us():.2f} us")
    if a.core:
        _, t_core_peer = peer(CORE_N, CORE_D, CORE_WAVELENGTHS, CORE_ANGLES)
        if t_core_peer is not None:
            print(f"core binary grid: tmm.coh_tmm s+p, 10^4 points: {t_core_peer:.3f} s")
        t_core_peer = t_core_peer or float("nan")
        print(f"{'threads':>8}{'forward s':>12}{'speed-up':>10}{'pullback s':>12}{'pullback/forward':>18}")
        for t in (int(s) for s in a.threads.split(",")):
            r = core(a.binary, t, a.repeats)
            print(f"{t:>8}{r['forward']:>12.4f}{t_core_peer / r['forward']:>10.1f}{r['pullback']:>12.4f}"
                  f"{r['pullback'] / r['forward']:>18.2f}")


if __name__ == "__main__":
    main()
